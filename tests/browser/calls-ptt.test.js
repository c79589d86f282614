// Push-to-talk: hold mode with real key presses, toggle mode without and with
// a host bridge, and the key capture.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  callView,
  hears,
  hearsSilence,
  joinByClick,
  sent,
  tileIcons,
  until,
  useCallSuite,
  waitConnectedTo,
} from './calls-fixture.js';
import { unexpectedProblems } from './session-fixture.js';

const suite = useCallSuite(['alice', 'bob']);

/** The member's mute state as the page holds it: the raw capture's track and the mute button. */
function micState(page) {
  return page.evaluate(() => ({
    trackEnabled: window.__media.captures.at(-1)?.stream.getAudioTracks()[0].enabled ?? null,
    button: document.getElementById('mute-btn').classList.contains('vc-muted'),
    label: document.getElementById('mute-label').textContent,
  }));
}

// The mute (280 Hz) and unmute (420 Hz) cues played so far; join and leave cues are left out.
const tones = (page) => page.evaluate(() => window.__media.tones.filter((f) => f === 280 || f === 420));
const muteStatuses = (user) => sent(suite.service, user, 'mute-status').map((m) => `${m.to}:${m.muted}`);

// A setting switch of the settings dialog, changed as the member would click it.
function setCheckbox(page, id, checked) {
  return page.evaluate(
    ([i, c]) => {
      const box = document.getElementById(i);
      box.checked = c;
      box.dispatchEvent(new Event('change', { bubbles: true }));
    },
    [id, checked],
  );
}

test('hold mode: the key held opens the microphone, its release closes it; repeats, buttons and tones do nothing', async () => {
  suite.service.clearLogs();
  const alice = await suite.openCallMember('alice', { storage: { ur_ptt: 'true', ur_ptt_key: 'KeyT' } });
  const bob = await suite.openCallMember('bob');

  // outside the call the key does nothing
  await alice.page.keyboard.down('t');
  await alice.page.keyboard.up('t');
  assert.equal((await callView(alice.page)).muteBtnMuted, false);

  await joinByClick(alice);
  await joinByClick(bob);
  await waitConnectedTo(alice, ['bob']);
  await waitConnectedTo(bob, ['alice']);
  // the call starts muted, without a tone, labelled PTT; bob's tile of alice shows it
  assert.deepEqual(await micState(alice.page), { trackEnabled: false, button: true, label: 'PTT' });
  await bob.page.waitForFunction(() => document.querySelector('#pt-alice .pt-mute-icon').style.display !== 'none');
  await hearsSilence(bob, alice);

  // the key is a letter: it still types into a focused text field
  await alice.page.click('#chat-toggle-btn');
  await alice.page.focus('#chat-input');
  const before = muteStatuses('alice').length;
  await alice.page.keyboard.down('t');
  assert.deepEqual(await micState(alice.page), { trackEnabled: true, button: false, label: 'PTT' });
  await hears(bob, alice);
  await alice.page.keyboard.down('t'); // auto-repeat
  await alice.page.keyboard.down('t');
  assert.equal((await micState(alice.page)).trackEnabled, true);
  await alice.page.keyboard.up('t');
  assert.deepEqual(await micState(alice.page), { trackEnabled: false, button: true, label: 'PTT' });
  await hearsSilence(bob, alice);
  assert.equal(await alice.page.inputValue('#chat-input'), 'ttt');
  // one mute-status per change, to each peer
  await suite.service.waitFor(() => muteStatuses('alice').length >= before + 2);
  assert.deepEqual(muteStatuses('alice').slice(before), ['bob:false', 'bob:true']);

  // with push-to-talk on, neither mute button changes anything
  await alice.page.click('#mute-btn');
  await alice.page.click('#footer-mute-btn');
  assert.deepEqual(await micState(alice.page), { trackEnabled: false, button: true, label: 'PTT' });
  assert.deepEqual(await tones(alice.page), [], 'no tone sounds with push-to-talk on');
  assert.deepEqual(unexpectedProblems(alice.context), []);
});

