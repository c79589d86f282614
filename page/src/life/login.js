// Sign-in, the restore of a saved session and the navigation controls.
import { DEFAULT_TURN_HOST, SERVER } from '../session/build-settings.js';
import { $, state } from '../session/state.js';
import { on, show } from '../ui/dom.js';
import { loadSession, saveSession } from '../session/storage.js';
import { setView } from '../ui/views.js';
import { connectWS } from './connection.js';
import { endSession } from './ending.js';
import { showMain } from './screens.js';
import { joinChannel, leaveChannel } from '../calls/call-lifecycle.js';

const TEXT_BAD_CREDENTIALS = 'Неверный логин или пароль';
const TEXT_SERVER_UNREACHABLE = 'Ошибка подключения к серверу';

function mark(id, on) {
  $(id)?.classList.toggle('active', on);
}

// A success reply the page cannot use is a fault of the service, not a refusal.
function isUsableSession(reply) {
  return typeof reply.token === 'string' && reply.token !== '' && typeof reply.username === 'string' && reply.username !== '';
}

async function requestSignIn(login, password) {
  const res = await fetch(`${SERVER}/auth`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ login, password }),
  });
  // The body decides, not the status: a refusal may come with an error status.
  return res.json();
}

// Counts the actions that start a session (the restore at start, each
// sign-in), so that one overtaken by a later one while it waits gives way.
let sessionStarts = 0;

async function onLoginSubmit(event) {
  event.preventDefault();
  sessionStarts += 1;
  const button = $('login-btn');
  const error = $('login-error');
  button.disabled = true;
  error.textContent = '';
  try {
    let reply;
    try {
      reply = await requestSignIn($('login-input').value.trim(), $('password-input').value);
    } catch (err) {
      console.error('[auth] sign-in request failed:', err);
      error.textContent = TEXT_SERVER_UNREACHABLE;
      return;
    }
    if (reply === null || typeof reply !== 'object' || reply.success !== true) {
      error.textContent = TEXT_BAD_CREDENTIALS;
      return;
    }
    if (!isUsableSession(reply)) {
      console.error('[auth] sign-in reply lacks token or username');
      error.textContent = TEXT_SERVER_UNREACHABLE;
      return;
    }
    state.token = reply.token;
    state.username = reply.username;
    state.turnCreds = reply.turnCreds || null;
    state.turnHost = (typeof reply.turnHost === 'string' && reply.turnHost) || DEFAULT_TURN_HOST;
    await saveSession(reply);
    showMain();
    connectWS();
  } finally {
    button.disabled = false;
  }
}

// The form still refuses an empty field, but the browser's own bubble for it
// (in the browser's language, over the page) is not the page's: the page
// marks the field and puts the caret in the first one instead.
function onMissingField(event) {
  event.preventDefault();
  const input = event.target;
  input.classList.add('field-missing');
  if (input.form?.querySelector(':invalid') === input) input.focus();
}

function toggleChatPanel() {
  const panel = $('chat-panel');
  if (!panel) return;
  const open = panel.style.display === 'none';
  panel.style.display = open ? '' : 'none';
  mark('chat-toggle-btn', open);
}

function closeChatPanel() {
  show('chat-panel', false);
  mark('chat-toggle-btn', false);
}

/** Wires the login form, logout and the navigation controls. */
export function wireSessionControls() {
  on('login-form', 'submit', onLoginSubmit);
  for (const id of ['login-input', 'password-input']) {
    on(id, 'invalid', onMissingField);
    on(id, 'input', (event) => event.target.classList.remove('field-missing'));
  }
  on('logout-btn', 'click', () => endSession());
  on('btn-home', 'click', () => setView('home'));
  on('btn-chat', 'click', () => setView('chat'));
  on('btn-server', 'click', () => setView(state.isInCall ? 'voice' : 'server'));
  on('ch-text-general', 'click', () => setView('chat'));
  on('ch-voice-join', 'click', () => {
    if (!state.isInCall) Promise.resolve().then(joinChannel).catch((err) => console.error('[call] join failed:', err));
  });
  on('end-btn', 'click', () => leaveChannel());
  on('chat-toggle-btn', 'click', toggleChatPanel);
  on('chat-panel-close', 'click', closeChatPanel);
}

/** Restores a saved session at start and, with one, goes straight to the main screen. */
export async function resumeSession() {
  const start = ++sessionStarts;
  let restored = false;
  try {
    // A sign-in typed while the store was slow to answer is the later action: it wins.
    restored = await loadSession({ isCurrent: () => start === sessionStarts });
  } catch (err) {
    console.error('[session] restoring the saved session failed:', err);
  }
  if (restored) {
    showMain();
    connectWS();
  }
}
