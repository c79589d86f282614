// A call across a dropped connection, a service restart and an application
// restart; a failed connection; the end of the session during a call; a
// refused microphone; two starts at once.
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
  waitInCall,
  waitOnline,
} from './calls-fixture.js';
import { signIn, unexpectedProblems, waitLoginScreen } from './session-fixture.js';

const suite = useCallSuite(['alice', 'bob']);

const firstTrack = (page) => page.evaluate(() => {
  const t = window.__media.captures[0].stream.getAudioTracks()[0];
  return { id: t.id, state: t.readyState, enabled: t.enabled };
});

// Problems expected while the service is away: the failed socket attempts.
const withoutReconnectNoise = (context) => unexpectedProblems(context).filter((p) => !/WebSocket connection to .* failed/.test(p));

test('a dropped connection suspends the call and the rejoin reuses the same capture, mute unchanged', async () => {
  const [alice, bob] = await suite.openCall(['alice', 'bob']);
  await alice.page.click('#mute-btn');
  await alice.page.click('#deafen-btn');
  const track = await firstTrack(alice.page);

  suite.service.dropConnection('alice');
  // remote audio stops at once; the microphone, mute, deafen, the voice bar and the flag stay
  await until(async () => (await mediaSummary(alice.page)).audioElements.length === 0, { what: 'alice to drop her audio' });
  let s = await mediaSummary(alice.page);
  assert.deepEqual(s.openPeers, []);
  assert.equal(s.liveCaptureTracks, 1);
  let view = await callView(alice.page);
  assert.equal(view.voiceBar, true);
  assert.equal(view.inChannelFlag, '1');
  assert.equal(view.muteBtnMuted, true);
  assert.equal(view.deafenBtnOn, true);
  assert.ok(['Переподключение...', 'Подключение...'].includes(view.status), view.status);
  // bob closes his side
  await until(async () => (await mediaSummary(bob.page)).openPeers.length === 0, { what: "bob's peer to alice to close" });

  // after re-authentication alice is back by herself, on the same capture
  await waitConnectedTo(alice, ['bob']);
  await waitConnectedTo(bob, ['alice']);
  s = await mediaSummary(alice.page);
  assert.equal(s.captures, 1, 'no second getUserMedia');
  assert.deepEqual(await firstTrack(alice.page), { ...track, enabled: false });
  view = await callView(alice.page);
  assert.equal(view.status, 'В канале');
  assert.equal(view.muteBtnMuted, true);
  assert.equal(view.deafenBtnOn, true);
  assert.ok(s.audioElements.every((a) => a.muted), 'the new audio element starts deafened');
  assert.ok(alice.logs.some((l) => l.includes('[call] reusing existing mic stream after reconnect')));
  assert.equal(sent(suite.service, 'alice', 'join-channel').length, 2);
  // bob learns the state from the new connection
  await bob.page.waitForFunction(() => document.querySelector('#pt-alice .pt-deaf-icon').style.display !== 'none');
  assert.deepEqual(await tileIcons(bob.page, 'alice'), { mute: false, deaf: true });
  await hearsSilence(bob, alice);
  await alice.page.click('#mute-btn');
  await hears(bob, alice);
  await alice.page.click('#deafen-btn');
  await hears(alice, bob);

  // leaving while suspended releases the microphone and no rejoin follows
  suite.service.dropConnection('alice');
  await until(async () => (await mediaSummary(alice.page)).openPeers.length === 0, { what: 'the second suspension' });
  await alice.page.click('#end-btn');
  assert.equal((await mediaSummary(alice.page)).liveCaptureTracks, 0);
  await alice.page.waitForFunction(() => document.getElementById('conn-status-text').textContent === 'Подключено', null, { timeout: WAIT_MS });
  assert.equal((await callView(alice.page)).voiceBar, false);
  assert.equal(sent(suite.service, 'alice', 'join-channel').length, 2, 'no rejoin after leaving');
  assert.deepEqual(withoutReconnectNoise(alice.context), []);
});

