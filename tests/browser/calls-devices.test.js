// Devices, playback volume and the user context menu: the device lists, a
// microphone switch in a running call (no renegotiation, mute kept, never
// two captures), the output device and per-user volume on every element of a
// user, local mute and the menu's rules; a remembered microphone that is gone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  callView,
  hears,
  hearsSilence,
  joinByClick,
  mediaSummary,
  recentLogs,
  sent,
  until,
  useCallSuite,
  waitConnectedTo,
} from './calls-fixture.js';
import { text, unexpectedProblems } from './session-fixture.js';

const suite = useCallSuite(['alice', 'bob', 'carol']);

// The lists live in the settings dialog; a change is what the member's choice fires.
function choose(page, id, value) {
  return page.evaluate(
    ([i, v]) => {
      const select = document.getElementById(i);
      select.value = v;
      select.dispatchEvent(new Event('change', { bubbles: true }));
    },
    [id, value],
  );
}

function listState(page, id) {
  return page.evaluate((i) => {
    const select = document.getElementById(i);
    return { options: [...select.options].map((o) => [o.value, o.textContent]), value: select.value, index: select.selectedIndex };
  }, id);
}

async function devices(page, kind) {
  return page.evaluate((k) => navigator.mediaDevices.enumerateDevices().then((l) => l.filter((d) => d.kind === k).map((d) => ({ id: d.deviceId, label: d.label }))), kind);
}

test('device lists: defaults first, labels or the id fallback, selection kept or lost with its device; a choice outside a call is used by the next start', async () => {
  const alice = await suite.openCallMember('alice');
  const page = alice.page;
  const inputs = await devices(page, 'audioinput');
  const outputs = await devices(page, 'audiooutput');
  await page.evaluate(() => document.getElementById('settings-devices-refresh').click());
  await page.waitForFunction(() => document.getElementById('settings-speaker').options.length > 0);
  assert.deepEqual((await listState(page, 'settings-mic')).options, [['', 'Микрофон по умолчанию'], ...inputs.map((d) => [d.id, d.label])]);
  assert.deepEqual((await listState(page, 'settings-speaker')).options, [['', 'Динамик по умолчанию'], ...outputs.map((d) => [d.id, d.label])]);

  // a microphone chosen outside a call is only stored; the next call start opens exactly it
  const chosen = inputs.find((d) => d.id !== 'default').id;
  await choose(page, 'settings-mic', chosen);
  assert.equal(await page.evaluate(() => localStorage.getItem('ur_mic_device')), chosen);
  assert.equal((await mediaSummary(page)).captures, 0);
  await joinByClick(alice);
  assert.deepEqual(await page.evaluate(() => window.__media.captures.map((c) => c.constraints)), [{ audio: { deviceId: { exact: chosen } }, video: false }]);
  assert.equal((await listState(page, 'settings-mic')).value, chosen, 'the start refreshed the lists and kept the choice');

  // devices without labels, and a selected device that has gone
  await page.evaluate((keep) => {
    navigator.mediaDevices.enumerateDevices = async () => [
      { kind: 'audioinput', deviceId: 'abcdef0123456789', label: '' },
      { kind: 'audiooutput', deviceId: '0011223344556677', label: '' },
      { kind: 'audiooutput', deviceId: keep, label: 'Наушники' },
      { kind: 'videoinput', deviceId: 'cam', label: 'Camera' },
    ];
  }, outputs[1].id);
  await choose(page, 'settings-speaker', outputs[1].id);
  await page.evaluate(() => document.getElementById('settings-devices-refresh').click());
  await page.waitForFunction(() => document.getElementById('settings-mic').options.length === 2);
  assert.deepEqual(await listState(page, 'settings-mic'), { options: [['', 'Микрофон по умолчанию'], ['abcdef0123456789', 'Микрофон (abcdef01)']], value: '', index: -1 });
  assert.deepEqual(await listState(page, 'settings-speaker'), {
    options: [['', 'Динамик по умолчанию'], ['0011223344556677', 'Динамик (00112233)'], [outputs[1].id, 'Наушники']],
    value: outputs[1].id,
    index: 2,
  });
  // failing enumeration leaves both lists as they are
  await page.evaluate(() => {
    navigator.mediaDevices.enumerateDevices = async () => {
      throw new DOMException('no', 'NotAllowedError');
    };
    document.getElementById('settings-devices-refresh').click();
  });
  await until(() => alice.logs.some((l) => l.includes('warning [devices]')), { what: 'the [devices] warning' });
  assert.equal((await listState(page, 'settings-mic')).options.length, 2);

  // with nothing selected the next start takes the default microphone
  await page.click('#end-btn');
  await joinByClick(alice);
  assert.deepEqual((await page.evaluate(() => window.__media.captures.map((c) => c.constraints))).at(-1), { audio: true, video: false });
  assert.deepEqual(unexpectedProblems(alice.context), []);
});

