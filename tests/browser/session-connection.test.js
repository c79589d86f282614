// The signaling connection: second sign-in elsewhere, refused token, the
// service going away and coming back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  childIds,
  probeSummary,
  signIn,
  sleep,
  storedCredentials,
  text,
  unexpectedProblems,
  useBrowserSuite,
  waitLoginScreen,
  waitOnline,
} from './session-fixture.js';

const suite = useBrowserSuite([
  { login: 'vera', password: 'pw-vera' },
  { login: 'gleb', password: 'pw-gleb' },
]);

test('a second sign-in of the same user elsewhere ends the first session with the kicked message', async () => {
  const first = await suite.openMember();
  const second = await suite.openMember();
  await signIn(first.page, 'vera', 'pw-vera');
  await waitOnline(first.page);
  await signIn(second.page, 'vera', 'pw-vera');
  await waitOnline(second.page);

  await waitLoginScreen(first.page);
  assert.equal(await text(first.page, 'login-error'), 'Выполнен вход с другого устройства');
  assert.deepEqual(await storedCredentials(first.page), {});
  const created = (await probeSummary(first.page)).created;
  await sleep(3500);
  const summary = await probeSummary(first.page);
  assert.equal(summary.created, created, 'the kicked page does not reconnect');
  assert.equal(summary.open, 0);
  assert.equal(summary.keepAlives, 0);
  // the new session is untouched
  assert.equal(await text(second.page, 'conn-status-text'), 'Подключено');
  assert.equal(suite.service.connectionsOf('vera', { open: true }).length, 1);
});

test('a refused token on reconnect returns to an empty login screen and never tries again', async () => {
  const { page } = await suite.openMember();
  await signIn(page, 'gleb', 'pw-gleb');
  await waitOnline(page);
  suite.service.revokeTokens('gleb');
  suite.service.dropConnection('gleb');
  await waitLoginScreen(page);
  assert.equal(await text(page, 'login-error'), '');
  // the refused connection never authenticated, so it has no user: find it by its frames
  const refused = suite.service.connections.filter((c) => c.received.some((e) => e.msg?.type === 'auth_error'));
  assert.equal(refused.length, 1);
  const created = (await probeSummary(page)).created;
  assert.equal(created, 2);
  await sleep(4000);
  const summary = await probeSummary(page);
  assert.equal(summary.created, created, 'no attempt after the refusal');
  assert.equal(summary.reconnects, 0);
  const token = suite.service.sentBy('gleb', 'auth')[0].token;
  const authsWithToken = suite.service.connections.flatMap((c) => c.sent).filter((e) => e.msg?.type === 'auth' && e.msg.token === token);
  assert.equal(authsWithToken.length, 2, 'the token was sent on sign-in and once more, refused, and never again');
  assert.deepEqual(await storedCredentials(page), {});
});

test('the service down for about ten seconds and back: the status alternates, then one socket authenticates', async () => {
  const watcher = await suite.openMember();
  const other = await suite.openMember();
  await signIn(watcher.page, 'vera', 'pw-vera');
  await signIn(other.page, 'gleb', 'pw-gleb');
  await waitOnline(watcher.page);
  await waitOnline(other.page);
  await watcher.page.waitForFunction(() => document.querySelectorAll('#user-list .user-item').length === 2);

  await suite.service.suspend();
  // Resumed whatever happens, so that a failure here fails this test only.
  try {
    await watcher.page.waitForFunction(() => document.getElementById('conn-status').className === 'conn-dot offline');
    assert.equal(await watcher.page.evaluate(() => document.getElementById('footer-status-dot').className), 'footer-status-dot');
    const before = await watcher.page.evaluate(() => window.__probe.statuses.length);
    await sleep(10000);
    const during = await watcher.page.evaluate((n) => window.__probe.statuses.slice(n), before);
    const attempts = during.filter((s) => s === 'Подключение...').length;
    // one attempt every 3 s plus the time each takes to fail
    assert.ok(attempts >= 2 && attempts <= 4, `attempts in 10 s: ${attempts} (${during.join(' | ')})`);
    for (let i = 1; i < during.length; i++) assert.notEqual(during[i], during[i - 1]);
    assert.ok(during.every((s) => ['Подключение...', 'Переподключение...', 'Ошибка соединения'].includes(s)), during.join(' | '));
  } finally {
    await suite.service.resume();
  }
  await waitOnline(watcher.page, 8000);
  await waitOnline(other.page, 8000);
  assert.equal(await text(watcher.page, 'conn-status-text'), 'Подключено');
  await sleep(300);
  const summary = await probeSummary(watcher.page);
  assert.equal(summary.open, 1, 'one open socket');
  assert.equal(summary.keepAlives, 1, 'one keep-alive timer');
  assert.equal(summary.reconnects, 0);
  assert.equal(suite.service.connectionsOf('vera', { open: true }).length, 1);
  assert.deepEqual((await childIds(watcher.page, 'user-list')).sort(), ['user-gleb', 'user-vera']);
  assert.deepEqual(unexpectedProblems(watcher.context).filter((p) => !/ERR_CONNECTION_REFUSED|WebSocket/.test(p)), []);
});

test('the first ping goes out 25 s after the socket opens, on that socket only, and pong changes nothing', async () => {
  const { page } = await suite.openMember();
  await signIn(page, 'gleb', 'pw-gleb');
  await waitOnline(page);
  const conn = suite.service.connectionsOf('gleb', { open: true })[0];
  // The page's timer starts at its open event, which follows the service's
  // accepting the socket; the auth frame's arrival can lag behind under load.
  const opened = conn.openedAt;
  await suite.service.waitForSent('gleb', 'ping', { timeout: 32000 });
  const ping = conn.sent.find((e) => e.msg?.type === 'ping');
  const after = ping.at - opened;
  assert.ok(after >= 24900 && after < 27000, `first ping ${after} ms after opening`);
  assert.equal(suite.service.connectionsOf('gleb').flatMap((c) => c.sent).filter((e) => e.msg?.type === 'ping').length, 1);
  assert.equal(await text(page, 'conn-status-text'), 'Подключено');
  assert.equal((await probeSummary(page)).keepAlives, 1);
});
