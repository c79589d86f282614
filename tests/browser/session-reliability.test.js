// Shorter runs of the reliability bench (bench/reliability): forced drops at
// random moments, and random frames through the dispatcher.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowserSuite } from './session-fixture.js';
import { RELIABILITY_ACCOUNTS, runDispatcherFuzz, runDropSoak } from '../../bench/reliability/reliability.js';

const suite = useBrowserSuite(RELIABILITY_ACCOUNTS);

test('drops at random moments, some before auth_ok: one socket, one keep-alive, one entry per user, nothing after logout', async () => {
  const soak = await runDropSoak({ browser: suite.browser, service: suite.service, drops: 6, seed: 3 });
  assert.ok(soak.beforeAuth >= 1, JSON.stringify(soak));
  assert.deepEqual(
    { ...soak.end, users: [...soak.end.users].sort() },
    {
      authenticated: true,
      openSocketsInPage: 1,
      keepAliveTimers: 1,
      pendingReconnects: 0,
      openConnectionsAtService: 1,
      socketsCreated: 7,
      users: ['user-soak-a', 'user-soak-b', 'user-soak-c'],
      listsConsistent: true,
    },
  );
  assert.deepEqual(soak.afterLogout, { newSockets: 0, openSocketsInPage: 0, keepAliveTimers: 0, pendingReconnects: 0, openConnectionsAtService: 0 });
  assert.equal(soak.pageErrors, 0);
  // fixed delay, no back-off
  for (const gap of soak.gapsMs) assert.ok(gap >= 2990 && gap < 6000, `reconnect gap ${gap} ms`);
});

test('random frames through the dispatcher: no uncaught exception, the socket stays, the lists stay sound', async () => {
  const fuzz = await runDispatcherFuzz({ browser: suite.browser, service: suite.service, frames: 1500, seed: 11 });
  assert.deepEqual(fuzz.uncaught, []);
  assert.equal(fuzz.socketOpen, true);
  assert.equal(fuzz.listsConsistentDuring, true);
  assert.equal(fuzz.listsConsistentAfter, true);
  assert.deepEqual(fuzz.usersAfter, ['user-fuzz-a', 'user-list', 'user-text-general']);
  assert.equal(fuzz.injected, null);
});
