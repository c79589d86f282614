import '../page-globals.js';
import { beforeEach, mock, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  clearSession,
  CREDENTIAL_REPLY_LIMIT_MS,
  loadSession,
  loadSettingsFromStorage,
  parseSettings,
  saveSession,
  volumeKey,
} from '../../../page/src/session/storage.js';
import { state } from '../../../page/src/session/state.js';

// Local storage of the app origin.
class MemoryStorage {
  constructor() {
    this.map = new Map();
  }
  getItem(k) {
    return this.map.has(k) ? this.map.get(k) : null;
  }
  setItem(k, v) {
    this.map.set(k, String(v));
  }
  removeItem(k) {
    this.map.delete(k);
  }
}

// Stand-in for the shell's credential store: asynchronous, rejects when `failing`.
class FakeCredentials {
  constructor() {
    this.map = new Map();
    this.failing = false;
  }
  async get(k) {
    await null;
    if (this.failing) throw new Error('store unavailable');
    return this.map.has(k) ? this.map.get(k) : null;
  }
  async set(k, v) {
    await null;
    if (this.failing) throw new Error('store unavailable');
    this.map.set(k, v);
  }
  async remove(k) {
    await null;
    if (this.failing) throw new Error('store unavailable');
    this.map.delete(k);
  }
}

const DEFAULT_TURN_HOST = 'chat.example.test';
let local;
let creds;

beforeEach(() => {
  local = new MemoryStorage();
  creds = new FakeCredentials();
  globalThis.localStorage = local;
  globalThis.ulmarenCredentials = creds;
  Object.assign(state, { token: null, username: null, turnCreds: null, turnHost: DEFAULT_TURN_HOST });
});

test('settings parsing: only "false" turns noise and sounds off, only "true" turns push-to-talk on', () => {
  const cases = [
    {
      stored: {},
      expected: { noiseEnabled: true, pttEnabled: false, pttMode: 'hold', pttKey: 'CapsLock', outputDevice: '', soundsEnabled: true },
    },
    { stored: { ur_noise: '0', ur_ptt: '1', ur_sounds: 'no' }, expected: { noiseEnabled: true, pttEnabled: false, soundsEnabled: true } },
    { stored: { ur_noise: 'false', ur_ptt: 'true', ur_sounds: 'false' }, expected: { noiseEnabled: false, pttEnabled: true, soundsEnabled: false } },
    { stored: { ur_noise: 'FALSE', ur_ptt: 'TRUE' }, expected: { noiseEnabled: true, pttEnabled: false } },
    { stored: { ur_ptt_mode: '', ur_ptt_key: '' }, expected: { pttMode: 'hold', pttKey: 'CapsLock' } },
    { stored: { ur_ptt_mode: 'toggle', ur_ptt_key: 'KeyV' }, expected: { pttMode: 'toggle', pttKey: 'KeyV' } },
    // kept as stored: leaves push-to-talk without an active mode
    { stored: { ur_ptt_mode: 'sometimes' }, expected: { pttMode: 'sometimes' } },
    { stored: { ur_output_device: 'abc123' }, expected: { outputDevice: 'abc123' } },
  ];
  for (const c of cases) {
    const parsed = parseSettings((k) => (k in c.stored ? c.stored[k] : null));
    for (const [field, value] of Object.entries(c.expected)) {
      assert.equal(parsed[field], value, `${field} for ${JSON.stringify(c.stored)}`);
    }
  }
});

test('loadSettingsFromStorage fills state from local storage', () => {
  local.setItem('ur_noise', 'false');
  local.setItem('ur_ptt', 'true');
  local.setItem('ur_ptt_mode', 'toggle');
  local.setItem('ur_output_device', 'dev-7');
  loadSettingsFromStorage();
  assert.equal(state.noiseEnabled, false);
  assert.equal(state.pttEnabled, true);
  assert.equal(state.pttMode, 'toggle');
  assert.equal(state.pttKey, 'CapsLock');
  assert.equal(state.outputDevice, 'dev-7');
  assert.equal(state.soundsEnabled, true);
});

test('volume keys carry the user name verbatim', () => {
  assert.equal(volumeKey('a_b c'), 'ur_vol_a_b c');
  assert.equal(volumeKey('кот'), 'ur_vol_кот');
});

test('a restore overtaken while the store answered leaves state as the later action set it', async () => {
  await saveSession({ success: true, token: 'tok-old', username: 'vera', turnCreds: null });
  Object.assign(state, { token: 'tok-new', username: 'gleb', turnCreds: null });
  assert.equal(await loadSession({ isCurrent: () => false }), false);
  assert.equal(state.token, 'tok-new');
  assert.equal(state.username, 'gleb');
  await clearSession();
  Object.assign(state, { token: null, username: null });
});

test('first start: nothing stored, no session', async () => {
  assert.equal(await loadSession(), false);
  assert.equal(state.token, null);
});

