// Input meter benchmark: the CPU time of one member in a two-member call with
// the settings dialog open on the voice tab (the meter running on the sent
// stream) against the same call with the dialog closed, measured in the same
// run. Each member has a browser of its own, so a member's CPU time is that
// of its browser's processes (Chromium's own per-process accounting). The
// two states alternate in A-B-B-A rounds so that a change of the machine's
// load during the run falls on both alike.
// Usage: ULMAREN_BUILD_DIR=build node bench/settings/meter.mjs [rounds=4] [seconds=10]
import { loadavg } from 'node:os';
import {
  hears,
  joinByClick,
  launchCallBrowser,
  makeSpeechFixture,
  openCallMember,
  startLocalService,
  waitConnectedTo,
  withoutAnimations,
} from '../../tests/browser/calls-fixture.js';

const rounds = Number(process.argv[2] ?? 4);
const seconds = Number(process.argv[3] ?? 10);
const load = () => loadavg().map((x) => x.toFixed(1)).join(' ');

/** The browser's processes' CPU time so far, in seconds. */
async function browserCpu(cdp) {
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  return processInfo.reduce((sum, p) => sum + p.cpuTime, 0);
}

async function measure(cdp) {
  const c0 = await browserCpu(cdp);
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  return { cpu: (await browserCpu(cdp)) - c0, wall: (Date.now() - t0) / 1000 };
}

async function openDialog(page) {
  await page.click('#btn-settings');
  await page.click('.settings-tab[data-tab="voice"]');
  await page.waitForFunction(() => Number(document.getElementById('settings-mic-meter').getAttribute('aria-valuenow')) > 0);
}

const fixture = makeSpeechFixture();
const service = await startLocalService(['alice', 'bob'].map((login) => ({ login, password: 'pw' })));
const browsers = [await launchCallBrowser(fixture.file), await launchCallBrowser(fixture.file)];
const loadAtStart = load();
try {
  const alice = await openCallMember(browsers[0], service, 'alice', { initScripts: [withoutAnimations] });
  const bob = await openCallMember(browsers[1], service, 'bob', { initScripts: [withoutAnimations] });
  await joinByClick(alice);
  await joinByClick(bob);
  await waitConnectedTo(alice, ['bob']);
  await waitConnectedTo(bob, ['alice']);
  await hears(alice, bob);
  await hears(bob, alice);
  const cdp = await browsers[0].newBrowserCDPSession();
  // settle after the join
  await new Promise((r) => setTimeout(r, 3000));

  const closed = { cpu: 0, wall: 0 };
  const open = { cpu: 0, wall: 0 };
  const add = (to, m) => {
    to.cpu += m.cpu;
    to.wall += m.wall;
  };
  for (let i = 0; i < rounds; i++) {
    for (const state of i % 2 === 0 ? ['closed', 'open'] : ['open', 'closed']) {
      if (state === 'open') {
        await openDialog(alice.page);
        add(open, await measure(cdp));
        await alice.page.keyboard.press('Escape');
      } else {
        add(closed, await measure(cdp));
      }
    }
  }
  const perSecond = (m) => (m.cpu / m.wall) * 100;
  console.log(`one member of a two-member call, CPU of its browser (${rounds} rounds of ${seconds} s per state):`);
  console.log(`  dialog closed:                ${perSecond(closed).toFixed(1)} % of a core (${closed.cpu.toFixed(2)} s CPU in ${closed.wall.toFixed(1)} s)`);
  console.log(`  dialog open on the voice tab: ${perSecond(open).toFixed(1)} % of a core (${open.cpu.toFixed(2)} s CPU in ${open.wall.toFixed(1)} s)`);
  console.log(`  ratio open / closed: ${(perSecond(open) / perSecond(closed)).toFixed(3)} (target <= 1.05)`);
  console.log(`load average (1, 5, 15 min): ${loadAtStart} at the start, ${load()} at the end, on ${(await import('node:os')).cpus().length} cores`);
  await alice.context.close();
  await bob.context.close();
} finally {
  for (const b of browsers) await b.close();
  await service.stop();
  fixture.cleanup();
}
