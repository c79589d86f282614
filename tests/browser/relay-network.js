// A network where two members reach each other only through a TURN relay:
// three network namespaces made for one test run. The relay's namespace holds
// Debian's coturn and the local service, with a link to each member's
// namespace; the members have a route to the relay's address and none to
// each other, and the relay's namespace forwards nothing between its links.
// Every address is from the documentation ranges (TEST-NET-1/2/3) or
// loopback, and exists only inside these namespaces, so nothing leaves them.
//
//   member a  192.0.2.2 ──── 192.0.2.1     relay + service    198.51.100.1 ──── 198.51.100.2  member b
//                                          203.0.113.1 (relay)
//
// Each member's browser runs inside its namespace (netns-chromium), and a
// forwarder there answers the page's compiled-in service address
// (127.0.0.1:<port>) by connecting over the member's link to the service.
// Made with `routeBetweenMembers`, the relay's namespace routes between the
// two links instead, so that the members reach each other directly, with the
// relay's namespace as their network (impaired-links.js impairs its links).
import { execFileSync, spawn } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { repoRoot } from './harness.js';

/** The relay's address, which both members route to; the TURN host of the sign-in replies. */
export const RELAY_ADDRESS = '203.0.113.1';
const LINKS = {
  a: { relaySide: '192.0.2.1', memberSide: '192.0.2.2' },
  b: { relaySide: '198.51.100.1', memberSide: '198.51.100.2' },
};
const PREFIX = 'ulmrelay';
const NAME = new RegExp(`^${PREFIX}(\\d+)-(?:relay|a|b)$`);

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
/** Runs a shell command inside namespace `ns`; returns its output, throws when it fails. */
export const inNamespace = (ns, command) => ip('netns', 'exec', ns, 'sh', '-c', command);