test('a saved session round-trips with the secrets only in the credential store', async () => {
  const turnCreds = { username: 'u1', credential: 'secret-cred' };
  await saveSession({ success: true, token: 'tok-1', username: 'anna', turnCreds, turnHost: 'turn.example.test' });
  assert.equal(creds.map.get('ur_token'), 'tok-1');
  assert.equal(creds.map.get('ur_turnCreds'), JSON.stringify(turnCreds));
  assert.deepEqual([...local.map.keys()].sort(), ['ur_turnHost', 'ur_username']);
  for (const v of local.map.values()) assert.ok(!v.includes('tok-1') && !v.includes('secret-cred'));

  assert.equal(await loadSession(), true);
  assert.equal(state.token, 'tok-1');
  assert.equal(state.username, 'anna');
  assert.deepEqual(state.turnCreds, turnCreds);
  assert.equal(state.turnHost, 'turn.example.test');
});

test('a reply without turnHost or turnCreds stores the default host and "null"', async () => {
  await saveSession({ success: true, token: 't', username: 'b' });
  assert.equal(local.getItem('ur_turnHost'), DEFAULT_TURN_HOST);
  assert.equal(creds.map.get('ur_turnCreds'), 'null');
  state.turnCreds = { stale: true };
  assert.equal(await loadSession(), true);
  assert.equal(state.turnCreds, null);
  assert.equal(state.turnHost, DEFAULT_TURN_HOST);
});

test('an empty stored TURN host restores the default one', async () => {
  await saveSession({ success: true, token: 't', username: 'b', turnHost: 'x.test' });
  local.setItem('ur_turnHost', '');
  assert.equal(await loadSession(), true);
  assert.equal(state.turnHost, DEFAULT_TURN_HOST);
});

test('plain secrets of an earlier version move into the credential store', async () => {
  local.setItem('ur_token', 'old-token');
  local.setItem('ur_turnCreds', '{"username":"x","credential":"y"}');
  local.setItem('ur_username', 'olga');
  assert.equal(await loadSession(), true);
  assert.equal(state.token, 'old-token');
  assert.deepEqual(state.turnCreds, { username: 'x', credential: 'y' });
  assert.equal(local.getItem('ur_token'), null);
  assert.equal(local.getItem('ur_turnCreds'), null);
  assert.equal(creds.map.get('ur_token'), 'old-token');
});

test('a plain leftover never overwrites a token already in the credential store', async () => {
  creds.map.set('ur_token', 'current');
  local.setItem('ur_token', 'stale');
  local.setItem('ur_username', 'olga');
  assert.equal(await loadSession(), true);
  assert.equal(state.token, 'current');
  assert.equal(local.getItem('ur_token'), null);
});

test('a token without its user name is cleared and not resumed', async () => {
  creds.map.set('ur_token', 'orphan');
  creds.map.set('ur_turnCreds', 'null');
  local.setItem('ur_turnHost', 'h');
  assert.equal(await loadSession(), false);
  assert.equal(creds.map.size, 0);
  assert.equal(local.getItem('ur_turnHost'), null);
});

test('unparsable stored TURN credentials: not resumed, entries kept', async () => {
  creds.map.set('ur_token', 'tok');
  creds.map.set('ur_turnCreds', '{broken');
  local.setItem('ur_username', 'p');
  assert.equal(await loadSession(), false);
  assert.equal(state.token, null);
  assert.equal(creds.map.get('ur_token'), 'tok');
  assert.equal(local.getItem('ur_username'), 'p');
});

test('clearing the session keeps every setting', async () => {
  await saveSession({ success: true, token: 't', username: 'u', turnCreds: { a: 1 } });
  const settings = {
    ur_noise: 'false', ur_ptt: 'true', ur_ptt_mode: 'toggle', ur_ptt_key: 'KeyQ',
    ur_output_device: 'o', ur_mic_device: 'm', ur_sounds: 'false', 'ur_vol_a_b c': '0.35', ur_in_channel: '1',
  };
  for (const [k, v] of Object.entries(settings)) local.setItem(k, v);
  local.setItem('ur_token', 'plain-leftover');
  await clearSession();
  assert.equal(creds.map.size, 0);
  assert.deepEqual(Object.fromEntries(local.map), settings);
});

test('without a credential store (plain browser): writes are dropped, reads are absent', async () => {
  delete globalThis.ulmarenCredentials;
  await saveSession({ success: true, token: 't', username: 'u' });
  assert.equal(local.getItem('ur_token'), null, 'the token never falls back to local storage');
  assert.equal(await loadSession(), false);
});

test('a failing credential store counts as absent and never throws', async () => {
  creds.failing = true;
  await saveSession({ success: true, token: 't', username: 'u' });
  await clearSession();
  local.setItem('ur_username', 'u');
  assert.equal(await loadSession(), false);
});

test('a removal at logout is never overtaken by the sign-in write before it', async () => {
  // saveSession not awaited, clearSession right after: the store must end empty.
  const slow = new FakeCredentials();
  const realSet = slow.set.bind(slow);
  slow.set = async (k, v) => {
    await new Promise((r) => setTimeout(r, 20));
    return realSet(k, v);
  };
  globalThis.ulmarenCredentials = slow;
  const saving = saveSession({ success: true, token: 't', username: 'u' });
  await clearSession();
  await saving;
  assert.equal(slow.map.size, 0);
});

