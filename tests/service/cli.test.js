// The two commands: service/main.js as scripts/run starts it, and the
// password hasher that makes accounts-file entries.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { createHmac } from 'node:crypto';
import { verifyPassword } from '../../service/accounts.js';
import { signInClient } from '../../service/test-client.js';
import { postJson } from './helpers.js';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const main = join(root, 'service', 'main.js');
const hasher = join(root, 'service', 'hash-password.js');
const tmp = mkdtempSync(join(tmpdir(), 'ulmaren-service-'));
after(() => rmSync(tmp, { recursive: true, force: true }));

function freePort() {
  return new Promise((res) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

/** Runs a command to its end: { code, stdout, stderr }. */
function run(file, args, { input, env } = {}) {
  return new Promise((res) => {
    const child = spawn(process.execPath, [file, ...args], { env: { ...process.env, ...env } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('close', (code) => res({ code, stdout, stderr }));
    child.stdin.end(input);
  });
}

/** Starts the service command and resolves once it reports listening. */
function startCommand(args, env) {
  const child = spawn(process.execPath, [main, ...args], { env: { ...process.env, ...env } });
  let out = '';
  return new Promise((res, rej) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:(\d+))/);
      if (m) res({ child, url: m[1], port: Number(m[2]), wsUrl: `ws://127.0.0.1:${m[2]}/ws` });
    });
    child.stderr.on('data', (d) => (out += d));
    child.on('close', (code) => rej(new Error(`service ended (${code}): ${out}`)));
  });
}

function buildDirWithServer(server) {
  const dir = mkdtempSync(join(tmp, 'build-'));
  writeFileSync(join(dir, 'build-settings.json'), JSON.stringify({ server, wsUrl: `${server.replace('http', 'ws')}/ws`, appOrigin: 'https://ulmaren.localhost' }));
  return dir;
}

describe('service/main.js', () => {
  test('listens on the build settings port and signs in every demo account with its documented password', async () => {
    const port = await freePort();
    const svc = await startCommand(['--accounts', join(root, 'service', 'demo-accounts.json')], { ULMAREN_BUILD_DIR: buildDirWithServer(`http://127.0.0.1:${port}`) });
    try {
      assert.equal(svc.port, port);
      const demo = [
        ['alice', 'alice-dev', 'alice'],
        ['bob', 'bob-dev', 'bob'],
        ['carol', 'carol-dev', 'carol'],
        ['kot', 'kot-dev', 'кот'],
      ];
      for (const [login, password, username] of demo) {
        const { json } = await postJson(svc, '/auth', { login, password });
        assert.equal(json.success, true, login);
        assert.equal(json.username, username, login);
      }
      const { json: refused } = await postJson(svc, '/auth', { login: 'alice', password: 'bob-dev' });
      assert.equal(refused.success, false);
      const none = await fetch(`${svc.url}/updates/latest.json`);
      assert.equal(none.status, 204);
    } finally {
      svc.child.kill('SIGTERM');
    }
  });

  test('--port wins over the build settings, and update files are served', async () => {
    const port = await freePort();
    const manifest = join(tmp, 'latest.json');
    const pkg = join(tmp, 'ulmaren-9.zip');
    writeFileSync(manifest, JSON.stringify({ version: '9.0.0', url: 'x', signature: 'y' }));
    writeFileSync(pkg, 'PK\x03\x04');
    const svc = await startCommand(['--accounts', join(root, 'service', 'demo-accounts.json'), '--port', String(port), '--update-manifest', manifest, '--update-package', pkg], {
      ULMAREN_BUILD_DIR: buildDirWithServer('http://127.0.0.1:1'),
    });
    try {
      assert.equal(svc.port, port);
      assert.equal((await (await fetch(`${svc.url}/updates/latest.json`)).json()).version, '9.0.0');
      assert.equal(await (await fetch(`${svc.url}/updates/ulmaren-9.zip`)).text(), 'PK\x03\x04');
    } finally {
      svc.child.kill('SIGTERM');
    }
  });

  test('--turn-secret-file signs each sign-in\'s TURN credentials with the relay\'s secret', async () => {
    const secretFile = join(tmp, 'relay-secret');
    writeFileSync(secretFile, 'relay-shared-secret\n', { mode: 0o600 });
    const accounts = join(root, 'service', 'demo-accounts.json');
    const settings = { ULMAREN_BUILD_DIR: join(tmp, 'no-build') };
    for (const c of [
      { args: [], host: '127.0.0.1' },
      { args: ['--turn-host', 'turn.example'], host: 'turn.example' },
    ]) {
      const svc = await startCommand(['--accounts', accounts, '--port', String(await freePort()), '--turn-secret-file', secretFile, ...c.args], settings);
      try {
        const { json } = await postJson(svc, '/auth', { login: 'alice', password: 'alice-dev' });
        assert.equal(json.turnHost, c.host);
        assert.match(json.turnCreds.username, /^\d+:alice$/);
        assert.equal(json.turnCreds.credential, createHmac('sha1', 'relay-shared-secret').update(json.turnCreds.username).digest('base64'));
      } finally {
        svc.child.kill('SIGTERM');
      }
    }
  });

  // Bounded: a check that lets a bad input through leaves the service running.
  test('refuses to start on bad input with a clear message', { timeout: 60000 }, async () => {
    const plain = join(tmp, 'plain.json');
    writeFileSync(plain, JSON.stringify({ accounts: [{ login: 'eve', password: 'hunter2' }] }));
    const demo = join(root, 'service', 'demo-accounts.json');
    const openSecret = join(tmp, 'open-secret');
    writeFileSync(openSecret, 'x\n');
    chmodSync(openSecret, 0o644);
    // Readable by its group only: as much a leak as readable by everyone.
    const groupSecret = join(tmp, 'group-secret');
    writeFileSync(groupSecret, 'x\n');
    chmodSync(groupSecret, 0o640);
    const emptySecret = join(tmp, 'empty-secret');
    writeFileSync(emptySecret, '\n', { mode: 0o600 });
    const goodSecret = join(tmp, 'good-secret');
    writeFileSync(goodSecret, 'x\n', { mode: 0o600 });
    const busy = createServer().listen(0, '127.0.0.1');
    await new Promise((r) => busy.once('listening', r));
    try {
      const cases = [
        { args: [], message: /--accounts is required/ },
        { args: ['--accounts', plain], message: /eve.*not a valid hash.*hash-password/ },
        { args: ['--accounts', join(tmp, 'missing.json')], message: /cannot read accounts file/ },
        { args: ['--accounts', join(root, 'service', 'demo-accounts.json'), '--port', 'x'], message: /--port must be/ },
        { args: ['--accounts', join(root, 'service', 'demo-accounts.json'), '--port', String(busy.address().port)], message: /already in use/ },
        { args: ['--bogus'], message: /Unknown option/ },
        { args: ['--accounts', demo, '--turn-secret-file', join(tmp, 'no-secret')], message: /cannot read the TURN secret file/ },
        { args: ['--accounts', demo, '--turn-secret-file', openSecret], message: /readable by others/ },
        { args: ['--accounts', demo, '--turn-secret-file', groupSecret], message: /readable by others/ },
        { args: ['--accounts', demo, '--turn-secret-file', emptySecret], message: /is empty/ },
        { args: ['--accounts', demo, '--turn-host', 'turn.example'], message: /--turn-host needs --turn-secret-file/ },
        ...['turn.example:3478', 'turn.example/x', 'turn:turn.example', ''].map((host) => ({
          args: ['--accounts', demo, '--turn-secret-file', goodSecret, '--turn-host', host],
          message: /--turn-host must be a bare host/,
        })),
      ];
      for (const c of cases) {
        const r = await run(main, c.args, { env: { ULMAREN_BUILD_DIR: join(tmp, 'no-build') } });
        assert.equal(r.code, 2, c.args.join(' '));
        assert.match(r.stderr, c.message, c.args.join(' '));
        assert.ok(!r.stderr.includes('hunter2'), 'a plain password is never echoed');
      }
    } finally {
      busy.close();
    }
  });
});

