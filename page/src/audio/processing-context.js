// The processing chain's context. What the chain sends goes to the
// connections, never to a speaker, so the context opens no output device: a
// timer drives it instead of a sound card's callback, and it neither opens
// an output stream nor waits on one's buffer. It keeps the interactive
// latency, rendering 10 ms at a time: one quantum at a time would cut about
// 9 ms more from the way into and out of the context, but waking the audio
// thread every 2.7 ms costs several points of a core for the whole call.
// Neither choice changes what the chain computes.
export const PROCESSING_CONTEXT_OPTIONS = Object.freeze({ sampleRate: 48000, sinkId: Object.freeze({ type: 'none' }) });

export function processingContext() {
  return new AudioContext(PROCESSING_CONTEXT_OPTIONS);
}
