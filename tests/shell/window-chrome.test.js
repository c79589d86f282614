// The shipped executable's window shows the page and nothing else, proved from
// its pixels against the same page rendered alone (headless, no browser
// chrome): at the login screen, after a sign-in (no password-save bubble) and
// after joining the voice channel with a microphone present (Chromium's fake
// capture device; no permission bubble). Runs on an Xvfb display of its own
// with the local service on the build's port.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { buildDir } from '../browser/harness.js';
import { launchBrowser, openMember, signIn, startLocalService } from '../browser/session-fixture.js';

const run = promisify(execFile);
const WIDTH = 860;
const HEIGHT = 640;
const WAIT_MS = 120000;
// Chromium's bubbles and bars are light; the page is dark. A block this bright
// in the window that the page alone does not have is browser chrome.
const BRIGHT = 200;
const BLOCK = 16;

const work = mkdtempSync(join(tmpdir(), 'ulmaren-window-chrome-'));
let xvfb;
let display;
let service;
let browser;
let shell;
let shellStderr = '';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, condition, timeout = WAIT_MS) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}\n--- ulmaren's standard error:\n${shellStderr}`);
    if (shell && shell.exitCode !== null) throw new Error(`ulmaren ended while waiting for ${what}:\n${shellStderr}`);
    await sleep(250);
  }
}

function x(cmd, args) {
  return run(cmd, args, { env: { ...process.env, DISPLAY: display }, encoding: 'buffer', maxBuffer: 64 << 20 });
}

/** Raw RGB pixels of an X window. */
async function windowPixels(id) {
  const { stdout } = await x('import', ['-window', id, '-depth', '8', 'rgb:-']);
  return stdout;
}

/** Raw RGB pixels of a PNG screenshot. */
async function pngPixels(png) {
  const file = join(work, 'alone.png');
  writeFileSync(file, png);
  const { stdout } = await run('convert', [file, '-depth', '8', 'rgb:-'], { encoding: 'buffer', maxBuffer: 64 << 20 });
  return stdout;
}

/** Mean absolute difference per channel over rows [top, bottom) of two frames. */
function rowsDifference(a, b, top, bottom) {
  let sum = 0;
  for (let i = top * WIDTH * 3; i < bottom * WIDTH * 3; i++) sum += Math.abs(a[i] - b[i]);
  return sum / ((bottom - top) * WIDTH * 3);
}

/** Mean absolute difference per channel inside a rectangle. */
function rectDifference(a, b, r) {
  let sum = 0;
  let n = 0;
  for (let y = Math.max(0, r.y); y < Math.min(HEIGHT, r.y + r.height); y++) {
    for (let xx = Math.max(0, r.x); xx < Math.min(WIDTH, r.x + r.width); xx++) {
      for (let c = 0; c < 3; c++) {
        const i = (y * WIDTH + xx) * 3 + c;
        sum += Math.abs(a[i] - b[i]);
        n++;
      }
    }
  }
  return sum / n;
}

/** The 16 x 16 blocks whose mean brightness is above BRIGHT, as "x,y". */
function brightBlocks(frame) {
  const found = [];
  for (let by = 0; by + BLOCK <= HEIGHT; by += BLOCK) {
    for (let bx = 0; bx + BLOCK <= WIDTH; bx += BLOCK) {
      let sum = 0;
      for (let y = by; y < by + BLOCK; y++) {
        for (let xx = bx; xx < bx + BLOCK; xx++) {
          const i = (y * WIDTH + xx) * 3;
          sum += (frame[i] + frame[i + 1] + frame[i + 2]) / 3;
        }
      }
      if (sum / (BLOCK * BLOCK) > BRIGHT) found.push(`${bx},${by}`);
    }
  }
  return found;
}

async function findWindow() {
  try {
    const { stdout } = await x('xdotool', ['search', '--name', '^Ulmaren$']);
    return stdout.toString().trim().split('\n')[0] || null;
  } catch {
    return null;
  }
}

async function geometry(id) {
  const { stdout } = await x('xdotool', ['getwindowgeometry', '--shell', id]);
  return Object.fromEntries(stdout.toString().trim().split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
}

async function clickAt(id, point) {
  await x('xdotool', ['mousemove', '--window', id, String(Math.round(point.x)), String(Math.round(point.y)), 'click', '1']);
}

const centre = (r) => ({ x: r.x + r.width / 2, y: r.y + r.height / 2 });

before(async () => {
  // Xvfb picks a free display and writes its number to fd 3.
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.on('exit', () => reject(new Error('Xvfb ended')));
  });
  service = await startLocalService([
    { login: 'alice', password: 'pw' },
    { login: 'bob', password: 'pw' },
  ]);
  browser = await launchBrowser();
});

