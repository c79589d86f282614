// The settings dialog: a full-window overlay with four tabs. Every change is
// applied and stored at once, so closing discards nothing.
import { $ } from '../session/state.js';
import { on, show } from '../ui/dom.js';
import { loadAudioDevices } from '../calls/devices.js';
import { cancelKeyCapture } from '../calls/push-to-talk.js';
import { onAvatarFileChosen, refreshSettingsAvatar } from './avatar-upload.js';
import { loadSettingsIntoUI, selectStoredDevices, setNoiseEnabled, setSoundsEnabled } from './controls.js';
import { startInputMeter, stopInputMeter } from './input-meter.js';

const TABS = ['voice', 'ptt', 'profile', 'notifs'];

let currentTab = 'voice';

function isSettingsOpen() {
  return $('settings-overlay')?.style.display === 'flex';
}

// The meter measures only while its tab is on screen.
function followMeter() {
  if (isSettingsOpen() && currentTab === 'voice') startInputMeter();
  else stopInputMeter();
}

/** Shows one tab's pane and marks its button; the profile tab reloads its avatar preview. */
function selectTab(tab) {
  // A key capture belongs to its tab: armed elsewhere it would swallow the next key press.
  if (tab !== 'ptt') cancelKeyCapture();
  currentTab = tab;
  for (const button of document.querySelectorAll('.settings-tab')) button.classList.toggle('active', button.dataset.tab === tab);
  for (const t of TABS) show(`stab-${t}`, t === tab);
  if (tab === 'profile') refreshSettingsAvatar();
  followMeter();
}

// Refreshes the device lists, then selects the stored devices the lists now
// hold: the first refresh of a session finishes after the controls were filled.
function refreshDeviceLists() {
  loadAudioDevices()
    .then(() => {
      if (isSettingsOpen()) selectStoredDevices();
    })
    .catch((err) => console.warn('[devices]', err));
}

/** Opens the dialog on the last chosen tab with every control reloaded. */
function openSettings() {
  if (!$('settings-overlay')) return;
  show('settings-overlay', true, 'flex');
  $('main-screen')?.classList.add('behind-dialog');
  refreshDeviceLists();
  loadSettingsIntoUI();
  selectTab(currentTab);
}

export function closeSettings() {
  cancelKeyCapture();
  show('settings-overlay', false);
  $('main-screen')?.classList.remove('behind-dialog');
  followMeter();
}

// A press that ends a push-to-talk key capture is stopped before it gets
// here (capture phase), so it never also closes the dialog.
function onKeyDown(event) {
  if (event.key === 'Escape' && isSettingsOpen()) closeSettings();
}

export function wireSettings() {
  on('btn-settings', 'click', openSettings);
  on('settings-close-btn', 'click', closeSettings);
  document.addEventListener('keydown', onKeyDown);
  for (const button of document.querySelectorAll('.settings-tab')) {
    button.addEventListener('click', () => selectTab(button.dataset.tab));
  }
  on('settings-noise', 'change', (e) => {
    setNoiseEnabled(e.target.checked).catch((err) => console.error('[audio] noise suppression switch failed:', err));
  });
  on('settings-sounds', 'change', (e) => setSoundsEnabled(e.target.checked));
  on('avatar-upload-btn', 'click', () => $('avatar-file-input')?.click());
  on('avatar-file-input', 'change', (e) => onAvatarFileChosen(e.target));
  navigator.mediaDevices?.addEventListener('devicechange', () => {
    if (isSettingsOpen()) refreshDeviceLists();
  });
}
