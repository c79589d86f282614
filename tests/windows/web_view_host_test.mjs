// The real ulmaren.exe under Wine against the stand-in web-view runtime
// (stand_in_runtime/), on an X server of this test's own. Each group plays its
// scenarios in one Wine prefix and checks the stand-in's record:
//
//   node web_view_host_test.mjs GROUP ULMAREN.exe STAND_IN.dll ASSETS_TOOL APP_ORIGIN WINE_RUN PREFIX \
//     DWM_RECORDER.dll SETTING_CHANGE_PROBE.exe KEY_INJECTOR.exe
//
// GROUP: window (start, guards, robustness, the title bar's light or dark,
// ending), page (serving and the credential bridge), failures (every way the
// start can fail), life (the browser process's end before the profile is
// free, a second start meanwhile, creations tried again, a slow start, a
// request that cannot be answered) or keys (the push-to-talk key, typed by
// KEY_INJECTOR while another program has the focus).
// ASSETS_TOOL is the build machine's ulmaren-assets, the Linux serving path.
// DWM_RECORDER and SETTING_CHANGE_PROBE are those of system_theme/.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir, userInfo } from 'node:os';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';

const [group, exe, standIn, assetsTool, appOrigin, wineRun, prefix, dwmRecorder, settingChangeProbe, keyInjector] =
  process.argv.slice(2);
const work = mkdtempSync(join(tmpdir(), `ulmaren-webview-${group}-`));
const folder = join(work, 'program');
execFileSync('mkdir', ['-p', folder]);
copyFileSync(exe, join(folder, 'ulmaren.exe'));
copyFileSync(standIn, join(folder, 'WebView2Loader.dll'));

let failures = 0;
function check(condition, what, detail) {
  if (condition) {
    console.log(`ok: ${what}`);
  } else {
    failures += 1;
    console.error(`FAIL: ${what}`);
    if (detail !== undefined) console.error(typeof detail === 'string' ? detail : JSON.stringify(detail, null, 1));
  }
}

const windowsPath = (path) => `Z:${path.replaceAll('/', '\\')}`;

// The test's X screen, the one monitor Wine gives its windows.
const SCREEN = [1280, 1024];
async function startXvfb() {
  const displayFile = join(work, 'display');
  const xvfb = spawn('sh', ['-c', `exec Xvfb -displayfd 3 -nolisten tcp -screen 0 ${SCREEN.join('x')}x24 3>"${displayFile}"`],
    { stdio: 'ignore' });
  for (let i = 0; i < 300; i += 1) {
    if (existsSync(displayFile) && readFileSync(displayFile, 'utf8').trim()) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const number = readFileSync(displayFile, 'utf8').trim();
  if (!number) throw new Error('Xvfb did not start');
  return { xvfb, display: `:${number}` };
}

const { xvfb, display } = await startXvfb();
process.on('exit', () => {
  xvfb.kill();
  rmSync(work, { recursive: true, force: true });
});
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(1));

const jsonLines = (file) => (existsSync(file)
  ? readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line))
  : []);

// Starts the program with `scenario`; `done` resolves with its status,
// standard error, the record's lines and the recording dwmapi's ("dwm").
let runs = 0;
// `wineDebug`: Wine debug channels, whose lines go to standard error.
function launch(name, scenario, { limitMs = 180000, wineDebug } = {}) {
  runs += 1;
  const scenarioFile = join(work, `${runs}-${name}.json`);
  const recordFile = join(work, `${runs}-${name}.jsonl`);
  const dwmFile = join(work, `${runs}-${name}-dwm.jsonl`);
  writeFileSync(scenarioFile, JSON.stringify(scenario));
  const started = Date.now();
  const done = new Promise((resolve) => {
    const child = spawn(wineRun, [prefix, join(folder, 'ulmaren.exe')], {
      env: {
        ...process.env,
        ULMAREN_WINE_DISPLAY: display,
        ULMAREN_STAND_IN_SCENARIO: windowsPath(scenarioFile),
        ULMAREN_STAND_IN_RECORD: windowsPath(recordFile),
        ULMAREN_DWM_RECORD: windowsPath(dwmFile),
        ...(wineDebug ? { ULMAREN_WINEDEBUG: wineDebug } : {}),
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
    child.on('exit', (status, signal) => {
      clearTimeout(timer);
      resolve({ name, status: signal ? signal : status, stderr: stderr.replaceAll('\r', ''),
        lines: jsonLines(recordFile), dwm: jsonLines(dwmFile), seconds: (Date.now() - started) / 1000 });
    });
  });
  return { recordFile, dwmFile, done };
}

// Runs the program once with `scenario`, to its end. Now and then Wine
// gives the program a 1024 x 768 monitor instead of the test's X screen (as
// it does with no display at all), which no program can cause: that run is
// played once more in a new Wine session, and said so.
async function play(name, scenario, options) {
  const run = await launch(name, scenario, options).done;
  const elsewhere = run.lines.find((line) => line.monitor
    && JSON.stringify(line.monitor) !== JSON.stringify([0, 0, ...SCREEN]));
  if (!elsewhere) return run;
  console.log(`   (${name}: Wine gave the program the monitor ${JSON.stringify(elsewhere.monitor)}, not the test's screen: played once more)`);
  execFileSync('wineserver', ['-w'], { env: { ...process.env, WINEPREFIX: prefix } });
  return launch(name, scenario, options).done;
}

// Until the record of a running program has a line that `matches`, or false
// after `limitMs`.
async function recorded(file, matches, limitMs = 120000) {
  for (const until = Date.now() + limitMs; Date.now() < until;) {
    if (jsonLines(file).some(matches)) return true;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  return false;
}

// Another Windows program in the test's prefix and on its X server.
const wine = (args) => promisify(execFile)(wineRun, [prefix, ...args],
  { env: { ...process.env, ULMAREN_WINE_DISPLAY: display } });

const calls = (run, call) => run.lines.filter((line) => line.call === call);
const raised = (run, event) => run.lines.filter((line) => line.raise === event);
const probe = (run, name) => run.lines.find((line) => line.probe === name);
const ended = (run) => run.lines.find((line) => line.end);

function checkEnding(run) {
  check(run.status === 0, `${run.name}: ends with status 0`, { status: run.status, stderr: run.stderr });
  const end = ended(run);
  check(end && end.held.length === 0, `${run.name}: every object handed out is released`, end);
  const errors = run.lines.filter((line) => line.error);
  check(errors.length === 0, `${run.name}: no rule of the header broken`, errors);
}

function checkFailedStart(run, what) {
  const lines = run.stderr.split('\n').filter(Boolean);
  check(run.status !== 0 && run.status !== 'SIGKILL', `${what}: failure status`, { status: run.status });
  check(lines.length === 1 && lines[0].startsWith('error while running Ulmaren: '),
    `${what}: one error line on standard error`, run.stderr);
  check(!run.lines.some((line) => line.shown), `${what}: no window was ever shown`);
  const end = ended(run);
  check(end && end.held.length === 0, `${what}: every object handed out is released`, end);
}

const scale = (logical, dpi) => Math.round((logical * dpi) / 96);

// Where the page script the host injects lets the web view's own context
// menu open: the script as recorded, run in Debian's Chromium on a page of
// every kind of element the page has or might have.
async function contextMenus(pageScript) {
  const { chromium } = await import('playwright-core');
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: [...(root ? ['--no-sandbox'] : []), '--disable-gpu'] });
  try {
    const page = await browser.newPage();
    await page.addInitScript(pageScript);
    await page.route('https://menus.test/', (route) => route.fulfill({ contentType: 'text/html', body: `
      <input id="editable-text"><input id="editable-password" type="password"><input id="editable-search" type="search">
      <textarea id="editable-area"></textarea><div id="editable-div" contenteditable="true"><b id="editable-inner">x</b></div>
      <input id="checkbox" type="checkbox"><input id="slider" type="range"><input id="button" type="button" value="b">
      <input id="read-only" readonly><textarea id="read-only-area" readonly></textarea>
      <div contenteditable="true"><span id="not-editable-inside" contenteditable="false">x</span></div>
      <div id="plain">text</div><button id="page-button">b</button>` }));
    await page.goto('https://menus.test/');
    return await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('[id]')].map((element) => {
      const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      element.dispatchEvent(event);
      return [element.id, !event.defaultPrevented];
    })));
  } finally {
    await browser.close();
  }
}

