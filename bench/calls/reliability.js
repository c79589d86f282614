// Reliability runs of the voice calls, shared by the bench command
// (bench/calls/reliability.mjs, full size) and the browser tests
// (tests/browser/calls-reliability.test.js, smaller):
//  - a mesh join: members click the voice channel within one second of each
//    other; every connection must reach "connected" and everyone must hear
//    everyone;
//  - churn: rounds of random joins, leaves and dropped connections; after
//    each round the peer maps must match the channel membership, with no
//    audio element, speaking detector or microphone left over.
import {
  clickJoinAt,
  mediaSummary,
  openCallMember,
  unheardPairs,
  waitConnectedTo,
  waitInCall,
  withoutAnimations,
} from '../../tests/browser/calls-fixture.js';
import { unexpectedProblems } from '../../tests/browser/session-fixture.js';
import { rng } from '../reliability/reliability.js';

// Expected while a member's socket is away: the failed reconnect attempts.
// Chromium's own report of an audio renderer that fell behind comes when
// several members' audio saturates the machine; it is counted apart.
const OVERLOAD = /The AudioContext encountered an error from the audio device or the WebAudio renderer/;
const problemsOf = (m) => unexpectedProblems(m.context).filter((p) => !/WebSocket connection to .* failed/.test(p) && !OVERLOAD.test(p));
const overloadReportsOf = (m) => unexpectedProblems(m.context).filter((p) => OVERLOAD.test(p)).length;

// Members of a load run draw no animations: many pulsing tiles on one machine
// cost as much CPU as the calls, which a member's own machine would not share.
async function openMembers(browser, service, names) {
  const members = [];
  for (const name of names) {
    const m = await openCallMember(browser, service, name, { initScripts: [withoutAnimations] });
    await m.page.click('#btn-server');
    members.push(m);
  }
  return members;
}

/**
 * Members click the voice channel at random moments within one second.
 * @returns {Promise<{offsets: number[], spreadMs: number, meshMs: number, unheard: string[], members: object[], problems: string[]}>}
 */
export async function runMeshJoin({ browser, service, names, seed = 1, waitMs = 240000 }) {
  const random = rng(seed);
  const members = await openMembers(browser, service, names);
  try {
    // Each page clicks by itself at a shared wall-clock moment plus its offset,
    // so the spread is the offsets, not the driver's round trips.
    const start = Date.now() + 2000;
    // 0 to 800 ms: a busy machine fires page timers up to a tenth of a
    // second late or more, and the spread must stay under a second.
    const planned = members.map(() => Math.floor(random() * 800));
    const clickedAt = await Promise.all(members.map((m, i) => clickJoinAt(m, start + planned[i])));
    const lastJoin = Math.max(...clickedAt);
    await Promise.all(members.map((m) => waitInCall(m, waitMs)));
    await Promise.all(members.map((m) => waitConnectedTo(m, names.filter((n) => n !== m.name), waitMs)));
    const meshMs = Date.now() - lastJoin;
    const unheard = await unheardPairs(members, { timeout: waitMs });
    const summaries = [];
    for (const m of members) summaries.push({ name: m.name, ...(await mediaSummary(m.page)) });
    return {
      offsets: clickedAt.map((c) => c - start),
      spreadMs: lastJoin - Math.min(...clickedAt),
      meshMs,
      unheard,
      members: summaries,
      problems: members.flatMap((m) => problemsOf(m).map((p) => `${m.name}: ${p}`)),
      overloadReports: members.reduce((n, m) => n + overloadReportsOf(m), 0),
    };
  } finally {
    for (const m of members) await m.context.close();
  }
}

async function pageState(m) {
  const s = await mediaSummary(m.page);
  const online = await m.page.evaluate(() => document.getElementById('conn-status').className === 'conn-dot online');
  return { ...s, online };
}

