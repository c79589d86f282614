// The call's audio against loss: redundant audio (RFC 2198, `audio/red`,
// which Chromium offers after Opus) preferred first wherever both sides
// offer it, so every packet also carries the one before it; Opus keeps its
// in-band FEC (the browser's default `useinbandfec=1`). A peer that offers
// no redundancy gets an answer without it, and the call runs on Opus alone.

const RED = 'audio/red';

/**
 * The codec list with every redundant-audio entry moved to the front, the
 * rest in their order; null when the list holds no such entry (nothing to
 * prefer) or is not a list of codecs.
 */
export function redundancyFirst(codecs) {
  if (!Array.isArray(codecs)) return null;
  const isRed = (c) => typeof c?.mimeType === 'string' && c.mimeType.toLowerCase() === RED;
  const red = codecs.filter(isRed);
  return red.length === 0 ? null : [...red, ...codecs.filter((c) => !isRed(c))];
}

/**
 * Sets the preference on every audio transceiver of the connection, before
 * an offer or an answer is made; one the browser refuses is left at its
 * default order with a warning, and the negotiation goes on.
 */
export function preferRedundantAudio(pc, tag) {
  const preferred = redundancyFirst(globalThis.RTCRtpReceiver?.getCapabilities?.('audio')?.codecs);
  if (!preferred) return;
  for (const transceiver of pc.getTransceivers()) {
    if (transceiver.stopped || transceiver.receiver.track?.kind !== 'audio' || typeof transceiver.setCodecPreferences !== 'function') continue;
    try {
      transceiver.setCodecPreferences(preferred);
    } catch (err) {
      console.warn(`${tag} audio codec preference refused:`, err);
    }
  }
}
