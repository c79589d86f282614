// The page's audio modules in Node, where there is no Web Audio: what must
// hold without a browser. Everything that needs Web Audio runs in Chromium
// (tests/browser/audio-*.test.js).
import assert from 'node:assert/strict';
import { test } from 'node:test';

globalThis.__ULMAREN_SERVER__ = 'http://127.0.0.1:7480';
globalThis.__ULMAREN_WS_URL__ = 'ws://127.0.0.1:7480/ws';
globalThis.__ULMAREN_PUBLIC_STUN_HOST__ = 'stun.example.org';

const { isSpeaking, stopVAD, _vad } = await import('../../../page/src/audio/vad.js');
const { playSound } = await import('../../../page/src/audio/sounds.js');
const { supportsWasmSimd } = await import('../../../page/src/audio/chain.js');
const { RnnoiseWorkletNode } = await import('../../../page/src/audio/nodes.js');

test('speaking means a mean above 8 over the 64 bins', () => {
  const bins = (sum) => {
    const b = new Uint8Array(64).fill(8);
    b[0] += sum - 512;
    return b;
  };
  const cases = [
    [new Uint8Array(64), false],
    [bins(512), false],
    [bins(513), true],
    [new Uint8Array(64).fill(255), true],
  ];
  for (const [b, want] of cases) {
    assert.equal(isSpeaking(b), want, `sum ${b.reduce((a, v) => a + v, 0)}`);
  }
});

test('the SIMD probe validates in an engine with 128-bit SIMD (V8 has it)', () => {
  assert.equal(supportsWasmSimd(), true);
});

test('without Web Audio: cues and detectors fail quietly, the node classes cannot be built', () => {
  assert.doesNotThrow(() => playSound('join'));
  assert.doesNotThrow(() => stopVAD('nobody'));
  assert.equal(_vad.size, 0);
  assert.throws(() => new RnnoiseWorkletNode({}, { maxChannels: 1, wasmBinary: new ArrayBuffer(8) }));
});