test('a refused write keeps nothing of the session and says why; the second secret is not asked for after a refused first', async (t) => {
  const warnings = t.mock.method(console, 'warn', () => {});
  const cases = [
    { refused: 'ur_token', asked: ['ur_token'] },
    { refused: 'ur_turnCreds', asked: ['ur_token', 'ur_turnCreds'] },
  ];
  for (const { refused, asked } of cases) {
    warnings.mock.resetCalls();
    const store = new FakeCredentials();
    store.map.set('ur_token', 'an earlier session');
    const writes = [];
    const realSet = store.set.bind(store);
    store.set = async (k, v) => {
      writes.push(k);
      if (k === refused) throw new Error('storing the credential failed: the keyring\'s prompt was dismissed');
      return realSet(k, v);
    };
    globalThis.ulmarenCredentials = store;
    await saveSession({ success: true, token: 't', username: 'u', turnCreds: { username: 'a', credential: 'b' } });
    // Queued behind the removal, so it sees what is left.
    assert.equal(await loadSession(), false, `refused ${refused}: nothing resumes`);
    assert.deepEqual(writes, asked, `refused ${refused}`);
    assert.equal(store.map.has('ur_token'), false, `refused ${refused}: no token is left behind`);
    assert.equal(warnings.mock.callCount(), 1, `refused ${refused}`);
    assert.match(warnings.mock.calls[0].arguments.join(' '), /not saved.*prompt was dismissed/);
  }
});

test('a reply the host never sends fails its operation within the bound, and the next one still runs', async () => {
  // The first read's reply is lost; everything after it answers.
  const losing = new FakeCredentials();
  losing.map.set('ur_token', 't');
  const realGet = losing.get.bind(losing);
  let lost = false;
  losing.get = (k) => {
    if (!lost) {
      lost = true;
      return new Promise(() => {});
    }
    return realGet(k);
  };
  globalThis.ulmarenCredentials = losing;
  local.setItem('ur_username', 'u');
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    let restored;
    const restoring = loadSession().then((r) => { restored = r; });
    for (let i = 0; i < 5; i += 1) await null;
    mock.timers.tick(CREDENTIAL_REPLY_LIMIT_MS - 1);
    for (let i = 0; i < 5; i += 1) await null;
    assert.equal(restored, undefined, 'still waiting before the bound');
    mock.timers.tick(1);
    await restoring;
    assert.equal(restored, false, 'the lost read counts as absent');
    await saveSession({ success: true, token: 't2', username: 'u' });
    assert.equal(losing.map.get('ur_token'), 't2', 'a later write is not held by the lost reply');
  } finally {
    mock.timers.reset();
  }
});

test('a write still waiting at the bound lets the sign-in go on, and its late answer keeps or undoes the session', async (t) => {
  const warnings = t.mock.method(console, 'warn', () => {});
  for (const { answer, kept } of [
    { answer: 'stored', kept: true },
    { answer: 'refused', kept: false },
  ]) {
    warnings.mock.resetCalls();
    // The keyring asks the member about the first write and answers it only
    // when told to; everything else answers at once.
    const store = new FakeCredentials();
    const realSet = store.set.bind(store);
    let answerPrompt;
    let asked = false;
    store.set = (k, v) => {
      if (asked) return realSet(k, v);
      asked = true;
      return new Promise((resolve, reject) => {
        answerPrompt = () => (answer === 'stored' ? realSet(k, v).then(resolve) : reject(new Error('the keyring\'s prompt was dismissed')));
      });
    };
    globalThis.ulmarenCredentials = store;
    mock.timers.enable({ apis: ['setTimeout'] });
    try {
      let signedIn = false;
      const saving = saveSession({ success: true, token: 't', username: 'u', turnCreds: { username: 'a', credential: 'b' } }).then(() => {
        signedIn = true;
      });
      for (let i = 0; i < 5; i += 1) await null;
      mock.timers.tick(CREDENTIAL_REPLY_LIMIT_MS);
      await saving;
      assert.ok(signedIn, `${answer}: the sign-in goes on at the bound`);
      assert.match(warnings.mock.calls.map((c) => c.arguments.join(' ')).join('\n'), /not answered yet/, answer);
      assert.equal(store.map.has('ur_token'), false, `${answer}: nothing stored before the answer`);
    } finally {
      mock.timers.reset();
    }
    answerPrompt();
    // Queued behind whatever the late answer starts.
    assert.equal(await loadSession(), kept, `${answer}: the session resumes`);
    assert.equal(store.map.has('ur_token'), kept, `${answer}: the token`);
    assert.equal(store.map.has('ur_turnCreds'), kept, `${answer}: the TURN credentials`);
    if (!kept) assert.match(warnings.mock.calls.at(-1).arguments.join(' '), /not saved.*prompt was dismissed/);
  }
});
