// Joining and leaving the voice channel, hearing each other, mute and deafen
// as the others see them, and two connections opened at the same moment.
// Members are browser contexts with a fake microphone that speaks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  callView,
  hears,
  hearsSilence,
  joinByClick,
  mediaSummary,
  sent,
  tileIcons,
  until,
  useCallSuite,
  WAIT_MS,
  waitConnectedTo,
} from './calls-fixture.js';
import { unexpectedProblems } from './session-fixture.js';
import { buildSettings } from './harness.js';

const suite = useCallSuite(['alice', 'bob', 'carol']);

test('join, hear each other, mute and deafen as the peer sees them, leave', async () => {
  suite.service.clearLogs();
  const alice = await suite.openCallMember('alice');
  const bob = await suite.openCallMember('bob');

  await joinByClick(alice);
  let view = await callView(alice.page);
  assert.equal(view.voiceBar, true);
  assert.equal(view.footerMute, true);
  assert.equal(view.status, 'В канале');
  assert.equal(view.view, 'voice');
  assert.equal(view.rowActive, true);
  assert.equal(view.inChannelFlag, '1');
  assert.deepEqual(view.tiles, ['pt-alice']);
  await suite.service.waitForSent('alice', 'join-channel', { timeout: WAIT_MS });
  assert.equal((await mediaSummary(alice.page)).captures, 1);

  await joinByClick(bob);
  await waitConnectedTo(alice, ['bob']);
  await waitConnectedTo(bob, ['alice']);
  // both lists and grids show both members, in join order
  for (const m of [alice, bob]) {
    await m.page.waitForFunction(() => document.getElementById('channel-count').textContent === '2');
    view = await callView(m.page);
    assert.deepEqual(view.members, ['ch-alice', 'ch-bob']);
    assert.deepEqual(view.tiles, ['pt-alice', 'pt-bob']);
  }
  // one hidden audio element per remote stream, named by user and stream id
  const onAlice = (await mediaSummary(alice.page)).audioElements;
  assert.equal(onAlice.length, 1);
  assert.match(onAlice[0].id, /^audio-bob-[0-9a-zA-Z{}-]{8}$/);
  assert.equal(onAlice[0].peer, 'bob');

  await hears(alice, bob);
  await hears(bob, alice);

  // the connection badge: the round-trip time from the page's one 5000 ms timer, graded
  await alice.page.waitForFunction(() => /^\d+ms$/.test(document.querySelector('#pt-bob .pt-conn').textContent), null, { timeout: WAIT_MS });
  const badge = await alice.page.evaluate(() => {
    const el = document.querySelector('#pt-bob .pt-conn');
    return { ms: parseInt(el.textContent, 10), className: el.className };
  });
  const grade = badge.ms < 80 ? 'ping-good' : badge.ms < 200 ? 'ping-ok' : 'ping-bad';
  assert.equal(badge.className, `pt-conn peer-ping ${grade}`);
  assert.equal(await alice.page.evaluate(() => [...window.__probe.intervals.values()].filter((ms) => ms === 5000).length), 1);
  assert.equal(await alice.page.evaluate(() => document.querySelector('#pt-alice .pt-conn').textContent), '', 'no badge on the own tile');
  // the connection's ICE servers: the service's STUN and the public one, no TURN without credentials
  const { publicStunHost } = buildSettings();
  assert.deepEqual(await alice.page.evaluate(() => window.__media.pcs[0].config), {
    iceServers: [{ urls: 'stun:127.0.0.1:3478' }, { urls: `stun:${publicStunHost}:19302` }],
  });

  // bob mutes: alice hears silence, and her tile of bob shows the muted icon
  const muteStatusBefore = sent(suite.service, 'bob', 'mute-status').length;
  await bob.page.click('#mute-btn');
  view = await callView(bob.page);
  assert.equal(view.muteBtnMuted, true);
  assert.equal(view.footerMuted, true);
  assert.equal(view.muteLabel, 'Микрофон');
  await alice.page.waitForFunction(() => document.querySelector('#pt-bob .pt-mute-icon').style.display !== 'none');
  assert.deepEqual(await tileIcons(alice.page, 'bob'), { mute: true, deaf: false });
  assert.deepEqual(sent(suite.service, 'bob', 'mute-status').slice(muteStatusBefore), [{ type: 'mute-status', muted: true, deafened: false, to: 'alice' }]);
  await hearsSilence(alice, bob);
  // the mute state lives on the raw capture, the processed (sent) track stays enabled
  assert.deepEqual(
    await bob.page.evaluate(() => ({
      raw: window.__media.captures[0].stream.getAudioTracks()[0].enabled,
      sent: window.__media.pcs.find((e) => e.pc.signalingState !== 'closed').pc.getSenders()[0].track.enabled,
    })),
    { raw: false, sent: true },
  );

  // deafened while muted: only the deaf icon; every element of bob's page is muted
  await bob.page.click('#deafen-btn');
  assert.equal((await callView(bob.page)).deafenBtnOn, true);
  await alice.page.waitForFunction(() => document.querySelector('#pt-bob .pt-deaf-icon').style.display !== 'none');
  assert.deepEqual(await tileIcons(alice.page, 'bob'), { mute: false, deaf: true });
  assert.ok((await mediaSummary(bob.page)).audioElements.every((a) => a.muted));
  // deafen leaves the microphone alone
  assert.equal(await bob.page.evaluate(() => window.__media.captures[0].stream.getAudioTracks()[0].enabled), false);

  // unmuted and undeafened: heard again, icons gone
  await bob.page.click('#deafen-btn');
  await bob.page.click('#footer-mute-btn');
  await alice.page.waitForFunction(() => document.querySelector('#pt-bob .pt-mute-icon').style.display === 'none');
  assert.deepEqual(await tileIcons(alice.page, 'bob'), { mute: false, deaf: false });
  assert.ok((await mediaSummary(bob.page)).audioElements.every((a) => !a.muted));
  await hears(alice, bob);

  // alice mutes, then leaves: everything of the call is released on her side
  await alice.page.click('#mute-btn');
  await alice.page.click('#end-btn');
  await suite.service.waitForSent('alice', 'leave-channel', { timeout: WAIT_MS });
  view = await callView(alice.page);
  assert.equal(view.voiceBar, false);
  assert.equal(view.footerMute, false);
  assert.equal(view.status, 'Подключено');
  assert.equal(view.view, 'server');
  assert.equal(view.rowActive, false);
  assert.equal(view.muteBtnMuted, false);
  assert.equal(view.deafenBtnOn, false);
  assert.equal(view.inChannelFlag, null);
  assert.ok(!view.members.includes('ch-alice'));
  const aliceMedia = await mediaSummary(alice.page);
  assert.deepEqual(aliceMedia.openPeers, []);
  assert.deepEqual(aliceMedia.audioElements, []);
  assert.equal(aliceMedia.liveCaptureTracks, 0, 'the microphone is released');
  // bob: alice's entry, tile, connection and audio are gone
  await bob.page.waitForFunction(() => document.getElementById('pt-alice') === null && document.getElementById('ch-alice') === null);
  await until(async () => (await mediaSummary(bob.page)).openPeers.length === 0, { what: "bob's peer to alice to close" });
  assert.deepEqual((await mediaSummary(bob.page)).audioElements, []);
  assert.deepEqual(unexpectedProblems(alice.context), []);
  assert.deepEqual(unexpectedProblems(bob.context), []);
});

