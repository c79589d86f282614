// The global chat between two members: both views, sending rules, the unread
// count and its badges.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { display, openMember, signIn, sleep, text, unexpectedProblems, useBrowserSuite, waitOnline } from './session-fixture.js';

let fedor;
let galina;

const suite = useBrowserSuite(
  [
    { login: 'fedor', password: 'pw' },
    { login: 'galina', password: 'pw' },
  ],
  {
    setUp: async ({ browser }) => {
      fedor = await openMember(browser);
      galina = await openMember(browser);
      await signIn(fedor.page, 'fedor', 'pw');
      await signIn(galina.page, 'galina', 'pw');
      await waitOnline(fedor.page);
      await waitOnline(galina.page);
    },
  },
);

function messages(page, containerId) {
  return page.evaluate(
    (id) =>
      [...document.getElementById(id).children].map((m) => ({
        cls: m.className,
        parts: [...m.children].map((c) => c.className),
        author: m.querySelector('.chat-msg-author').textContent,
        time: m.querySelector('.chat-msg-time').textContent,
        text: m.querySelector('.chat-msg-text').textContent,
      })),
    containerId,
  );
}

async function badges(page) {
  return {
    rail: { text: await text(page, 'chat-badge'), shown: (await display(page, 'chat-badge')) !== 'none' },
    sidebar: { text: await text(page, 'chat-badge-sidebar'), shown: (await display(page, 'chat-badge-sidebar')) !== 'none' },
  };
}

const hidden = { rail: { text: '0', shown: false }, sidebar: { text: '0', shown: false } };
const showing = (n) => ({ rail: { text: String(n), shown: true }, sidebar: { text: String(n), shown: true } });

async function sendFromChatView(page, value) {
  await page.click('#btn-chat');
  await page.fill('#global-chat-input', value);
  await page.press('#global-chat-input', 'Enter');
}

// The voice view's panel form, used while that view is not on screen.
function sendFromPanel(page, value) {
  return page.evaluate((v) => {
    document.getElementById('chat-input').value = v;
    document.getElementById('chat-form').requestSubmit();
  }, value);
}

async function waitCount(page, containerId, n) {
  await page.waitForFunction(([id, count]) => document.getElementById(id).children.length === count, [containerId, n]);
}

test('a message shows in both views of both members, trimmed, literally, with its time', async () => {
  const literal = '  <b>bold?</b> & <script>window.__ran=1</script>  ';
  await sendFromChatView(fedor.page, literal);
  await waitCount(galina.page, 'global-chat-messages', 1);
  assert.equal(await fedor.page.inputValue('#global-chat-input'), '');
  const sent = suite.service.sentBy('fedor', 'chat-message');
  assert.deepEqual(sent, [{ type: 'chat-message', text: literal.trim() }]);
  const ts = suite.service.receivedBy('galina', 'chat-message')[0].ts;
  const time = await galina.page.evaluate((t) => new Intl.DateTimeFormat('ru', { hour: '2-digit', minute: '2-digit', hour12: false }).format(new Date(t)), ts);
  const expected = {
    cls: 'chat-msg-group',
    parts: ['avatar chat-msg-av', 'chat-msg-body'],
    author: 'fedor',
    time,
    text: literal.trim(),
  };
  for (const page of [fedor.page, galina.page]) {
    for (const id of ['global-chat-messages', 'chat-messages']) assert.deepEqual(await messages(page, id), [expected], id);
  }
  assert.equal(await galina.page.evaluate(() => window.__ran ?? null), null);
  assert.equal(await galina.page.evaluate(() => document.querySelectorAll('#global-chat-messages b, #global-chat-messages script').length), 0);
});

test('an input of only spaces sends and shows nothing and keeps its spaces', async () => {
  const before = suite.service.sentBy('fedor', 'chat-message').length;
  await sendFromChatView(fedor.page, '    ');
  await sleep(300);
  assert.equal(await fedor.page.inputValue('#global-chat-input'), '    ');
  assert.equal(suite.service.sentBy('fedor', 'chat-message').length, before);
  assert.equal((await messages(fedor.page, 'global-chat-messages')).length, 1);
  await fedor.page.fill('#global-chat-input', '');
});

