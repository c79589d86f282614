// The noise-suppression processor with the real RNNoise module in a stand-in
// worklet scope. The reference is RNNoise called directly on the same frames.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import {
  RnnoiseWorkletProcessor, closePorts, countDeliveries, realLoadModule, renderQuantum, waitFor, wasmBytes,
} from './worklet-scope.js';
import { noisyTone, quantum } from './signals.js';
import { createChannelSuppressor } from '../../../page/worklets/channel-suppressor.js';
import { FrameAdapter, OUTPUT_DELAY, frameCompletedAt } from '../../../page/worklets/frame-adapter.js';
import { loadRnnoiseModule } from '../../../page/worklets/rnnoise-module.js';

after(closePorts);

/**
 * The module as the processor sees it, with every call of the functions that
 * allocate or release counted (and frames recorded when asked).
 */
function countingModule(rnnoise, { recordFrames = null, overrides = {} } = {}) {
  const counts = { create: 0, destroy: 0, malloc: 0, free: 0, frames: 0 };
  const live = new Set();
  const wrapped = Object.create(rnnoise);
  Object.assign(wrapped, {
    _rnnoise_create(...args) {
      const st = rnnoise._rnnoise_create(...args);
      counts.create++;
      live.add(st);
      return st;
    },
    _rnnoise_destroy(st) {
      counts.destroy++;
      live.delete(st);
      return rnnoise._rnnoise_destroy(st);
    },
    _malloc(size) {
      counts.malloc++;
      return rnnoise._malloc(size);
    },
    _free(ptr) {
      counts.free++;
      return rnnoise._free(ptr);
    },
    _rnnoise_process_frame(st, out, input) {
      counts.frames++;
      if (recordFrames) recordFrames(rnnoise.HEAPF32.slice(input / 4, input / 4 + 480));
      return rnnoise._rnnoise_process_frame(st, out, input);
    },
    ...overrides,
  });
  return { wrapped, counts, live };
}

/** Makes the processor load through `wrap(realModule)`, optionally after `gate` resolves. */
function withLoader(wrap, gate = Promise.resolve()) {
  RnnoiseWorkletProcessor.loadModule = async (bytes) => {
    const real = await realLoadModule(bytes);
    await gate;
    return wrap(real);
  };
}

function restoreLoader() {
  RnnoiseWorkletProcessor.loadModule = realLoadModule;
}

function newProcessor(options = {}) {
  return new RnnoiseWorkletProcessor({ processorOptions: { maxChannels: 1, wasmBinary: wasmBytes, ...options } });
}

/** RNNoise called directly on the signal, frame by frame. */
async function referenceDenoise(signal, frameCount) {
  const rnnoise = await loadRnnoiseModule(wasmBytes);
  const st = rnnoise._rnnoise_create();
  const inPtr = rnnoise._malloc(480 * 4);
  const outPtr = rnnoise._malloc(480 * 4);
  const runFrame = (frame) => {
    for (let i = 0; i < 480; i++) rnnoise.HEAPF32[inPtr / 4 + i] = frame[i] * 32767;
    rnnoise._rnnoise_process_frame(st, outPtr, inPtr);
    const out = new Float32Array(480);
    for (let i = 0; i < 480; i++) out[i] = rnnoise.HEAPF32[outPtr / 4 + i] / 32767;
    return out;
  };
  const denoised = new Float32Array(frameCount * 480);
  for (let f = 0; f < frameCount; f++) denoised.set(runFrame(signal.subarray(f * 480, (f + 1) * 480)), f * 480);
  rnnoise._rnnoise_destroy(st);
  return denoised;
}

/** What output quantum k carries: the denoised stream OUTPUT_DELAY samples late, silence before it starts. */
function expectedQuantum(denoised, k) {
  const out = new Float32Array(128);
  for (let i = 0; i < 128; i++) {
    const n = k * 128 + i - OUTPUT_DELAY;
    if (n >= 0) out[i] = denoised[n];
  }
  return out;
}

function assertSilent(channel, context) {
  const loud = channel.findIndex((s) => s !== 0);
  assert.equal(loud, -1, `${context}: sample ${loud} is ${channel[loud]}, expected silence`);
}

