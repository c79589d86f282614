// Avatar uploads: data URLs in, pictures recognised by their first bytes.
// The media type a data URL claims is never trusted; what is served is the
// type the content shows.

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const WEBP_CHUNKS = new Set(['VP8 ', 'VP8L', 'VP8X']);
const AVIF_BRANDS = new Set(['avif', 'avis']);

function ascii(buf, start, end) {
  return buf.length >= end ? buf.toString('latin1', start, end) : '';
}

function isAvif(buf) {
  if (buf.length < 16 || ascii(buf, 4, 8) !== 'ftyp') return false;
  const size = buf.readUInt32BE(0);
  if (size < 16 || size > buf.length || size % 4 !== 0) return false;
  if (AVIF_BRANDS.has(ascii(buf, 8, 12))) return true;
  for (let at = 16; at + 4 <= size; at += 4) {
    if (AVIF_BRANDS.has(ascii(buf, at, at + 4))) return true;
  }
  return false;
}

/** The media type of a PNG, JPEG, GIF, WebP or AVIF picture, or null for anything else. */
export function sniffImageType(buf) {
  if (!Buffer.isBuffer(buf)) return null;
  if (buf.length >= 16 && buf.subarray(0, 8).equals(PNG_SIGNATURE) && ascii(buf, 12, 16) === 'IHDR') return 'image/png';
  if (buf.length >= 4 && buf[0] === 0xff && buf[1] === 0xd8 && buf[2] === 0xff) return 'image/jpeg';
  const gif = ascii(buf, 0, 6);
  if (buf.length >= 13 && (gif === 'GIF87a' || gif === 'GIF89a')) return 'image/gif';
  if (ascii(buf, 0, 4) === 'RIFF' && ascii(buf, 8, 12) === 'WEBP' && WEBP_CHUNKS.has(ascii(buf, 12, 16))) return 'image/webp';
  if (isAvif(buf)) return 'image/avif';
  return null;
}

const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

/** Bytes a base64 text of this length decodes to (the text is assumed valid). */
function base64DecodedLength(text) {
  let pad = 0;
  if (text.endsWith('==')) pad = 2;
  else if (text.endsWith('=')) pad = 1;
  return Math.floor((text.length * 3) / 4) - pad;
}

/**
 * Parses an RFC 2397 data URL. Returns { mediaType, bytes } or
 * { error: 'malformed' | 'too-large' }. The size limit is checked before the
 * payload is decoded.
 */
export function parseDataUrl(text, maxBytes) {
  if (typeof text !== 'string' || !/^data:/i.test(text)) return { error: 'malformed' };
  const comma = text.indexOf(',');
  if (comma < 0) return { error: 'malformed' };
  const header = text.slice(5, comma);
  const payload = text.slice(comma + 1);
  const params = header.split(';');
  const isBase64 = params.length > 1 && params[params.length - 1].toLowerCase() === 'base64';
  const mediaType = params[0].trim().toLowerCase();
  if (isBase64) {
    if (payload.length % 4 !== 0 || !BASE64.test(payload)) return { error: 'malformed' };
    if (base64DecodedLength(payload) > maxBytes) return { error: 'too-large' };
    return { mediaType, bytes: Buffer.from(payload, 'base64') };
  }
  const bytes = percentDecode(payload);
  if (bytes === null) return { error: 'malformed' };
  if (bytes.length > maxBytes) return { error: 'too-large' };
  return { mediaType, bytes };
}

/** Percent-decodes to bytes (not to UTF-8 text, which would mangle binary data). */
function percentDecode(text) {
  const out = Buffer.alloc(Buffer.byteLength(text, 'utf8'));
  let n = 0;
  for (let i = 0; i < text.length; ) {
    if (text[i] === '%') {
      const hex = text.slice(i + 1, i + 3);
      if (!/^[0-9A-Fa-f]{2}$/.test(hex)) return null;
      out[n++] = parseInt(hex, 16);
      i += 3;
    } else {
      const cp = text.codePointAt(i);
      const ch = String.fromCodePoint(cp);
      n += out.write(ch, n, 'utf8');
      i += ch.length;
    }
  }
  return out.subarray(0, n);
}
