// Two earlier packets in every microphone packet instead of one. Chromium's
// redundant-audio encoder carries exactly one earlier packet whatever the
// negotiated fmtp line asks for, so two packets lost in a row (common at 10 %
// random loss, and every time a link loses in bursts) leave a gap that only
// concealment fills. The sender's encoded frames are already redundant
// audio (RFC 2198); each is rewritten to carry the two previous primaries
// before its own. Receivers split any number of blocks, so no description
// changes and a peer of any build plays it as before.

const RED = 'audio/red';
// How many earlier packets each packet carries.
export const DEPTH = 2;
// The format's limit on a block's timestamp offset (14 bits).
const MAX_OFFSET = 0x3fff;
// Kept well below the path's MTU once RTP, its extensions and SRTP's tag are
// added; it also keeps every block within the format's 10-bit length.
const MAX_PAYLOAD = 1000;

/**
 * The blocks of a redundant-audio payload, oldest first and the primary
 * last (offset 0): `[{pt, offset, data}]`; null when the payload is not
 * well formed (headers or lengths that run past its end, no primary).
 * @param {Uint8Array} bytes
 */
export function parseRed(bytes) {
  const headers = [];
  let at = 0;
  for (;;) {
    if (at >= bytes.length) return null;
    const first = bytes[at];
    if ((first & 0x80) === 0) {
      headers.push({ pt: first & 0x7f, offset: 0, length: null });
      at += 1;
      break;
    }
    // A header cut short runs past the end, and the next turn refuses the payload.
    headers.push({
      pt: first & 0x7f,
      offset: (bytes[at + 1] << 6) | (bytes[at + 2] >> 2),
      length: ((bytes[at + 2] & 0x03) << 8) | bytes[at + 3],
    });
    at += 4;
  }
  const blocks = [];
  for (const h of headers) {
    const length = h.length ?? bytes.length - at;
    if (at + length > bytes.length) return null;
    blocks.push({ pt: h.pt, offset: h.offset, data: bytes.subarray(at, at + length) });
    at += length;
  }
  return blocks;
}

/**
 * The payload of `blocks` (as `parseRed` returns them): a four-byte header
 * for each earlier block, one byte for the primary, then the blocks' data in
 * the same order. Offsets (14 bits) and the earlier blocks' lengths (10 bits)
 * must be within the format's limits.
 */
export function buildRed(blocks) {
  const size = blocks.reduce((n, b) => n + b.data.length, 0) + 4 * (blocks.length - 1) + 1;
  const out = new Uint8Array(size);
  let at = 0;
  blocks.forEach((b, i) => {
    if (i === blocks.length - 1) {
      out[at++] = b.pt & 0x7f;
      return;
    }
    out[at++] = 0x80 | (b.pt & 0x7f);
    out[at++] = b.offset >> 6;
    out[at++] = ((b.offset & 0x3f) << 2) | (b.data.length >> 8);
    out[at++] = b.data.length & 0xff;
  });
  for (const b of blocks) {
    out.set(b.data, at);
    at += b.data.length;
  }
  return out;
}

/**
 * A sender's rewriting of its redundant-audio payloads: called with each
 * payload and its RTP timestamp, in order, it returns the payload with the
 * primary and the primaries of up to DEPTH earlier calls, those whose
 * offset and length the format can carry, the oldest dropped first where
 * the whole would grow past MAX_PAYLOAD. A payload that is not well formed
 * is returned as it is and leaves the history alone.
 */
export function makeRedundancy() {
  let history = [];
  return (payload, timestamp) => {
    const blocks = parseRed(payload);
    if (!blocks) return payload;
    const primary = blocks.at(-1);
    // RTP timestamps wrap at 2^32; one that went back (a new source) starts afresh.
    const offsetOf = (h) => (timestamp - h.timestamp + 2 ** 32) % 2 ** 32;
    history = history.filter((h) => offsetOf(h) > 0 && offsetOf(h) <= MAX_OFFSET);
    const earlier = history.map((h) => ({ pt: h.pt, offset: offsetOf(h), data: h.data }));
    const size = (bs) => bs.reduce((n, b) => n + b.data.length + 4, primary.data.length + 1);
    while (earlier.length > 0 && size(earlier) > MAX_PAYLOAD) earlier.shift();
    // A copy: the caller owns the payload it handed in.
    history.push({ pt: primary.pt, timestamp, data: primary.data.slice() });
    if (history.length > DEPTH) history.shift();
    return buildRed([...earlier, { ...primary, offset: 0 }]);
  };
}

/**
 * Rewrites what `sender` sends through its encoded frames so that each
 * redundant-audio frame carries DEPTH earlier packets (other codecs pass
 * untouched). Call once per sender, before it sends; a browser without
 * encoded frames keeps the one earlier packet of its own.
 */
export function carryEarlierPackets(sender, tag) {
  if (typeof sender.createEncodedStreams !== 'function') return;
  let streams;
  try {
    streams = sender.createEncodedStreams();
  } catch (err) {
    console.warn(`${tag} deeper redundancy unavailable:`, err);
    return;
  }
  const rewrite = makeRedundancy();
  let failed = false;
  const transform = new TransformStream({
    transform(frame, out) {
      const meta = frame.getMetadata();
      if (!failed && meta.mimeType?.toLowerCase() === RED) {
        try {
          frame.data = rewrite(new Uint8Array(frame.data), meta.rtpTimestamp).buffer;
        } catch (err) {
          // The frame goes on as the browser made it; so do all later ones.
          failed = true;
          console.warn(`${tag} deeper redundancy stopped:`, err);
        }
      }
      out.enqueue(frame);
    },
  });
  streams.readable
    .pipeThrough(transform)
    .pipeTo(streams.writable)
    .catch((err) => console.warn(`${tag} audio frames stopped:`, err));
}
