// Shared pieces of the audio browser tests: the page's audio modules as a
// script for the running app page, generated microphone fixtures, and
// in-page measuring helpers.
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { build } from 'esbuild';
import { buildSettings, launchBrowser, repoRoot, serveAsset } from './harness.js';

// Entry of the injected script: the audio modules exactly as main.js bundles
// and wires them, plus helpers the tests use to measure streams inside the page.
const ENTRY = `
import * as chain from './page/src/audio/chain.js';
import * as vad from './page/src/audio/vad.js';
import * as sounds from './page/src/audio/sounds.js';
import { state } from './page/src/session/state.js';
import { speakerElements } from './page/src/calls/channel.js';

vad.findSpeakersWith(speakerElements);

async function measureStream(stream, ms) {
  const ctx = new AudioContext();
  await ctx.resume();
  const analyser = new AnalyserNode(ctx, { fftSize: 2048 });
  new MediaStreamAudioSourceNode(ctx, { mediaStream: stream }).connect(analyser);
  const buf = new Float32Array(analyser.fftSize);
  let peak = 0;
  let maxRms = 0;
  const end = performance.now() + ms;
  while (performance.now() < end) {
    await new Promise((r) => setTimeout(r, 20));
    analyser.getFloatTimeDomainData(buf);
    let sum = 0;
    for (const s of buf) {
      sum += s * s;
      peak = Math.max(peak, Math.abs(s));
    }
    maxRms = Math.max(maxRms, Math.sqrt(sum / buf.length));
  }
  await ctx.close();
  return { peak, maxRms };
}

window.__audio = { ...chain, ...vad, ...sounds, state, measureStream };
`;

/**
 * Launches the test browser (harness.launchBrowser) and answers the app
 * origin's audio-worklet module requests, which Playwright's per-page routing
 * never sees (Chromium fetches worklet scripts outside the page's request
 * interception), through a browser-wide DevTools interception with the same
 * serving code (ulmaren-assets). Requests the page routing answers never get here.
 * @param {{args?: string[], fakeAudioFile?: string}} [options]
 */
export async function launchAudioBrowser(options) {
  const browser = await launchBrowser(options);
  const cdp = await browser.newBrowserCDPSession();
  cdp.on('Fetch.requestPaused', async ({ requestId, request }) => {
    try {
      const { response } = await serveAsset(request.url);
      if (!response) {
        await cdp.send('Fetch.failRequest', { requestId, errorReason: 'Failed' });
        return;
      }
      await cdp.send('Fetch.fulfillRequest', {
        requestId,
        responseCode: response.status,
        responseHeaders: Object.entries(response.headers).map(([name, value]) => ({ name, value })),
        body: response.body.toString('base64'),
      });
    } catch {
      // The browser is closing; the request dies with it.
    }
  });
  await cdp.send('Fetch.enable', { patterns: [{ urlPattern: `${buildSettings().appOrigin}/*` }] });
  return browser;
}

let cachedScript = null;

/**
 * The page's audio modules, bundled from their sources with the build's
 * settings. Tests hand it to the app page with page.evaluate (DevTools
 * evaluation), so the shipped page, its asset table and its policy stay as
 * they are: nothing test-only is served from the app origin.
 */
export async function audioModulesScript() {
  if (!cachedScript) {
    const s = buildSettings();
    const result = await build({
      stdin: { contents: ENTRY, resolveDir: repoRoot, sourcefile: 'audio-test-entry.js', loader: 'js' },
      bundle: true,
      format: 'iife',
      target: 'chrome120',
      write: false,
      logLevel: 'warning',
      define: {
        __ULMAREN_SERVER__: JSON.stringify(s.server),
        __ULMAREN_WS_URL__: JSON.stringify(s.wsUrl),
        __ULMAREN_PUBLIC_STUN_HOST__: JSON.stringify(s.publicStunHost),
      },
    });
    cachedScript = result.outputFiles[0].text;
  }
  return cachedScript;
}

/** Puts the audio modules into the page as `window.__audio`. */
export async function installAudioModules(page) {
  await page.evaluate(await audioModulesScript());
  await page.waitForFunction(() => Boolean(window.__audio));
}

/**
 * Generates microphone fixtures (48 kHz mono WAV) for --use-file-for-fake-audio-capture:
 * `speech` (espeak-ng speech, loud), `quiet` (the same 70 dB down, under the gate)
 * and `steady` (continuous pink noise, for the speaking detector).
 */
export function makeMicFixtures() {
  const dir = mkdtempSync(join(tmpdir(), 'ulmaren-mic-'));
  execFileSync(join(repoRoot, 'tests/fixtures/audio/make-noisy-speech.sh'), [dir]);
  const speech = join(dir, 'speech.wav');
  const quiet = join(dir, 'quiet.wav');
  const steady = join(dir, 'steady.wav');
  execFileSync('sox', ['-R', speech, quiet, 'vol', '0.0003']);
  execFileSync('sox', ['-R', '-n', '-r', '48000', '-c', '1', '-b', '16', steady, 'synth', '10', 'pinknoise', 'vol', '0.3']);
  return { dir, speech, quiet, steady };
}
