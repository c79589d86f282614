// Wires the share button, the source picker and the viewer's buttons.
import { $, state } from '../session/state.js';
import { DEFAULT_RESOLUTION, isShareStarting, startScreenShare, stopScreenShare } from './share.js';
import { hideSourcePicker, showSourcePicker } from './picker.js';
import {
  activeScreenPeer,
  fullscreenScreenView,
  hideScreenView,
  minimizeScreenView,
  onScreenVolumeInput,
  restoreScreenView,
} from './viewer.js';
import { on } from '../ui/dom.js';

// While a share is starting the button waits for it: a second picker could start a second capture.
function onShareButton() {
  if (!state.isInCall || isShareStarting()) return;
  if ($('screen-btn')?.classList.contains('vc-streaming')) stopScreenShare();
  else showSourcePicker();
}

function onPickerConfirm() {
  hideSourcePicker();
  startScreenShare($('picker-res')?.value || DEFAULT_RESOLUTION).catch((err) => console.error('[screen] share failed:', err));
}

// Closing the own share ends it; closing a peer's screen only hides it.
function onCloseButton() {
  if (activeScreenPeer() !== null && activeScreenPeer() === state.username) stopScreenShare();
  else hideScreenView();
}

export function wireScreenControls() {
  on('screen-btn', 'click', onShareButton);
  on('picker-confirm', 'click', onPickerConfirm);
  on('picker-cancel', 'click', hideSourcePicker);
  on('screen-minimize-btn', 'click', minimizeScreenView);
  on('screen-restore-btn', 'click', restoreScreenView);
  on('screen-fullscreen-btn', 'click', fullscreenScreenView);
  on('screen-close-btn', 'click', onCloseButton);
  on('screen-vol-slider', 'input', onScreenVolumeInput);
}
