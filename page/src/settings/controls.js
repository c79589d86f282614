// The dialog's controls filled from `state` and storage, and the two switches
// that belong to no other subsystem (noise suppression and sound cues). The
// push-to-talk controls are handled with the rest of push-to-talk.
import { $, state } from '../session/state.js';
import { show } from '../ui/dom.js';
import { KEY_MIC_DEVICE, KEY_NOISE, KEY_OUTPUT_DEVICE, KEY_SOUNDS, lsGet, lsSet } from '../session/storage.js';
import { inCallMicrophone, switchMicrophone } from '../calls/devices.js';

function setChecked(id, checked) {
  const box = $(id);
  if (box) box.checked = checked;
}

// Only a device the list holds is selected; an absent one leaves the list as it is.
function selectIfListed(id, deviceId) {
  const select = $(id);
  if (!select || !deviceId) return;
  if ([...select.options].some((o) => o.value === deviceId)) select.value = deviceId;
}

/**
 * Selects the stored microphone and output device in their lists, where the
 * lists hold them; during a call the microphone list shows the call's device.
 */
export function selectStoredDevices() {
  const used = inCallMicrophone();
  if (used === '') {
    const mic = $('settings-mic');
    if (mic && mic.options.length > 0) mic.value = '';
  } else {
    selectIfListed('settings-mic', used ?? lsGet(KEY_MIC_DEVICE));
  }
  selectIfListed('settings-speaker', lsGet(KEY_OUTPUT_DEVICE));
}

/** Fills every control of the dialog from `state` and storage. */
export function loadSettingsIntoUI() {
  setChecked('settings-noise', state.noiseEnabled);
  setChecked('settings-ptt-enabled', state.pttEnabled);
  setChecked('settings-sounds', state.soundsEnabled);
  const key = $('ptt-key-display');
  if (key) key.textContent = state.pttKey;
  setChecked('ptt-mode-toggle', state.pttMode === 'toggle');
  setChecked('ptt-mode-hold', state.pttMode !== 'toggle');
  show('ptt-settings-body', state.pttEnabled);
  selectStoredDevices();
}

/** The noise-suppression switch: stored at once; a running call rebuilds its chain on the listed microphone. */
export async function setNoiseEnabled(enabled) {
  state.noiseEnabled = enabled;
  lsSet(KEY_NOISE, enabled ? 'true' : 'false');
  if (state.isInCall) await switchMicrophone($('settings-mic')?.value ?? '');
}

/** The sounds switch: governs every sound cue from now on. */
export function setSoundsEnabled(enabled) {
  state.soundsEnabled = enabled;
  lsSet(KEY_SOUNDS, enabled ? 'true' : 'false');
}
