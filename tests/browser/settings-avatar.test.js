// Avatar upload from the profile tab, against the local service: the status
// line's texts and colours, the request, the four own avatars refreshed (by
// the pixels on screen), another member's page after a reload, an element
// built after the upload, and replies and files the service refuses or
// mangles, each of which leaves the page as it was.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildSettings } from './harness.js';
import { solidPng } from './images.js';
import { joinByClick, openCallMember, until, useCallSuite } from './calls-fixture.js';
import { openMember, renderedCentre, signIn, unexpectedProblems, waitOnline } from './session-fixture.js';

const RED = [220, 20, 20];
const BLUE = [20, 40, 230];
const GREEN = [20, 200, 60];
const GREY = [128, 128, 128];

const png = (colour, name = 'avatar.png') => ({ name, mimeType: 'image/png', buffer: solidPng(32, colour) });

const suite = useCallSuite(['alice', 'bob']);
const server = buildSettings().server;

const uploads = () => suite.service.requests.filter((r) => r.method === 'POST' && r.path === '/avatar');

function status(page) {
  return page.evaluate(() => {
    const line = document.getElementById('avatar-status');
    return { text: line.textContent, color: line.style.color, shown: line.style.display !== 'none' };
  });
}

async function waitStatus(page, text, timeout) {
  await page.waitForFunction((t) => document.getElementById('avatar-status').textContent === t, text, { timeout });
  return status(page);
}

const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 8);

/** Waits until the element is drawn in the colour (a freshly loaded picture takes a moment). */
async function waitDrawn(page, selector, colour, what) {
  const end = Date.now() + 30000;
  let last;
  while (Date.now() < end) {
    last = await renderedCentre(page, selector);
    if (near(last, colour)) return;
    await new Promise((r) => setTimeout(r, 150));
  }
  assert.fail(`${what} (${selector}) shows ${last}, not ${colour}`);
}

async function openProfileTab(page) {
  // The footer with the settings button is in the server pane, which the home view hides.
  if (!(await page.isVisible('#btn-settings'))) await page.click('#btn-server');
  await page.click('#btn-settings');
  await page.click('.settings-tab[data-tab="profile"]');
  await page.waitForFunction(() => document.getElementById('stab-profile').style.display === '');
}

/** Chooses files through the upload button's chooser, as the member does. */
async function chooseThroughButton(page, files) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#avatar-upload-btn')]);
  await chooser.setFiles(files);
  return chooser;
}