async function windowGroup() {
  await installDwmRecorder();
  const other = 'https://example.com';
  const kinds = [...Array(13).keys()];
  const permissionSteps = [];
  for (const uri of [`${appOrigin}/index.html`, `${other}/`, `${other}/frame.html`, 'https://ulmaren.localhost.example.com/']) {
    for (const kind of kinds) permissionSteps.push({ do: 'permission', uri, kind });
  }
  const run = await play('window', {
    steps: [
      { do: 'probe', name: 'start', delay_ms: 300 },
      ...permissionSteps,
      { do: 'navigate', uri: `${other}/elsewhere` },
      { do: 'navigate', uri: `${appOrigin}/index.html` },
      { do: 'new_window', uri: `${other}/popup` },
      { do: 'new_window', uri: `${appOrigin}/index.html` },
      { do: 'download', uri: `${appOrigin}/rnnoise.wasm` },
      { do: 'process_failed', kind: 2 },
      { do: 'probe', name: 'after unresponsive', delay_ms: 300 },
      { do: 'process_failed', kind: 1 },
      { do: 'probe', name: 'after exit', delay_ms: 300 },
      { do: 'window', action: 'minimise' },
      { do: 'probe', name: 'minimised', delay_ms: 300 },
      { do: 'window', action: 'restore' },
      { do: 'probe', name: 'restored', delay_ms: 300 },
      { do: 'window', action: 'move', x: 40, y: 30 },
      { do: 'probe', name: 'moved', delay_ms: 300 },
      { do: 'full_screen', on: true },
      { do: 'probe', name: 'full screen', delay_ms: 300 },
      { do: 'full_screen', on: false },
      { do: 'probe', name: 'left full screen', delay_ms: 300 },
      { do: 'window', action: 'resize', width: 200, height: 150 },
      { do: 'probe', name: 'shrunk', delay_ms: 300 },
      { do: 'window', action: 'focus_frame' },
      { do: 'probe', name: 'frame focused', delay_ms: 300 },
      { do: 'window', action: 'dpi_changed', dpi: 120 },
      { do: 'probe', name: 'windowed at 120 dpi', delay_ms: 300 },
      { do: 'close', during: [
        { do: 'request', uri: `${appOrigin}/index.html` },
        { do: 'message', source: `${appOrigin}/index.html`, text: '{"id":1,"op":"get","key":"ur_x"}' },
        { do: 'permission', uri: `${appOrigin}/index.html`, kind: 1 },
        { do: 'full_screen', on: true },
      ] },
    ],
  });

  // Start: shown only once ready, sized for the DPI, focus inside.
  const completed = run.lines.findIndex((line) => line.raise === 'NavigationCompleted');
  check(completed > 0 && run.lines.slice(0, completed).every((line) => !line.shown),
    'start: the window is not shown before the page has loaded');
  const navigate = calls(run, 'ICoreWebView2::Navigate');
  check(navigate.length === 1 && navigate[0].uri === `${appOrigin}/index.html`,
    'start: the first navigation goes to the start page', navigate);
  const start = probe(run, 'start');
  check(start && start.shown && start.foreground, 'start: the window is shown and in front', start);
  if (start) {
    const [l, t, r, b] = start.client;
    check(r - l === scale(860, start.dpi) && b - t === scale(640, start.dpi),
      `start: the content area is 860 x 640 at ${start.dpi} dpi`, start.client);
    check(JSON.stringify(start.bounds) === JSON.stringify(start.client), 'start: the web view fills the window',
      start);
    const [wl, wt, wr, wb] = start.work_area;
    const [ol, ot, or, ob] = start.window;
    check(Math.abs((ol + or) - (wl + wr)) <= 1 && Math.abs((ot + ob) - (wt + wb)) <= 1,
      "start: the window opens in the middle of its monitor's work area", { window: start.window, work: start.work_area });
    check(start.focus_in_web_view, 'start: keyboard focus is in the web view without a click', start);
    check(start.brush && start.brush.rgb && start.brush.rgb.join() === '49,51,56',
      "start: the window's brush is the page's background", start.brush);

  }
  const moveFocus = calls(run, 'Controller::MoveFocus');
  check(moveFocus.some((line) => line.shown && line.focus_in_web_view), 'start: MoveFocus once the window shows',
    moveFocus);
  const background = calls(run, 'Controller::put_DefaultBackgroundColor');
  check(background.length > 0 && background[0].argb.join() === '255,49,51,56',
    "start: the web view's default background is the page's", background);
  const setting = (name) => { const c = calls(run, `Settings::put_${name}`); return c.length ? c.at(-1).value : undefined; };
  check(setting('IsZoomControlEnabled') === false && setting('IsPinchZoomEnabled') === false, 'start: page zoom is off');
  check(setting('AreDefaultContextMenusEnabled') !== false, 'start: the context menu stays for editable fields');
  // The browser's own chrome, which a chat window has no use for and whose
  // password store would keep the member's password beside the profile. What
  // the program left alone is the runtime's default: on, except password
  // autosave.
  const chrome = ['IsStatusBarEnabled', 'AreBrowserAcceleratorKeysEnabled', 'IsPasswordAutosaveEnabled',
    'IsGeneralAutofillEnabled', 'IsSwipeNavigationEnabled', 'AreDevToolsEnabled'];
  const chromeOn = chrome.filter((name) => (setting(name) ?? name !== 'IsPasswordAutosaveEnabled') !== false);
  check(chromeOn.length === 0, 'start: no status bar, browser keys, autofill, password saving, swipes or developer tools',
    chromeOn);
  const script = calls(run, 'ICoreWebView2::AddScriptToExecuteOnDocumentCreated')[0];
  const menus = script ? await contextMenus(script.script) : null;
  check(menus && Object.entries(menus).every(([element, offered]) => offered === element.startsWith('editable')),
    'start: the page script offers the context menu in editable text only', menus);

  // Permissions: the microphone for the app origin only; nothing for others.
  const states = raised(run, 'PermissionRequested').slice(0, permissionSteps.length);
  const wrong = states.filter((line) => {
    const app = line.uri.startsWith(`${appOrigin}/`);
    const expected = app && line.kind === 1 ? 1 : app ? 0 : 2;
    return line.state !== expected;
  });
  check(states.length === permissionSteps.length && wrong.length === 0,
    'permissions: microphone allowed for the app origin, everything refused for other origins', wrong);

  // Navigation, windows, downloads.
  const starts = raised(run, 'NavigationStarting').filter((line) => line.from_page);
  check(starts.length === 2 && starts[0].cancelled && !starts[1].cancelled,
    'navigation: away from the app origin is cancelled, within it allowed', starts);
  const windows = raised(run, 'NewWindowRequested');
  check(windows.length === 2 && windows.every((line) => !line.window_opened), 'new windows: none opens', windows);
  const downloads = raised(run, 'DownloadStarting');
  check(downloads.length === 1 && !downloads[0].downloaded, 'downloads: cancelled', downloads);

  // Robustness.
  const index = (pred) => run.lines.findIndex(pred);
  const at = (name) => index((line) => line.probe === name);
  const reloadsBetween = (from, to) => run.lines.slice(from, to).filter((line) => line.call === 'ICoreWebView2::Reload');
  check(at('after unresponsive') > 0 && reloadsBetween(0, at('after unresponsive')).length === 0,
    'robustness: an unresponsive renderer does not reload the page');
  check(reloadsBetween(at('after unresponsive'), at('after exit')).length === 1,
    'robustness: a renderer that exited reloads the page');
  const minimised = probe(run, 'minimised');
  check(minimised && minimised.minimised && minimised.bounds[2] - minimised.bounds[0] > 0
    && minimised.bounds[3] - minimised.bounds[1] > 0, 'robustness: minimising keeps the page its size', minimised);
  check(run.lines.slice(at('restored'), at('moved')).some((line) => line.call === 'Controller::NotifyParentWindowPositionChanged'),
    'robustness: a move is reported to the web view');
  const full = probe(run, 'full screen');
  const moved = probe(run, 'moved');
  const left = probe(run, 'left full screen');
  check(full && JSON.stringify(full.window) === JSON.stringify(full.monitor),
    'full screen: the window covers its monitor', full);
  check(left && moved && JSON.stringify(left.window) === JSON.stringify(moved.window),
    'full screen: leaving it restores the window as it was', { moved, left });
  const shrunk = probe(run, 'shrunk');
  check(shrunk && shrunk.client[2] - shrunk.client[0] === scale(640, shrunk.dpi)
    && shrunk.client[3] - shrunk.client[1] === scale(480, shrunk.dpi),
  'robustness: the window shrinks no further than a content area of 640 x 480', shrunk);
  const refocused = probe(run, 'frame focused');
  check(refocused && refocused.focus_in_web_view, 'robustness: focus that comes to the window goes on into the web view',
    refocused);
  // Moved onto a monitor of another scale, the window takes the place and
  // size the system suggests for it there: its own, scaled by 120 / 96.
  const rescaled = probe(run, 'windowed at 120 dpi');
  const windowSize = (line) => [line.window[2] - line.window[0], line.window[3] - line.window[1]];
  check(refocused && rescaled && rescaled.window[0] === refocused.window[0] && rescaled.window[1] === refocused.window[1]
    && windowSize(rescaled).every((length, i) => Math.abs(length - (windowSize(refocused)[i] * 120) / 96) <= 1),
  'robustness: a DPI change of the framed window gives it the place and size the system suggests',
  { before: refocused?.window, after: rescaled?.window });

  // Ending, with events arriving as the window goes.
  checkEnding(run);

  // The same content area at another DPI: the system's, as Wine takes it
  // from the user's LogPixels.
  const setDpi = (dpi) => execFileSync(wineRun, [prefix, 'reg', 'add', 'HKCU\\Control Panel\\Desktop', '/v', 'LogPixels',
    '/t', 'REG_DWORD', '/d', String(dpi), '/f'], { stdio: 'ignore', env: { ...process.env, ULMAREN_WINE_DISPLAY: display } });
  setDpi(120);
  // Wine keeps no taskbar identity, but says which one the program sets.
  const scaled = await play('window at 120 dpi', { steps: [{ do: 'probe', name: 'start', delay_ms: 300 }, { do: 'close' }] },
    { wineDebug: 'fixme+shcore' });
  setDpi(96);
  // The build's settings lie in the host build, beside ulmaren-assets' bin/.
  const { appIdentifier } = JSON.parse(readFileSync(join(dirname(dirname(assetsTool)), 'build-settings.json'), 'utf8'));
  const identities = [...scaled.stderr.matchAll(/SetCurrentProcessExplicitAppUserModelID L"([^"]*)"/g)].map((m) => m[1]);
  check(JSON.stringify(identities) === JSON.stringify([appIdentifier]),
    "start: the taskbar identity is the application identifier, the installer's shortcut's too", identities);
  // Closed in the same turn of the loop as the page loads: the start still
  // ends as a start, the close as a close.
  const closedAtOnce = await play('closed as the page loads', { steps: [{ do: 'close' }] });
  checkEnding(closedAtOnce);
  const at120 = probe(scaled, 'start');
  check(at120 && at120.dpi === 120 && at120.client[2] - at120.client[0] === scale(860, 120)
    && at120.client[3] - at120.client[1] === scale(640, 120), 'start: the content area is 860 x 640 scaled for 120 dpi',
  at120);
  checkEnding(scaled);

  const titleBarStarted = Date.now();
  await titleBar();
  console.log(`   (title bar: ${((Date.now() - titleBarStarted) / 1000).toFixed(1)} s)`);
}

