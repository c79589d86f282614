// Sharing a screen between two members on the local service: the button and
// picker, what each connection sends, what the other member sees and hears,
// the second share over the same connections, the platform's stop control
// and leaving. The platform's capture is a drawn canvas (with a tone as its
// sound) put in place by the test before the page loads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { energy, joinByClick, mediaSummary, sent, until, VOICE_RMS, waitConnectedTo, useCallSuite, WAIT_MS } from './calls-fixture.js';
import { unexpectedProblems } from './session-fixture.js';
import { framesGrow, openScreenMember, press, sendersTo, shareScreen, viewerState, waitViewer } from './screen-fixture.js';

const suite = useCallSuite(['alice', 'bob']);

const screenRequests = (m) => m.page.evaluate(() => window.__screen.requests);
const captureId = (m) => m.page.evaluate(() => window.__screen.captures.at(-1).id);
const screenElementId = (sharer, streamId) => `audio-${sharer}-${streamId.slice(0, 8)}`;
const shownOff = (v) => !v.panel && !v.restore && v.source === null && !v.thumbsShown;

async function twoInCall() {
  const alice = await openScreenMember(suite.browser, suite.service, 'alice');
  const bob = await openScreenMember(suite.browser, suite.service, 'bob');
  await joinByClick(alice);
  await joinByClick(bob);
  await waitConnectedTo(alice, ['bob']);
  await waitConnectedTo(bob, ['alice']);
  return { alice, bob };
}