// Both ends of the pair see their connection fail, as they do when the path
// between them breaks for longer than the consent checks allow.
function reportFailure(page, peer) {
  return page.evaluate((p) => {
    const { pc } = window.__media.pcs.find((e) => e.peer === p && e.pc.signalingState !== 'closed');
    Object.defineProperty(pc, 'connectionState', { configurable: true, get: () => 'failed' });
    pc.dispatchEvent(new Event('connectionstatechange'));
    delete pc.connectionState;
  }, peer);
}

test('a failed connection is restarted once, by the side that wins offer collisions, and the pair hears each other again', async () => {
  const [alice, bob] = await suite.openCall(['alice', 'bob']);
  const offers = (user) => sent(suite.service, user, 'sdp', (m) => m.sdp?.type === 'offer');
  const ufrag = (m) => /a=ice-ufrag:(\S+)/.exec(m.sdp.sdp)[1];
  const before = { alice: offers('alice'), bob: offers('bob') };

  await reportFailure(bob.page, 'alice');
  await reportFailure(alice.page, 'bob');
  // alice sorts first: she restarts, with new ICE credentials; bob only answers
  await until(() => offers('alice').length > before.alice.length, { what: "alice's restart offer" });
  const restart = offers('alice').at(-1);
  assert.ok(before.alice.concat(before.bob).every((m) => ufrag(m) !== ufrag(restart)), 'the restart offer carries new ICE credentials');
  await until(() => sent(suite.service, 'bob', 'sdp').at(-1)?.sdp?.type === 'answer' && sent(suite.service, 'bob', 'sdp').length > before.bob.length, { what: "bob's answer" });
  await waitConnectedTo(alice, ['bob']);
  await waitConnectedTo(bob, ['alice']);
  await hears(bob, alice);
  await hears(alice, bob);
  assert.equal(offers('alice').length, before.alice.length + 1);
  assert.equal(offers('bob').length, before.bob.length);
  assert.ok(alice.logs.some((l) => l.includes('[webrtc:bob] connection failed, restarting ICE')));
  assert.equal((await mediaSummary(alice.page)).captures, 1);
});

test('a service restart and an application restart both bring the members back into the call', async () => {
  const [alice, bob] = await suite.openCall(['alice', 'bob']);
  await suite.service.restart({ downMs: 1500 });
  await waitConnectedTo(alice, ['bob']);
  await waitConnectedTo(bob, ['alice']);
  for (const m of [alice, bob]) assert.equal((await mediaSummary(m.page)).captures, 1, `${m.name} kept the capture`);
  await hears(alice, bob);
  await hears(bob, alice);

  // the application closed inside the channel: the next start joins again, with a fresh capture
  await alice.page.reload({ waitUntil: 'load' });
  await waitInCall(alice);
  await waitConnectedTo(alice, ['bob']);
  await waitConnectedTo(bob, ['alice']);
  assert.equal((await mediaSummary(alice.page)).captures, 1);
  await hears(bob, alice);
  // nobody has clicked the reloaded page: its remote audio must play all the same
  await until(() => alice.page.evaluate(() => {
    const els = [...document.querySelectorAll('audio')];
    return els.length > 0 && els.every((a) => !a.paused);
  }), { what: "alice's audio elements to play without a click" });
  assert.ok(!alice.logs.some((l) => l.includes('[audio] play():')), 'no refused play()');
  assert.deepEqual(withoutReconnectNoise(alice.context), []);
});

test('kicked during a call: the call ends and the microphone is released', async () => {
  const [alice, bob] = await suite.openCall(['alice', 'bob']);
  await suite.openCallMember('bob');
  await waitLoginScreen(bob.page);
  assert.equal(await bob.page.evaluate(() => document.getElementById('login-error').textContent), 'Выполнен вход с другого устройства');
  const s = await mediaSummary(bob.page);
  assert.equal(s.liveCaptureTracks, 0);
  assert.deepEqual(s.openPeers, []);
  assert.deepEqual(s.audioElements, []);
  assert.equal(await bob.page.evaluate(() => localStorage.getItem('ur_in_channel')), null);
  await until(async () => (await mediaSummary(alice.page)).openPeers.length === 0, { what: "alice's peer to the kicked bob to close" });
});

