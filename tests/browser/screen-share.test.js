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
  const bob = await openScreenMember(suite.browser, suite.service, 'bob');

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
  assert.equal(view.slider, '100');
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

  // The screen slider changes the screen's element only.
  await bob.page.locator('#screen-vol-slider').fill('30');
  const volumes = Object.fromEntries((await mediaSummary(bob.page)).audioElements.map((a) => [a.id, a.volume]));
  assert.deepEqual(volumes, { [screenEl]: 0.3, [micEl.id]: 1 });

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

test('a share without sound adds no audio sender; a key outside the table captures at 1080p30; leaving stops the share', async () => {
  const { alice, bob } = await twoInCall();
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

  // Leaving with a share running stops the capture and closes the peer's viewer.
  await press(alice, '#end-btn');
  await waitViewer(bob, shownOff, { what: 'the viewer to close when the sharer leaves' });
  const after = await viewerState(alice.page);
  assert.deepEqual([after.sharing, after.button, after.panel], [false, 'Стрим', false]);
  assert.deepEqual(await alice.page.evaluate(() => window.__screen.captures.at(-1).getTracks().map((t) => t.readyState)), ['ended']);

  assert.deepEqual(unexpectedProblems(alice.context), []);
  assert.deepEqual(unexpectedProblems(bob.context), []);
  await alice.context.close();
  await bob.context.close();
});