// Wine never draws a title bar dark, so what the program asks of the
// window manager is read from a recording dwmapi.dll, which takes the place
// of Wine's in this prefix for ulmaren.exe alone (an override of that
// program's) and is in place for every run of the group.
const kMainWindowClass = 'UlmarenMainWindow';
const kDarkMode = 20; // DWMWA_USE_IMMERSIVE_DARK_MODE
async function installDwmRecorder() {
  await wine(['reg', 'add', 'HKCU\\Software\\Wine\\AppDefaults\\ulmaren.exe\\DllOverrides', '/v', 'dwmapi',
    '/t', 'REG_SZ', '/d', 'native', '/f']);
  copyFileSync(dwmRecorder, join(prefix, 'drive_c/windows/system32/dwmapi.dll'));
}

// What the apps' light or dark setting does to the title bar: at start, and
// as it changes while the program runs (Settings writes it, then broadcasts
// WM_SETTINGCHANGE "ImmersiveColorSet"; setting_change_probe does the same).
async function titleBar() {
  const darkCalls = (lines) => lines.filter((line) => line.attribute === kDarkMode);
  const onMainWindow = (lines) => lines.length > 0 && lines.every((line) => line.class === kMainWindowClass);
  const settingChange = (...args) => wine([settingChangeProbe, ...args]);

  // Dark at start, then changed both ways while it runs.
  await settingChange('apps', 'dark');
  const running = launch('title bar, dark at start', { steps: [{ do: 'probe', name: 'start' }] });
  const started = await recorded(running.recordFile, (line) => line.probe === 'start');
  const atStart = darkCalls(jsonLines(running.dwmFile));
  check(started && atStart.length > 0 && atStart[0].value === 1 && !atStart[0].visible && onMainWindow(atStart),
    'title bar: dark at start, the window is made dark before it is shown', atStart);

  // Each step: the setting change, then what the window was asked since the
  // step before. A broadcast returns once every window has handled it.
  const changes = [
    ['to light, announced', ['apps', 'light', 'broadcast', 'ImmersiveColorSet'], [0]],
    ['to dark, announced as another setting or none', ['apps', 'dark', 'broadcast', 'Environment', 'broadcast', '-'], []],
    ['announced', ['broadcast', 'ImmersiveColorSet'], [1]],
  ];
  for (const [what, args, want] of changes) {
    const before = darkCalls(jsonLines(running.dwmFile)).length;
    const probeRun = await settingChange(...args).then(() => null, (error) => error.stderr || String(error));
    const since = darkCalls(jsonLines(running.dwmFile)).slice(before);
    check(probeRun === null && JSON.stringify(since.map((line) => line.value)) === JSON.stringify(want)
      && (want.length === 0 || onMainWindow(since)),
    `title bar: ${what}, the window is asked ${want.length ? (want[0] ? 'dark' : 'light') : 'nothing'}`,
    { probe: probeRun, asked: since });
  }
  await settingChange('close', kMainWindowClass).catch((error) => check(false, 'title bar: closed', error.stderr));
  checkEnding(await running.done);

  // Light or no setting at all (before Windows 10 1809) at start: never dark.
  // Asking nothing is light too; the dark start above shows that the
  // recorder is in place.
  for (const setting of ['light', 'absent']) {
    await settingChange('apps', setting);
    const run = await play(`title bar, ${setting} at start`, { steps: [{ do: 'probe', name: 'start' }, { do: 'close' }] });
    check(darkCalls(run.dwm).every((line) => line.value === 0),
      `title bar: ${setting} at start, the window is never made dark`, run.dwm);
    checkEnding(run);
  }
}

