// The user context menu: opened by a right-click on another member's tile or
// entry, it sets that member's playback volume and mutes them locally.
import { $, state } from '../session/state.js';
import { participantTile } from './channel.js';
import { show } from '../ui/dom.js';
import { isLocallyMuted, setUserVolumeFromSlider, storedVolume, toggleLocalMute } from './volume.js';

const MENU_WIDTH_ROOM = 200;
const MENU_HEIGHT_ROOM = 120;
const TEXT_LOCAL_MUTE = 'Заглушить локально';
const TEXT_LOCAL_UNMUTE = 'Разглушить локально';

let _ctxUser = null;

/** Where the menu goes: the point, pulled in so that 200 × 120 px stay inside the window; no lower bound. */
export function menuPosition(x, y, innerWidth, innerHeight) {
  return { left: Math.min(x, innerWidth - MENU_WIDTH_ROOM), top: Math.min(y, innerHeight - MENU_HEIGHT_ROOM) };
}

/** The user a right-click targets: the id of the nearest tile or member entry without its prefix. */
function userForTarget(target) {
  const start = target instanceof Element ? target : target?.parentElement;
  const holder = start?.closest('.participant-tile, .ch-member-item');
  if (!holder) return null;
  return holder.id.replace(/^(pt|ch)-/, '');
}

export function hideCtxMenu() {
  show('ctx-menu', false);
}

function showCtxMenu(username, x, y) {
  const menu = $('ctx-menu');
  if (!menu) return;
  _ctxUser = username;
  const title = $('ctx-username');
  if (title) title.textContent = username;
  const muted = isLocallyMuted(username);
  const shown = muted ? 0 : Math.round(storedVolume(username) * 100);
  const slider = $('ctx-vol');
  if (slider) slider.value = String(shown);
  const value = $('ctx-vol-val');
  if (value) value.textContent = `${shown}%`;
  const button = $('ctx-local-mute');
  if (button) button.textContent = muted ? TEXT_LOCAL_UNMUTE : TEXT_LOCAL_MUTE;
  const { left, top } = menuPosition(x, y, window.innerWidth, window.innerHeight);
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
  menu.style.display = '';
}

/** Document right-click: a menu for another member's tile or entry; elsewhere the menu closes. */
export function onContextMenu(event) {
  const name = userForTarget(event.target);
  if (name === null) {
    hideCtxMenu();
    return;
  }
  if (name === state.username) return;
  event.preventDefault();
  showCtxMenu(name, event.clientX, event.clientY);
}

/** Document click: a click outside the menu closes it (the target is kept for the next opening). */
export function onDocumentClick(event) {
  const menu = $('ctx-menu');
  if (menu && !(event.target instanceof Node && menu.contains(event.target))) hideCtxMenu();
}

export function onCtxVolumeInput() {
  if (_ctxUser === null) return;
  const value = $('ctx-vol')?.value ?? '100';
  const valueText = $('ctx-vol-val');
  if (valueText) valueText.textContent = `${value}%`;
  setUserVolumeFromSlider(_ctxUser, value);
  const tileSlider = participantTile(_ctxUser)?.querySelector('.pt-volume');
  if (tileSlider) tileSlider.value = value;
}

export function onCtxLocalMute() {
  if (_ctxUser === null) return;
  toggleLocalMute(_ctxUser);
  hideCtxMenu();
}