test('hold mode: the window losing the focus while the key is held mutes at once', async () => {
  suite.service.clearLogs();
  const alice = await suite.openCallMember('alice', { storage: { ur_ptt: 'true', ur_ptt_key: 'KeyT' } });
  const bob = await suite.openCallMember('bob');
  await joinByClick(alice);
  await joinByClick(bob);
  await waitConnectedTo(bob, ['alice']);
  // The browser under test keeps every page focused, so the window's own
  // blur is sent as the window system would send it; the shell's window
  // test moves the real focus.
  const blurWindow = () => alice.page.evaluate(() => window.dispatchEvent(new FocusEvent('blur')));
  await blurWindow();
  assert.equal((await micState(alice.page)).trackEnabled, false, 'a blur while muted changes nothing');
  await alice.page.keyboard.down('t');
  assert.equal((await micState(alice.page)).trackEnabled, true);
  const before = muteStatuses('alice').length;
  // A text field losing its focus is no window blur.
  await alice.page.click('#chat-toggle-btn');
  await alice.page.focus('#chat-input');
  await alice.page.evaluate(() => document.getElementById('chat-input').blur());
  assert.equal((await micState(alice.page)).trackEnabled, true);
  await blurWindow();
  assert.deepEqual(await micState(alice.page), { trackEnabled: false, button: true, label: 'PTT' });
  await hearsSilence(bob, alice);
  await bob.page.waitForFunction(() => document.querySelector('#pt-alice .pt-mute-icon').style.display !== 'none');
  await suite.service.waitFor(() => muteStatuses('alice').length >= before + 1);
  assert.deepEqual(muteStatuses('alice').slice(before), ['bob:true']);
  // the release that follows, inside the window or not, changes nothing more
  await alice.page.keyboard.up('t');
  assert.equal((await micState(alice.page)).trackEnabled, false);
  assert.deepEqual(await tones(alice.page), [], 'no tone sounds with push-to-talk on');
  assert.deepEqual(unexpectedProblems(alice.context), []);
});

test('toggle mode without a host bridge: muted from the start until push-to-talk is switched off', async () => {
  suite.service.clearLogs();
  const alice = await suite.openCallMember('alice', { storage: { ur_ptt: 'true', ur_ptt_mode: 'toggle' } });
  const bob = await suite.openCallMember('bob');
  assert.equal(await alice.page.evaluate(() => 'electron' in window), false);
  await joinByClick(alice);
  await joinByClick(bob);
  await waitConnectedTo(bob, ['alice']);
  assert.deepEqual(await micState(alice.page), { trackEnabled: false, button: true, label: 'PTT' });

  // nothing in the page can unmute: the key is ignored in toggle mode, the buttons are inert
  await alice.page.keyboard.down('CapsLock');
  await alice.page.keyboard.up('CapsLock');
  await alice.page.click('#mute-btn');
  await alice.page.click('#footer-mute-btn');
  assert.deepEqual(await micState(alice.page), { trackEnabled: false, button: true, label: 'PTT' });
  await hearsSilence(bob, alice);

  // switching push-to-talk off unmutes with the "unmute" tone
  await setCheckbox(alice.page, 'settings-ptt-enabled', false);
  assert.deepEqual(await micState(alice.page), { trackEnabled: true, button: false, label: 'Микрофон' });
  assert.deepEqual(await tones(alice.page), [420]);
  assert.equal(await alice.page.evaluate(() => localStorage.getItem('ur_ptt')), 'false');
  await hears(bob, alice);
  await bob.page.waitForFunction(() => document.querySelector('#pt-alice .pt-mute-icon').style.display === 'none');

  // switched on again it does not mute by itself; in hold mode the first release of the key mutes
  await setCheckbox(alice.page, 'settings-ptt-enabled', true);
  assert.deepEqual(await micState(alice.page), { trackEnabled: true, button: false, label: 'PTT' });
  await setCheckbox(alice.page, 'ptt-mode-hold', true);
  assert.equal(await alice.page.evaluate(() => localStorage.getItem('ur_ptt_mode')), 'hold');
  await alice.page.keyboard.down('CapsLock');
  await alice.page.keyboard.up('CapsLock');
  assert.equal((await micState(alice.page)).trackEnabled, false);
  assert.deepEqual(await tileIcons(alice.page, 'bob'), { mute: false, deaf: false });
  assert.deepEqual(unexpectedProblems(alice.context), []);
});

// A host bridge as a host that offers global keys would inject it; it records the page's calls.
function fakeBridge() {
  const calls = [];
  window.__bridgeCalls = calls;
  window.electron = {
    onPTTToggle(cb) {
      calls.push(['onPTTToggle']);
      window.__pttToggle = cb;
    },
    onPTTRegResult(cb) {
      calls.push(['onPTTRegResult']);
      window.__pttRegResult = cb;
    },
    pttRegister: (code) => calls.push(['pttRegister', code]),
    pttUnregister: () => calls.push(['pttUnregister']),
    pttSetEnabled: (on) => calls.push(['pttSetEnabled', on]),
  };
}