test('the unread count: live messages outside the chat view count, history and own messages never', async () => {
  const g = galina.page;
  // the first test's message is still unread here; the chat view clears it
  await g.click('#btn-chat');
  await g.click('#btn-home');
  assert.deepEqual(await badges(g), hidden);

  // twelve live messages while the home view is shown
  let shown = (await messages(g, 'global-chat-messages')).length;
  for (let i = 1; i <= 12; i++) await sendFromChatView(fedor.page, `m${i}`);
  shown += 12;
  await waitCount(g, 'global-chat-messages', shown);
  assert.deepEqual(await badges(g), showing(12));

  // showing the chat view resets it and scrolls to the newest message
  await g.click('#btn-chat');
  assert.deepEqual(await badges(g), hidden);
  await g.waitForFunction(() => {
    const list = document.getElementById('global-chat-messages');
    return list.scrollHeight > list.clientHeight && Math.abs(list.scrollTop + list.clientHeight - list.scrollHeight) <= 1;
  });

  // a message while the chat view is shown is not counted
  await sendFromChatView(fedor.page, 'seen at once');
  shown += 1;
  await waitCount(g, 'global-chat-messages', shown);
  assert.deepEqual(await badges(g), hidden);

  // sending in the chat view leaves the count at 0
  await sendFromChatView(g, 'own in chat view');
  shown += 1;
  await waitCount(g, 'global-chat-messages', shown);
  assert.deepEqual(await badges(g), hidden);

  // panel left open, home view shown: counted
  await g.evaluate(() => document.getElementById('chat-toggle-btn').click());
  assert.equal(await display(g, 'chat-panel'), '');
  assert.equal(await g.evaluate(() => document.getElementById('chat-toggle-btn').classList.contains('active')), true);
  await g.click('#btn-home');
  for (const m of ['p1', 'p2', 'p3']) await sendFromChatView(fedor.page, m);
  shown += 3;
  await waitCount(g, 'global-chat-messages', shown);
  assert.deepEqual(await badges(g), showing(3));

  // sending from the panel while the count is 3 keeps it at 3
  await sendFromPanel(g, '  from the panel  ');
  shown += 1;
  await waitCount(g, 'chat-messages', shown);
  assert.deepEqual(await badges(g), showing(3));
  assert.equal(await g.evaluate(() => document.getElementById('chat-input').value), '');
  assert.equal((await messages(g, 'global-chat-messages')).at(-1).text, 'from the panel');
  assert.equal((await messages(g, 'global-chat-messages')).at(-1).author, 'galina');

  // a history batch is never counted
  suite.service.sendFrame('galina', { type: 'chat-history', messages: [{ from: 'x', text: 'old 1', ts: 1 }, { text: 'no sender', ts: 2 }, { from: 'y', text: 'old 2', ts: 3 }] });
  shown += 2;
  await waitCount(g, 'chat-messages', shown);
  assert.deepEqual(await badges(g), showing(3));
  assert.deepEqual((await messages(g, 'chat-messages')).slice(-2).map((m) => m.text), ['old 1', 'old 2']);

  // the close button hides the panel again and clears the mark
  await g.evaluate(() => document.getElementById('chat-panel-close').click());
  assert.equal(await display(g, 'chat-panel'), 'none');
  assert.equal(await g.evaluate(() => document.getElementById('chat-toggle-btn').classList.contains('active')), false);

  // the server view also counts; the chat row of the sidebar resets
  await g.click('#btn-server');
  await sendFromChatView(fedor.page, 'one more');
  shown += 1;
  await waitCount(g, 'global-chat-messages', shown);
  assert.deepEqual(await badges(g), showing(4));
  await g.click('#ch-text-general');
  assert.deepEqual(await badges(g), hidden);
  assert.equal(await g.evaluate(() => document.getElementById('ch-text-general').classList.contains('active')), true);

  // both containers always hold the same messages
  assert.deepEqual(await messages(g, 'chat-messages'), await messages(g, 'global-chat-messages'));
  // the history message without a sender went to the console only
  assert.deepEqual(unexpectedProblems(galina.context), ['console error: [chat] history message without from or text skipped: {text: no sender, ts: 2}']);
});

test('the message cue sounds only while the voice view\'s chat panel is hidden, whatever the view', async () => {
  const g = galina.page;
  // the "message" cue's first tone
  const cues = () => g.evaluate(() => window.__probe.tones.filter((f) => f === 880).length);
  let shown = (await messages(g, 'global-chat-messages')).length;
  const deliver = async (value) => {
    await sendFromChatView(fedor.page, value);
    shown += 1;
    await waitCount(g, 'global-chat-messages', shown);
    await sleep(100);
  };
  assert.equal(await display(g, 'chat-panel'), 'none');
  let played = await cues();

  await g.click('#btn-home');
  await deliver('cue in home view');
  assert.equal(await cues(), ++played);

  // chat view shown, panel closed: not counted, but the cue plays
  await g.click('#btn-chat');
  await deliver('cue in chat view');
  assert.equal(await cues(), ++played);
  assert.deepEqual(await badges(g), hidden);

  // panel open: silent in every view
  await g.evaluate(() => document.getElementById('chat-toggle-btn').click());
  await deliver('silent in chat view');
  await g.click('#btn-home');
  await deliver('silent in home view');
  assert.equal(await cues(), played);
  assert.deepEqual(await badges(g), showing(1));

  // history never sounds
  await g.evaluate(() => document.getElementById('chat-panel-close').click());
  suite.service.sendFrame('galina', { type: 'chat-history', messages: [{ from: 'fedor', text: 'old', ts: 1 }] });
  shown += 1;
  await waitCount(g, 'global-chat-messages', shown);
  await sleep(100);
  assert.equal(await cues(), played);
  await g.click('#btn-chat');
});

test('a message sent while disconnected is shown but never delivered later', async () => {
  const f = fedor.page;
  await suite.service.suspend();
  await f.waitForFunction(() => document.getElementById('conn-status').className === 'conn-dot offline');
  const before = suite.service.sentBy('fedor', 'chat-message').length;
  await sendFromChatView(f, 'into the void');
  assert.equal((await messages(f, 'global-chat-messages')).at(-1).text, 'into the void');
  await suite.service.resume();
  await waitOnline(f, 8000);
  await sleep(500);
  assert.equal(suite.service.sentBy('fedor', 'chat-message').length, before);
  assert.ok(!suite.service.history().some((m) => m.text === 'into the void'));
});
