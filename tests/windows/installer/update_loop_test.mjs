// The whole update under Wine, as a member goes through it, in one Wine
// prefix and on an X server of this test's own:
//   1. this version, built to trust the test key and to ask the loop's port,
//      with the stand-in web-view runtime as its loader, is installed from its
//      package with msiexec /passive;
//   2. started with two arguments, it is offered the release that the release
//      tool made (release_test.sh) from the local service, over WinHTTP; No
//      leaves it running, with no installer started;
//   3. started again, Yes: it downloads and verifies the package, hands it
//      (through the waiter, a copy of the program outside its folder) to
//      msiexec with exactly the update's arguments, and ends with status 0;
//      the release is installed in its place (its program, not the old one
//      kept because it was still running), one entry in the installed
//      programs list, and it runs with the same two arguments;
//   4. the same with the manifest's with_elevated_task and no such task: the
//      update asks schtasks, then falls back to msiexec.
// Wine's msiexec drops the double quotes inside property values, so the two
// arguments need none; every other kind of argument is carried through the
// installer by installer_test.sh. Wine's schtasks answers every query with
// status 0, so a stand-in that answers as Windows' does for a missing task
// (schtasks_without_tasks.cpp) takes its place here. The command line of the
// installer's waiter is
// read from Wine's own trace of the processes the program starts.
//
//   node update_loop_test.mjs MSI VERSION RELEASE_DIR PORT UPGRADE_CODE PROBES SCHTASKS SOURCE_DIR WINE_RUN PREFIX
//
// RELEASE_DIR is release_test.sh's folder: out/ holds the release's package
// and manifest, signed/ulmaren.exe the signed program the package carries.
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir, userInfo } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [msi, version, releaseDir, port, upgradeCode, probes, schtasks, sourceDir, wineRun, prefix] =
  process.argv.slice(2);
const { startHttpService } = await import(pathToFileURL(join(sourceDir, 'service/http-service.js')).href);

const ARGS = ['--start-note', 'Анна'];
const OFFER_TITLE = '^A new version of Ulmaren is available! $';
const work = mkdtempSync(join(tmpdir(), 'ulmaren-update-loop-'));
const windowsPath = (path) => `Z:${path.replaceAll('/', '\\')}`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

let failures = 0;
function check(condition, what, detail) {
  if (condition) {
    console.log(`ok: ${what}`);
  } else {
    failures += 1;
    console.error(`FAIL: ${what}`);
    if (detail !== undefined) console.error(typeof detail === 'string' ? detail : JSON.stringify(detail, null, 1));
  }
  return condition;
}

// Until `condition` gives something, or `seconds` have passed (then null).
async function eventually(seconds, condition) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) return null;
    await sleep(250);
  }
}

// Every run starts from a machine where nothing is installed.
rmSync(prefix, { recursive: true, force: true });
rmSync(`${prefix}.lock`, { force: true });

async function startXvfb() {
  const displayFile = join(work, 'display');
  const xvfb = spawn('sh', ['-c', `exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"${displayFile}"`],
    { stdio: 'ignore' });
  const number = await eventually(30, () => existsSync(displayFile) && readFileSync(displayFile, 'utf8').trim());
  if (!number) throw new Error('Xvfb did not start');
  return { xvfb, display: `:${number}` };
}
const { xvfb, display } = await startXvfb();
const env = { ...process.env, ULMAREN_WINE_DISPLAY: display };
const wine = (args, options = {}) => execFileSync(wineRun, [prefix, ...args],
  { env, stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 16 * 1024 * 1024, ...options }).toString('utf8').replaceAll('\r', '');
const xdotool = (args) => {
  try {
    return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'ignore'] })
      .toString('utf8').trim();
  } catch {
    return '';
  }
};

let service = null;
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
  try {
    execFileSync('wineserver', ['-k'], { env: { ...process.env, WINEPREFIX: prefix }, stdio: 'ignore' });
  } catch {
    // No server left to end.
  }
  xvfb.kill();
  rmSync(work, { recursive: true, force: true });
});
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(1));

// The prefix, made on first use, with the stand-in schtasks in the system
// folder in place of Wine's, loaded as the native program it is.
wine(['cmd', '/c', 'exit', '0']);
wine(['reg', 'add', 'HKCU\\Software\\Wine\\DllOverrides', '/v', 'schtasks.exe', '/t', 'REG_SZ', '/d', 'native', '/f']);
copyFileSync(schtasks, join(prefix, 'drive_c/windows/system32/schtasks.exe'));
// The WebView2 runtime as it registers for one user: the package refuses to
// install without it (installer_test.sh writes the per-machine one).
wine(['reg', 'add', 'HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}',
  '/v', 'pv', '/t', 'REG_SZ', '/d', '130.0.2849.80', '/f']);
