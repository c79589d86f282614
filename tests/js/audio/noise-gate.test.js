// The noise gate: its state machine on its own, then the processor in a
// stand-in worklet scope.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { NoiseGateWorkletProcessor, closePorts, renderQuantum } from './worklet-scope.js';
import { CLOSED, CLOSING, NoiseGate, OPEN, gateParameters } from '../../../page/worklets/noise-gate.js';
import { noisyTone, quantum, rms } from './signals.js';

after(closePorts);

const OPTIONS = { openThreshold: -50, closeThreshold: -55, holdMs: 150, maxChannels: 1 };
const OPEN_LEVEL = 0.0031622776601683794;
const CLOSE_LEVEL = 0.0017782794100389228;
const BETWEEN = 0.0025;
const LOUD = 0.1;

function newGateProcessor(rate = 48000, options = OPTIONS) {
  globalThis.sampleRate = rate;
  try {
    return new NoiseGateWorkletProcessor({ processorOptions: { ...options } });
  } finally {
    globalThis.sampleRate = 48000;
  }
}

/** A quantum whose RMS is exactly `level`: a constant run of that magnitude. */
function levelQuantum(level) {
  return new Float32Array(128).fill(level);
}

describe('gate parameters', () => {
  test('derived values at 48000 Hz and 44100 Hz', () => {
    const at48 = gateParameters(OPTIONS, 48000);
    assert.equal(at48.bufferMs, 2.6666666666666665);
    assert.equal(at48.openLevel, OPEN_LEVEL);
    assert.equal(at48.closeLevel, CLOSE_LEVEL);
    assert.equal(at48.holdLimit, 57);
    const at44 = gateParameters(OPTIONS, 44100);
    assert.ok(Math.abs(at44.bufferMs - 2.9025) < 1e-4, `bufferMs ${at44.bufferMs}`);
    assert.equal(at44.holdLimit, 52);
  });
});

describe('NoiseGate.next', () => {
  const params = gateParameters(OPTIONS, 48000);
  const start = (state, hold = 0) => Object.assign(new NoiseGate(params), { state, hold });
  const cases = [
    // [name, state before, hold before, level, state after, hold after]
    ['closed stays closed exactly at the open level', CLOSED, 0, OPEN_LEVEL, CLOSED, 0],
    ['closed stays closed between the thresholds', CLOSED, 0, BETWEEN, CLOSED, 0],
    ['closed opens just above the open level', CLOSED, 0, 0.0031622776601684, OPEN, 0],
    ['closed opening keeps the hold counter', CLOSED, 9, LOUD, OPEN, 9],
    ['open stays open exactly at the close level', OPEN, 3, CLOSE_LEVEL, OPEN, 3],
    ['open stays open between the thresholds', OPEN, 3, BETWEEN, OPEN, 3],
    ['open starts closing below the close level, hold reset', OPEN, 3, 0.0017782794100389, CLOSING, 0],
    ['closing reopens between the thresholds', CLOSING, 12, BETWEEN, OPEN, 12],
    ['closing counts the close level itself as quiet', CLOSING, 12, CLOSE_LEVEL, CLOSING, 13],
    ['closing counts on at the hold limit', CLOSING, 57, 0, CLOSING, 58],
    ['closing closes above the hold limit', CLOSING, 58, 0, CLOSED, 58],
    ['closing reopens even above the hold limit', CLOSING, 58, LOUD, OPEN, 58],
  ];
  for (const [name, state, hold, level, wantState, wantHold] of cases) {
    test(name, () => {
      const gate = start(state, hold);
      gate.next(level);
      assert.deepEqual([gate.state, gate.hold], [wantState, wantHold]);
      assert.equal(gate.isOpen(), wantState !== CLOSED);
    });
  }
});

