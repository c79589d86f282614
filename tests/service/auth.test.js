import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { MAX_TURN_LIFETIME_SECONDS, turnExpiry } from '../../service/http-service.js';
import { hashPassword } from '../../service/accounts.js';
import { MESSAGES, startService } from '../../service/server.js';
import { APP_ORIGIN, postJson, rawRequest } from './helpers.js';

describe('POST /auth', () => {
  let svc;
  before(async () => {
    svc = await startService({
      scryptCost: 1024,
      accounts: [
        { login: 'alice', password: 'pa ss' },
        { login: 'kot', username: 'кот', password: 'мяу' },
      ],
    });
  });
  after(() => svc.stop());

  test('accepted logins answer success, a token and the user name the service knows', async () => {
    const cases = [
      { login: 'alice', password: 'pa ss', username: 'alice' },
      { login: 'ALICE', password: 'pa ss', username: 'alice' },
      { login: 'kot', password: 'мяу', username: 'кот' },
    ];
    const tokens = new Set();
    for (const c of cases) {
      const res = await postJson(svc, '/auth', { login: c.login, password: c.password });
      assert.equal(res.status, 200, c.login);
      assert.equal(res.json.success, true, c.login);
      assert.equal(res.json.username, c.username, c.login);
      assert.match(res.json.token, /^[A-Za-z0-9_-]{43}$/, c.login);
      assert.ok(!('turnCreds' in res.json) && !('turnHost' in res.json), 'no TURN without configuration');
      assert.equal(res.headers.get('access-control-allow-origin'), APP_ORIGIN);
      tokens.add(res.json.token);
    }
    assert.equal(tokens.size, cases.length, 'every sign-in gets its own token');
  });

  test('refusals carry success false and a message, with a status that says why', async () => {
    const cases = [
      { name: 'wrong password', body: { login: 'alice', password: 'wrong' }, status: 401, message: MESSAGES.badCredentials },
      { name: 'unknown login', body: { login: 'mallory', password: 'pa ss' }, status: 401, message: MESSAGES.badCredentials },
      { name: 'password is taken as typed', body: { login: 'alice', password: ' pa ss ' }, status: 401, message: MESSAGES.badCredentials },
      { name: 'login is not trimmed by the service', body: { login: ' alice ', password: 'pa ss' }, status: 401, message: MESSAGES.badCredentials },
      { name: 'missing password', body: { login: 'alice' }, status: 400, message: MESSAGES.missingCredentials },
      { name: 'missing login', body: { password: 'pa ss' }, status: 400, message: MESSAGES.missingCredentials },
      { name: 'empty login', body: { login: '', password: 'pa ss' }, status: 400, message: MESSAGES.missingCredentials },
      { name: 'login not a string', body: { login: 7, password: 'pa ss' }, status: 400, message: MESSAGES.missingCredentials },
      { name: 'not JSON', body: 'login=alice', status: 400, message: MESSAGES.badRequest },
      { name: 'JSON but not an object', body: '["alice","pa ss"]', status: 400, message: MESSAGES.badRequest },
      { name: 'not declared as JSON', body: '{}', headers: { 'Content-Type': 'text/plain' }, status: 415, message: MESSAGES.notJson },
      { name: 'oversized body', body: { login: 'alice', password: 'x'.repeat(20000) }, status: 413, message: MESSAGES.badRequest },
    ];
    for (const c of cases) {
      const res = await postJson(svc, '/auth', c.body, c.headers);
      assert.equal(res.status, c.status, c.name);
      assert.deepEqual(res.json, { success: false, message: c.message }, c.name);
      assert.equal(res.headers.get('access-control-allow-origin'), APP_ORIGIN, `${c.name}: the page can read the refusal`);
    }
  });

  test('the request log keeps the login as sent and never the password', async () => {
    svc.clearLogs();
    await postJson(svc, '/auth', { login: '  alice', password: 'secret-value' });
    const [entry] = svc.requests;
    assert.equal(entry.login, '  alice');
    assert.equal(entry.status, 401);
    assert.ok(!JSON.stringify(svc.requests).includes('secret-value'));
  });

  test('the service log never holds what was typed into either field', async () => {
    // A password typed into the login field by mistake is the case that matters.
    const lines = [];
    const logged = await startService({ scryptCost: 1024, accounts: [{ login: 'alice', password: 'pa ss' }], log: (l) => lines.push(l) });
    try {
      const typed = [
        { login: 'Tr0ub4dor&3', password: 'pa ss' },
        { login: 'alice', password: 'correct horse' },
        { login: 'alice', password: 'pa ss' },
      ];
      for (const body of typed) await postJson(logged, '/auth', body);
      assert.equal(lines.filter((l) => l.includes('sign-in refused')).length, 2, lines.join('\n'));
      assert.ok(lines.includes('signed in: alice'), lines.join('\n'));
      for (const text of ['Tr0ub4dor', 'correct horse', 'pa ss']) {
        assert.deepEqual(lines.filter((l) => l.includes(text)), [], `"${text}" is in the log`);
      }
    } finally {
      await logged.stop();
    }
  });

  test('preflight allows the app origin to POST JSON and refuses others', async () => {
    for (const path of ['/auth', '/avatar']) {
      const ok = await rawRequest(svc, {
        method: 'OPTIONS',
        path,
        headers: {
          Origin: APP_ORIGIN,
          'Access-Control-Request-Method': 'POST',
          'Access-Control-Request-Headers': 'content-type',
          'Access-Control-Request-Private-Network': 'true',
        },
      });
      assert.equal(ok.status, 204, path);
      assert.equal(ok.headers['access-control-allow-origin'], APP_ORIGIN);
      assert.match(ok.headers['access-control-allow-methods'], /\bPOST\b/);
      assert.match(ok.headers['access-control-allow-headers'], /content-type/i);
      assert.equal(ok.headers['access-control-allow-private-network'], 'true');

      const foreign = await rawRequest(svc, {
        method: 'OPTIONS',
        path,
        headers: { Origin: 'https://evil.example', 'Access-Control-Request-Method': 'POST' },
      });
      assert.equal(foreign.status, 403, path);
      assert.equal(foreign.headers['access-control-allow-origin'], undefined);
    }
  });

  test('a POST from a foreign origin is refused without CORS headers', async () => {
    const res = await postJson(svc, '/auth', { login: 'alice', password: 'pa ss' }, { Origin: 'https://evil.example' });
    assert.equal(res.status, 403);
    assert.equal(res.json.success, false);
    assert.equal(res.headers.get('access-control-allow-origin'), null);
  });

  test('other methods and hosts are refused', async () => {
    const get = await rawRequest(svc, { method: 'GET', path: '/auth', headers: { Origin: APP_ORIGIN } });
    assert.equal(get.status, 405);
    // A page on another name resolving to 127.0.0.1 (DNS rebinding) is turned away.
    const rebound = await rawRequest(svc, {
      method: 'POST',
      path: '/auth',
      headers: { Host: `evil.example:${svc.port}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ login: 'alice', password: 'pa ss' }),
    });
    assert.equal(rebound.status, 403);
    const byName = await rawRequest(svc, {
      method: 'POST',
      path: '/auth',
      headers: { Host: `localhost:${svc.port}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ login: 'alice', password: 'pa ss' }),
    });
    assert.equal(byName.status, 200);
  });
});

