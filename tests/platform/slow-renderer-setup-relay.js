#!/usr/bin/env node
// Stands in for Chromium on the DevTools pipe: starts the real one with the
// same arguments and relays the pipe both ways, so that the shell sees a
// renderer that is slow to take a page's set-up. Chromium's replies to
// Runtime.addBinding and Page.addScriptToEvaluateOnNewDocument reach the shell
// HOLD_MS late, the one named by ULMAREN_RELAY_RELEASED_LAST a further GAP_MS
// later, so that a shell waiting for only the earlier one shows; everything
// else passes at once and in order. The shell's commands are never held:
// Chromium waits on them and would stall.
//
// The log (ULMAREN_RELAY_LOG, JSON lines) says when each held reply was
// released to the shell, when Chromium paused a request and when the shell
// fulfilled one, in the order they happened here.
//
//   ULMAREN_RELAY_CHROMIUM=/usr/bin/chromium ULMAREN_RELAY_LOG=FILE \
//   ULMAREN_RELAY_RELEASED_LAST=Runtime.addBinding slow-renderer-setup-relay.js ARGS...

import { appendFileSync } from 'node:fs';
import { relayDevToolsPipe } from './devtools-pipe-relay.js';

const HOLD_MS = 1500;
const GAP_MS = 500;
const HELD_METHODS = new Set(['Runtime.addBinding', 'Page.addScriptToEvaluateOnNewDocument']);

const chromium = process.env.ULMAREN_RELAY_CHROMIUM;
const logFile = process.env.ULMAREN_RELAY_LOG;
const releasedLast = process.env.ULMAREN_RELAY_RELEASED_LAST;
if (!chromium || !logFile || !HELD_METHODS.has(releasedLast)) {
  process.stderr.write(
    'slow-renderer-setup-relay: ULMAREN_RELAY_CHROMIUM, ULMAREN_RELAY_LOG and ULMAREN_RELAY_RELEASED_LAST (a held method) must be set\n',
  );
  process.exit(2);
}

const started = process.hrtime.bigint();
const log = (entry) =>
  appendFileSync(logFile, `${JSON.stringify({ ms: Number(process.hrtime.bigint() - started) / 1e6, ...entry })}\n`);

// The shell's ids are unique across sessions; a reply carries its command's id.
const heldCommands = new Map();

relayDevToolsPipe({
  name: 'slow-renderer-setup-relay',
  chromium,
  onShellMessage(frame, message, send) {
    if (HELD_METHODS.has(message.method)) {
      heldCommands.set(message.id, { method: message.method, sessionId: message.sessionId });
    } else if (message.method === 'Fetch.fulfillRequest') {
      log({ fulfilled: message.params.requestId, sessionId: message.sessionId });
    }
    send(frame);
  },
  onBrowserMessage(frame, message, send) {
    if (message.method === 'Fetch.requestPaused') log({ paused: message.params.requestId, sessionId: message.sessionId });
    const command = heldCommands.get(message.id);
    if (command === undefined) {
      send(frame);
      return;
    }
    heldCommands.delete(message.id);
    setTimeout(() => {
      log({ released: command.method, sessionId: command.sessionId });
      send(frame);
    }, HOLD_MS + (command.method === releasedLast ? GAP_MS : 0));
  },
});
