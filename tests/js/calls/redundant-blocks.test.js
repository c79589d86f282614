// Redundant-audio payloads as the sender rewrites them: the format read and
// written as RFC 2198 lays it out, and two earlier primaries carried in each
// packet, within what the format and the path can take.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildRed, carryEarlierPackets, DEPTH, makeRedundancy, parseRed } from '../../../page/src/calls/redundant-blocks.js';

const OPUS = 111;
const bytes = (...xs) => Uint8Array.from(xs);
const filled = (n, v) => new Uint8Array(n).fill(v);
const plain = (blocks) => blocks?.map((b) => ({ pt: b.pt, offset: b.offset, data: [...b.data] })) ?? null;

test('payloads are read block by block; malformed ones are refused', () => {
  const cases = [
    // [what, payload, blocks]
    ['a primary alone', bytes(OPUS, 1, 2, 3), [{ pt: OPUS, offset: 0, data: [1, 2, 3] }]],
    // F=1, PT 111; offset 960 = 15 << 6; length 2.
    ['one earlier block as Chromium sends it', bytes(0x80 | OPUS, 15, 0, 2, OPUS, 9, 8, 7, 6), [{ pt: OPUS, offset: 960, data: [9, 8] }, { pt: OPUS, offset: 0, data: [7, 6] }]],
    // offset 1920 = 30 << 6 with length 1, then offset 16383 (the largest) with length 1023.
    ['the largest offset and length', bytes(0x80 | OPUS, 30, 0, 1, 0x80 | OPUS, 0xff, 0xff, 0xff, OPUS, 5, ...filled(1023, 4), 3), [{ pt: OPUS, offset: 1920, data: [5] }, { pt: OPUS, offset: 16383, data: [...filled(1023, 4)] }, { pt: OPUS, offset: 0, data: [3] }]],
    ['an empty primary', bytes(OPUS), [{ pt: OPUS, offset: 0, data: [] }]],
    ['nothing', bytes(), null],
    ['headers that never end', bytes(0x80 | OPUS, 15, 0, 2), null],
    ['a header cut short', bytes(0x80 | OPUS, 15), null],
    ['a block longer than the payload', bytes(0x80 | OPUS, 15, 0, 9, OPUS, 1, 2), null],
  ];
  for (const [what, payload, expected] of cases) assert.deepEqual(plain(parseRed(payload)), expected, what);
});

test('a payload built from blocks reads back as those blocks, byte for byte as the format lays it out', () => {
  const blocks = [
    { pt: OPUS, offset: 1920, data: bytes(1, 2, 3) },
    { pt: OPUS, offset: 960, data: filled(300, 7) },
    { pt: OPUS, offset: 0, data: bytes(4, 5) },
  ];
  const payload = buildRed(blocks);
  assert.deepEqual([...payload.subarray(0, 9)], [0x80 | OPUS, 30, 0, 3, 0x80 | OPUS, 15, 1, 300 - 256, OPUS]);
  assert.equal(payload.length, 4 + 4 + 1 + 3 + 300 + 2);
  assert.deepEqual(plain(parseRed(payload)), plain(blocks));
  assert.deepEqual([...buildRed([{ pt: OPUS, offset: 0, data: bytes(9) }])], [OPUS, 9]);
});

/** What the browser's encoder hands the sender at each 20 ms: its primary and the one before it, where that fits a block. */
function browserFrames(primaries, { start = 1000, step = 960 } = {}) {
  return primaries.map((data, i) => {
    const blocks = i === 0 || primaries[i - 1].length > 1023 ? [] : [{ pt: OPUS, offset: step, data: primaries[i - 1] }];
    return { payload: buildRed([...blocks, { pt: OPUS, offset: 0, data }]), timestamp: (start + i * step) % 2 ** 32 };
  });
}

test('each packet carries the two previous primaries, oldest first, with their offsets', () => {
  assert.equal(DEPTH, 2);
  const primaries = [bytes(1), bytes(2, 2), bytes(3, 3, 3), bytes(4), bytes(5)];
  const rewrite = makeRedundancy();
  const out = browserFrames(primaries).map((f) => plain(parseRed(rewrite(f.payload, f.timestamp))));
  assert.deepEqual(out[0], [{ pt: OPUS, offset: 0, data: [1] }]);
  assert.deepEqual(out[1], [{ pt: OPUS, offset: 960, data: [1] }, { pt: OPUS, offset: 0, data: [2, 2] }]);
  for (let i = 2; i < primaries.length; i++) {
    assert.deepEqual(out[i], [
      { pt: OPUS, offset: 1920, data: [...primaries[i - 2]] },
      { pt: OPUS, offset: 960, data: [...primaries[i - 1]] },
      { pt: OPUS, offset: 0, data: [...primaries[i]] },
    ], `packet ${i}`);
  }
});

test('earlier primaries the format or the path cannot carry are left out', () => {
  const cases = [
    // [what, primaries, frame options, the offsets carried in the last packet]
    ['timestamps that wrap at 2^32', [bytes(1), bytes(2), bytes(3)], { start: 2 ** 32 - 960 }, [1920, 960, 0]],
    ['a gap past the largest offset (16383)', [bytes(1), bytes(2), bytes(3)], { step: 9000 }, [9000, 0]],
    ['primaries longer than a block can be (1023 bytes)', [filled(1024, 1), bytes(2), bytes(3)], {}, [960, 0]],
    ['a payload that would pass 1000 bytes: the oldest goes first', [filled(400, 1), filled(400, 2), filled(400, 3)], {}, [960, 0]],
    ['a payload just within 1000 bytes', [filled(300, 1), filled(300, 2), filled(387, 3)], {}, [1920, 960, 0]],
  ];
  for (const [what, primaries, options, offsets] of cases) {
    const rewrite = makeRedundancy();
    const frames = browserFrames(primaries, options);
    const last = frames.map((f) => rewrite(f.payload, f.timestamp)).at(-1);
    assert.deepEqual(parseRed(last).map((b) => b.offset), offsets, what);
    assert.ok(last.length <= 1000, `${what}: ${last.length} bytes`);
  }
});

