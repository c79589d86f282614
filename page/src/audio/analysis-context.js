// A context for audio that is only measured, never heard: the speaking
// detectors and the settings meter.
//
// Without an output device the context is driven by a timer instead of the
// sound card's callback, so it opens no output stream and mixes nothing for
// one, and the playback latency lets it render in large blocks. With one such
// context per member in a call, that is most of what detection costs.
export function analysisContext() {
  return new AudioContext({ latencyHint: 'playback', sinkId: { type: 'none' } });
}
