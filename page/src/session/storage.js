// What the page keeps between runs: the saved session (secrets in the
// credential store the shell injects, the rest in local storage) and the
// member's settings. Every key starts with "ur_".
import { DEFAULT_TURN_HOST } from './build-settings.js';
import { state } from './state.js';

const KEY_TOKEN = 'ur_token';
const KEY_TURN_CREDS = 'ur_turnCreds';
const KEY_USERNAME = 'ur_username';
const KEY_TURN_HOST = 'ur_turnHost';
export const KEY_IN_CHANNEL = 'ur_in_channel';
export const KEY_NOISE = 'ur_noise';
export const KEY_PTT = 'ur_ptt';
export const KEY_PTT_MODE = 'ur_ptt_mode';
export const KEY_PTT_KEY = 'ur_ptt_key';
export const KEY_OUTPUT_DEVICE = 'ur_output_device';
export const KEY_MIC_DEVICE = 'ur_mic_device';
export const KEY_SOUNDS = 'ur_sounds';

/** Local-storage key of one user's playback volume; the name follows the prefix verbatim. */
export function volumeKey(name) {
  return 'ur_vol_' + name;
}

// ---- local storage ---------------------------------------------------------
// Storage can be unavailable (quota, disabled by policy); a failed access
// counts as absent when reading and is ignored when writing.

export function lsGet(key) {
  try {
    return globalThis.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function lsSet(key, value) {
  try {
    globalThis.localStorage.setItem(key, String(value));
  } catch (err) {
    console.warn('[storage] cannot write', key, err);
  }
}

export function lsRemove(key) {
  try {
    globalThis.localStorage.removeItem(key);
  } catch {
    // nothing stored, nothing to remove
  }
}

// ---- credential store ------------------------------------------------------
// The shell injects `ulmarenCredentials` (get/set/remove, each a promise that
// rejects on failure). Without it, or when it fails, a read is absent and a
// write or removal is dropped. Operations run one after another so that a
// removal at logout can never be overtaken by a write from the sign-in before.
// A reply the host lost would hold every later operation, the sign-in's
// with it: an operation not answered within its bound counts as failed.

export const CREDENTIAL_REPLY_LIMIT_MS = 30000;

let credentialQueue = Promise.resolve();

/** An operation the store has not answered within its bound; it may still be answered later. */
class UnansweredError extends Error {}

function withinLimit(operation) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new UnansweredError('the credential store did not answer')), CREDENTIAL_REPLY_LIMIT_MS);
  });
  return Promise.race([operation, expired]).finally(() => clearTimeout(timer));
}

function queueCredentialOp(op) {
  const run = credentialQueue.then(() => {
    const store = globalThis.ulmarenCredentials;
    if (!store) throw new Error('no credential store');
    return withinLimit(op(store));
  });
  credentialQueue = run.catch(() => {});
  return run;
}

/** The stored text for the key, or null when absent or when the store fails. */
async function credGet(key) {
  try {
    const value = await queueCredentialOp((store) => store.get(key));
    return typeof value === 'string' ? value : null;
  } catch {
    return null;
  }
}

async function credSet(key, value) {
  try {
    await queueCredentialOp((store) => store.set(key, value));
  } catch {
    // the running page keeps its session; the next start shows the login screen
  }
}

async function credRemove(key) {
  try {
    await queueCredentialOp((store) => store.remove(key));
  } catch {
    // absent or unavailable: nothing to do
  }
}

// ---- session ---------------------------------------------------------------

/**
 * Stores the session of a successful sign-in reply. A write the store refuses
 * (the member dismissed the keyring's question, the keyring went away) keeps
 * the running page signed in; the session is then not kept: the second secret
 * is not asked for, the first is removed again, and the console says why.
 * A write still unanswered at its bound may be waiting on the keyring's own
 * question to the member, who may take longer: the sign-in goes on, and the
 * answer, when it comes, keeps the session or undoes it as above.
 */
