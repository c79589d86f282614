// The call: joining the voice channel opens the microphone and its processing
// chain, shows the in-call controls and announces the join; leaving releases
// everything in a fixed order. A call survives a socket drop (the capture is
// kept and reused by the rejoin) and, through the in-channel flag, a restart.
import { $, state } from '../session/state.js';
import { send, setStatus } from '../session/outbox.js';
import { KEY_IN_CHANNEL, lsRemove, lsSet } from '../session/storage.js';
import { setView } from '../ui/views.js';
import { applyNoiseSuppression, destroyNoise } from '../audio/chain.js';
import { startVAD, stopAllVAD } from '../audio/vad.js';
import { hideScreenView } from '../screen/viewer.js';
import { hideSourcePicker } from '../screen/picker.js';
import { dropScreenShare, stopScreenShare } from '../screen/share.js';
import { addChannelMember, removeChannelMember } from './channel.js';
import {
  applyMuteToCapture,
  callEpoch,
  captureMatches,
  endCallEpoch,
  hasLiveAudio,
  micConstraints,
  noteCapture,
  watchCapture,
} from './capture.js';
import { chosenMicrophone, loadAudioDevices, switchMicrophone } from './devices.js';
import { setMuted, updateDeafenUI, updateMuteUI } from './mute-deafen.js';
import { closePeer } from './peer-mesh.js';
import { allPeerAudioElements } from '../audio/peer-elements.js';
import { stopStream } from '../audio/streams.js';
import { show } from '../ui/dom.js';

const TEXT_IN_CHANNEL = 'В канале';
export const TEXT_NO_MICROPHONE = 'Нет доступа к микрофону';
const TEXT_CONNECTED = 'Подключено';

class CallStartCancelled extends Error {}

// The session ended (logout, kicked, refused token) while the start waited:
// the socket is gone for good, so nothing may stay captured.
function sessionEnded() {
  return state.ws === null;
}

// Authenticated: the socket is open and the server accepted its token.
function socketAuthenticated() {
  const ws = state.ws;
  return Boolean(ws && ws.readyState === WebSocket.OPEN && state.authenticated);
}

// Resolves to the capture and the device it was opened on.
async function openMicrophone() {
  const { deviceId, stored } = chosenMicrophone();
  try {
    return { capture: await navigator.mediaDevices.getUserMedia(micConstraints(deviceId)), deviceId };
  } catch (err) {
    // A remembered device that is gone must not keep the member out of every call.
    if (stored && (err?.name === 'OverconstrainedError' || err?.name === 'NotFoundError')) {
      console.warn('[call] the stored microphone is not available; using the default one');
      return { capture: await navigator.mediaDevices.getUserMedia(micConstraints('')), deviceId: '' };
    }
    throw err;
  }
}

async function startCall() {
  const epoch = callEpoch();
  const checkStillWanted = () => {
    if (epoch !== callEpoch()) throw new CallStartCancelled('the call was left or its session ended while it was starting');
    if (sessionEnded()) {
      teardownCall();
      throw new CallStartCancelled('the session ended while the call was starting');
    }
  };

  // The device lists need only the granted capture, not the chain: they load
  // while the chain is built (after a drop, right away).
  let devicesLoaded = null;
  // A microphone or noise suppression chosen while the call was suspended:
  // switched in once the call is back, before any peer has the old track.
  let switchTo = null;
  if (hasLiveAudio(state.rawStream)) {
    // After a drop: the capture and the chain built for it are still in place.
    console.log('[call] reusing existing mic stream after reconnect');
    const { deviceId } = chosenMicrophone();
    if (!captureMatches(deviceId)) switchTo = deviceId;
    devicesLoaded = loadAudioDevices();
  } else {
    stopStream(state.rawStream);
    stopStream(state.localStream);
    destroyNoise();
    state.rawStream = null;
    state.localStream = null;
    let capture;
    let deviceId;
    try {
      ({ capture, deviceId } = await openMicrophone());
    } catch (err) {
      console.error('[call] getUserMedia failed:', err);
      setStatus(TEXT_NO_MICROPHONE);
      throw err;
    }
    if (epoch !== callEpoch() || sessionEnded()) {
      stopStream(capture);
      checkStillWanted();
    }
    state.rawStream = capture;
    noteCapture(deviceId);
    watchCapture(capture);
    // A rejoin whose old capture ended keeps the mute state on the new one.
    if (state.isMuted) applyMuteToCapture(capture);
    devicesLoaded = loadAudioDevices();
    const processed = await applyNoiseSuppression(capture);
    if (state.rawStream === capture) state.localStream = processed;
    checkStillWanted();
  }

  if (state.pttEnabled) setMuted(true, { sound: false });
  await devicesLoaded;
  checkStillWanted();

  state.isInCall = true;
  if (switchTo !== null) {
    await switchMicrophone(switchTo);
    checkStillWanted();
  }
  lsSet(KEY_IN_CHANNEL, '1');
  show('voice-bar', true);
  show('footer-mute-btn', true);
  setView('voice');
  $('ch-voice-join')?.classList.add('active');
  setStatus(TEXT_IN_CHANNEL);
  addChannelMember(state.username);
  startVAD(state.username, state.rawStream);
}

