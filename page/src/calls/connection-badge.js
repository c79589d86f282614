// The connection badge of a participant tile: a glyph for the connection's
// state, or the round-trip time measured every 5000 ms with its grade.
import { state } from '../session/state.js';
import { participantTile } from './channel.js';

const PING_INTERVAL_MS = 5000;

const STATE_GLYPHS = { connecting: '⏳', failed: '❌', disconnected: '🔌' };

/** Badge text for a connection state; empty for "connected", "new", "closed" and anything else. */
export function badgeTextFor(connectionState) {
  return Object.hasOwn(STATE_GLYPHS, connectionState) ? STATE_GLYPHS[connectionState] : '';
}

/** Grade of a rounded round-trip time: below 80 good, below 200 ok, else bad. */
export function pingGrade(ms) {
  if (ms < 80) return 'ping-good';
  if (ms < 200) return 'ping-ok';
  return 'ping-bad';
}

/**
 * Round-trip time in whole milliseconds from a statistics report: the first
 * succeeded candidate pair that carries `currentRoundTripTime`; null when none.
 * @param {Iterable<object>} records the report's values in report order
 */
export function roundTripMs(records) {
  for (const r of records) {
    if (r.type === 'candidate-pair' && r.state === 'succeeded' && typeof r.currentRoundTripTime === 'number') {
      return Math.round(r.currentRoundTripTime * 1000);
    }
  }
  return null;
}

function badgeOf(name) {
  return participantTile(name)?.querySelector('.pt-conn') ?? null;
}

/** Shows the connection state's glyph; a grade class left by a ping stays. */
export function showConnectionState(name, connectionState) {
  const badge = badgeOf(name);
  if (badge) badge.textContent = badgeTextFor(connectionState);
}

function showPing(name, ms) {
  const badge = badgeOf(name);
  if (!badge) return;
  badge.textContent = `${ms}ms`;
  badge.className = `pt-conn peer-ping ${pingGrade(ms)}`;
}

/** One pass over the peers, one after the other; an unreadable report leaves the badge as it was. */
async function updatePingStats() {
  for (const [name, pc] of [...state.peers]) {
    let ms = null;
    try {
      ms = roundTripMs((await pc.getStats()).values());
    } catch {
      continue;
    }
    if (ms !== null) showPing(name, ms);
  }
}

let pingTimer = null;

/** Starts the page's one ping-stats timer (once; it runs for the life of the page). */
export function startPingStats() {
  if (pingTimer !== null) return;
  pingTimer = setInterval(() => {
    updatePingStats().catch(() => {});
  }, PING_INTERVAL_MS);
}
