// One WebRTC connection per remote member of the call, negotiated with the
// perfect-negotiation pattern: the side whose name sorts later is polite and
// gives way when both offer at once. Each remote audio stream plays through
// its own hidden audio element; remote video goes to the screen viewer.
import { state } from '../session/state.js';
import { send } from '../session/outbox.js';
import { startVAD, stopVAD, _vad } from '../audio/vad.js';
import {
  _peerScreenStreams,
  forgetPeerScreen,
  registerScreen,
  removeScreenWithSwitching,
  updateScreenVolumeSlider,
} from '../screen/viewer.js';
import { iceConfig, isPolite } from './ice-config.js';
import { preferRedundantAudio } from './codecs.js';
import { showConnectionState } from './connection-badge.js';
import { audioElementId, audioElementsOf } from '../audio/peer-elements.js';
import { storedVolume } from './volume.js';

const tag = (name) => `[webrtc:${name}]`;

// A member sends at most its microphone and one screen's sound.
const MAX_AUDIO_STREAMS = 2;

// A handler of a connection that has since been closed or replaced acts no more.
function isCurrent(name, pc) {
  return state.peers.get(name) === pc;
}

/**
 * Plays a remote stream through its own hidden audio element (reused when the
 * stream comes again). A stream beyond what a member can send is refused:
 * nothing is played. Returns whether the stream plays.
 */
function connectPeerAudio(peerName, stream) {
  const id = audioElementId(peerName, stream.id);
  // Taken only when it really is this user's element: a crafted stream id must
  // not let one user's stream land in another user's element.
  const elements = audioElementsOf(peerName);
  let el = elements.find((a) => a.id === id);
  if (!el) {
    if (elements.length >= MAX_AUDIO_STREAMS) {
      console.warn(`${tag(peerName)} refused audio stream ${stream.id}: a member sends at most ${MAX_AUDIO_STREAMS}`);
      return false;
    }
    el = document.createElement('audio');
    el.id = id;
    el.autoplay = true;
    el.dataset.peer = peerName;
    document.body.appendChild(el);
  }
  el.srcObject = stream;
  el.muted = state.isDeafened;
  el.volume = storedVolume(peerName);
  if (typeof el.setSinkId === 'function' && state.outputDevice) el.setSinkId(state.outputDevice).catch(() => {});
  el.play().catch((err) => console.warn('[audio] play():', err));
  // The screen slider reads the element of the shown screen's sound, which may only now exist.
  updateScreenVolumeSlider();
  return true;
}

function removePeerAudio(peerName) {
  for (const el of audioElementsOf(peerName)) {
    el.srcObject = null;
    el.remove();
  }
}

// The newest video track of each peer is its screen: {pc, track, stream,
// watch}. An older track's end must not remove the screen a newer one brought.
const screens = new Map();

const SCREEN_RESUME_POLL_MS = 250;
// Polls after a removal before frames are counted: frames of the ended share
// still on their way must not bring it back.
const SCREEN_RESUME_SETTLE_POLLS = 4;

function isScreenTrack(name, screen) {
  return isCurrent(name, screen.pc) && screens.get(name) === screen && screen.track.readyState !== 'ended';
}

// Frames as they come off the network, not as they are decoded: a loaded
// machine can still be decoding an ended share's last frames seconds later,
// but nothing more arrives once the sender has stopped.
async function framesReceived(pc, track) {
  const receiver = pc.getReceivers().find((r) => r.track === track);
  if (!receiver) return null;
  for (const report of (await receiver.getStats()).values()) {
    if (report.type === 'inbound-rtp') return report.framesReceived ?? null;
  }
  return null;
}

function stopResumeWatch(screen) {
  if (!screen?.watch) return;
  clearTimeout(screen.watch.timer);
  screen.watch = null;
}

function showScreenAgain(name, screen) {
  stopResumeWatch(screen);
  if (!isScreenTrack(name, screen) || _peerScreenStreams.has(name)) return;
  registerScreen(name, screen.stream, name);
}

