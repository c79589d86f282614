// Two members who can reach each other only through the TURN relay: each in a
// browser of its own inside a network namespace of its own, the local service
// and Debian's coturn in a third (tests/browser/relay-network.js), both
// started by the local set-up's own commands. They must hear each other over
// TURN on UDP, over TURN on TCP with UDP to the relay blocked, and over TURNS
// with only port 5349 open; with a relay that refuses their credentials, or
// no relay at all, the call cannot connect and each tile's badge says so.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { launchAudioBrowser } from './audio-support.js';
import { hears, joinByClick, makeSpeechFixture, openCallMember, recentLogs, WAIT_MS, waitConnectedTo } from './calls-fixture.js';
import { repoRoot } from './harness.js';
import {
  blockTowardRelay,
  canMakeNamespaces,
  makeRelayNetwork,
  makeRelaySecrets,
  RELAY_ADDRESS,
  relayKeyHash,
  removeStaleNamespaces,
  startRelay,
  startService,
  stopProcess,
} from './relay-network.js';
import { servicePort } from './session-fixture.js';

// CI runs as root and must run this; elsewhere a user without the right to
// make namespaces is told why it is skipped.
const skip = !process.env.CI && !canMakeNamespaces() ? 'making network namespaces needs root' : false;

describe('members who reach each other only through the relay', { skip }, () => {
  let network = null;
  let secrets = null;
  let otherSecrets = null;
  let speech = null;
  let relay = null;
  const browsers = {};
  let members = [];
  const removeNetwork = () => network?.remove();

  before(async () => {
    removeStaleNamespaces();
    // Removed however this process ends, a failed `after` included.
    process.on('exit', removeNetwork);
    network = makeRelayNetwork();
    secrets = makeRelaySecrets();
    otherSecrets = makeRelaySecrets();
    speech = makeSpeechFixture();
    relay = await startRelay(network, secrets.dir);
    await startService(network, servicePort(), secrets.secretFile);
    for (const m of ['a', 'b']) {
      browsers[m] = await launchAudioBrowser({
        fakeAudioFile: speech.file,
        args: [`--ignore-certificate-errors-spki-list=${relayKeyHash(secrets.dir)}`],
        executablePath: join(repoRoot, 'tests', 'browser', 'netns-chromium'),
        env: { ...process.env, ULMAREN_NETNS: network.names[m] },
      });
    }
  });

  afterEach(async () => {
    for (const m of members) await m.context.close();
    members = [];
  });

  after(async () => {
    for (const b of Object.values(browsers)) await b.close();
    removeNetwork();
    process.off('exit', removeNetwork);
    for (const s of [secrets, otherSecrets, speech]) s?.cleanup();
  });

  /** alice in namespace a and bob in namespace b, signed in through the forwarded service, both clicked into the call. */
  async function joinBoth() {
    const alice = await openCallMember(browsers.a, null, 'alice', { password: 'alice-dev' });
    members.push(alice);
    const bob = await openCallMember(browsers.b, null, 'bob', { password: 'bob-dev' });
    members.push(bob);
    for (const m of [alice, bob]) await joinByClick(m);
    return [alice, bob];
  }

  /** The candidates of the member's connection's selected pair, as its statistics report them. */
  function selectedPair(member) {
    return member.page.evaluate(async () => {
      const { pc } = window.__media.pcs.find((e) => e.pc.signalingState !== 'closed');
      const stats = await pc.getStats();
      const transport = [...stats.values()].find((r) => r.type === 'transport' && r.selectedCandidatePairId);
      const pair = stats.get(transport.selectedCandidatePairId);
      const candidate = (id) => {
        const c = stats.get(id);
        return { type: c.candidateType, protocol: c.protocol, relayProtocol: c.relayProtocol ?? null, address: c.address };
      };
      return { local: candidate(pair.localCandidateId), remote: candidate(pair.remoteCandidateId) };
    });
  }

  const connecting = [
    // Either side's relay carries the pair; the side whose own relay candidate
    // it is reaches the relay over UDP, the first TURN entry.
    { name: 'TURN over UDP', block: [], relayProtocols: ['udp'], bothLocal: false },
    // Every path from either member now starts at its own relay allocation.
    { name: 'TURN over TCP, UDP to the relay blocked', block: ['udp'], relayProtocols: ['tcp'], bothLocal: true },
    { name: 'TURNS, only TLS on 5349 open', block: ['udp', 'tcp:3478'], relayProtocols: ['tls'], bothLocal: true },
  ];
  for (const c of connecting) {
    test(`${c.name}: both connect through the relay and hear each other`, async () => {
      for (const m of ['a', 'b']) blockTowardRelay(network, m, c.block);
      const [alice, bob] = await joinBoth();
      await waitConnectedTo(alice, ['bob']);
      await waitConnectedTo(bob, ['alice']);
      await hears(alice, bob);
      await hears(bob, alice);

      const { iceServers } = await alice.page.evaluate(() => window.__media.pcs[0].config);
      assert.deepEqual(
        iceServers.map((s) => s.urls),
        [`stun:${RELAY_ADDRESS}:3478`, iceServers[1].urls, `turn:${RELAY_ADDRESS}:3478`, `turn:${RELAY_ADDRESS}:3478?transport=tcp`, `turns:${RELAY_ADDRESS}:5349?transport=tcp`],
      );
      const pairs = { alice: await selectedPair(alice), bob: await selectedPair(bob) };
      const detail = JSON.stringify(pairs);
      for (const pair of Object.values(pairs)) {
        assert.ok(pair.local.type === 'relay' || pair.remote.type === 'relay', `a pair without the relay: ${detail}`);
        if (c.bothLocal) assert.equal(pair.local.type, 'relay', detail);
      }
      const ownRelays = Object.values(pairs).filter((p) => p.local.type === 'relay');
      assert.ok(ownRelays.length > 0, detail);
      for (const p of ownRelays) assert.ok(c.relayProtocols.includes(p.local.relayProtocol), detail);
      for (const m of [alice, bob]) assert.deepEqual(m.context.problems.pageErrors, []);
    });
  }

  const failing = [
    { name: 'a relay with another shared secret refuses the credentials', relaySecrets: () => otherSecrets },
    { name: 'no relay running', relaySecrets: () => null },
  ];
  for (const c of failing) {
    test(`${c.name}: the call does not connect and both badges show the failure`, async () => {
      for (const m of ['a', 'b']) blockTowardRelay(network, m, []);
      await stopProcess(relay);
      const dir = c.relaySecrets()?.dir;
      relay = dir ? await startRelay(network, dir) : relay;
      try {
        const [alice, bob] = await joinBoth();
        // The side that restarts ICE on a failure shows the failure only for
        // the moment before its restart: a watch on the page sees it, where
        // a poll can miss it.
        for (const [m, peer] of [
          [alice, 'bob'],
          [bob, 'alice'],
        ]) {
          await m.page.evaluate((p) => {
            const failed = () => document.querySelector(`#pt-${p} .pt-conn`)?.textContent === '❌';
            window.__badgeFailed = failed();
            new MutationObserver(() => {
              if (failed()) window.__badgeFailed = true;
            }).observe(document.body, { subtree: true, childList: true, characterData: true });
          }, peer);
        }
        for (const [m, peer] of [
          [alice, 'bob'],
          [bob, 'alice'],
        ]) {
          try {
            await m.page.waitForFunction(() => window.__badgeFailed, null, { timeout: WAIT_MS });
          } catch (err) {
            throw new Error(`${m.name}'s badge of ${peer} never showed the failure: ${err.message}\n${recentLogs(m)}`);
          }
          const events = await m.page.evaluate(() => window.__media.pcs.flatMap((e) => e.events));
          assert.ok(!events.some((e) => e.endsWith(' connection connected')), events.join('\n'));
          assert.deepEqual(m.context.problems.pageErrors, []);
        }
      } finally {
        await stopProcess(relay);
        relay = await startRelay(network, secrets.dir);
      }
    });
  }
});
