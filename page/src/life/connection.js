// The signaling socket: one at a time, authenticated by the session token,
// kept alive every 25 s, reopened 3 s after any drop for as long as the
// session lasts, closed for good when the session ends. What arrives on it,
// and what a drop does to a call, are handed in when the page starts.
import { WS_URL } from '../session/build-settings.js';
import { state } from '../session/state.js';
import { setOnline, setStatus } from '../session/outbox.js';

const KEEPALIVE_MS = 25000;
const RECONNECT_MS = 3000;

const STATUS_CONNECTING = 'Подключение...';
const STATUS_ERROR = 'Ошибка соединения';
const STATUS_RECONNECTING = 'Переподключение...';
export const STATUS_ONLINE = 'Подключено';

let reconnectTimer = null;
let onMessage = () => {};
let onDrop = () => {};

/**
 * Hands the socket its two callbacks: `message(msg)` for every parsed frame,
 * `drop()` when the current socket closes on its own.
 */
export function configureSocket({ message, drop }) {
  onMessage = message;
  onDrop = drop;
}

// The keep-alive timer always belongs to the current socket: a socket is
// detached (and its timer stopped) before another becomes current.
function stopKeepAlive() {
  if (state._ping !== undefined) {
    clearInterval(state._ping);
    state._ping = undefined;
  }
}

// After this, nothing the socket still delivers reaches the page, and the
// socket itself is closed: a socket left open would keep its member online.
function closeSocket(ws) {
  ws.onopen = null;
  ws.onmessage = null;
  ws.onerror = null;
  ws.onclose = null;
  stopKeepAlive();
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

function onSocketClosed() {
  stopKeepAlive();
  state.authenticated = false;
  setOnline(false);
  setStatus(STATUS_RECONNECTING);
  try {
    onDrop();
  } catch (err) {
    console.error('[ws] handling the drop failed:', err);
  }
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
    state._ping = setInterval(() => {
      if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: 'ping' }));
    }, KEEPALIVE_MS);
  };
  ws.onmessage = (event) => {
    let msg;
    try {
      msg = JSON.parse(event.data);
    } catch (err) {
      console.error('[ws] dropped a frame that is not JSON:', err.message);
      return;
    }
    onMessage(msg);
  };
  ws.onerror = () => setStatus(STATUS_ERROR);
  ws.onclose = () => onSocketClosed();
}

/** Closes the current socket for good: no status change, no reconnect. */
export function disconnectWS() {
  const ws = state.ws;
  if (ws) {
    closeSocket(ws);
    state.ws = null;
  }
  state.authenticated = false;
  stopKeepAlive();
  cancelReconnect();
}
