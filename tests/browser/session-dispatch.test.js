// The dispatcher and the presence lists, driven by frames the service sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  childIds,
  display,
  probeSummary,
  signIn,
  sleep,
  text,
  unexpectedProblems,
  useBrowserSuite,
  waitOnline,
} from './session-fixture.js';

const MARKUP_NAME = '<img src=x onerror="window.__injected=1">&amp;';

const suite = useBrowserSuite([
  { login: 'dina', password: 'pw' },
  { login: 'egor', password: 'pw' },
  { login: 'markup', password: 'pw', username: MARKUP_NAME },
]);

// Everything the page shows or keeps that a frame could change.
function pageSnapshot(page) {
  return page.evaluate(() => ({
    body: document.body.innerHTML,
    local: JSON.stringify(Object.entries(localStorage)),
    inputs: [...document.querySelectorAll('input')].map((i) => i.value).join('\u0001'),
  }));
}

test('frames that are not JSON, unknown types and missing fields touch nothing but the console', async () => {
  const { context, page } = await suite.openMember();
  await signIn(page, 'dina', 'pw');
  await waitOnline(page);
  await page.waitForFunction(() => document.querySelectorAll('#user-list .user-item').length === 1);
  await sleep(300);
  const before = await pageSnapshot(page);
  const errorsBefore = context.problems.consoleErrors.length;

  const notJson = ['not json at all', '{"type":', Buffer.from([0xff, 0x00, 0x7b])];
  const ignored = [
    42, null, [], 'just a string', { no: 'type' }, { type: 7 }, { type: 'unknown-type' }, { type: 'AUTH_OK' },
    { type: 'pong' }, { type: '__proto__' }, { type: 'constructor' }, { type: 'toString' }, { type: 'hasOwnProperty' },
    // ignored by rule: no candidate, no peer, not a channel member, no screen
    { type: 'ice', from: 'egor' }, { type: 'ice', from: 'egor', candidate: { candidate: 'x' } },
    { type: 'answer', from: 'egor', sdp: { type: 'answer', sdp: 'v=0' } },
    { type: 'sdp', from: 'egor', sdp: { type: 'offer', sdp: 'v=0' } },
    { type: 'offer', from: 'dina', sdp: { type: 'offer', sdp: 'v=0' } },
    { type: 'screen-ended', from: 'egor' }, { type: 'sdp', from: 'egor' },
    { type: 'mute-status', from: 'egor', muted: true },
  ];
  const missing = [
    { type: 'user_list' }, { type: 'user_list', users: 'dina' }, { type: 'user_list', users: ['dina', 5] },
    { type: 'user_joined' }, { type: 'user_joined', username: '' }, { type: 'user_joined', username: { a: 1 } },
    { type: 'user_left' }, { type: 'chat-history', messages: 'x' }, { type: 'chat-message', from: 'egor' },
    { type: 'chat-message', text: 'orphan' }, { type: 'mute-status' }, { type: 'channel-members' },
    { type: 'channel-joined' }, { type: 'channel-left', username: null }, { type: 'sdp' },
    { type: 'answer' }, { type: 'ice' }, { type: 'screen-ended' },
  ];
  for (const frame of notJson) suite.service.sendFrame('dina', frame);
  for (const value of [...ignored, ...missing]) suite.service.sendFrame('dina', JSON.stringify(value));
  // a valid frame after them all is still handled
  suite.service.sendFrame('dina', { type: 'user_joined', username: 'late' });
  await page.waitForFunction(() => document.getElementById('user-late') !== null);
  suite.service.sendFrame('dina', { type: 'user_left', username: 'late' });
  await page.waitForFunction(() => document.getElementById('user-late') === null);
  await sleep(200);

  assert.deepEqual(await pageSnapshot(page), before);
  // (the member "late" has no picture: its avatar's 404 is expected)
  const errors = context.problems.consoleErrors.slice(errorsBefore).filter((e) => !e.includes('status of 404'));
  assert.equal(errors.filter((e) => e.includes('not JSON')).length, notJson.length, errors.join('\n'));
  assert.equal(errors.filter((e) => e.includes('failed')).length, missing.length, errors.join('\n'));
  assert.equal(errors.length, notJson.length + missing.length, errors.join('\n'));
  assert.deepEqual(context.problems.pageErrors, []);
  const summary = await probeSummary(page);
  assert.equal(summary.open, 1);
  assert.equal(summary.created, 1);
  assert.equal(suite.service.connectionsOf('dina', { open: true }).length, 1);
});