test('share with sound, volume of the screen alone, stop, share again without renegotiating, platform stop, leave', async () => {
  suite.service.clearLogs();
  const alice = await openScreenMember(suite.browser, suite.service, 'alice');
  // bob plays alice at a stored volume: the screen slider shows it once the screen's sound plays.
  const bob = await openScreenMember(suite.browser, suite.service, 'bob', { storage: { ur_vol_alice: '0.4' } });

  // Outside a call the share button does nothing.
  await alice.page.evaluate(() => document.getElementById('screen-btn').click());
  assert.equal((await viewerState(alice.page)).picker, false);
  assert.deepEqual(await screenRequests(alice), []);

  await joinByClick(alice);
  await joinByClick(bob);
  await waitConnectedTo(alice, ['bob']);
  await waitConnectedTo(bob, ['alice']);

  // Cancel in the picker: nothing is captured.
  await press(alice, '#screen-btn');
  assert.equal((await viewerState(alice.page)).picker, true);
  assert.equal(await alice.page.inputValue('#picker-res'), '1080p30');
  await press(alice, '#picker-cancel');
  assert.equal((await viewerState(alice.page)).picker, false);
  assert.deepEqual(await screenRequests(alice), []);

  // A refused capture is silent; another failure is logged; neither changes anything.
  await shareScreen(alice, { mode: 'refuse' });
  await until(async () => (await screenRequests(alice)).length === 1, { what: 'the refused request' });
  await shareScreen(alice, { mode: 'fail' });
  await until(() => alice.logs.some((l) => /error \[screen\].*NotReadableError/.test(l)), { what: 'the logged failure' });
  assert.equal(alice.logs.filter((l) => /\[screen\]/.test(l)).length, 1, 'only the failure is logged, not the refusal');
  let view = await viewerState(alice.page);
  assert.deepEqual([view.sharing, view.button, view.panel, view.picker], [false, 'Стрим', false, false]);
  assert.deepEqual(await sendersTo(alice, 'bob'), ['mic']);

  // The first share, with sound: a video and a screen-sound sender, renegotiated.
  await shareScreen(alice, { key: '720p30' });
  const requests = await screenRequests(alice);
  assert.deepEqual(requests.at(-1), { video: { width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 30 } }, audio: true });
  view = await waitViewer(alice, (v) => v.sharing, { what: 'the own share' });
  assert.deepEqual(
    [view.button, view.panel, view.label, view.volume, view.thumbsShown, view.source],
    ['720p30', true, '🖥️ Ваш экран', false, false, await captureId(alice)],
  );
  assert.deepEqual(await sendersTo(alice, 'bob'), ['mic', 'screen-video', 'screen-audio']);
  view = await waitViewer(bob, (v) => v.panel && v.label === '🖥️ alice', { what: "alice's screen" });
  assert.equal(view.volume, true);
  await framesGrow(bob, 5);

  // The screen's sound plays through its own element beside the microphone's.
  const screenEl = screenElementId('alice', await captureId(alice));
  await until(
    async () => {
      const levels = await energy(bob, 'alice', 600);
      return Object.keys(levels).length === 2 && levels[screenEl] > VOICE_RMS;
    },
    { what: "the screen's sound at bob" },
  );
  const micEl = (await mediaSummary(bob.page)).audioElements.find((a) => a.peer === 'alice' && a.id !== screenEl);
  assert.ok(micEl, 'the microphone keeps its own element');
  assert.equal((await viewerState(bob.page)).slider, '40', 'the slider shows the volume the screen plays at');

  // The screen slider changes the screen's element only.
  await bob.page.locator('#screen-vol-slider').fill('30');
  const volumes = Object.fromEntries((await mediaSummary(bob.page)).audioElements.map((a) => [a.id, a.volume]));
  assert.deepEqual(volumes, { [screenEl]: 0.3, [micEl.id]: 0.4 });

  // Stopping by the button: the peer is told, its viewer closes without a last frame.
  const sdpCount = () => sent(suite.service, 'alice', 'sdp').length + sent(suite.service, 'bob', 'sdp').length;
  await press(alice, '#screen-btn');
  view = await viewerState(alice.page);
  assert.deepEqual([view.sharing, view.button, view.panel, view.source], [false, 'Стрим', false, null]);
  await suite.service.waitForSent('alice', (m) => m.type === 'screen-ended' && m.to === 'bob', { timeout: WAIT_MS });
  await waitViewer(bob, shownOff, { what: 'the viewer to close' });
  const sdpBefore = sdpCount();

  // The second share reuses the senders: nothing is renegotiated, and the
  // resumed track is shown again at the peer with its sound.
  await shareScreen(alice, { key: '1080p60' });
  await waitViewer(alice, (v) => v.sharing && v.button === '1080p60');
  assert.deepEqual(await sendersTo(alice, 'bob'), ['mic', 'screen-video', 'screen-audio']);
  await waitViewer(bob, (v) => v.panel && v.label === '🖥️ alice', { what: 'the second share at bob' });
  await framesGrow(bob, 5);
  const levels = await energy(bob, 'alice', 600);
  assert.ok(levels[screenEl] > VOICE_RMS, `the screen's sound is heard again: ${JSON.stringify(levels)}`);
  assert.equal(sdpCount(), sdpBefore, 'no sdp message during the second share');

  // The platform's stop control acts like the button.
  await alice.page.evaluate(() => window.__screen.platformStop());
  view = await waitViewer(alice, (v) => !v.sharing);
  assert.deepEqual([view.button, view.panel], ['Стрим', false]);
  await suite.service.waitForSent('alice', (m) => m.type === 'screen-ended' && m.to === 'bob', { count: 2, timeout: WAIT_MS });
  await waitViewer(bob, shownOff, { what: 'the viewer to close after the platform stop' });

  // A share ended the moment the peer shows it again stays ended there: the
  // frames it sent before its end must not bring it back.
  await shareScreen(alice);
  await bob.page.waitForFunction(() => document.getElementById('screen-view').style.display !== 'none', null, { polling: 10, timeout: WAIT_MS });
  await press(alice, '#screen-btn');
  await waitViewer(bob, shownOff, { what: 'the viewer to close after the third share' });
  await new Promise((r) => setTimeout(r, 2500));
  assert.equal((await viewerState(bob.page)).panel, false, 'the ended share came back at bob');

  // Leaving tells every peer, even with no share running.
  await press(alice, '#end-btn');
  await suite.service.waitForSent('alice', (m) => m.type === 'screen-ended' && m.to === 'bob', { count: 4, timeout: WAIT_MS });
  assert.deepEqual(await alice.page.evaluate(() => window.__screen.captures.map((c) => c.getTracks().map((t) => t.readyState))), [
    ['ended', 'ended'],
    ['ended', 'ended'],
    ['ended', 'ended'],
  ]);

  assert.deepEqual(unexpectedProblems(alice.context).filter((p) => !/\[screen\] capture failed/.test(p)), []);
  assert.deepEqual(unexpectedProblems(bob.context), []);
  await alice.context.close();
  await bob.context.close();
});

