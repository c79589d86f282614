// A context for audio that is only measured, never heard: the speaking
// detectors and the settings meter.
//
// Without an output device the context is driven by a timer instead of the
// sound card's callback, so it opens no output stream and mixes nothing for
// one, and a long latency lets it render in large blocks. With one such
// context per member in a call, that is most of what detection costs.
/** @param {number|'playback'} [latencyHint] the longest block it may render at once, in seconds */
export function analysisContext(latencyHint = 'playback') {
  return new AudioContext({ latencyHint, sinkId: { type: 'none' } });
}