test('what a payload carried stays in the history when the caller reuses its buffer', () => {
  const rewrite = makeRedundancy();
  const first = buildRed([{ pt: OPUS, offset: 0, data: bytes(1, 1) }]);
  rewrite(first, 1000);
  first.fill(9);
  const next = parseRed(rewrite(buildRed([{ pt: OPUS, offset: 0, data: bytes(2) }]), 1960));
  assert.deepEqual(next.map((b) => [...b.data]), [[1, 1], [2]]);
});

test('a timestamp that goes back or stays starts the history afresh; a malformed payload passes as it is and changes nothing', () => {
  const rewrite = makeRedundancy();
  rewrite(buildRed([{ pt: OPUS, offset: 0, data: bytes(1) }]), 5000);
  const same = parseRed(rewrite(buildRed([{ pt: OPUS, offset: 0, data: bytes(1) }]), 5000));
  assert.deepEqual(same.map((b) => b.offset), [0]);
  const back = parseRed(rewrite(buildRed([{ pt: OPUS, offset: 0, data: bytes(2) }]), 4040));
  assert.deepEqual(plain(back), [{ pt: OPUS, offset: 0, data: [2] }]);
  const broken = bytes(0x80 | OPUS, 15, 0, 9, OPUS, 1);
  assert.equal(rewrite(broken, 5000), broken);
  const next = parseRed(rewrite(buildRed([{ pt: OPUS, offset: 0, data: bytes(3) }]), 5000));
  assert.deepEqual(next.map((b) => [...b.data]), [[2], [3]]);
});

/** A sender whose encoded frames are `frames` ({mimeType, data, timestamp}); `sent` resolves to what leaves it. */
function encodedSender(frames, { refuse = false } = {}) {
  let written;
  const sent = new Promise((resolve, reject) => {
    const out = [];
    written = new WritableStream({ write: (f) => void out.push(f), close: () => resolve(out), abort: reject });
  });
  const readable = new ReadableStream({
    start(c) {
      for (const f of frames) c.enqueue(f);
      c.close();
    },
  });
  return {
    sent,
    createEncodedStreams() {
      if (refuse) throw new DOMException('too late', 'InvalidStateError');
      return { readable, writable: written };
    },
  };
}

/** An encoded frame as the browser hands it: its payload as an ArrayBuffer, its codec and timestamp in the metadata. */
function frame(mimeType, data, timestamp, { lockedData = false } = {}) {
  let buffer = Uint8Array.from(data).buffer;
  return {
    getMetadata: () => ({ mimeType, rtpTimestamp: timestamp }),
    get data() {
      return buffer;
    },
    set data(b) {
      if (lockedData) throw new TypeError('data is read-only here');
      buffer = b;
    },
  };
}

function withWarnings(run) {
  const warn = console.warn;
  const warnings = [];
  console.warn = (...args) => warnings.push(args.map(String).join(' '));
  return Promise.resolve(run(warnings)).finally(() => {
    console.warn = warn;
  });
}

test("a sender's redundant-audio frames leave with two earlier packets; other codecs' frames untouched", async () => {
  await withWarnings(async (warnings) => {
    const red = (ts, n) => frame('audio/red', buildRed([{ pt: OPUS, offset: 0, data: bytes(n) }]), ts);
    const opus = frame('audio/opus', [0x78, 1, 2], 4000);
    const sender = encodedSender([red(1000, 1), red(1960, 2), red(2920, 3), opus, frame('audio/RED', buildRed([{ pt: OPUS, offset: 0, data: bytes(4) }]), 3880)]);
    carryEarlierPackets(sender, '[webrtc:bob]');
    const out = await sender.sent;
    const blocks = out.map((f) => parseRed(new Uint8Array(f.data))?.map((b) => [b.offset, ...b.data]));
    assert.deepEqual(blocks[2], [[1920, 1], [960, 2], [0, 3]]);
    assert.deepEqual([...new Uint8Array(out[3].data)], [0x78, 1, 2], 'Opus passes as it came');
    assert.deepEqual(blocks[4], [[1920, 2], [960, 3], [0, 4]]);
    assert.deepEqual(warnings, []);
  });
});

test('a sender without encoded frames, or one that refuses them, sends as the browser makes it; a frame that cannot be rewritten goes on as it came, and so do the later ones', async () => {
  await withWarnings(async (warnings) => {
    assert.doesNotThrow(() => carryEarlierPackets({}, '[webrtc:bob]'));
    carryEarlierPackets(encodedSender([], { refuse: true }), '[webrtc:bob]');
    assert.equal(warnings.length, 1);
    assert.match(warnings[0], /^\[webrtc:bob\] deeper redundancy unavailable:/);

    const payload = (n) => buildRed([{ pt: OPUS, offset: 0, data: bytes(n) }]);
    const sender = encodedSender([frame('audio/red', payload(1), 1000, { lockedData: true }), frame('audio/red', payload(2), 1960), frame('audio/red', payload(3), 2920)]);
    carryEarlierPackets(sender, '[webrtc:bob]');
    const out = await sender.sent;
    assert.deepEqual(out.map((f) => [...new Uint8Array(f.data)]), [[...payload(1)], [...payload(2)], [...payload(3)]]);
    assert.equal(warnings.length, 2);
    assert.match(warnings[1], /^\[webrtc:bob\] deeper redundancy stopped:/);
  });
});
