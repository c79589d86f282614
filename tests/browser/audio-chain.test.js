// The microphone processing chain in headless Chromium with a fake microphone
// that plays generated WAV files; the app origin is served by the shell's own
// serving code, so the worklets and RNNoise files are the shipped ones.
import assert from 'node:assert/strict';
import { rmSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, describe, test } from 'node:test';
import { newAppContext, openApp, problemList } from './harness.js';
import { installAudioModules, launchAudioBrowser, makeMicFixtures } from './audio-support.js';
import { NOISE_GATE_PROCESSOR_NAME, RNNOISE_PROCESSOR_NAME } from '../../page/worklets/processor-names.js';

const fixtures = makeMicFixtures();
after(() => rmSync(fixtures.dir, { recursive: true, force: true }));

/** Opens the app with the audio modules, and records AudioContexts, addModule calls and requests. */
async function openAudioPage(browser, { setup } = {}) {
  const context = await newAppContext(browser);
  if (setup) await setup(context);
  const page = await openApp(context);
  const requests = [];
  page.on('request', (r) => requests.push(new URL(r.url()).pathname));
  const warnings = [];
  page.on('console', (m) => {
    if (m.type() === 'warning') warnings.push(m.text());
  });
  await installAudioModules(page);
  await page.evaluate(() => {
    const Original = window.AudioContext;
    window.__contexts = [];
    window.AudioContext = class extends Original {
      constructor(...args) {
        super(...args);
        window.__contexts.push(this);
      }
    };
    window.__addModule = [];
    const addModule = AudioWorklet.prototype.addModule;
    AudioWorklet.prototype.addModule = function (url, ...rest) {
      window.__addModule.push(url);
      return addModule.call(this, url, ...rest);
    };
  });
  return { context, page, requests, warnings };
}

// Before the page's scripts: records the processor and options of every
// worklet node the page makes (the module bytes by their length).
function recordWorkletNodes() {
  const Original = window.AudioWorkletNode;
  window.__workletNodes = [];
  window.AudioWorkletNode = class extends Original {
    constructor(ctx, name, options) {
      const { wasmBinary, ...rest } = options?.processorOptions ?? {};
      window.__workletNodes.push({ name, options: wasmBinary ? { ...rest, wasmBytes: wasmBinary.byteLength } : rest });
      super(ctx, name, options);
    }
  };
}

const shippedModuleBytes = statSync(createRequire(import.meta.url).resolve('@echogarden/rnnoise-wasm/rnnoise.wasm')).size;

