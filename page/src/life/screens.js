// The two screens: the main screen of the signed-in member and the login screen.
import { $, state } from '../session/state.js';
import { clearSession, loadSettingsFromStorage } from '../session/storage.js';
import { setView } from '../ui/views.js';
import { show } from '../ui/dom.js';
import { refreshAvatar } from '../ui/avatars.js';
import { closeSettings } from '../settings/dialog.js';

/** Shows the main screen for the signed-in member, on the home view. */
export function showMain() {
  show('login-screen', false);
  show('main-screen', true, 'flex');
  const name = state.username || '';
  for (const id of ['self-name', 'vbar-name']) {
    const el = $(id);
    if (el) el.textContent = name;
  }
  if (name) {
    refreshAvatar($('self-avatar'), name);
    refreshAvatar($('vbar-avatar'), name);
  }
  loadSettingsFromStorage();
  setView('home');
}

/** Shows the login screen and clears the stored session; the login field keeps its text. */
export function showLogin() {
  clearSession();
  // The dialog lies over both screens; a session ended while it was open must not leave it there.
  closeSettings();
  show('main-screen', false);
  show('login-screen', true, 'flex');
  const error = $('login-error');
  if (error) error.textContent = '';
  const password = $('password-input');
  if (password) password.value = '';
}