test('an upload refreshes the preview, footer, voice bar and own tile; the same file twice is sent twice; others see it after a reload', async () => {
  suite.service.clearLogs();
  const alice = await openCallMember(suite.browser, suite.service, 'alice');
  const bob = await openCallMember(suite.browser, suite.service, 'bob');
  await joinByClick(alice);
  await bob.page.waitForFunction(() => document.querySelector('#user-alice .avatar'));

  await openProfileTab(alice.page);
  const chooser = await chooseThroughButton(alice.page, png(RED));
  assert.equal(await chooser.element().getAttribute('accept'), 'image/png,image/jpeg,image/gif,image/webp,image/avif');
  assert.deepEqual(await waitStatus(alice.page, '✓ Аватар обновлён'), { text: '✓ Аватар обновлён', color: 'var(--green)', shown: true });
  const [first] = uploads();
  assert.equal(first.status, 200);
  await waitDrawn(alice.page, '#settings-avatar-el', RED, 'the preview');
  // a tile built now freezes this picture (the page keeps that still for later tiles)
  await alice.page.click('#settings-close-btn');
  await alice.page.click('#end-btn');
  await joinByClick(alice);
  await alice.page.waitForFunction(() => document.querySelector('#pt-alice .pt-avatar img')?.dataset.staticSrc);
  await waitDrawn(alice.page, '#pt-alice .pt-avatar', RED, 'the tile before the second upload');
  await openProfileTab(alice.page);

  // the request: the session token and the file as a data URL
  const [body] = await Promise.all([
    alice.page.waitForRequest((r) => r.method() === 'POST' && r.url() === `${server}/avatar`),
    chooseThroughButton(alice.page, png(BLUE)),
  ]);
  assert.equal(body.headers()['content-type'], 'application/json');
  const sentBody = JSON.parse(body.postData());
  assert.equal(sentBody.token, await alice.page.evaluate(() => JSON.parse(sessionStorage.getItem('__credential_store_double__')).ur_token));
  assert.equal(sentBody.data, `data:image/png;base64,${solidPng(32, BLUE).toString('base64')}`);
  // once answered, the input is cleared
  await until(() => uploads().length === 2 && uploads()[1].status !== null, { what: 'the second upload answered' });
  await alice.page.waitForFunction(() => document.getElementById('avatar-file-input').value === '');
  await waitStatus(alice.page, '✓ Аватар обновлён');

  // the same file again is sent again
  await chooseThroughButton(alice.page, png(BLUE));
  await until(() => uploads().length === 3 && uploads()[2].status !== null, { what: 'the third upload answered' });
  await alice.page.waitForFunction(() => document.getElementById('avatar-file-input').value === '');
  await waitStatus(alice.page, '✓ Аватар обновлён');
  assert.equal(uploads().length, 3);
  assert.ok(uploads().every((r) => r.status === 200));

  await waitDrawn(alice.page, '#settings-avatar-el', BLUE, 'the preview');
  await alice.page.click('#settings-close-btn');
  await waitDrawn(alice.page, '#self-avatar', BLUE, 'the footer avatar');
  await waitDrawn(alice.page, '#vbar-avatar', BLUE, 'the voice-bar avatar');
  await waitDrawn(alice.page, '#pt-alice .pt-avatar', BLUE, 'the own tile');

  // an avatar element built after the upload (the tile of a new call) shows the new picture, not the old still
  await alice.page.click('#end-btn');
  await joinByClick(alice);
  await alice.page.waitForFunction(() => document.querySelector('#pt-alice .pt-avatar img')?.dataset.staticSrc);
  await waitDrawn(alice.page, '#pt-alice .pt-avatar', BLUE, 'the rebuilt tile');

  // the other member's page: the picture it loaded before, and the new one after a reload
  await bob.page.reload({ waitUntil: 'load' });
  await waitOnline(bob.page);
  await bob.page.waitForFunction(() => document.querySelector('#user-alice .avatar img')?.dataset.staticSrc);
  await waitDrawn(bob.page, '#user-alice .avatar', BLUE, "the other member's list");

  // the status line keeps its text and colour across closing and reopening
  await openProfileTab(alice.page);
  assert.deepEqual(await status(alice.page), { text: '✓ Аватар обновлён', color: 'var(--green)', shown: true });
  assert.deepEqual(unexpectedProblems(alice.context), []);
  await alice.context.close();
  await bob.context.close();
});

