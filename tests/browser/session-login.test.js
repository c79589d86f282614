// Sign-in, session restore and logout against the local service.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  display,
  localStorageEntries,
  probeSummary,
  signIn,
  sleep,
  storedCredentials,
  text,
  unexpectedProblems,
  useBrowserSuite,
  waitLoginScreen,
  waitMainScreen,
  waitOnline,
} from './session-fixture.js';

const suite = useBrowserSuite([
  { login: 'anna', password: ' pw with spaces ', username: 'Анна' },
  { login: 'boris', password: 'secret' },
]);

test('the login is trimmed, the password sent as typed, and the service name used everywhere', async () => {
  const { context, page } = await suite.openMember();
  await signIn(page, '  anna\t', ' pw with spaces ');
  await waitOnline(page);
  const auth = suite.service.requests.find((r) => r.path === '/auth' && r.method === 'POST');
  assert.equal(auth.login, 'anna');
  assert.equal(await text(page, 'self-name'), 'Анна');
  assert.equal(await text(page, 'vbar-name'), 'Анна');
  assert.equal(await text(page, 'conn-status-text'), 'Подключено');
  // the password field keeps its text until the next login screen
  assert.equal(await page.inputValue('#password-input'), ' pw with spaces ');
  assert.equal(await display(page, 'view-home'), '');
  assert.equal(await display(page, 'view-chat'), 'none');

  const creds = await storedCredentials(page);
  assert.ok(creds.ur_token, 'token in the credential store');
  assert.equal(creds.ur_turnCreds, 'null');
  const local = await localStorageEntries(page);
  assert.equal(local.ur_username, 'Анна');
  assert.equal(local.ur_turnHost, '127.0.0.1');
  for (const [k, v] of Object.entries(local)) {
    assert.ok(!v.includes(creds.ur_token), `token leaked into local storage under ${k}`);
  }
  assert.equal(suite.service.receivedBy('Анна', 'auth_ok').length, 1);
  assert.deepEqual(suite.service.sentBy('Анна')[0], { type: 'auth', token: creds.ur_token }, 'auth is the first frame');
  assert.deepEqual(unexpectedProblems(context), []);
});

test("an empty field stops the sign-in with the page's own mark, not the browser's bubble", async () => {
  const { page } = await suite.openMember();
  // Registered after the page's own handlers, so they see what those decided.
  await page.evaluate(() => {
    window.__invalid = [];
    for (const id of ['login-input', 'password-input']) {
      document.getElementById(id).addEventListener('invalid', (e) => window.__invalid.push([id, e.defaultPrevented]));
    }
  });
  const authBefore = suite.service.requests.filter((r) => r.path === '/auth').length;
  const marked = () => page.evaluate(() => ['login-input', 'password-input'].filter((id) => document.getElementById(id).classList.contains('field-missing')));
  const cases = [
    { login: '', password: '', invalid: ['login-input', 'password-input'], focused: 'login-input' },
    { login: 'boris', password: '', invalid: ['password-input'], focused: 'password-input' },
  ];
  for (const c of cases) {
    await page.fill('#login-input', c.login);
    await page.fill('#password-input', c.password);
    await page.evaluate(() => {
      window.__invalid.length = 0;
      document.activeElement?.blur();
    });
    await page.click('#login-btn');
    assert.deepEqual(await page.evaluate(() => window.__invalid), c.invalid.map((id) => [id, true]), `${JSON.stringify(c)}: every empty field's bubble is cancelled`);
    assert.deepEqual(await marked(), c.invalid);
    assert.equal(await page.evaluate(() => document.activeElement?.id), c.focused);
    assert.equal(await page.getAttribute(`#${c.focused}`, 'title'), '', 'no tooltip of the browser over the field');
  }
  // typing into a marked field clears its mark
  await page.fill('#password-input', 'secret');
  assert.deepEqual(await marked(), []);
  assert.equal(suite.service.requests.filter((r) => r.path === '/auth').length, authBefore, 'nothing was sent');
  assert.equal(await display(page, 'main-screen'), 'none');
});

