#!/usr/bin/env node
// Stands in for Chromium on the DevTools pipe: starts the real one with the
// same arguments and relays the pipe both ways, except that the browser's
// reply to the command named by ULMAREN_RELAY_REFUSED reaches the shell as
// an error, as a browser too old or too new for that command would answer.
//
//   ULMAREN_RELAY_CHROMIUM=/usr/bin/chromium ULMAREN_RELAY_REFUSED=Runtime.addBinding refusing-relay.js ARGS...

import { relayDevToolsPipe } from './devtools-pipe-relay.js';

const chromium = process.env.ULMAREN_RELAY_CHROMIUM;
const refused = process.env.ULMAREN_RELAY_REFUSED;
if (!chromium || !refused) {
  process.stderr.write('refusing-relay: ULMAREN_RELAY_CHROMIUM and ULMAREN_RELAY_REFUSED must be set\n');
  process.exit(2);
}

// The shell's ids are unique across sessions; a reply carries its command's id.
const refusedIds = new Set();

relayDevToolsPipe({
  name: 'refusing-relay',
  chromium,
  onShellMessage(frame, message, send) {
    if (message.method === refused) refusedIds.add(message.id);
    send(frame);
  },
  onBrowserMessage(frame, message, send) {
    if (!refusedIds.has(message.id)) {
      send(frame);
      return;
    }
    refusedIds.delete(message.id);
    const error = { id: message.id, error: { code: -32601, message: `'${refused}' wasn't found` } };
    if (message.sessionId !== undefined) error.sessionId = message.sessionId;
    send(`${JSON.stringify(error)}\0`);
  },
});