const userFolder = join(prefix, 'drive_c/users', userInfo().username);
const installed = join(userFolder, 'AppData/Local/Programs/Ulmaren/ulmaren.exe');
// Started as the Start menu starts it.
const installedWindowsPath = `C:\\users\\${userInfo().username}\\AppData\\Local\\Programs\\Ulmaren\\ulmaren.exe`;

// The release as the release tool left it, served by the local service.
const manifest = JSON.parse(readFileSync(join(releaseDir, 'out/latest.json'), 'utf8'));
const next = manifest.version;
const packageName = `ulmaren-${next}-x64.msi`;
service = await startHttpService({ port: Number(port), origins: ['*'], record: true, log: false,
  update: { status: 200, body: manifest } });
process.on('exit', () => service.stop());
const packageUrl = service.setUpdatePackage(`/updates/${packageName}`,
  readFileSync(join(releaseDir, 'out', packageName)));
check(manifest.platforms['windows-x86_64'].url === packageUrl, 'the release names the package the service serves',
  { manifest: manifest.platforms, served: packageUrl });

// The installed versions as the installer knows them, and Wine's own list.
const products = () => JSON.parse(wine([join(probes, 'ulmaren_installed_products_probe.exe'), `{${upgradeCode}}`]));
const listed = () => wine(['uninstaller', '--list']).split('\n').filter((line) => line.endsWith('|||Ulmaren')).length;
function checkInstalled(expected, when) {
  const found = products();
  check(found.length === 1 && found[0].version === expected, `${when}: one entry, for ${expected}`, found);
  check(listed() === 1, `${when}: the installed programs list shows one Ulmaren`);
}

// An install that waits for an answer (a message box /passive did not
// suppress) would otherwise hold the test, and the port's lock, until
// CTest's limit; it takes well under a second.
const INSTALL_LIMIT_MS = 120000;
function install(packagePath, what) {
  const started = Date.now();
  try {
    wine(['msiexec', '/i', windowsPath(packagePath), '/passive'], { timeout: INSTALL_LIMIT_MS });
  } catch (error) {
    if (error.code !== 'ETIMEDOUT') throw error;
    throw new Error(`${what}: msiexec /passive has not ended after ${INSTALL_LIMIT_MS / 1000} s`);
  }
  console.log(`   (${what}: msiexec /passive took ${Date.now() - started} ms, load ${load()})`);
}

