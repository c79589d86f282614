// Sending the own screen, with its sound when the member chose to share it,
// to every peer of the call. The first share in a call adds a video sender
// (and a screen-sound sender) to each connection, which renegotiates; later
// shares hand their tracks to those senders, which renegotiates nothing.
import { $, state } from '../session/state.js';
import { send } from '../session/outbox.js';
import { stopStream } from '../audio/streams.js';
import { registerScreen, removeScreenWithSwitching, TEXT_OWN_SCREEN } from './viewer.js';

const RESOLUTIONS = {
  '720p30': { width: 1280, height: 720, frameRate: 30 },
  '1080p30': { width: 1920, height: 1080, frameRate: 30 },
  '1080p60': { width: 1920, height: 1080, frameRate: 60 },
  '1440p30': { width: 2560, height: 1440, frameRate: 30 },
};
export const DEFAULT_RESOLUTION = '1080p30';
const TEXT_SHARE_IDLE = 'Стрим';

let _screenStream = null;
let starting = false;

/** True while a share is being captured and handed to the peers. */
export function isShareStarting() {
  return starting;
}

/** The preset of a key; a key outside the table gets the default preset. */
function resolutionFor(resKey) {
  return Object.hasOwn(RESOLUTIONS, resKey) ? RESOLUTIONS[resKey] : RESOLUTIONS[DEFAULT_RESOLUTION];
}

/** Capture constraints of a preset: ideal, never exact, so any screen can be shared. */
function displayConstraints(preset) {
  return {
    video: { width: { ideal: preset.width }, height: { ideal: preset.height }, frameRate: { ideal: preset.frameRate } },
    audio: true,
  };
}

function showShareButton(sharing, label) {
  const button = $('screen-btn');
  if (button) button.classList.toggle('vc-streaming', sharing);
  const text = $('screen-label-btn');
  if (text) text.textContent = label;
}

// Per connection, the screen's senders and the stream the first share was
// sent with. The screen's sound joins that stream even when it comes with a
// later share, so the receiver finds the screen's video and sound together;
// and the microphone's sender is never taken for the screen's.
const screenSenders = new WeakMap();

async function handToPeer(pc, capture, video, audio) {
  let senders = screenSenders.get(pc);
  if (senders) {
    await senders.video.replaceTrack(video);
  } else {
    senders = { stream: capture, video: pc.addTrack(video, capture), audio: null };
    screenSenders.set(pc, senders);
  }
  if (!audio) return;
  if (senders.audio) await senders.audio.replaceTrack(audio);
  else senders.audio = pc.addTrack(audio, senders.stream);
}

async function shareCapture(resKey) {
  let capture;
  try {
    capture = await navigator.mediaDevices.getDisplayMedia(displayConstraints(resolutionFor(resKey)));
  } catch (err) {
    if (err?.name !== 'NotAllowedError') console.error('[screen] capture failed:', err);
    return;
  }
  // The call ended while the platform's chooser was open: nothing may stay captured.
  if (!state.isInCall) {
    stopStream(capture);
    return;
  }
  const video = capture.getVideoTracks()[0];
  const audio = capture.getAudioTracks()[0] ?? null;
  if (!video) {
    console.error('[screen] the capture has no video track');
    stopStream(capture);
    return;
  }
  // The platform's own stop control ends the video track; it acts like the
  // share button, also while the share is still being handed to the peers.
  video.addEventListener('ended', () => {
    if (_screenStream === capture) stopScreenShare();
  });
  for (const [name, pc] of [...state.peers]) {
    try {
      await handToPeer(pc, capture, video, audio);
    } catch (err) {
      // A connection that closed meanwhile (its member left) must not keep
      // the screen from the others; the share goes on without it.
      if (state.peers.get(name) === pc) console.error(`[screen] sending to ${name} failed:`, err);
    }
  }
  if (!state.isInCall) {
    stopStream(capture);
    return;
  }
  if (_screenStream && _screenStream !== capture) stopStream(_screenStream);
  _screenStream = capture;
  // Stopped while it was handed over: the peers may have its first frames.
  if (video.readyState === 'ended') {
    stopScreenShare();
    return;
  }
  registerScreen(state.username, capture, TEXT_OWN_SCREEN);
  showShareButton(true, resKey);
}

/**
 * Captures a screen at the preset of `resKey` (default "1080p30") and sends it
 * to every peer. Nothing outside a call or while another start is under way;
 * a refused or cancelled capture is silent, any other capture failure is
 * logged, and neither changes anything.
 */
export async function startScreenShare(resKey = DEFAULT_RESOLUTION) {
  if (!state.isInCall || starting) return;
  starting = true;
  try {
    await shareCapture(resKey);
  } finally {
    starting = false;
  }
}

// The capture stopped and the own entry and button as before the share.
function endOwnShare() {
  stopStream(_screenStream);
  _screenStream = null;
  showShareButton(false, TEXT_SHARE_IDLE);
  if (state.username !== null) removeScreenWithSwitching(state.username);
}

/**
 * Ends the own share and tells every peer with `screen-ended` (also when no
 * share ran). The senders keep their stopped tracks for the next share.
 */
export function stopScreenShare() {
  endOwnShare();
  for (const name of state.peers.keys()) send({ type: 'screen-ended', to: name });
}

/** Ends the own share when its peers are gone (a dropped connection): there is nobody to tell. */
export function dropScreenShare() {
  endOwnShare();
}
