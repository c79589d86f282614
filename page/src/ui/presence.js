// The two presence lists: the online list of the home sidebar and the friend
// cards of the home view. The set of online users is the set of list items.
import { $ } from '../session/state.js';
import { makeAvatarEl } from './avatars.js';
import { element, show } from './dom.js';
import { findEntry } from './entries.js';

function buildUserItem(username) {
  const item = element('div', 'user-item');
  item.id = `user-${username}`;
  item.append(makeAvatarEl(username), element('span', 'uname', username));
  return item;
}

function buildFriendCard(username) {
  const card = element('div', 'friend-card');
  card.id = `fc-${username}`;
  const status = element('div', 'fc-status');
  status.append(element('span', 'status-dot online'), 'В сети');
  const info = element('div', 'fc-info');
  info.append(element('div', 'fc-name', username), status);
  card.append(makeAvatarEl(username, 'avatar lg'), info);
  return card;
}

function onlineCount() {
  const list = $('user-list');
  return list ? list.querySelectorAll('.user-item').length : 0;
}

function updateEmptyHint() {
  const empty = onlineCount() === 0;
  for (const id of ['empty-hint', 'home-empty']) show(id, empty);
}

function updateOnlineCount() {
  const text = String(onlineCount());
  for (const id of ['online-count', 'home-online-count']) {
    const el = $(id);
    if (el) el.textContent = text;
  }
}

/** Adds the user's two entries at the end of their lists, unless already listed. */
export function addUser(username) {
  if (findEntry('user-list', `user-${username}`)) return;
  $('user-list')?.appendChild(buildUserItem(username));
  $('friends-list')?.appendChild(buildFriendCard(username));
  updateEmptyHint();
  updateOnlineCount();
}

export function removeUser(username) {
  findEntry('user-list', `user-${username}`)?.remove();
  findEntry('friends-list', `fc-${username}`)?.remove();
  updateEmptyHint();
  updateOnlineCount();
}

/**
 * Replaces both lists with the given names, in order. The entries are built
 * off-document and added at once; a name given twice is listed once, as
 * adding it user by user would do.
 */
export function renderUsers(users) {
  const list = $('user-list');
  const cards = $('friends-list');
  list?.replaceChildren();
  cards?.replaceChildren();
  updateEmptyHint();
  const items = document.createDocumentFragment();
  const friendCards = document.createDocumentFragment();
  const listed = new Set();
  for (const username of users) {
    if (listed.has(username)) continue;
    listed.add(username);
    items.appendChild(buildUserItem(username));
    friendCards.appendChild(buildFriendCard(username));
  }
  list?.appendChild(items);
  cards?.appendChild(friendCards);
  updateEmptyHint();
  updateOnlineCount();
}
