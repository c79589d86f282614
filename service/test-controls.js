// What tests see of the local service: its state, every frame and request it
// logged, waits on them, and the levers that break things on purpose (frame
// hooks, drops, outages). Kept apart from the service so that service/main.js
// runs without any of it.

import { sniffImageType } from './images.js';

/**
 * Wraps a running service from `startHttpService` in the handle tests drive
 * (described in service/README.md).
 * @param {Awaited<ReturnType<typeof import('./http-service.js').startHttpService>>} service
 */
export function withTestControls(service) {
  const { hub, tokens, accounts, requests, changes } = service;

  const byUser = (user) => (c) => user === undefined || c.user === user;
  const matches = (test) => (typeof test === 'function' ? test : test === undefined ? () => true : (m) => m?.type === test);
  const messages = (user, side, test) =>
    hub.connections
      .filter(byUser(user))
      .flatMap((c) => c[side])
      .sort((a, b) => a.at - b.at)
      .map((e) => (e.msg !== undefined ? e.msg : e.raw))
      .filter(matches(test));

  function waitFor(predicate, { timeout = 5000, what = 'condition' } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        let value;
        try {
          value = predicate(handle);
        } catch (err) {
          finish();
          reject(err);
          return;
        }
        if (value) {
          finish();
          resolve(value);
        }
      };
      const timer = setTimeout(() => {
        finish();
        reject(new Error(`timed out after ${timeout} ms waiting for ${what}`));
      }, timeout);
      const finish = () => {
        clearTimeout(timer);
        changes.off('change', check);
      };
      changes.on('change', check);
      check();
    });
  }

  const waitForMessage = (side) => (user, test, { count = 1, timeout = 5000 } = {}) =>
    waitFor(
      () => {
        const found = messages(user, side, test);
        return found.length >= count ? found[count - 1] : undefined;
      },
      { timeout, what: `${user ?? 'any user'} ${side === 'sent' ? 'to send' : 'to receive'} ${typeof test === 'string' ? test : 'a matching frame'}` },
    );

  const handle = {
    get port() {
      return service.port;
    },
    get url() {
      return service.url;
    },
    get wsUrl() {
      return service.wsUrl;
    },
    get listening() {
      return service.listening;
    },
    /** Every WebSocket connection (closed ones too while recording). */
    get connections() {
      return hub.connections;
    },
    /** HTTP requests: { at, method, path, origin, status, login? }; passwords are never kept. */
    requests,

    addAccount: (login, password, username = login) => accounts.add(login, password, username),
    issueToken: (username) => tokens.issue(username),
    revokeTokens: (username) => tokens.revoke(username),

    online: () => hub.online(),
    channel: () => hub.channel(),
    history: () => hub.history(),
    clearHistory: () => hub.clearHistory(),
    connectionsOf: (user, { open } = {}) => hub.connections.filter((c) => c.user === user && (open === undefined || c.open === open)),
    openConnections: () => hub.connections.filter((c) => c.open),

    /** Messages the user's connections sent, oldest first; non-JSON frames appear as their raw text. */
    sentBy: (user, test) => messages(user, 'sent', test),
    /** Messages the service sent to the user's connections, oldest first. */
    receivedBy: (user, test) => messages(user, 'received', test),
    waitFor,
    waitForSent: waitForMessage('sent'),
    waitForReceived: waitForMessage('received'),
    clearLogs() {
      requests.length = 0;
      hub.connections = hub.connections.filter((c) => c.open);
      for (const c of hub.connections) {
        c.sent.length = 0;
        c.received.length = 0;
      }
    },

    /** Sends a frame to the user's current connection: an object as JSON, a string as is, a Buffer as binary. */
    sendFrame: (user, frame) => hub.send(hub.current(user), frame),
    /** Sends a frame to every signed-in connection; returns how many got it. */
    sendFrameAll: (frame) => hub.online().filter((u) => hub.send(hub.current(u), frame)).length,
    /**
     * Runs `hook(conn, msg, raw)` before each client frame is handled (null removes it).
     * Returning 'drop' closes that connection abruptly instead, 'ignore' skips the frame.
     */
    setFrameHook(hook) {
      hub.frameHook = hook;
    },
    dropConnection: (user) => hub.drop(user),
    dropAll: () => hub.dropAll(),

    setAvatar(name, bytes, type = sniffImageType(Buffer.from(bytes))) {
      if (!type) throw new Error('setAvatar: not a PNG, JPEG, GIF, WebP or AVIF picture; pass its type');
      service.storeAvatar(name, bytes, type);
    },
    avatar: (name) => {
      const a = service.avatar(name);
      return a ? { bytes: a.bytes, type: a.type } : null;
    },
    clearAvatar: (name) => service.clearAvatar(name),
    setUpdateResponse: (resp) => service.setUpdateResponse(resp),
    setUpdatePackage: (path, bytes, type) => service.setUpdatePackage(path, bytes, type),
    setTurn: (cfg) => service.setTurn(cfg),
    setOrigins: (list) => service.setOrigins(list),

    /** Closes the listener and every connection; state (accounts, tokens, avatars, history) stays. */
    suspend: () => service.suspend(),
    /** Listens again on the same port after `suspend`. */
    resume: () => service.resume(),
    /** Drops every connection and reopens the listener on the same port after `downMs`. */
    async restart({ downMs = 0 } = {}) {
      await service.suspend();
      if (downMs > 0) await new Promise((r) => setTimeout(r, downMs));
      await service.resume();
    },
    stop: () => service.stop(),
  };

  return handle;
}
