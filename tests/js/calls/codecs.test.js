// The call's codec preference: redundant audio first where the browser has
// it, the other codecs in their order, nothing changed where it has none.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { preferRedundantAudio, redundancyFirst } from '../../../page/src/calls/codecs.js';

const opus = { mimeType: 'audio/opus', clockRate: 48000, channels: 2, sdpFmtpLine: 'minptime=10;useinbandfec=1' };
const red = { mimeType: 'audio/red', clockRate: 48000, channels: 2, sdpFmtpLine: '111/111' };
const g722 = { mimeType: 'audio/G722', clockRate: 8000 };
const dtmf = { mimeType: 'audio/telephone-event', clockRate: 48000 };

test('redundant audio moves to the front, the rest keep their order; without it there is nothing to prefer', () => {
  const cases = [
    // [the browser's codecs, the preference]
    [[opus, red, g722, dtmf], [red, opus, g722, dtmf]],
    [[red, opus], [red, opus]],
    [[g722, opus, { ...red, mimeType: 'audio/RED' }], [{ ...red, mimeType: 'audio/RED' }, g722, opus]],
    [[opus, g722], null],
    [[], null],
    [undefined, null],
    [null, null],
    ['audio/red', null],
    [[null, opus, { mimeType: 42 }], null],
  ];
  for (const [codecs, expected] of cases) assert.deepEqual(redundancyFirst(codecs), expected, JSON.stringify(codecs));
});

/** A connection's transceivers as the browser has them, each recording what it was given. */
function transceiver(kind, { stopped = false, refuse = false } = {}) {
  return {
    kind,
    stopped,
    receiver: { track: { kind } },
    given: null,
    setCodecPreferences(codecs) {
      if (refuse) throw new DOMException('unsupported', 'InvalidModificationError');
      this.given = codecs;
    },
  };
}

function withCapabilities(codecs, run) {
  const saved = globalThis.RTCRtpReceiver;
  globalThis.RTCRtpReceiver = { getCapabilities: (kind) => (kind === 'audio' ? { codecs } : null) };
  try {
    run();
  } finally {
    globalThis.RTCRtpReceiver = saved;
  }
}

test('every live audio transceiver gets the preference; video and stopped ones, and ones that cannot take it, are left alone; a refusal is a warning', () => {
  const warn = console.warn;
  const warnings = [];
  console.warn = (...args) => warnings.push(args.map(String).join(' '));
  try {
    withCapabilities([opus, red, g722], () => {
      const mic = transceiver('audio');
      const screenSound = transceiver('audio');
      const video = transceiver('video');
      const stopped = transceiver('audio', { stopped: true });
      const refusing = transceiver('audio', { refuse: true });
      // A browser whose transceivers cannot take a preference: left at its order, with nothing to warn about.
      const older = transceiver('audio');
      delete older.setCodecPreferences;
      preferRedundantAudio({ getTransceivers: () => [mic, video, stopped, refusing, older, screenSound] }, '[webrtc:bob]');
      assert.deepEqual(mic.given, [red, opus, g722]);
      assert.deepEqual(screenSound.given, [red, opus, g722]);
      assert.equal(video.given, null);
      assert.equal(stopped.given, null);
      assert.equal(older.given, null);
      assert.equal(warnings.length, 1, warnings.join('\n'));
      assert.match(warnings[0], /^\[webrtc:bob\] audio codec preference refused:/);
    });
    withCapabilities([opus, g722], () => {
      const mic = transceiver('audio');
      preferRedundantAudio({ getTransceivers: () => [mic] }, '[webrtc:bob]');
      assert.equal(mic.given, null, 'nothing to prefer without redundant audio');
    });
    // A browser without capabilities at all: nothing is touched, nothing throws.
    const saved = globalThis.RTCRtpReceiver;
    delete globalThis.RTCRtpReceiver;
    try {
      const mic = transceiver('audio');
      preferRedundantAudio({ getTransceivers: () => [mic] }, '[webrtc:bob]');
      assert.equal(mic.given, null);
    } finally {
      globalThis.RTCRtpReceiver = saved;
    }
  } finally {
    console.warn = warn;
  }
});
