// The local stand-in for the community service: sign-in, avatars, the
// signaling socket and the update endpoint on one loopback HTTP server.
// service/main.js runs it as it is; tests reach it through the controls of
// service/test-controls.js (see service/README.md).

import { createHmac } from 'node:crypto';
import { EventEmitter } from 'node:events';
import { createServer } from 'node:http';
import { WebSocketServer } from 'ws';
import { AccountBook, DEFAULT_SCRYPT_COST, readAccountsFile } from './accounts.js';
import { parseDataUrl, sniffImageType } from './images.js';
import { loadBuildSettings } from './settings.js';
import { SignalingHub } from './signaling.js';
import { TokenStore } from './tokens.js';

export const HOST = '127.0.0.1';
export const AVATAR_MAX_BYTES = 4 * 1024 * 1024;
export const MAX_FRAME_BYTES = 64 * 1024;
const AUTH_BODY_LIMIT = 16 * 1024;
// A body over its limit is read to the end and thrown away, so that the client
// gets the refusal instead of a reset connection, but only up to this much.
const DRAIN_LIMIT = 32 * 1024 * 1024;

// What the member reads after "Ошибка: " in the avatar status line, or never
// (sign-in refusals are shown by the page's own text).
export const MESSAGES = Object.freeze({
  badRequest: 'Некорректный запрос',
  notJson: 'Запрос должен быть в формате JSON',
  missingCredentials: 'Не указан логин или пароль',
  badCredentials: 'Неверный логин или пароль',
  badToken: 'Сессия недействительна, войдите заново',
  badImage: 'Некорректные данные изображения',
  unsupportedImage: 'Поддерживаются только изображения PNG, JPEG, GIF, WebP и AVIF',
  tooLarge: 'Изображение больше 4 МБ',
  forbiddenOrigin: 'Запрос с этого адреса не разрешён',
  notFound: 'Не найдено',
  methodNotAllowed: 'Метод не поддерживается',
  internal: 'Внутренняя ошибка сервера',
});

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let over = false;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        over = true;
        chunks.length = 0;
        if (size > limit + DRAIN_LIMIT) req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(over ? null : Buffer.concat(chunks)));
    req.on('error', reject);
    req.on('close', () => {
      if (!req.complete) reject(new Error('request aborted'));
    });
  });
}

