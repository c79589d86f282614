#!/usr/bin/env node
// Forwards TCP connections: node tcp-forward.js --to HOST:PORT LISTEN_HOST:PORT...
// Browser tests whose members sit in network namespaces of their own run one
// inside each namespace, so that the page's compiled-in loopback service
// address leads, over the namespaces' links, to the service in another one.
// Prints "forwarding" once every listener is up.
import { createConnection, createServer } from 'node:net';
import { parseArgs } from 'node:util';

function hostPort(text) {
  const colon = text.lastIndexOf(':');
  const port = Number(text.slice(colon + 1));
  if (colon <= 0 || !Number.isInteger(port) || port <= 0 || port > 65535) throw new Error(`not HOST:PORT: ${text}`);
  return { host: text.slice(0, colon), port };
}

const { values, positionals } = parseArgs({ options: { to: { type: 'string' } }, allowPositionals: true });
const target = hostPort(values.to ?? '');
const listeners = positionals.map(hostPort);
if (listeners.length === 0) throw new Error('nothing to listen on');

function forward(client) {
  const upstream = createConnection(target);
  client.pipe(upstream).pipe(client);
  // Either side ending or failing ends both, as one connection would.
  const end = () => {
    client.destroy();
    upstream.destroy();
  };
  client.on('error', end).on('close', end);
  upstream.on('error', end).on('close', end);
}

await Promise.all(
  listeners.map(
    (at) =>
      new Promise((resolve, reject) => {
        const server = createServer(forward);
        server.once('error', reject);
        server.listen(at.port, at.host, resolve);
      }),
  ),
);
process.stdout.write('forwarding\n');
