// Whether a build's settings make a release for a real service: the service
// origin, the WebSocket address and the update endpoint must each be given,
// over https (wss for the socket) and not on this machine. A build for the
// local stand-in service (every address on loopback) is a release only when
// asked for, by the tests' update loop.
//
//   node release-settings.mjs BUILD_SETTINGS_JSON [--local-service]
//
// prints nothing and exits 0, or prints the one problem and exits 1.
import { readFileSync } from 'node:fs';
import { isIPv4, isIPv6 } from 'node:net';
import { argv } from 'node:process';
import { fileURLToPath } from 'node:url';

const ADDRESSES = [
  ['server', 'the service origin (ULMAREN_SERVER)', 'https:'],
  ['wsUrl', 'the WebSocket address (ULMAREN_WS_URL)', 'wss:'],
  ['updateEndpoint', 'the update endpoint (ULMAREN_UPDATE_ENDPOINT)', 'https:'],
];

/** Whether HOST (as URL.hostname gives it) names this machine. */
export function isLocalHost(host) {
  const name = host.toLowerCase().replace(/\.$/, '');
  if (name === 'localhost' || name.endsWith('.localhost')) return true;
  if (isIPv4(name)) return name.startsWith('127.') || name === '0.0.0.0';
  const bare = name.replace(/^\[|\]$/g, '');
  if (isIPv6(bare)) {
    if (bare === '::1' || bare === '::') return true;
    // An IPv4 address written as IPv6 (::ffff:127.0.0.1, which URL gives
    // as ::ffff:7f00:1).
    const mapped = /^::ffff:([0-9a-f]{1,4}):[0-9a-f]{1,4}$/.exec(bare);
    return mapped !== null && Number.parseInt(mapped[1], 16) >> 8 === 127;
  }
  return false;
}

/** The first reason SETTINGS make no release, or null. */
export function releaseProblem(settings, { localService = false } = {}) {
  for (const [key, what, scheme] of ADDRESSES) {
    const value = settings[key];
    if (typeof value !== 'string' || value === '') return `${what} is not set`;
    let url;
    try {
      url = new URL(value);
    } catch {
      return `${what} is not a URL: ${value}`;
    }
    const local = isLocalHost(url.hostname);
    if (localService) {
      if (!local) return `${what} is not on this machine, as a release for the local service needs: ${value}`;
      continue;
    }
    if (local) return `${what} is on this machine, not the service's: ${value}`;
    if (url.protocol !== scheme) return `${what} does not use ${scheme.slice(0, -1)}: ${value}`;
  }
  return null;
}

if (argv[1] === fileURLToPath(import.meta.url)) {
  const problem = releaseProblem(JSON.parse(readFileSync(argv[2], 'utf8')),
    { localService: argv.includes('--local-service') });
  if (problem) {
    console.log(problem);
    process.exit(1);
  }
}
