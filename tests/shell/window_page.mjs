// Driving the real shell's page from outside, for the window tests: the
// browser is started with a DevTools port beside the shell's pipe.
import { execFile, spawn } from 'node:child_process';
import { chmodSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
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

/**
 * The ids of the windows `xdotool search ...args` finds, none when none
 * matches. Its walk of the window tree fails with BadWindow when a client
 * destroys a window meanwhile, as the browser does while it starts: that
 * walk is done again.
 */
export async function searchWindows(...args) {
  return eventually(`a whole walk of the window tree for ${args.join(' ')}`, 20, async () => {
    try {
      const { stdout } = await promisify(execFile)('xdotool', ['search', ...args]);
      return stdout.trim().split('\n').filter(Boolean);
    } catch (err) {
      if (/BadWindow/.test(err.stderr ?? '')) return null;
      if (err.code === 1 && !err.stdout?.trim()) return [];
      throw err;
    }
  });
}

/**
 * One DevTools session on the page of the app origin, found on the DevTools
 * port the browser was started with. `on(method, handler)` hears its events.
 */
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
  const listeners = new Map();
  socket.on('message', (text) => {
    const message = JSON.parse(text);
    if (message.id === undefined) {
      for (const handler of listeners.get(message.method) ?? []) handler(message.params);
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
  // Input sent to a page that has not shown its first frame yet can be lost:
  // on a loaded machine the login screen was in the document, and the first
  // click on it and the text typed after reached no element at all. The
  // first contentful paint is reported once such a frame has been shown.
  const untilPainted = () =>
    eventually('the page\'s first paint', 60, () =>
      evaluate(`performance.getEntriesByType('paint').some((e) => e.name === 'first-contentful-paint')`),
    );
  const click = async (id) => {
    await untilPainted();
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
  const on = (method, handler) => listeners.set(method, [...(listeners.get(method) ?? []), handler]);
  return { send, evaluate, click, type, on, close: () => socket.close() };
}

/**
 * Starts the shell `program` with its browser `chromium` behind a wrapper in
 * `work` that adds `browserArgs` and a DevTools port. `ended` settles with
 * {code, signal}; `stderr()` is what the program wrote so far; `devToolsPort()`
 * waits for the port of this start.
 */
export function launchShell(program, chromium, work, browserArgs = []) {
  const wrapper = join(work, 'chromium');
  const quoted = [...browserArgs, '--remote-debugging-port=0'].map((a) => `'${a}'`).join(' ');
  writeFileSync(wrapper, `#!/bin/sh\nexec '${chromium}' ${quoted} "$@"\n`);
  chmodSync(wrapper, 0o755);
  // A port file left by an earlier start would name a port nobody listens on.
  const portFile = join(process.env.XDG_DATA_HOME, 'ulmaren', 'webview', 'DevToolsActivePort');
  rmSync(portFile, { force: true });
  const child = spawn(program, [], { env: { ...process.env, ULMAREN_CHROMIUM: wrapper }, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const ended = new Promise((ok) => child.once('exit', (code, signal) => ok({ code, signal })));
  const devToolsPort = () =>
    eventually('the DevTools port', 60, () => {
      try {
        return Number(readFileSync(portFile, 'utf8').split('\n')[0]) || null;
      } catch {
        return null;
      }
    });
  return { child, ended, stderr: () => stderr, devToolsPort };
}