// The Linux serving path's answer for `url`: status, headers, body.
function linuxAnswer(url) {
  const out = execFileSync(assetsTool, ['get', url], { maxBuffer: 64 * 1024 * 1024, stdio: ['ignore', 'pipe', 'ignore'] });
  const split = out.indexOf('\n\n');
  const head = out.subarray(0, split).toString('utf8').split('\n');
  return { status: Number(head[0].split(' ')[1]), headers: head.slice(1), body: out.subarray(split + 2) };
}

async function pageGroup() {
  // The group's prefix outlives it: the store starts empty, so that nothing a
  // run before this one stored is read as this run's.
  const { appIdentifier } = JSON.parse(readFileSync(join(dirname(dirname(assetsTool)), 'build-settings.json'), 'utf8'));
  rmSync(join(prefix, 'drive_c/users', userInfo().username, 'AppData/Local', appIdentifier, 'credentials'),
    { recursive: true, force: true });
  const files = execFileSync(assetsTool, ['list']).toString('utf8').split('\n').filter(Boolean);
  const hostile = ['/no-such-file.js', '/../../windows/win.ini', '/%2e%2e/%2e%2e/secret', '/a%2fb%2f..%2f..%2findex.html',
    '/index.html?x=1&y=%00', '/index.html#fragment', '/style.css?v=1#x', `/${'x'.repeat(100 * 1024)}`];
  const urls = [...files.map((file) => `${appOrigin}${file.startsWith('/') ? '' : '/'}${file}`),
    ...hostile.map((path) => `${appOrigin}${path}`)];
  const other = 'https://example.com/index.html';
  const page = `${appOrigin}/index.html`;
  const message = (id, op, key, value) => JSON.stringify(value === undefined ? { id, op, key } : { id, op, key, value });
  const first = await play('page', {
    steps: [
      ...urls.map((uri) => ({ do: 'request', uri })),
      { do: 'request', uri: other },
      { do: 'request', uri: other, past_filters: true },
      { do: 'message', source: page, text: message(1, 'set', 'ur_session', 'secret-1') },
      { do: 'message', source: page, text: message(2, 'get', 'ur_session') },
      { do: 'message', source: page, text: message(3, 'set', 'ur_gone', 'x') },
      { do: 'message', source: page, text: message(4, 'remove', 'ur_gone') },
      { do: 'message', source: page, text: message(5, 'get', 'ur_gone') },
      { do: 'wait', call: 'ICoreWebView2::PostWebMessageAsJson', count: 5 },
      // Another origin, not JSON, the wrong shape, 10 MB, not a string.
      { do: 'message', source: other, text: message(6, 'set', 'ur_foreign', 'x') },
      { do: 'message', source: `${appOrigin}.example.com/`, text: message(7, 'set', 'ur_foreign', 'x') },
      { do: 'message', source: page, text: 'not json at all' },
      { do: 'message', source: page, text: '{"op":"set","key":"ur_foreign","value":"x"}' },
      { do: 'message', source: page, text: '{"id":8,"op":"set","key":"ur_foreign","value":{"not":"text"}}' },
      { do: 'message', source: page, text: '[1,2,3]' },
      { do: 'message', source: page, text_of_length: 10 * 1024 * 1024 },
      { do: 'message', source: page, json: { id: 9, op: 'set', key: 'ur_foreign', value: 'x' } },
      { do: 'message', source: page, text: message(10, 'get', 'ur_foreign') },
      { do: 'wait', call: 'ICoreWebView2::PostWebMessageAsJson', count: 7 },
      { do: 'probe', name: 'settled', delay_ms: 500 },
      { do: 'close' },
    ],
  });
  checkEnding(first);

  // Serving: the same bytes, status and headers as the Linux path.
  const answers = raised(first, 'WebResourceRequested').filter((line) => !line.filtered_out);
  const mismatches = [];
  for (const url of urls) {
    const key = url.length <= 2048 ? 'uri' : 'uri_length';
    const got = answers.find((line) => (key === 'uri' ? line.uri === url : line.uri_length === url.length));
    const want = linuxAnswer(url);
    const body = got && got.response ? Buffer.from(got.response.body_base64, 'base64') : null;
    const headers = got && got.response ? got.response.headers.split('\r\n').filter(Boolean) : null;
    if (!got || !got.response || got.response.status !== want.status || !body.equals(want.body)
      || JSON.stringify(headers) !== JSON.stringify(want.headers)) {
      mismatches.push({ url: url.slice(0, 120), got: got && got.response && { status: got.response.status, headers },
        want: { status: want.status, headers: want.headers } });
    }
  }
  check(files.length > 5 && mismatches.length === 0,
    `serving: ${files.length} bundle files and ${hostile.length} other URLs answered as on Linux`, mismatches);
  const foreign = raised(first, 'WebResourceRequested').filter((line) => line.uri === other);
  check(foreign.length === 2 && foreign[0].filtered_out && foreign[1].response === null,
    'serving: requests of other origins are left alone', foreign);

  // Credential bridge.
  const replies = calls(first, 'ICoreWebView2::PostWebMessageAsJson').map((line) => JSON.parse(line.json));
  const reply = (id) => replies.find((r) => r.id === id);
  check(reply(1)?.ok && reply(2)?.value === 'secret-1' && reply(4)?.ok && reply(5)?.ok && reply(5)?.value === null,
    'credentials: write, read and remove reach the store', replies);
  check(!reply(6) && !reply(7) && !reply(9), 'credentials: no answer to another origin or a message that is not text',
    replies);
  check(reply(8) && reply(8).ok === false && reply(10)?.ok && reply(10).value === null,
    'credentials: a message of the wrong shape is refused and nothing is stored', replies);

  // Replies across navigations that leave the document in place: cancelled
  // by the guards, redirected away and cancelled, turned into a download,
  // failed. Each navigation starts before the reply can be delivered; only
  // one that commits (the last) replaces the document that asked.
  const around = (id, navigation) => ({ do: 'message', source: page, text: message(id, 'get', 'ur_session'),
    then: [{ do: 'navigate', ...navigation }] });
  const kept = await play('replies across navigations', {
    steps: [
      around(1, { uri: `${other}` }),
      around(2, { uri: `${appOrigin}/login`, redirect_to: `${other}` }),
      around(3, { uri: `${appOrigin}/rnnoise.wasm`, becomes: 'download' }),
      around(4, { uri: `${appOrigin}/index.html?offline`, becomes: 'failure' }),
      { do: 'wait', call: 'ICoreWebView2::PostWebMessageAsJson', count: 4 },
      around(5, { uri: `${appOrigin}/index.html` }),
      { do: 'probe', name: 'settled', delay_ms: 1000 },
      { do: 'close' },
    ],
  });
  checkEnding(kept);
  const keptReplies = calls(kept, 'ICoreWebView2::PostWebMessageAsJson').map((line) => JSON.parse(line.json).id);
  check(JSON.stringify(keptReplies) === '[1,2,3,4]',
    'credentials: a reply reaches the page after a navigation that did not replace it, never a new document',
    keptReplies);

  const second = await play('page again', {
    steps: [
      { do: 'message', source: page, text: message(1, 'get', 'ur_session') },
      { do: 'message', source: page, text: message(2, 'get', 'ur_foreign') },
      { do: 'wait', call: 'ICoreWebView2::PostWebMessageAsJson', count: 2 },
      { do: 'close' },
    ],
  });
  checkEnding(second);
  const again = calls(second, 'ICoreWebView2::PostWebMessageAsJson').map((line) => JSON.parse(line.json));
  check(again.find((r) => r.id === 1)?.value === 'secret-1' && again.find((r) => r.id === 2)?.value === null,
    'credentials: the value survives a second start, and nothing refused was stored', again);
}

