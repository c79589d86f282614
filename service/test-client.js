// A scripted signaling client for tests: a member without a page, to talk to
// the local service (or to stand beside real pages in browser tests).

import { WebSocket } from 'ws';

/**
 * Opens a WebSocket to `wsUrl`. Resolves once it is open, with:
 *   ws, messages (every parsed frame received; non-JSON ones as raw text),
 *   send(frame) (object as JSON, string as is), waitFor(test, { count, timeout }),
 *   closed (promise of { code, reason }), close().
 */
export function openClient(wsUrl, { origin, headers } = {}) {
  const ws = new WebSocket(wsUrl, { origin, headers });
  const messages = [];
  const listeners = new Set();
  ws.on('message', (data, isBinary) => {
    const raw = isBinary ? Buffer.from(data) : data.toString('utf8');
    let msg = raw;
    if (!isBinary) {
      try {
        msg = JSON.parse(raw);
      } catch {
        msg = raw;
      }
    }
    messages.push(msg);
    for (const fn of listeners) fn();
  });
  const closed = new Promise((resolve) => {
    ws.on('close', (code, reason) => {
      for (const fn of listeners) fn();
      resolve({ code, reason: reason.toString() });
    });
  });
  const matches = (test) => (typeof test === 'function' ? test : (m) => m?.type === test);

  const client = {
    ws,
    messages,
    closed,
    get isOpen() {
      return ws.readyState === WebSocket.OPEN;
    },
    send(frame) {
      ws.send(typeof frame === 'string' || Buffer.isBuffer(frame) ? frame : JSON.stringify(frame));
    },
    /** Messages received so far that match a type name or predicate. */
    received(test) {
      return messages.filter(matches(test));
    },
    /** Resolves with the `count`-th matching message, counting those already received. */
    waitFor(test, { count = 1, timeout = 5000 } = {}) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const found = messages.filter(matches(test));
          if (found.length >= count) {
            finish();
            resolve(found[count - 1]);
          }
        };
        const timer = setTimeout(() => {
          finish();
          reject(new Error(`timed out after ${timeout} ms waiting for ${typeof test === 'string' ? test : 'a matching message'}; got ${JSON.stringify(messages).slice(0, 400)}`));
        }, timeout);
        const finish = () => {
          clearTimeout(timer);
          listeners.delete(check);
        };
        listeners.add(check);
        check();
      });
    },
    close() {
      ws.close();
      return closed;
    },
  };
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(client));
    ws.once('error', reject);
  });
}

/**
 * Signs `username` in on the service through a token issued by the test API,
 * and waits for the snapshots that follow `auth_ok`.
 */
export async function signInClient(service, username, options) {
  const client = await openClient(service.wsUrl, options);
  client.send({ type: 'auth', token: service.issueToken(username) });
  await client.waitFor('auth_ok');
  await client.waitFor('chat-history');
  return client;
}