test('a share without sound adds no audio sender; one with sound after it plays with the screen at the stored volume; leaving stops the share', async () => {
  const alice = await openScreenMember(suite.browser, suite.service, 'alice');
  const bob = await openScreenMember(suite.browser, suite.service, 'bob', { storage: { ur_vol_alice: '0.4' } });
  await joinByClick(alice);
  await joinByClick(bob);
  await waitConnectedTo(alice, ['bob']);
  await waitConnectedTo(bob, ['alice']);
  await shareScreen(alice, { mode: 'silent', key: '4k120' });
  assert.deepEqual((await screenRequests(alice)).at(-1), {
    video: { width: { ideal: 1920 }, height: { ideal: 1080 }, frameRate: { ideal: 30 } },
    audio: true,
  });
  await waitViewer(alice, (v) => v.sharing);
  assert.deepEqual(await sendersTo(alice, 'bob'), ['mic', 'screen-video']);
  await waitViewer(bob, (v) => v.panel && v.label === '🖥️ alice');
  await framesGrow(bob, 5);
  assert.equal((await mediaSummary(bob.page)).audioElements.filter((a) => a.peer === 'alice').length, 1);
  const silentShare = await captureId(alice);

  // A share with sound after it: the sound travels with the screen's first
  // stream, so it plays through the screen's element, which the slider
  // shows at the stored volume and drives alone.
  await press(alice, '#screen-btn');
  await waitViewer(bob, shownOff, { what: 'the silent share to end' });
  await shareScreen(alice);
  await waitViewer(alice, (v) => v.sharing);
  assert.deepEqual(await sendersTo(alice, 'bob'), ['mic', 'screen-video', 'screen-audio']);
  const screenEl = screenElementId('alice', silentShare);
  await until(async () => (await energy(bob, 'alice', 600))[screenEl] > VOICE_RMS, { what: "the screen's sound in the screen's element" });
  const view = await waitViewer(bob, (v) => v.panel && v.label === '🖥️ alice');
  assert.equal(view.slider, '40', 'the slider shows the volume the sound plays at');
  await bob.page.locator('#screen-vol-slider').fill('30');
  const volumes = Object.fromEntries((await mediaSummary(bob.page)).audioElements.map((a) => [a.id, a.volume]));
  assert.equal(volumes[screenEl], 0.3);
  assert.deepEqual(Object.values(volumes).sort(), [0.3, 0.4]);

  // Leaving with a share running stops the capture and closes the peer's viewer.
  await press(alice, '#end-btn');
  await waitViewer(bob, shownOff, { what: 'the viewer to close when the sharer leaves' });
  const after = await viewerState(alice.page);
  assert.deepEqual([after.sharing, after.button, after.panel], [false, 'Стрим', false]);
  assert.deepEqual(await alice.page.evaluate(() => window.__screen.captures.at(-1).getTracks().map((t) => t.readyState)), ['ended', 'ended']);

  assert.deepEqual(unexpectedProblems(alice.context), []);
  assert.deepEqual(unexpectedProblems(bob.context), []);
  await alice.context.close();
  await bob.context.close();
});

