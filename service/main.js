#!/usr/bin/env node
// Runs the local service for development:
//   node service/main.js --accounts service/demo-accounts.json [--port N]
// The port and the app origin come from <builddir>/build-settings.json
// (ULMAREN_BUILD_DIR, default build) unless given here.

import { readFileSync, statSync } from 'node:fs';
import { basename, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { HOST, startHttpService } from './http-service.js';
import { buildDir, FALLBACK_SETTINGS, loadBuildSettings, loopbackPort } from './settings.js';

const USAGE = `usage: node service/main.js --accounts FILE [options]
  --accounts FILE          accounts file (logins with scrypt password hashes)
  --port N                 port on 127.0.0.1 (default: from the build settings, else 7480)
  --build-dir DIR          where build-settings.json is read (default: $ULMAREN_BUILD_DIR or build)
  --origin ORIGIN          an origin allowed for CORS and /ws (repeatable; default: the app origin)
  --history N              chat messages kept for histories (default 200)
  --update-manifest FILE   serve this JSON at /updates/latest.json (default: 204, no update)
  --update-package FILE    serve this file at /updates/<its name>
  --turn-secret-file FILE  answer sign-ins with TURN credentials signed with the
                           relay's shared secret in FILE (readable by its owner only)
  --turn-host HOST         the relay's host in those replies (default: the service's host)
  --quiet                  log nothing but errors`;

function fail(message) {
  process.stderr.write(`service: ${message}\n`);
  process.exit(2);
}

function parseCommandLine(argv) {
  try {
    return parseArgs({
      args: argv,
      options: {
        accounts: { type: 'string' },
        port: { type: 'string' },
        'build-dir': { type: 'string' },
        origin: { type: 'string', multiple: true },
        history: { type: 'string' },
        'update-manifest': { type: 'string' },
        'update-package': { type: 'string' },
        'turn-secret-file': { type: 'string' },
        'turn-host': { type: 'string' },
        quiet: { type: 'boolean' },
        help: { type: 'boolean', short: 'h' },
      },
      strict: true,
    }).values;
  } catch (err) {
    fail(`${err.message}\n${USAGE}`);
  }
}

// A host name, an IPv4 address or a bracketed IPv6 address: the page puts it
// between a scheme and a port, so a port or a path here would break every URL.
const BARE_HOST = /^(?:[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?|\[[0-9A-Fa-f:.]+\])$/;

/** The shared secret from a file only its owner can read, as a relay keeps its own. */
function readTurnSecret(file) {
  let secret;
  try {
    if ((statSync(file).mode & 0o077) !== 0) fail(`the TURN secret file ${file} is readable by others (chmod 600 it)`);
    secret = readFileSync(file, 'utf8').trim();
  } catch (err) {
    fail(`cannot read the TURN secret file: ${err.message}`);
  }
  if (secret === '') fail(`the TURN secret file ${file} is empty`);
  return secret;
}

function positiveInt(text, what, max) {
  if (!/^[0-9]+$/.test(text) || Number(text) > max) fail(`${what} must be a whole number up to ${max}: ${text}`);
  return Number(text);
}

async function main() {
  const args = parseCommandLine(process.argv.slice(2));
  if (args.help) {
    process.stdout.write(`${USAGE}\n`);
    return;
  }
  if (!args.accounts) fail(`--accounts is required\n${USAGE}`);

  const dir = args['build-dir'] !== undefined ? resolve(args['build-dir']) : buildDir();
  let settings;
  try {
    settings = loadBuildSettings(dir);
  } catch (err) {
    fail(`cannot read the build settings in ${dir}: ${err.message}`);
  }
  let port = args.port !== undefined ? positiveInt(args.port, '--port', 65535) : loopbackPort(settings.server);
  if (port === null) {
    process.stderr.write(`service: the build's service origin ${settings.server} is not a loopback http origin; using ${FALLBACK_SETTINGS.server}\n`);
    port = loopbackPort(FALLBACK_SETTINGS.server);
  }

  const options = {
    port,
    accountsFile: args.accounts,
    origins: args.origin ?? [settings.appOrigin],
    record: false,
    log: args.quiet ? () => {} : (line) => process.stdout.write(`[service] ${line}\n`),
  };
  if (args.history !== undefined) options.historyLimit = positiveInt(args.history, '--history', 1_000_000);
  if (args['update-manifest']) {
    try {
      options.update = { status: 200, body: JSON.parse(readFileSync(args['update-manifest'], 'utf8')) };
    } catch (err) {
      fail(`cannot read the update manifest: ${err.message}`);
    }
  }

  if (args['turn-host'] !== undefined && !args['turn-secret-file']) fail('--turn-host needs --turn-secret-file');
  if (args['turn-secret-file']) {
    const host = args['turn-host'] ?? HOST;
    if (!BARE_HOST.test(host)) fail(`--turn-host must be a bare host name or address, without port or path: ${host}`);
    options.turn = { host, secret: readTurnSecret(args['turn-secret-file']) };
  }

  let service;
  try {
    service = await startHttpService(options);
  } catch (err) {
    if (err.code === 'EADDRINUSE') fail(`port ${port} on 127.0.0.1 is already in use (is another service running?)`);
    fail(err.message);
  }
  if (args['update-package']) {
    let bytes;
    try {
      bytes = readFileSync(args['update-package']);
    } catch (err) {
      await service.stop();
      fail(`cannot read the update package: ${err.message}`);
    }
    const url = service.setUpdatePackage(`/updates/${encodeURIComponent(basename(args['update-package']))}`, bytes);
    options.log(`update package at ${url}`);
  }

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await service.stop();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main();