test('a refusal with an error status but success:false says the credentials are wrong', async () => {
  const { page } = await suite.openMember();
  await page.fill('#login-input', 'boris');
  await page.fill('#password-input', 'wrong');
  await page.click('#login-btn');
  await page.waitForFunction(() => document.getElementById('login-error').textContent !== '');
  assert.equal(await text(page, 'login-error'), 'Неверный логин или пароль');
  assert.equal(await page.inputValue('#login-input'), 'boris');
  assert.equal(await page.inputValue('#password-input'), 'wrong');
  assert.equal(await page.isEnabled('#login-btn'), true);
  assert.equal(await display(page, 'main-screen'), 'none');
  assert.deepEqual(await storedCredentials(page), {});
  const auth = suite.service.requests.filter((r) => r.path === '/auth' && r.method === 'POST').at(-1);
  assert.equal(auth.status, 401);
});

test('an unreachable service gives the connection message and stores nothing', async () => {
  const { page } = await suite.openMember();
  await suite.service.suspend();
  try {
    await page.fill('#login-input', 'boris');
    await page.fill('#password-input', 'secret');
    await page.click('#login-btn');
    await page.waitForFunction(() => document.getElementById('login-error').textContent !== '');
    assert.equal(await text(page, 'login-error'), 'Ошибка подключения к серверу');
    assert.equal(await page.isEnabled('#login-btn'), true);
    assert.deepEqual(await storedCredentials(page), {});
    assert.deepEqual(await localStorageEntries(page), {});
  } finally {
    await suite.service.resume();
  }
  // once it is back, the same form signs in
  await page.click('#login-btn');
  await waitMainScreen(page);
  assert.equal(await text(page, 'login-error'), '');
});

test('the session survives a reload and its socket authenticates without the login screen', async () => {
  const { page } = await suite.openMember();
  await signIn(page, 'boris', 'secret');
  await waitOnline(page);
  const token = (await storedCredentials(page)).ur_token;
  await page.reload({ waitUntil: 'load' });
  await waitMainScreen(page);
  await waitOnline(page);
  assert.equal(await text(page, 'self-name'), 'boris');
  const auths = suite.service.sentBy('boris', 'auth');
  assert.equal(auths.at(-1).token, token);
  assert.equal((await probeSummary(page)).created, 1);
});

// A credential store whose reads answer only once the test releases them, as
// a keyring that is slow to unlock would.
function slowCredentialReads() {
  const store = window.ulmarenCredentials;
  if (!store) return;
  const gate = { released: false, waiting: [], done: 0 };
  gate.release = () => {
    gate.released = true;
    gate.waiting.splice(0).forEach((resume) => resume());
  };
  window.__storeGate = gate;
  const get = store.get.bind(store);
  store.get = async (key) => {
    if (!gate.released) await new Promise((resume) => gate.waiting.push(resume));
    try {
      return await get(key);
    } finally {
      gate.done += 1;
    }
  };
}

test('a sign-in typed while the saved session is still being read wins, and the older one leaves no socket behind', async () => {
  const { context, page } = await suite.openMember();
  await signIn(page, 'boris', 'secret');
  await waitOnline(page);
  await context.addInitScript(slowCredentialReads);
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => window.__storeGate?.waiting.length === 1);
  await page.fill('#login-input', 'anna');
  await page.fill('#password-input', ' pw with spaces ');
  await page.click('#login-btn');
  await suite.service.waitFor((s) => s.requests.some((r) => r.login === 'anna' && r.status === 200), { timeout: 30000, what: "anna's sign-in" });
  await page.evaluate(() => window.__storeGate.release());
  // The restore reads the token and the TURN credentials; then it would act at once.
  await page.waitForFunction(() => window.__storeGate.done >= 2);
  await waitMainScreen(page);
  await waitOnline(page);
  await page.evaluate(() => new Promise((resume) => setTimeout(resume, 0)));

  assert.equal(await text(page, 'self-name'), 'Анна');
  const summary = await probeSummary(page);
  assert.deepEqual({ created: summary.created, open: summary.open }, { created: 1, open: 1 }, 'one socket, the sign-in\'s');
  await suite.service
    .waitFor((s) => JSON.stringify(s.online()) === JSON.stringify(['Анна']) && s.openConnections().length === 1, { timeout: 15000, what: 'Анна alone online' })
    .catch((err) => {
      throw new Error(`${err.message}: online ${JSON.stringify(suite.service.online())}, open connections ${suite.service.openConnections().map((c) => c.user)}`);
    });
  assert.equal((await storedCredentials(page)).ur_token, suite.service.sentBy('Анна', 'auth').at(-1).token);
});