// The start and the join under way, each with the call epoch it began in: one
// from an epoch that has ended (a left call, an ended session) is never shared.
let starting = null;
let joining = null;

function shared(current, epoch, run) {
  if (current && current.epoch === epoch) return current;
  const entry = { epoch, promise: null };
  entry.promise = run().finally(() => {
    if (starting === entry) starting = null;
    if (joining === entry) joining = null;
  });
  return entry;
}

/**
 * Enters the call: opens (or, after a drop, reuses) the microphone and shows
 * the call. A start made while another is running waits for that one and
 * completes or fails with it. Rejects when the microphone cannot be opened.
 */
export function beginCall() {
  if (state.isInCall) return Promise.resolve();
  starting = shared(starting, callEpoch(), startCall);
  return starting.promise;
}

/**
 * Begins the call, then announces the join; nothing is sent when the call
 * cannot begin. A join made while another is under way (a double click, a
 * rejoin) is that same join: one capture, one announcement.
 */
export function joinChannel() {
  joining = shared(joining, callEpoch(), join);
  return joining.promise;
}

/** Ends every call start still under way: each stops at its next step and keeps nothing. */
export function endCallStarts() {
  endCallEpoch();
}

async function join() {
  try {
    await beginCall();
  } catch (err) {
    if (err instanceof CallStartCancelled) console.log('[call]', err.message);
    return;
  }
  if (!state.isInCall) return;
  if (!socketAuthenticated()) {
    // The join would be lost: the call waits, suspended, for the next auth_ok,
    // which rejoins on this capture.
    state.isInCall = false;
    console.log('[call] not connected; the join follows the next authentication');
    return;
  }
  send({ type: 'join-channel' });
}

/** Releases every media object of the call, in a fixed order, and shows the server view. */
function teardownCall() {
  endCallEpoch();
  stopStream(state.rawStream);
  stopStream(state.localStream);
  state.rawStream = null;
  state.localStream = null;
  destroyNoise();
  for (const el of allPeerAudioElements()) {
    el.srcObject = null;
    el.remove();
  }
  state.isInCall = false;
  state.isMuted = false;
  state.isDeafened = false;
  show('voice-bar', false);
  show('footer-mute-btn', false);
  // No mute state is sent: the peers are already closed.
  updateMuteUI();
  updateDeafenUI();
  stopScreenShare();
  hideSourcePicker();
  hideScreenView();
  stopAllVAD();
  lsRemove(KEY_IN_CHANNEL);
  $('ch-voice-join')?.classList.remove('active');
  if (state.username) removeChannelMember(state.username);
  setStatus(TEXT_CONNECTED);
  setView('server');
}

/** Leaves the voice channel: announces it, ends a screen share, closes every peer, tears the call down. */
export function leaveChannel() {
  send({ type: 'leave-channel' });
  stopScreenShare();
  for (const name of [...state.peers.keys()]) closePeer(name);
  teardownCall();
}

/**
 * A drop of the socket: the peers, their audio, the speaking detection and
 * the own share go (there is nobody left to send it to); the microphone, its
 * processing chain, mute and deafen, the voice bar and the in-channel flag
 * stay, so that the next auth_ok rejoins on the same capture.
 */
export function suspendCall() {
  if (!state.isInCall) return;
  for (const name of [...state.peers.keys()]) {
    try {
      closePeer(name);
    } catch (err) {
      console.error('[call] closing peer after drop failed:', name, err);
    }
  }
  try {
    dropScreenShare();
    stopAllVAD();
  } catch (err) {
    console.error('[call] suspending the call failed:', err);
  }
  state.isInCall = false;
}