describe('NoiseGateWorkletProcessor', () => {
  /**
   * Runs a level sequence (null = a quantum without channels) and returns, per
   * quantum, whether the output passed the input ('pass') or was silent ('silent').
   */
  function runLevels(processor, levels) {
    return levels.map((level) => {
      if (level === null) {
        const [out] = renderQuantum(processor, []);
        assert.ok(out.every((s) => s === 0), 'a channel-less quantum must stay silent');
        return 'silent';
      }
      const input = levelQuantum(level);
      const [out] = renderQuantum(processor, [input]);
      if (out.every((s, i) => s === input[i]) && level !== 0) return 'pass';
      assert.ok(out.every((s) => s === 0), `output is neither the input nor silence at level ${level}`);
      return level === 0 && processor.gate.isOpen() ? 'pass' : 'silent';
    });
  }

  const repeat = (n, v) => Array(n).fill(v);
  const sequences = [
    { name: 'silence from the start keeps the gate closed', levels: repeat(100, 0), expect: repeat(100, 'silent'), end: CLOSED },
    { name: 'a level between the thresholds does not open a closed gate', levels: repeat(20, BETWEEN), expect: repeat(20, 'silent'), end: CLOSED },
    {
      name: 'the quantum that opens the gate is already passed',
      levels: [0, 0, LOUD, LOUD], expect: ['silent', 'silent', 'pass', 'pass'], end: OPEN,
    },
    {
      // The first quiet quantum and the next 58 pass; the 60th quiet one is silent.
      name: 'after an abrupt stop 59 quiet quanta pass',
      levels: [LOUD, ...repeat(61, 0)], expect: ['pass', ...repeat(59, 'pass'), 'silent', 'silent'], end: CLOSED,
    },
    {
      name: 'a level between the thresholds during the hold reopens, and the hold restarts',
      levels: [LOUD, ...repeat(40, 0), BETWEEN, ...repeat(60, 0)],
      expect: ['pass', ...repeat(40, 'pass'), 'pass', ...repeat(59, 'pass'), 'silent'], end: CLOSED,
    },
    {
      name: 'quanta without channels neither change the state nor advance the hold',
      levels: [LOUD, ...repeat(30, 0), ...repeat(10, null), ...repeat(30, 0)],
      expect: ['pass', ...repeat(30, 'pass'), ...repeat(10, 'silent'), ...repeat(29, 'pass'), 'silent'], end: CLOSED,
    },
  ];
  for (const { name, levels, expect, end } of sequences) {
    test(name, () => {
      const processor = newGateProcessor();
      const got = runLevels(processor, levels);
      const first = got.findIndex((g, i) => g !== expect[i]);
      assert.equal(first, -1, `quantum ${first}: got ${got[first]}, expected ${expect[first]}`);
      assert.equal(processor.gate.state, end);
    });
  }

  test('with maxChannels 1 only the first of two channels is measured and passed', () => {
    const processor = newGateProcessor();
    const speech = noisyTone(128, { tone: 0.5 });
    // The second channel alone would open the gate; the first is silent.
    let [out0, out1] = renderQuantum(processor, [new Float32Array(128), speech], 2);
    assert.equal(processor.gate.state, CLOSED);
    assert.ok(out0.every((s) => s === 0) && out1.every((s) => s === 0));
    [out0, out1] = renderQuantum(processor, [speech, speech], 2);
    assert.equal(processor.gate.state, OPEN);
    assert.deepEqual(out0, speech);
    assert.ok(out1.every((s) => s === 0), 'the second output channel must stay silent');
  });

  test('with maxChannels 2 the level is the mean of the two channel RMS values', () => {
    // a + b just above / at twice the open level.
    const a = noisyTone(128, { seed: 11, tone: 0.002, hiss: 0.001 });
    const aRms = rms(a);
    const cases = [
      { bRms: 2 * OPEN_LEVEL - aRms + 1e-6, opens: true },
      { bRms: 2 * OPEN_LEVEL - aRms - 1e-6, opens: false },
    ];
    for (const { bRms, opens } of cases) {
      const processor = newGateProcessor(48000, { ...OPTIONS, maxChannels: 2 });
      const b = levelQuantum(bRms);
      const [out0, out1] = renderQuantum(processor, [a, b], 2);
      assert.equal(processor.gate.isOpen(), opens, `b rms ${bRms}`);
      if (opens) {
        assert.deepEqual(out0, a);
        assert.deepEqual(out1, b);
      } else {
        assert.ok(out0.every((s) => s === 0) && out1.every((s) => s === 0));
      }
    }
  });

  test('the hold limit follows the context rate: 52 at 44100 Hz', () => {
    const processor = newGateProcessor(44100);
    assert.equal(processor.gate.holdLimit, 52);
    const got = runLevels(processor, [LOUD, ...repeat(56, 0)]);
    assert.deepEqual(got, ['pass', ...repeat(54, 'pass'), 'silent', 'silent']);
  });

  test('open input passes unchanged, sample for sample', () => {
    const processor = newGateProcessor();
    const speech = noisyTone(10 * 128, { tone: 0.4 });
    for (let k = 0; k < 10; k++) {
      const [out] = renderQuantum(processor, [quantum(speech, k)]);
      assert.deepEqual(out, quantum(speech, k));
    }
  });
});
