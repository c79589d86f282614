// The processing chain's context. What the chain sends goes to the
// connections, never to a speaker, so the context opens no output device: a
// timer drives it instead of a sound card's callback, whose buffer would add
// to the delay. The smallest latency makes it render one 128-sample quantum
// at a time, so audio waits as little as the platform allows on its way into
// and out of the context. Neither changes what the chain computes.
export const PROCESSING_CONTEXT_OPTIONS = Object.freeze({ sampleRate: 48000, latencyHint: 0, sinkId: Object.freeze({ type: 'none' }) });

export function processingContext() {
  return new AudioContext(PROCESSING_CONTEXT_OPTIONS);
}
