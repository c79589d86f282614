import '../page-globals.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { litSegments, meterLevel, nextShownLevel } from '../../../page/src/settings/input-meter.js';
import { TEXT_SERVER_ERROR, uploadReplyError } from '../../../page/src/settings/avatar-upload.js';

test('meterLevel maps the RMS of a block onto -60..0 dBFS', () => {
  const block = (value) => new Float32Array(1024).fill(value);
  const sine = (amplitude) => Float32Array.from({ length: 960 }, (_, i) => amplitude * Math.sin((2 * Math.PI * i) / 96));
  const cases = [
    { what: 'silence', samples: block(0), expected: 0 },
    { what: 'empty block', samples: new Float32Array(0), expected: 0 },
    { what: 'full scale', samples: block(1), expected: 1 },
    { what: 'over full scale is capped', samples: block(-2), expected: 1 },
    { what: '-20 dBFS', samples: block(0.1), expected: 40 / 60 },
    { what: '-60 dBFS is the floor', samples: block(0.001), expected: 0 },
    { what: 'below the floor', samples: block(0.0001), expected: 0 },
    // a sine's RMS is its amplitude / sqrt(2): 0.5 -> -9.03 dBFS
    { what: 'sine of amplitude 0.5', samples: sine(0.5), expected: (60 + 20 * Math.log10(0.5 / Math.SQRT2)) / 60 },
  ];
  for (const c of cases) assert.ok(Math.abs(meterLevel(c.samples) - c.expected) < 1e-6, `${c.what}: ${meterLevel(c.samples)}`);
});

test('the shown level rises at once and falls by at most one step per tick', () => {
  assert.equal(nextShownLevel(0.2, 0.9), 0.9);
  assert.ok(Math.abs(nextShownLevel(0.9, 0) - 0.78) < 1e-9);
  assert.equal(nextShownLevel(0.9, 0.88), 0.88);
  assert.equal(nextShownLevel(0.1, 0), 0);
  let shown = 1;
  let ticks = 0;
  while (shown > 0) {
    shown = nextShownLevel(shown, 0);
    ticks += 1;
  }
  assert.equal(ticks, 9, 'full scale to silence in under a second of 100 ms ticks');
});

test('the meter lights whole segments: a level within half a segment of a boundary rounds to it', () => {
  const cases = [
    [0, 0],
    [0.049, 0],
    [0.05, 1],
    [0.44, 4],
    [0.46, 5],
    [0.96, 10],
    [1, 10],
  ];
  for (const [level, lit] of cases) assert.equal(litSegments(level), lit, `level ${level}`);
});

test('an upload reply counts as stored only with success === true; otherwise its message or the fallback', () => {
  const cases = [
    { reply: { success: true }, expected: null },
    { reply: { success: true, message: 'ignored' }, expected: null },
    { reply: { success: false, message: 'Изображение больше 4 МБ' }, expected: 'Изображение больше 4 МБ' },
    { reply: { success: false }, expected: TEXT_SERVER_ERROR },
    { reply: { success: false, message: '' }, expected: TEXT_SERVER_ERROR },
    { reply: { success: false, message: 42 }, expected: TEXT_SERVER_ERROR },
    { reply: { success: 'true' }, expected: TEXT_SERVER_ERROR },
    { reply: { success: 1, message: 'почти' }, expected: 'почти' },
    { reply: { message: 'без success' }, expected: 'без success' },
    { reply: null, expected: TEXT_SERVER_ERROR },
    { reply: [true], expected: TEXT_SERVER_ERROR },
    { reply: 'true', expected: TEXT_SERVER_ERROR },
  ];
  for (const c of cases) assert.equal(uploadReplyError(c.reply), c.expected, JSON.stringify(c.reply));
});
