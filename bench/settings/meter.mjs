// Input meter benchmark: the CPU time of one member in a two-member call with
// the settings dialog open on the voice tab (the meter running on the sent
// stream) against the same call with the dialog closed, measured in the same
// run. Each member has a browser of its own, so a member's CPU time is that
// of its browser's processes (Chromium's own per-process accounting). The
// states alternate in rounds whose order reverses every round, so that a
// change of the machine's load during the run falls on all alike. Each state
// settles before it is measured: opening the dialog (device lists, its first
// layout) and closing it (the main screen laid out again) are one-off work,
// not what keeping it open costs. The dialog open on another tab, where the
// meter does not run, splits the dialog's own share from the meter's.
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

const SETTLE_MS = 2000;

async function measure(cdp) {
  await new Promise((r) => setTimeout(r, SETTLE_MS));
  const c0 = await browserCpu(cdp);
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  return { cpu: (await browserCpu(cdp)) - c0, wall: (Date.now() - t0) / 1000 };
}

async function openDialog(page, tab) {
  await page.click('#btn-settings');
  await page.click(`.settings-tab[data-tab="${tab}"]`);
  if (tab === 'voice') {
    await page.waitForFunction(() => Number(document.getElementById('settings-mic-meter').getAttribute('aria-valuenow')) > 0);
  }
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

  // The dialog's tab for each state; closed: no dialog.
  const STATES = { closed: null, meter: 'voice', other: 'notifs' };
  const totals = Object.fromEntries(Object.keys(STATES).map((s) => [s, { cpu: 0, wall: 0 }]));
  const order = Object.keys(STATES);
  for (let i = 0; i < rounds; i++) {
    for (const state of i % 2 === 0 ? order : [...order].reverse()) {
      const tab = STATES[state];
      if (tab) await openDialog(alice.page, tab);
      const m = await measure(cdp);
      totals[state].cpu += m.cpu;
      totals[state].wall += m.wall;
      if (tab) await alice.page.keyboard.press('Escape');
    }
  }
  const perSecond = (s) => (totals[s].cpu / totals[s].wall) * 100;
  const line = (label, s) =>
    console.log(`  ${label.padEnd(42)}${perSecond(s).toFixed(1)} % of a core (${totals[s].cpu.toFixed(2)} s CPU in ${totals[s].wall.toFixed(1)} s)`);
  console.log(`one member of a two-member call, CPU of its browser (${rounds} rounds of ${seconds} s per state):`);
  line('dialog closed:', 'closed');
  line('dialog open on the voice tab (meter):', 'meter');
  line('dialog open on the notifications tab:', 'other');
  console.log(`  the meter's own share (voice tab / notifications tab): ${(perSecond('meter') / perSecond('other')).toFixed(3)}`);
  console.log(`  ratio open on the voice tab / closed: ${(perSecond('meter') / perSecond('closed')).toFixed(3)} (target <= 1.05)`);
  console.log(`load average (1, 5, 15 min): ${loadAtStart} at the start, ${load()} at the end, on ${(await import('node:os')).cpus().length} cores`);
  await alice.context.close();
  await bob.context.close();
} finally {
  for (const b of browsers) await b.close();
  await service.stop();
  fixture.cleanup();
}