test('a token refused on the reconnect after a drop releases the held microphone', async () => {
  const [alice, bob] = await suite.openCall(['alice', 'bob']);
  suite.service.revokeTokens('alice');
  suite.service.dropConnection('alice');
  await waitLoginScreen(alice.page);
  await until(async () => (await mediaSummary(alice.page)).liveCaptureTracks === 0, { what: 'the microphone to be released' });
  assert.equal(await alice.page.evaluate(() => [document.getElementById('login-error').textContent, localStorage.getItem('ur_in_channel')].join('|')), '|');
});

// Sends a chat message and waits for the service to have it: whatever the
// page sent before on the same socket has arrived by then.
async function barrier(member, text) {
  await member.page.click('#btn-chat');
  await member.page.fill('#global-chat-input', text);
  await member.page.press('#global-chat-input', 'Enter');
  await suite.service.waitForSent(member.name, (m) => m?.type === 'chat-message' && m.text === text, { timeout: WAIT_MS });
  await member.page.click('#btn-server');
}

test('a refused microphone sends no join-channel; two clicks make one start', async () => {
  suite.service.clearLogs();
  const alice = await suite.openCallMember('alice');
  await alice.page.evaluate(() => (window.__media.refuseMicrophone = true));
  await alice.page.click('#btn-server');
  await alice.page.click('#ch-voice-join');
  await alice.page.waitForFunction(() => document.getElementById('conn-status-text').textContent === 'Нет доступа к микрофону');
  const view = await callView(alice.page);
  assert.equal(view.voiceBar, false);
  assert.equal(view.inChannelFlag, null);
  assert.deepEqual(view.tiles, []);
  assert.equal(await alice.page.evaluate(() => window.__media.refusedCaptures), 1);
  assert.ok(alice.logs.some((l) => l.includes('error [call] getUserMedia failed:')), alice.logs.join('\n'));
  await barrier(alice, 'после отказа');
  assert.deepEqual(sent(suite.service, 'alice', 'join-channel'), []);

  // the next attempt opens a new capture; a double click is one start and one join
  await alice.page.evaluate(() => (window.__media.refuseMicrophone = false));
  await alice.page.dblclick('#ch-voice-join');
  await waitInCall(alice);
  await barrier(alice, 'после входа');
  assert.equal((await mediaSummary(alice.page)).captures, 1);
  assert.equal(sent(suite.service, 'alice', 'join-channel').length, 1);
});

test('a logout while the microphone prompt is open ends that start: signed in as someone else, nothing joins', async () => {
  suite.service.clearLogs();
  const member = await suite.openCallMember('alice');
  await member.page.evaluate(() => window.__media.holdCaptures());
  await member.page.click('#btn-server');
  await member.page.click('#ch-voice-join');
  await member.page.waitForFunction(() => window.__media.pendingCaptures === 1);
  await member.page.click('#logout-btn');
  await waitLoginScreen(member.page);
  await signIn(member.page, 'bob', 'pw');
  await waitOnline(member.page, WAIT_MS);
  await member.page.evaluate(() => window.__media.releaseCaptures());
  // The old start either gives up or goes on to join.
  await until(() => member.logs.some((l) => l.includes('[call] the call was left or its session ended')) || sent(suite.service, 'bob', 'join-channel').length > 0, {
    what: 'the old start to end',
  });
  await barrier({ ...member, name: 'bob' }, 'после ответа');
  const summary = await mediaSummary(member.page);
  assert.equal(summary.inCall, false);
  assert.equal(summary.liveCaptureTracks, 0, 'the capture answered late is released');
  assert.equal(summary.detectors, 0);
  assert.deepEqual(sent(suite.service, 'bob', 'join-channel'), []);
  assert.deepEqual(suite.service.channel(), []);
  assert.equal((await callView(member.page)).inChannelFlag, null);

  // bob's own click starts afresh and joins
  await joinByClick({ ...member, name: 'bob' });
  await suite.service.waitForSent('bob', 'join-channel', { timeout: WAIT_MS });
});

