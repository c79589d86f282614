// The settings dialog in real Chromium: opening and closing (buttons and
// Escape, Escape during key capture), tabs kept between openings, every
// switch and radio with what it stores and tells the host bridge, push-to-talk
// switched off in a call, the noise switch in a call, the stored devices
// selected once the lists hold them, lists refreshed when devices change
// while the dialog is open; and a screenshot of each tab.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir } from './harness.js';
import { solidPng } from './images.js';
import { joinByClick, mediaSummary, openCallMember, until, useCallSuite } from './calls-fixture.js';
import { localStorageEntries, unexpectedProblems } from './session-fixture.js';

const suite = useCallSuite(['alice', 'bob', 'carol']);

// A host bridge that records every call made to it, in order.
function recordingBridge() {
  window.__bridgeCalls = [];
  const record = (name) => (...args) => window.__bridgeCalls.push([name, ...args]);
  window.electron = {
    pttSetEnabled: record('pttSetEnabled'),
    pttRegister: record('pttRegister'),
    pttUnregister: record('pttUnregister'),
    onPTTToggle: () => {},
    onPTTRegResult: () => {},
  };
}

const bridgeCalls = async (page) => {
  const calls = await page.evaluate(() => window.__bridgeCalls.splice(0));
  return calls;
};

async function openDialog(page) {
  // The footer with the settings button is in the server pane, which the home view hides.
  if (!(await page.isVisible('#btn-settings'))) await page.click('#btn-server');
  await page.click('#btn-settings');
}

function dialog(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      overlay: $('settings-overlay').style.display,
      active: [...document.querySelectorAll('.settings-tab.active')].map((b) => b.dataset.tab),
      panes: ['voice', 'ptt', 'profile', 'notifs'].filter((t) => $(`stab-${t}`).style.display !== 'none'),
      // what the dialog covers is not rendered while it is open
      mainScreen: $('btn-home').checkVisibility() ? 'drawn' : 'skipped',
    };
  });
}

const switchRow = (id) => `label.switch-row:has(#${id})`;

