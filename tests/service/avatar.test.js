import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { sniffImageType } from '../../service/images.js';
import { AVATAR_MAX_BYTES, MESSAGES, startService } from '../../service/server.js';
import { AVIF, GIF, JPEG, WEBP, dataUrl, makeAvif, makePng, pngOfSize } from './fixtures.js';
import { APP_ORIGIN, postJson, rawRequest } from './helpers.js';

const PNG = makePng();

describe('recognising pictures by content', () => {
  test('signatures', () => {
    const cases = [
      { name: 'png', bytes: PNG, type: 'image/png' },
      { name: 'jpeg', bytes: JPEG, type: 'image/jpeg' },
      { name: 'gif89a', bytes: GIF, type: 'image/gif' },
      { name: 'gif87a', bytes: Buffer.concat([Buffer.from('GIF87a'), GIF.subarray(6)]), type: 'image/gif' },
      { name: 'webp', bytes: WEBP, type: 'image/webp' },
      { name: 'avif', bytes: AVIF, type: 'image/avif' },
      { name: 'avif sequence brand', bytes: makeAvif({ major: 'avis', compatible: ['msf1'] }), type: 'image/avif' },
      { name: 'avif as a compatible brand only', bytes: makeAvif({ major: 'mif1', compatible: ['miaf', 'avif'] }), type: 'image/avif' },
      { name: 'heic is not avif', bytes: makeAvif({ major: 'heic', compatible: ['mif1', 'heic'] }), type: null },
      { name: 'ftyp box longer than the file', bytes: (() => { const b = Buffer.from(AVIF); b.writeUInt32BE(400, 0); return b; })(), type: null },
      { name: 'png signature without IHDR', bytes: PNG.subarray(0, 8), type: null },
      { name: 'riff wave', bytes: Buffer.concat([Buffer.from('RIFF\x24\0\0\0WAVEfmt '), Buffer.alloc(8)]), type: null },
      { name: 'svg', bytes: Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"/>'), type: null },
      { name: 'html', bytes: Buffer.from('<!doctype html><script>alert(1)</script>'), type: null },
      { name: 'bmp', bytes: Buffer.from('BM\0\0\0\0\0\0\0\0\x36\0\0\0'), type: null },
      { name: 'empty', bytes: Buffer.alloc(0), type: null },
    ];
    for (const c of cases) assert.equal(sniffImageType(c.bytes), c.type, c.name);
  });
});

describe('avatars over HTTP', () => {
  let svc;
  let token;
  before(async () => {
    svc = await startService({ scryptCost: 1024 });
  });
  after(() => svc.stop());
  beforeEach(() => {
    svc.clearAvatar('alice');
    token = svc.issueToken('alice');
  });

  const upload = (body) => postJson(svc, '/avatar', body);
  const fetchAvatar = (name, query = '') => fetch(`${svc.url}/avatar/${encodeURIComponent(name)}${query}`, { headers: { Origin: APP_ORIGIN } });

  test('each accepted kind is stored and served byte for byte with the type its content shows', async () => {
    // Each claims a type it is not: the content decides.
    const cases = [
      { bytes: PNG, claimed: 'image/jpeg', type: 'image/png' },
      { bytes: JPEG, claimed: 'image/png', type: 'image/jpeg' },
      { bytes: GIF, claimed: 'application/octet-stream', type: 'image/gif' },
      { bytes: WEBP, claimed: 'image/gif', type: 'image/webp' },
      { bytes: AVIF, claimed: '', type: 'image/avif' },
    ];
    for (const c of cases) {
      const res = await upload({ token, data: dataUrl(c.bytes, c.claimed) });
      assert.equal(res.status, 200, c.type);
      assert.deepEqual(res.json, { success: true }, c.type);
      assert.equal(res.headers.get('access-control-allow-origin'), APP_ORIGIN);
      const got = await fetchAvatar('alice', `?t=${Date.now()}`);
      assert.equal(got.status, 200, c.type);
      assert.equal(got.headers.get('content-type'), c.type);
      assert.equal(got.headers.get('access-control-allow-origin'), '*', 'anonymous cross-origin loads may read it');
      assert.equal(got.headers.get('x-content-type-options'), 'nosniff');
      assert.deepEqual(Buffer.from(await got.arrayBuffer()), c.bytes, c.type);
    }
  });

  test('a data URL without base64 is percent-decoded to the exact bytes', async () => {
    const encoded = [...GIF].map((b) => `%${b.toString(16).padStart(2, '0')}`).join('');
    const res = await upload({ token, data: `data:image/gif,${encoded}` });
    assert.deepEqual(res.json, { success: true });
    assert.deepEqual(svc.avatar('alice').bytes, GIF);
  });

  test('refusals say why and leave the stored picture alone', async () => {
    await upload({ token, data: dataUrl(PNG) });
    const cases = [
      { name: 'svg claimed as png', data: dataUrl(Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"/>'), 'image/png'), status: 415, message: MESSAGES.unsupportedImage },
      { name: 'text', data: dataUrl(Buffer.from('hello'), 'image/gif'), status: 415, message: MESSAGES.unsupportedImage },
      { name: 'empty picture', data: 'data:image/png;base64,', status: 415, message: MESSAGES.unsupportedImage },
      { name: 'truncated png', data: dataUrl(PNG.subarray(0, 10)), status: 415, message: MESSAGES.unsupportedImage },
      { name: 'not a data url', data: 'https://example.com/a.png', status: 400, message: MESSAGES.badImage },
      { name: 'broken base64', data: 'data:image/png;base64,iVBO!!!=', status: 400, message: MESSAGES.badImage },
      { name: 'no comma', data: 'data:image/png;base64', status: 400, message: MESSAGES.badImage },
      { name: 'bad percent escape', data: 'data:image/gif,GIF89a%zz', status: 400, message: MESSAGES.badImage },
      { name: 'data missing', data: undefined, status: 400, message: MESSAGES.badImage },
      { name: 'data not a string', data: 42, status: 400, message: MESSAGES.badImage },
    ];
    for (const c of cases) {
      const res = await upload({ token, data: c.data });
      assert.equal(res.status, c.status, c.name);
      assert.deepEqual(res.json, { success: false, message: c.message }, c.name);
    }
    assert.deepEqual(svc.avatar('alice').bytes, PNG);
  });

  test('at most 4 MiB: the limit itself passes, one byte more is refused, however it is sent', async () => {
    const exact = await upload({ token, data: dataUrl(pngOfSize(AVATAR_MAX_BYTES)) });
    assert.deepEqual(exact.json, { success: true });
    assert.equal(svc.avatar('alice').bytes.length, AVATAR_MAX_BYTES);
    svc.clearAvatar('alice');

    const oneMore = await upload({ token, data: dataUrl(pngOfSize(AVATAR_MAX_BYTES + 1)) });
    assert.equal(oneMore.status, 413);
    assert.deepEqual(oneMore.json, { success: false, message: MESSAGES.tooLarge });

    // Far past the body limit: the service still reads to the end and answers.
    const huge = await upload({ token, data: dataUrl(pngOfSize(3 * AVATAR_MAX_BYTES)) });
    assert.equal(huge.status, 413);
    assert.deepEqual(huge.json, { success: false, message: MESSAGES.tooLarge });

    const pct = await upload({ token, data: `data:image/png,${'A'.repeat(AVATAR_MAX_BYTES + 1)}` });
    assert.equal(pct.status, 413);
    assert.equal(svc.avatar('alice'), null);
  });

  test('only a valid session token may upload', async () => {
    const cases = [
      { name: 'wrong token', token: 'x'.repeat(43) },
      { name: 'token missing', token: undefined },
      { name: 'token not a string', token: { value: token } },
      { name: 'revoked token', token: (() => { const t = svc.issueToken('bob'); svc.revokeTokens('bob'); return t; })() },
    ];
    for (const c of cases) {
      const res = await upload({ token: c.token, data: dataUrl(PNG) });
      assert.equal(res.status, 401, c.name);
      assert.deepEqual(res.json, { success: false, message: MESSAGES.badToken }, c.name);
    }
    assert.equal(svc.avatar('alice'), null);
    assert.equal(svc.avatar('bob'), null);
  });

  test('a user without a picture gets a 404 the page can see', async () => {
    const res = await fetchAvatar('nobody');
    assert.equal(res.status, 404);
    assert.equal(res.headers.get('access-control-allow-origin'), '*');
  });

  test('names are one percent-decoded path segment and never a path', async () => {
    const names = ['кот', 'a/b', 'what?', '%2e%2e', 'a b%'];
    for (const name of names) {
      const res = await postJson(svc, '/avatar', { token: svc.issueToken(name), data: dataUrl(GIF) });
      assert.deepEqual(res.json, { success: true }, name);
      const got = await fetchAvatar(name, '?t=1');
      assert.equal(got.status, 200, name);
      assert.deepEqual(Buffer.from(await got.arrayBuffer()), GIF, name);
    }
    // The page encodes every slash, so a raw one is not part of a name.
    const cases = ['/avatar/a/b', '/avatar/', '/avatar/%E0%A4%A', '/avatar/%2e%2e%2fauth', '/avatar/../avatar/%2E%2E'];
    for (const path of cases) {
      const res = await rawRequest(svc, { path, headers: { Host: `127.0.0.1:${svc.port}` } });
      assert.equal(res.status, 404, path);
    }
  });

  test('HEAD and revalidation by ETag', async () => {
    await upload({ token, data: dataUrl(PNG) });
    const head = await rawRequest(svc, { method: 'HEAD', path: '/avatar/alice', headers: { Host: `127.0.0.1:${svc.port}` } });
    assert.equal(head.status, 200);
    assert.equal(Number(head.headers['content-length']), PNG.length);
    assert.equal(head.body.length, 0);
    const etag = head.headers.etag;
    const again = await rawRequest(svc, { path: '/avatar/alice', headers: { Host: `127.0.0.1:${svc.port}`, 'If-None-Match': etag } });
    assert.equal(again.status, 304);
    await upload({ token, data: dataUrl(GIF) });
    const changed = await rawRequest(svc, { path: '/avatar/alice', headers: { Host: `127.0.0.1:${svc.port}`, 'If-None-Match': etag } });
    assert.equal(changed.status, 200, 'a new upload changes the ETag');
    assert.deepEqual(changed.body, GIF);
  });
});
