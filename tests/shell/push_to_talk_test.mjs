// Push-to-talk from another program: the real executable under Xvfb (run
// through with_session.sh --keyring --display) with a fake microphone that
// speaks, in a call on the local service with a second member in a browser of
// its own. Another X client's window (xev) has the focus while keys are typed
// through XTEST by xdotool; what counts is what the second member sees on the
// member's tile, the service's mute-status frames, and that the focused window
// still received every key.
//
//   node push_to_talk_test.mjs PROGRAM CHROMIUM BUILD_DIR
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { connectPage, eventually, launchShell, searchWindows, sleep } from './window_page.mjs';

const [program, chromium, buildDir] = process.argv.slice(2);
if (!buildDir) {
  console.error('usage: push_to_talk_test.mjs PROGRAM CHROMIUM BUILD_DIR');
  process.exit(2);
}
// The browser fixtures read the build's settings from here.
process.env.ULMAREN_BUILD_DIR = buildDir;
const { joinByClick, launchCallBrowser, makeSpeechFixture, openCallMember, startLocalService, tileIcons } =
  await import('../browser/calls-fixture.js');
const { buildSettings } = await import('../browser/harness.js');

const run = promisify(execFile);
const Q_KEYCODE = 24; // the X keycode of KeyQ: evdev 16 + 8
// After a press that must change nothing, the page has had this long to do
// so: the key has already reached the focused window, and the shell is sent
// the key by the same server in the same moment.
const QUIET_MS = 600;

const xdotool = (...args) => run('xdotool', args);

function check(ok, what) {
  if (!ok) throw new Error(what);
}

