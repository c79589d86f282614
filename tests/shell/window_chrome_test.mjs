// The window shows the page and nothing of the browser's own, proved from
// pixels: the real executable under Xvfb (run through with_session.sh
// --keyring --display) against the local service, where what the X server
// shows of the window is compared, in 32 x 32 blocks, with the page as the
// browser renders it alone (DevTools' Page.captureScreenshot). Checked on the
// login screen (no bar above the page), after a sign-in as a demo member (no
// offer to save the password) and in the voice channel with a microphone
// present (no permission question).
//
//   node window_chrome_test.mjs PROGRAM CHROMIUM BUILD_DIR SHOTS_DIR
//
// The browser is started through a wrapper that adds only what the test
// needs: a fake capture device standing in for a microphone (playing
// silence, so that nothing in the page moves with the sound) and a DevTools
// port to drive the page and take its picture.
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { startService } from '../../service/server.js';
import { connectPage, eventually, launchShell, searchWindows, sleep } from './window_page.mjs';

const run = promisify(execFile);
const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const [program, chromium, buildDir, shots] = process.argv.slice(2);
if (!shots) {
  console.error('usage: window_chrome_test.mjs PROGRAM CHROMIUM BUILD_DIR SHOTS_DIR');
  process.exit(2);
}

const BLOCK = 32;
// Mean absolute difference per colour channel (0-255) a block may show: text
// and gradients are drawn alike both ways; anything of the browser's own over
// the page differs by far more.
const BLOCK_TOLERANCE = 6;
// Chromium shows its offers and questions a moment after what prompts them.
const SETTLE_MS = 3000;
const MEMBER = { login: 'alice', password: 'alice-dev' };

/** A WAV file of silence, for the fake microphone. */
function silence(seconds) {
  const rate = 48000;
  const data = rate * 2 * seconds;
  const wav = Buffer.alloc(44 + data);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + data, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20); // PCM
  wav.writeUInt16LE(1, 22); // mono
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(data, 40);
  return wav;
}

/** A picture file as {width, height, pixels} with raw RGB pixels. */
async function picture(file) {
  const { stdout } = await run('identify', ['-format', '%w %h', file]);
  const [width, height] = stdout.trim().split(' ').map(Number);
  const raw = await run('convert', [file, '-alpha', 'off', '-depth', '8', 'rgb:-'], {
    encoding: 'buffer',
    maxBuffer: 64 << 20,
  });
  return { width, height, pixels: raw.stdout };
}

/** Geometry of the program's one visible window. */
async function windowGeometry() {
  const ids = await searchWindows('--onlyvisible', '--class', '^Ulmaren$');
  if (ids.length !== 1) throw new Error(`${ids.length} windows of class Ulmaren`);
  const info = (await run('xwininfo', ['-id', ids[0]])).stdout;
  const field = (name) => Number(new RegExp(`${name}:\\s*(-?\\d+)`).exec(info)[1]);
  return {
    x: field('Absolute upper-left X'),
    y: field('Absolute upper-left Y'),
    width: field('Width'),
    height: field('Height'),
  };
}

/**
 * Blocks in which what the screen shows differs from the page's own
 * rendering, each as {x, y, diff}, over the area both pictures cover from
 * their top left corners.
 */
function differingBlocks(screen, page) {
  const width = Math.min(screen.width, page.width);
  const height = Math.min(screen.height, page.height);
  const out = [];
  for (let by = 0; by < height; by += BLOCK) {
    for (let bx = 0; bx < width; bx += BLOCK) {
      let sum = 0;
      let count = 0;
      for (let y = by; y < Math.min(by + BLOCK, height); y++) {
        for (let x = bx; x < Math.min(bx + BLOCK, width); x++) {
          const i = (y * screen.width + x) * 3;
          const j = (y * page.width + x) * 3;
          for (let c = 0; c < 3; c++) sum += Math.abs(screen.pixels[i + c] - page.pixels[j + c]);
          count += 3;
        }
      }
      const diff = sum / count;
      if (diff > BLOCK_TOLERANCE) out.push({ x: bx, y: by, diff: Math.round(diff * 10) / 10 });
    }
  }
  return out;
}

/**
 * One comparison of the window on screen with the page rendered alone. The
 * page may move between the two pictures (a caret blinks), so a differing
 * comparison is taken again, for a while; what the browser lays over the page
 * stays and keeps differing.
 */
async function expectOnlyThePage(cdp, work, when) {
  const screenFile = join(work, 'screen.png');
  const pageFile = join(work, 'page.png');
  const deadline = Date.now() + 15000;
  let last;
  for (;;) {
    const win = await windowGeometry();
    const { data } = await cdp.send('Page.captureScreenshot', { format: 'png' });
    writeFileSync(pageFile, Buffer.from(data, 'base64'));
    await run('import', ['-window', 'root', '-crop', `${win.width}x${win.height}+${win.x}+${win.y}`, '+repage', screenFile]);
    const page = await picture(pageFile);
    const blocks = differingBlocks(await picture(screenFile), page);
    const sameSize = page.width === win.width && page.height === win.height;
    if (sameSize && blocks.length === 0) {
      console.log(`${when}: the window shows the page alone (${win.width}x${win.height})`);
      return;
    }
    const top = blocks.filter((b) => b.y === 0).length;
    last =
      (sameSize ? '' : `the page is ${page.width}x${page.height} of a ${win.width}x${win.height} window; `) +
      `${blocks.length} blocks differ from the page (${top} in the top row)` +
      (blocks.length ? `: ${blocks.slice(0, 8).map((b) => `${b.x},${b.y}: ${b.diff}`).join('; ')}` : '');
    if (Date.now() > deadline) {
      const stem = when.replace(/[^a-z]+/gi, '-');
      mkdirSync(shots, { recursive: true });
      writeFileSync(join(shots, `${stem}-screen.png`), readFileSync(screenFile));
      writeFileSync(join(shots, `${stem}-page.png`), readFileSync(pageFile));
      throw new Error(`${when}: ${last} (pictures in ${shots}/${stem}-*.png)`);
    }
    await sleep(300);
  }
}

