// Suppression on real audio: espeak-ng speech mixed with sox noise, made at
// test time by tests/fixtures/audio/make-noisy-speech.sh, through the
// noise-suppression processor quantum by quantum.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { RnnoiseWorkletProcessor, closePorts, renderQuantum, wasmBytes } from './worklet-scope.js';
import { readWav } from './wav.js';
import { OUTPUT_DELAY } from '../../../page/worklets/frame-adapter.js';
import { repoRoot } from '../../browser/harness.js';

const dir = mkdtempSync(join(tmpdir(), 'ulmaren-noisy-speech-'));
after(() => {
  closePorts();
  rmSync(dir, { recursive: true, force: true });
});

const RATE = 48000;

/** Stretches of at least `minSeconds` where the clean speech is silent, shrunk by `margin` samples. */
function quietStretches(speech, minSeconds, margin) {
  const stretches = [];
  let start = null;
  for (let i = 0; i <= speech.length; i++) {
    const quiet = i < speech.length && Math.abs(speech[i]) < 1e-3;
    if (quiet && start === null) start = i;
    if (!quiet && start !== null) {
      if (i - start >= minSeconds * RATE) stretches.push([start + margin, i - margin]);
      start = null;
    }
  }
  return stretches;
}

function energy(samples, [from, to]) {
  let sum = 0;
  for (let i = Math.max(0, from); i < Math.min(samples.length, to); i++) sum += samples[i] * samples[i];
  return sum;
}

test('noise-only stretches come out at least 10 dB quieter while speech keeps most of its energy', async (t) => {
  execFileSync(join(repoRoot, 'tests/fixtures/audio/make-noisy-speech.sh'), [dir], { stdio: 'inherit' });
  const mixed = readWav(join(dir, 'mixed.wav'));
  const speech = readWav(join(dir, 'speech.wav')).samples;
  assert.equal(mixed.sampleRate, RATE);

  const processor = new RnnoiseWorkletProcessor({ processorOptions: { maxChannels: 1, wasmBinary: wasmBytes } });
  await processor.loaded;
  const input = mixed.samples;
  const quanta = Math.floor(input.length / 128);
  // The processor's own delay is taken out so output index i matches input index i.
  const DELAY = OUTPUT_DELAY;
  const output = new Float32Array(input.length);
  for (let k = 0; k < quanta; k++) {
    const [out] = renderQuantum(processor, [input.subarray(k * 128, (k + 1) * 128)]);
    const at = k * 128 - DELAY;
    if (at >= 0) output.set(out, at);
  }
  processor.destroy();

  // Noise only: the silent pads around the utterances, 250 ms away from any speech
  // (RNNoise adds its own frame of delay and needs a moment to settle).
  const noiseOnly = quietStretches(speech, 1, RATE / 4);
  assert.ok(noiseOnly.length >= 3, `expected at least 3 noise-only stretches, found ${noiseOnly.length}`);
  let noiseIn = 0;
  let noiseOut = 0;
  for (const s of noiseOnly) {
    noiseIn += energy(input, s);
    noiseOut += energy(output, s);
  }
  const reductionDb = 10 * Math.log10(noiseIn / noiseOut);

  // Speech: everything between the first and last noise-only stretch that is not
  // noise-only, compared with the clean speech over the same samples.
  const speechSpans = [];
  for (let i = 1; i < noiseOnly.length; i++) speechSpans.push([noiseOnly[i - 1][1], noiseOnly[i][0]]);
  let speechClean = 0;
  let speechOut = 0;
  for (const s of speechSpans) {
    speechClean += energy(speech, s);
    speechOut += energy(output, s);
  }
  const kept = speechOut / speechClean;

  t.diagnostic(`noise-only stretches: ${reductionDb.toFixed(1)} dB quieter`);
  t.diagnostic(`speech energy kept: ${(kept * 100).toFixed(1)} % (${(10 * Math.log10(kept)).toFixed(1)} dB)`);
  assert.ok(reductionDb >= 10, `noise-only stretches only ${reductionDb.toFixed(1)} dB quieter`);
  assert.ok(kept >= 0.5 && kept <= 1.5, `speech kept ${(kept * 100).toFixed(1)} % of its energy`);
});