test('presence: snapshot, joins, duplicates, leaves, the empty hints and both counts', async () => {
  const { context, page } = await suite.openMember();
  await signIn(page, 'dina', 'pw');
  await waitOnline(page);
  const send = (frame) => suite.service.sendFrame('dina', frame);
  send({ type: 'user_list', users: ['dina', 'list', 'кот', 'a b'] });
  await page.waitForFunction(() => document.getElementById('online-count').textContent === '4');
  // the user "list" has the item id "user-list" and must not be confused with the list itself
  assert.deepEqual(await childIds(page, 'user-list'), ['user-dina', 'user-list', 'user-кот', 'user-a b']);
  assert.deepEqual(await childIds(page, 'friends-list'), ['fc-dina', 'fc-list', 'fc-кот', 'fc-a b']);
  assert.equal(await text(page, 'home-online-count'), '4');
  assert.equal(await display(page, 'empty-hint'), 'none');
  assert.equal(await display(page, 'home-empty'), 'none');

  send({ type: 'user_joined', username: 'кот' });
  send({ type: 'user_joined', username: 'list' });
  send({ type: 'user_left', username: 'nobody' });
  send({ type: 'user_joined', username: 'zoe' });
  await page.waitForFunction(() => document.getElementById('user-zoe') !== null);
  assert.equal(await text(page, 'online-count'), '5');
  assert.deepEqual(await childIds(page, 'user-list'), ['user-dina', 'user-list', 'user-кот', 'user-a b', 'user-zoe']);

  const card = await page.evaluate(() => {
    const c = document.getElementById('fc-zoe');
    return {
      cls: c.className,
      children: [...c.children].map((e) => e.className),
      name: c.querySelector('.fc-name').textContent,
      status: c.querySelector('.fc-status').textContent,
      dot: c.querySelector('.fc-status > span').className,
    };
  });
  assert.deepEqual(card, { cls: 'friend-card', children: ['avatar lg', 'fc-info'], name: 'zoe', status: 'В сети', dot: 'status-dot online' });

  for (const name of ['list', 'dina', 'кот', 'a b', 'zoe']) send({ type: 'user_left', username: name });
  await page.waitForFunction(() => document.getElementById('online-count').textContent === '0');
  assert.ok(await page.evaluate(() => document.getElementById('user-list') !== null), 'the list itself survived');
  assert.equal(await text(page, 'home-online-count'), '0');
  assert.equal(await display(page, 'empty-hint'), '');
  assert.equal(await display(page, 'home-empty'), '');
  assert.equal(await page.isVisible('#home-empty'), true);
  assert.deepEqual(await childIds(page, 'friends-list'), []);
  assert.deepEqual(unexpectedProblems(context), []);
});

test('a name with markup is shown literally in the online list, the card of other members and as a chat author', async () => {
  const viewer = await suite.openMember();
  const marked = await suite.openMember();
  await signIn(viewer.page, 'egor', 'pw');
  await waitOnline(viewer.page);
  await signIn(marked.page, 'markup', 'pw');
  await waitOnline(marked.page);
  await viewer.page.waitForFunction(() => document.querySelectorAll('#user-list .user-item').length === 2);
  const shown = await viewer.page.evaluate((name) => {
    const item = [...document.querySelectorAll('#user-list .user-item')].find((e) => e.id === `user-${name}`);
    const card = [...document.querySelectorAll('#friends-list .friend-card')].find((e) => e.id === `fc-${name}`);
    return {
      item: item.querySelector('.uname').textContent,
      card: card.querySelector('.fc-name').textContent,
      images: document.querySelectorAll('#user-list img:not([data-gif-src]), #friends-list img:not([data-gif-src])').length,
      injected: window.__injected ?? null,
    };
  }, MARKUP_NAME);
  assert.deepEqual(shown, { item: MARKUP_NAME, card: MARKUP_NAME, images: 0, injected: null });
  assert.equal(await text(marked.page, 'self-name'), MARKUP_NAME);

  // that member writes in the chat: the author line shows the name as text in both chat lists
  await marked.page.click('#btn-chat');
  await marked.page.fill('#global-chat-input', 'привет');
  await marked.page.press('#global-chat-input', 'Enter');
  await viewer.page.waitForFunction(() => document.querySelectorAll('#global-chat-messages .chat-msg-author').length === 1);
  const authors = await viewer.page.evaluate(() =>
    ['global-chat-messages', 'chat-messages'].map((id) => {
      const list = document.getElementById(id);
      return {
        author: list.querySelector('.chat-msg-author')?.textContent ?? null,
        elements: list.querySelectorAll('.chat-msg-author *, img:not([data-gif-src])').length,
      };
    }),
  );
  assert.deepEqual(authors, [
    { author: MARKUP_NAME, elements: 0 },
    { author: MARKUP_NAME, elements: 0 },
  ]);
  assert.equal(await viewer.page.evaluate(() => window.__injected ?? null), null);
  // the avatar of that name is requested as one encoded path segment (the
  // viewer's image loads on its own time, after the name is shown)
  const wanted = `/avatar/${encodeURIComponent(MARKUP_NAME)}`;
  const avatarPaths = () => suite.service.requests.filter((r) => r.path.startsWith('/avatar/')).map((r) => r.path);
  for (const end = Date.now() + 10000; !avatarPaths().includes(wanted) && Date.now() < end; ) await sleep(100);
  assert.ok(avatarPaths().includes(wanted), avatarPaths().join('\n'));
});
