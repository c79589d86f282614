// TURN details in the sign-in reply that cannot work: credentials that are
// not an object or lack the fields a TURN entry needs, or carry a urls field
// that holds no TURN URLs, a TURN host with a port or a path, credentials no
// relay takes. Where a direct path exists the
// call still connects and the members hear each other, and nothing throws.
// (Members whose only path is the relay: calls-relay.test.js.)
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { buildSettings } from './harness.js';
import { joinAndHearEachOther, useCallSuite } from './calls-fixture.js';

const suite = useCallSuite(['alice', 'bob']);

/** Has the member's sign-in reply carry these TURN fields instead of the service's. */
const withTurnReply = (turn) => async (context) => {
  await context.route(`${buildSettings().server}/auth`, async (route) => {
    const response = await route.fetch();
    const reply = await response.json();
    return route.fulfill({ response, json: { ...reply, ...turn } });
  });
};

const cases = [
  // [alice's reply, bob's reply, the URLs alice's connection must get]
  {
    alice: { turnCreds: 'username:credential', turnHost: '127.0.0.1:3478' },
    bob: { turnCreds: {}, turnHost: '127.0.0.1/relay' },
    aliceUrls: ['stun:127.0.0.1:3478'],
  },
  {
    alice: { turnCreds: [], turnHost: 'turn:127.0.0.1' },
    bob: { turnCreds: { username: 42 }, turnHost: 42 },
    aliceUrls: ['stun:127.0.0.1:3478'],
  },
  {
    // A urls field the browser would refuse is left out of the TURN entries.
    alice: { turnCreds: { username: '1:alice', credential: 'not-signed', urls: '' }, turnHost: '127.0.0.1' },
    bob: { turnCreds: { username: '1:bob', credential: 'not-signed', urls: ['stun:127.0.0.1:3478', 42] } },
    aliceUrls: ['stun:127.0.0.1:3478', 'turn:127.0.0.1:3478', 'turn:127.0.0.1:3478?transport=tcp', 'turns:127.0.0.1:5349?transport=tcp'],
  },
  {
    // Nothing listens for TURN on the service's host: a relay that is down,
    // or one that refuses these credentials, leaves the direct path.
    alice: { turnCreds: { username: '1:alice', credential: 'not-signed' }, turnHost: '127.0.0.1' },
    bob: { turnCreds: { username: '1:bob', credential: 'not-signed' } },
    aliceUrls: ['stun:127.0.0.1:3478', 'turn:127.0.0.1:3478', 'turn:127.0.0.1:3478?transport=tcp', 'turns:127.0.0.1:5349?transport=tcp'],
  },
];

for (const c of cases) {
  test(`direct path with unusable TURN details: ${JSON.stringify(c.alice)} and ${JSON.stringify(c.bob)}`, async () => {
    const alice = await suite.openCallMember('alice', { prepare: withTurnReply(c.alice) });
    const bob = await suite.openCallMember('bob', { prepare: withTurnReply(c.bob) });
    await joinAndHearEachOther(alice, bob);
    const { iceServers } = await alice.page.evaluate(() => window.__media.pcs[0].config);
    const { publicStunHost } = buildSettings();
    assert.deepEqual(
      iceServers.map((s) => s.urls).filter((u) => !u.includes(publicStunHost)),
      c.aliceUrls,
    );
    for (const m of [alice, bob]) assert.deepEqual(m.context.problems.pageErrors, [], m.name);
  });
}