// A second share over this connection reuses the sender, so no new track
// arrives: the old one resumes. When the first share ended by its track's
// mute, the resumption is an `unmute`. When it ended by `screen-ended`, the
// track may never have been muted, and only frames arriving again show that
// the screen is back: they are counted while the screen is paused so (not
// shown, its track neither muted nor ended), from a baseline taken once the
// removal has settled. Nothing runs while no screen is paused.
function watchPausedScreen(name, screen) {
  if (screen.watch || !isScreenTrack(name, screen) || screen.track.muted) return;
  const watch = { timer: null, polls: 0, baseline: null };
  screen.watch = watch;
  const poll = async () => {
    if (screen.watch !== watch) return;
    if (!isScreenTrack(name, screen) || _peerScreenStreams.has(name) || screen.track.muted) {
      stopResumeWatch(screen);
      return;
    }
    if (++watch.polls >= SCREEN_RESUME_SETTLE_POLLS) {
      const frames = await framesReceived(screen.pc, screen.track).catch(() => null);
      if (screen.watch !== watch) return;
      if (watch.baseline === null) watch.baseline = frames;
      else if (frames !== null && frames > watch.baseline) {
        showScreenAgain(name, screen);
        return;
      }
    }
    watch.timer = setTimeout(poll, SCREEN_RESUME_POLL_MS);
  };
  watch.timer = setTimeout(poll, SCREEN_RESUME_POLL_MS);
}

function onRemoteVideo(name, pc, track, stream) {
  if (track.readyState === 'ended') return;
  stopResumeWatch(screens.get(name));
  const screen = { pc, track, stream, watch: null };
  screens.set(name, screen);
  registerScreen(name, stream, name);
  // A remote track whose sender stopped may report only `mute`, never `ended`.
  const end = () => {
    stopResumeWatch(screen);
    if (screens.get(name) === screen) removeScreenWithSwitching(name);
  };
  track.addEventListener('ended', end);
  // A track arrives muted and unmutes with its first frame, which on a loaded
  // machine may come after its share has already ended: only an unmute that
  // follows a mute seen here is a resumption.
  let mutedSince = false;
  track.addEventListener('mute', () => {
    mutedSince = true;
    end();
  });
  track.addEventListener('unmute', () => {
    if (!mutedSince) return;
    mutedSince = false;
    showScreenAgain(name, screen);
  });
}

// A removed remote track may report no `mute` at all: one removed before its
// first frame is still muted from its arrival. Once a description is
// applied, a screen whose transceiver no longer receives is gone.
function dropUnreceivedScreen(name, pc) {
  const screen = screens.get(name);
  if (!screen || !isCurrent(name, pc)) return;
  const transceiver = pc.getTransceivers().find((t) => t.receiver.track === screen.track);
  const direction = transceiver?.currentDirection;
  if (direction === 'recvonly' || direction === 'sendrecv') return;
  console.log(`${tag(name)} the screen's video track is no longer received`);
  stopResumeWatch(screen);
  screens.delete(name);
  removeScreenWithSwitching(name);
}

// Per connection: the own offer under way, the tail of the remote
// descriptions being applied one after another, and whether a remote offer
// is being taken right now.
const offerAttempts = new WeakMap();
const remoteApplies = new WeakMap();
const takingRemoteOffer = new WeakSet();
const localCandidateSeen = new WeakSet();

const ROLLBACK_GATHERING_WAIT_MS = 1500;

// Resolves once the connection has gathered a first local candidate (or
// finished gathering), at the latest after `ms`. Chromium's gathering can
// stall for good when an offer is rolled back just as its gathering starts:
// the answer that follows then never produces a candidate.
function gatheringUnderWay(pc, ms = ROLLBACK_GATHERING_WAIT_MS) {
  if (localCandidateSeen.has(pc) || pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      pc.removeEventListener('icecandidate', done);
      pc.removeEventListener('icegatheringstatechange', onState);
      resolve();
    };
    const onState = () => {
      if (pc.iceGatheringState === 'complete') done();
    };
    const timer = setTimeout(done, ms);
    pc.addEventListener('icecandidate', done);
    pc.addEventListener('icegatheringstatechange', onState);
  });
}

