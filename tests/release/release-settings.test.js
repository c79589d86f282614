// The service addresses a release may be built for.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { releaseProblem } from '../../scripts/lib/release-settings.mjs';

const real = {
  server: 'https://voice.example.org',
  wsUrl: 'wss://voice.example.org/ws',
  updateEndpoint: 'https://voice.example.org/updates/latest.json',
};
const local = {
  server: 'http://127.0.0.1:7479',
  wsUrl: 'ws://127.0.0.1:7479/ws',
  updateEndpoint: 'http://127.0.0.1:7479/updates/latest.json',
};

test('a release needs every address, over https or wss, off this machine', () => {
  const cases = [
    [{}, null],
    [{ server: '' }, /service origin \(ULMAREN_SERVER\) is not set/],
    [{ server: undefined }, /service origin .* is not set/],
    [{ wsUrl: '' }, /WebSocket address .* is not set/],
    [{ updateEndpoint: undefined }, /update endpoint .* is not set/],
    [{ server: 'voice.example.org' }, /service origin .* is not a URL/],
    [{ server: 'http://voice.example.org' }, /service origin .* does not use https/],
    [{ wsUrl: 'ws://voice.example.org/ws' }, /WebSocket address .* does not use wss/],
    [{ wsUrl: 'https://voice.example.org/ws' }, /WebSocket address .* does not use wss/],
    [{ updateEndpoint: 'http://voice.example.org/updates/latest.json' }, /update endpoint .* does not use https/],
    [{ server: 'https://127.0.0.1:7480' }, /service origin .* is on this machine/],
    [{ server: 'https://127.1.2.3' }, /on this machine/],
    [{ server: 'https://localhost' }, /on this machine/],
    [{ server: 'https://LOCALHOST.' }, /on this machine/],
    [{ server: 'https://voice.localhost' }, /on this machine/],
    [{ server: 'https://0.0.0.0' }, /on this machine/],
    [{ server: 'https://[::1]:7480' }, /on this machine/],
    [{ server: 'https://[::ffff:127.0.0.1]' }, /on this machine/],
    [{ wsUrl: 'wss://localhost/ws' }, /WebSocket address .* on this machine/],
    [{ updateEndpoint: 'https://127.0.0.1/updates/latest.json' }, /update endpoint .* on this machine/],
    [{ server: 'https://128.0.0.1' }, null],
    [{ server: 'https://[::ffff:8.8.8.8]' }, null],
    [{ server: 'https://localhost.example.org' }, null],
  ];
  for (const [change, expected] of cases) {
    const problem = releaseProblem({ ...real, ...change });
    if (expected === null) assert.equal(problem, null, JSON.stringify(change));
    else assert.match(problem ?? '', expected, JSON.stringify(change));
  }
});

test('a release for the local service keeps every address on this machine', () => {
  assert.equal(releaseProblem(local, { localService: true }), null);
  assert.match(releaseProblem(local), /service origin .* is on this machine/);
  assert.match(releaseProblem({ ...local, wsUrl: 'wss://voice.example.org/ws' }, { localService: true }),
    /WebSocket address .* is not on this machine/);
  assert.match(releaseProblem({ ...local, updateEndpoint: '' }, { localService: true }), /update endpoint .* is not set/);
});
