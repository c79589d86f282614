// The signaling hub behind /ws: authenticates connections by session token,
// keeps presence, the voice channel and the chat history, and relays
// peer-to-peer messages by user name with the sender stamped by the server.
// Every frame is handled synchronously, so the order in which a client's
// frames arrive is the order in which their effects reach everyone else.

import { WebSocket } from 'ws';
import { RateLimit } from './rate-limit.js';

/** Peer-to-peer types relayed by `to`. Server-authored types (kicked,
 * auth_error, user_list, ...) are never relayed, so no member can forge them
 * for another. */
export const RELAYED_TYPES = new Set(['sdp', 'ice', 'offer', 'answer', 'mute-status', 'screen-ended']);
export const MAX_CHAT_LENGTH = 500;

/** Frames each connection may send, beyond which the excess is dropped.
 * Chat is typed by hand; relayed frames come in bursts when calls are set up
 * (a description and its candidates per peer), so their allowance is larger. */
export const CHAT_RATE = Object.freeze({ burst: 20, perSecond: 5 });
export const RELAY_RATE = Object.freeze({ burst: 400, perSecond: 200 });

const LIMIT_LOG_INTERVAL_MS = 60 * 1000;

export const CLOSE_KICKED = 4000;
export const CLOSE_AUTH_FAILED = 4001;
export const CLOSE_AUTH_TIMEOUT = 4002;

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function parseFrame(raw) {
  if (typeof raw !== 'string') return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

class Connection {
  constructor(id, ws, remote) {
    this.id = id;
    this.user = null;
    this.open = true;
    this.kicked = false;
    this.openedAt = Date.now();
    this.closedAt = null;
    this.closeCode = null;
    this.remote = remote;
    /** Frames this connection sent to the service: { at, raw, msg, binary }. */
    this.sent = [];
    /** Frames the service sent on this connection: { at, raw, msg, binary }. */
    this.received = [];
    // Kept off the enumerable fields so a record prints and serialises cleanly.
    Object.defineProperty(this, 'ws', { value: ws });
    Object.defineProperty(this, 'alive', { value: true, writable: true });
    Object.defineProperty(this, 'authTimer', { value: null, writable: true });
    Object.defineProperty(this, 'limits', { value: { chat: new RateLimit(CHAT_RATE), relay: new RateLimit(RELAY_RATE) } });
    // When each kind of frame was last reported as dropped: a flood is logged once a minute, not per frame.
    Object.defineProperty(this, 'limitLoggedAt', { value: { chat: -Infinity, relay: -Infinity } });
  }
}

export class SignalingHub {
  #tokens;
  #historyLimit;
  #authTimeoutMs;
  #record;
  #log;
  #onChange;
  #nextId = 1;
  #heartbeat = null;
  /** Tests only: (conn, msg, raw) => 'drop' | 'ignore' | anything else, run before each client frame is handled. */
  frameHook = null;
  /** Every connection ever seen when recording, otherwise only open ones. */
  connections = [];
  /** user name -> its current (newest authenticated) connection */
  #current = new Map();
  /** voice-channel members in join order */
  #channel = new Set();
  #history = [];

  constructor({ tokens, historyLimit = 200, authTimeoutMs = 30000, heartbeatMs = 30000, record = true, log = () => {}, onChange = () => {} }) {
    this.#tokens = tokens;
    this.#historyLimit = historyLimit;
    this.#authTimeoutMs = authTimeoutMs;
    this.#record = record;
    this.#log = log;
    this.#onChange = onChange;
    if (heartbeatMs > 0) {
      this.#heartbeat = setInterval(() => this.#checkAlive(), heartbeatMs);
      this.#heartbeat.unref();
    }
  }

  online() {
    return [...this.#current.keys()];
  }

  channel() {
    return [...this.#channel];
  }

  history() {
    return this.#history.map((m) => ({ ...m }));
  }

  clearHistory() {
    this.#history.length = 0;
  }

  current(user) {
    return this.#current.get(user) ?? null;
  }

  /** Takes over an upgraded WebSocket. */
  attach(ws, remote) {
    const conn = new Connection(this.#nextId++, ws, remote);
    this.connections.push(conn);
    ws.on('pong', () => {
      conn.alive = true;
    });
    ws.on('message', (data, isBinary) => this.#onFrame(conn, data, isBinary));
    ws.on('close', (code) => this.#onClose(conn, code));
    ws.on('error', (err) => this.#log(`ws #${conn.id}: ${err.message}`));
    if (this.#authTimeoutMs > 0) {
      conn.authTimer = setTimeout(() => {
        if (!conn.user && conn.open) ws.close(CLOSE_AUTH_TIMEOUT, 'authentication timed out');
      }, this.#authTimeoutMs);
      conn.authTimer.unref();
    }
    this.#onChange();
    return conn;
  }

  /** Sends a frame (object as JSON, string as is, Buffer as binary) on one connection. */
  send(conn, frame) {
    if (!conn || conn.ws.readyState !== WebSocket.OPEN) return false;
    const binary = Buffer.isBuffer(frame);
    const raw = binary || typeof frame === 'string' ? frame : JSON.stringify(frame);
    conn.ws.send(raw, { binary });
    if (this.#record) conn.received.push({ at: Date.now(), raw, msg: parseFrame(raw), binary });
    this.#onChange();
    return true;
  }

  #toOthers(except, frame) {
    for (const conn of this.#current.values()) {
      if (!except.includes(conn)) this.send(conn, frame);
    }
  }

  /** Closes the user's current connection abruptly, like a lost network. */
  drop(user) {
    const conn = this.#current.get(user);
    if (!conn) return false;
    conn.ws.terminate();
    return true;
  }

  dropAll() {
    let n = 0;
    for (const conn of this.connections) {
      if (conn.open) {
        conn.ws.terminate();
        n += 1;
      }
    }
    return n;
  }

  stop() {
    clearInterval(this.#heartbeat);
    this.#heartbeat = null;
    this.dropAll();
  }

  #checkAlive() {
    for (const conn of this.connections) {
      if (!conn.open) continue;
      if (!conn.alive) {
        this.#log(`ws #${conn.id} (${conn.user ?? 'not signed in'}): no heartbeat answer, closing`);
        conn.ws.terminate();
        continue;
      }
      conn.alive = false;
      conn.ws.ping();
    }
  }

  #onFrame(conn, data, isBinary) {
    const raw = isBinary ? Buffer.from(data) : data.toString('utf8');
    const msg = isBinary ? undefined : parseFrame(raw);
    if (this.#record) conn.sent.push({ at: Date.now(), raw, msg, binary: isBinary });
    try {
      const verdict = this.#runHook(conn, msg, raw);
      if (verdict === 'drop') conn.ws.terminate();
      else if (verdict !== 'ignore') this.#dispatch(conn, msg);
    } finally {
      this.#onChange();
    }
  }

  #runHook(conn, msg, raw) {
    if (!this.frameHook) return undefined;
    try {
      return this.frameHook(conn, msg, raw);
    } catch (err) {
      this.#log(`frame hook failed: ${err.message}`);
      return undefined;
    }
  }

  #dispatch(conn, msg) {
    if (!isObject(msg) || typeof msg.type !== 'string') return;
    if (msg.type === 'ping') {
      this.send(conn, { type: 'pong' });
      return;
    }
    if (!conn.user) {
      if (msg.type === 'auth') this.#authenticate(conn, msg.token);
      return;
    }
    // A kicked connection may still deliver frames before its close completes;
    // it no longer speaks for the user.
    if (this.#current.get(conn.user) !== conn) return;
    switch (msg.type) {
      case 'join-channel':
        this.#join(conn);
        return;
      case 'leave-channel':
        this.#leave(conn);
        return;
      case 'chat-message':
        if (this.#withinRate(conn, 'chat')) this.#chat(conn, msg.text);
        return;
      default:
        if (RELAYED_TYPES.has(msg.type) && this.#withinRate(conn, 'relay')) this.#relay(conn, msg);
    }
  }

  #withinRate(conn, kind) {
    if (conn.limits[kind].take()) return true;
    const now = Date.now();
    if (now - conn.limitLoggedAt[kind] >= LIMIT_LOG_INTERVAL_MS) {
      conn.limitLoggedAt[kind] = now;
      this.#log(`ws #${conn.id}: ${conn.user} sends ${kind} frames too fast; dropping the excess`);
    }
    return false;
  }

  #authenticate(conn, token) {
    const user = this.#tokens.lookup(token);
    if (!user) {
      this.#log(`ws #${conn.id}: token refused`);
      this.send(conn, { type: 'auth_error' });
      conn.ws.close(CLOSE_AUTH_FAILED, 'authentication failed');
      return;
    }
    clearTimeout(conn.authTimer);
    const older = this.#current.get(user);
    if (older) {
      // The newest sign-in wins; the older page ends its session on `kicked`.
      older.kicked = true;
      this.#current.delete(user);
      this.send(older, { type: 'kicked' });
      older.ws.close(CLOSE_KICKED, 'signed in elsewhere');
      if (this.#channel.delete(user)) this.#toOthers([older, conn], { type: 'channel-left', username: user });
      this.#log(`ws #${older.id}: ${user} signed in again on #${conn.id}, kicked`);
    }
    conn.user = user;
    this.#current.set(user, conn);
    this.send(conn, { type: 'auth_ok' });
    this.send(conn, { type: 'user_list', users: this.online(), channel: this.channel() });
    this.send(conn, { type: 'chat-history', messages: this.history() });
    if (!older) this.#toOthers([conn], { type: 'user_joined', username: user });
    this.#log(`ws #${conn.id}: ${user} online`);
  }

  #join(conn) {
    const user = conn.user;
    if (!this.#channel.has(user)) {
      this.#channel.add(user);
      this.#toOthers([conn], { type: 'channel-joined', username: user });
    }
    this.send(conn, { type: 'channel-members', users: this.channel() });
  }

  #leave(conn) {
    if (this.#channel.delete(conn.user)) this.#toOthers([conn], { type: 'channel-left', username: conn.user });
  }

  #chat(conn, text) {
    if (typeof text !== 'string' || text.trim() === '' || text.length > MAX_CHAT_LENGTH) {
      this.#log(`ws #${conn.id}: chat message from ${conn.user} refused (empty, not text or over ${MAX_CHAT_LENGTH} characters)`);
      return;
    }
    const message = { from: conn.user, text, ts: Date.now() };
    this.#history.push(message);
    if (this.#history.length > this.#historyLimit) this.#history.splice(0, this.#history.length - this.#historyLimit);
    this.#toOthers([conn], { type: 'chat-message', ...message });
  }

  #relay(conn, msg) {
    const { to, ...rest } = msg;
    if (typeof to !== 'string' || to === conn.user) return;
    const target = this.#current.get(to);
    if (!target) return;
    // Whatever `from` the client wrote is replaced: the peer trusts it as identity.
    this.send(target, { ...rest, from: conn.user });
  }

  #onClose(conn, code) {
    conn.open = false;
    conn.closedAt = Date.now();
    conn.closeCode = code;
    clearTimeout(conn.authTimer);
    if (!this.#record) this.connections = this.connections.filter((c) => c !== conn);
    const user = conn.user;
    if (user && this.#current.get(user) === conn) {
      this.#current.delete(user);
      this.#channel.delete(user);
      // user_left also takes the user out of the voice channel on every page.
      this.#toOthers([], { type: 'user_left', username: user });
      this.#log(`ws #${conn.id}: ${user} offline`);
    }
    this.#onChange();
  }
}