test('two members opening connections to each other at once end with one negotiated connection; the later name rolls back', async () => {
  const alice = await suite.openCallMember('alice');
  const bob = await suite.openCallMember('bob');
  // Each page holds the other's offer until it has sent its own, so both offers cross.
  for (const m of [alice, bob]) await m.page.evaluate(() => (window.__media.holdCrossingOffers = true));
  suite.service.clearLogs();
  await joinByClick(alice);
  await joinByClick(bob);
  await waitConnectedTo(alice, ['bob']);
  await waitConnectedTo(bob, ['alice']);

  const kinds = (user) => sent(suite.service, user, 'sdp').map((m) => m.sdp.type);
  // alice (impolite) drops bob's offer and completes her own; bob (polite) rolls back and answers
  assert.deepEqual(kinds('alice'), ['offer']);
  assert.deepEqual(kinds('bob'), ['offer', 'answer']);
  const pcs = async (m) => m.page.evaluate(() => window.__media.pcs.map((e) => ({ peer: e.peer, rollbacks: e.rollbacks, state: e.pc.connectionState })));
  assert.deepEqual(await pcs(alice), [{ peer: 'bob', rollbacks: 0, state: 'connected' }]);
  assert.deepEqual(await pcs(bob), [{ peer: 'alice', rollbacks: 1, state: 'connected' }]);
  await hears(alice, bob);
  await hears(bob, alice);
  // the candidates of bob's dropped offer fail at alice without an error on the console
  assert.deepEqual(unexpectedProblems(alice.context), []);
  assert.deepEqual(unexpectedProblems(bob.context), []);
});