describe('TURN details in the sign-in reply', () => {
  test('static credentials, shared-secret credentials valid at least as long as the token, and a host alone', async () => {
    const cases = [
      {
        name: 'static',
        turn: { host: 'turn.example', username: 'u1', credential: 'c1' },
        check: (r) => assert.deepEqual(r.turnCreds, { username: 'u1', credential: 'c1' }),
      },
      {
        name: 'shared secret, relay lifetime longer than the token',
        turn: { host: 'turn.example', secret: 's3cret', ttlSeconds: 600 },
        tokenTtlMs: 60 * 1000,
        check: (r) => {
          const [expiry, user] = r.turnCreds.username.split(':');
          assert.equal(user, 'alice');
          const left = Number(expiry) - Date.now() / 1000;
          assert.ok(left > 590 && left <= 601, `expiry ${left} s away`);
          const expected = createHmac('sha1', 's3cret').update(r.turnCreds.username).digest('base64');
          assert.equal(r.turnCreds.credential, expected);
        },
      },
      {
        // A restored session keeps its credentials as long as its token is good.
        name: 'shared secret, token longer than the relay lifetime',
        turn: { host: 'turn.example', secret: 's3cret', ttlSeconds: 600 },
        tokenTtlMs: 30 * 24 * 3600 * 1000,
        check: (r) => {
          const left = Number(r.turnCreds.username.split(':')[0]) - Date.now() / 1000;
          assert.ok(left >= 30 * 24 * 3600 - 10 && left <= 30 * 24 * 3600 + 1, `expiry ${left} s away`);
        },
      },
      {
        // An unusable token expiry counts for nothing: the lifetime (a day by default) decides.
        name: 'shared secret, token that never expires',
        turn: { host: 'turn.example', secret: 's3cret' },
        tokenTtlMs: 0,
        check: (r) => {
          const left = Number(r.turnCreds.username.split(':')[0]) - Date.now() / 1000;
          assert.ok(left >= 24 * 3600 - 10 && left <= 24 * 3600 + 1, `expiry ${left} s away`);
        },
      },
      {
        name: 'shared secret, token that outlives the longest credentials',
        turn: { host: 'turn.example', secret: 's3cret', ttlSeconds: 600 },
        tokenTtlMs: 365 * 24 * 3600 * 1000,
        check: (r) => {
          const left = Number(r.turnCreds.username.split(':')[0]) - Date.now() / 1000;
          assert.ok(left >= MAX_TURN_LIFETIME_SECONDS - 10 && left <= MAX_TURN_LIFETIME_SECONDS + 1, `expiry ${left} s away`);
        },
      },
      { name: 'host only', turn: { host: 'turn.example' }, check: (r) => assert.ok(!('turnCreds' in r)) },
    ];
    for (const c of cases) {
      const svc = await startService({ scryptCost: 1024, accounts: [{ login: 'alice', password: 'pw' }], turn: c.turn, tokenTtlMs: c.tokenTtlMs });
      try {
        const { json } = await postJson(svc, '/auth', { login: 'alice', password: 'pw' });
        assert.equal(json.success, true, c.name);
        assert.equal(json.turnHost, 'turn.example', c.name);
        c.check(json);
      } finally {
        await svc.stop();
      }
    }
  });
});