test('refusals and faults each end in one "Ошибка: …" line, change nothing else, and the next upload works', async () => {
  suite.service.clearLogs();
  const { context, page } = await openMember(suite.browser);
  await signIn(page, 'alice', 'pw');
  await waitOnline(page);
  await openProfileTab(page);
  await chooseThroughButton(page, png(GREY));
  await waitStatus(page, '✓ Аватар обновлён');
  await waitDrawn(page, '#settings-avatar-el', GREY, 'the preview');

  // Everything on the page but the status line, and the stored picture.
  const snapshot = () =>
    page.evaluate(() => {
      const body = document.body.cloneNode(true);
      body.querySelector('#avatar-status').remove();
      return body.outerHTML;
    });
  const before = await snapshot();
  const storedBefore = suite.service.avatar('alice');

  // Replies of a faulty service, in place of the local one's (the preflight still reaches it).
  let mangle = null;
  await page.route(`${server}/avatar`, async (route) => {
    if (route.request().method() !== 'POST' || !mangle) return route.continue();
    if (mangle === 'hang') return undefined; // never answered
    return route.fulfill({
      status: 200,
      headers: { 'Access-Control-Allow-Origin': buildSettings().appOrigin, 'Content-Type': 'application/json' },
      body: mangle,
    });
  });

  // Given by path: handing 20 MB through the driver's protocol would take long on a loaded machine.
  const dir = mkdtempSync(join(tmpdir(), 'ulmaren-avatar-'));
  const hugeFile = join(dir, 'huge.png');
  writeFileSync(hugeFile, Buffer.concat([solidPng(32, RED), Buffer.alloc(20 * 1024 * 1024)]));
  const cases = [
    { what: 'a reply that is not JSON', mangle: '<html>Bad Gateway</html>', file: png(RED), expect: /^Ошибка: .*JSON/ },
    { what: 'success as a string', mangle: '{"success":"true"}', file: png(RED), expect: /^Ошибка: Ошибка сервера$/ },
    { what: 'success false without a message', mangle: '{"success":false}', file: png(RED), expect: /^Ошибка: Ошибка сервера$/ },
    { what: 'a 20 MB file', file: hugeFile, expect: /^Ошибка: Изображение больше 4 МБ$/, timeout: 180000 },
    { what: 'a file that is not an image', file: { name: 'notes.png', mimeType: 'image/png', buffer: Buffer.from('just some text\n') }, expect: /^Ошибка: Поддерживаются только изображения PNG, JPEG, GIF, WebP и AVIF$/ },
    // the page gives up after its own 60 s
    { what: 'a service that never answers', mangle: 'hang', file: png(RED), expect: /^Ошибка: .*time/i, timeout: 180000 },
  ];
  for (const c of cases) {
    mangle = c.mangle ?? null;
    await chooseThroughButton(page, c.file);
    if (c.mangle === 'hang') assert.deepEqual(await status(page), { text: 'Загрузка...', color: 'var(--dim)', shown: true });
    try {
      await page.waitForFunction(() => !/^(Загрузка\.\.\.|✓ Аватар обновлён)$/.test(document.getElementById('avatar-status').textContent), null, {
        timeout: c.timeout ?? 60000,
      });
    } catch (err) {
      throw new Error(`${c.what}: ${err.message}; status ${JSON.stringify(await status(page))}`);
    }
    const s = await status(page);
    assert.match(s.text, c.expect, c.what);
    assert.equal(s.color, 'var(--red)', c.what);
    assert.equal(await snapshot(), before, `${c.what}: the rest of the page changed`);
    assert.equal(suite.service.avatar('alice').bytes.equals(storedBefore.bytes), true, `${c.what}: the stored picture changed`);
  }
  mangle = null;
  rmSync(dir, { recursive: true, force: true });

  await chooseThroughButton(page, png(GREEN));
  assert.deepEqual(await waitStatus(page, '✓ Аватар обновлён'), { text: '✓ Аватар обновлён', color: 'var(--green)', shown: true });
  await waitDrawn(page, '#settings-avatar-el', GREEN, 'the preview after the faults');
  const ignore = /status of (404|413|415)|net::ERR_ABORTED|signal timed out/;
  assert.deepEqual(unexpectedProblems(context).filter((p) => !ignore.test(p)), []);
  await context.close();
});

test('a cancelled chooser leaves the status line as it was', async () => {
  const { context, page } = await openMember(suite.browser);
  await signIn(page, 'bob', 'pw');
  await openProfileTab(page);
  assert.deepEqual(await status(page), { text: '', color: '', shown: false });
  await chooseThroughButton(page, []);
  const countBefore = uploads().length;
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await status(page), { text: '', color: '', shown: false });
  // after a failure, a cancelled chooser keeps the failure's line
  await chooseThroughButton(page, { name: 'x.png', mimeType: 'image/png', buffer: Buffer.from('no') });
  await waitStatus(page, 'Ошибка: Поддерживаются только изображения PNG, JPEG, GIF, WebP и AVIF');
  await chooseThroughButton(page, []);
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await status(page), { text: 'Ошибка: Поддерживаются только изображения PNG, JPEG, GIF, WebP и AVIF', color: 'var(--red)', shown: true });
  assert.equal(uploads().length, countBefore + 1);
  await context.close();
});