after(async () => {
  if (shell && shell.exitCode === null) {
    shell.kill('SIGTERM');
    await new Promise((r) => shell.once('exit', r));
  }
  await browser?.close();
  await service?.stop();
  xvfb?.kill();
  rmSync(work, { recursive: true, force: true });
});

test('the window shows the page alone: no infobar, no password offer, no microphone prompt', { timeout: 6 * 60000 }, async () => {
  // The page alone, as a member who signs in and joins.
  const alone = await openMember(browser, { probe: false });
  const loginAlone = await pngPixels(await alone.page.screenshot());
  const rects = await alone.page.evaluate(() => {
    const rect = (id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    };
    return { login: rect('login-input'), password: rect('password-input') };
  });
  await signIn(alone.page, 'bob', 'pw');
  const mainAlone = await pngPixels(await alone.page.screenshot());
  if (!(await alone.page.isVisible('#ch-voice-join'))) {
    rects.server = await alone.page.evaluate(() => {
      const r = document.getElementById('btn-server').getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    });
    await alone.page.click('#btn-server');
  }
  rects.voice = await alone.page.evaluate(() => {
    const r = document.getElementById('ch-voice-join').getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });
  await alone.page.click('#ch-voice-join');
  await alone.page.waitForFunction(() => document.getElementById('voice-bar').style.display !== 'none', null, { timeout: WAIT_MS });
  rects.voiceBar = await alone.page.evaluate(() => {
    const r = document.getElementById('voice-bar').getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });
  await alone.page.waitForTimeout(1000);  // the bar's entry transition
  const callAlone = await pngPixels(await alone.page.screenshot());
  for (const [name, frame] of Object.entries({ loginAlone, mainAlone, callAlone })) {
    assert.deepEqual(brightBlocks(frame), [], `the page alone has no bright block (${name}); this test relies on a dark page`);
  }

  // The shipped executable, with a microphone present and no answer given
  // for it: the fake capture device, never the fake permission prompt.
  const chromium = join(work, 'chromium-with-microphone');
  writeFileSync(chromium, '#!/bin/sh\nexec /usr/lib/chromium/chromium --use-fake-device-for-media-stream "$@"\n');
  chmodSync(chromium, 0o755);
  const home = join(work, 'home');
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: join(home, 'data'), ULMAREN_CHROMIUM: chromium };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.WAYLAND_DISPLAY;
  shell = spawn(join(buildDir(), 'bin', 'ulmaren'), [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  shell.stderr.on('data', (d) => { shellStderr += d; });

  const id = await until('the window', findWindow);
  await until('an 860 x 640 window', async () => {
    const g = await geometry(id);
    return g.WIDTH === WIDTH && g.HEIGHT === HEIGHT;
  }, 30000);

  // Login screen: the top rows (where Chromium puts its infobars) are the page's own.
  let frame;
  await until('the login screen', async () => {
    frame = await windowPixels(id);
    return frame.length === WIDTH * HEIGHT * 3 && rowsDifference(frame, loginAlone, 0, HEIGHT) < 6;
  });
  assert.ok(rowsDifference(frame, loginAlone, 0, 60) < 4, `top rows differ from the page alone by ${rowsDifference(frame, loginAlone, 0, 60)}`);
  assert.deepEqual(brightBlocks(frame), [], 'bright blocks on the login screen');

  // Sign in by typing, as a user does.
  await clickAt(id, centre(rects.login));
  await x('xdotool', ['type', '--delay', '40', 'alice']);
  await clickAt(id, centre(rects.password));
  await x('xdotool', ['type', '--delay', '40', 'pw']);
  await x('xdotool', ['key', 'Return']);
  await until('the main screen', async () => {
    frame = await windowPixels(id);
    return rowsDifference(frame, mainAlone, 0, HEIGHT) < 12;
  });
  // A password-save bubble opens within moments of the sign-in; give it time to.
  await sleep(4000);
  frame = await windowPixels(id);
  assert.deepEqual(brightBlocks(frame), [], 'a bubble covers the page after the sign-in');

  // Join the voice channel: it must go through without a question.
  if (rects.server) await clickAt(id, centre(rects.server));
  await sleep(500);
  await clickAt(id, centre(rects.voice));
  await until('the voice bar of a joined call', async () => {
    frame = await windowPixels(id);
    return rectDifference(frame, callAlone, rects.voiceBar) < 20;
  }, 60000);
  await sleep(2000);
  frame = await windowPixels(id);
  assert.deepEqual(brightBlocks(frame), [], 'a bubble covers the page after joining the voice channel');
  await alone.context.close();
});
