// Reliability figures of the voice calls in headless Chromium, on the local
// service (the page's configured port; nothing else may use it):
//  - six members click the voice channel within one second: the time from the
//    last click to the full mesh (fifteen connections connected), and whether
//    everyone hears everyone;
//  - twenty rounds of random joins, leaves and drops across four members: the
//    peer maps, audio elements, speaking detectors and microphones after each.
// Usage: ULMAREN_BUILD_DIR=build node bench/calls/reliability.mjs [meshMembers=6] [rounds=20] [seed=1]
import { loadavg } from 'node:os';
import { launchCallBrowser, makeSpeechFixture, startLocalService } from '../../tests/browser/calls-fixture.js';
import { runChurn, runMeshJoin } from './reliability.js';

const [meshMembers = 6, rounds = 20, seed = 1] = process.argv.slice(2).map(Number);
const MESH = ['anna', 'boris', 'vera', 'gleb', 'dina', 'egor', 'zoya', 'ilya'].slice(0, meshMembers);
const CHURN = ['kira', 'lev', 'mila', 'nik'];

const fixture = makeSpeechFixture();
const service = await startLocalService([...MESH, ...CHURN].map((login) => ({ login, password: 'pw' })));
const browser = await launchCallBrowser(fixture.file);
const load = () => loadavg()[0].toFixed(1);
let ok = true;
try {
  console.log(`load average ${load()} (2 cores)`);
  const connections = (MESH.length * (MESH.length - 1)) / 2;
  let mesh;
  try {
    mesh = await runMeshJoin({ browser, service, names: MESH, seed, waitMs: 180000 });
  } catch (err) {
    mesh = null;
    console.log(`mesh join: ${MESH.length} members: no full mesh (${connections} connections) — ${err.message.split('\n')[0]}`);
    console.log('  FAIL');
    ok = false;
  }
  if (mesh) {
    console.log(`mesh join: ${MESH.length} members clicked within ${mesh.spreadMs} ms (offsets ${mesh.offsets.join(', ')} ms)`);
    console.log(`  full mesh (${connections} connections connected) ${mesh.meshMs} ms after the last click`);
    console.log(`  unheard pairs: ${mesh.unheard.length ? mesh.unheard.join(', ') : 'none'}; console problems: ${mesh.problems.length}`);
    for (const p of mesh.problems) console.log(`    ${p.slice(0, 300)}`);
    if (mesh.overloadReports) console.log(`  audio renderer fell behind (Chromium's report, overload): ${mesh.overloadReports} times`);
    const meshOk = mesh.unheard.length === 0 && mesh.spreadMs < 1000 && mesh.problems.length === 0 && mesh.members.every((m) => m.audioElements.length === MESH.length - 1 && m.captures === 1);
    console.log(`  ${meshOk ? 'PASS' : 'FAIL'}`);
    ok &&= meshOk;
  }

  const churn = await runChurn({ browser, service, names: CHURN, rounds, seed: seed + 1, log: (l) => process.stderr.write(`${l}\n`) });
  const times = churn.rounds.map((r) => r.settleMs).sort((a, b) => a - b);
  console.log(`churn: ${churn.rounds.length} rounds across ${CHURN.length} members (${churn.counts.join} joins, ${churn.counts.leave} leaves, ${churn.counts.drop} drops)`);
  if (times.length) console.log(`  settling after a round: median ${times[times.length >> 1]} ms, max ${times.at(-1)} ms`);
  if (churn.failed) console.log(`  round ${churn.failed.round} did not settle: ${churn.failed.violations.join('; ')}`);
  console.log(`  console problems: ${churn.problems.length}`);
  for (const p of churn.problems) console.log(`    ${p.slice(0, 300)}`);
  if (churn.overloadReports) console.log(`  audio renderer fell behind (Chromium's report, overload): ${churn.overloadReports} times`);
  const churnOk = !churn.failed && churn.rounds.length === rounds && churn.problems.length === 0;
  console.log(`  ${churnOk ? 'PASS' : 'FAIL'}`);
  ok &&= churnOk;
} finally {
  console.log(`load average ${load()} at the end`);
  await browser.close();
  await service.stop();
  fixture.cleanup();
}
process.exitCode = ok ? 0 : 1;