function assertSamplesEqual(actual, expected, context) {
  for (let i = 0; i < expected.length; i++) {
    if (actual[i] !== expected[i]) assert.fail(`${context}: sample ${i} is ${actual[i]}, expected ${expected[i]}`);
  }
}

describe('RnnoiseWorkletProcessor', () => {
  test('the output is the directly denoised input, OUTPUT_DELAY samples late, sample for sample', async () => {
    const quanta = 3000; // 8 s: 800 frames
    const signal = noisyTone(quanta * 128);
    const processor = newProcessor();
    await processor.loaded;
    assert.equal(processor.loadError, null);
    const outputs = [];
    for (let k = 0; k < quanta; k++) outputs.push(renderQuantum(processor, [quantum(signal, k)])[0]);

    const denoised = await referenceDenoise(signal, Math.ceil((quanta * 128 - OUTPUT_DELAY) / 480));
    let changed = 0;
    for (let k = 0; k < quanta; k++) {
      const expected = expectedQuantum(denoised, k);
      assertSamplesEqual(outputs[k], expected, `output quantum ${k}`);
      for (let i = 0; i < 128; i++) if (k * 128 + i >= OUTPUT_DELAY && expected[i] !== signal[k * 128 + i - OUTPUT_DELAY]) changed++;
    }
    // Guards the comparison itself: the reference really is denoised, not the input.
    assert.ok(changed > (quanta - 4) * 64, `only ${changed} samples differ from the input`);
    processor.destroy();
  });

  test('the worked sequence: which quanta denoise which frames, and what each output quantum carries', async () => {
    // Quantum k holds the value (k + 1) / 1024, which survives the scaling exactly.
    const quanta = 46;
    const signal = new Float32Array(quanta * 128);
    for (let k = 0; k < quanta; k++) quantum(signal, k).fill((k + 1) / 1024);
    const framesAt = new Map();
    let current = -1;
    let counts;
    withLoader((real) => {
      const m = countingModule(real, { recordFrames: (frame) => framesAt.set(current, frame) });
      counts = m.counts;
      return m.wrapped;
    });
    try {
      const processor = newProcessor();
      await processor.loaded;
      const denoised = await referenceDenoise(signal, 12);
      // [k, first and last stream sample of the frame denoised in quantum k (null for none),
      //  the stream sample that output quantum k starts with (before 0: silence until the stream starts)]
      const table = [
        [0, null, -448], [1, null, -320], [2, null, -192], [3, [0, 479], -64],
        [4, null, 64], [5, null, 192], [6, null, 320], [7, [480, 959], 448],
        [8, null, 576], [9, null, 704], [10, null, 832], [11, [960, 1439], 960],
        [12, null, 1088], [13, null, 1216], [14, [1440, 1919], 1344], [15, null, 1472],
        [16, null, 1600], [17, null, 1728], [18, [1920, 2399], 1856], [19, null, 1984],
      ];
      // From quantum 4 on the pattern repeats every 15 quanta, 1920 samples later.
      for (let k = 20; k < quanta; k++) {
        const [, frame, carried] = table[k - 15];
        table.push([k, frame && frame.map((s) => s + 1920), carried + 1920]);
      }
      for (const [k, frame, carried] of table) {
        current = k;
        const before = counts.frames;
        const [out] = renderQuantum(processor, [quantum(signal, k)]);
        const context = `quantum ${k}`;
        if (frame === null) {
          assert.equal(counts.frames, before, `${context}: no frame expected`);
        } else {
          assert.equal(counts.frames, before + 1, `${context}: one frame expected`);
          assert.equal(frame[1] - frame[0] + 1, 480);
          const expected = new Float32Array(480);
          for (let i = 0; i < 480; i++) expected[i] = signal[frame[0] + i] * 32767;
          assertSamplesEqual(framesAt.get(k), expected, `${context}: frame given to RNNoise`);
        }
        const expected = new Float32Array(128);
        for (let i = 0; i < 128; i++) if (carried + i >= 0) expected[i] = denoised[carried + i];
        assertSamplesEqual(out, expected, `${context} output`);
      }
      assert.equal(OUTPUT_DELAY, 448);
      processor.destroy();
    } finally {
      restoreLoader();
    }
  });

  test('every sample read out has been denoised, in every phase of quanta against frames, and one sample less delay would not be', async () => {
    // The adapter itself over three cycles of 15 quanta: where each frame was denoised, and
    // what each quantum's output holds. A sample still raw in the ring is read out as itself.
    const real = await loadRnnoiseModule(wasmBytes);
    const denoisedUpTo = []; // per quantum: the stream samples denoised so far
    let done = 0;
    let k = 0;
    const { wrapped } = countingModule(real, { recordFrames: () => { done += 480; } });
    const adapter = new FrameAdapter(wrapped);
    const signal = noisyTone(45 * 128);
    const denoised = await referenceDenoise(signal, Math.floor((45 * 128) / 480));
    for (k = 0; k < 45; k++) {
      const out = new Float32Array(128);
      adapter.process(quantum(signal, k), out);
      denoisedUpTo.push(done);
      assertSamplesEqual(out, expectedQuantum(denoised, k), `quantum ${k} (phase ${k % 15})`);
    }
    adapter.destroy();
    // The newest sample each quantum reads is 1 + OUTPUT_DELAY before the newest written.
    const starvedAt = (delay) => denoisedUpTo.findIndex((upTo, q) => (q + 1) * 128 - delay > upTo);
    assert.equal(starvedAt(OUTPUT_DELAY), -1, 'a quantum reads a sample before its frame is denoised');
    const phase = starvedAt(OUTPUT_DELAY - 1);
    assert.notEqual(phase, -1, 'a delay one sample shorter starves no quantum: OUTPUT_DELAY is not the least');
    assert.equal(phase % 15, 10, 'the tightest phase: the quantum ending at ring position 1408, 448 after the last frame');
  });

  test('which frame each write position completes: four of the 15, at the quantum that writes a frame\'s last sample, none before the first frame is whole', () => {
    // [the write position after a quantum, the ring position of the frame it completes or -1]
    const cases = [
      [128, -1], [256, -1], [384, -1], [512, 0], [640, -1], [768, -1], [896, -1], [1024, 480],
      [1152, -1], [1280, -1], [1408, -1], [1536, 960], [1664, -1], [1792, -1], [0, 1440],
    ];
    for (const [writePos, frame] of cases) assert.equal(frameCompletedAt(writePos), frame, `write position ${writePos}`);
  });

  test('a full-scale sample reaches RNNoise as 32767, an over-range one unclamped', async () => {
    const frames = [];
    withLoader((real) => countingModule(real, { recordFrames: (f) => frames.push(f) }).wrapped);
    try {
      const processor = newProcessor();
      await processor.loaded;
      const input = new Float32Array(4 * 128).fill(1);
      input[1] = -1;
      input[2] = 2.5;
      for (let k = 0; k < 4; k++) renderQuantum(processor, [quantum(input, k)]);
      const [frame] = frames;
      assert.equal(frame[0], 32767);
      assert.equal(frame[1], -32767);
      assert.equal(frame[2], 2.5 * 32767);
      processor.destroy();
    } finally {
      restoreLoader();
    }
  });

  test('before the module is ready the output is silence and that input never reaches the output', async () => {
    const signal = noisyTone(40 * 128, { tone: 0.8 });
    const processor = newProcessor();
    // Quanta 0-9 arrive while the module loads; they must be dropped, not buffered.
    for (let k = 0; k < 10; k++) assertSilent(renderQuantum(processor, [quantum(signal, k)])[0], `loading quantum ${k}`);
    await processor.loaded;
    const after = signal.subarray(10 * 128);
    const denoised = await referenceDenoise(after, 8);
    for (let k = 0; k < 30; k++) {
      const [out] = renderQuantum(processor, [quantum(after, k)]);
      if ((k + 1) * 128 <= OUTPUT_DELAY) assertSilent(out, `first quanta after loading, ${k}`);
      else assertSamplesEqual(out, expectedQuantum(denoised, k), `quantum ${k} after loading`);
    }
    processor.destroy();
  });

  test('quanta without input channels neither advance the adapter nor produce sound', async () => {
    const signal = noisyTone(40 * 128);
    const processor = newProcessor();
    await processor.loaded;
    const denoised = await referenceDenoise(signal, 10);
    let k = 0;
    for (let step = 0; step < 44; step++) {
      if (step % 5 === 2) {
        assertSilent(renderQuantum(processor, [])[0], `channel-less quantum at step ${step}`);
        assertSilent(renderQuantum(processor, null)[0], `missing input at step ${step}`);
        continue;
      }
      const [out] = renderQuantum(processor, [quantum(signal, k)]);
      assertSamplesEqual(out, expectedQuantum(denoised, k), `quantum ${k}`);
      k++;
    }
    processor.destroy();
  });

  test('two input channels with maxChannels 1: the first is denoised, the second output stays silent', async () => {
    const left = noisyTone(60 * 128, { seed: 3 });
    const right = noisyTone(60 * 128, { seed: 4, tone: 0.6 });
    const processor = newProcessor({ maxChannels: 1 });
    await processor.loaded;
    const denoised = await referenceDenoise(left, 16);
    for (let k = 0; k < 60; k++) {
      const [out0, out1] = renderQuantum(processor, [quantum(left, k), quantum(right, k)], 2);
      assertSamplesEqual(out0, expectedQuantum(denoised, k), `channel 0, quantum ${k}`);
      assertSilent(out1, `channel 1, quantum ${k}`);
    }
    processor.destroy();
  });

  test('two input channels with maxChannels 2: each is denoised on its own, and an output of one channel takes the first alone', async () => {
    const left = noisyTone(60 * 128, { seed: 5 });
    const right = noisyTone(60 * 128, { seed: 6, tone: 0.6 });
    const expected = [await referenceDenoise(left, 16), await referenceDenoise(right, 16)];
    for (const outputs of [2, 1]) {
      const processor = newProcessor({ maxChannels: 2 });
      await processor.loaded;
      for (let k = 0; k < 60; k++) {
        const out = renderQuantum(processor, [quantum(left, k), quantum(right, k)], outputs);
        for (let c = 0; c < outputs; c++) assertSamplesEqual(out[c], expectedQuantum(expected[c], k), `${outputs} outputs: channel ${c}, quantum ${k}`);
      }
      processor.destroy();
    }
  });

  test('"destroy" while the module loads leaves no denoise state alive, and the output silent', async () => {
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    let module;
    withLoader((real) => (module = countingModule(real)).wrapped, gate);
    try {
      const processor = newProcessor();
      const port = countDeliveries(processor);
      processor.nodePort.postMessage('destroy');
      await waitFor(() => port.delivered === 1, 'the "destroy" message');
      assert.equal(processor.destroyed, true);
      assert.equal(module, undefined, 'the module finished loading before the message came');
      release();
      await processor.loaded;
      assert.equal(processor.loadError, null);
      assert.equal(module.counts.create, 1, 'the channel suppressor was built once loading completed');
      assert.equal(module.counts.destroy, 1);
      assert.equal(module.live.size, 0, 'a denoise state is still alive');
      assert.equal(module.counts.free, module.counts.malloc, 'module buffers leaked');
      assert.equal(processor.processor, null);
      const loud = noisyTone(20 * 128, { tone: 0.9 });
      for (let k = 0; k < 20; k++) assertSilent(renderQuantum(processor, [quantum(loud, k)])[0], `quantum ${k}`);
      assert.equal(module.counts.frames, 0);
    } finally {
      restoreLoader();
    }
  });

  test('"destroy" while running releases everything and silences the output for good', async () => {
    let module;
    withLoader((real) => (module = countingModule(real)).wrapped);
    try {
      const processor = newProcessor({ maxChannels: 2 });
      await processor.loaded;
      assert.equal(module.counts.create, 2);
      assert.equal(module.counts.malloc, 4);
      const signal = noisyTone(40 * 128, { tone: 0.9 });
      let heard = false;
      for (let k = 0; k < 20; k++) heard ||= renderQuantum(processor, [quantum(signal, k)])[0].some((s) => s !== 0);
      assert.ok(heard, 'the running processor produced no sound');
      const port = countDeliveries(processor);
      processor.nodePort.postMessage('something else');
      processor.nodePort.postMessage({ type: 'destroy' });
      await waitFor(() => port.delivered === 2, 'the two other messages');
      assert.equal(processor.destroyed, false, 'only the string "destroy" destroys');
      processor.nodePort.postMessage('destroy');
      await waitFor(() => port.delivered === 3, 'the "destroy" message');
      assert.equal(processor.destroyed, true);
      assert.equal(module.live.size, 0);
      assert.equal(module.counts.destroy, 2);
      assert.equal(module.counts.free, 4);
      for (let k = 20; k < 40; k++) assertSilent(renderQuantum(processor, [quantum(signal, k)])[0], `quantum ${k}`);
    } finally {
      restoreLoader();
    }
  });

  test('loading failures leave the processor silent, with the exact reason', async () => {
    const cases = [
      {
        name: 'another frame size',
        overrides: { _rnnoise_get_frame_size: () => 512 },
        message: 'rnnoise frameSize must be 480. (was 512)',
      },
      {
        name: 'a denoise state cannot be had',
        overrides: { _rnnoise_create: () => 0 },
        message: 'Failed to allocate DenoiseState or PCM buffers.',
      },
    ];
    for (const c of cases) {
      let module;
      withLoader((real) => {
        module = countingModule(real);
        Object.assign(module.wrapped, c.overrides);
        return module.wrapped;
      });
      try {
        const processor = newProcessor();
        await processor.loaded;
        assert.equal(processor.loadError?.message, c.message, c.name);
        assert.equal(processor.processor, null, c.name);
        assert.equal(module.live.size, 0, `${c.name}: a denoise state is alive`);
        assert.equal(module.counts.free, module.counts.malloc, `${c.name}: module buffers leaked`);
        const loud = noisyTone(20 * 128, { tone: 0.9 });
        for (let k = 0; k < 20; k++) assertSilent(renderQuantum(processor, [quantum(loud, k)])[0], `${c.name}, quantum ${k}`);
      } finally {
        restoreLoader();
      }
    }
  });

  test('bytes that are no WebAssembly module leave the processor silent', async () => {
    const processor = newProcessor({ wasmBinary: new Uint8Array([0, 97, 115, 109, 9, 9, 9, 9]) });
    await processor.loaded;
    assert.ok(processor.loadError, 'loading should have failed');
    assert.equal(processor.processor, null);
    assertSilent(renderQuantum(processor, [noisyTone(128, { tone: 0.9 })])[0], 'after failed loading');
  });
});

