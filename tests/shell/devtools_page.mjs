// Driving the real shell's page from outside: the shell's browser, started
// through a wrapper that adds --remote-debugging-port=0, writes the port into
// the profile's DevToolsActivePort; a test connects to the app's page there
// with a DevTools session of its own, beside the shell's pipe.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import WebSocket from 'ws';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function eventually(what, seconds, probe) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${seconds} s waiting for ${what}`);
    await sleep(200);
  }
}

/** The DevTools port of the browser whose profile is `profile`. */
export function devToolsPort(profile) {
  return eventually('the DevTools port', 60, () => {
    try {
      return Number(readFileSync(join(profile, 'DevToolsActivePort'), 'utf8').split('\n')[0]) || null;
    } catch {
      return null;
    }
  });
}

/** One DevTools session on the app's page (the first page target under `appOrigin`). */
export async function connectPage(port, appOrigin) {
  const page = await eventually('the page in the DevTools list', 60, async () => {
    const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    return list.find((t) => t.type === 'page' && t.url.startsWith(`${appOrigin}/`));
  });
  const socket = new WebSocket(page.webSocketDebuggerUrl, { perMessageDeflate: false });
  await new Promise((ok, fail) => {
    socket.once('open', ok);
    socket.once('error', fail);
  });
  let next = 0;
  const waiting = new Map();
  const listeners = [];
  socket.on('message', (text) => {
    const message = JSON.parse(text);
    if (message.method) {
      for (const l of listeners) if (l.method === message.method) l.handle(message.params);
      return;
    }
    const pending = waiting.get(message.id);
    if (!pending) return;
    waiting.delete(message.id);
    if (message.error) pending.fail(new Error(`${pending.method}: ${message.error.message}`));
    else pending.ok(message.result);
  });
  const send = (method, params = {}) =>
    new Promise((ok, fail) => {
      const id = ++next;
      waiting.set(id, { ok, fail, method });
      socket.send(JSON.stringify({ id, method, params }));
    });
  const evaluate = async (expression) => {
    const { result, exceptionDetails } = await send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (exceptionDetails) throw new Error(`${expression}: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    return result.value;
  };
  const click = async (id) => {
    const box = await evaluate(`(() => {
      const r = document.getElementById(${JSON.stringify(id)}).getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2, shown: r.width > 0 && r.height > 0 };
    })()`);
    if (!box.shown) throw new Error(`#${id} is not shown`);
    for (const type of ['mousePressed', 'mouseReleased']) {
      await send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
    }
  };
  const type = (text) => send('Input.insertText', { text });
  // Events of a domain arrive once it is enabled with send().
  const on = (method, handle) => listeners.push({ method, handle });
  return { send, evaluate, click, type, on, close: () => socket.close() };
}