export async function saveSession(reply) {
  const creds = reply.turnCreds ? JSON.stringify(reply.turnCreds) : 'null';
  let written = null;
  const stored = queueCredentialOp((store) => {
    written = (async () => {
      await store.set(KEY_TOKEN, reply.token);
      await store.set(KEY_TURN_CREDS, creds);
    })();
    return written;
  });
  lsSet(KEY_USERNAME, reply.username);
  lsSet(KEY_TURN_HOST, reply.turnHost || DEFAULT_TURN_HOST);
  const notSaved = (err) => {
    console.warn('[session] the sign-in is not saved, the next start shows the login screen:', err?.message ?? err);
    credRemove(KEY_TOKEN);
  };
  try {
    await stored;
  } catch (err) {
    if (err instanceof UnansweredError && written) {
      console.warn('[session] the credential store has not answered yet; the sign-in goes on');
      written.catch(notSaved);
      return;
    }
    notSaved(err);
  }
}

// An earlier version kept the secrets in local storage; move them into the
// credential store and leave none in the clear.
async function moveSecretsOutOfLocalStorage() {
  for (const key of [KEY_TOKEN, KEY_TURN_CREDS]) {
    const plain = lsGet(key);
    if (plain === null) continue;
    if ((await credGet(key)) === null) await credSet(key, plain);
    lsRemove(key);
  }
}

// The saved session, or null when there is no usable one.
async function readSession() {
  await moveSecretsOutOfLocalStorage();
  const token = await credGet(KEY_TOKEN);
  if (!token) return null;
  const username = lsGet(KEY_USERNAME);
  if (!username) {
    // a token without its user name is not a usable session
    await clearSession();
    return null;
  }
  const credsText = await credGet(KEY_TURN_CREDS);
  let turnCreds = null;
  if (credsText !== null) {
    try {
      turnCreds = JSON.parse(credsText);
    } catch (err) {
      // Left in place: the next sign-in overwrites it.
      console.error('[session] stored TURN credentials are not valid JSON; not resuming', err);
      return null;
    }
  }
  return { token, username, turnCreds, turnHost: lsGet(KEY_TURN_HOST) || DEFAULT_TURN_HOST };
}

/**
 * Restores the saved session into `state`, unless `isCurrent` says by then
 * that a later action has taken over (the store can be slow to answer).
 * @param {{isCurrent?: () => boolean}} [options]
 * @returns {Promise<boolean>} true when a usable session was found and restored
 */
export async function loadSession({ isCurrent = () => true } = {}) {
  const session = await readSession();
  if (!session || !isCurrent()) return false;
  state.token = session.token;
  state.username = session.username;
  state.turnCreds = session.turnCreds;
  state.turnHost = session.turnHost;
  return true;
}

/** Removes the four session entries from both stores; `state` is left alone. */
export async function clearSession() {
  lsRemove(KEY_USERNAME);
  lsRemove(KEY_TURN_HOST);
  lsRemove(KEY_TOKEN);
  lsRemove(KEY_TURN_CREDS);
  await Promise.all([credRemove(KEY_TOKEN), credRemove(KEY_TURN_CREDS)]);
}

// ---- settings --------------------------------------------------------------

/**
 * The six settings as stored, with their parsing rules.
 * @param {(key: string) => string|null} read
 */
export function parseSettings(read) {
  return {
    noiseEnabled: read(KEY_NOISE) !== 'false',
    pttEnabled: read(KEY_PTT) === 'true',
    pttMode: read(KEY_PTT_MODE) || 'hold',
    pttKey: read(KEY_PTT_KEY) || 'CapsLock',
    outputDevice: read(KEY_OUTPUT_DEVICE) || '',
    soundsEnabled: read(KEY_SOUNDS) !== 'false',
  };
}

/** Reads the settings into `state`; called each time the main screen is shown. */
export function loadSettingsFromStorage() {
  Object.assign(state, parseSettings(lsGet));
  // A host that offers global keys takes the toggle key now; the shell offers none.
  const bridge = globalThis.electron;
  if (state.pttEnabled && state.pttMode === 'toggle' && bridge) {
    try {
      bridge.pttRegister(state.pttKey);
      bridge.pttSetEnabled(true);
    } catch (err) {
      console.warn('[PTT] host bridge failed:', err);
    }
  }
}