async function makeOffer(name, pc, meta) {
  meta.makingOffer = true;
  try {
    preferRedundantAudio(pc, tag(name));
    const offer = await pc.createOffer();
    // The peer's offer is being taken (or already was): its answer negotiates this pair.
    if (pc.signalingState !== 'stable' || takingRemoteOffer.has(pc) || !isCurrent(name, pc)) return;
    await pc.setLocalDescription(offer);
    if (!isCurrent(name, pc)) return;
    send({ type: 'sdp', to: name, sdp: pc.localDescription });
  } catch (err) {
    if (isCurrent(name, pc)) console.error(`${tag(name)} negotiation error:`, err);
  } finally {
    meta.makingOffer = false;
  }
}

function attachHandlers(name, pc, meta) {
  pc.onnegotiationneeded = () => {
    const attempt = makeOffer(name, pc, meta);
    offerAttempts.set(pc, attempt);
    return attempt;
  };
  pc.onicecandidate = ({ candidate }) => {
    // The end of gathering carries no candidate and is not sent.
    if (!candidate) return;
    localCandidateSeen.add(pc);
    if (isCurrent(name, pc)) send({ type: 'ice', to: name, candidate: candidate.toJSON() });
  };
  pc.ontrack = (event) => {
    if (!isCurrent(name, pc)) return;
    const track = event.track;
    const stream = event.streams[0] ?? new MediaStream([track]);
    console.log(`${tag(name)} received ${track.kind} track of stream ${stream.id}`);
    if (track.kind === 'audio') {
      // Detection follows the first audio stream (the microphone), not a later screen's sound.
      if (connectPeerAudio(name, stream) && !_vad.has(name)) startVAD(name, stream);
    } else if (track.kind === 'video') {
      onRemoteVideo(name, pc, track, stream);
    }
  };
  pc.onconnectionstatechange = () => {
    if (!isCurrent(name, pc)) return;
    const s = pc.connectionState;
    console.log(`${tag(name)} connection state ${s}`);
    if (s === 'connected') send({ type: 'mute-status', to: name, muted: state.isMuted, deafened: state.isDeafened });
    // A failed pair would stay silent until one of the two leaves. The side
    // that wins offer collisions restarts ICE, so only one restart offer is
    // made; the other side answers it like any offer.
    if (s === 'failed' && !meta.polite) {
      console.warn(`${tag(name)} connection failed, restarting ICE`);
      pc.restartIce();
    }
    showConnectionState(name, s);
  };
  pc.oniceconnectionstatechange = () => {
    console.log(`${tag(name)} ICE state ${pc.iceConnectionState}`);
  };
  pc.onicegatheringstatechange = () => {
    // Without a single local candidate (no usable network, and the relay
    // refusing the credentials or not there) the connection can never
    // connect, yet its state stays "new" for good, waiting for candidates
    // that cannot come: the badge shows the failure instead of nothing.
    if (pc.iceGatheringState !== 'complete' || localCandidateSeen.has(pc) || !isCurrent(name, pc)) return;
    console.warn(`${tag(name)} gathered no ICE candidates: no path to this peer`);
    showConnectionState(name, 'failed');
  };
}

/** Opens the connection to one user and adds the microphone; nothing when one exists. */
export function openPeer(peerName) {
  if (state.peers.has(peerName)) return;
  const pc = new RTCPeerConnection(iceConfig());
  const meta = { makingOffer: false, ignoreOffer: false, polite: isPolite(state.username, peerName) };
  state.peers.set(peerName, pc);
  state.peerMeta.set(peerName, meta);
  attachHandlers(peerName, pc, meta);
  const stream = state.localStream ?? state.rawStream;
  if (!stream) {
    console.warn(`${tag(peerName)} openPeer: no stream!`);
    return;
  }
  for (const track of stream.getTracks()) {
    pc.addTrack(track, stream);
    console.log(`${tag(peerName)} added local ${track.kind} track`);
  }
}

// A peer may only hand us an offer or an answer; anything else (a "rollback"
// in particular) would let it drive our connection's state.
function checkedDescription(sdp) {
  if (!sdp || (sdp.type !== 'offer' && sdp.type !== 'answer') || typeof sdp.sdp !== 'string') {
    throw new TypeError('not an offer or answer with SDP text');
  }
  return { type: sdp.type, sdp: sdp.sdp };
}

