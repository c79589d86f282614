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

test('after a lost chosen microphone the list shows the default the call uses; choosing the device again switches back to it', async () => {
  const [alice, bob] = await suite.openCall(['alice', 'bob']);
  const { page } = alice;
  const inputs = await page.evaluate(() =>
    navigator.mediaDevices.enumerateDevices().then((l) => l.filter((d) => d.kind === 'audioinput').map((d) => d.deviceId)),
  );
  const choose = (id) =>
    page.evaluate((v) => {
      const select = document.getElementById('settings-mic');
      select.value = v;
      select.dispatchEvent(new Event('change'));
    }, id);
  const switchedTo = (n) => until(() => page.evaluate((k) => window.__media.captures.length === k && window.__media.sendersLive(), n), { what: `capture ${n} sent` });
  const listed = () => page.evaluate(() => document.getElementById('settings-mic').value);

  await choose(inputs[2]);
  await switchedTo(2);
  await unplugMicrophone(page);
  await switchedTo(3);
  await until(async () => (await callView(page)).status === 'Микрофон отключён, используется микрофон по умолчанию', { what: 'the replacement' });
  assert.equal(await listed(), '', 'the list shows the default microphone the call now uses');

  // The device is listed again (a fake device never goes): opening the
  // dialog refreshes the lists, which still show what the call uses.
  await page.click('#btn-settings');
  await page.waitForFunction(() => document.getElementById('settings-overlay').style.display === 'flex');
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(await listed(), '');

  await choose(inputs[2]);
  await switchedTo(4);
  assert.deepEqual(await page.evaluate(() => window.__media.captures.at(-1).constraints), { audio: { deviceId: { exact: inputs[2] } }, video: false });
  assert.equal(await listed(), inputs[2]);
  await hears(bob, alice);
  assert.deepEqual(unexpectedProblems(alice.context), []);
});