describe('channel suppressor', () => {
  test('refuses another quantum size and an allocation failure with the exact texts, leaking nothing', async () => {
    const real = await loadRnnoiseModule(wasmBytes);
    assert.throws(() => createChannelSuppressor(real, 256, 1), { message: 'bufferSize must be 128. (was 256).' });
    // The third allocation of the second channel fails: the first channel's state must go too.
    let mallocs = 0;
    const { wrapped, counts, live } = countingModule(real, {
      overrides: {},
    });
    const failing = Object.create(wrapped);
    failing._malloc = (size) => (++mallocs === 4 ? 0 : wrapped._malloc(size));
    assert.throws(() => createChannelSuppressor(failing, 128, 2), { message: 'Failed to allocate DenoiseState or PCM buffers.' });
    assert.equal(counts.create, 2);
    assert.equal(live.size, 0, 'a denoise state is alive');
    assert.equal(counts.free, counts.malloc, 'module buffers leaked');
  });

  test('a destroyed adapter refuses to denoise, and frames of another length are refused', async () => {
    const real = await loadRnnoiseModule(wasmBytes);
    const suppressor = createChannelSuppressor(real, 128, 1);
    const [adapter] = suppressor.adapters;
    assert.throws(() => adapter.denoise(0, 479), { message: 'Expected frame size 480, but got 479' });
    suppressor.destroy();
    assert.throws(() => adapter.denoise(0, 480), { message: 'This denoise state has already been destroyed.' });
  });
});
