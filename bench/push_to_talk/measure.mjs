// Push-to-talk in the real shell: from a key press through XTEST to the
// page's toggle callback running, and the shell's CPU while idle with a key
// registered against none registered, both measured in one run.
//
// The shell's browser gets a DevTools port from a wrapper named by
// ULMAREN_CHROMIUM, through which the benchmark hands window.electron its own
// two callbacks: the toggle callback notes the page's wall clock
// (performance.timeOrigin + now()), which is compared with the moment
// bench-xtest-press sent the press. The idle CPU is the shell process's own
// (user + system, /proc), where the key watch runs.
//
//   node bench/push_to_talk/measure.mjs <build dir>
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { connectPage, devToolsPort, eventually, sleep } from '../../tests/shell/devtools_page.mjs';

const buildDir = resolve(process.argv[2] ?? 'build');
const settings = JSON.parse(readFileSync(join(buildDir, 'build-settings.json'), 'utf8'));
const shellProgram = join(buildDir, 'bin', 'ulmaren');
const presserProgram = join(buildDir, 'bin', 'bench-xtest-press');
for (const file of [shellProgram, presserProgram, settings.chromium]) {
  if (!existsSync(file)) throw new Error(`missing ${file}: build first`);
}
const PRESSES = 200;
const GAP_MS = 30;
const IDLE_S = 60;
const KEY = { code: 'KeyQ', xKeycode: 16 + 8 };

const work = mkdtempSync(join(tmpdir(), 'ulmaren-ptt-bench-'));
const wrapper = join(work, 'chromium-with-port');
writeFileSync(wrapper, `#!/bin/sh\nexec ${JSON.stringify(settings.chromium)} "$@" --remote-debugging-port=0\n`);
chmodSync(wrapper, 0o755);

const ticksPerSecond = 100; // USER_HZ on Linux
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond; // utime, stime
}
async function idleCpu(pid) {
  const before = cpuSeconds(pid);
  await sleep(IDLE_S * 1000);
  return cpuSeconds(pid) - before;
}
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

const shell = spawn(shellProgram, [], { env: { ...process.env, ULMAREN_CHROMIUM: wrapper }, stdio: 'ignore' });
const presser = spawn(presserProgram, [String(KEY.xKeycode)], { stdio: ['pipe', 'pipe', 'inherit'] });
const pressed = createInterface({ input: presser.stdout })[Symbol.asyncIterator]();
let cdp;
try {
  const port = await devToolsPort(join(process.env.XDG_DATA_HOME, 'ulmaren', 'webview'));
  cdp = await connectPage(port, settings.appOrigin);
  await eventually('the start page', 60, () => cdp.evaluate(`document.readyState === 'complete'`));

  const idleNone = await idleCpu(shell.pid);

  await cdp.evaluate(`(() => {
    window.__ptt = { toggles: [], results: [] };
    window.electron.onPTTToggle(() => window.__ptt.toggles.push(performance.timeOrigin + performance.now()));
    window.electron.onPTTRegResult((ok) => window.__ptt.results.push(ok));
    window.electron.pttRegister(${JSON.stringify(KEY.code)});
    window.electron.pttSetEnabled(true);
  })()`);
  const registered = await eventually('the registration', 10, () => cdp.evaluate('window.__ptt.results.length > 0'));
  if (!registered || !(await cdp.evaluate('window.__ptt.results[0]'))) throw new Error('the key could not be registered');

  const idleKey = await idleCpu(shell.pid);

  const latencies = [];
  for (let i = 0; i < PRESSES; i++) {
    presser.stdin.write('\n');
    const [sentUs] = (await pressed.next()).value.split(' ').map(Number);
    const toggled = await cdp.evaluate(`new Promise((resolve) => {
      const check = () => window.__ptt.toggles.length > ${i} ? resolve(window.__ptt.toggles[${i}]) : setTimeout(check, 1);
      setTimeout(() => resolve(null), 5000);
      check();
    })`);
    if (toggled === null) throw new Error(`press ${i + 1} never reached the page`);
    latencies.push(toggled - sentUs / 1000);
    await sleep(GAP_MS);
  }
  latencies.sort((a, b) => a - b);
  const ms = (v) => `${v.toFixed(2)} ms`;
  console.log(`XTEST press to the page's toggle callback, ${PRESSES} presses:`);
  console.log(`  median ${ms(percentile(latencies, 50))}, 95th percentile ${ms(percentile(latencies, 95))}, ` +
    `min ${ms(latencies[0])}, max ${ms(latencies.at(-1))}`);
  console.log(`the shell's CPU idle for ${IDLE_S} s (user + system, ${1000 / ticksPerSecond} ms ticks):`);
  console.log(`  no key registered ${(idleNone * 1000).toFixed(0)} ms, a key registered ${(idleKey * 1000).toFixed(0)} ms ` +
    `(${(idleKey - idleNone) * 1000 >= 0 ? '+' : ''}${((idleKey - idleNone) * 1000).toFixed(0)} ms)`);
  console.log(`load average: ${loadavg().map((v) => v.toFixed(2)).join(' ')}`);
} finally {
  cdp?.close();
  presser.stdin.end();
  shell.kill('SIGTERM');
  await Promise.race([new Promise((r) => shell.once('exit', r)), sleep(15000)]);
  rmSync(work, { recursive: true, force: true });
}
