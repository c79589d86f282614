// Tiny real pictures for the avatar tests. PNG is encoded here; the JPEG and
// the WebP were encoded by Chromium's canvas (a 2 x 2 #4dabf7 square, colour
// profile removed); the GIF is a complete 1 x 1 file. AVIF has no encoder at
// hand, so it is a well-formed file-type box, which is what recognition reads.

import { crc32, deflateSync } from 'node:zlib';

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0);
  return Buffer.concat([head, data, crc]);
}

/** A real RGB PNG of the given size filled with one colour. */
export function makePng(width = 2, height = 2, [r, g, b] = [0x4d, 0xab, 0xf7]) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // truecolour
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x += 1) row.set([r, g, b], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

export const GIF = Buffer.from('47494638396101000100800000ffffff00000021f90400000000002c00000000010001000002024401003b', 'hex');

export const JPEG = Buffer.from(
  '/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDABALDA4MChAODQ4SERATGCgaGBYWGDEjJR0oOjM9PDkzODdASFxOQERXRTc4UG1RV19iZ2hnPk1xeXBkeFxlZ2P/2wBDARESEhgVGC8aGi9jQjhCY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2P/wAARCAACAAIDASIAAhEBAxEB/8QAFQABAQAAAAAAAAAAAAAAAAAAAAT/xAAUEAEAAAAAAAAAAAAAAAAAAAAA/8QAFAEBAAAAAAAAAAAAAAAAAAAABf/EABQRAQAAAAAAAAAAAAAAAAAAAAD/2gAMAwEAAhEDEQA/ALADIZ//2Q==',
  'base64',
);

export const WEBP = Buffer.from('UklGRjYAAABXRUJQVlA4ICoAAADQAQCdASoCAAIAAsBMJaACdLoB+AADsAD+3tY/8D+sF/PD/8KvjchYUAA=', 'base64');

/** An ISO-BMFF file-type box naming the brands an AVIF encoder writes. */
export function makeAvif({ major = 'avif', compatible = ['avif', 'mif1', 'miaf'] } = {}) {
  const box = Buffer.alloc(16 + 4 * compatible.length);
  box.writeUInt32BE(box.length, 0);
  box.write('ftyp', 4, 'latin1');
  box.write(major, 8, 'latin1');
  compatible.forEach((brand, i) => box.write(brand, 16 + 4 * i, 'latin1'));
  return box;
}

export const AVIF = makeAvif();

export function dataUrl(bytes, type = 'image/png') {
  return `data:${type};base64,${Buffer.from(bytes).toString('base64')}`;
}

/** `size` bytes that start like a PNG (signature and IHDR) and are padded with zeros. */
export function pngOfSize(size) {
  const head = makePng(1, 1).subarray(0, 33);
  const out = Buffer.alloc(size);
  head.copy(out);
  return out;
}
