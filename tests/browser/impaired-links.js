// Impaired links for members in network namespaces of their own: the relay
// network of relay-network.js made to route between its two members, so they
// reach each other directly with the relay's namespace as the network
// between them, and what a real link does to packets on the way.
//
//   member a ── to-a ─ wire-a ─ tap ─ [hub ─ wirefilter] ─ tap ─ net-a (192.0.2.1) ─ routing ─ to-b ── member b
//
// - loss (random, or bursts of packets in a row): nftables on the input hook
//   of the receiving member's namespace; dropped on output it would come back
//   to the sender as a send error, and WebRTC would take it for little loss;
// - delay and jitter: Debian's vde2 on member a's link, a hub switch on one
//   tap and wirefilter between it and a second tap, which delays both
//   directions (never through dpipe, which damages packets);
// - an outage: member a's link taken down on the network's side, then up,
//   as when a wireless link drops out; the member's own address and routes stay.
// Everything stays inside the test's namespaces, removed with the network.
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inNamespace, makeRelayNetwork } from './relay-network.js';

const TABLE = 'ulmaren_loss';
const WIRED = 'a';

/**
 * The relay network routing between its members, with member a's link
 * passing through a wire whose delay `delayLink` sets (none at first).
 * Returns the network of `makeRelayNetwork` with `remove()` also removing
 * the wire's folder.
 */
export async function makeImpairedNetwork() {
  const network = makeRelayNetwork({ routeBetweenMembers: true });
  const dir = mkdtempSync(join(tmpdir(), 'ulmaren-wire-'));
  const remove = network.remove;
  network.remove = () => {
    remove();
    rmSync(dir, { recursive: true, force: true });
  };
  network.wire = { dir, hub: null, filter: null };
  try {
    const relaySide = `${network.relaySide(WIRED)}/24`;
    inNamespace(
      network.names.relay,
      [
        // The relay's address on the link moves to the network's bridge, the
        // link itself to a bridge of its own; the taps join the two.
        `ip addr del ${relaySide} dev to-${WIRED}`,
        `ip link add net-${WIRED} type bridge`,
        // The link's bridge only carries frames: without ARP and an address
        // it never answers for the relay's address itself, which would let
        // the member's packets bypass the wire.
        `ip link add wire-${WIRED} type bridge`,
        `ip link set wire-${WIRED} arp off`,
        `ip tuntap add dev tap-link mode tap`,
        `ip tuntap add dev tap-net mode tap`,
        `ip link set to-${WIRED} master wire-${WIRED}`,
        `ip link set tap-link master wire-${WIRED}`,
        `ip link set tap-net master net-${WIRED}`,
        `ip addr add ${relaySide} dev net-${WIRED}`,
        ...['tap-link', 'tap-net', `wire-${WIRED}`, `net-${WIRED}`].map((d) => `ip link set ${d} up`),
      ].join(' && '),
    );
    // Both stay children of this process, their consoles on standard input
    // kept open (at its end each would stop), and end with the network.
    network.wire.hub = network.run('relay', 'vde_switch', ['--hub', '--tap', 'tap-link', '--sock', join(dir, 'switch')], { stdio: ['pipe', 'pipe', 'pipe'] });
    await until(() => existsSync(join(dir, 'switch', 'ctl')), network.wire.hub, 'the wire\'s hub');
    await delayLink(network, null);
  } catch (err) {
    network.remove();
    throw err;
  }
  return network;
}

async function until(ready, child, what) {
  const end = Date.now() + 10000;
  while (!ready()) {
    if (child.exitCode !== null || Date.now() > end) throw new Error(`${what} did not start:\n${child.output}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/**
 * Sets the wire's delay, in both directions: `{ms, jitterMs}` (each packet
 * delayed by ms ± jitterMs, uniformly, in order), or null for none. The
 * filter is started afresh; packets on the wire meanwhile are lost.
 */
export async function delayLink(network, delay) {
  const old = network.wire.filter;
  if (old && old.exitCode === null) {
    const ended = new Promise((r) => old.once('exit', r));
    old.kill('SIGKILL');
    await ended;
  }
  const d = delay ? ['-d', `${delay.ms}${delay.jitterMs ? `+${delay.jitterMs}U` : ''}`] : [];
  const filter = network.run('relay', 'wirefilter', ['-v', `${join(network.wire.dir, 'switch')}:tap://tap-net`, ...d], { stdio: ['pipe', 'pipe', 'pipe'] });
  network.wire.filter = filter;
  await until(() => filter.output.includes('starting'), filter, 'wirefilter');
}

/**
 * Sets the loss of what `member` receives over its link: `{percent}` drops
 * that share of packets at random, `{run, every}` drops `run` packets in a
 * row out of every `every`; null loses nothing.
 */
export function loseOnLink(network, member, loss) {
  const ns = network.names[member];
  const rule = !loss ? null : loss.percent !== undefined ? `numgen random mod 100 < ${loss.percent} counter drop` : `numgen inc mod ${loss.every} < ${loss.run} counter drop`;
  const script = [`table inet ${TABLE} {}`, `delete table inet ${TABLE}`];
  if (rule) script.push(`table inet ${TABLE} {`, '  chain input {', '    type filter hook input priority 0;', `    iifname "to-relay" ${rule}`, '  }', '}');
  inNamespace(ns, `nft -f - <<'EOF'\n${script.join('\n')}\nEOF`);
}

/** The packets `member`'s loss rule has dropped so far (0 without one). */
export function droppedOnLink(network, member) {
  const out = inNamespace(network.names[member], `nft list table inet ${TABLE} 2>/dev/null || true`);
  return Number(/counter packets (\d+)/.exec(out)?.[1] ?? 0);
}

/** Takes member a's link down on the network's side (`up` false), or brings it back. */
export function setLinkUp(network, up) {
  inNamespace(network.names.relay, `ip link set to-${WIRED} ${up ? 'up' : 'down'}`);
}

const COUNT_TABLE = 'ulmaren_rtp';

/**
 * Counts the RTP packets `member` receives over its link by payload type
 * (read from the RTP header, which SRTP leaves in the clear), for each of
 * `types`; `rtpCounts` reads the counts. Replaces an earlier count.
 */
export function countRtp(network, member, types) {
  // RTP version 2 in the first two bits; STUN, DTLS and TURN framing start otherwise.
  const rules = types.map((pt) => `    iifname "to-relay" @th,64,2 2 @th,73,7 ${pt} counter comment "pt${pt}"`);
  const script = [`table inet ${COUNT_TABLE} {}`, `delete table inet ${COUNT_TABLE}`, `table inet ${COUNT_TABLE} {`, '  chain input {', '    type filter hook input priority -10;', ...rules, '  }', '}'];
  inNamespace(network.names[member], `nft -f - <<'EOF'\n${script.join('\n')}\nEOF`);
}

/** The packets counted by `countRtp` so far, by payload type. */
export function rtpCounts(network, member) {
  const out = inNamespace(network.names[member], `nft list table inet ${COUNT_TABLE}`);
  return Object.fromEntries([...out.matchAll(/counter packets (\d+) bytes \d+ comment "pt(\d+)"/g)].map((m) => [Number(m[2]), Number(m[1])]));
}