/** What must hold once the members have settled, as a list of violations (empty when all holds). */
export function churnViolations(names, states, channel) {
  const out = [];
  names.forEach((name, i) => {
    const s = states[i];
    const inChannel = channel.includes(name);
    const want = inChannel ? channel.filter((n) => n !== name).sort() : [];
    if (!s.online) out.push(`${name}: not online`);
    if (s.pendingCaptures) out.push(`${name}: a microphone is being opened`);
    if (s.inCall !== inChannel) out.push(`${name}: in call ${s.inCall}, in the channel ${inChannel}`);
    if (JSON.stringify(s.openPeers) !== JSON.stringify(want)) out.push(`${name}: peers [${s.openPeers}] instead of [${want}]`);
    if (JSON.stringify(s.connectedPeers) !== JSON.stringify(want)) out.push(`${name}: connected [${s.connectedPeers}] of [${want}]`);
    const audioPeers = s.audioElements.map((a) => a.peer).sort();
    if (JSON.stringify(audioPeers) !== JSON.stringify(want)) out.push(`${name}: audio elements for [${audioPeers}]`);
    const detectors = inChannel ? want.length + 1 : 0;
    if (s.detectors !== detectors) out.push(`${name}: ${s.detectors} speaking detectors instead of ${detectors}`);
    if (s.liveCaptureTracks !== (inChannel ? 1 : 0)) out.push(`${name}: ${s.liveCaptureTracks} live microphone tracks`);
  });
  return out;
}

/**
 * Rounds of one to three random actions (join when out of the call; leave or
 * a dropped connection when in it), each round followed by waiting for the
 * members to settle. Stops at the first round that does not settle.
 */
export async function runChurn({ browser, service, names, rounds, seed = 1, settleMs = 180000, log = () => {} }) {
  const random = rng(seed);
  const members = await openMembers(browser, service, names);
  const result = { rounds: [], counts: { join: 0, leave: 0, drop: 0 }, failed: null, problems: [] };
  try {
    for (let round = 1; round <= rounds; round++) {
      const actions = [];
      const n = 1 + Math.floor(random() * 3);
      for (let a = 0; a < n; a++) {
        const m = members[Math.floor(random() * members.length)];
        const inCall = await m.page.evaluate(() => document.getElementById('voice-bar').style.display !== 'none');
        const r = random();
        if (!inCall) {
          result.counts.join += 1;
          actions.push(`${m.name} joins`);
          await m.page.evaluate(() => document.getElementById('ch-voice-join').click());
        } else if (r < 0.5) {
          result.counts.leave += 1;
          actions.push(`${m.name} leaves`);
          await m.page.evaluate(() => document.getElementById('end-btn').click());
        } else {
          result.counts.drop += 1;
          actions.push(`${m.name} dropped`);
          service.dropConnection(m.name);
        }
        await new Promise((r2) => setTimeout(r2, Math.floor(random() * 600)));
      }
      const start = Date.now();
      let violations;
      for (;;) {
        const states = await Promise.all(members.map(pageState));
        violations = churnViolations(names, states, service.channel());
        if (violations.length === 0 || Date.now() - start > settleMs) break;
        await new Promise((r2) => setTimeout(r2, 250));
      }
      const entry = { round, actions, channel: service.channel(), settleMs: Date.now() - start, violations };
      result.rounds.push(entry);
      log(`round ${round}: ${actions.join(', ')} -> channel [${entry.channel.join(', ')}] ${violations.length ? 'NOT SETTLED' : `settled in ${entry.settleMs} ms`}`);
      if (violations.length) {
        result.failed = entry;
        result.logs = Object.fromEntries(members.map((m) => [m.name, m.logs.slice(-30)]));
        break;
      }
    }
    result.problems = members.flatMap((m) => problemsOf(m).map((p) => `${m.name}: ${p}`));
    result.overloadReports = members.reduce((n, m) => n + overloadReportsOf(m), 0);
    return result;
  } finally {
    for (const m of members) await m.context.close();
  }
}