test('a remembered microphone that has gone does not keep the member out of the call: the start falls back to the default one', async () => {
  suite.service.clearLogs();
  const alice = await suite.openCallMember('alice', { storage: { ur_mic_device: 'unplugged-headset' } });
  await joinByClick(alice);
  const s = await mediaSummary(alice.page);
  // the exact request for the gone device was refused; the capture that opened is the default one
  assert.deepEqual(await alice.page.evaluate(() => window.__media.captures.map((c) => c.constraints)), [{ audio: true, video: false }]);
  assert.equal(s.liveCaptureTracks, 1);
  assert.equal((await callView(alice.page)).status, 'В канале');
  assert.ok(alice.logs.some((l) => l.includes('[call] the stored microphone is not available; using the default one')));
  assert.equal(sent(suite.service, 'alice', 'join-channel').length, 1);
});

test('a microphone switch in the call sends no new offer, keeps the mute state and replaces the sent track', async () => {
  const [alice, bob] = await suite.openCall(['alice', 'bob']);
  const inputs = await devices(alice.page, 'audioinput');
  const sdpsBefore = sent(suite.service, 'alice', 'sdp').length + sent(suite.service, 'bob', 'sdp').length;

  await alice.page.click('#mute-btn');
  await hearsSilence(bob, alice);
  await choose(alice.page, 'settings-mic', inputs[2].id);
  await alice.page.waitForFunction(() => window.__media.captures.length === 2 && window.__media.sendersLive());
  const after = await alice.page.evaluate(() => ({
    constraints: window.__media.captures[1].constraints,
    oldTrack: window.__media.captures[0].stream.getAudioTracks()[0].readyState,
    newTrackEnabled: window.__media.captures[1].stream.getAudioTracks()[0].enabled,
    stored: localStorage.getItem('ur_mic_device'),
    muted: document.getElementById('mute-btn').classList.contains('vc-muted'),
  }));
  assert.deepEqual(after, {
    constraints: { audio: { deviceId: { exact: inputs[2].id } }, video: false },
    oldTrack: 'ended',
    newTrackEnabled: false,
    stored: inputs[2].id,
    muted: true,
  });
  assert.equal((await mediaSummary(alice.page)).liveCaptureTracks, 1);
  await hearsSilence(bob, alice);
  await alice.page.click('#mute-btn');
  await hears(bob, alice);
  // unmuting after the switch is heard, and no description went either way
  assert.equal(sent(suite.service, 'alice', 'sdp').length + sent(suite.service, 'bob', 'sdp').length, sdpsBefore);

  // overlapping switches: changes in quick succession leave one capture, on the last choice, and live senders
  await alice.page.evaluate(
    ([a, b, c]) => {
      const select = document.getElementById('settings-mic');
      for (const v of [a, b, c]) {
        select.value = v;
        select.dispatchEvent(new Event('change'));
      }
    },
    [inputs[1].id, '', inputs[1].id],
  );
  await until(
    () =>
      alice.page.evaluate(
        (want) =>
          window.__media.sendersLive() &&
          JSON.stringify(window.__media.captures.at(-1).constraints.audio) === JSON.stringify({ deviceId: { exact: want } }) &&
          window.__media.captures.flatMap((c) => c.stream.getTracks()).filter((t) => t.readyState === 'live').length === 1,
        inputs[1].id,
      ),
    { what: 'the last switch to finish with one capture' },
  );
  const captures = (await mediaSummary(alice.page)).captures;
  assert.ok(captures <= 4, `at most one capture per switch started (${captures})`);
  await hears(bob, alice);
  assert.equal(sent(suite.service, 'alice', 'sdp').length + sent(suite.service, 'bob', 'sdp').length, sdpsBefore);
  assert.deepEqual(unexpectedProblems(alice.context), []);
});

test('a microphone switch: one connection failing leaves the others switched, and the failure is shown', async () => {
  const [alice, bob, carol] = await suite.openCall(['alice', 'bob', 'carol']);
  const inputs = await devices(alice.page, 'audioinput');
  const settled = (page, n) => page.waitForFunction((count) => window.__media.replaceCalls.filter((c) => c.settled).length >= count, n);
  const status = () => text(alice.page, 'conn-status-text');
  // Per connection: whether its microphone sender carries a live track (a switched-away one has ended).
  const carrying = () =>
    alice.page.evaluate(() =>
      Object.fromEntries(
        window.__media.pcs
          .filter((e) => e.pc.signalingState !== 'closed')
          .map((e) => [e.peer, e.pc.getSenders().find((x) => x.track?.kind === 'audio').track.readyState === 'live']),
      ),
    );

  // The first connection in the page's map refuses the new track; the other still gets it.
  const first = await alice.page.evaluate(() => window.__media.pcs.find((e) => e.pc.signalingState !== 'closed').peer);
  await alice.page.evaluate((peer) => window.__media.failReplaceFor.add(peer), first);
  await choose(alice.page, 'settings-mic', inputs[1].id);
  await settled(alice.page, 2);
  await alice.page.waitForFunction(() => window.__media.captures.length === 2);
  const other = first === 'bob' ? 'carol' : 'bob';
  assert.deepEqual(await carrying(), { [first]: false, [other]: true }, 'the loop went on past the failure');
  assert.equal(await status(), 'Не удалось переключить микрофон');
});

