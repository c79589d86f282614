// One build's sign-ins, inside a private session (run.sh): the program and the
// local service start, then `runs` times a sign-in as a demo member and a
// logout. Each time is taken in the page, from the click on the button to the
// main screen's being shown.
//   node measure.mjs BUILD_DIR RUNS
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startService } from '../../service/server.js';
import { connectPage, eventually, launchShell, sleep } from '../../tests/shell/window_page.mjs';

const [buildDir, runsText] = process.argv.slice(2);
const runs = Number(runsText);
const repoRoot = resolve(import.meta.dirname, '..', '..');
const settings = JSON.parse(readFileSync(join(buildDir, 'build-settings.json'), 'utf8'));
const work = mkdtempSync(join(tmpdir(), 'ulmaren-sign-in-bench-'));
const service = await startService({
  port: Number(new URL(settings.server).port),
  accountsFile: join(repoRoot, 'service', 'demo-accounts.json'),
  origins: [settings.appOrigin],
});
const shell = launchShell(join(buildDir, 'bin', 'ulmaren'), settings.chromium, work);
try {
  const page = await connectPage(await shell.devToolsPort(), settings.appOrigin);
  const shown = (id) => `getComputedStyle(document.getElementById('${id}')).display !== 'none'`;
  await eventually('the login screen', 60, () => page.evaluate(`document.readyState === 'complete' && ${shown('login-screen')}`));
  await page.evaluate(`(() => {
    const main = document.getElementById('main-screen');
    window.__signIn = { clicked: 0, shown: 0 };
    document.getElementById('login-btn').addEventListener('click', () => { __signIn.clicked = performance.now(); __signIn.shown = 0; }, true);
    new MutationObserver(() => {
      if (!__signIn.shown && main.style.display === 'flex') __signIn.shown = performance.now();
    }).observe(main, { attributes: true, attributeFilter: ['style'] });
  })()`);
  const times = [];
  for (let i = 0; i < runs; i++) {
    await page.evaluate(`(() => {
      document.getElementById('login-input').value = 'alice';
      document.getElementById('password-input').value = 'alice-dev';
      document.getElementById('login-btn').click();
    })()`);
    times.push(await eventually('the main screen', 30, () => page.evaluate(`__signIn.shown && __signIn.shown - __signIn.clicked`)));
    // Settles the socket before the logout, as a member would.
    await sleep(300);
    await page.evaluate(`document.getElementById('logout-btn').click()`);
    await eventually('the login screen', 30, () => page.evaluate(shown('login-screen')));
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`${buildDir}: click to main screen over ${runs} sign-ins: min ${times[0].toFixed(1)} ms, max ${times.at(-1).toFixed(1)} ms`);
  console.log(`median ${median.toFixed(1)} ms`);
  page.close();
} finally {
  shell.child.kill('SIGTERM');
  await Promise.race([shell.ended, sleep(15000)]);
  await service.stop();
  rmSync(work, { recursive: true, force: true });
}
process.exit(0);
