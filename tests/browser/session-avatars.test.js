// Avatars: the picture frozen to its first frame, the letter when there is
// none, and the refreshed own avatar past the cache.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { renderedCentre, signIn, sleep, useBrowserSuite, waitOnline } from './session-fixture.js';

/**
 * A square animated GIF whose frames are solid colours, each shown `delayCs`
 * hundredths of a second, looping. LZW data is written with a clear code
 * before every pixel so every code stays 3 bits wide.
 */
function animatedGif(size, colours, delayCs) {
  const bytes = [];
  const u16 = (n) => bytes.push(n & 0xff, n >> 8);
  bytes.push(...Buffer.from('GIF89a'));
  u16(size);
  u16(size);
  bytes.push(0xf1, 0, 0); // global table of 4 colours
  const table = [...colours, ...Array(4 - colours.length).fill([0, 0, 0])].slice(0, 4);
  for (const [r, g, b] of table) bytes.push(r, g, b);
  bytes.push(0x21, 0xff, 11, ...Buffer.from('NETSCAPE2.0'), 3, 1, 0, 0, 0); // loop forever
  colours.forEach((_, index) => {
    bytes.push(0x21, 0xf9, 4, 0x04, delayCs & 0xff, delayCs >> 8, 0, 0); // keep previous, delay
    bytes.push(0x2c);
    u16(0);
    u16(0);
    u16(size);
    u16(size);
    bytes.push(0);
    const CLEAR = 4;
    const END = 5;
    const codes = [];
    for (let i = 0; i < size * size; i++) codes.push(CLEAR, index);
    codes.push(END);
    const data = [];
    let acc = 0;
    let bits = 0;
    for (const code of codes) {
      acc |= code << bits;
      bits += 3;
      while (bits >= 8) {
        data.push(acc & 0xff);
        acc >>= 8;
        bits -= 8;
      }
    }
    if (bits > 0) data.push(acc & 0xff);
    bytes.push(2); // minimum code size
    for (let i = 0; i < data.length; i += 255) {
      const chunk = data.slice(i, i + 255);
      bytes.push(chunk.length, ...chunk);
    }
    bytes.push(0);
  });
  bytes.push(0x3b);
  return Buffer.from(bytes);
}

const RED = [255, 0, 0];
const BLUE = [0, 0, 255];

const suite = useBrowserSuite(
  [
    { login: 'a', password: 'pw' },
    { login: 'gif', password: 'pw' },
    { login: 'kot', password: 'pw', username: 'кот' },
  ],
  {
    setUp: async ({ service }) => {
      // red for 0.3 s, then blue for 0.3 s, looping
      service.setAvatar('gif', animatedGif(16, [RED, BLUE], 30), 'image/gif');
    },
  },
);

// What the avatar element shows: letter or image, colours, and the image's centre pixel as drawn now.
function avatarState(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const img = el.querySelector('img');
    const state = { background: el.style.background || el.style.backgroundColor, letter: img ? null : el.textContent, className: el.className };
    if (img) {
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const ctx = canvas.getContext('2d');
      ctx.drawImage(img, 0, 0);
      state.pixel = [...ctx.getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data.slice(0, 3)];
      state.src = img.src.slice(0, 22);
      state.gifSrc = img.dataset.gifSrc;
      state.staticSrc = (img.dataset.staticSrc || '').slice(0, 22);
      state.crossOrigin = img.crossOrigin;
      state.alt = img.alt;
      state.style = img.getAttribute('style');
    }
    return state;
  }, selector);
}

test('an animated picture shows its first frame, still, wherever the presence lists show it', async () => {
  const watcher = await suite.openMember();
  const animated = await suite.openMember();
  await signIn(watcher.page, 'a', 'pw');
  await signIn(animated.page, 'gif', 'pw');
  await waitOnline(watcher.page);
  await watcher.page.waitForFunction(() => document.querySelector('#user-gif img')?.dataset.staticSrc);
  await watcher.page.waitForFunction(() => document.querySelector('#fc-gif img')?.dataset.staticSrc);
  const { server } = await import('./harness.js').then((h) => h.buildSettings());
  for (const sel of ['#user-gif .avatar', '#fc-gif .avatar']) {
    const s = await avatarState(watcher.page, sel);
    assert.equal(s.src, 'data:image/png;base64,');
    assert.equal(s.staticSrc, 'data:image/png;base64,');
    assert.equal(s.gifSrc, `${server}/avatar/gif`);
    assert.equal(s.crossOrigin, 'anonymous');
    assert.equal(s.alt, 'G');
    assert.equal(s.style, 'width: 100%; height: 100%; object-fit: cover; border-radius: inherit; display: block;');
  }
  // A control beside it: the same picture, not frozen, does move on screen.
  await watcher.page.evaluate((url) => {
    const img = document.createElement('img');
    img.id = 'control';
    img.src = url;
    img.style.cssText = 'position:fixed;right:0;bottom:0;width:32px;height:32px;z-index:9999';
    document.body.append(img);
  }, `${server}/avatar/gif`);
  await watcher.page.waitForFunction(() => document.getElementById('control').complete);
  const onScreen = { avatar: new Set(), control: new Set() };
  for (let i = 0; i < 8; i++) {
    // sampled over more than one animation cycle
    onScreen.avatar.add((await renderedCentre(watcher.page, '#user-gif .avatar')).join(','));
    onScreen.control.add((await renderedCentre(watcher.page, '#control')).join(','));
    await sleep(110);
  }
  assert.deepEqual([...onScreen.avatar], [RED.join(',')]);
  assert.ok(onScreen.control.has(BLUE.join(',')), `the control never moved: ${[...onScreen.control]}`);
  // the member's own footer avatar was refreshed past the cache and is frozen too
  await animated.page.waitForFunction(() => document.querySelector('#self-avatar img')?.dataset.staticSrc);
  const own = await avatarState(animated.page, '#self-avatar');
  assert.match(own.gifSrc, new RegExp(`^${server.replace(/[.]/g, '\\.')}/avatar/gif\\?t=\\d+$`));
  assert.deepEqual(own.pixel, RED);
  assert.ok(suite.service.requests.some((r) => /^\/avatar\/gif\?t=\d+$/.test(r.path)));
});

test('without a picture the avatar is the upper-cased first letter on the name colour', async () => {
  const a = await suite.openMember();
  const kot = await suite.openMember();
  await signIn(a.page, 'a', 'pw');
  await signIn(kot.page, 'kot', 'pw');
  await waitOnline(a.page);
  await a.page.waitForFunction(() => document.querySelector('#self-avatar')?.textContent === 'A');
  const own = await avatarState(a.page, '#self-avatar');
  assert.equal(own.letter, 'A');
  assert.equal(own.background, 'rgb(116, 143, 252)'); // #748ffc
  await a.page.waitForFunction(() => document.querySelector('#user-кот .avatar')?.textContent === 'К');
  const other = await avatarState(a.page, '#user-кот .avatar');
  assert.deepEqual({ letter: other.letter, className: other.className }, { letter: 'К', className: 'avatar' });
  assert.ok(suite.service.requests.some((r) => r.path === '/avatar/%D0%BA%D0%BE%D1%82' && r.status === 404));
});
