// The send-only half of the connection: what any part of the page may send
// on the current socket, and the status line and online dots that show the
// connection. The socket itself is opened and closed by connection.js.
import { $, state } from './state.js';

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
