// Wires the call's controls: the voice bar's mute and deafen buttons, the
// footer mute button, the push-to-talk keys and key capture, the device
// lists, the user context menu; shows speaking on the channel's tiles and
// entries, with the tiles' pulses on one grid of steps; makes a lost
// microphone replace itself, starts the ping-stats timer and hands the
// optional host bridge its callbacks. (The channel row and the end button
// are wired with the navigation.)
import { on } from '../ui/dom.js';
import { findSpeakersWith } from '../audio/vad.js';
import { speakerElements } from './channel.js';
import { alignSpeakingPulses } from './speaking-pulse.js';
import { startPingStats } from './connection-badge.js';
import { onCtxLocalMute, onCtxVolumeInput, onContextMenu, onDocumentClick } from './context-menu.js';
import { loadAudioDevices, onMicrophoneListChange, onSpeakerListChange } from './devices.js';
import { handleMicrophoneLoss } from './microphone-loss.js';
import { onFooterMuteButton, onMuteButton, toggleDeafen } from './mute-deafen.js';
import {
  connectHostBridge,
  onKeyDown,
  onKeyUp,
  onWindowBlur,
  setPushToTalkEnabled,
  setPushToTalkMode,
  startKeyCapture,
} from './push-to-talk.js';

const logFailure = (what) => (err) => console.error(`[call] ${what} failed:`, err);

export function wireCallControls() {
  on('mute-btn', 'click', onMuteButton);
  on('footer-mute-btn', 'click', onFooterMuteButton);
  on('deafen-btn', 'click', toggleDeafen);

  // Capture phase, so that the press ending a key capture reaches no other key handler.
  document.addEventListener('keydown', onKeyDown, true);
  document.addEventListener('keyup', onKeyUp, true);
  window.addEventListener('blur', onWindowBlur);
  on('ptt-key-capture', 'click', startKeyCapture);
  on('settings-ptt-enabled', 'change', (e) => setPushToTalkEnabled(e.target.checked));
  for (const id of ['ptt-mode-hold', 'ptt-mode-toggle']) {
    on(id, 'change', (e) => {
      if (e.target.checked) setPushToTalkMode(e.target.value);
    });
  }

  on('settings-mic', 'change', () => onMicrophoneListChange().catch(logFailure('microphone switch')));
  on('settings-speaker', 'change', () => onSpeakerListChange().catch(logFailure('output device')));
  on('settings-devices-refresh', 'click', () => loadAudioDevices().catch(logFailure('device refresh')));

  document.addEventListener('contextmenu', onContextMenu);
  document.addEventListener('click', onDocumentClick);
  on('ctx-vol', 'input', onCtxVolumeInput);
  on('ctx-local-mute', 'click', onCtxLocalMute);

  findSpeakersWith(speakerElements);
  alignSpeakingPulses();
  handleMicrophoneLoss();
  startPingStats();
  connectHostBridge();
}
