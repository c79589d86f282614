// The shipped worklet bundles run in a scope that has only what an
// AudioWorkletGlobalScope offers: no fetch, URL, TextDecoder, timers, process
// or require. Uses the build's own output (<builddir>/page/*.js).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';
import { after, describe, test } from 'node:test';
import {
  RnnoiseWorkletProcessor, closePorts, installWorkletScope, renderQuantum, wasmBytes,
} from './worklet-scope.js';
import { noisyTone, quantum } from './signals.js';
import { buildDir } from '../../browser/harness.js';
import { NOISE_GATE_PROCESSOR_NAME, RNNOISE_PROCESSOR_NAME } from '../../../page/worklets/processor-names.js';

after(closePorts);

function readBundle(name) {
  const file = join(buildDir(), 'page', name);
  try {
    return readFileSync(file, 'utf8');
  } catch (err) {
    throw new Error(`cannot read ${file} (build the project first): ${err.message}`);
  }
}

/** Evaluates a bundle in a fresh context holding only the worklet scope's globals. */
function evaluateInWorkletScope(source) {
  const context = vm.createContext({ console });
  const registered = installWorkletScope(context, new Map());
  // The bundle is an ES module without imports or exports, so it also runs as a script.
  vm.runInContext(source, context, { filename: 'rnnoise-worklet.js' });
  return registered;
}

describe('worklet bundles', () => {
  for (const name of ['rnnoise-worklet.js', 'noisegate-worklet.js']) {
    test(`${name} references no Node API, import.meta or module import`, () => {
      const source = readBundle(name);
      for (const pattern of [/import\.meta/, /\bimport\s*\(/, /\brequire\s*\(/, /\bprocess\./, /^\s*(?:import|export)\b/m]) {
        assert.doesNotMatch(source, pattern);
      }
    });
  }

  test('the RNNoise bundle loads its module from the given bytes and denoises exactly like the sources', async () => {
    const registered = evaluateInWorkletScope(readBundle('rnnoise-worklet.js'));
    const Bundled = registered.get(RNNOISE_PROCESSOR_NAME);
    assert.ok(Bundled, 'the bundle registered no noise-suppression processor');
    const options = { processorOptions: { maxChannels: 1, wasmBinary: new Uint8Array(wasmBytes) } };
    const bundled = new Bundled(options);
    const fromSources = new RnnoiseWorkletProcessor(options);
    await Promise.all([bundled.loaded, fromSources.loaded]);
    assert.equal(bundled.loadError, null, `bundle failed to load: ${bundled.loadError}`);

    const signal = noisyTone(400 * 128);
    let sound = 0;
    for (let k = 0; k < 400; k++) {
      const [a] = renderQuantum(bundled, [quantum(signal, k)]);
      const [b] = renderQuantum(fromSources, [quantum(signal, k)]);
      assert.deepEqual(Array.from(a), Array.from(b), `quantum ${k}`);
      if (a.some((s) => s !== 0)) sound++;
    }
    assert.ok(sound > 390, `only ${sound} quanta carried sound`);
    bundled.destroy();
    fromSources.destroy();
  });

  test('the noise-gate bundle registers its processor', () => {
    const registered = evaluateInWorkletScope(readBundle('noisegate-worklet.js'));
    const Gate = registered.get(NOISE_GATE_PROCESSOR_NAME);
    const gate = new Gate({ processorOptions: { openThreshold: -50, closeThreshold: -55, holdMs: 150, maxChannels: 1 } });
    const speech = noisyTone(128, { tone: 0.5 });
    assert.deepEqual(Array.from(renderQuantum(gate, [speech])[0]), Array.from(speech));
  });
});