function isJsonRequest(req) {
  const type = (req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
  return type === 'application/json';
}

async function readJsonObject(req, limit, tooLargeMessage) {
  if (!isJsonRequest(req)) throw new HttpError(415, MESSAGES.notJson);
  const body = await readBody(req, limit);
  if (body === null) throw new HttpError(413, tooLargeMessage);
  let value;
  try {
    value = JSON.parse(body.toString('utf8'));
  } catch {
    throw new HttpError(400, MESSAGES.badRequest);
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new HttpError(400, MESSAGES.badRequest);
  return value;
}

// Relays read the expiry as an unsigned 32-bit Unix time.
const LAST_TURN_EXPIRY = 2 ** 32 - 1;
/** The relay credentials' lifetime when none is configured: a day. */
export const DEFAULT_TURN_LIFETIME_SECONDS = 24 * 3600;
/**
 * The longest any credentials live: the session token's default lifetime.
 * They are a bearer secret for the relay, saved with the session; past this
 * a longer-lived token restores a session whose relay refuses it until the
 * member signs in again.
 */
export const MAX_TURN_LIFETIME_SECONDS = 30 * 24 * 3600;

/**
 * Checks the TURN configuration the service starts with; throws on a
 * lifetime (`ttlSeconds`) that is not a whole number of seconds from 1 to
 * the maximum, rather than issuing credentials that live until 2106.
 */
export function checkTurnConfig(turn) {
  if (!turn || turn.ttlSeconds === undefined) return;
  const ttl = turn.ttlSeconds;
  if (!Number.isSafeInteger(ttl) || ttl < 1 || ttl > MAX_TURN_LIFETIME_SECONDS) {
    throw new Error(`turn.ttlSeconds must be a whole number of seconds from 1 to ${MAX_TURN_LIFETIME_SECONDS}, not ${JSON.stringify(ttl)}`);
  }
}

/**
 * The expiry (Unix seconds) of credentials issued at `nowMs`: the configured
 * lifetime, lengthened to the session token's expiry so that a session
 * restored with that token can still use its relay, and never more than the
 * maximum lifetime. A token expiry that is unknown or infinite counts for
 * nothing.
 */
export function turnExpiry(nowMs, ttlSeconds, tokenExpiresMs) {
  const now = Math.floor(nowMs / 1000);
  const own = now + (ttlSeconds ?? DEFAULT_TURN_LIFETIME_SECONDS);
  const token = Number.isFinite(tokenExpiresMs) ? Math.ceil(tokenExpiresMs / 1000) : own;
  return Math.min(LAST_TURN_EXPIRY, now + MAX_TURN_LIFETIME_SECONDS, Math.max(own, token));
}

/**
 * The TURN part of a sign-in reply. Credentials made from a shared secret
 * expire as `turnExpiry` says.
 */
function turnReply(turn, username, tokenExpiresMs) {
  if (!turn || typeof turn.host !== 'string' || turn.host === '') return {};
  if (typeof turn.secret === 'string' && turn.secret !== '') {
    // Time-limited credentials in the usual TURN REST form, so a real TURN
    // server configured with the same shared secret accepts them.
    const name = `${turnExpiry(Date.now(), turn.ttlSeconds, tokenExpiresMs)}:${username}`;
    const credential = createHmac('sha1', turn.secret).update(name).digest('base64');
    return { turnHost: turn.host, turnCreds: { username: name, credential } };
  }
  if (typeof turn.username === 'string' && typeof turn.credential === 'string') {
    return { turnHost: turn.host, turnCreds: { username: turn.username, credential: turn.credential } };
  }
  return { turnHost: turn.host };
}

function normalizeUpdate(resp) {
  const status = resp?.status ?? (resp?.body === undefined ? 204 : 200);
  let body = resp?.body;
  const headers = { ...(resp?.headers ?? {}) };
  if (body !== undefined && !Buffer.isBuffer(body) && typeof body !== 'string') {
    body = JSON.stringify(body);
    headers['Content-Type'] ??= 'application/json';
  }
  return { status, body, headers };
}

/**
 * Starts the service on 127.0.0.1 and resolves once it listens. Options (all optional):
 *   port            0 picks a free port (default 0)
 *   accounts        [{ login, password, username? }] plain passwords, hashed at once,
 *                   or [{ login, username?, hash }]
 *   accountsFile    path of an accounts file (see service/README.md)
 *   origins         origins allowed for CORS and /ws ('*' allows any);
 *                   default: the app origin of the build settings
 *   turn            { host, secret, ttlSeconds } or { host, username, credential };
 *                   ttlSeconds a whole number from 1 to 30 days (default a day)
 *   historyLimit    chat messages kept for histories (200)
 *   maxFrameBytes   largest accepted WebSocket frame (64 KiB)
 *   avatarMaxBytes  largest accepted avatar (4 MiB)
 *   authTimeoutMs   time a socket may stay unauthenticated (30000; 0 = unlimited)
 *   heartbeatMs     protocol-level ping period; a silent socket is closed (30000; 0 = off)
 *   tokenTtlMs      session token lifetime (30 days; 0 = unlimited)
 *   update          { status, body, headers } for /updates/latest.json (204)
 *   record          keep every connection and frame for inspection (true)
 *   log             function receiving one line per event, or false (false)
 *   scryptCost      scrypt N for passwords hashed here (16384)
 */
export async function startHttpService(options = {}) {
  const log = typeof options.log === 'function' ? options.log : () => {};
  const origins = new Set(options.origins ?? [loadBuildSettings().appOrigin]);
  const avatarMaxBytes = options.avatarMaxBytes ?? AVATAR_MAX_BYTES;
  const avatarBodyLimit = Math.ceil((avatarMaxBytes * 4) / 3) + 64 * 1024;
  const accounts = new AccountBook({ cost: options.scryptCost ?? DEFAULT_SCRYPT_COST });
  const tokens = new TokenStore({ ttlMs: options.tokenTtlMs });
  const avatars = new Map(); // user name -> { bytes, type, etag }
  const updatePackages = new Map(); // path -> { bytes, type }
  const requests = [];
  const changes = new EventEmitter();
  changes.setMaxListeners(0);
  const record = options.record ?? true;
  let turn = options.turn ?? null;
  let update = normalizeUpdate(options.update);
  let avatarVersion = 0;

  if (options.accountsFile) {
    const file = readAccountsFile(options.accountsFile);
    for (const a of file.accounts) accounts.addHashed(a.login, a.username, a.hash);
    turn ??= file.turn;
  }
  checkTurnConfig(turn);
  for (const a of options.accounts ?? []) {
    if (a.hash) accounts.addHashed(a.login, a.username ?? a.login, a.hash);
    else await accounts.add(a.login, a.password, a.username ?? a.login);
  }

  const changed = () => changes.emit('change');
  const hub = new SignalingHub({
    tokens,
    historyLimit: options.historyLimit ?? 200,
    authTimeoutMs: options.authTimeoutMs ?? 30000,
    heartbeatMs: options.heartbeatMs ?? 30000,
    record,
    log,
    onChange: changed,
  });

  const originAllowed = (origin) => origins.has('*') || origins.has(origin);
  let port = options.port ?? 0;
  const hostAllowed = (host) => host === `${HOST}:${port}` || host === `localhost:${port}`;

  function sendJson(res, status, value, headers = {}) {
    const body = JSON.stringify(value);
    res.writeHead(status, {
      'Content-Type': 'application/json; charset=utf-8',
      'Content-Length': Buffer.byteLength(body),
      'Cache-Control': 'no-store',
      ...headers,
    });
    res.end(body);
  }

  function corsFor(req) {
    const origin = req.headers.origin;
    return origin && originAllowed(origin) ? { 'Access-Control-Allow-Origin': origin, Vary: 'Origin' } : { Vary: 'Origin' };
  }

  function preflight(req, res) {
    const origin = req.headers.origin;
    if (!origin || !originAllowed(origin) || req.headers['access-control-request-method'] !== 'POST') {
      res.writeHead(403, { Vary: 'Origin', 'Content-Length': 0 });
      res.end();
      return;
    }
    const headers = {
      'Access-Control-Allow-Origin': origin,
      'Access-Control-Allow-Methods': 'POST, OPTIONS',
      'Access-Control-Allow-Headers': 'Content-Type',
      'Access-Control-Max-Age': '600',
      Vary: 'Origin',
      'Content-Length': 0,
    };
    // Chromium's private/local network preflight for a public origin reaching loopback.
    if (req.headers['access-control-request-private-network'] === 'true') headers['Access-Control-Allow-Private-Network'] = 'true';
    res.writeHead(204, headers);
    res.end();
  }

  async function handleAuth(req, res, entry) {
    const body = await readJsonObject(req, AUTH_BODY_LIMIT, MESSAGES.badRequest);
    const { login, password } = body;
    if (typeof login === 'string') entry.login = login;
    if (typeof login !== 'string' || typeof password !== 'string' || login === '' || password === '') {
      throw new HttpError(400, MESSAGES.missingCredentials);
    }
    const username = await accounts.check(login, password);
    if (!username) {
      // Never the typed login: people type their password into it by mistake.
      log('sign-in refused: unknown login or wrong password');
      throw new HttpError(401, MESSAGES.badCredentials);
    }
    log(`signed in: ${username}`);
    const token = tokens.issue(username);
    return { success: true, token, username, ...turnReply(turn, username, tokens.expiresAt(token)) };
  }

  async function handleAvatarUpload(req) {
    const body = await readJsonObject(req, avatarBodyLimit, MESSAGES.tooLarge);
    const username = tokens.lookup(body.token);
    if (!username) throw new HttpError(401, MESSAGES.badToken);
    const parsed = parseDataUrl(body.data, avatarMaxBytes);
    if (parsed.error === 'too-large') throw new HttpError(413, MESSAGES.tooLarge);
    if (parsed.error) throw new HttpError(400, MESSAGES.badImage);
    const type = sniffImageType(parsed.bytes);
    if (!type) throw new HttpError(415, MESSAGES.unsupportedImage);
    storeAvatar(username, parsed.bytes, type);
    log(`avatar of ${username} stored (${type}, ${parsed.bytes.length} bytes)`);
    return { success: true };
  }

  function storeAvatar(username, bytes, type) {
    avatarVersion += 1;
    avatars.set(username, { bytes: Buffer.from(bytes), type, etag: `"${avatarVersion.toString(36)}-${bytes.length}"` });
  }

  function serveAvatar(req, res, rawName) {
    // Anonymous cross-origin image loads from the app, and canvas reads of them.
    const headers = { 'Access-Control-Allow-Origin': '*', 'Cross-Origin-Resource-Policy': 'cross-origin' };
    let name = null;
    if (rawName !== '' && !rawName.includes('/')) {
      try {
        name = decodeURIComponent(rawName);
      } catch {
        name = null;
      }
    }
    const avatar = name === null ? undefined : avatars.get(name);
    if (!avatar) {
      res.writeHead(404, { ...headers, 'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(req.method === 'HEAD' ? undefined : 'no avatar\n');
      return 404;
    }
    Object.assign(headers, { 'Cache-Control': 'no-cache', ETag: avatar.etag });
    if (req.headers['if-none-match'] === avatar.etag) {
      res.writeHead(304, headers);
      res.end();
      return 304;
    }
    res.writeHead(200, { ...headers, 'Content-Type': avatar.type, 'Content-Length': avatar.bytes.length });
    res.end(req.method === 'HEAD' ? undefined : avatar.bytes);
    return 200;
  }

  function serveBytes(req, res, status, body, headers) {
    const len = body === undefined ? 0 : Buffer.byteLength(body);
    res.writeHead(status, status === 204 || status === 304 ? headers : { ...headers, 'Content-Length': len });
    res.end(req.method === 'HEAD' || status === 204 ? undefined : body);
    return status;
  }

  async function route(req, res, entry) {
    const path = req.url.split(/[?#]/, 1)[0];
    const method = req.method;
    if (!hostAllowed(req.headers.host)) {
      // Refuses DNS-rebinding pages: only requests addressed to the loopback name get through.
      sendJson(res, 403, { success: false, message: MESSAGES.forbiddenOrigin });
      return 403;
    }
    if (path === '/auth' || path === '/avatar') {
      if (method === 'OPTIONS') {
        preflight(req, res);
        return res.statusCode;
      }
      const cors = corsFor(req);
      if (method !== 'POST') {
        sendJson(res, 405, { success: false, message: MESSAGES.methodNotAllowed }, { ...cors, Allow: 'POST, OPTIONS' });
        return 405;
      }
      if (req.headers.origin && !originAllowed(req.headers.origin)) {
        sendJson(res, 403, { success: false, message: MESSAGES.forbiddenOrigin }, cors);
        return 403;
      }
      try {
        const reply = path === '/auth' ? await handleAuth(req, res, entry) : await handleAvatarUpload(req);
        sendJson(res, 200, reply, cors);
        return 200;
      } catch (err) {
        if (!(err instanceof HttpError)) throw err;
        sendJson(res, err.status, { success: false, message: err.message }, cors);
        return err.status;
      }
    }
    if (path.startsWith('/avatar/')) {
      if (method !== 'GET' && method !== 'HEAD') {
        sendJson(res, 405, { success: false, message: MESSAGES.methodNotAllowed }, { Allow: 'GET, HEAD' });
        return 405;
      }
      return serveAvatar(req, res, path.slice('/avatar/'.length));
    }
    if (path === '/updates/latest.json' && (method === 'GET' || method === 'HEAD')) {
      return serveBytes(req, res, update.status, update.body, { 'Cache-Control': 'no-store', ...update.headers });
    }
    const pkg = updatePackages.get(path);
    if (pkg && (method === 'GET' || method === 'HEAD')) {
      return serveBytes(req, res, 200, pkg.bytes, { 'Content-Type': pkg.type });
    }
    sendJson(res, 404, { success: false, message: MESSAGES.notFound });
    return 404;
  }

  const server = createServer((req, res) => {
    res.setHeader('X-Content-Type-Options', 'nosniff');
    const entry = { at: Date.now(), method: req.method, path: req.url, origin: req.headers.origin ?? null,
      userAgent: req.headers['user-agent'] ?? null, status: null };
    if (record) requests.push(entry);
    route(req, res, entry)
      .then((status) => {
        entry.status = status;
      })
      .catch((err) => {
        log(`${req.method} ${req.url}: ${err.message}`);
        entry.status = 500;
        if (!res.headersSent && !res.destroyed) sendJson(res, 500, { success: false, message: MESSAGES.internal });
        else res.destroy();
      })
      .finally(changed);
  });

  // Idle keep-alive connections stay open longer than clients keep them, so
  // the service never closes one just as a client sends on it (a POST lost
  // to that race fails outright instead of being retried).
  server.keepAliveTimeout = 65000;

  const wss = new WebSocketServer({ noServer: true, maxPayload: options.maxFrameBytes ?? MAX_FRAME_BYTES });
  server.on('upgrade', (req, socket, head) => {
    const path = req.url.split(/[?#]/, 1)[0];
    const origin = req.headers.origin;
    if (path !== '/ws' || !hostAllowed(req.headers.host) || (origin && !originAllowed(origin))) {
      socket.end(`HTTP/1.1 ${path === '/ws' ? '403 Forbidden' : '404 Not Found'}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => hub.attach(ws, req.socket.remoteAddress));
  });
  server.on('clientError', (err, socket) => {
    if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
    else socket.destroy();
  });

  let listening = false;
  function listen() {
    return new Promise((resolve, reject) => {
      const onError = (err) => {
        server.off('listening', onListening);
        reject(err);
      };
      const onListening = () => {
        server.off('error', onError);
        port = server.address().port;
        listening = true;
        resolve();
      };
      server.once('error', onError);
      server.once('listening', onListening);
      server.listen(port, HOST);
    });
  }

  /** Closes the listener and every connection; state (accounts, tokens, avatars, history) stays. */
  async function suspend() {
    if (!listening) return;
    listening = false;
    hub.dropAll();
    const closed = new Promise((resolve) => server.close(() => resolve()));
    server.closeAllConnections();
    await closed;
    changed();
  }

  await listen();
  log(`listening on http://${HOST}:${port} (WebSocket ws://${HOST}:${port}/ws)`);

  return {
    get port() {
      return port;
    },
    get url() {
      return `http://${HOST}:${port}`;
    },
    get wsUrl() {
      return `ws://${HOST}:${port}/ws`;
    },
    get listening() {
      return listening;
    },
    hub,
    accounts,
    tokens,
    /** HTTP requests while recording: { at, method, path, origin, userAgent, status, login? }. */
    requests,
    /** Emits 'change' after every frame, connection change and request. */
    changes,

    storeAvatar,
    avatar: (name) => avatars.get(name) ?? null,
    clearAvatar: (name) => avatars.delete(name),
    setUpdateResponse(resp) {
      update = normalizeUpdate(resp);
    },
    /** Serves `bytes` at `path` (under /updates/); returns its URL. */
    setUpdatePackage(path, bytes, type = 'application/octet-stream') {
      if (!path.startsWith('/updates/') || path === '/updates/latest.json') throw new Error('update packages live under /updates/');
      updatePackages.set(path, { bytes: Buffer.from(bytes), type });
      return `http://${HOST}:${port}${path}`;
    },
    setTurn(cfg) {
      checkTurnConfig(cfg);
      turn = cfg;
    },
    setOrigins(list) {
      origins.clear();
      for (const o of list) origins.add(o);
    },

    suspend,
    /** Listens again on the same port after `suspend`. */
    async resume() {
      if (!listening) await listen();
      changed();
    },
    async stop() {
      await suspend();
      hub.stop();
      wss.close();
    },
  };
}