/** Fails unless the service refuses to start with these options; one that starts is stopped again. */
async function refusesToStart(options, message, what) {
  let svc = null;
  try {
    svc = await startService({ scryptCost: 1024, ...options });
  } catch (err) {
    assert.match(err.message, message, what);
    return;
  }
  await svc.stop();
  assert.fail(`started with ${what}`);
}

describe('the relay credentials\' lifetime', () => {
  test('the lifetime, lengthened to a usable token expiry, never past the longest', () => {
    const now = 1_800_000_000_000;
    const sec = now / 1000;
    const day = 24 * 3600;
    const cases = [
      // [lifetime, token expiry (ms), expiry (s)]
      [600, now + 60_000, sec + 600],
      [600, now + 3600_000, sec + 3600],
      [600, now + 3600_001, sec + 3601],
      [undefined, now + 60_000, sec + day],
      [600, Infinity, sec + 600],
      [600, NaN, sec + 600],
      [600, null, sec + 600],
      [600, undefined, sec + 600],
      [600, now - 1000, sec + 600],
      [600, now + 400 * day * 1000, sec + MAX_TURN_LIFETIME_SECONDS],
      [MAX_TURN_LIFETIME_SECONDS, Infinity, sec + MAX_TURN_LIFETIME_SECONDS],
    ];
    for (const [ttl, token, expected] of cases) assert.equal(turnExpiry(now, ttl, token), expected, `lifetime ${ttl}, token ${token}`);
  });

  test('a lifetime that is not a whole number of seconds from 1 to 30 days is refused at start, from options, from the accounts file and when set later', async () => {
    const bad = ['86400', 0, -5, 1.5, NaN, Infinity, null, MAX_TURN_LIFETIME_SECONDS + 1, [60], { s: 60 }];
    const dir = mkdtempSync(join(tmpdir(), 'ulmaren-turn-'));
    const hash = await hashPassword('pw', { cost: 1024 });
    try {
      for (const ttlSeconds of bad) {
        const turn = { host: 'turn.example', secret: 's3cret', ttlSeconds };
        const what = JSON.stringify(ttlSeconds) ?? String(ttlSeconds);
        await refusesToStart({ turn }, /turn\.ttlSeconds must be a whole number of seconds from 1 to 2592000/, what);
        const file = join(dir, 'accounts.json');
        writeFileSync(file, JSON.stringify({ accounts: [{ login: 'alice', password: hash }], turn }));
        // JSON keeps what a file can hold: NaN and Infinity become null there.
        await refusesToStart({ accountsFile: file }, /turn\.ttlSeconds/, `file: ${what}`);
      }
      const svc = await startService({ scryptCost: 1024, turn: { host: 'turn.example', secret: 's3cret', ttlSeconds: 60 } });
      try {
        assert.throws(() => svc.setTurn({ host: 'turn.example', secret: 's3cret', ttlSeconds: '60' }), /turn\.ttlSeconds/);
      } finally {
        await svc.stop();
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('the shortest and the longest lifetime are taken, from options, from the accounts file and when set later, and credentials live exactly that long', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'ulmaren-turn-'));
    const hash = await hashPassword('pw', { cost: 1024 });
    // The expiry a sign-in gets, with a token that never expires (it lengthens nothing), against the seconds around the request.
    const expiryOf = async (svc) => {
      const from = Math.floor(Date.now() / 1000);
      const { json } = await postJson(svc, '/auth', { login: 'alice', password: 'pw' });
      const to = Math.floor(Date.now() / 1000);
      assert.equal(json.success, true);
      return { expiry: Number(json.turnCreds.username.split(':')[0]), from, to };
    };
    const assertLives = ({ expiry, from, to }, ttl, what) => assert.ok(expiry >= from + ttl && expiry <= to + ttl, `${what}: expiry ${expiry}, issued between ${from} and ${to}`);
    try {
      for (const ttlSeconds of [1, MAX_TURN_LIFETIME_SECONDS]) {
        const turn = { host: 'turn.example', secret: 's3cret', ttlSeconds };
        const file = join(dir, 'accounts.json');
        writeFileSync(file, JSON.stringify({ accounts: [{ login: 'alice', password: hash }], turn }));
        for (const [what, options] of [['options', { accounts: [{ login: 'alice', password: 'pw' }], turn }], ['file', { accountsFile: file }]]) {
          const svc = await startService({ scryptCost: 1024, tokenTtlMs: 0, ...options });
          try {
            assertLives(await expiryOf(svc), ttlSeconds, `${what}: ${ttlSeconds}`);
          } finally {
            await svc.stop();
          }
        }
        const svc = await startService({ scryptCost: 1024, tokenTtlMs: 0, accounts: [{ login: 'alice', password: 'pw' }], turn: { host: 'turn.example', secret: 's3cret', ttlSeconds: 600 } });
        try {
          svc.setTurn(turn);
          assertLives(await expiryOf(svc), ttlSeconds, `set later: ${ttlSeconds}`);
        } finally {
          await svc.stop();
        }
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