describe('processing chain, loud microphone', () => {
  let browser;
  before(async () => {
    browser = await launchAudioBrowser({ fakeAudioFile: fixtures.speech });
  });
  after(() => browser?.close());

  test('builds the chain in one 48 kHz context: suppressor, then the gate at -50 dB open, -55 dB close, 150 ms hold; the probe picks rnnoise_simd.wasm; speech comes out', async () => {
    const { context, page, requests, warnings } = await openAudioPage(browser, { setup: (c) => c.addInitScript(recordWorkletNodes) });
    const result = await page.evaluate(async () => {
      const raw = await navigator.mediaDevices.getUserMedia({ audio: true });
      const processed = await window.__audio.applyNoiseSuppression(raw);
      const ctx = window.__contexts[0];
      const info = {
        same: processed === raw,
        contexts: window.__contexts.length,
        rate: ctx?.sampleRate,
        sink: ctx?.sinkId?.type,
        block: ctx?.baseLatency,
        loaded: ctx?._loaded,
        modules: [...window.__addModule],
        tracks: processed.getAudioTracks().length,
        nodes: window.__workletNodes,
      };
      info.level = await window.__audio.measureStream(processed, 4000);
      info.rawLevel = await window.__audio.measureStream(raw, 1000);
      window.__audio.destroyNoise();
      await new Promise((r) => setTimeout(r, 100));
      info.stateAfterDestroy = ctx.state;
      return info;
    });
    assert.equal(result.same, false, 'the raw stream came back');
    assert.equal(result.contexts, 1);
    assert.equal(result.rate, 48000);
    // Never heard, so it opens no output device.
    assert.equal(result.sink, 'none');
    // It renders 10 ms at a time: one quantum at a time costs the member several points of a core
    // and, measured on the tracks, takes no less time into and out of the context.
    assert.ok(Math.abs(result.block - 0.01) < 0.0005, `the chain's context renders ${result.block * 1000} ms at a time`);
    assert.equal(result.loaded, true);
    assert.deepEqual(result.modules, ['./rnnoise-worklet.js', './noisegate-worklet.js']);
    assert.equal(result.tracks, 1);
    assert.deepEqual(result.nodes, [
      { name: RNNOISE_PROCESSOR_NAME, options: { maxChannels: 1, wasmBytes: shippedModuleBytes } },
      { name: NOISE_GATE_PROCESSOR_NAME, options: { openThreshold: -50, closeThreshold: -55, holdMs: 150, maxChannels: 1 } },
    ]);
    assert.ok(requests.includes('/rnnoise_simd.wasm'), `requests: ${requests}`);
    assert.ok(!requests.includes('/rnnoise.wasm'), 'the plain module was fetched as well');
    assert.ok(result.level.maxRms > 0.01, `processed speech too quiet: ${JSON.stringify(result.level)}`);
    assert.equal(result.stateAfterDestroy, 'closed');
    assert.deepEqual(warnings.filter((w) => w.includes('[RNNoise]')), []);
    assert.deepEqual(problemList(context), []);
    await context.close();
  });

  test('an engine without SIMD gets rnnoise.wasm', async () => {
    const { context, page, requests } = await openAudioPage(browser);
    const same = await page.evaluate(async () => {
      WebAssembly.validate = () => false;
      const raw = await navigator.mediaDevices.getUserMedia({ audio: true });
      const processed = await window.__audio.applyNoiseSuppression(raw);
      window.__audio.destroyNoise();
      return processed === raw;
    });
    assert.equal(same, false);
    assert.ok(requests.includes('/rnnoise.wasm'), `requests: ${requests}`);
    assert.ok(!requests.includes('/rnnoise_simd.wasm'));
    await context.close();
  });

  test('with suppression off the raw stream object itself comes back and no audio context is made', async () => {
    const { context, page, requests } = await openAudioPage(browser);
    const result = await page.evaluate(async () => {
      window.__audio.state.noiseEnabled = false;
      const raw = await navigator.mediaDevices.getUserMedia({ audio: true });
      const processed = await window.__audio.applyNoiseSuppression(raw);
      return { same: processed === raw, contexts: window.__contexts.length, modules: window.__addModule.length };
    });
    assert.deepEqual(result, { same: true, contexts: 0, modules: 0 });
    assert.ok(!requests.some((p) => p.endsWith('.wasm')));
    await context.close();
  });

  for (const failure of [
    { name: 'a failed request', answer: (route) => route.abort('failed') },
    { name: 'an HTTP error', answer: (route) => route.fulfill({ status: 404, body: 'not found' }) },
  ]) {
    test(`a module file that cannot be fetched (${failure.name}) gives the warning and the raw stream`, async () => {
      const { context, page, warnings } = await openAudioPage(browser, {
        setup: (ctx) => ctx.route('**/rnnoise_simd.wasm', failure.answer),
      });
      const same = await page.evaluate(async () => {
        const raw = await navigator.mediaDevices.getUserMedia({ audio: true });
        const processed = await window.__audio.applyNoiseSuppression(raw);
        return processed === raw;
      });
      assert.equal(same, true);
      assert.ok(warnings.some((w) => w.startsWith('[RNNoise] unavailable:')), `warnings: ${warnings}`);
      await page.evaluate(() => window.__audio.destroyNoise());
      await context.close();
    });
  }

  test('a context the platform suspends is resumed by the heartbeat within 2000 ms', async () => {
    const { context, page } = await openAudioPage(browser);
    const result = await page.evaluate(async () => {
      const raw = await navigator.mediaDevices.getUserMedia({ audio: true });
      await window.__audio.applyNoiseSuppression(raw);
      const ctx = window.__contexts[0];
      await ctx.suspend();
      const suspendedAt = performance.now();
      const wasSuspended = ctx.state === 'suspended';
      while (ctx.state !== 'running' && performance.now() - suspendedAt < 4000) {
        await new Promise((r) => setTimeout(r, 20));
      }
      const info = { wasSuspended, state: ctx.state, after: performance.now() - suspendedAt };
      window.__audio.destroyNoise();
      // The heartbeat is gone with the chain: a suspended context now stays suspended.
      return info;
    });
    assert.equal(result.wasSuspended, true);
    assert.equal(result.state, 'running');
    // One heartbeat period, plus slack for timers running late on a busy machine.
    assert.ok(result.after <= 2000 + 1000, `resumed only after ${result.after} ms`);
    await context.close();
  });

  test('a second chain without destroyNoise reuses the context and its modules; the first stream falls silent', async () => {
    const { context, page } = await openAudioPage(browser);
    const result = await page.evaluate(async () => {
      const { applyNoiseSuppression, measureStream, destroyNoise } = window.__audio;
      const raw1 = await navigator.mediaDevices.getUserMedia({ audio: true });
      const first = await applyNoiseSuppression(raw1);
      const before = await measureStream(first, 3000);
      const contextsBefore = window.__contexts.length;
      const raw2 = await navigator.mediaDevices.getUserMedia({ audio: true });
      const second = await applyNoiseSuppression(raw2);
      const info = {
        contexts: window.__contexts.length - (contextsBefore - 1),
        modules: window.__addModule.length,
        distinct: first !== second,
        before,
      };
      [info.firstAfter, info.second] = await Promise.all([measureStream(first, 3000), measureStream(second, 3000)]);
      destroyNoise();
      return info;
    });
    assert.equal(result.contexts, 1, 'a second processing context was made');
    assert.equal(result.modules, 2, 'the modules were added again');
    assert.equal(result.distinct, true);
    assert.ok(result.before.maxRms > 0.01, `first chain silent before: ${JSON.stringify(result.before)}`);
    assert.equal(result.firstAfter.peak, 0, `first chain still sounds: ${JSON.stringify(result.firstAfter)}`);
    assert.ok(result.second.maxRms > 0.01, `second chain silent: ${JSON.stringify(result.second)}`);
    await context.close();
  });

  test('the module file is fetched once per page; a failed fetch is tried again by the next chain', async () => {
    let wasmRequests = 0;
    const { context, page, warnings } = await openAudioPage(browser, {
      // Later routes are asked first: the first request fails, the others go on to the shell's serving.
      setup: (ctx) =>
        ctx.route('**/rnnoise_simd.wasm', (route) => (++wasmRequests === 1 ? route.abort('failed') : route.fallback())),
    });
    const results = await page.evaluate(async () => {
      const { applyNoiseSuppression, destroyNoise } = window.__audio;
      const out = [];
      for (let i = 0; i < 3; i++) {
        const raw = await navigator.mediaDevices.getUserMedia({ audio: true });
        out.push((await applyNoiseSuppression(raw)) === raw);
        destroyNoise();
        raw.getTracks().forEach((t) => t.stop());
      }
      return { rawBack: out, contexts: window.__contexts.length, modules: window.__addModule.length };
    });
    assert.deepEqual(results.rawBack, [true, false, false]);
    assert.equal(wasmRequests, 2, 'the bytes of the second chain were not kept for the third');
    // each chain still gets a context of its own, with its modules
    assert.equal(results.contexts, 3);
    assert.equal(results.modules, 6);
    assert.equal(warnings.filter((w) => w.startsWith('[RNNoise] unavailable:')).length, 1, `warnings: ${warnings}`);
    await context.close();
  });

  test('destroyNoise with nothing built does nothing', async () => {
    const { context, page } = await openAudioPage(browser);
    const contexts = await page.evaluate(() => {
      window.__audio.destroyNoise();
      window.__audio.destroyNoise();
      return window.__contexts.length;
    });
    assert.equal(contexts, 0);
    assert.deepEqual(problemList(context), []);
    await context.close();
  });
});

describe('processing chain, microphone below the gate', () => {
  let browser;
  before(async () => {
    browser = await launchAudioBrowser({ fakeAudioFile: fixtures.quiet });
  });
  after(() => browser?.close());

  test('input below the gate comes out as silence while the raw input is not silent', async () => {
    const { context, page } = await openAudioPage(browser);
    const result = await page.evaluate(async () => {
      const raw = await navigator.mediaDevices.getUserMedia({ audio: true });
      const processed = await window.__audio.applyNoiseSuppression(raw);
      const [out, inp] = await Promise.all([
        window.__audio.measureStream(processed, 4000),
        window.__audio.measureStream(raw, 4000),
      ]);
      window.__audio.destroyNoise();
      return { same: processed === raw, out, inp };
    });
    assert.equal(result.same, false);
    assert.ok(result.inp.peak > 0, `the quiet microphone is silent itself: ${JSON.stringify(result.inp)}`);
    assert.equal(result.out.peak, 0, `the gate let sound through: ${JSON.stringify(result.out)}`);
    await context.close();
  });
});
