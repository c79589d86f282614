// Bad input for the service: one member flooding chat or relayed frames, and
// sign-ins by the hundred thousand.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { startService } from '../../service/server.js';
import { CHAT_RATE, RELAY_RATE } from '../../service/signaling.js';
import { TOKENS_PER_USER, TokenStore } from '../../service/tokens.js';
import { openClient, signInClient } from '../../service/test-client.js';
import { signIn } from './helpers.js';

const FLOOD = 10000;

let svc;
let clients;
let logLines;
beforeEach(async () => {
  logLines = [];
  svc = await startService({ scryptCost: 1024, accounts: [{ login: 'dora', password: 'pw' }], log: (l) => logLines.push(l) });
  clients = [];
});
afterEach(async () => {
  for (const c of clients) c.ws.terminate();
  await svc.stop();
});

async function member(name) {
  const c = await signInClient(svc, name);
  clients.push(c);
  return c;
}

/**
 * Waits until everything `sender` sent `receiver` before now has arrived. The
 * marker is itself a relayed frame, so a sender that has just used up its
 * relay allowance first gets the time to earn the marker's share back.
 */
async function flush(sender, receiver, receiverName) {
  await new Promise((r) => setTimeout(r, 2000 / RELAY_RATE.perSecond));
  const marker = `marker-${Math.random()}`;
  sender.send({ type: 'screen-ended', to: receiverName, marker });
  await receiver.waitFor((m) => m.marker === marker, { timeout: 60000 });
}

const cases = [
  {
    kind: 'chat',
    rate: CHAT_RATE,
    frame: (i) => ({ type: 'chat-message', text: `spam ${i}` }),
    isFlood: (m) => m.type === 'chat-message' && m.from === 'mallory',
  },
  {
    kind: 'relay',
    rate: RELAY_RATE,
    frame: (i) => ({ type: 'ice', to: 'bob', candidate: { candidate: `candidate:${i} 1 udp 1 127.0.0.1 ${i} typ host`, sdpMid: '0', sdpMLineIndex: 0 } }),
    isFlood: (m) => m.type === 'ice' && m.from === 'mallory',
  },
];

describe('a member sending as fast as the socket allows', () => {
  for (const c of cases) {
    test(`${c.kind}: ${FLOOD} frames are cut to the allowance; another member's chat and call set-up go on`, async () => {
      const mallory = await member('mallory');
      const bob = await member('bob');
      const carol = await member('carol');
      const started = Date.now();
      for (let i = 0; i < FLOOD; i += 1) mallory.send(c.frame(i));
      // While the flood is read, carol chats and starts a call with bob.
      const carolsTexts = Array.from({ length: 10 }, (_, i) => `carol ${i}`);
      for (const text of carolsTexts) carol.send({ type: 'chat-message', text });
      carol.send({ type: 'join-channel' });
      carol.send({ type: 'sdp', to: 'bob', sdp: { type: 'offer', sdp: 'v=0\r\n' } });
      carol.send({ type: 'ice', to: 'bob', candidate: null });

      // Frames are handled in order: the pong comes once the whole flood was read.
      mallory.send({ type: 'ping' });
      await mallory.waitFor('pong', { timeout: 60000 });
      const elapsedS = (Date.now() - started) / 1000;
      await flush(mallory, bob, 'bob');
      await flush(carol, bob, 'bob');

      const passed = bob.received(c.isFlood).length;
      const allowance = c.rate.burst + Math.ceil(c.rate.perSecond * elapsedS) + 1;
      assert.ok(passed >= c.rate.burst, `slowed, not cut off: ${passed} passed`);
      assert.ok(passed <= allowance, `${passed} of ${FLOOD} passed in ${elapsedS} s (allowance ${allowance})`);
      assert.deepEqual(bob.received((m) => m.type === 'chat-message' && m.from === 'carol').map((m) => m.text), carolsTexts);
      assert.equal(bob.received((m) => m.type === 'channel-joined' && m.username === 'carol').length, 1);
      assert.equal(bob.received((m) => m.type === 'sdp' && m.from === 'carol').length, 1);
      assert.equal(bob.received((m) => m.type === 'ice' && m.from === 'carol').length, 1);
      assert.equal(mallory.isOpen, true, 'the excess is dropped; the socket stays');
      assert.equal(logLines.filter((l) => l.includes('too fast')).length, 1, `one log line per flood:\n${logLines.join('\n')}`);

      // Once the member slows down, their frames pass again.
      await new Promise((r) => setTimeout(r, 1000));
      mallory.send(c.frame(-1));
      await bob.waitFor((m) => c.isFlood(m) && JSON.stringify(m).includes('-1'), { timeout: 10000 });
    });
  }
});

describe('sign-ins by the hundred thousand', () => {
  test('the token store stays bounded: each user keeps only the newest tokens', () => {
    const store = new TokenStore();
    const users = ['anna', 'boris', 'vera'];
    const issued = new Map(users.map((u) => [u, []]));
    for (let i = 0; i < 100000; i += 1) {
      const user = users[i % users.length];
      issued.get(user).push(store.issue(user));
    }
    assert.equal(store.size, users.length * TOKENS_PER_USER);
    for (const user of users) {
      const tokens = issued.get(user);
      assert.equal(store.lookup(tokens.at(-1)), user, 'the newest token works');
      assert.equal(store.lookup(tokens.at(-TOKENS_PER_USER)), user, 'so do the kept ones');
      assert.equal(store.lookup(tokens.at(-TOKENS_PER_USER - 1)), null, 'older ones are forgotten');
      assert.equal(store.lookup(tokens[0]), null);
    }
  });

  test('expired tokens of users who never sign in again are swept out', () => {
    let now = 1_000_000;
    const store = new TokenStore({ ttlMs: 1000, now: () => now });
    for (let i = 0; i < 100000; i += 1) store.issue(`user${i}`);
    assert.equal(store.size, 100000);
    now += 61 * 1000;
    const fresh = store.issue('late');
    assert.equal(store.size, 1);
    assert.equal(store.lookup(fresh), 'late');
  });

  test('sign-ins through /auth replace the oldest token; a refused token stays refused on the socket', async () => {
    const tokens = [];
    for (let i = 0; i <= TOKENS_PER_USER; i += 1) tokens.push((await signIn(svc, 'dora', 'pw')).token);
    const oldest = await openClient(svc.wsUrl);
    clients.push(oldest);
    oldest.send({ type: 'auth', token: tokens[0] });
    await oldest.waitFor('auth_error');
    const newest = await openClient(svc.wsUrl);
    clients.push(newest);
    newest.send({ type: 'auth', token: tokens.at(-1) });
    await newest.waitFor('auth_ok');
  });
});
