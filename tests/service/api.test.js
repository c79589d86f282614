// The in-process test API that browser tests drive the service with.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { startService } from '../../service/server.js';
import { openClient, signInClient } from '../../service/test-client.js';
import { GIF, dataUrl } from './fixtures.js';
import { postJson, rawRequest, signIn } from './helpers.js';

let svc;
let clients;
beforeEach(async () => {
  svc = await startService({ scryptCost: 1024 });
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

describe('sending and observing frames', () => {
  test('sendFrame sends objects as JSON and strings as they are, to the current connection', async () => {
    const alice = await member('alice');
    assert.equal(svc.sendFrame('alice', { type: 'user_joined', username: 'x' }), true);
    assert.equal(svc.sendFrame('alice', 'not json {'), true);
    assert.equal(svc.sendFrame('nobody', { type: 'pong' }), false);
    await alice.waitFor((m) => m === 'not json {');
    assert.deepEqual(alice.messages.slice(3), [{ type: 'user_joined', username: 'x' }, 'not json {']);
    assert.deepEqual(svc.receivedBy('alice').slice(3), [{ type: 'user_joined', username: 'x' }, 'not json {']);
    await member('bob');
    assert.equal(svc.sendFrameAll({ type: 'pong' }), 2);
  });

  test('sentBy, receivedBy and the per-connection logs record both directions', async () => {
    const alice = await member('alice');
    const bob = await member('bob');
    alice.send({ type: 'join-channel' });
    alice.send('garbage');
    alice.send({ type: 'sdp', to: 'bob', sdp: { type: 'offer', sdp: 'v=0' } });
    const relayed = await svc.waitForReceived('bob', 'sdp');
    assert.equal(relayed.from, 'alice');
    assert.deepEqual(svc.sentBy('alice').map((m) => m.type ?? m), ['auth', 'join-channel', 'garbage', 'sdp']);
    assert.deepEqual(svc.sentBy('alice', 'sdp')[0].to, 'bob', 'the frame as the client sent it');
    assert.deepEqual(svc.receivedBy('alice').map((m) => m.type), ['auth_ok', 'user_list', 'chat-history', 'user_joined', 'channel-members']);
    const [conn] = svc.connectionsOf('alice');
    assert.equal(conn.sent.length, 4);
    assert.equal(conn.sent[2].raw, 'garbage');
    assert.equal(conn.sent[2].msg, undefined);
    assert.equal(typeof conn.sent[0].at, 'number');
    await bob.waitFor('sdp');

    svc.clearLogs();
    assert.deepEqual(svc.sentBy('alice'), []);
    assert.deepEqual(svc.requests, []);
  });

  test('waitFor resolves with the predicate value and times out with a message', async () => {
    const pending = svc.waitFor((s) => s.online().includes('carol') && 'carol online');
    await member('carol');
    assert.equal(await pending, 'carol online');
    await assert.rejects(svc.waitFor(() => false, { timeout: 50, what: 'nothing' }), /timed out after 50 ms waiting for nothing/);
    await assert.rejects(svc.waitForSent('carol', 'leave-channel', { timeout: 50 }), /carol to send leave-channel/);
  });

  test('issueToken, addAccount and revokeTokens', async () => {
    await svc.addAccount('Dave', 'pw', 'дейв');
    const reply = await signIn(svc, 'dave', 'pw');
    assert.equal(reply.username, 'дейв');
    const client = await openClient(svc.wsUrl);
    clients.push(client);
    svc.revokeTokens('дейв');
    client.send({ type: 'auth', token: reply.token });
    await client.waitFor('auth_error');
  });
});

describe('dropping and restarting', () => {
  test('dropConnection closes one user abruptly; the others see user_left', async () => {
    const alice = await member('alice');
    const bob = await member('bob');
    assert.equal(svc.dropConnection('alice'), true);
    assert.equal((await alice.closed).code, 1006);
    assert.deepEqual(await bob.waitFor('user_left'), { type: 'user_left', username: 'alice' });
    assert.equal(svc.dropConnection('alice'), false, 'nobody left to drop');
    assert.deepEqual(svc.online(), ['bob']);
    assert.deepEqual(svc.connectionsOf('alice', { open: false }).length, 1);
  });

  test('dropAll closes every connection, signed in or not', async () => {
    const a = await member('alice');
    const b = await member('bob');
    const anon = await openClient(svc.wsUrl);
    clients.push(anon);
    assert.equal(svc.dropAll(), 3);
    await Promise.all([a.closed, b.closed, anon.closed]);
    await svc.waitFor((s) => s.openConnections().length === 0);
    assert.deepEqual(svc.online(), []);
  });

  test('restart keeps accounts, tokens, avatars and history, on the same port', async () => {
    await svc.addAccount('alice', 'pw');
    const { token } = await signIn(svc, 'alice', 'pw');
    assert.deepEqual((await postJson(svc, '/avatar', { token, data: dataUrl(GIF) })).json, { success: true });
    const alice = await member('alice');
    alice.send({ type: 'chat-message', text: 'kept' });
    await svc.waitFor((s) => s.history().length === 1);
    const port = svc.port;

    await svc.suspend();
    assert.equal((await alice.closed).code, 1006);
    assert.equal(svc.listening, false);
    await assert.rejects(fetch(`${svc.url}/updates/latest.json`), 'nothing listens while suspended');
    await assert.rejects(openClient(svc.wsUrl));
    await svc.resume();
    assert.equal(svc.port, port);

    const again = await openClient(svc.wsUrl);
    clients.push(again);
    again.send({ type: 'auth', token });
    const history = await again.waitFor('chat-history');
    assert.deepEqual(history.messages.map((m) => m.text), ['kept']);
    const avatar = await fetch(`${svc.url}/avatar/alice`);
    assert.deepEqual(Buffer.from(await avatar.arrayBuffer()), GIF);

    await svc.restart({ downMs: 20 });
    await again.closed;
    assert.equal(svc.port, port);
    assert.equal((await signIn(svc, 'alice', 'pw')).username, 'alice');
  });
});

describe('frame hook', () => {
  test('can drop a connection on its auth frame, before auth_ok, or skip a frame', async () => {
    const bob = await member('bob');
    svc.setFrameHook((conn, msg) => {
      if (msg?.type === 'auth') return 'drop';
      if (msg?.type === 'chat-message' && msg.text === 'skip me') return 'ignore';
      return undefined;
    });
    const early = await openClient(svc.wsUrl);
    clients.push(early);
    early.send({ type: 'auth', token: svc.issueToken('alice') });
    assert.equal((await early.closed).code, 1006);
    assert.deepEqual(early.messages, [], 'dropped before auth_ok');
    assert.deepEqual(svc.online(), ['bob']);

    bob.send({ type: 'chat-message', text: 'skip me' });
    bob.send({ type: 'chat-message', text: 'keep me' });
    await svc.waitFor((s) => s.history().length === 1);
    assert.deepEqual(svc.history().map((m) => m.text), ['keep me']);
    assert.deepEqual(svc.sentBy('bob', 'chat-message').map((m) => m.text), ['skip me', 'keep me'], 'skipped frames are still logged');

    svc.setFrameHook(null);
    const later = await member('alice');
    assert.ok(later.isOpen);
  });
});

describe('update endpoint', () => {
  test('204 by default; a configured manifest and package are served', async () => {
    const host = () => ({ Host: `127.0.0.1:${svc.port}` });
    const none = await rawRequest(svc, { path: '/updates/latest.json', headers: { ...host(), Accept: 'application/json' } });
    assert.equal(none.status, 204);
    assert.equal(none.body.length, 0);

    const pkgUrl = svc.setUpdatePackage('/updates/ulmaren-1.0.4.zip', Buffer.from('PK\x03\x04rest'));
    svc.setUpdateResponse({ body: { version: '1.0.4', url: pkgUrl, signature: 'c2ln' } });
    const manifest = await fetch(`${svc.url}/updates/latest.json`);
    assert.equal(manifest.status, 200);
    assert.equal(manifest.headers.get('content-type'), 'application/json');
    const body = await manifest.json();
    assert.equal(body.version, '1.0.4');
    const pkg = await fetch(body.url);
    assert.deepEqual(Buffer.from(await pkg.arrayBuffer()), Buffer.from('PK\x03\x04rest'));

    svc.setUpdateResponse({ status: 500, body: 'broken', headers: { 'Content-Type': 'text/plain' } });
    const broken = await fetch(`${svc.url}/updates/latest.json`);
    assert.equal(broken.status, 500);
    assert.equal(await broken.text(), 'broken');

    assert.throws(() => svc.setUpdatePackage('/elsewhere.zip', Buffer.alloc(1)));
    assert.equal((await fetch(`${svc.url}/updates/missing.zip`)).status, 404);
  });
});
