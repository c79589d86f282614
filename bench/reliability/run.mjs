// Reliability figures of the signaling session in headless Chromium.
// Usage: ULMAREN_BUILD_DIR=build node bench/reliability/run.mjs [drops=50] [frames=10000] [seed=1]
// Runs the local service on the page's configured port; nothing else may use it.
import { launchBrowser, startLocalService } from '../../tests/browser/session-fixture.js';
import { RELIABILITY_ACCOUNTS, runDispatcherFuzz, runDropSoak } from './reliability.js';

const [drops = 50, frames = 10000, seed = 1] = process.argv.slice(2).map(Number);
const service = await startLocalService(RELIABILITY_ACCOUNTS);
const browser = await launchBrowser();
let failed = false;
try {
  const soak = await runDropSoak({ browser, service, drops, seed, log: (line) => process.stderr.write(`\r${line}   `) });
  process.stderr.write('\n');
  const gaps = [...soak.gapsMs].sort((a, b) => a - b);
  console.log(`drop soak: ${soak.drops} drops (${soak.beforeAuth} before auth_ok, ${soak.afterAuth} after) in ${soak.seconds.toFixed(1)} s`);
  console.log(`  close -> next socket: min ${gaps[0]} ms, median ${gaps[gaps.length >> 1]} ms, max ${gaps.at(-1)} ms`);
  console.log(`  end: ${JSON.stringify(soak.end)}`);
  console.log(`  after logout (4 s): ${JSON.stringify(soak.afterLogout)}; uncaught page errors: ${soak.pageErrors}`);
  const e = soak.end;
  const a = soak.afterLogout;
  const soakOk = e.authenticated && e.openSocketsInPage === 1 && e.keepAliveTimers === 1 && e.pendingReconnects === 0 &&
    e.openConnectionsAtService === 1 && e.listsConsistent && e.users.length === 3 &&
    a.newSockets === 0 && a.openSocketsInPage === 0 && a.keepAliveTimers === 0 && a.pendingReconnects === 0 && soak.pageErrors === 0;
  console.log(`  ${soakOk ? 'PASS' : 'FAIL'}`);

  const fuzz = await runDispatcherFuzz({ browser, service, frames, seed: seed + 6 });
  console.log(`dispatcher fuzz: ${fuzz.frames} frames ${JSON.stringify(fuzz.kinds)} handled in ${fuzz.seconds.toFixed(1)} s`);
  console.log(`  uncaught exceptions: ${fuzz.uncaught.length}; console errors: ${fuzz.consoleErrors}; socket open: ${fuzz.socketOpen}`);
  console.log(`  lists one entry per user: during ${fuzz.listsConsistentDuring}, after a real snapshot ${fuzz.listsConsistentAfter} ${JSON.stringify(fuzz.usersAfter)}; markup injected: ${fuzz.injected}`);
  const fuzzOk = fuzz.uncaught.length === 0 && fuzz.socketOpen && fuzz.listsConsistentDuring && fuzz.listsConsistentAfter && fuzz.injected === null;
  console.log(`  ${fuzzOk ? 'PASS' : 'FAIL'}`);
  if (!fuzzOk) for (const err of fuzz.uncaught.slice(0, 5)) console.log(`  ${err}`);
  failed = !soakOk || !fuzzOk;
} finally {
  await browser.close();
  await service.stop();
}
process.exit(failed ? 1 : 0);
