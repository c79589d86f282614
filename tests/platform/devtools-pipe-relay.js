// Starts the real Chromium in place of the one the shell meant to start, with
// the same arguments, and relays the DevTools pipe both ways, message by
// message, through the caller's hooks. The shell learns of the browser's end
// as it would without the relay: the pipe closes and this process exits with
// the browser's status.
//
// `onShellMessage(frame, message, send)` sees each command the shell sends and
// `onBrowserMessage(frame, message, send)` each message Chromium sends; `frame`
// is the message as it came, its NUL included, so that it can be passed on
// byte for byte with `send(frame)`.

import { spawn } from 'node:child_process';
import net from 'node:net';
import { constants } from 'node:os';

const readFrames = (stream, onFrame) => {
  let pending = Buffer.alloc(0);
  stream.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (let end = pending.indexOf(0); end !== -1; end = pending.indexOf(0)) {
      onFrame(pending.subarray(0, end + 1), JSON.parse(pending.subarray(0, end).toString('utf8')));
      pending = pending.subarray(end + 1);
    }
  });
};

export function relayDevToolsPipe({ name, chromium, onShellMessage, onBrowserMessage }) {
  const browser = spawn(chromium, process.argv.slice(2), { stdio: ['inherit', 'inherit', 'inherit', 'pipe', 'pipe'] });
  const toBrowser = browser.stdio[3];
  const fromBrowser = browser.stdio[4];
  const fromShell = new net.Socket({ fd: 3, readable: true, writable: false });
  const toShell = new net.Socket({ fd: 4, readable: false, writable: true });
  const sendToBrowser = (frame) => toBrowser.write(frame);
  const sendToShell = (frame) => toShell.write(frame);

  readFrames(fromShell, (frame, message) => onShellMessage(frame, message, sendToBrowser));
  readFrames(fromBrowser, (frame, message) => onBrowserMessage(frame, message, sendToShell));

  fromShell.on('end', () => toBrowser.end());
  // The shell ends its browser with SIGTERM; so does the kernel when the shell dies.
  process.on('SIGTERM', () => browser.kill('SIGTERM'));
  browser.on('error', (error) => {
    process.stderr.write(`${name}: cannot start ${chromium}: ${error.message}\n`);
    process.exit(127);
  });
  browser.on('close', (code, signal) => {
    toShell.end(() => process.exit(code ?? 128 + constants.signals[signal]));
  });
}