test('opening, tabs, Escape and key capture, and what each control stores and tells the host bridge', async () => {
  suite.service.setAvatar('alice', solidPng(32, [230, 120, 20]), 'image/png');
  const alice = await openCallMember(suite.browser, suite.service, 'alice', {
    storage: { ur_noise: 'false', ur_sounds: 'false', ur_ptt: 'true', ur_ptt_mode: 'toggle', ur_ptt_key: 'KeyT' },
    initScripts: [recordingBridge],
  });
  const { page } = alice;
  await bridgeCalls(page); // the start's own registration

  await openDialog(page);
  assert.deepEqual(await dialog(page), { overlay: 'flex', active: ['voice'], panes: ['voice'], mainScreen: 'skipped' });
  // every control from state and storage
  assert.deepEqual(
    await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        noise: $('settings-noise').checked,
        ptt: $('settings-ptt-enabled').checked,
        sounds: $('settings-sounds').checked,
        key: $('ptt-key-display').textContent,
        hold: $('ptt-mode-hold').checked,
        toggle: $('ptt-mode-toggle').checked,
        body: $('ptt-settings-body').style.display,
      };
    }),
    { noise: false, ptt: true, sounds: false, key: 'KeyT', hold: false, toggle: true, body: '' },
  );
  await page.waitForFunction(() => document.getElementById('settings-mic').options.length > 1);

  // tabs: one pane and one active button; the last one chosen is kept between openings
  await page.click('.settings-tab[data-tab="notifs"]');
  assert.deepEqual(await dialog(page), { overlay: 'flex', active: ['notifs'], panes: ['notifs'], mainScreen: 'skipped' });
  await page.click('.settings-tab[data-tab="ptt"]');
  assert.deepEqual(await dialog(page), { overlay: 'flex', active: ['ptt'], panes: ['ptt'], mainScreen: 'skipped' });
  await page.click('#settings-close-btn');
  assert.deepEqual(await dialog(page), { overlay: 'none', active: ['ptt'], panes: ['ptt'], mainScreen: 'drawn' });
  await openDialog(page);
  assert.deepEqual(await dialog(page), { overlay: 'flex', active: ['ptt'], panes: ['ptt'], mainScreen: 'skipped' });

  // Escape that ends a key capture is the key, and the dialog stays open; the next Escape closes it
  await page.click('#ptt-key-capture');
  assert.equal(await page.textContent('#ptt-key-display'), 'Нажмите клавишу...');
  await page.keyboard.press('Escape');
  assert.equal((await dialog(page)).overlay, 'flex');
  assert.equal(await page.textContent('#ptt-key-display'), 'Escape');
  assert.equal((await localStorageEntries(page)).ur_ptt_key, 'Escape');
  assert.deepEqual(await bridgeCalls(page), [['pttRegister', 'Escape']]);
  await page.keyboard.press('Escape');
  assert.deepEqual(await dialog(page), { overlay: 'none', active: ['ptt'], panes: ['ptt'], mainScreen: 'drawn' });
  await page.keyboard.press('Escape'); // nothing to close
  await openDialog(page);
  assert.equal(await page.textContent('#ptt-key-display'), 'Escape', 'the key as stored');

  // push-to-talk off: stored, body hidden, the bridge told; not muted and not in a call, nothing else
  await page.click(switchRow('settings-ptt-enabled'));
  assert.equal((await localStorageEntries(page)).ur_ptt, 'false');
  assert.equal(await page.evaluate(() => document.getElementById('ptt-settings-body').style.display), 'none');
  assert.deepEqual(await bridgeCalls(page), [['pttSetEnabled', false], ['pttUnregister']]);
  assert.equal(await page.textContent('#mute-label'), 'Микрофон');

  // the mode while push-to-talk is off is only stored
  await page.evaluate(() => (document.getElementById('ptt-settings-body').style.display = ''));
  await page.click('label.radio-row:has(#ptt-mode-hold)');
  assert.equal((await localStorageEntries(page)).ur_ptt_mode, 'hold');
  await page.click('label.radio-row:has(#ptt-mode-toggle)');
  assert.equal((await localStorageEntries(page)).ur_ptt_mode, 'toggle');
  assert.deepEqual(await bridgeCalls(page), []);
  await page.evaluate(() => (document.getElementById('ptt-settings-body').style.display = 'none'));

  // on again in toggle mode: the bridge takes the key; the mode radios then talk to the bridge
  await page.click(switchRow('settings-ptt-enabled'));
  assert.deepEqual(await bridgeCalls(page), [['pttSetEnabled', true], ['pttRegister', 'Escape']]);
  assert.equal(await page.textContent('#mute-label'), 'PTT');
  await page.click('label.radio-row:has(#ptt-mode-hold)');
  assert.deepEqual(await bridgeCalls(page), [['pttUnregister']]);
  assert.equal((await localStorageEntries(page)).ur_ptt_mode, 'hold');

  // sounds and noise suppression outside a call: only stored (the meter's own capture aside)
  await page.click('.settings-tab[data-tab="notifs"]');
  await page.click(switchRow('settings-sounds'));
  assert.equal((await localStorageEntries(page)).ur_sounds, 'true');
  await page.click('.settings-tab[data-tab="voice"]');
  const meterCaptures = await until(
    () => page.evaluate(() => window.__media.pendingCaptures === 0 && window.__media.summary().liveCaptureTracks === 1 && window.__media.captures.length),
    { what: "the meter's capture" },
  );
  await page.click(switchRow('settings-noise'));
  assert.equal((await localStorageEntries(page)).ur_noise, 'true');
  await page.click(switchRow('settings-noise'));
  assert.equal((await localStorageEntries(page)).ur_noise, 'false');
  await page.click(switchRow('settings-noise'));
  assert.equal((await localStorageEntries(page)).ur_noise, 'true');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await mediaSummary(page)).captures, meterCaptures, 'no capture opened for the switch');
  assert.equal((await mediaSummary(page)).inCall, false);

  // the profile tab reloads its preview past the cache
  await page.click('.settings-tab[data-tab="profile"]');
  await page.waitForFunction(() => /\/avatar\/alice\?t=\d+$/.test(document.querySelector('#settings-avatar-el img')?.dataset.gifSrc ?? ''));
  assert.deepEqual(await dialog(page), { overlay: 'flex', active: ['profile'], panes: ['profile'], mainScreen: 'skipped' });
  // another session's settings reloaded at the next opening
  await page.click('#settings-close-btn');
  await page.evaluate(() => localStorage.setItem('ur_noise', 'false'));
  await openDialog(page);
  assert.equal(await page.evaluate(() => document.getElementById('settings-noise').checked), true, 'state, not storage, drives the switch');
  assert.deepEqual(unexpectedProblems(alice.context), []);
  await alice.context.close();
});

