// Click to first remote audio through the TURN relay, against the same two
// members on loopback. Relay: alice and bob each in a browser inside a
// network namespace of their own, the local service and coturn in a third
// (tests/browser/relay-network.js: they reach each other only through the
// relay). Loopback: the same members, browsers and service on this machine's
// own network, where the first host candidate connects. Rounds alternate:
// bob is in the call, alice clicks the voice channel, and the time runs to
// the first voice energy each hears from the other.
// Needs root (network namespaces).
// Usage: ULMAREN_BUILD_DIR=build node bench/calls/relay-join.mjs [rounds=6]
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { launchAudioBrowser } from '../../tests/browser/audio-support.js';
import { joinByClick, makeSpeechFixture, openCallMember, startLocalService, VOICE_RMS, waitInCall } from '../../tests/browser/calls-fixture.js';
import { repoRoot } from '../../tests/browser/harness.js';
import {
  makeRelayNetwork,
  makeRelaySecrets,
  relayKeyHash,
  removeStaleNamespaces,
  startRelay,
  startService,
} from '../../tests/browser/relay-network.js';
import { servicePort } from '../../tests/browser/session-fixture.js';
import { firstVoiceAt, fmt, median } from './figures.js';

const rounds = Number(process.argv[2] ?? 6);

async function oneJoin(alice, bob) {
  await joinByClick(bob);
  const aliceHears = alice.page.evaluate(firstVoiceAt, ['bob', VOICE_RMS]);
  const bobHears = bob.page.evaluate(firstVoiceAt, ['alice', VOICE_RMS]);
  const clickedAt = await alice.page.evaluate(() => {
    const at = performance.timeOrigin + performance.now();
    document.getElementById('ch-voice-join').click();
    return at;
  });
  await waitInCall(alice);
  const times = { clicker: (await aliceHears) - clickedAt, other: (await bobHears) - clickedAt };
  const pair = await alice.page.evaluate(async () => {
    const { pc } = window.__media.pcs.find((e) => e.pc.signalingState !== 'closed');
    const stats = await pc.getStats();
    const transport = [...stats.values()].find((r) => r.type === 'transport' && r.selectedCandidatePairId);
    const p = stats.get(transport.selectedCandidatePairId);
    return [stats.get(p.localCandidateId).candidateType, stats.get(p.remoteCandidateId).candidateType].join('-');
  });
  for (const m of [alice, bob]) await m.page.click('#end-btn');
  for (const m of [alice, bob]) await m.page.waitForFunction(() => document.getElementById('voice-bar').style.display === 'none');
  return { ...times, pair };
}


removeStaleNamespaces();
const network = makeRelayNetwork();
process.on('exit', () => network.remove());
const secrets = makeRelaySecrets();
const speech = makeSpeechFixture();
const load = () => loadavg().map((l) => l.toFixed(2)).join(' ');
const loads = [load()];
const browsers = [];
let loopService = null;
try {
  await startRelay(network, secrets.dir);
  await startService(network, servicePort(), secrets.secretFile);
  const launch = (ns) =>
    launchAudioBrowser({
      fakeAudioFile: speech.file,
      ...(ns && {
        executablePath: join(repoRoot, 'tests', 'browser', 'netns-chromium'),
        env: { ...process.env, ULMAREN_NETNS: network.names[ns] },
        args: [`--ignore-certificate-errors-spki-list=${relayKeyHash(secrets.dir)}`],
      }),
    });
  for (const ns of ['a', 'b', null, null]) browsers.push(await launch(ns));
  loopService = await startLocalService([
    { login: 'alice', password: 'alice-dev' },
    { login: 'bob', password: 'bob-dev' },
  ]);
  const relayed = {
    alice: await openCallMember(browsers[0], null, 'alice', { password: 'alice-dev' }),
    bob: await openCallMember(browsers[1], null, 'bob', { password: 'bob-dev' }),
  };
  const loopback = {
    alice: await openCallMember(browsers[2], loopService, 'alice', { password: 'alice-dev' }),
    bob: await openCallMember(browsers[3], loopService, 'bob', { password: 'bob-dev' }),
  };
  const results = { relay: [], loopback: [] };
  for (let i = 0; i < rounds; i++) {
    for (const [name, m] of i % 2 ? [['loopback', loopback], ['relay', relayed]] : [['relay', relayed], ['loopback', loopback]]) {
      results[name].push(await oneJoin(m.alice, m.bob));
    }
    loads.push(load());
  }
  console.log(`click to first remote audio energy (RMS > ${VOICE_RMS}), bob in the call, alice clicks:`);
  for (const [name, rs] of Object.entries(results)) {
    console.log(`  ${name.padEnd(8)} the member who clicked hears: ${fmt(rs.map((r) => r.clicker))}`);
    console.log(`  ${''.padEnd(8)} the member in the call hears: ${fmt(rs.map((r) => r.other))}`);
    console.log(`  ${''.padEnd(8)} selected pairs (alice's local-remote): ${[...new Set(rs.map((r) => r.pair))].join(', ')}`);
  }
  const ratio = (k) => (median(results.relay.map((r) => r[k])) / median(results.loopback.map((r) => r[k]))).toFixed(2);
  console.log(`  relay / loopback: ${ratio('clicker')} (clicker), ${ratio('other')} (in the call)`);
} finally {
  console.log(`load average (1/5/15 min) per round: ${loads.join(' | ')} (2 cores, shared)`);
  for (const b of browsers) await b.close();
  await loopService?.stop();
  network.remove();
  secrets.cleanup();
  speech.cleanup();
}