// Ends every process still inside a namespace: what tests started there as
// daemons (the delay's switch and filter) outlives the children they spawned.
function endProcessesIn(name) {
  for (const pid of ip('netns', 'pids', name).split('\n').filter(Boolean)) {
    try {
      process.kill(Number(pid), 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

/** True when this process may make network namespaces (root, with `ip` present). */
export function canMakeNamespaces() {
  const probe = `${PREFIX}${process.pid}-probe`;
  try {
    ip('netns', 'add', probe);
    ip('netns', 'del', probe);
    return true;
  } catch {
    return false;
  }
}

/**
 * Removes the namespaces a crashed earlier run left behind (their run's
 * process is gone), ending what still runs inside them: only the browsers,
 * relays, services and forwarders such a run started.
 */
export function removeStaleNamespaces() {
  for (const line of ip('netns', 'list').split('\n')) {
    const name = line.split(' ')[0];
    const m = NAME.exec(name);
    if (!m || alive(Number(m[1]))) continue;
    endProcessesIn(name);
    ip('netns', 'del', name);
  }
}

/**
 * Makes the three namespaces and their links. Returns the topology with
 * `names` ({relay, a, b}), `memberAddress(m)`, `relaySide(m)` (the relay's
 * address on that member's link), `remove()`, and `run(ns, command, args)` to
 * start a process inside one of them (ended by `remove()`). With
 * `routeBetweenMembers` the relay's namespace routes between the members.
 */
export function makeRelayNetwork({ routeBetweenMembers = false } = {}) {
  const names = { relay: `${PREFIX}${process.pid}-relay`, a: `${PREFIX}${process.pid}-a`, b: `${PREFIX}${process.pid}-b` };
  const processes = [];
  const network = {
    names,
    memberAddress: (member) => LINKS[member].memberSide,
    relaySide: (member) => LINKS[member].relaySide,
    run: (ns, command, args, options = {}) => {
      const child = spawn('ip', ['netns', 'exec', names[ns], command, ...args], { stdio: ['ignore', 'pipe', 'pipe'], ...options });
      child.output = '';
      child.stdout.on('data', (d) => (child.output += d));
      child.stderr.on('data', (d) => (child.output += d));
      processes.push(child);
      return child;
    },
    remove: () => {
      for (const child of processes) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      for (const name of Object.values(names)) {
        try {
          endProcessesIn(name);
          ip('netns', 'del', name);
        } catch {
          // never made, or already removed
        }
      }
    },
  };
  try {
    for (const name of Object.values(names)) {
      ip('netns', 'add', name);
      // No IPv6 at all, so no link-local addresses appear on the links.
      inNamespace(
        name,
        'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6; echo 0 > /proc/sys/net/ipv4/ip_forward; ip link set lo up',
      );
    }
    ip('-n', names.relay, 'addr', 'add', `${RELAY_ADDRESS}/32`, 'dev', 'lo');
    for (const member of ['a', 'b']) {
      const { relaySide, memberSide } = LINKS[member];
      ip('-n', names.relay, 'link', 'add', `to-${member}`, 'type', 'veth', 'peer', 'name', 'to-relay', 'netns', names[member]);
      ip('-n', names.relay, 'addr', 'add', `${relaySide}/24`, 'dev', `to-${member}`);
      ip('-n', names.relay, 'link', 'set', `to-${member}`, 'up');
      ip('-n', names[member], 'addr', 'add', `${memberSide}/24`, 'dev', 'to-relay');
      ip('-n', names[member], 'link', 'set', 'to-relay', 'up');
      ip('-n', names[member], 'route', 'add', `${RELAY_ADDRESS}/32`, 'via', relaySide);
    }
    if (routeBetweenMembers) {
      // Each member's default route leads into the relay's namespace, which
      // routes between the two links and knows nothing beyond them. Chromium
      // gathers no host candidates on a host without a default route.
      inNamespace(names.relay, 'echo 1 > /proc/sys/net/ipv4/ip_forward');
      for (const member of ['a', 'b']) ip('-n', names[member], 'route', 'add', 'default', 'via', LINKS[member].relaySide);
    }
  } catch (err) {
    network.remove();
    throw err;
  }
  return network;
}

/** Resolves once `child` has printed something matching `pattern`; rejects if it ends first. */
export function waitForOutput(child, pattern, what, timeout = 30000) {
  return new Promise((resolve, reject) => {
    const check = () => {
      if (pattern.test(child.output)) {
        clearTimeout(timer);
        child.stdout.off('data', check);
        child.stderr.off('data', check);
        child.off('exit', ended);
        resolve();
      }
    };
    const ended = (code) => reject(new Error(`${what} ended (${code}) before it was ready:\n${child.output}`));
    const timer = setTimeout(() => reject(new Error(`${what} not ready after ${timeout} ms:\n${child.output}`)), timeout);
    child.stdout.on('data', check);
    child.stderr.on('data', check);
    child.once('exit', ended);
    check();
  });
}

/**
 * Blocks traffic from a member toward the relay's address, by policy routing
 * (the kernel needs no firewall for it): `udp` blocks all UDP, `tcp:PORT` TCP
 * to that port. With no rules the member reaches everything on the relay.
 */
export function blockTowardRelay(network, member, rules) {
  const ns = network.names[member];
  while (ip('-n', ns, 'rule', 'list', 'priority', BLOCK_PRIORITY).trim() !== '') ip('-n', ns, 'rule', 'del', 'priority', BLOCK_PRIORITY);
  for (const rule of rules) {
    const [proto, port] = rule.split(':');
    ip('-n', ns, 'rule', 'add', 'priority', BLOCK_PRIORITY, 'to', RELAY_ADDRESS, 'ipproto', proto, ...(port ? ['dport', port] : []), 'prohibit');
  }
}
const BLOCK_PRIORITY = '100';

/**
 * Starts coturn in the relay's namespace through the local set-up's own
 * script (scripts/relay/start), with the secret and certificate of `dir`
 * (scripts/relay/make-secrets), and waits until it listens on 3478 (UDP, TCP)
 * and 5349 (TLS). Returns its process.
 */
export async function startRelay(network, dir) {
  const relay = network.run('relay', join(repoRoot, 'scripts', 'relay', 'start'), [dir, RELAY_ADDRESS]);
  const end = Date.now() + 30000;
  for (;;) {
    const sockets = inNamespace(network.names.relay, 'ss -Hlntu');
    const listens = (proto, port) => sockets.split('\n').some((l) => l.startsWith(proto) && l.includes(`${RELAY_ADDRESS}:${port} `));
    if (listens('udp', 3478) && listens('tcp', 3478) && listens('tcp', 5349)) return relay;
    if (relay.exitCode !== null || Date.now() > end) throw new Error(`the relay did not start:\n${relay.output}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Stops a process started with `network.run` and waits for its end. */
export async function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await ended;
}

/** A folder for the relay's secret and certificate (made by the set-up's own script); removed by `cleanup`. */
export function makeRelaySecrets() {
  const root = mkdtempSync(join(tmpdir(), 'ulmaren-relay-'));
  const dir = join(root, 'relay');
  execFileSync(join(repoRoot, 'scripts', 'relay', 'make-secrets'), [dir, RELAY_ADDRESS]);
  return { dir, secretFile: join(dir, 'secret'), cleanup: () => rmSync(root, { recursive: true, force: true }) };
}

/**
 * The base64 SHA-256 of the relay certificate's public key, for Chromium's
 * --ignore-certificate-errors-spki-list: the members' browsers trust the
 * test relay's own self-signed certificate for TURNS as a real member trusts
 * a service's certificate, and nothing else.
 */
export function relayKeyHash(dir) {
  const spki = new X509Certificate(readFileSync(join(dir, 'cert.pem'))).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(spki).digest('base64');
}

/**
 * Starts the local service in the relay's namespace as scripts/run does (the
 * demo accounts, or those of `accountsFile`, and, given the relay's secret,
 * TURN credentials signed with it and the relay's address as TURN host), and
 * the forwarders that bring each member's 127.0.0.1:<port> to it. Resolves
 * once all of them are ready.
 */
export async function startService(network, port, secretFile = null, accountsFile = join(repoRoot, 'service', 'demo-accounts.json')) {
  const node = process.execPath;
  const turn = secretFile ? ['--turn-secret-file', secretFile, '--turn-host', RELAY_ADDRESS] : [];
  const service = network.run('relay', node, [
    join(repoRoot, 'service', 'main.js'),
    '--accounts',
    accountsFile,
    '--port',
    String(port),
    ...turn,
  ]);
  await waitForOutput(service, /listening on/, 'the local service');
  const forward = join(repoRoot, 'tests', 'browser', 'tcp-forward.js');
  const forwarders = [
    network.run('relay', node, [forward, '--to', `127.0.0.1:${port}`, `${LINKS.a.relaySide}:${port}`, `${LINKS.b.relaySide}:${port}`]),
    network.run('a', node, [forward, '--to', `${LINKS.a.relaySide}:${port}`, `127.0.0.1:${port}`]),
    network.run('b', node, [forward, '--to', `${LINKS.b.relaySide}:${port}`, `127.0.0.1:${port}`]),
  ];
  await Promise.all(forwarders.map((f, i) => waitForOutput(f, /forwarding/, `forwarder ${i}`)));
  return service;
}