test('a key capture left armed ends with the dialog, its tab and the session: the stored key stays, the next key press types', async () => {
  const carol = await openCallMember(suite.browser, suite.service, 'carol', { storage: { ur_ptt: 'true', ur_ptt_key: 'KeyT' } });
  const { page } = carol;
  const cases = [
    ['the close button', () => page.click('#settings-close-btn')],
    ['another tab', () => page.click('.settings-tab[data-tab="voice"]')],
    ['the end of the session', () => page.evaluate(() => document.getElementById('logout-btn').click())],
  ];
  for (const [how, leave] of cases) {
    await openDialog(page);
    await page.click('.settings-tab[data-tab="ptt"]');
    await page.click('#ptt-key-capture');
    assert.equal(await page.textContent('#ptt-key-display'), 'Нажмите клавишу...');
    await leave();
    assert.deepEqual(
      await page.evaluate(() => [document.getElementById('ptt-key-display').textContent, document.getElementById('ptt-key-capture').classList.contains('capturing')]),
      ['KeyT', false],
      how,
    );
    // Escape now closes a dialog still open instead of becoming the key.
    if ((await dialog(page)).overlay === 'flex') await page.keyboard.press('Escape');
    assert.equal((await dialog(page)).overlay, 'none', how);
    const field = (await page.isVisible('#login-screen')) ? '#login-input' : '#global-chat-input';
    if (field === '#global-chat-input') await page.click('#btn-chat');
    await page.fill(field, '');
    await page.focus(field);
    await page.keyboard.press('KeyQ');
    assert.equal(await page.inputValue(field), 'q', `${how}: the letter is typed`);
    assert.equal((await localStorageEntries(page)).ur_ptt_key, 'KeyT', `${how}: the key is unchanged`);
  }
  assert.deepEqual(unexpectedProblems(carol.context), []);
  await carol.context.close();
});

test('in a call: push-to-talk off while muted unmutes with the cue, off while unmuted changes nothing else; the noise switch rebuilds the chain', async () => {
  suite.service.clearLogs();
  const bob = await openCallMember(suite.browser, suite.service, 'bob', { storage: { ur_ptt: 'true' }, initScripts: [recordingBridge] });
  const { page } = bob;
  await joinByClick(bob);
  const tones = () => page.evaluate(() => window.__media.tones.filter((f) => f === 280 || f === 420));
  const micState = () =>
    page.evaluate(() => ({
      enabled: window.__media.captures.at(-1).stream.getAudioTracks()[0].enabled,
      muted: document.getElementById('mute-btn').classList.contains('vc-muted'),
      label: document.getElementById('mute-label').textContent,
    }));
  assert.deepEqual(await micState(), { enabled: false, muted: true, label: 'PTT' }, 'push-to-talk starts the call muted');
  await bridgeCalls(page);

  await openDialog(page);
  await page.click('.settings-tab[data-tab="ptt"]');
  await page.click(switchRow('settings-ptt-enabled'));
  assert.deepEqual(await micState(), { enabled: true, muted: false, label: 'Микрофон' });
  assert.deepEqual(await tones(), [420], 'the unmute cue');
  assert.deepEqual(await bridgeCalls(page), [['pttSetEnabled', false], ['pttUnregister']]);

  // on and off again while unmuted: no tone, still unmuted
  await page.click(switchRow('settings-ptt-enabled'));
  await page.click(switchRow('settings-ptt-enabled'));
  assert.deepEqual(await micState(), { enabled: true, muted: false, label: 'Микрофон' });
  assert.deepEqual(await tones(), [420]);

  // the noise switch in a call: stored, and the microphone opened anew for the other chain
  await page.click('.settings-tab[data-tab="voice"]');
  const before = await mediaSummary(page);
  await page.click(switchRow('settings-noise'));
  assert.equal((await localStorageEntries(page)).ur_noise, 'false');
  await until(() => page.evaluate((n) => window.__media.captures.length === n + 1 && window.__media.pendingCaptures === 0, before.captures), {
    what: 'the new capture',
  });
  await until(async () => (await mediaSummary(page)).liveCaptureTracks === 1, { what: 'the old capture stopped' });
  // without suppression the sent stream is the capture itself
  assert.equal(
    await page.evaluate(() => {
      const capture = window.__media.captures.at(-1).stream;
      return capture.getAudioTracks()[0].readyState;
    }),
    'live',
  );
  assert.equal((await mediaSummary(page)).inCall, true);
  assert.deepEqual(unexpectedProblems(bob.context), []);
  await bob.context.close();
});

// Devices the page is shown instead of the platform's, changed by the test.
function fakeDeviceList() {
  window.__devices = [
    { kind: 'audioinput', deviceId: 'built-in-mic', label: 'Встроенный микрофон' },
    { kind: 'audiooutput', deviceId: 'built-in-out', label: 'Встроенные динамики' },
  ];
  window.__enumerations = 0;
  navigator.mediaDevices.enumerateDevices = async () => {
    window.__enumerations += 1;
    await window.__enumerationHeld; // a platform that takes its time, as long as the test says
    return window.__devices.map((d) => ({ ...d, groupId: '', toJSON: () => d }));
  };
}