test('a microphone switch outlived by its call leaves no detector, no capture and no status behind', async () => {
  suite.service.clearLogs();
  const alice = await suite.openCallMember('alice');
  const bob = await suite.openCallMember('bob');
  await joinByClick(bob);
  const settled = (page, n) => page.waitForFunction((count) => window.__media.replaceCalls.filter((c) => c.settled).length >= count, n);
  const status = () => text(alice.page, 'conn-status-text');
  // The member leaves while the replacement is under way; it then completes or fails.
  for (const fails of [false, true]) {
    await joinByClick(alice);
    await waitConnectedTo(alice, ['bob']);
    const inputs = await devices(alice.page, 'audioinput');
    const calls = await alice.page.evaluate(() => window.__media.replaceCalls.length);
    await alice.page.evaluate(() => window.__media.holdReplacements());
    if (fails) await alice.page.evaluate(() => window.__media.failReplaceFor.add('bob'));
    await choose(alice.page, 'settings-mic', fails ? '' : inputs[2].id);
    await alice.page.waitForFunction((n) => window.__media.replaceCalls.length > n, calls).catch((err) => {
      throw new Error(`${err.message}\n${recentLogs(alice)}`);
    });
    await alice.page.click('#end-btn');
    await alice.page.waitForFunction(() => document.getElementById('voice-bar').style.display === 'none');
    await alice.page.evaluate(() => window.__media.releaseReplacements());
    await settled(alice.page, calls + 1);
    // Whatever the switch would still do happens within its next steps; give them a round trip.
    await alice.page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
    const summary = await mediaSummary(alice.page);
    const what = fails ? 'a failed replacement' : 'a completed replacement';
    assert.equal(summary.detectors, 0, `${what}: no speaking detector left running`);
    assert.equal(summary.liveCaptureTracks, 0, `${what}: no capture left open`);
    assert.equal(await status(), 'Подключено', `${what}: nothing written over the status`);
    assert.equal(summary.inCall, false);
    await alice.page.evaluate(() => window.__media.failReplaceFor.clear());
  }
});

