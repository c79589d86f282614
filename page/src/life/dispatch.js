// The one dispatcher of incoming signaling messages. Each type's steps run in
// a fixed order; a message lacking a field that a step needs fails at that
// step (logged), and later messages are handled normally.
import { state } from '../session/state.js';
import { MessageFieldError, userName, userNames } from '../session/fields.js';
import { KEY_IN_CHANNEL, lsGet } from '../session/storage.js';
import { setOnline, setStatus } from '../session/outbox.js';
import { STATUS_ONLINE } from './connection.js';
import { endSession } from './ending.js';
import { addUser, removeUser, renderUsers } from '../ui/presence.js';
import { addChatHistory, addLiveChatMessage } from '../ui/chat.js';
import { playSound } from '../audio/sounds.js';
import { beginCall, joinChannel } from '../calls/call-lifecycle.js';
import { addChannelMember, memberEntry, participantTile, removeChannelMember, renderChannelMembers } from '../calls/channel.js';
import { closePeer, onRemoteIce, onRemoteScreenEnded, onRemoteSdp, openPeer } from '../calls/peer-mesh.js';

const TEXT_KICKED = 'Выполнен вход с другого устройства';

function description(value) {
  if (value === null || typeof value !== 'object') throw new MessageFieldError('sdp is not a description');
  return value;
}

function isChannelMember(name) {
  return memberEntry(name) !== null;
}

function shouldOpenPeer(name) {
  return state.isInCall && name !== state.username && !state.peers.has(name);
}

function showPeerMuteState(from, muted, deafened) {
  const tile = participantTile(from);
  if (!tile) return;
  const muteIcon = tile.querySelector('.pt-mute-icon');
  const deafIcon = tile.querySelector('.pt-deaf-icon');
  if (muteIcon) muteIcon.style.display = muted === true && deafened !== true ? '' : 'none';
  if (deafIcon) deafIcon.style.display = deafened === true ? '' : 'none';
}

// Descriptions (`sdp`, `offer`) may begin the call when a rejoin is under way.
async function acceptDescription(msg) {
  const from = userName(msg.from, 'from');
  if (from === state.username || !isChannelMember(from)) return;
  const sdp = description(msg.sdp);
  if (!state.isInCall) {
    if (!lsGet(KEY_IN_CHANNEL)) return;
    try {
      await beginCall();
    } catch {
      return; // the microphone was refused; the call Part has said so on the status line
    }
    if (!state.isInCall) return;
  }
  if (!state.peers.has(from)) openPeer(from);
  await onRemoteSdp(from, sdp);
}

const actions = {
  auth_ok() {
    state.authenticated = true;
    setOnline(true);
    setStatus(STATUS_ONLINE);
    if (lsGet(KEY_IN_CHANNEL) && !state.isInCall) {
      Promise.resolve().then(joinChannel).catch((err) => console.error('[call] rejoining failed:', err));
    }
  },
  auth_error() {
    endSession();
  },
  kicked() {
    endSession();
    // after the login screen is shown, because showing it empties this line
    const line = document.getElementById('login-error');
    if (line) line.textContent = TEXT_KICKED;
  },
  user_list(msg) {
    renderUsers(userNames(msg.users, 'users'));
    renderChannelMembers(msg.channel == null ? [] : userNames(msg.channel, 'channel'));
  },
  user_joined(msg) {
    addUser(userName(msg.username, 'username'));
  },
  user_left(msg) {
    const name = userName(msg.username, 'username');
    removeUser(name);
    removeChannelMember(name);
    closePeer(name);
  },
  'chat-history'(msg) {
    addChatHistory(msg.messages == null ? [] : msg.messages);
  },
  'chat-message'(msg) {
    addLiveChatMessage(msg);
  },
  'mute-status'(msg) {
    showPeerMuteState(userName(msg.from, 'from'), msg.muted, msg.deafened);
  },
  'channel-members'(msg) {
    for (const name of userNames(msg.users, 'users')) {
      addChannelMember(name);
      if (shouldOpenPeer(name)) openPeer(name);
    }
  },
  'channel-joined'(msg) {
    const name = userName(msg.username, 'username');
    addChannelMember(name);
    playSound('join');
    if (shouldOpenPeer(name)) openPeer(name);
  },
  'channel-left'(msg) {
    const name = userName(msg.username, 'username');
    removeChannelMember(name);
    closePeer(name);
    playSound('leave');
  },
  sdp: acceptDescription,
  offer: acceptDescription,
  async answer(msg) {
    const from = userName(msg.from, 'from');
    if (!state.peers.has(from)) return;
    await onRemoteSdp(from, description(msg.sdp));
  },
  async ice(msg) {
    const from = userName(msg.from, 'from');
    if (msg.candidate == null || !state.peers.has(from)) return;
    await onRemoteIce(from, msg.candidate);
  },
  'screen-ended'(msg) {
    const from = userName(msg.from, 'from');
    // The own share ends only here, never by a message (one from another
    // session of the same account included).
    if (from !== state.username) onRemoteScreenEnded(from);
  },
  pong() {},
};

/**
 * Runs the action for one parsed frame. Not awaited by the socket; resolves
 * when the action's last awaited step has completed. Never rejects.
 */
export async function handleMessage(msg) {
  if (msg === null || typeof msg !== 'object') return;
  const type = msg.type;
  if (typeof type !== 'string' || !Object.hasOwn(actions, type)) return;
  try {
    await actions[type](msg);
  } catch (err) {
    console.error(`[ws] handling "${type}" failed:`, err instanceof MessageFieldError ? err.message : err);
  }
}