async function failuresGroup() {
  const cases = [
    ['environment refused', { returns: { CreateCoreWebView2EnvironmentWithOptions: '0x80070005' } }],
    ['environment failed', { completes: { CreateCoreWebView2EnvironmentWithOptions: '0x80004005' } }],
    ['controller refused', { returns: { 'Environment::CreateCoreWebView2Controller': '0x80070057' } }],
    ['controller failed', { completes: { CreateCoreWebView2Controller: '0x8007000E' } }],
    ['filter refused', { returns: { 'ICoreWebView2::AddWebResourceRequestedFilter': '0x80070057' } }],
    ['serving handler refused', { returns: { 'ICoreWebView2::add_WebResourceRequested': '0x80004005' } }],
    ['message handler refused', { returns: { 'ICoreWebView2::add_WebMessageReceived': '0x80004005' } }],
    ['script refused', { returns: { 'ICoreWebView2::AddScriptToExecuteOnDocumentCreated': '0x80004005' } }],
    ['script failed', { completes: { AddScriptToExecuteOnDocumentCreated: '0x80004005' } }],
    ['navigation refused', { returns: { 'ICoreWebView2::Navigate': '0x80070057' } }],
    ['first navigation failed', { first_navigation: { success: false, status: 9 } }],
    ['environment never answers', { completes: { CreateCoreWebView2EnvironmentWithOptions: 'never' } }],
    ['controller never answers', { completes: { CreateCoreWebView2Controller: 'never' } }],
  ];
  for (const [what, scenario] of cases) {
    const run = await play(what, scenario, { limitMs: 120000 });
    checkFailedStart(run, what);
    console.log(`   (${what}: ${run.seconds.toFixed(1)} s)`);
  }
}

// The data folder as the program gave it to the runtime.
const dataFolder = (run) => calls(run, 'CreateCoreWebView2EnvironmentWithOptions')[0]?.data_folder;
const wallOf = (run, matches) => run.lines.find(matches)?.wall;