async function applyRemoteDescription(peerName, pc, meta, sdp) {
  try {
    const description = checkedDescription(sdp);
    const isOffer = description.type === 'offer';
    const collision = isOffer && (meta.makingOffer || pc.signalingState !== 'stable');
    meta.ignoreOffer = !meta.polite && collision;
    if (meta.ignoreOffer) {
      console.log(`${tag(peerName)} ignored a colliding offer`);
      return;
    }
    if (isOffer) {
      takingRemoteOffer.add(pc);
      // The own offer under way is let finish first (it is either given up or
      // set), so that the peer's offer is applied to a settled state: an offer
      // set while the peer's offer waited in the connection's queue leaves
      // Chromium gathering no candidates at all.
      if (meta.makingOffer) await offerAttempts.get(pc);
      if (pc.signalingState === 'have-local-offer') {
        await gatheringUnderWay(pc);
        console.log(`${tag(peerName)} rolling back own offer`);
        await Promise.all([pc.setLocalDescription({ type: 'rollback' }), pc.setRemoteDescription(description)]);
      } else {
        await pc.setRemoteDescription(description);
      }
      preferRedundantAudio(pc, tag(peerName));
      await pc.setLocalDescription(await pc.createAnswer());
      if (!isCurrent(peerName, pc)) return;
      send({ type: 'sdp', to: peerName, sdp: pc.localDescription });
    } else {
      await pc.setRemoteDescription(description);
    }
    dropUnreceivedScreen(peerName, pc);
  } catch (err) {
    // A peer closed meanwhile (it left, or the socket dropped) is no error of the negotiation.
    if (isCurrent(peerName, pc)) console.error(`${tag(peerName)} onRemoteSdp error:`, err);
  } finally {
    takingRemoteOffer.delete(pc);
  }
}

/**
 * Applies a remote description by the negotiation flags; an accepted offer is
 * answered. Descriptions of one peer are applied in arrival order.
 */
export function onRemoteSdp(peerName, sdp) {
  const pc = state.peers.get(peerName);
  const meta = state.peerMeta.get(peerName);
  if (!pc || !meta) return Promise.resolve();
  const previous = remoteApplies.get(pc) ?? Promise.resolve();
  const applied = previous.then(() => applyRemoteDescription(peerName, pc, meta, sdp));
  remoteApplies.set(pc, applied);
  return applied;
}

/**
 * Adds a remote candidate once the descriptions received before it are
 * applied; those of an offer that was dropped fail silently.
 */
export async function onRemoteIce(peerName, candidate) {
  const pc = state.peers.get(peerName);
  if (!pc) return;
  await remoteApplies.get(pc);
  // Taken when the candidate is handled: the next description (the answer
  // that follows a dropped offer) may clear the flag before this one fails.
  const ofDroppedOffer = state.peerMeta.get(peerName)?.ignoreOffer === true;
  try {
    await pc.addIceCandidate(candidate);
  } catch (err) {
    if (!ofDroppedOffer && !state.peerMeta.get(peerName)?.ignoreOffer && isCurrent(peerName, pc)) {
      console.error(`${tag(peerName)} ice error:`, err);
    }
  }
}

/** Closes one user's connection with its audio, speaking detection and registered screen. */
export function closePeer(peerName) {
  const pc = state.peers.get(peerName);
  state.peers.delete(peerName);
  state.peerMeta.delete(peerName);
  if (pc) {
    try {
      pc.close();
    } catch {
      // already closed
    }
  }
  removePeerAudio(peerName);
  stopVAD(peerName);
  stopResumeWatch(screens.get(peerName));
  screens.delete(peerName);
  forgetPeerScreen(peerName);
}

/**
 * A peer's `screen-ended`: its screen goes once the descriptions that came
 * before the message are applied, so a track those bring cannot undo it.
 */
export function onRemoteScreenEnded(peerName) {
  const pc = state.peers.get(peerName);
  const end = () => {
    removeScreenWithSwitching(peerName);
    const screen = screens.get(peerName);
    if (screen) watchPausedScreen(peerName, screen);
  };
  if (!pc) {
    removeScreenWithSwitching(peerName);
    return Promise.resolve();
  }
  return (remoteApplies.get(pc) ?? Promise.resolve()).then(end);
}