test('toggle mode with a host bridge: registration at sign-in, toggles flip the mute state in the call only', async () => {
  const warnings = [];
  const alice = await suite.openCallMember('alice', {
    storage: { ur_ptt: 'true', ur_ptt_mode: 'toggle', ur_ptt_key: 'F8' },
    initScripts: [fakeBridge],
  });
  alice.page.on('console', (m) => m.type() === 'warning' && warnings.push(m.text()));
  const calls = () => alice.page.evaluate(() => window.__bridgeCalls.slice());
  assert.deepEqual(await calls(), [['onPTTToggle'], ['onPTTRegResult'], ['pttRegister', 'F8'], ['pttSetEnabled', true]]);

  // outside the call a toggle does nothing
  await alice.page.evaluate(() => window.__pttToggle());
  assert.equal((await callView(alice.page)).muteBtnMuted, false);
  await joinByClick(alice);
  assert.equal((await micState(alice.page)).trackEnabled, false);
  await alice.page.evaluate(() => window.__pttToggle());
  assert.equal((await micState(alice.page)).trackEnabled, true);
  await alice.page.evaluate(() => window.__pttToggle());
  assert.equal((await micState(alice.page)).trackEnabled, false);
  assert.deepEqual(await tones(alice.page), [], 'toggles sound no tone');

  // a failed registration is only logged
  await alice.page.evaluate(() => window.__pttRegResult(true));
  await alice.page.evaluate(() => window.__pttRegResult(false));
  await until(() => warnings.some((w) => w.startsWith('[PTT] registration failed for:') && w.includes('F8')), { what: 'the registration warning' });
  assert.equal(warnings.filter((w) => w.startsWith('[PTT]')).length, 1, warnings.join('\n'));
  assert.equal((await micState(alice.page)).trackEnabled, false, 'a failed registration changes nothing else');

  // switching off tells the bridge before releasing the key; switching on in toggle mode registers again
  await alice.page.evaluate(() => (window.__bridgeCalls.length = 0));
  await setCheckbox(alice.page, 'settings-ptt-enabled', false);
  await setCheckbox(alice.page, 'settings-ptt-enabled', true);
  await setCheckbox(alice.page, 'ptt-mode-hold', true);
  await setCheckbox(alice.page, 'ptt-mode-toggle', true);
  assert.deepEqual(await calls(), [
    ['pttSetEnabled', false],
    ['pttUnregister'],
    ['pttSetEnabled', true],
    ['pttRegister', 'F8'],
    ['pttUnregister'],
    ['pttRegister', 'F8'],
  ]);
  assert.deepEqual(unexpectedProblems(alice.context), []);
});

test('key capture: the next key press becomes the key, shown by the display rules, and does nothing else', async () => {
  const alice = await suite.openCallMember('alice', { initScripts: [fakeBridge] });
  const capture = async (press) => {
    await alice.page.evaluate(() => document.getElementById('ptt-key-capture').click());
    assert.deepEqual(
      await alice.page.evaluate(() => [document.getElementById('ptt-key-display').textContent, document.getElementById('ptt-key-capture').className]),
      ['Нажмите клавишу...', 'key-btn capturing'],
    );
    await alice.page.keyboard.press(press);
    return alice.page.evaluate(() => [
      document.getElementById('ptt-key-display').textContent,
      localStorage.getItem('ur_ptt_key'),
      document.getElementById('ptt-key-capture').classList.contains('capturing'),
    ]);
  };
  assert.deepEqual(await capture('Space'), ['Space', 'Space', false]);
  assert.deepEqual(await capture('a'), ['A', 'KeyA', false]);
  assert.deepEqual(await capture('Shift'), ['Shift', 'ShiftLeft', false]);
  assert.deepEqual(await capture('F5'), ['F5', 'F5', false]);

  // the capturing press reaches no other handler and keeps no default action
  await alice.page.evaluate(() => {
    window.__seen = [];
    document.addEventListener('keydown', (e) => window.__seen.push([e.key, e.defaultPrevented]));
  });
  assert.deepEqual(await capture('Escape'), ['Escape', 'Escape', false]);
  assert.deepEqual(await alice.page.evaluate(() => window.__seen), []);
  await alice.page.keyboard.press('Escape');
  assert.deepEqual(await alice.page.evaluate(() => window.__seen), [['Escape', false]]);
  // in hold mode (the default) no key is registered with the host
  assert.ok(!(await alice.page.evaluate(() => window.__bridgeCalls.some((c) => c[0] === 'pttRegister'))));
});