test('whether the socket is authenticated is the page state, not the look of the status dot', async () => {
  suite.service.clearLogs();
  const alice = await suite.openCallMember('alice');
  // A restyled dot must not decide anything.
  await alice.page.evaluate(() => {
    document.getElementById('conn-status').className = 'conn-dot';
  });
  await joinByClick(alice);
  await suite.service.waitForSent('alice', 'join-channel', { timeout: WAIT_MS });
});

test('a microphone and noise suppression chosen while the call is suspended are what the rejoined call uses', async () => {
  const [alice, bob] = await suite.openCall(['alice', 'bob']);
  const inputs = await alice.page.evaluate(() =>
    navigator.mediaDevices.enumerateDevices().then((l) => l.filter((d) => d.kind === 'audioinput').map((d) => d.deviceId)),
  );
  suite.service.dropConnection('alice');
  // Chosen in the suspension, before the rejoin that follows 3 s after the drop.
  await alice.page.evaluate(async (id) => {
    while (window.__media.pcs.some((e) => e.pc.signalingState !== 'closed')) await new Promise((r) => setTimeout(r, 20));
    const noise = document.getElementById('settings-noise');
    noise.checked = false;
    noise.dispatchEvent(new Event('change'));
    const mic = document.getElementById('settings-mic');
    mic.value = id;
    mic.dispatchEvent(new Event('change'));
  }, inputs[2]);
  await waitConnectedTo(alice, ['bob']);
  await waitConnectedTo(bob, ['alice']);
  const used = await alice.page.evaluate(() => {
    const { pc } = window.__media.pcs.find((e) => e.peer === 'bob' && e.pc.signalingState !== 'closed');
    const capture = window.__media.captures.at(-1);
    return {
      captures: window.__media.captures.length,
      constraints: capture.constraints,
      oldCapture: window.__media.captures[0].stream.getAudioTracks()[0].readyState,
      // Without suppression the capture itself is sent.
      sentRaw: pc.getSenders().find((s) => s.track?.kind === 'audio').track === capture.stream.getAudioTracks()[0],
      listed: document.getElementById('settings-mic').value,
    };
  });
  assert.deepEqual(used, {
    captures: 2,
    constraints: { audio: { deviceId: { exact: inputs[2] } }, video: false },
    oldCapture: 'ended',
    sentRaw: true,
    listed: inputs[2],
  });
  await hears(bob, alice);
  assert.deepEqual(withoutReconnectNoise(alice.context), []);
});

test('the source picker closes when the call ends; the picker and the member menu close when the session ends', async () => {
  const [alice] = await suite.openCall(['alice', 'bob']);
  const shown = () =>
    alice.page.evaluate(() => ({
      picker: document.getElementById('source-picker').style.display !== 'none',
      menu: document.getElementById('ctx-menu').style.display !== 'none',
    }));
  await alice.page.evaluate(() => document.getElementById('screen-btn').click());
  assert.deepEqual(await shown(), { picker: true, menu: false });
  await alice.page.evaluate(() => document.getElementById('end-btn').click());
  assert.deepEqual(await shown(), { picker: false, menu: false }, 'after leaving');

  await joinByClick(alice);
  await waitConnectedTo(alice, ['bob']);
  await alice.page.evaluate(() => {
    document.getElementById('screen-btn').click();
    const tile = document.getElementById('pt-bob');
    tile.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 50, clientY: 50 }));
  });
  assert.deepEqual(await shown(), { picker: true, menu: true });
  await suite.service.sendFrame('alice', { type: 'kicked' });
  await waitLoginScreen(alice.page);
  assert.deepEqual(await shown(), { picker: false, menu: false }, 'after the session ended');
});