async function lifeGroup() {
  const close = [{ do: 'probe', name: 'running' }, { do: 'close' }];
  const browserExit = (run) => raised(run, 'BrowserProcessExited');
  const endedAt = (run) => ended(run)?.wall;

  // Late: the program ends only once the browser process has, and a start
  // right after it finds the profile free.
  const late = await play('browser process ends late', { browser_exit: { after_ms: 1500 }, steps: close });
  checkEnding(late);
  check(browserExit(late).length === 1 && browserExit(late)[0].wall <= endedAt(late),
    'browser exit: the program ends after BrowserProcessExited', late.lines.slice(-6));
  check(calls(late, 'Environment::remove_BrowserProcessExited').length === 1,
    'browser exit: the handler is removed once it has run');
  const reopened = await play('reopened at once', { steps: close });
  checkEnding(reopened);
  check(probe(reopened, 'running')?.shown, 'browser exit: a start right after the close opens its window');

  // Never, and twice: nothing hangs past the bound, nothing breaks.
  const never = await play('browser process never ends', { browser_exit: 'never', steps: close });
  checkEnding(never);
  const closedAt = wallOf(never, (line) => line.window_action === 'close');
  check(closedAt && endedAt(never) - closedAt < 8000,
    'browser exit: a browser process that never ends holds the program no longer than its bound',
    { closed_to_end_ms: endedAt(never) - closedAt });
  const twice = await play('browser process exit raised twice', { browser_exit: { after_ms: 200, times: 2 },
    steps: close });
  checkEnding(twice);

  // A second start while the first waits for its browser process: it takes
  // the profile over once that has ended, and is the one left running.
  const first = launch('first start, closing', { browser_exit: { after_ms: 2500 }, steps: close });
  const closing = await recorded(first.recordFile, (line) => line.window_action === 'close');
  const second = await play('second start meanwhile', { steps: close });
  const firstRun = await first.done;
  checkEnding(firstRun);
  checkEnding(second);
  const exitedAt = wallOf(firstRun, (line) => line.raise === 'BrowserProcessExited');
  const secondAsked = wallOf(second, (line) => line.call === 'CreateCoreWebView2EnvironmentWithOptions');
  check(closing && exitedAt && secondAsked >= exitedAt && probe(second, 'running')?.shown,
    'second start: it opens its window on the profile once the first browser process has ended',
    { exitedAt, secondAsked });
  check(dataFolder(firstRun) && dataFolder(firstRun) === dataFolder(second), 'second start: the same profile');

  // Creation failures: tried once more, unless the runtime says the folder
  // is in use with other options.
  const creations = (run) => [calls(run, 'CreateCoreWebView2EnvironmentWithOptions').length,
    calls(run, 'Environment::CreateCoreWebView2Controller').length];
  const retried = [
    ['environment refused once', { returns: { CreateCoreWebView2EnvironmentWithOptions: ['0x80070005', '0x0'] } }, [2, 1]],
    ['environment failed once', { completes: { CreateCoreWebView2EnvironmentWithOptions: ['0x80004005', '0x0'] } }, [2, 1]],
    ['controller refused once', { returns: { 'Environment::CreateCoreWebView2Controller': ['0x80070057', '0x0'] } }, [2, 2]],
    ['controller failed once', { completes: { CreateCoreWebView2Controller: ['0x8007000E', '0x0'] } }, [2, 2]],
  ];
  for (const [what, scenario, expected] of retried) {
    const run = await play(what, { ...scenario, steps: close });
    checkEnding(run);
    check(probe(run, 'running')?.shown && JSON.stringify(creations(run)) === JSON.stringify(expected),
      `${what}: tried again from a new environment, and the window opens`, creations(run));
  }
  const invalidState = '0x8007139F';
  const notRetried = [
    ['environment in use with other options', { completes: { CreateCoreWebView2EnvironmentWithOptions: invalidState } }, [1, 0]],
    ['controller in use with other options', { completes: { CreateCoreWebView2Controller: invalidState } }, [1, 1]],
    ['environment failing twice', { completes: { CreateCoreWebView2EnvironmentWithOptions: '0x80004005' } }, [2, 0]],
  ];
  for (const [what, scenario, expected] of notRetried) {
    const run = await play(what, scenario, { limitMs: 120000 });
    checkFailedStart(run, what);
    check(JSON.stringify(creations(run)) === JSON.stringify(expected), `${what}: tried ${expected[0]} time(s)`,
      creations(run));
  }

  // Placement: a second start brings the window forward without taking it
  // out of maximised or full screen; a DPI change in full screen keeps the
  // monitor covered, and leaving full screen gives the window its size at
  // the new DPI.
  const marks = [join(work, 'placement-1'), join(work, 'placement-2')];
  const placing = launch('placement', { steps: [
    { do: 'window', action: 'maximise' }, { do: 'probe', name: 'maximised', delay_ms: 300 },
    { do: 'wait', file: windowsPath(marks[0]) }, { do: 'probe', name: 'maximised, started again', delay_ms: 300 },
    { do: 'window', action: 'restore' }, { do: 'probe', name: 'windowed', delay_ms: 300 },
    { do: 'full_screen', on: true }, { do: 'probe', name: 'full screen', delay_ms: 300 },
    { do: 'wait', file: windowsPath(marks[1]) }, { do: 'probe', name: 'full screen, started again', delay_ms: 300 },
    { do: 'window', action: 'dpi_changed', dpi: 120 }, { do: 'probe', name: 'full screen at 120 dpi', delay_ms: 300 },
    { do: 'full_screen', on: false }, { do: 'probe', name: 'left full screen at 120 dpi', delay_ms: 300 },
    { do: 'close' },
  ] });
  for (const [index, name] of [[0, 'maximised'], [1, 'full screen']]) {
    await recorded(placing.recordFile, (line) => line.probe === name);
    const again = await play(`second start, ${name}`, {});
    check(again.status === 0 && calls(again, 'CreateCoreWebView2EnvironmentWithOptions').length === 0,
      `placement: a second start while ${name} hands over to the first`, { status: again.status });
    writeFileSync(marks[index], '');
  }
  const placed = await placing.done;
  checkEnding(placed);
  const at = (name) => probe(placed, name) ?? {};
  const size = (rect) => (rect ? [rect[2] - rect[0], rect[3] - rect[1]] : []);
  const covers = (line) => JSON.stringify(line.window) === JSON.stringify(line.monitor) && line.framed === false;
  check(at('maximised').maximised && at('maximised, started again').maximised,
    'placement: a maximised window stays maximised when a second start brings it forward', at('maximised, started again'));
  check(covers(at('full screen')) && covers(at('full screen, started again')),
    'placement: a full-screen window stays full screen when a second start brings it forward', at('full screen, started again'));
  check(covers(at('full screen at 120 dpi')), 'placement: at another DPI full screen still covers the monitor',
    at('full screen at 120 dpi'));
  const [width, height] = size(at('windowed').window);
  // (The screen, 1280 x 1024, bounds a window's size: 120 dpi keeps it inside.)
  const [leftWidth, leftHeight] = size(at('left full screen at 120 dpi').window);
  check(at('left full screen at 120 dpi').framed && Math.abs(leftWidth - width * 1.25) <= 1
    && Math.abs(leftHeight - height * 1.25) <= 1,
  'placement: leaving full screen at 120 dpi gives the window its size scaled for it',
  { windowed: at('windowed').window, left: at('left full screen at 120 dpi').window });

  // The browser process failing ends the program with the failure line, as
  // a failed start does.
  const browserFailed = await play('browser process failed', { steps: [{ do: 'probe', name: 'running' },
    { do: 'process_failed', kind: 0 }] });
  // (The update check's own line, that this build's service is not there,
  // may come first.)
  const failureLines = browserFailed.stderr.split('\n').filter((line) => line && !line.startsWith('ulmaren: update: '));
  check(browserFailed.status !== 0 && browserFailed.status !== 'SIGKILL' && failureLines.length === 1
    && failureLines[0].startsWith('error while running Ulmaren: '),
  'browser process failed: the program ends with a failure status and the failure line',
  { status: browserFailed.status, stderr: browserFailed.stderr });
  check(ended(browserFailed)?.held.length === 0, 'browser process failed: every object handed out is released');

  // A cold start slower than twenty seconds still opens the window.
  const slow = await play('slow cold start', { delays: { CreateCoreWebView2Controller: 25000 }, steps: close },
    { limitMs: 120000 });
  checkEnding(slow);
  check(probe(slow, 'running')?.shown, 'slow start: a runtime that takes 25 s still gets its window shown',
    slow.stderr);

  // A request of the app origin whose answer cannot be made fails instead of
  // going to the network; another origin that merely begins with the app
  // origin's text is not served.
  const lookalike = `${appOrigin}.example.com/index.html`;
  const unanswered = await play('a response that cannot be made', {
    returns: { 'Environment::CreateWebResourceResponse': ['0x8007000E', '0x0'] },
    steps: [{ do: 'request', uri: `${appOrigin}/main.js` }, { do: 'request', uri: lookalike, past_filters: true },
      ...close],
  });
  checkEnding(unanswered);
  const [startPage, script] = raised(unanswered, 'WebResourceRequested');
  check(startPage?.response?.status === 500 && script?.response?.status === 200,
    'serving: a response that cannot be made is answered with a failure, not left to the network',
    [startPage, script]);
  const foreign = raised(unanswered, 'WebResourceRequested').find((line) => line.uri === lookalike);
  check(foreign && foreign.response === null, 'serving: an origin that only begins like the app origin is not served',
    foreign);
}

