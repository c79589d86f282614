// A microphone that goes away during a call: the member stays in the call on
// the default microphone (no renegotiation, the mute state kept, a console
// warning and a status line), and the peer hears the replacement; with no
// microphone left the member leaves the call cleanly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  callView,
  hears,
  hearsSilence,
  mediaSummary,
  sent,
  until,
  useCallSuite,
} from './calls-fixture.js';
import { unexpectedProblems } from './session-fixture.js';

const suite = useCallSuite(['alice', 'bob']);

// What the platform does when the device is unplugged: the track ends and says so.
function unplugMicrophone(page) {
  return page.evaluate(() => {
    const track = window.__media.captures.at(-1).stream.getAudioTracks()[0];
    track.stop();
    track.dispatchEvent(new Event('ended'));
  });
}

test('an unplugged microphone is replaced by the default one: still in the call, still muted, heard once unmuted', async () => {
  const [alice, bob] = await suite.openCall(['alice', 'bob']);
  await hears(bob, alice);
  await alice.page.click('#mute-btn');
  await hearsSilence(bob, alice);
  const sdps = sent(suite.service, 'alice', 'sdp').length + sent(suite.service, 'bob', 'sdp').length;
  const before = await mediaSummary(alice.page);

  await unplugMicrophone(alice.page);
  await until(() => alice.page.evaluate((n) => window.__media.captures.length === n + 1 && window.__media.sendersLive(), before.captures), {
    what: 'the default microphone in place',
  });
  assert.deepEqual(
    await alice.page.evaluate(() => ({
      constraints: window.__media.captures.at(-1).constraints,
      enabled: window.__media.captures.at(-1).stream.getAudioTracks()[0].enabled,
    })),
    { constraints: { audio: true, video: false }, enabled: false },
  );
  await until(() => alice.logs.some((l) => /warning \[devices\] the microphone was disconnected/.test(l)), { what: 'the console warning' });
  const view = await callView(alice.page);
  assert.equal(view.status, 'Микрофон отключён, используется микрофон по умолчанию');
  assert.equal(view.voiceBar, true);
  assert.equal(view.muteBtnMuted, true);
  assert.equal((await mediaSummary(alice.page)).liveCaptureTracks, 1);
  await hearsSilence(bob, alice);
  await alice.page.click('#mute-btn');
  await hears(bob, alice);
  assert.equal(sent(suite.service, 'alice', 'sdp').length + sent(suite.service, 'bob', 'sdp').length, sdps, 'no renegotiation');
  assert.deepEqual(unexpectedProblems(alice.context), []);

  // a track that ends after it was replaced changes nothing
  const captures = (await mediaSummary(alice.page)).captures;
  await alice.page.evaluate(() => window.__media.captures.at(-2).stream.getAudioTracks()[0].dispatchEvent(new Event('ended')));
  await new Promise((r) => setTimeout(r, 500));
  assert.equal((await mediaSummary(alice.page)).captures, captures);
});

test('with no microphone left the member leaves the call cleanly with "Нет доступа к микрофону"', async () => {
  const [alice, bob] = await suite.openCall(['alice', 'bob']);
  await alice.page.evaluate(() => (window.__media.refuseMicrophone = true));
  await unplugMicrophone(alice.page);
  await alice.page.waitForFunction(() => document.getElementById('voice-bar').style.display === 'none');
  const view = await callView(alice.page);
  assert.equal(view.status, 'Нет доступа к микрофону');
  assert.equal(view.inChannelFlag, null);
  assert.equal(view.view, 'server');
  const s = await mediaSummary(alice.page);
  assert.deepEqual({ live: s.liveCaptureTracks, peers: s.openPeers, detectors: s.detectors }, { live: 0, peers: [], detectors: 0 });
  assert.equal(sent(suite.service, 'alice', 'leave-channel').length, 1);
  await bob.page.waitForFunction(() => document.getElementById('pt-alice') === null);
});
