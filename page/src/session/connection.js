// The signaling socket: one at a time, authenticated by the session token,
// kept alive every 25 s, reopened 3 s after any drop for as long as the
// session lasts, closed for good when the session ends.
import { WS_URL } from './build-settings.js';
import { $, state } from './state.js';
import { handleMessage } from './dispatch.js';
import { showLogin } from './login.js';
import { closePeer, endCallStarts, leaveChannel, stopAllVAD } from '../calls/hooks.js';

export const KEEPALIVE_MS = 25000;
export const RECONNECT_MS = 3000;

export const STATUS_CONNECTING = 'Подключение...';
export const STATUS_ERROR = 'Ошибка соединения';
export const STATUS_RECONNECTING = 'Переподключение...';
export const STATUS_ONLINE = 'Подключено';

let reconnectTimer = null;
// Each socket's own keep-alive timer, so that detaching a socket stops exactly its timer.
const keepAliveTimers = new WeakMap();

/** Writes the status line, as text, into the three places that show it. */
export function setStatus(text) {
  for (const id of ['status-text', 'vbar-state', 'conn-status-text']) {
    const el = $(id);
    if (el) el.textContent = text;
  }
}

/** Turns the voice bar's dot and the footer's dot on or off. */
export function setOnline(on) {
  const dot = $('conn-status');
  if (dot) dot.className = on ? 'conn-dot online' : 'conn-dot offline';
  const footer = $('footer-status-dot');
  if (footer) footer.className = on ? 'footer-status-dot online' : 'footer-status-dot';
}

/** Sends the message on the current socket when it is open; otherwise drops it silently. */
export function send(msg) {
  const ws = state.ws;
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
}

/** Sends one copy of the message, addressed by `to`, to every user of the peer map. */
export function broadcast(msg) {
  for (const name of state.peers.keys()) send({ ...msg, to: name });
}

export function broadcastMuteStatus() {
  broadcast({ type: 'mute-status', muted: state.isMuted, deafened: state.isDeafened });
}

function stopKeepAlive(ws) {
  const timer = keepAliveTimers.get(ws);
  if (timer !== undefined) {
    clearInterval(timer);
    keepAliveTimers.delete(ws);
  }
  if (state._ping === timer) state._ping = undefined;
}

// After this, nothing the socket still delivers reaches the page, and the
// socket itself is closed: a socket left open would keep its member online.
function closeSocket(ws) {
  ws.onopen = null;
  ws.onmessage = null;
  ws.onerror = null;
  ws.onclose = null;
  stopKeepAlive(ws);
  try {
    ws.close();
  } catch {
    // closing an already closed socket
  }
}

function cancelReconnect() {
  if (reconnectTimer !== null) {
    clearTimeout(reconnectTimer);
    reconnectTimer = null;
  }
}

function scheduleReconnect() {
  cancelReconnect();
  reconnectTimer = setTimeout(() => {
    reconnectTimer = null;
    connectWS();
  }, RECONNECT_MS);
}

// A drop during a call: the peers, their audio and the speaking detection go;
// the microphone, its processing chain, mute/deafen, the voice bar and the
// in-channel flag stay, so that the next auth_ok rejoins on the same capture.
function suspendCall() {
  for (const name of [...state.peers.keys()]) {
    try {
      closePeer(name);
    } catch (err) {
      console.error('[call] closing peer after drop failed:', name, err);
    }
  }
  for (const el of document.querySelectorAll('[id^="audio-"]')) {
    el.srcObject = null;
    el.remove();
  }
  try {
    stopAllVAD();
  } catch (err) {
    console.error('[call] stopping speaking detection failed:', err);
  }
  state.isInCall = false;
}

function onSocketClosed(ws) {
  stopKeepAlive(ws);
  state.authenticated = false;
  setOnline(false);
  setStatus(STATUS_RECONNECTING);
  if (state.isInCall) suspendCall();
  scheduleReconnect();
}

/** Opens a new socket and makes it current; the connection proceeds through its events. */
export function connectWS() {
  if (state.ws) closeSocket(state.ws);
  state.authenticated = false;
  cancelReconnect();
  setStatus(STATUS_CONNECTING);
  let ws;
  try {
    ws = new WebSocket(WS_URL);
  } catch (err) {
    // Only a malformed or forbidden address throws here; retry like any failed attempt.
    console.error('[ws] cannot open', WS_URL, err);
    state.ws = null;
    setOnline(false);
    setStatus(STATUS_RECONNECTING);
    scheduleReconnect();
    return;
  }
  state.ws = ws;
  ws.onopen = () => {
    ws.send(JSON.stringify({ type: 'auth', token: state.token }));
    const timer = setInterval(() => {
      if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: 'ping' }));
    }, KEEPALIVE_MS);
    keepAliveTimers.set(ws, timer);
    state._ping = timer;
  };
  ws.onmessage = (event) => {
    let msg;
    try {
      msg = JSON.parse(event.data);
    } catch (err) {
      console.error('[ws] dropped a frame that is not JSON:', err.message);
      return;
    }
    handleMessage(msg);
  };
  ws.onerror = () => setStatus(STATUS_ERROR);
  ws.onclose = () => onSocketClosed(ws);
}

/** Closes the current socket for good: no status change, no reconnect. */
export function disconnectWS() {
  const ws = state.ws;
  if (ws) {
    closeSocket(ws);
    state.ws = null;
  }
  state.authenticated = false;
  if (state._ping !== undefined) {
    clearInterval(state._ping);
    state._ping = undefined;
  }
  cancelReconnect();
}

/** Whether a reconnect is waiting (for tests and diagnostics). */
export function reconnectPending() {
  return reconnectTimer !== null;
}

/**
 * Ends the session (logout, kicked, auth_error): the socket is closed for
 * good, an active or suspended call is left, and the login screen is shown.
 */
export function endSession() {
  disconnectWS();
  // A call start still waiting (for the microphone prompt, say) belongs to this session.
  endCallStarts();
  if (state.isInCall || state.rawStream) {
    const failed = (err) => console.error('[call] leaving at the end of the session failed:', err);
    try {
      Promise.resolve(leaveChannel()).catch(failed);
    } catch (err) {
      failed(err);
    }
  }
  showLogin();
}
