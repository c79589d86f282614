// Push-to-talk. Hold mode works on the page's own key events (so only while
// the window has keyboard focus); toggle mode needs global keys, which only an
// optional host bridge (`window.electron`) can deliver. Where no host offers
// the bridge (a plain browser), toggle mode has no key source at all.
import { $, state } from '../session/state.js';
import { KEY_PTT, KEY_PTT_KEY, KEY_PTT_MODE, lsSet } from '../session/storage.js';
import { setMuted, updateMuteUI } from './mute-deafen.js';
import { show } from '../ui/dom.js';

const TEXT_PRESS_A_KEY = 'Нажмите клавишу...';

let _capturingPTT = false;
// What the key display showed before the capture was armed: the stored key.
let shownKey = '';


/** The optional host bridge, or null. Only its presence is tested, not each operation. */
function bridge() {
  return globalThis.electron ?? null;
}

// A bridge that lacks an operation fails only the handler that calls it.
function callBridge(operation, ...args) {
  const host = bridge();
  if (!host) return;
  try {
    host[operation](...args);
  } catch (err) {
    console.warn(`[PTT] host bridge ${operation} failed:`, err);
  }
}

/** How a captured key is shown: "Space", a single character upper-cased, or the key name as it is. */
export function keyDisplayText(key) {
  if (key === ' ') return 'Space';
  if ([...key].length === 1) return key.toUpperCase();
  return key;
}

function holdModeActive() {
  return state.pttEnabled && state.pttMode === 'hold' && state.isInCall;
}

function finishCapture(event) {
  event.preventDefault();
  // The press is only the new key: nothing else on the page sees it (Escape
  // does not close the settings dialog, for instance).
  event.stopImmediatePropagation();
  _capturingPTT = false;
  state.pttKey = event.code;
  lsSet(KEY_PTT_KEY, event.code);
  const display = $('ptt-key-display');
  if (display) display.textContent = keyDisplayText(event.key);
  $('ptt-key-capture')?.classList.remove('capturing');
  if (state.pttMode === 'toggle') callBridge('pttRegister', event.code);
}

// Default actions are kept: a letter still types, CapsLock still switches.
export function onKeyDown(event) {
  if (_capturingPTT) {
    finishCapture(event);
    return;
  }
  if (!holdModeActive()) return;
  if (event.code === state.pttKey && !event.repeat && state.isMuted) setMuted(false, { sound: false });
}

export function onKeyUp(event) {
  if (!holdModeActive()) return;
  if (event.code === state.pttKey && !state.isMuted) setMuted(true, { sound: false });
}

/**
 * The window lost the focus: in hold mode an open microphone closes at once,
 * as the key's release would. The release itself, in another program, never
 * reaches the page, and the member would go on sending without knowing it.
 */
export function onWindowBlur() {
  if (holdModeActive() && !state.isMuted) setMuted(true, { sound: false });
}

/** The key-capture button: the next key press anywhere in the page becomes the key. */
export function startKeyCapture() {
  const display = $('ptt-key-display');
  if (display && !_capturingPTT) shownKey = display.textContent;
  _capturingPTT = true;
  if (display) display.textContent = TEXT_PRESS_A_KEY;
  $('ptt-key-capture')?.classList.add('capturing');
}

/** Disarms a key capture still waiting for its key press; the display shows the stored key again. */
export function cancelKeyCapture() {
  if (!_capturingPTT) return;
  _capturingPTT = false;
  const display = $('ptt-key-display');
  if (display) display.textContent = shownKey;
  $('ptt-key-capture')?.classList.remove('capturing');
}

/** The bridge's toggle: flips the mute state in toggle mode during a call. */
function onBridgeToggle() {
  if (state.pttEnabled && state.pttMode === 'toggle' && state.isInCall) setMuted(!state.isMuted);
}

/** Hands the bridge its two callbacks, once, while the page script loads; nothing without a bridge. */
export function connectHostBridge() {
  callBridge('onPTTToggle', onBridgeToggle);
  callBridge('onPTTRegResult', (ok) => {
    if (!ok) console.warn('[PTT] registration failed for:', state.pttKey);
  });
}

/**
 * The push-to-talk switch changed: stored, the bridge told, and switching it
 * off unmutes a muted call (with the "unmute" tone).
 */
export function setPushToTalkEnabled(enabled) {
  state.pttEnabled = enabled;
  lsSet(KEY_PTT, enabled ? 'true' : 'false');
  show('ptt-settings-body', enabled);
  callBridge('pttSetEnabled', enabled);
  if (enabled) {
    if (state.pttMode === 'toggle') callBridge('pttRegister', state.pttKey);
  } else {
    callBridge('pttUnregister');
    if (state.isMuted && state.isInCall) setMuted(false);
  }
  updateMuteUI();
}

/** A mode radio became checked: stored; the bridge takes or releases the key only while push-to-talk is on. */
export function setPushToTalkMode(mode) {
  state.pttMode = mode;
  lsSet(KEY_PTT_MODE, mode);
  if (!state.pttEnabled) return;
  if (mode === 'toggle') callBridge('pttRegister', state.pttKey);
  else if (mode === 'hold') callBridge('pttUnregister');
}