// The push-to-talk key. The page's calls arrive as web messages; the key is
// typed by the injector, another program, mostly with a window of its own
// that has the focus. Windows' own names for the keys, so that the host's
// table is checked against them: [virtual-key code, extended].
const kKeys = { KeyA: ['0x41', '0'], KeyB: ['0x42', '0'], Enter: ['0x0D', '0'], NumpadEnter: ['0x0D', '1'] };
const toggleText = JSON.stringify({ ptt: 'toggle' });

function pushToTalkSteps() {
  const page = `${appOrigin}/index.html`;
  let posts = 0;
  const call = (message, options = {}) => {
    const steps = [{ do: 'message', source: page, text: JSON.stringify(message), ...options }];
    if (message.ptt === 'register' && options.source === undefined && options.top_level === undefined) {
      posts += 1;
      steps.push({ do: 'wait', call: 'ICoreWebView2::PostWebMessageAsJson', count: posts });
    }
    return steps;
  };
  const register = (code, options) => call({ ptt: 'register', code }, options);
  const enable = (enabled) => call({ ptt: 'enable', enabled });
  const unregister = () => call({ ptt: 'unregister' });
  // Each press is typed by its own run of the injector; the next step waits
  // for the toggles it should have brought.
  const press = (key, { actions = ['press'], toggles = 1, focusedWindow = true } = {}) => {
    posts += toggles;
    return [
      { do: 'inject', keys: [...(focusedWindow ? ['--focused-window'] : []), ...kKeys[key], ...actions] },
      { do: 'wait', call: 'ICoreWebView2::PostWebMessageAsJson', count: posts },
    ];
  };
  return { page, call, register, enable, unregister, press, posts: () => posts };
}

// Toggles delivered, attributed to the injection whose first press came
// last before them.
function togglesPerInjection(run) {
  const injections = run.lines.filter((line) => line.injected);
  const toggles = calls(run, 'ICoreWebView2::PostWebMessageAsJson').filter((line) => line.json === toggleText);
  const counts = injections.map(() => 0);
  const early = toggles.filter((toggle) => {
    const index = injections.findLastIndex((line) => line.down_us.length > 0 && line.down_us[0] <= toggle.wall_us);
    if (index < 0) return true;
    counts[index] += 1;
    return false;
  });
  return { injections, counts, early };
}

const registrations = (run) => calls(run, 'ICoreWebView2::PostWebMessageAsJson')
  .map((line) => JSON.parse(line.json)).filter((message) => message.ptt === 'registered').map((message) => message.ok);

async function keysGroup() {
  // What each press should bring, in order, with the calls before it.
  const s = pushToTalkSteps();
  const cases = [
    ['a press while the window itself has the focus', [...s.register('KeyA'), ...s.enable(true)],
      s.press('KeyA', { focusedWindow: false }), 1],
    ['a press while another program has the focus', [], s.press('KeyA'), 1],
    ['the key held for a second, with its repeats: one toggle', [], s.press('KeyA', { actions: ['hold=1000'] }), 1],
    ['two presses: two toggles', [], s.press('KeyA', { actions: ['press', 'sleep=150', 'press'], toggles: 2 }), 2],
    ['another key: nothing', [], s.press('KeyB', { toggles: 0 }), 0],
    ['a press while the window is minimised', [{ do: 'window', action: 'minimise' }], s.press('KeyA'), 1],
    ["Enter while the keypad's Enter is registered: nothing",
      [{ do: 'window', action: 'restore' }, ...s.register('NumpadEnter')], s.press('Enter', { toggles: 0 }), 0],
    ["the keypad's Enter", [], s.press('NumpadEnter'), 1],
    ['KeyB replaces it: the keypad Enter does nothing', [...s.register('KeyB')], s.press('NumpadEnter', { toggles: 0 }), 0],
    ['KeyB toggles', [], s.press('KeyB'), 1],
    ['disabled: nothing', [...s.enable(false)], s.press('KeyB', { toggles: 0 }), 0],
    ['enabled again', [...s.enable(true)], s.press('KeyB'), 1],
    ['unregistered: nothing', [...s.unregister()], s.press('KeyB', { toggles: 0 }), 0],
    ['registered again', [...s.register('KeyB')], s.press('KeyB'), 1],
  ];
  const run = await play('push-to-talk', {
    injector: windowsPath(keyInjector),
    steps: [...cases.flatMap(([, before, press]) => [...before, ...press]), { do: 'close' }],
  });
  checkEnding(run);
  const { injections, counts, early } = togglesPerInjection(run);
  check(injections.length === cases.length && injections.every((line) => line.status === 0),
    'push-to-talk: every press was typed', injections);
  check(early.length === 0, 'push-to-talk: no toggle before the first press', early);
  cases.forEach(([what, , , toggles], i) => {
    check(counts[i] === toggles, `push-to-talk: ${what} (${toggles} toggle${toggles === 1 ? '' : 's'})`,
      { toggles: counts[i], injection: injections[i] });
  });
  const elsewhere = injections.filter((line) => line.focused_program);
  check(elsewhere.length > 0 && elsewhere.every((line) => line.focused_program.focused),
    'push-to-talk: the injector\'s window had the focus, not the window', elsewhere);
  check(elsewhere.every((line) => line.focused_program.key_downs === line.down_us.length
    && line.focused_program.key_ups === line.down_us.length),
  'push-to-talk: the program with the focus received every press and release', elsewhere);
  check(injections[0] && injections[0].foreground, 'push-to-talk: the first press went to the window itself',
    injections[0]);
  check(JSON.stringify(registrations(run)) === JSON.stringify([true, true, true, true]),
    'push-to-talk: each registration of a known key reports true', registrations(run));
  const posted = calls(run, 'ICoreWebView2::PostWebMessageAsJson').map((line) => JSON.parse(line.json));
  check(posted.every((message) => message.ptt === 'toggle' || message.ptt === 'registered')
    && posted.every((message) => Object.keys(message).length === (message.ptt === 'toggle' ? 1 : 2)),
  'push-to-talk: the page hears nothing but bare toggles and registration outcomes', posted);

  await keysBadInput();
  await keysPageGoes();
}

