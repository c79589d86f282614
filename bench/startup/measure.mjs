// Start-up time of the shell against plain Chromium, measured in one run.
//
// Shell: bin/ulmaren, from its start to the load event of the login screen it
// serves at the app origin. Baseline: Chromium in app mode on the same page
// files written to disk (file://), with the shell's own flags. Both are timed
// the same way: the browser's own navigation timing
// (performance.timeOrigin + loadEventStart, wall clock) minus the wall-clock
// moment this script started the process. To read it, Chromium gets a
// --remote-debugging-port from a wrapper named by ULMAREN_CHROMIUM, in both
// runs alike, so the shipped shell carries nothing for the benchmark.
//
//   node bench/startup/measure.mjs <build dir> [runs]

import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, chmodSync, rmSync } from 'node:fs';
import { tmpdir, loadavg } from 'node:os';
import { join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import WebSocket from 'ws';

const buildDir = resolve(process.argv[2] ?? 'build');
const runs = Number(process.argv[3] ?? 7);
const settings = JSON.parse(readFileSync(join(buildDir, 'build-settings.json'), 'utf8'));
const chromium = settings.chromium;
const shell = join(buildDir, 'bin', 'ulmaren');
const assetsTool = join(buildDir, 'bin', 'ulmaren-assets');
for (const file of [shell, assetsTool, chromium]) {
  if (!existsSync(file)) throw new Error(`missing ${file}: build first`);
}

const work = mkdtempSync(join(tmpdir(), 'ulmaren-startup-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

// The page files exactly as the shell serves them.
const pageDir = join(work, 'page');
mkdirSync(pageDir);
for (const key of execFileSync(assetsTool, ['list'], { encoding: 'utf8' }).split('\n').filter(Boolean)) {
  const answer = execFileSync(assetsTool, ['get', settings.appOrigin + key], { maxBuffer: 1 << 26, stdio: ['ignore', 'pipe', 'ignore'] });
  const split = answer.indexOf('\n\n');
  writeFileSync(join(pageDir, key.slice(1)), answer.subarray(split + 2));
}

const wrapper = join(work, 'chromium-with-port');
writeFileSync(wrapper, `#!/bin/sh\nexec ${JSON.stringify(chromium)} "$@" --remote-debugging-port=0\n`);
chmodSync(wrapper, 0o755);

const sandboxFlags = process.geteuid() === 0 ? ['--no-sandbox'] : [];
const sharedFlags = ['--no-first-run', '--no-default-browser-check', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--password-store=basic', ...sandboxFlags];

async function readPort(profile, child) {
  const file = join(profile, 'DevToolsActivePort');
  for (let i = 0; i < 1200; i++) {
    if (child.exitCode !== null) throw new Error('the browser ended before it could be measured');
    if (existsSync(file)) {
      const [port, path] = readFileSync(file, 'utf8').split('\n');
      if (port && path) return `ws://127.0.0.1:${port}${path}`;
    }
    await sleep(25);
  }
  throw new Error('no DevTools port');
}

function connect(url) {
  return new Promise((resolveSocket, reject) => {
    const socket = new WebSocket(url, { perMessageDeflate: false });
    let next = 1;
    const pending = new Map();
    socket.on('message', (data) => {
      const message = JSON.parse(data);
      const entry = pending.get(message.id);
      if (!entry) return;
      pending.delete(message.id);
      if (message.error) entry.reject(new Error(message.error.message));
      else entry.resolve(message.result);
    });
    socket.on('error', reject);
    socket.on('open', () => resolveSocket({
      send(method, params = {}, sessionId) {
        const id = next++;
        socket.send(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }));
        return new Promise((ok, fail) => pending.set(id, { resolve: ok, reject: fail }));
      },
      close() { socket.terminate(); },
    }));
  });
}

// Milliseconds from `started` (epoch ms) to the load event of `pageUrl`.
async function timeToLoad(child, profile, pageUrl, started) {
  const devtools = await connect(await readPort(profile, child));
  try {
    for (let i = 0; i < 1200; i++) {
      const { targetInfos } = await devtools.send('Target.getTargets');
      const page = targetInfos.find((t) => t.type === 'page' && t.url === pageUrl);
      if (page) {
        const { sessionId } = await devtools.send('Target.attachToTarget', { targetId: page.targetId, flatten: true });
        for (let j = 0; j < 1200; j++) {
          const { result } = await devtools.send('Runtime.evaluate', {
            expression: `(() => { const n = performance.getEntriesByType('navigation')[0];
              return location.href === ${JSON.stringify(pageUrl)} && n && n.loadEventStart > 0
                ? performance.timeOrigin + n.loadEventStart : 0; })()`,
            returnByValue: true,
          }, sessionId).catch(() => ({ result: { value: 0 } }));
          if (result.value > 0) return { ms: result.value - started, devtools };
          await sleep(25);
        }
      }
      await sleep(25);
    }
    throw new Error(`no load event of ${pageUrl}`);
  } catch (error) {
    devtools.close();
    throw error;
  }
}

function exited(child) {
  return child.exitCode !== null ? Promise.resolve(child.exitCode) : new Promise((ok) => child.on('exit', (code) => ok(code)));
}

async function measureShell(index) {
  const home = join(work, 'shell-data');
  rmSync(join(home, 'ulmaren', 'webview', 'DevToolsActivePort'), { force: true });
  const started = Date.now();
  const child = spawn(shell, [], {
    env: { ...process.env, XDG_DATA_HOME: home, ULMAREN_CHROMIUM: wrapper },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const { ms, devtools } = await timeToLoad(child, join(home, 'ulmaren', 'webview'), `${settings.appOrigin}/index.html`, started);
  await devtools.send('Browser.close').catch(() => {});
  devtools.close();
  const code = await exited(child);
  if (code !== 0) throw new Error(`shell run ${index} ended with ${code}: ${stderr}`);
  return ms;
}

async function measureBaseline() {
  const profile = join(work, 'baseline-profile');
  const pageUrl = `file://${pageDir}/index.html`;
  rmSync(join(profile, 'DevToolsActivePort'), { force: true });
  const started = Date.now();
  const child = spawn(wrapper, [`--app=${pageUrl}`, `--user-data-dir=${profile}`, ...sharedFlags], { stdio: 'ignore' });
  const { ms, devtools } = await timeToLoad(child, profile, pageUrl, started);
  await devtools.send('Browser.close').catch(() => {});
  devtools.close();
  await exited(child);
  return ms;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

// One unmeasured start each creates the profiles, as a user's first start would.
await measureShell('warm-up');
await measureBaseline();
const shellTimes = [];
const baselineTimes = [];
for (let i = 0; i < runs; i++) {
  // Alternate, so that drift in the machine's load hits both alike.
  shellTimes.push(await measureShell(i));
  baselineTimes.push(await measureBaseline());
  console.log(`run ${i + 1}/${runs}: shell ${shellTimes.at(-1).toFixed(0)} ms, chromium from disk ${baselineTimes.at(-1).toFixed(0)} ms, load ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
}
const shellMedian = median(shellTimes);
const baselineMedian = median(baselineTimes);
console.log(`median start to load event: shell ${shellMedian.toFixed(0)} ms, chromium from disk ${baselineMedian.toFixed(0)} ms`);
console.log(`ratio shell / chromium from disk: ${(shellMedian / baselineMedian).toFixed(3)} (target <= 1.10)`);
