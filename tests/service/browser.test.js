// What the page relies on from a real browser's side: CORS with preflight for
// the two JSON POSTs, refusals readable across origins, avatars that load in
// anonymous cross-origin mode and may be read back through a canvas, and the
// signaling socket opened from an allowed origin.
//
// The pages here come from a plain loopback server on another port, not from
// a Playwright route: while routing is on, Playwright answers CORS preflights
// itself and the service's own answers would go untested.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { startService } from '../../service/server.js';
import { launchBrowser } from '../browser/harness.js';
import { GIF, JPEG, WEBP, dataUrl, makePng } from './fixtures.js';

describe('the service seen from a page on another origin', () => {
  let svc;
  let browser;
  let pages;
  let page;
  let allowedOrigin;
  let foreignOrigin;
  before(async () => {
    pages = createServer((req, res) => res.end('<!doctype html><title>blank</title>'));
    await new Promise((r) => pages.listen(0, '127.0.0.1', r));
    // Two names of one server are two origins: one allowed, one not.
    allowedOrigin = `http://127.0.0.1:${pages.address().port}`;
    foreignOrigin = `http://localhost:${pages.address().port}`;
    svc = await startService({ scryptCost: 1024, origins: [allowedOrigin], accounts: [{ login: 'kot', username: 'кот', password: 'мяу мяу' }] });
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(`${allowedOrigin}/`);
  });
  after(async () => {
    await browser?.close();
    await svc?.stop();
    pages?.close();
  });

  const signIn = (login, password) =>
    page.evaluate(
      async ({ url, login, password }) => {
        const res = await fetch(`${url}/auth`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ login, password }) });
        return { status: res.status, body: await res.json() };
      },
      { url: svc.url, login, password },
    );

  test('sign-in works across origins, and a refusal is readable', async () => {
    const ok = await signIn('kot', 'мяу мяу');
    assert.equal(ok.body.success, true);
    assert.equal(ok.body.username, 'кот');
    const refused = await signIn('kot', 'гав');
    assert.equal(refused.status, 401);
    assert.equal(refused.body.success, false);
    assert.ok(svc.requests.some((r) => r.method === 'OPTIONS' && r.path === '/auth' && r.status === 204), 'the browser sent a preflight');
  });

  test('a page on an origin that is not allowed can neither sign in nor open the socket', async () => {
    const other = await browser.newPage();
    try {
      await other.goto(`${foreignOrigin}/`);
      const outcome = await other.evaluate(
        async ({ url, wsUrl }) => {
          let fetchError = null;
          try {
            await fetch(`${url}/auth`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"login":"kot","password":"мяу мяу"}' });
          } catch (err) {
            fetchError = err.name;
          }
          const socket = await new Promise((resolve) => {
            const ws = new WebSocket(wsUrl);
            ws.onopen = () => resolve('open');
            ws.onerror = () => resolve('error');
          });
          return { fetchError, socket };
        },
        { url: svc.url, wsUrl: svc.wsUrl },
      );
      assert.deepEqual(outcome, { fetchError: 'TypeError', socket: 'error' });
      assert.ok(!svc.requests.some((r) => r.method === 'POST' && r.origin === foreignOrigin), 'the refused preflight kept the POST from being sent');
    } finally {
      await other.close();
    }
  });

  test('uploaded pictures load as anonymous cross-origin images and can be read back', async () => {
    const { body } = await signIn('kot', 'мяу мяу');
    const pictures = [
      { name: 'png', data: dataUrl(makePng(3, 2, [0xff, 0x00, 0x00]), 'image/png'), size: [3, 2], pixel: [255, 0, 0] },
      { name: 'jpeg', data: dataUrl(JPEG, 'image/jpeg'), size: [2, 2], pixel: [0x4d, 0xab, 0xf7] },
      { name: 'webp', data: dataUrl(WEBP, 'image/webp'), size: [2, 2], pixel: [0x4d, 0xab, 0xf7] },
      { name: 'gif', data: dataUrl(GIF, 'image/gif'), size: [1, 1], pixel: [255, 255, 255] },
    ];
    for (const p of pictures) {
      const result = await page.evaluate(
        async ({ url, token, data, name }) => {
          const up = await fetch(`${url}/avatar`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ token, data }) });
          const reply = await up.json();
          const img = new Image();
          img.crossOrigin = 'anonymous';
          await new Promise((resolve, reject) => {
            img.onload = resolve;
            img.onerror = () => reject(new Error('image failed to load'));
            img.src = `${url}/avatar/${encodeURIComponent(name)}?t=${Date.now()}`;
          });
          const canvas = document.createElement('canvas');
          canvas.width = img.naturalWidth;
          canvas.height = img.naturalHeight;
          const g = canvas.getContext('2d');
          g.drawImage(img, 0, 0);
          // Throws a SecurityError if the service did not allow the cross-origin read.
          const pixel = [...g.getImageData(0, 0, 1, 1).data.slice(0, 3)];
          canvas.toDataURL('image/png');
          return { reply, size: [img.naturalWidth, img.naturalHeight], pixel };
        },
        { url: svc.url, token: body.token, data: p.data, name: 'кот' },
      );
      assert.deepEqual(result.reply, { success: true }, p.name);
      assert.deepEqual(result.size, p.size, p.name);
      result.pixel.forEach((v, i) => assert.ok(Math.abs(v - p.pixel[i]) <= 8, `${p.name}: pixel ${result.pixel} near ${p.pixel}`));
    }
  });

  test('a missing avatar fails to load, so the page can fall back to the letter', async () => {
    const failed = await page.evaluate(
      (url) =>
        new Promise((resolve) => {
          const img = new Image();
          img.crossOrigin = 'anonymous';
          img.onload = () => resolve(false);
          img.onerror = () => resolve(true);
          img.src = `${url}/avatar/${encodeURIComponent('nobody/at all?')}`;
        }),
      svc.url,
    );
    assert.equal(failed, true);
  });

  test('the signaling socket opens from the app origin and authenticates', async () => {
    const { body } = await signIn('kot', 'мяу мяу');
    const types = await page.evaluate(
      ({ wsUrl, token }) =>
        new Promise((resolve, reject) => {
          const ws = new WebSocket(wsUrl);
          const seen = [];
          ws.onopen = () => ws.send(JSON.stringify({ type: 'auth', token }));
          ws.onmessage = (e) => {
            seen.push(JSON.parse(e.data).type);
            if (seen.length === 3) {
              ws.close();
              resolve(seen);
            }
          };
          ws.onerror = () => reject(new Error('socket error'));
        }),
      { wsUrl: svc.wsUrl, token: body.token },
    );
    assert.deepEqual(types, ['auth_ok', 'user_list', 'chat-history']);
  });
});