describe('service/hash-password.js', () => {
  test('hashes the password read from standard input', async () => {
    const r = await run(hasher, ['--cost', '1024'], { input: 'correct horse \nignored second line\n' });
    assert.equal(r.code, 0, r.stderr);
    const hash = r.stdout.trim();
    assert.match(hash, /^scrypt\$1024\$8\$1\$[A-Za-z0-9+/=]+\$[A-Za-z0-9+/=]+$/);
    assert.equal(await verifyPassword('correct horse ', hash), true);
    assert.equal(await verifyPassword('correct horse', hash), false);
    const again = await run(hasher, ['--cost', '1024'], { input: 'correct horse \n' });
    assert.notEqual(again.stdout.trim(), hash, 'salted: the same password hashes differently');
  });

  test('--login prints an entry the service accepts', async () => {
    const r = await run(hasher, ['--login', 'zoe', '--username', 'Зоя', '--cost', '1024'], { input: 'pw-zoe\n' });
    assert.equal(r.code, 0, r.stderr);
    const entry = JSON.parse(r.stdout);
    assert.ok(!r.stdout.includes('pw-zoe'));
    const file = join(tmp, 'zoe.json');
    writeFileSync(file, JSON.stringify({ _comment: 'test', accounts: [entry] }));
    const port = await freePort();
    const svc = await startCommand(['--accounts', file, '--port', String(port)], { ULMAREN_BUILD_DIR: join(tmp, 'no-build') });
    try {
      const { json } = await postJson(svc, '/auth', { login: 'zoe', password: 'pw-zoe' });
      assert.equal(json.username, 'Зоя');
      const client = await signInClient({ wsUrl: svc.wsUrl, issueToken: () => json.token }, 'Зоя');
      client.ws.terminate();
    } finally {
      svc.child.kill('SIGTERM');
    }
  });

  test('an empty password is refused', async () => {
    const r = await run(hasher, [], { input: '\n' });
    assert.equal(r.code, 1);
    assert.match(r.stderr, /empty password/);
  });
});