const work = mkdtempSync(join(tmpdir(), 'ulmaren-chrome-'));
const settings = JSON.parse(readFileSync(join(buildDir, 'build-settings.json'), 'utf8'));
let service;
let shell;
let ended;
let launched;
let cdp;
let status = 0;
try {
  service = await startService({
    port: Number(new URL(settings.server).port),
    accountsFile: join(repoRoot, 'service', 'demo-accounts.json'),
    origins: [settings.appOrigin],
  });

  const wav = join(work, 'silence.wav');
  writeFileSync(wav, silence(2));
  launched = launchShell(program, chromium, work, [
    '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${wav}`,
  ]);
  shell = launched.child;
  ended = launched.ended;
  const port = await launched.devToolsPort();
  cdp = await connectPage(port, settings.appOrigin);

  // (a) The login screen, fonts and all, fills the window from its top row.
  await eventually('the login screen', 60, () =>
    // The page target is listed from the window's start, with its empty
    // first document in it until the start page has loaded.
    cdp.evaluate(`((login) => document.readyState === 'complete' && document.fonts.status === 'loaded' &&
      login !== null && getComputedStyle(login).display !== 'none')(document.getElementById('login-screen'))`),
  );
  await sleep(SETTLE_MS);
  await expectOnlyThePage(cdp, work, 'login screen');

  // The program serves its page with the headers of the embedded table, as
  // the assets tool prints them: its content policy first of all.
  const assetsTool = join(buildDir, 'bin', 'ulmaren-assets');
  const { stdout: listed } = await run(assetsTool, ['get', `${settings.appOrigin}/index.html`], {
    maxBuffer: 64 * 1024 * 1024,
  });
  const expected = Object.fromEntries(
    listed
      .split(/\r?\n\r?\n/)[0]
      .split(/\r?\n/)
      .slice(1)
      .map((line) => [line.slice(0, line.indexOf(':')).toLowerCase(), line.slice(line.indexOf(':') + 1).trim()]),
  );
  const served = await cdp.evaluate(`fetch('/index.html', { cache: 'no-store' }).then((r) =>
    Object.fromEntries(${JSON.stringify(Object.keys(expected))}.map((name) => [name, r.headers.get(name)])))`);
  if (!expected['content-security-policy']) {
    throw new Error(`the assets tool printed no content policy:\n${listed.slice(0, 2000)}`);
  }
  if (JSON.stringify(served) !== JSON.stringify(expected)) {
    throw new Error(`the page is served with ${JSON.stringify(served)}, not ${JSON.stringify(expected)}`);
  }

  // (b) A sign-in typed into the form, which Chromium would offer to save.
  await cdp.click('login-input');
  await cdp.type(MEMBER.login);
  await cdp.click('password-input');
  await cdp.type(MEMBER.password);
  await cdp.click('login-btn');
  await eventually('the main screen', 30, () =>
    cdp.evaluate(`getComputedStyle(document.getElementById('main-screen')).display !== 'none'`),
  );
  await sleep(SETTLE_MS);
  await expectOnlyThePage(cdp, work, 'signed in');

  // (c) The voice channel, which takes the microphone.
  await cdp.click('btn-server');
  await cdp.click('ch-voice-join');
  // The page marks the channel once it holds the microphone; a question
  // about it would hold the join up, so the pixels are looked at either way.
  const joined = await eventually('the call', 30, () =>
    cdp.evaluate(`document.getElementById('ch-voice-join').classList.contains('active')`),
  ).then(
    () => true,
    () => false,
  );
  await sleep(SETTLE_MS);
  await expectOnlyThePage(cdp, work, 'voice channel');
  if (!joined) throw new Error('voice channel: the page did not get the microphone');
  await service.waitForSent(MEMBER.login, 'join-channel', { timeout: 10000 });

  cdp.close();
  cdp = null;
  shell.kill('SIGTERM');
  const { code, signal } = await ended;
  shell = null;
  if (code !== 0) throw new Error(`the program ended with ${signal ?? `status ${code}`}`);
  console.log('window chrome test passed');
} catch (err) {
  console.error(`FAIL: ${err.message}`);
  if (launched?.stderr()) console.error(`--- the program's standard error:\n${launched.stderr()}`);
  status = 1;
} finally {
  cdp?.close();
  if (shell) {
    shell.kill('SIGTERM');
    await Promise.race([ended, sleep(15000)]);
  }
  await service?.stop();
  rmSync(work, { recursive: true, force: true });
}
process.exit(status);