test("an earlier version's plain token moves into the credential store and the session resumes", async () => {
  const { page } = await suite.openMember();
  const token = suite.service.issueToken('boris');
  await page.evaluate((t) => {
    localStorage.setItem('ur_token', t);
    localStorage.setItem('ur_turnCreds', '{"username":"u","credential":"c"}');
    localStorage.setItem('ur_username', 'boris');
  }, token);
  await page.reload({ waitUntil: 'load' });
  await waitMainScreen(page);
  await waitOnline(page);
  const local = await localStorageEntries(page);
  assert.equal(local.ur_token, undefined);
  assert.equal(local.ur_turnCreds, undefined);
  const creds = await storedCredentials(page);
  assert.equal(creds.ur_token, token);
  assert.equal(creds.ur_turnCreds, '{"username":"u","credential":"c"}');
});

test('without any credential store (a plain browser) sign-in works but the session is not kept', async () => {
  const { page } = await suite.openMember();
  await page.evaluate(() => delete window.ulmarenCredentials);
  await signIn(page, 'boris', 'secret');
  await waitOnline(page);
  const local = await localStorageEntries(page);
  assert.equal(local.ur_token, undefined);
  assert.equal(local.ur_username, 'boris');
  await page.evaluate(() => sessionStorage.clear());
  await page.reload({ waitUntil: 'load' });
  await sleep(500);
  assert.equal(await display(page, 'login-screen'), '');
  assert.equal(await display(page, 'main-screen'), 'none');
});

test('a stored token without its user name is cleared and the login screen stays', async () => {
  const { page } = await suite.openMember();
  await page.evaluate(async () => {
    await window.ulmarenCredentials.set('ur_token', 'orphan');
    localStorage.setItem('ur_turnHost', 'somewhere');
  });
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => localStorage.getItem('ur_turnHost') === null);
  assert.deepEqual(await storedCredentials(page), {});
  assert.equal(await display(page, 'main-screen'), 'none');
  assert.equal((await probeSummary(page)).created, 0, 'no socket without a session');
});

test('logout ends the session, keeps the settings, and no reconnect follows even when one was pending', async () => {
  const { page } = await suite.openMember();
  await page.evaluate(() => {
    localStorage.setItem('ur_noise', 'false');
    localStorage.setItem('ur_vol_a_b c', '0.35');
    localStorage.setItem('ur_sounds', 'false');
  });
  await signIn(page, 'boris', 'secret');
  await waitOnline(page);
  // drop the connection: a reconnect is now waiting
  suite.service.dropConnection('boris');
  await page.waitForFunction(() => document.getElementById('conn-status-text').textContent === 'Переподключение...');
  assert.equal((await probeSummary(page)).reconnects, 1);
  await page.click('#btn-server');
  await page.click('#logout-btn');
  await waitLoginScreen(page);
  assert.equal(await text(page, 'login-error'), '');
  assert.equal(await page.inputValue('#password-input'), '');
  assert.equal(await page.inputValue('#login-input'), 'boris');
  const created = (await probeSummary(page)).created;
  await sleep(3800);
  const after = await probeSummary(page);
  assert.equal(after.created, created, 'no reconnect after logout');
  assert.equal(after.reconnects, 0);
  assert.equal(after.keepAlives, 0);
  assert.deepEqual(await storedCredentials(page), {});
  assert.deepEqual(await localStorageEntries(page), { ur_noise: 'false', 'ur_vol_a_b c': '0.35', ur_sounds: 'false' });
});