// Starts the installed program with ARGS; the stand-in records into `record`
// (the programs it starts too), Wine traces the processes it starts.
let runs = 0;
function startProgram() {
  runs += 1;
  const record = join(work, `${runs}.jsonl`);
  const scenario = join(work, 'scenario.json');
  writeFileSync(scenario, JSON.stringify({ steps: [{ do: 'probe', name: 'running', delay_ms: 300 }] }));
  const child = spawn(wineRun, [prefix, installedWindowsPath, ...ARGS], {
    env: {
      ...env,
      ULMAREN_STAND_IN_SCENARIO: windowsPath(scenario),
      ULMAREN_STAND_IN_RECORD: windowsPath(record),
      ULMAREN_SCHTASKS_RECORD: windowsPath(join(work, `${runs}-schtasks.jsonl`)),
      ULMAREN_WINEDEBUG: 'trace+process',
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  running.add(child);
  const run = { child, record, schtasks: join(work, `${runs}-schtasks.jsonl`), trace: '', status: undefined,
    started: Date.now() };
  child.stderr.on('data', (chunk) => { run.trace += chunk; });
  run.exited = new Promise((resolve) => {
    child.on('exit', (status, signal) => {
      running.delete(child);
      run.status = signal ?? status;
      resolve(run.status);
    });
  });
  return run;
}

// The JSON lines of a file; the last may still be being written.
function jsonLines(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).flatMap((line) => {
    try {
      return [JSON.parse(line)];
    } catch {
      return [];
    }
  });
}
const lines = (run) => jsonLines(run.record);
const schtasksCalls = (run) => jsonLines(run.schtasks);
// The processes of the installed program in the record, in start order, each
// with its probe once its window runs the page.
function programs(run) {
  const all = lines(run);
  return all.filter((line) => line.process !== undefined && line.program.toLowerCase().endsWith('\\ulmaren.exe'))
    .map((started) => ({
      ...started,
      probe: all.find((line) => line.pid === started.process && line.probe === 'running'),
      end: all.find((line) => line.pid === started.process && line.end),
    }));
}

// Wine's trace writes a wide string with C escapes: \\, \", \n, \t, \r,
// \ooo (octal) below 256, \xxxx (hex) above.
function unescapeTrace(text) {
  return text.replace(/\\(\\|"|n|r|t|[0-9a-f]{4}|[0-7]{3})/g, (whole, code) => {
    if (code === '\\' || code === '"') return code;
    if (code === 'n') return '\n';
    if (code === 'r') return '\r';
    if (code === 't') return '\t';
    if (code.length === 4 && Number.parseInt(code, 16) >= 0x100) return String.fromCharCode(Number.parseInt(code, 16));
    return String.fromCharCode(Number.parseInt(code.slice(0, 3), 8)) + code.slice(3);
  });
}
// The command lines of the processes started with CreateProcess, as traced.
function startedCommandLines(run) {
  return [...run.trace.matchAll(/trace:process:CreateProcessInternalW app .* cmdline L"((?:[^"\\]|\\.)*)"(\.\.\.)?/g)]
    .map((match) => ({ line: unescapeTrace(match[1]), cut: match[2] !== undefined }));
}
// The waiter's start: a copy of the program that starts msiexec and waits
// for it (its own processes' trace does not reach this test).
const waiterStarts = (run) => startedCommandLines(run).filter((start) => /^"?[^"]*\\ulmaren\.exe"? --wait-for-installer /i.test(start.line));
const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// What the update hands to the waiter: the installed program with its
// arguments, to start again should the installation fail, then msiexec with
// the package in a folder of its own and the launch arguments as one
// property in double quotes (quoted once more for the waiter's command line).
// Wine's trace cuts a long command line: what it shows must begin the
// expected one.
function checkInstallerStart(run, what) {
  const starts = waiterStarts(run);
  if (!check(starts.length === 1, `${what}: msiexec is started once, through a waiter`, startedCommandLines(run))) return;
  const [, waiter, parameters] = /^"?([^"]*?\\ulmaren\.exe)"? (.*)$/i.exec(starts[0].line) ?? [];
  check(waiter && !/\\Programs\\Ulmaren\\/i.test(waiter),
    `${what}: the waiter is a copy of the program outside its installed folder`, starts[0].line);
  const expected = new RegExp(`^--wait-for-installer ${escaped(installedWindowsPath)} ${ARGS.length} ${escaped(ARGS.join(' '))} `
    + 'C:\\\\windows\\\\system32\\\\msiexec\\.exe /i (C:\\\\[^ "]+\\\\update\\.msi)(.*)$', 'i');
  const tail = ` /passive /promptrestart AUTOLAUNCHAPP=True "LAUNCHAPPARGS=\\"${ARGS.join(' ')}\\""`;
  const found = expected.exec(parameters ?? '');
  check(found && (starts[0].cut ? tail.startsWith(found[2]) : found[2] === tail),
    `${what}: with the program, its arguments, and msiexec with /i, the package, /passive, /promptrestart, `
    + `AUTOLAUNCHAPP=True and LAUNCHAPPARGS="${ARGS.join(' ')}"`, starts[0].line);
}

async function waitForOffer(run) {
  return eventually(180, () => xdotool(['search', '--onlyvisible', '--name', OFFER_TITLE]).split('\n')[0]
    || (run.status !== undefined ? 'ended' : ''));
}

function answer(window, key) {
  xdotool(['windowfocus', '--sync', window]);
  xdotool(['key', '--clearmodifiers', key]);
}

const packageRequests = () => service.requests.filter((r) => r.path === `/updates/${packageName}`);
const checksBy = (agent) => service.requests.filter((r) => r.path === '/updates/latest.json' && r.userAgent === agent);

// Ends the program gracefully, as Windows' taskkill without /F does: its
// windows are asked to close.
function closePrograms() {
  try {
    wine(['taskkill', '/im', 'ulmaren.exe']);
  } catch {
    // None left running.
  }
}

// True once every process of the prefix has ended (within two minutes).
function settled() {
  try {
    execFileSync('wineserver', ['--wait'], { env: { ...process.env, WINEPREFIX: prefix }, timeout: 120000 });
    return true;
  } catch {
    return false;
  }
}

// 1. The fresh install.
install(msi, `install of ${version}`);
checkInstalled(version, `installed ${version}`);