test('three members: everyone hears everyone; deafen mutes every audio element; mute-status reaches each tile', async () => {
  suite.service.clearLogs();
  const members = [];
  for (const name of ['alice', 'bob', 'carol']) {
    const m = await suite.openCallMember(name);
    await joinByClick(m);
    members.push(m);
  }
  const [alice, bob, carol] = members;
  for (const m of members) await waitConnectedTo(m, members.filter((o) => o !== m).map((o) => o.name));
  for (const m of members) {
    for (const o of members) if (o !== m) await hears(m, o);
  }
  // each side tells the other its state once the connection is up
  // (once per time the connection becomes connected, which a busy machine can make happen twice)
  for (const m of members) {
    const to = [...new Set(sent(suite.service, m.name, 'mute-status').map((x) => x.to))].sort();
    assert.deepEqual(to, members.filter((o) => o !== m).map((o) => o.name).sort(), `${m.name} sent its state to each peer`);
  }

  await alice.page.click('#deafen-btn');
  const elements = (await mediaSummary(alice.page)).audioElements;
  assert.deepEqual(elements.map((a) => a.peer).sort(), ['bob', 'carol']);
  assert.ok(elements.every((a) => a.muted), 'every audio element is muted');
  for (const o of [bob, carol]) {
    await o.page.waitForFunction(() => document.querySelector('#pt-alice .pt-deaf-icon').style.display !== 'none');
    assert.deepEqual(await tileIcons(o.page, 'alice'), { mute: false, deaf: true });
  }
  // carol mutes: both others see it (alice although deafened), bob hears silence from carol
  await carol.page.click('#mute-btn');
  for (const o of [alice, bob]) {
    await o.page.waitForFunction(() => document.querySelector('#pt-carol .pt-mute-icon').style.display !== 'none');
  }
  await hearsSilence(bob, carol);
  await hears(bob, alice); // deafening did not touch alice's microphone
  for (const m of members) assert.deepEqual(unexpectedProblems(m.context), []);
});

test('with TURN credentials from the sign-in, every connection is given the three TURN servers with them', async () => {
  suite.service.setTurn({ host: '127.0.0.1', username: 'turn-user', credential: 'turn-secret' });
  try {
    const alice = await suite.openCallMember('alice');
    await joinByClick(alice);
    const bob = await suite.openCallMember('bob');
    await joinByClick(bob);
    // the TURN servers are unreachable here; the host candidates still connect the pair
    await waitConnectedTo(alice, ['bob']);
    const creds = { username: 'turn-user', credential: 'turn-secret' };
    for (const m of [alice, bob]) {
      assert.deepEqual(await m.page.evaluate(() => window.__media.pcs[0].config), {
        iceServers: [
          { urls: 'stun:127.0.0.1:3478' },
          { urls: `stun:${buildSettings().publicStunHost}:19302` },
          { urls: 'turn:127.0.0.1:3478', ...creds },
          { urls: 'turn:127.0.0.1:3478?transport=tcp', ...creds },
          { urls: 'turns:127.0.0.1:5349?transport=tcp', ...creds },
        ],
      });
    }
  } finally {
    suite.service.setTurn(null);
  }
});