// Calls that must change nothing, and a thousand calls in a row. Wine's hook
// channel shows each call of a keyboard hook: every key-down typed here
// reaches a hook only if one is installed, once per hook.
async function keysBadInput() {
  const s = pushToTalkSteps();
  const other = 'https://example.com/index.html';
  const badCodes = [5, null, { code: 'KeyA' }, ['KeyA'], '', 'x'.repeat(10 * 1024), 'NoSuchKey', 'keya', 'KeyA '];
  const cycles = 500;
  const steps = [
    ...s.register('KeyA', { source: other }),
    ...s.register('KeyA', { source: `${appOrigin}.example.com/index.html` }),
    ...s.register('KeyA', { top_level: false }),
    ...s.press('KeyA', { toggles: 0 }),
    ...badCodes.flatMap((code) => s.register(code)),
    { do: 'message', source: s.page, text: JSON.stringify({ ptt: 'register' }) },
    { do: 'message', source: s.page, text: JSON.stringify({ ptt: 'enable', enabled: 'yes' }) },
    { do: 'message', source: s.page, text: JSON.stringify({ ptt: 7 }) },
    ...s.press('KeyA', { toggles: 0 }),
    // A push-to-talk call that also looks like a credential call is only the
    // former.
    { do: 'message', source: s.page,
      text: JSON.stringify({ ptt: 'register', code: 'KeyA', id: 77, op: 'get', key: 'ur_session' }) },
    // A known key, then an unknown one: the known one is let go.
    ...s.register('KeyA'),
    ...s.register('NoSuchKey'),
    ...s.press('KeyA', { toggles: 0 }),
  ];
  // The bad codes', the register without a code, the call that looks like a
  // credential call too, the known key and the unknown one.
  const repliesBefore = badCodes.length + 4;
  for (let i = 0; i < cycles; i += 1) {
    steps.push({ do: 'message', source: s.page, text: JSON.stringify({ ptt: 'register', code: 'KeyA' }) });
    if (i < cycles - 1) steps.push({ do: 'message', source: s.page, text: JSON.stringify({ ptt: 'unregister' }) });
  }
  steps.push({ do: 'wait', call: 'ICoreWebView2::PostWebMessageAsJson', count: repliesBefore + cycles });
  let posts = repliesBefore + cycles + 1;
  steps.push({ do: 'inject', keys: [...kKeys.KeyA, 'press'] },
    { do: 'wait', call: 'ICoreWebView2::PostWebMessageAsJson', count: posts });
  steps.push({ do: 'message', source: s.page, text: JSON.stringify({ ptt: 'unregister' }) },
    { do: 'inject', keys: [...kKeys.KeyA, 'press'] }, { do: 'close' });
  const run = await play('push-to-talk, bad input', { injector: windowsPath(keyInjector), steps }, { wineDebug: '+hook' });
  checkEnding(run);
  const { counts, injections } = togglesPerInjection(run);
  check(injections.length === 5 && JSON.stringify(counts) === '[0,0,0,1,0]',
    'bad input: another origin, a subframe, a bad code, a known key replaced by an unknown one: no toggle; after '
    + `${2 * cycles - 1} calls one toggle per press, none after the last unregister`, { counts, injections });
  const frames = raised(run, 'frame WebMessageReceived');
  check(frames.length === 1 && !frames[0].host_listens_to_frames, "bad input: a subframe's call never reaches the host",
    frames);
  const outcomes = registrations(run);
  const wanted = [...badCodes.map(() => false), false, true, true, false, ...Array(cycles).fill(true)];
  check(JSON.stringify(outcomes) === JSON.stringify(wanted),
    'bad input: no reply to another origin or a subframe; false for every code that is not a known key\'s', outcomes);
  const credentialReplies = calls(run, 'ICoreWebView2::PostWebMessageAsJson').filter((line) => 'id' in JSON.parse(line.json));
  check(credentialReplies.length === 0, 'bad input: a push-to-talk call is never answered as a credential call',
    credentialReplies);
  const hookCalls = run.stderr.split('\n').filter((line) => /calling hook .* WH_KEYBOARD_LL code 0 wp 100 /.test(line));
  const installs = run.stderr.split('\n').filter((line) => /SetWindowsHookEx WH_KEYBOARD_LL/.test(line));
  check(hookCalls.length === 1 && installs.length > 0,
    'bad input: of five presses one reached a keyboard hook, once: one hook after the calls, none after the last '
    + 'unregister nor while nothing was registered', { hookCalls: hookCalls.length, installs: installs.length });
}

// A press on its way when the page reloads or the window closes.
async function keysPageGoes() {
  const s = pushToTalkSteps();
  const toggles = (run) => calls(run, 'ICoreWebView2::PostWebMessageAsJson').filter((line) => line.json === toggleText);
  // Wine's hook channel, as for the bad input: after the reload, no hook
  // until the page registers again.
  const run = await play('push-to-talk, the page goes', {
    injector: windowsPath(keyInjector),
    steps: [
      ...s.register('KeyA'),
      // Replaced by another key while it waits: not delivered.
      { do: 'inject', keys: [...kKeys.KeyA, 'press'], then: s.register('KeyB').slice(0, 1) },
      { do: 'wait', call: 'ICoreWebView2::PostWebMessageAsJson', count: 2 },
      // The same, with the old key still held: the new key's first press counts.
      { do: 'inject', keys: [...kKeys.KeyB, 'down'], then: s.register('KeyA').slice(0, 1) },
      { do: 'wait', call: 'ICoreWebView2::PostWebMessageAsJson', count: 3 },
      ...s.press('KeyA'),
      { do: 'inject', keys: [...kKeys.KeyB, 'up'] },
      { do: 'inject', keys: [...kKeys.KeyA, 'press'], then: [{ do: 'navigate', uri: s.page }] },
      ...s.press('KeyA', { toggles: 0 }),
      ...s.register('KeyA'),
      ...s.press('KeyA'),
      { do: 'close',
        during: [{ do: 'inject', keys: [...kKeys.KeyA, 'press'], then: [] }],
        after: [{ do: 'inject', keys: [...kKeys.KeyA, 'press'], then: [] }] },
    ],
  }, { wineDebug: '+hook' });
  checkEnding(run);
  const queued = run.lines.filter((line) => line.injected && 'press_was_queued' in line);
  // The last, once the window is destroyed, finds the one before still
  // queued; the hook's calls below show that it reached none.
  check(queued.length === 5 && queued.slice(0, 4).every((line) => line.press_was_queued),
    'the page goes: the presses were waiting in the queue as their key was replaced or the page went', queued);
  const reload = run.lines.findIndex((line) => line.raise === 'NavigationStarting' && line.from_page);
  const closing = run.lines.findIndex((line) => line.closing);
  const { counts } = togglesPerInjection(run);
  check(reload > 0 && JSON.stringify(counts) === '[0,0,1,0,0,0,1,0,0]',
    'the page goes: a press waiting as its key is replaced or the page reloads is not delivered, a new key counts '
    + 'from its first press, the reloaded page has no key until it registers one, then its presses arrive', counts);
  const hookCalls = run.stderr.split('\n').filter((line) => /calling hook .* WH_KEYBOARD_LL code 0 wp 100 /.test(line));
  check(hookCalls.length === 6,
    'the page goes: of eight key-downs, the one after the reload and the one after the window was destroyed reached no '
    + 'keyboard hook',
    { hookCalls: hookCalls.length });
  const afterClose = run.lines.slice(closing).filter((line) => line.call === 'ICoreWebView2::PostWebMessageAsJson');
  check(closing > 0 && afterClose.length === 0 && toggles(run).length === 2,
    'the page goes: a press waiting as the window closes reaches nothing', afterClose);
}

async function main() {
  if (group === 'window') await windowGroup();
  else if (group === 'page') await pageGroup();
  else if (group === 'failures') await failuresGroup();
  else if (group === 'life') await lifeGroup();
  else if (group === 'keys') await keysGroup();
  else throw new Error(`unknown group ${group}`);
  if (failures > 0) console.error(`${failures} check(s) failed`);
  // The X server is a child of this process: without an explicit exit it
  // would keep it alive.
  process.exit(failures > 0 ? 1 : 0);
}

await main();