// 2. No.
{
  const run = startProgram();
  const offer = await waitForOffer(run);
  const program = programs(run)[0];
  if (check(offer && offer !== 'ended', `${version} offers ${next}`, { status: run.status, trace: run.trace.slice(-2000) })) {
    check(program && JSON.stringify(program.args) === JSON.stringify(ARGS), `${version} runs with the two arguments`,
      program);
    answer(offer, 'n');
    const gone = await eventually(30, () => !xdotool(['search', '--onlyvisible', '--name', OFFER_TITLE]));
    check(gone, 'No closes the offer');
    await sleep(3000);
    check(run.status === undefined, 'after No the program keeps running', { status: run.status });
    const shown = programs(run)[0]?.probe;
    if (shown) console.log(`   (start of the installed ${version} to its window showing the page: ${shown.wall - run.started} ms, load ${load()})`);
    check(xdotool(['search', '--onlyvisible', '--name', '^Ulmaren$']) !== '', 'after No its window is still there');
    check(waiterStarts(run).length === 0 && packageRequests().length === 0,
      'after No nothing is downloaded and no installer started', waiterStarts(run));
    closePrograms();
    const status = await Promise.race([run.exited, sleep(60000).then(() => 'still running')]);
    check(status === 0, 'closed after No, it ends with status 0', { status });
  }
  checkInstalled(version, `after No, still ${version}`);
}

// 3 and 4. Yes.
async function update(what) {
  const requestsBefore = packageRequests().length;
  const run = startProgram();
  const offer = await waitForOffer(run);
  if (!check(offer && offer !== 'ended', `${what}: ${version} offers ${next}`,
    { status: run.status, trace: run.trace.slice(-2000) })) return run;
  const yes = Date.now();
  answer(offer, 'y');
  const status = await Promise.race([run.exited, sleep(180000).then(() => 'still running')]);
  check(status === 0, `${what}: ${version} ends with status 0`, { status, trace: run.trace.slice(-3000) });
  check(packageRequests().length === requestsBefore + 1, `${what}: the package is downloaded once`);
  checkInstallerStart(run, what);

  const old = programs(run)[0];
  const relaunched = await eventually(240, () => {
    const found = programs(run).find((p) => p.process !== old?.process && p.probe?.shown);
    return found && checksBy(`Ulmaren/${next}`).length > 0 ? found : null;
  });
  if (check(relaunched, `${what}: ${next} is running and asks for updates as ${next}`,
    { programs: programs(run), requests: service.requests.map((r) => [r.path, r.userAgent]) })) {
    console.log(`   (${what}: Yes to ${next}'s window showing the page: ${relaunched.probe.wall - yes} ms, load ${load()})`);
    check(JSON.stringify(relaunched.args) === JSON.stringify(ARGS), `${what}: ${next} runs with the same two arguments`,
      { expected: ARGS, got: relaunched.args });
  }
  checkInstalled(next, `${what}: installed in place`);
  check(readFileSync(installed).equals(readFileSync(join(releaseDir, 'signed/ulmaren.exe'))),
    `${what}: the installed program is the release's signed one`);

  closePrograms();
  const ended = await eventually(60, () => programs(run).find((p) => p.process === relaunched?.process)?.end);
  check(ended && ended.held.length === 0, `${what}: ${next} closes cleanly`, ended);
  check(settled(), `${what}: every process of the prefix ends, msiexec's included`);
  return run;
}

{
  const run = await update('Yes');
  check(schtasksCalls(run).length === 0, 'Yes: without with_elevated_task no task is asked for', schtasksCalls(run));
}

{
  wine(['msiexec', '/x', windowsPath(join(releaseDir, 'out', packageName)), '/passive']);
  install(msi, `install of ${version} again`);
  checkInstalled(version, `installed ${version} again`);
  const withTask = structuredClone(manifest);
  withTask.platforms['windows-x86_64'].with_elevated_task = true;
  service.setUpdateResponse({ status: 200, body: withTask });
  const run = await update('Yes with with_elevated_task');
  check(JSON.stringify(schtasksCalls(run)) === JSON.stringify([['/QUERY', '/TN', 'Update ulmaren - Skip UAC']]),
    'Yes with with_elevated_task: the task is asked for, and then not run', schtasksCalls(run));
}

if (failures > 0) {
  console.error(`${failures} check(s) failed`);
  process.exit(1);
}
// The next run makes its prefix anew; a failed run's stays to be looked into.
process.on('exit', () => {
  rmSync(prefix, { recursive: true, force: true });
  rmSync(`${prefix}.lock`, { force: true });
});
process.exit(0);