test('output device, per-user volume and local mute act on every audio element of a user; the menu follows its rules', async () => {
  const [alice, bob] = await suite.openCall(['alice', 'bob']);
  const page = alice.page;
  const bobElements = async () => (await mediaSummary(page)).audioElements.filter((a) => a.peer === 'bob');
  const outputs = await devices(page, 'audiooutput');

  // output device: every element, stored
  await page.evaluate(() => localStorage.setItem('ur_vol_bob', '2'));
  await choose(page, 'settings-speaker', outputs[1].id);
  await until(async () => (await bobElements()).every((a) => a.sinkId === outputs[1].id), { what: 'the element on the chosen output' });
  assert.equal(await page.evaluate(() => localStorage.getItem('ur_output_device')), outputs[1].id);

  // deafened: an element created now (bob starts a second stream, as a
  // screen's sound would come) starts muted, at the stored volume (above 1
  // plays at 1), on the chosen output
  await page.click('#deafen-btn');
  await bob.page.evaluate(() => window.__media.addSecondStream('alice'));
  await until(async () => (await bobElements()).length === 2, { what: 'a second audio element for bob' });
  let els = await bobElements();
  assert.notEqual(els[0].id, els[1].id);
  assert.ok(els.every((a) => /^audio-bob-.{8}$/.test(a.id)));
  assert.ok(els.every((a) => a.muted), JSON.stringify(els));
  assert.equal(els[1].volume, 1);
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('audio')].every((a) => a.parentElement === document.body && a.autoplay)), true);
  await until(async () => (await bobElements()).every((a) => a.sinkId === outputs[1].id), { what: 'the new element on the chosen output' });
  await page.click('#deafen-btn');
  assert.ok((await bobElements()).every((a) => !a.muted));

  // the tile slider: every element, stored as slider / 100
  await page.evaluate(() => {
    const slider = document.querySelector('#pt-bob .pt-volume');
    slider.value = '35';
    slider.dispatchEvent(new Event('input', { bubbles: true }));
  });
  assert.deepEqual((await bobElements()).map((a) => a.volume), [0.35, 0.35]);
  assert.equal(await page.evaluate(() => localStorage.getItem('ur_vol_bob')), '0.35');

  const menu = () =>
    page.evaluate(() => {
      const $ = (i) => document.getElementById(i);
      return {
        shown: $('ctx-menu').style.display !== 'none',
        user: $('ctx-username').textContent,
        vol: $('ctx-vol').value,
        val: $('ctx-vol-val').textContent,
        button: $('ctx-local-mute').textContent,
        left: $('ctx-menu').style.left,
        top: $('ctx-menu').style.top,
      };
    });
  // right-click on bob's tile
  await page.click('#pt-bob .pt-avatar', { button: 'right' });
  let m = await menu();
  assert.deepEqual([m.shown, m.user, m.vol, m.val, m.button], [true, 'bob', '35', '35%', 'Заглушить локально']);
  // the menu slider: every element, stored, and the tile slider follows
  await page.evaluate(() => {
    const s = document.getElementById('ctx-vol');
    s.value = '80';
    s.dispatchEvent(new Event('input', { bubbles: true }));
  });
  assert.deepEqual((await bobElements()).map((a) => a.volume), [0.8, 0.8]);
  assert.equal(await page.evaluate(() => [localStorage.getItem('ur_vol_bob'), document.querySelector('#pt-bob .pt-volume').value, document.getElementById('ctx-vol-val').textContent].join()), '0.8,80,80%');
  assert.equal((await menu()).shown, true, 'the menu stays open while the slider moves');

  // local mute: every element at 0, nothing stored, the menu closes
  await page.click('#ctx-local-mute');
  assert.deepEqual((await bobElements()).map((a) => a.volume), [0, 0]);
  assert.equal((await menu()).shown, false);
  assert.equal(await page.evaluate(() => [localStorage.getItem('ur_vol_bob'), document.querySelector('#pt-bob .pt-volume').value].join()), '0.8,80');
  await page.click('#ch-bob', { button: 'right' });
  m = await menu();
  assert.deepEqual([m.shown, m.vol, m.val, m.button], [true, '0', '0%', 'Разглушить локально']);
  await page.click('#ctx-local-mute');
  assert.deepEqual((await bobElements()).map((a) => a.volume), [0.8, 0.8]);

  // a member sends at most its microphone and one screen's sound: further streams are refused and play nowhere
  await bob.page.evaluate(() => [window.__media.addSecondStream('alice'), window.__media.addSecondStream('alice')]);
  await until(() => alice.logs.filter((l) => /warning \[webrtc:bob\] refused audio stream/.test(l)).length === 2, { what: 'the refusals' });
  els = await bobElements();
  assert.equal(els.length, 2);
  assert.ok(els.every((a) => a.volume === 0.8), JSON.stringify(els));

  // speaking detection follows bob's first stream, his microphone: muted, he stops "speaking"
  // although his other streams carry a steady tone
  await page.waitForFunction(() => document.getElementById('pt-bob').classList.contains('speaking'));
  await bob.page.click('#mute-btn');
  await page.waitForFunction(() => !document.getElementById('pt-bob').classList.contains('speaking'));

  // placement near the bottom-right corner; the own tile opens nothing; a right-click elsewhere or a click outside closes
  const placed = await page.evaluate(() => {
    const tile = document.getElementById('pt-bob');
    tile.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: window.innerWidth - 5, clientY: window.innerHeight - 5 }));
    return [window.innerWidth - 200, window.innerHeight - 120];
  });
  m = await menu();
  assert.deepEqual([m.left, m.top], [`${placed[0]}px`, `${placed[1]}px`]);
  const ownTile = await page.evaluate(() => {
    document.getElementById('ctx-menu').style.display = 'none';
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 10, clientY: 10 });
    document.querySelector('#pt-alice .pt-name').dispatchEvent(e);
    return { prevented: e.defaultPrevented, shown: document.getElementById('ctx-menu').style.display !== 'none', user: document.getElementById('ctx-username').textContent };
  });
  assert.deepEqual(ownTile, { prevented: false, shown: false, user: 'bob' });
  await page.click('#pt-bob .pt-avatar', { button: 'right' });
  await page.click('#participant-grid', { position: { x: 5, y: 5 } });
  assert.equal((await menu()).shown, false);
  await page.click('#pt-bob .pt-avatar', { button: 'right' });
  const elsewhere = await page.evaluate(() => {
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.getElementById('participant-grid').dispatchEvent(e);
    return { prevented: e.defaultPrevented, shown: document.getElementById('ctx-menu').style.display !== 'none' };
  });
  assert.deepEqual(elsewhere, { prevented: false, shown: false });
  assert.deepEqual(unexpectedProblems(alice.context), []);
});
