// The global text chat, shown in two places at once: the chat view and the
// voice view's chat panel. Also the unread count and its two badges.
import { $, state } from '../session/state.js';
import { send } from '../session/outbox.js';
import { onViewShown } from './views.js';
import { playSound } from '../audio/sounds.js';
import { makeAvatarEl } from './avatars.js';
import { element } from './dom.js';
import { MessageFieldError } from '../session/fields.js';

const CHAT_CONTAINERS = ['global-chat-messages', 'chat-messages'];

const timeFormat = new Intl.DateTimeFormat('ru', { hour: '2-digit', minute: '2-digit', hour12: false });

/** Local time of a millisecond time stamp as "HH:MM"; empty for a value that is not a time. */
export function formatChatTime(ts) {
  const date = new Date(ts);
  return Number.isNaN(date.getTime()) ? '' : timeFormat.format(date);
}

function buildMessage(from, text, time) {
  const header = element('div', 'chat-msg-header');
  header.append(element('span', 'chat-msg-author', from), element('span', 'chat-msg-time', time));
  const body = element('div', 'chat-msg-body');
  body.append(header, element('div', 'chat-msg-text', text));
  const group = element('div', 'chat-msg-group');
  group.append(makeAvatarEl(from, 'avatar chat-msg-av'), body);
  return group;
}

// Keeps the newest message in view whatever the reader had scrolled to.
function scrollToEnd(container) {
  container.scrollTop = container.scrollHeight;
}

/** Renders one message at the end of one container and scrolls it to its end. */
function appendChatToEl(container, from, text, ts) {
  if (!container) return;
  container.appendChild(buildMessage(from, text, formatChatTime(ts)));
  scrollToEnd(container);
}

/** Writes the unread number into both badges; shown only when above 0. */
function updateChatBadge(n) {
  for (const id of ['chat-badge', 'chat-badge-sidebar']) {
    const badge = $(id);
    if (!badge) continue;
    badge.textContent = String(n);
    badge.style.display = n > 0 ? '' : 'none';
  }
}

/** Renders a message into both chat views and counts it as unread unless it is history or the chat view is shown. */
function appendBothChats(from, text, ts, isHistory) {
  for (const id of CHAT_CONTAINERS) appendChatToEl($(id), from, text, ts);
  if (!isHistory && state.view !== 'chat') {
    state.chatUnread += 1;
    updateChatBadge(state.chatUnread);
  }
}

function isChatMessage(msg) {
  return msg !== null && typeof msg === 'object' && typeof msg.from === 'string' && msg.from !== '' && typeof msg.text === 'string';
}

/**
 * Adds a history batch to both views: never unread, never a cue. The batch is
 * built off-document and each container scrolled once, which leaves the same
 * result as adding the messages one by one without a layout per message.
 */
export function addChatHistory(messages) {
  if (!Array.isArray(messages)) throw new MessageFieldError('messages is not an array');
  const valid = [];
  for (const m of messages) {
    if (isChatMessage(m)) valid.push(m);
    else console.error('[chat] history message without from or text skipped:', m);
  }
  for (const id of CHAT_CONTAINERS) {
    const container = $(id);
    if (!container) continue;
    const batch = document.createDocumentFragment();
    for (const m of valid) batch.appendChild(buildMessage(m.from, m.text, formatChatTime(m.ts)));
    container.appendChild(batch);
    scrollToEnd(container);
  }
}

/** A live message from another member: counted as unread outside the chat view; the cue plays while the panel is hidden. */
export function addLiveChatMessage(msg) {
  if (!isChatMessage(msg)) throw new MessageFieldError('from or text missing');
  appendBothChats(msg.from, msg.text, msg.ts, false);
  if ($('chat-panel')?.style.display === 'none') playSound('message');
}

function submitChat(event, input) {
  event.preventDefault();
  const text = input.value.trim();
  if (!text) return;
  send({ type: 'chat-message', text });
  appendBothChats(state.username, text, Date.now(), false);
  input.value = '';
  // Sending never changes the count: take the own message back out.
  state.chatUnread = Math.max(0, state.chatUnread - 1);
  updateChatBadge(state.chatUnread);
}

// Showing the chat view reads every message: the count goes, and the list
// shows its newest message once the view is laid out.
function onChatShown(view) {
  if (view !== 'chat') return;
  state.chatUnread = 0;
  updateChatBadge(0);
  setTimeout(() => {
    const list = $('global-chat-messages');
    if (list) list.scrollTop = list.scrollHeight;
  }, 0);
}

export function wireChatForms() {
  onViewShown(onChatShown);
  for (const [formId, inputId] of [
    ['global-chat-form', 'global-chat-input'],
    ['chat-form', 'chat-input'],
  ]) {
    const form = $(formId);
    const input = $(inputId);
    if (form && input) form.addEventListener('submit', (e) => submitChat(e, input));
  }
}