test('stored devices are selected once the lists hold them; lists follow device changes while the dialog is open', async () => {
  const carol = await openCallMember(suite.browser, suite.service, 'carol', {
    storage: { ur_mic_device: 'usb-mic', ur_output_device: 'usb-out' },
    initScripts: [fakeDeviceList],
  });
  const { page } = carol;
  const lists = () =>
    page.evaluate(() => ({
      mic: [document.getElementById('settings-mic').value, document.getElementById('settings-mic').options.length],
      speaker: [document.getElementById('settings-speaker').value, document.getElementById('settings-speaker').options.length],
    }));

  // first opening: the stored devices are not there
  await openDialog(page);
  await until(async () => (await lists()).mic[1] === 2, { what: 'the first lists' });
  assert.deepEqual(await lists(), { mic: ['', 2], speaker: ['', 2] });
  await page.click('#settings-close-btn');

  // plugged in while the dialog is closed: nothing is enumerated then
  const enumerations = await page.evaluate(() => window.__enumerations);
  await page.evaluate(() => {
    window.__devices.push({ kind: 'audioinput', deviceId: 'usb-mic', label: 'USB' }, { kind: 'audiooutput', deviceId: 'usb-out', label: 'USB' });
    navigator.mediaDevices.dispatchEvent(new Event('devicechange'));
  });
  await new Promise((r) => setTimeout(r, 600));
  assert.equal(await page.evaluate(() => window.__enumerations), enumerations);

  // the next opening fills the controls before the lists hold the devices, and selects them once they do
  await page.evaluate(() => {
    window.__enumerationHeld = new Promise((resolve) => (window.__releaseEnumeration = resolve));
  });
  await openDialog(page);
  await page.waitForFunction((n) => window.__enumerations > n, enumerations);
  assert.deepEqual(await lists(), { mic: ['', 2], speaker: ['', 2] }, 'not yet listed');
  await page.evaluate(() => window.__releaseEnumeration());
  await until(async () => JSON.stringify(await lists()) === JSON.stringify({ mic: ['usb-mic', 3], speaker: ['usb-out', 3] }), {
    what: 'the stored devices selected',
  });

  // unplugged while the dialog is open: the lists drop them at once
  await page.evaluate(() => {
    window.__devices = window.__devices.filter((d) => !d.deviceId.startsWith('usb-'));
    navigator.mediaDevices.dispatchEvent(new Event('devicechange'));
  });
  await until(async () => (await lists()).mic[1] === 2, { what: 'the lists refreshed' });
  assert.deepEqual(await lists(), { mic: ['', 2], speaker: ['', 2] });
  // and back: selected again, the stored choice never having changed
  await page.evaluate(() => {
    window.__devices.push({ kind: 'audioinput', deviceId: 'usb-mic', label: 'USB' });
    navigator.mediaDevices.dispatchEvent(new Event('devicechange'));
  });
  await until(async () => (await lists()).mic[0] === 'usb-mic', { what: 'the microphone selected again' });
  assert.equal((await localStorageEntries(page)).ur_mic_device, 'usb-mic');
  await carol.context.close();
});

// The voice tab's picture is the one in the README (docs/settings-voice.png).
test('a screenshot of each tab', async () => {
  suite.service.setAvatar('alice', solidPng(64, [77, 171, 247]), 'image/png');
  const alice = await openCallMember(suite.browser, suite.service, 'alice', { storage: { ur_ptt: 'true', ur_ptt_key: 'KeyV' } });
  const { page } = alice;
  const dir = join(buildDir(), 'screenshots');
  mkdirSync(dir, { recursive: true });
  await openDialog(page);
  for (const tab of ['voice', 'ptt', 'profile', 'notifs']) {
    await page.click(`.settings-tab[data-tab="${tab}"]`);
    if (tab === 'voice') {
      await page.waitForFunction(() => document.getElementById('settings-speaker').options.length > 1);
      await page.waitForFunction(() => Number(document.getElementById('settings-mic-meter').getAttribute('aria-valuenow')) > 40);
    }
    if (tab === 'profile') await page.waitForFunction(() => document.querySelector('#settings-avatar-el img')?.dataset.staticSrc);
    await page.screenshot({ path: join(dir, `settings-${tab}.png`), animations: 'disabled' });
  }
  await alice.context.close();
});
