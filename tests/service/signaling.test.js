import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { WebSocket } from 'ws';
import { MAX_FRAME_BYTES, startService } from '../../service/server.js';
import { CLOSE_AUTH_FAILED, CLOSE_AUTH_TIMEOUT, CLOSE_KICKED } from '../../service/signaling.js';
import { openClient, signInClient } from '../../service/test-client.js';
import { APP_ORIGIN, sleep } from './helpers.js';

let svc;
let clients;
beforeEach(async () => {
  svc = await startService();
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
async function raw() {
  const c = await openClient(svc.wsUrl);
  clients.push(c);
  return c;
}
/** Has `sender` relay a marker to `receiverName` and waits for it: whatever the
 * sender's earlier frames caused for the receiver has arrived by then. */
async function flush(sender, receiver, receiverName) {
  const marker = `marker-${Math.random()}`;
  sender.send({ type: 'screen-ended', to: receiverName, marker });
  await receiver.waitFor((m) => m.marker === marker);
}
const afterSnapshots = (client) => client.messages.slice(3).filter((m) => !m.marker);

describe('authentication', () => {
  test('a valid token gets auth_ok, then the presence and chat snapshots', async () => {
    const bob = await member('bob');
    bob.send({ type: 'chat-message', text: 'earlier' });
    await svc.waitFor((s) => s.history().length === 1);
    bob.send({ type: 'join-channel' });
    await bob.waitFor('channel-members');

    const alice = await raw();
    alice.send({ type: 'auth', token: svc.issueToken('alice') });
    await alice.waitFor('chat-history');
    const [ok, list, history] = alice.messages;
    assert.deepEqual(ok, { type: 'auth_ok' });
    assert.deepEqual(list, { type: 'user_list', users: ['bob', 'alice'], channel: ['bob'] });
    assert.equal(history.type, 'chat-history');
    assert.deepEqual(history.messages.map((m) => [m.from, m.text]), [['bob', 'earlier']]);
    assert.equal(typeof history.messages[0].ts, 'number');
  });

  test('a refused token gets auth_error and the socket is closed', async () => {
    const revoked = svc.issueToken('carol');
    svc.revokeTokens('carol');
    const cases = [
      { name: 'unknown token', frame: { type: 'auth', token: 'nope' } },
      { name: 'revoked token', frame: { type: 'auth', token: revoked } },
      { name: 'missing token', frame: { type: 'auth' } },
      { name: 'token not a string', frame: { type: 'auth', token: ['x'] } },
    ];
    for (const c of cases) {
      const client = await raw();
      client.send(c.frame);
      const closed = await client.closed;
      assert.deepEqual(client.messages, [{ type: 'auth_error' }], c.name);
      assert.equal(closed.code, CLOSE_AUTH_FAILED, c.name);
    }
    assert.deepEqual(svc.online(), []);
  });

  test('before auth only ping is answered; everything else is ignored', async () => {
    const bob = await member('bob');
    const early = await raw();
    early.send({ type: 'ping' });
    early.send({ type: 'join-channel' });
    early.send({ type: 'chat-message', text: 'sneaky' });
    early.send({ type: 'sdp', to: 'bob', sdp: { type: 'offer', sdp: 'v=0' } });
    early.send({ type: 'leave-channel' });
    await early.waitFor('pong');
    early.send({ type: 'auth', token: svc.issueToken('alice') });
    await early.waitFor('chat-history');
    assert.deepEqual(early.messages.map((m) => m.type), ['pong', 'auth_ok', 'user_list', 'chat-history']);
    assert.deepEqual(svc.channel(), []);
    assert.deepEqual(svc.history(), []);
    await flush(early, bob, 'bob');
    assert.deepEqual(afterSnapshots(bob), [{ type: 'user_joined', username: 'alice' }], 'bob got nothing relayed');
  });

  test('a socket that never authenticates is closed after the time allowed', async () => {
    await svc.stop();
    svc = await startService({ authTimeoutMs: 150 });
    const client = await raw();
    const closed = await client.closed;
    assert.equal(closed.code, CLOSE_AUTH_TIMEOUT);
  });
});

describe('frames that are not protocol messages', () => {
  test('are ignored before and after auth, and the connection stays up', async () => {
    const bob = await member('bob');
    const junk = ['hello', '', '[1,2]', 'null', '42', '"auth"', '{"no":"type"}', '{"type":5}', '{"type":"unknown-thing","to":"bob"}', '{"type":"sdp"', Buffer.from([0, 1, 2])];
    const client = await raw();
    for (const frame of junk) client.send(frame);
    client.send({ type: 'auth', token: svc.issueToken('alice') });
    await client.waitFor('chat-history');
    for (const frame of junk) client.send(frame);
    client.send({ type: 'ping' });
    await client.waitFor('pong');
    await flush(client, bob, 'bob');
    assert.ok(client.isOpen);
    assert.deepEqual(client.messages.map((m) => m.type), ['auth_ok', 'user_list', 'chat-history', 'pong']);
    assert.deepEqual(afterSnapshots(bob), [{ type: 'user_joined', username: 'alice' }]);
    // The log keeps what was sent, raw where it was not JSON.
    assert.ok(svc.sentBy('alice').includes('hello'));
  });

  test('a frame over the size limit closes only that connection', async () => {
    const bob = await member('bob');
    const alice = await member('alice');
    alice.send({ type: 'chat-message', text: 'x'.repeat(MAX_FRAME_BYTES) });
    const closed = await alice.closed;
    assert.equal(closed.code, 1009);
    await bob.waitFor('user_left');
    bob.send({ type: 'ping' });
    await bob.waitFor('pong');
    assert.deepEqual(svc.history(), []);
  });

  test('upgrades elsewhere than /ws, or from a foreign page, are refused', async () => {
    const cases = [
      { url: svc.wsUrl.replace('/ws', '/other'), status: 404 },
      { url: svc.wsUrl, origin: 'https://evil.example', status: 403 },
    ];
    for (const c of cases) {
      const ws = new WebSocket(c.url, { origin: c.origin });
      ws.on('error', () => {});
      const status = await new Promise((resolve) => ws.on('unexpected-response', (_req, res) => resolve(res.statusCode)));
      ws.terminate();
      assert.equal(status, c.status, c.url);
    }
    const fromApp = await openClient(svc.wsUrl, { origin: APP_ORIGIN });
    clients.push(fromApp);
    assert.ok(fromApp.isOpen);
  });
});

describe('presence and channel membership', () => {
  test('user_joined and user_left reach the others; user_list lists the channel', async () => {
    const alice = await member('alice');
    const bob = await member('bob');
    assert.deepEqual(await alice.waitFor('user_joined'), { type: 'user_joined', username: 'bob' });
    assert.deepEqual(bob.received('user_list')[0].users, ['alice', 'bob']);
    assert.equal(bob.received('user_joined').length, 0, 'no user_joined about oneself');
    await bob.close();
    assert.deepEqual(await alice.waitFor('user_left'), { type: 'user_left', username: 'bob' });
    assert.deepEqual(svc.online(), ['alice']);
  });

  test('joining and leaving the voice channel', async () => {
    const alice = await member('alice');
    const bob = await member('bob');
    const carol = await member('carol');

    alice.send({ type: 'join-channel' });
    assert.deepEqual(await alice.waitFor('channel-members'), { type: 'channel-members', users: ['alice'] });
    assert.deepEqual(await bob.waitFor('channel-joined'), { type: 'channel-joined', username: 'alice' });
    await carol.waitFor('channel-joined');

    bob.send({ type: 'join-channel' });
    assert.deepEqual(await bob.waitFor('channel-members'), { type: 'channel-members', users: ['alice', 'bob'] });
    assert.deepEqual(await alice.waitFor('channel-joined'), { type: 'channel-joined', username: 'bob' });

    // A second join answers the members again and tells nobody anything new.
    bob.send({ type: 'join-channel' });
    await bob.waitFor('channel-members', { count: 2 });

    const dave = await member('dave');
    assert.deepEqual(dave.received('user_list')[0].channel, ['alice', 'bob']);

    alice.send({ type: 'leave-channel' });
    for (const c of [bob, carol, dave]) assert.deepEqual(await c.waitFor('channel-left'), { type: 'channel-left', username: 'alice' });
    assert.equal(alice.received('channel-left').length, 0);
    assert.equal(carol.received('channel-joined').length, 2, 'one per join, not per join-channel');

    // A member whose connection closes is out of the channel: user_left says it.
    await bob.close();
    await carol.waitFor('user_left');
    assert.deepEqual(svc.channel(), []);
    assert.equal(carol.received('channel-left').length, 1, 'no channel-left besides user_left');
    const erin = await member('erin');
    assert.deepEqual(erin.received('user_list')[0].channel, []);
  });
});

describe('chat', () => {
  test('the server stamps from and ts, delivers to the others only, and keeps it', async () => {
    const alice = await member('alice');
    const bob = await member('bob');
    const before = Date.now();
    alice.send({ type: 'chat-message', text: 'привет <b>&', from: 'mallory', ts: 1 });
    const got = await bob.waitFor('chat-message');
    const afterTs = Date.now();
    assert.equal(got.from, 'alice');
    assert.equal(got.text, 'привет <b>&');
    assert.ok(got.ts >= before && got.ts <= afterTs, `ts ${got.ts} is the server's time`);
    assert.deepEqual(Object.keys(got).sort(), ['from', 'text', 'ts', 'type']);
    alice.send({ type: 'ping' });
    await alice.waitFor('pong');
    assert.equal(alice.received('chat-message').length, 0, 'not echoed to the sender');
    assert.deepEqual(svc.history(), [{ from: 'alice', text: 'привет <b>&', ts: got.ts }]);
  });

  test('texts that are empty, not text or over 500 characters are not kept or delivered', async () => {
    const alice = await member('alice');
    const bob = await member('bob');
    for (const text of ['', '   ', undefined, 5, { t: 'x' }, 'y'.repeat(501)]) alice.send({ type: 'chat-message', text });
    alice.send({ type: 'chat-message', text: 'z'.repeat(500) });
    const got = await bob.waitFor('chat-message');
    assert.equal(got.text, 'z'.repeat(500));
    assert.equal(svc.history().length, 1);
  });

  test('the history keeps the newest messages up to its bound, oldest first', async () => {
    await svc.stop();
    svc = await startService({ historyLimit: 5 });
    const alice = await member('alice');
    for (let i = 1; i <= 8; i += 1) alice.send({ type: 'chat-message', text: `m${i}` });
    await svc.waitFor((s) => s.history().at(-1)?.text === 'm8');
    const bob = await member('bob');
    const history = bob.received('chat-history')[0].messages;
    assert.deepEqual(history.map((m) => m.text), ['m4', 'm5', 'm6', 'm7', 'm8']);
    assert.ok(history.every((m, i) => i === 0 || m.ts >= history[i - 1].ts));
  });
});

describe('relay by user name', () => {
  test('every peer type reaches the addressee with from set to the sender', async () => {
    const alice = await member('alice');
    const bob = await member('bob');
    const carol = await member('carol');
    const frames = [
      { type: 'sdp', sdp: { type: 'offer', sdp: 'v=0\r\n' } },
      { type: 'ice', candidate: { candidate: 'candidate:1 1 udp 1 127.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'u' } },
      { type: 'ice', candidate: null },
      { type: 'mute-status', muted: true, deafened: false },
      { type: 'screen-ended' },
      { type: 'offer', sdp: { type: 'offer', sdp: 'v=0\r\n' } },
      { type: 'answer', sdp: { type: 'answer', sdp: 'v=0\r\n' } },
    ];
    for (const f of frames) alice.send({ ...f, to: 'bob', from: 'carol' });
    await bob.waitFor((m) => m.type === 'answer');
    const relayed = bob.messages.slice(bob.messages.findIndex((m) => m.type === 'sdp'));
    assert.deepEqual(relayed, frames.map((f) => ({ ...f, from: 'alice' })), 'from overwritten, to removed, order kept');
    await flush(alice, carol, 'carol');
    assert.deepEqual(afterSnapshots(carol), [], 'the forged sender got nothing');
  });

  test('messages to an offline user, to oneself, or of server-only types are dropped', async () => {
    const alice = await member('alice');
    const bob = await member('bob');
    const dropped = [
      { type: 'sdp', to: 'dave', sdp: {} },
      { type: 'sdp', to: 'alice', sdp: {} },
      { type: 'ice', to: ['bob'], candidate: null },
      { type: 'ice', candidate: null },
      ...['kicked', 'auth_error', 'auth_ok', 'user_list', 'user_left', 'channel-joined', 'channel-left', 'channel-members', 'chat-history', 'pong'].map((type) => ({ type, to: 'bob', users: [] })),
    ];
    for (const f of dropped) alice.send(f);
    await flush(alice, bob, 'bob');
    assert.deepEqual(afterSnapshots(bob), []);
    assert.ok(bob.isOpen);
    assert.equal(alice.received('sdp').length, 0, 'nothing comes back to the sender');
  });
});

describe('a second sign-in of the same user', () => {
  test('kicks the older connection and keeps the user online on the newer', async () => {
    const bob = await member('bob');
    const older = await member('alice');
    older.send({ type: 'join-channel' });
    await bob.waitFor('channel-joined');

    const newer = await member('alice');
    assert.deepEqual(await older.waitFor('kicked'), { type: 'kicked' });
    assert.equal((await older.closed).code, CLOSE_KICKED);
    assert.deepEqual(await bob.waitFor('channel-left'), { type: 'channel-left', username: 'alice' });
    assert.deepEqual(newer.received('user_list')[0], { type: 'user_list', users: ['bob', 'alice'], channel: [] });
    assert.equal(newer.received('kicked').length, 0);

    // The older socket's close must not take the user offline.
    await sleep(50);
    assert.deepEqual(svc.online(), ['bob', 'alice']);
    assert.equal(bob.received('user_left').length, 0);
    assert.equal(bob.received('user_joined').length, 1);
    bob.send({ type: 'mute-status', to: 'alice', muted: false, deafened: true });
    assert.deepEqual(await newer.waitFor('mute-status'), { type: 'mute-status', muted: false, deafened: true, from: 'bob' });
  });

  test('frames the kicked connection still delivers have no effect', async () => {
    const bob = await member('bob');
    const older = await member('alice');
    // Keep the older client from reading its kick, so it still sends as if open.
    older.ws._socket.pause();
    await member('alice');
    older.send({ type: 'join-channel' });
    older.send({ type: 'chat-message', text: 'ghost' });
    older.send({ type: 'screen-ended', to: 'bob' });
    await svc.waitFor((s) => s.connectionsOf('alice')[0].sent.length === 4);
    const newer = clients.at(-1);
    await flush(newer, bob, 'bob');
    assert.deepEqual(svc.channel(), []);
    assert.deepEqual(svc.history(), []);
    assert.deepEqual(afterSnapshots(bob).map((m) => m.type), ['user_joined']);
    older.ws._socket.resume();
  });
});

describe('keep-alive', () => {
  test('ping is answered with pong', async () => {
    const alice = await member('alice');
    for (let i = 0; i < 3; i += 1) alice.send({ type: 'ping' });
    await alice.waitFor('pong', { count: 3 });
    assert.deepEqual(alice.received('pong')[0], { type: 'pong' });
  });

  test('a connection that stops answering protocol pings is closed', async () => {
    await svc.stop();
    svc = await startService({ heartbeatMs: 100 });
    const bob = await member('bob');
    const dead = new WebSocket(svc.wsUrl, { autoPong: false });
    await new Promise((r) => dead.once('open', r));
    dead.send(JSON.stringify({ type: 'auth', token: svc.issueToken('alice') }));
    const code = await new Promise((r) => dead.once('close', r));
    assert.equal(code, 1006);
    await bob.waitFor('user_left');
    assert.ok(bob.isOpen, 'a client that answers stays connected');
  });
});