// Holds back the member's remote descriptions while `window.__holdDescriptions()`
// is in force, until `window.__releaseDescriptions()`; counts the screen-ended
// messages the page has handled.
function descriptionGate() {
  const native = RTCPeerConnection.prototype.setRemoteDescription;
  let hold = null;
  window.__holdDescriptions = () => {
    let release;
    hold = new Promise((r) => {
      release = r;
    });
    window.__releaseDescriptions = () => {
      hold = null;
      release();
    };
  };
  RTCPeerConnection.prototype.setRemoteDescription = async function (...args) {
    if (hold) await hold;
    return native.apply(this, args);
  };
  window.__screenEndedSeen = 0;
  const NativeWebSocket = window.WebSocket;
  window.WebSocket = class extends NativeWebSocket {
    constructor(...args) {
      super(...args);
      // After the page's own handler, which is set before any frame arrives.
      this.addEventListener('message', (e) => {
        if (JSON.parse(e.data).type === 'screen-ended') window.__screenEndedSeen += 1;
      });
    }
  };
}

test('races in starting a share: a second press, a microphone switch, the platform stop, a screen-ended ahead of its offer; a drop', async (t) => {
  suite.service.clearLogs();
  const alice = await openScreenMember(suite.browser, suite.service, 'alice');
  const bob = await openScreenMember(suite.browser, suite.service, 'bob', { initScripts: [descriptionGate] });
  await joinByClick(alice);
  await joinByClick(bob);
  await waitConnectedTo(alice, ['bob']);
  await waitConnectedTo(bob, ['alice']);
  const endedToBob = () => sent(suite.service, 'alice', 'screen-ended', (m) => m.to === 'bob').length;

  await t.test('a screen-ended that arrives while the offer is queued stays ended', async () => {
    // The share's offer is still queued at bob when its screen-ended arrives:
    // the track the offer brings must not show the ended screen.
    await bob.page.evaluate(() => window.__holdDescriptions());
    const offers = () => sent(suite.service, 'alice', 'sdp', (m) => m.to === 'bob' && m.sdp.type === 'offer').length;
    const offersBefore = offers();
    await shareScreen(alice);
    await waitViewer(alice, (v) => v.sharing);
    await until(() => offers() > offersBefore, { what: "the share's offer" });
    await press(alice, '#screen-btn');
    await bob.page.waitForFunction(() => window.__screenEndedSeen === 1, null, { polling: 50 });
    await bob.page.evaluate(() => window.__releaseDescriptions());
    await until(() => bob.logs.some((l) => /\[webrtc:alice\] received video track/.test(l)), { what: 'the track at bob' });
    await new Promise((r) => setTimeout(r, 2000));
    assert.deepEqual(await viewerState(bob.page).then((v) => [v.panel, v.source, v.thumbsShown]), [false, null, false], 'no screen entry for the ended share');
  });

  await t.test('a second press while the share starts opens no picker', async () => {
    await alice.page.evaluate(() => {
      window.__screen.mode = 'sound';
      document.getElementById('screen-btn').click();
      document.getElementById('picker-confirm').click();
      document.getElementById('screen-btn').click();
    });
    const view = await viewerState(alice.page);
    assert.equal(view.picker, false, 'the picker stays closed while the share starts');
    await waitViewer(alice, (v) => v.sharing);
    assert.equal((await screenRequests(alice)).length, 2, 'one capture for the two presses');
    await press(alice, '#screen-btn');
  });

  await t.test('a microphone switch during the hand-over keeps each sound on its sender', async () => {
    // A microphone switch while the share is handed to the peer: the screen's
    // sound goes to the screen's sender, the new microphone to the microphone's.
    const micSender = () =>
      alice.page.evaluate(() => {
        const entry = window.__media.pcs.find((e) => e.peer === 'bob' && e.pc.signalingState !== 'closed');
        const track = entry.pc.getSenders()[0].track;
        window.__micTracks = window.__micTracks ?? [];
        if (!window.__micTracks.includes(track)) window.__micTracks.push(track);
        return { index: window.__micTracks.indexOf(track), state: track.readyState };
      });
    assert.deepEqual(await micSender(), { index: 0, state: 'live' });
    await alice.page.evaluate(() => window.__media.holdReplacements());
    await shareScreen(alice);
    await until(() => alice.page.evaluate(() => window.__media.replaceCalls.some((c) => !c.settled)), { what: 'the share waiting on its senders' });
    const inputs = await alice.page.evaluate(() => navigator.mediaDevices.enumerateDevices().then((l) => l.filter((d) => d.kind === 'audioinput').map((d) => d.deviceId)));
    await alice.page.evaluate((id) => {
      const select = document.getElementById('settings-mic');
      select.value = id;
      select.dispatchEvent(new Event('change'));
    }, inputs[2]);
    await until(() => alice.page.evaluate(() => window.__media.replaceCalls.filter((c) => !c.settled).length === 2), {
      what: 'the new microphone handed to its sender',
    });
    await alice.page.evaluate(() => window.__media.releaseReplacements());
    await waitViewer(alice, (v) => v.sharing);
    await until(() => alice.page.evaluate(() => window.__media.sendersLive()), { what: 'the senders switched' });
    assert.deepEqual(await sendersTo(alice, 'bob'), ['mic', 'screen-video', 'screen-audio']);
    assert.deepEqual(await micSender(), { index: 1, state: 'live' }, "the microphone's sender carries the new microphone");
    await press(alice, '#screen-btn');
  });

  await t.test('the platform stop during the hand-over ends the share', async () => {
    // The platform's stop control while the share is handed to the peer: the
    // share ends as by the button, and bob is told.
    const endedBefore = endedToBob();
    await alice.page.evaluate(() => window.__media.holdReplacements());
    await shareScreen(alice);
    await until(() => alice.page.evaluate(() => window.__media.replaceCalls.some((c) => !c.settled)), { what: 'the share waiting on its senders' });
    await alice.page.evaluate(() => window.__screen.platformStop());
    await alice.page.evaluate(() => window.__media.releaseReplacements());
    await until(() => endedToBob() > endedBefore, { what: 'screen-ended after the platform stop' });
    const view = await viewerState(alice.page);
    assert.deepEqual([view.sharing, view.button, view.panel], [false, 'Стрим', false]);
    assert.deepEqual(await alice.page.evaluate(() => window.__screen.captures.at(-1).getTracks().map((t) => t.readyState)), ['ended', 'ended']);
  });

  await t.test('a drop ends the own share', async () => {
    // A dropped connection ends the own share: the capture stops, the button
    // and the viewer are as after a stop, and the rejoined call sends only the microphone.
    await shareScreen(alice);
    await waitViewer(alice, (v) => v.sharing);
    suite.service.dropConnection('alice');
    await until(async () => (await mediaSummary(alice.page)).openPeers.length === 0, { what: 'the drop at alice' });
    const view = await viewerState(alice.page);
    assert.deepEqual([view.sharing, view.button, view.panel, view.source], [false, 'Стрим', false, null]);
    assert.deepEqual(await alice.page.evaluate(() => window.__screen.captures.at(-1).getTracks().map((t) => t.readyState)), ['ended', 'ended']);
    await waitConnectedTo(alice, ['bob']);
    assert.deepEqual(await sendersTo(alice, 'bob'), ['mic']);
    await waitViewer(bob, shownOff, { what: "bob's viewer after alice's drop" });
  });

  assert.deepEqual(unexpectedProblems(alice.context).filter((p) => !/WebSocket/.test(p)), []);
  assert.deepEqual(unexpectedProblems(bob.context), []);
  await alice.context.close();
  await bob.context.close();
});