/** A window of another X client holding the focus, counting the KeyPress events it receives by keycode. */
async function startFocusWindow() {
  const xev = spawn('stdbuf', ['-oL', 'xev', '-name', 'ptt-other-program', '-geometry', '300x200+1200+700', '-event', 'keyboard'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const presses = new Map();
  let text = '';
  xev.stdout.on('data', (chunk) => {
    text += chunk;
    for (;;) {
      const match = /KeyPress event[^]*?keycode (\d+) /.exec(text);
      if (!match) break;
      presses.set(Number(match[1]), (presses.get(Number(match[1])) ?? 0) + 1);
      text = text.slice(match.index + match[0].length);
    }
  });
  const id = await eventually('the other program\'s window', 20, async () =>
    (await xdotool('search', '--name', '^ptt-other-program$').catch(() => ({ stdout: '' }))).stdout.trim().split('\n')[0],
  );
  return {
    presses: (keycode) => presses.get(keycode) ?? 0,
    focus: () => xdotool('windowfocus', '--sync', id),
    stop: () => xev.kill(),
  };
}

const work = mkdtempSync(join(tmpdir(), 'ulmaren-ptt-'));
const speech = makeSpeechFixture();
let service;
let browser;
let shell;
let ended;
let stderrOf = () => '';
let cdp;
let other;
let status = 0;
try {
  service = await startLocalService([
    { login: 'alice', password: 'pw' },
    { login: 'bob', password: 'pw' },
  ]);
  browser = await launchCallBrowser(speech.file);

  const launched = launchShell(program, chromium, work, [
    '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${speech.file}`,
    '--disable-features=WebRtcHideLocalIpsWithMdns',
  ]);
  shell = launched.child;
  ended = launched.ended;
  stderrOf = launched.stderr;
  const port = await launched.devToolsPort();
  cdp = await connectPage(port, buildSettings().appOrigin);
  const warnings = [];
  cdp.on('Runtime.consoleAPICalled', (p) => {
    if (p.type === 'warning') warnings.push(p.args.map((a) => a.value ?? a.description).join(' '));
  });
  await cdp.send('Runtime.enable');

  const [shellWindow] = await searchWindows('--onlyvisible', '--class', '^Ulmaren$');
  check(shellWindow, 'the program shows no window');
  const focusShell = async () => {
    await xdotool('windowfocus', '--sync', shellWindow);
    await eventually('the shell\'s page to have the focus', 10, () => cdp.evaluate('document.hasFocus()'));
  };
  const setCheckbox = (id, checked) =>
    cdp.evaluate(`(() => {
      const box = document.getElementById(${JSON.stringify(id)});
      box.checked = ${checked};
      box.dispatchEvent(new Event('change', { bubbles: true }));
    })()`);
  const aliceMuted = () => cdp.evaluate(`document.getElementById('mute-btn').classList.contains('vc-muted')`);
  const captureKey = async (key) => {
    await cdp.evaluate(`document.getElementById('ptt-key-capture').click()`);
    await focusShell();
    await xdotool('key', key);
    await eventually(`the capture of ${key}`, 10, () =>
      cdp.evaluate(`!document.getElementById('ptt-key-capture').classList.contains('capturing')`),
    );
    return cdp.evaluate(`localStorage.getItem('ur_ptt_key')`);
  };

  // Alice signs in in the shell's window.
  await eventually('the login screen', 60, () =>
    cdp.evaluate(`document.readyState === 'complete' && getComputedStyle(document.getElementById('login-screen')).display !== 'none'`),
  );
  await cdp.click('login-input');
  await cdp.type('alice');
  await cdp.click('password-input');
  await cdp.type('pw');
  await cdp.click('login-btn');
  await eventually('the main screen', 30, () =>
    cdp.evaluate(`getComputedStyle(document.getElementById('main-screen')).display !== 'none'`),
  );

  // Push-to-talk on, toggle mode, a key captured in the window.
  await setCheckbox('settings-ptt-enabled', true);
  await setCheckbox('ptt-mode-toggle', true);
  check((await captureKey('q')) === 'KeyQ', 'the captured key is not KeyQ');

  // Both in the call; alice starts muted.
  await cdp.evaluate(`document.getElementById('btn-server').click(); document.getElementById('ch-voice-join').click()`);
  const bob = await openCallMember(browser, service, 'bob');
  await joinByClick(bob);
  const bobSeesAlice = async (muted, what) => {
    await eventually(what, 30, async () => (await tileIcons(bob.page, 'alice'))?.mute === muted);
  };
  await bobSeesAlice(true, 'alice muted on bob\'s tile at the call\'s start');
  check(await aliceMuted(), 'alice did not start muted');

  const muteFrames = () => service.sentBy('alice', 'mute-status').map((m) => m.muted);
  const framesAfter = async (before, expected, what) => {
    await eventually(what, 20, () => muteFrames().length >= before + expected.length);
    await sleep(QUIET_MS);
    const got = muteFrames().slice(before);
    check(JSON.stringify(got) === JSON.stringify(expected), `${what}: mute-status frames ${JSON.stringify(got)}, expected ${JSON.stringify(expected)}`);
  };

  // Another program has the focus.
  other = await startFocusWindow();
  await other.focus();
  await eventually('the shell\'s page to lose the focus', 10, async () => !(await cdp.evaluate('document.hasFocus()')));

  // The key, pressed in the other program, unmutes; pressed again, mutes.
  let before = muteFrames().length;
  await xdotool('key', 'q');
  await bobSeesAlice(false, 'alice unmuted on bob\'s tile after the first press');
  await framesAfter(before, [false], 'the first press');
  // At least: a busy machine may hold a tap down past the server's repeat delay.
  check(other.presses(Q_KEYCODE) >= 1, `the focused window received ${other.presses(Q_KEYCODE)} of 1 presses`);
  before = muteFrames().length;
  await xdotool('key', 'q');
  await bobSeesAlice(true, 'alice muted on bob\'s tile after the second press');
  await framesAfter(before, [true], 'the second press');
  check(other.presses(Q_KEYCODE) >= 2, `the focused window received ${other.presses(Q_KEYCODE)} of 2 presses`);
  console.log('toggle mode: each press elsewhere toggles once, and the focused window keeps the key');

  // Held for two seconds, with the server's auto-repeat: one toggle.
  before = muteFrames().length;
  const tapped = other.presses(Q_KEYCODE);
  await xdotool('keydown', 'q');
  await sleep(2000);
  // The X server's own repeat reaches other clients only; a keyboard that
  // repeats by itself sends presses of a key already down.
  await xdotool('keydown', 'q');
  await xdotool('keyup', 'q');
  await bobSeesAlice(false, 'alice unmuted on bob\'s tile after the held press');
  await framesAfter(before, [false], 'the held key');
  check(other.presses(Q_KEYCODE) > tapped + 1, `the held key reached the focused window only ${other.presses(Q_KEYCODE) - tapped} times; no repeat to ignore`);
  console.log('toggle mode: a key held for 2 s toggles once');

  // Hold mode: the key pressed elsewhere changes nothing.
  await setCheckbox('ptt-mode-hold', true);
  before = muteFrames().length;
  const seen = other.presses(Q_KEYCODE);
  await xdotool('key', 'q');
  await eventually('the key at the other program', 10, () => other.presses(Q_KEYCODE) > seen);
  await framesAfter(before, [], 'a press elsewhere in hold mode');
  check(!(await aliceMuted()), 'a press elsewhere in hold mode changed the mute state');
  console.log('hold mode: a press elsewhere changes nothing');

  // An unknown code: the page's warning, and no key toggles any more.
  await setCheckbox('ptt-mode-toggle', true);
  check((await captureKey('XF86AudioRaiseVolume')) === 'AudioVolumeUp', 'the captured key is not AudioVolumeUp');
  await eventually('the registration warning', 10, () =>
    warnings.some((w) => w.startsWith('[PTT] registration failed for:') && w.includes('AudioVolumeUp')),
  );
  await other.focus();
  before = muteFrames().length;
  for (const key of ['q', 'XF86AudioRaiseVolume']) await xdotool('key', key);
  await eventually('the keys at the other program', 10, () => other.presses(Q_KEYCODE) > seen + 1);
  await framesAfter(before, [], 'presses after a failed registration');
  console.log('an unknown code: the warning, and nothing toggles');

  // Hold mode: the key down in the window, then the focus moves away: muted.
  await setCheckbox('ptt-mode-hold', true);
  check((await captureKey('q')) === 'KeyQ', 'the captured key is not KeyQ');
  if (!(await aliceMuted())) await xdotool('key', 'q');
  await eventually('alice muted in hold mode', 10, aliceMuted);
  await bobSeesAlice(true, 'alice muted on bob\'s tile in hold mode');
  before = muteFrames().length;
  await xdotool('keydown', 'q');
  await bobSeesAlice(false, 'alice unmuted on bob\'s tile with the key held in the window');
  await other.focus();
  await bobSeesAlice(true, 'alice muted on bob\'s tile once the focus left with the key held');
  await xdotool('keyup', 'q');
  await framesAfter(before, [false, true], 'the key held as the focus left');
  check(await aliceMuted(), 'alice is not muted after the focus left');
  console.log('hold mode: the focus leaving with the key held mutes at once');

  cdp.close();
  cdp = null;
  shell.kill('SIGTERM');
  const { code, signal } = await ended;
  shell = null;
  if (code !== 0) throw new Error(`the program ended with ${signal ?? `status ${code}`}`);
  console.log('push-to-talk test passed');
} catch (err) {
  console.error(`FAIL: ${err.message}`);
  if (stderrOf()) console.error(`--- the program's standard error:\n${stderrOf()}`);
  status = 1;
} finally {
  cdp?.close();
  other?.stop();
  if (shell) {
    shell.kill('SIGTERM');
    await Promise.race([ended, sleep(15000)]);
  }
  await browser?.close();
  await service?.stop();
  speech.cleanup();
  rmSync(work, { recursive: true, force: true });
}
process.exit(status);
