// The voice channel's membership as every signed-in client shows it: the
// member entries under the voice-channel row and the participant tiles of the
// voice view. Entries follow channel membership, not peer connections.
import { $ } from '../session/state.js';
import { element, show } from '../ui/dom.js';
import { findEntry } from '../ui/entries.js';
import { makeAvatarEl } from '../ui/avatars.js';
import { TILE_HEADPHONES_OFF_ICON, TILE_MIC_OFF_ICON } from './glyphs.js';
import { setUserVolumeFromSlider, sliderValueFor, storedVolume } from './volume.js';

/** The member entry `ch-<name>` in the channel list, or null (never an unrelated element with that id). */
export function memberEntry(name) {
  return findEntry('channel-list', `ch-${name}`);
}

/** The participant tile `pt-<name>` in the grid, or null. */
export function participantTile(name) {
  return findEntry('participant-grid', `pt-${name}`);
}

/** The member's tile and channel entry, each or null: the elements that show them speaking. */
export function speakerElements(name) {
  return { tile: participantTile(name), entry: memberEntry(name) };
}

function buildMemberEntry(name) {
  const entry = element('div', 'ch-member-item');
  entry.id = `ch-${name}`;
  entry.appendChild(makeAvatarEl(name, 'avatar ch-av'));
  const label = element('span', 'uname', name);
  label.style.fontSize = '13px';
  entry.appendChild(label);
  return entry;
}

// Each constant drawing is parsed once per page; every tile gets a copy, so a
// member joining costs no markup parsing.
const parsedGlyphs = new Map();
function glyph(svg) {
  let template = parsedGlyphs.get(svg);
  if (!template) {
    template = document.createElement('template');
    template.innerHTML = svg; // a constant drawing, never user text
    parsedGlyphs.set(svg, template);
  }
  return template.content.cloneNode(true);
}

function statusIcon(className, title, svg) {
  const icon = element('span', className);
  icon.title = title;
  icon.appendChild(glyph(svg));
  icon.style.display = 'none';
  return icon;
}

function buildParticipantTile(name) {
  const tile = element('div', 'participant-tile');
  tile.id = `pt-${name}`;
  tile.appendChild(makeAvatarEl(name, 'pt-avatar'));
  tile.appendChild(element('div', 'pt-name', name));
  tile.appendChild(element('div', 'pt-conn'));
  const status = element('div', 'pt-status');
  status.appendChild(statusIcon('pt-mute-icon', 'Микрофон выключен', TILE_MIC_OFF_ICON));
  status.appendChild(statusIcon('pt-deaf-icon', 'Заглушил всё', TILE_HEADPHONES_OFF_ICON));
  tile.appendChild(status);
  const volumeWrap = element('div', 'pt-volume-wrap');
  const volumeLabel = element('span', 'pt-volume-label', '🔊');
  volumeLabel.setAttribute('aria-hidden', 'true');
  const slider = element('input', 'pt-volume');
  slider.type = 'range';
  slider.setAttribute('aria-label', `Громкость: ${name}`);
  slider.min = '0';
  slider.max = '100';
  slider.value = String(sliderValueFor(storedVolume(name)));
  slider.addEventListener('input', () => setUserVolumeFromSlider(name, slider.value));
  volumeWrap.append(volumeLabel, slider);
  tile.appendChild(volumeWrap);
  return tile;
}

function updateChannelCount() {
  const list = $('channel-list');
  const count = $('channel-count');
  if (count) count.textContent = String(list ? list.children.length : 0);
}

/** Shows a member: an entry in the sidebar list and a tile in the grid, each only once. */
export function addChannelMember(username) {
  const list = $('channel-list');
  if (list && !memberEntry(username)) {
    list.appendChild(buildMemberEntry(username));
    show('channel-empty', false);
    updateChannelCount();
  }
  const grid = $('participant-grid');
  if (grid && !participantTile(username)) grid.appendChild(buildParticipantTile(username));
}

export function removeChannelMember(username) {
  memberEntry(username)?.remove();
  participantTile(username)?.remove();
  const list = $('channel-list');
  if (!list || list.children.length === 0) show('channel-empty', true);
  updateChannelCount();
}

/**
 * Rebuilds the sidebar list from a snapshot of names. Tiles are only added:
 * a snapshot never removes one.
 */
export function renderChannelMembers(users) {
  $('channel-list')?.replaceChildren();
  for (const name of users) addChannelMember(name);
  const list = $('channel-list');
  if (!list || list.children.length === 0) show('channel-empty', true);
  updateChannelCount();
}
