// Closing the window to the profile being free, under Wine against the
// stand-in runtime (tests/windows/stand_in_runtime), whose browser process
// ends DELAY ms after the controller closes (default 800, about what a real
// one takes to shut down). For each program, alternating, median of RUNS:
//   close to program end   the window's close to the program's end, which is
//                          when it lets its instance lock and its profile go
//   close to profile free  the close to the browser process's end, which
//                          frees the profile (the stand-in's schedule)
//   ended early            how much sooner the program ended than its
//                          profile was free (0 once it waits)
//   reopened too soon      of the starts made the moment the program ended,
//                          how many met the profile still held
// and the ratio of "close to program end" against the baseline program, an
// older ulmaren.exe given in ULMAREN_BASELINE_EXE (the one before the wait).
//
//   node bench/windows/profile_free.mjs [RUNS [DELAY]]   (default 9, 800; after scripts/build-windows;
//                                                         build dir $ULMAREN_WINDOWS_BUILD_DIR, default build-windows)
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const build = resolve(root, process.env.ULMAREN_WINDOWS_BUILD_DIR ?? 'build-windows');
const runs = Number(process.argv[2] ?? 9);
const delay = Number(process.argv[3] ?? 800);
const wineRun = join(root, 'scripts/windows/wine-run');
const standIn = join(build, 'bin/ulmaren_stand_in_webview2.dll');
const programs = [['this build', join(build, 'bin/ulmaren.exe')]];
if (process.env.ULMAREN_BASELINE_EXE) programs.unshift(['baseline', resolve(process.env.ULMAREN_BASELINE_EXE)]);
for (const [, exe] of programs) {
  if (!existsSync(exe) || !existsSync(standIn)) {
    console.error(`profile bench: no ${existsSync(exe) ? standIn : exe}; run scripts/build-windows first`);
    process.exit(1);
  }
}

const work = mkdtempSync(join(tmpdir(), 'ulmaren-profile-bench-'));
const prefix = join(work, 'prefix');
const displayFile = join(work, 'display');
const xvfb = spawn('sh', ['-c', `exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"${displayFile}"`],
  { stdio: 'ignore' });
process.on('exit', () => {
  xvfb.kill();
  try {
    execFileSync('wineserver', ['-k'], { env: { ...process.env, WINEPREFIX: prefix }, stdio: 'ignore' });
  } catch {
    // No server left.
  }
  rmSync(work, { recursive: true, force: true });
});
for (let i = 0; i < 300 && !(existsSync(displayFile) && readFileSync(displayFile, 'utf8').trim()); i += 1) {
  await new Promise((r) => setTimeout(r, 100));
}
const display = `:${readFileSync(displayFile, 'utf8').trim()}`;
const windowsPath = (path) => `Z:${path.replaceAll('/', '\\')}`;
const lines = (file) => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);

// Each program in a folder of its own, beside the stand-in as its loader.
const folders = programs.map(([name, exe], index) => {
  const folder = join(work, `program-${index}`);
  mkdirSync(folder);
  copyFileSync(exe, join(folder, 'ulmaren.exe'));
  copyFileSync(standIn, join(folder, 'WebView2Loader.dll'));
  return { name, exe: join(folder, 'ulmaren.exe') };
});

let count = 0;
function play(exe, scenario) {
  count += 1;
  const scenarioFile = join(work, `${count}.json`);
  const recordFile = join(work, `${count}.jsonl`);
  writeFileSync(scenarioFile, JSON.stringify(scenario));
  return new Promise((done) => {
    const child = spawn(wineRun, [prefix, exe], { stdio: 'ignore', env: { ...process.env, ULMAREN_WINE_DISPLAY: display,
      ULMAREN_STAND_IN_SCENARIO: windowsPath(scenarioFile), ULMAREN_STAND_IN_RECORD: windowsPath(recordFile) } });
    child.on('exit', () => done(lines(recordFile)));
  });
}

// Wine's desktop and services are kept up, as a Windows session's are.
const keeper = spawn(wineRun, [prefix, 'cmd', '/c', 'pause'], { stdio: ['pipe', 'ignore', 'ignore'],
  env: { ...process.env, ULMAREN_WINE_DISPLAY: display } });
process.on('exit', () => keeper.kill());
await play(folders.at(-1).exe, { steps: [{ do: 'close' }] });

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const figures = new Map(folders.map(({ name }) => [name, { end: [], free: [], early: [], held: 0 }]));
for (let run = 0; run < runs; run += 1) {
  for (const { name, exe } of folders) {
    const record = await play(exe, { browser_exit: { after_ms: delay }, steps: [{ do: 'close', delay_ms: 300 }] });
    const reopened = await play(exe, { steps: [{ do: 'close' }] });
    const closed = record.find((l) => l.window_action === 'close')?.wall;
    const controllerClosed = record.find((l) => l.call === 'Controller::Close')?.wall;
    const ended = record.find((l) => l.end)?.wall;
    if (closed === undefined || controllerClosed === undefined || ended === undefined) {
      console.error(`profile bench: run ${run} of ${name} did not close as expected`);
      process.exit(1);
    }
    // Freed when the stand-in's browser process ends: raised, or, for a
    // program that did not wait for it, when it would have been.
    const free = record.find((l) => l.raise === 'BrowserProcessExited')?.wall ?? controllerClosed + delay;
    const f = figures.get(name);
    f.end.push(ended - closed);
    f.free.push(free - closed);
    f.early.push(Math.max(0, free - ended));
    if (reopened.some((l) => l.error && String(l.error).includes('still held'))) f.held += 1;
  }
}

const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`closing the window to a free profile, browser process ending ${delay} ms after the controller closes, `
  + `median of ${runs} (load ${load}):`);
for (const [name, f] of figures) {
  console.log(`  ${name.padEnd(10)}  close to program end ${median(f.end)} ms, close to profile free ${median(f.free)} ms, `
    + `ended early ${median(f.early)} ms, reopened too soon ${f.held} of ${runs}`);
}
if (figures.has('baseline')) {
  console.log(`  ratio close to program end, this build / baseline: `
    + `${(median(figures.get('this build').end) / median(figures.get('baseline').end)).toFixed(2)}`);
}
process.exit(0);
