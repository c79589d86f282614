#!/usr/bin/env node
// Stands in for Chromium on the DevTools pipe: starts the real one with the
// same arguments and relays the pipe both ways, except that the browser's
// reply to the command named by ULMAREN_RELAY_REFUSED reaches the shell as
// an error, as a browser too old or too new for that command would answer.
//
//   ULMAREN_RELAY_CHROMIUM=/usr/bin/chromium ULMAREN_RELAY_REFUSED=Runtime.addBinding refusing-relay.js ARGS...

import { spawn } from 'node:child_process';
import net from 'node:net';
import { constants } from 'node:os';

const chromium = process.env.ULMAREN_RELAY_CHROMIUM;
const refused = process.env.ULMAREN_RELAY_REFUSED;
if (!chromium || !refused) {
  process.stderr.write('refusing-relay: ULMAREN_RELAY_CHROMIUM and ULMAREN_RELAY_REFUSED must be set\n');
  process.exit(2);
}

// Calls `onFrame` with each NUL-terminated message read from `stream`, the
// NUL included, so that it passes on byte for byte.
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

const browser = spawn(chromium, process.argv.slice(2), { stdio: ['inherit', 'inherit', 'inherit', 'pipe', 'pipe'] });
const toBrowser = browser.stdio[3];
const fromBrowser = browser.stdio[4];
const fromShell = new net.Socket({ fd: 3, readable: true, writable: false });
const toShell = new net.Socket({ fd: 4, readable: false, writable: true });

// The shell's ids are unique across sessions; a reply carries its command's id.
const refusedIds = new Set();

readFrames(fromShell, (frame, message) => {
  if (message.method === refused) refusedIds.add(message.id);
  toBrowser.write(frame);
});

readFrames(fromBrowser, (frame, message) => {
  if (!refusedIds.has(message.id)) {
    toShell.write(frame);
    return;
  }
  refusedIds.delete(message.id);
  const error = { id: message.id, error: { code: -32601, message: `'${refused}' wasn't found` } };
  if (message.sessionId !== undefined) error.sessionId = message.sessionId;
  toShell.write(`${JSON.stringify(error)}\0`);
});

fromShell.on('end', () => toBrowser.end());
// The shell ends its browser with SIGTERM; so does the kernel when the shell dies.
process.on('SIGTERM', () => browser.kill('SIGTERM'));
browser.on('error', (error) => {
  process.stderr.write(`refusing-relay: cannot start ${chromium}: ${error.message}\n`);
  process.exit(127);
});
browser.on('close', (code, signal) => {
  toShell.end(() => process.exit(code ?? 128 + constants.signals[signal]));
});
