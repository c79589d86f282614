// Sending the own screen, with its sound when the member chose to share it,
// to every peer of the call. The first share in a call adds a video sender
// (and a screen-sound sender) to each connection, which renegotiates; later
// shares hand their tracks to those senders, which renegotiates nothing.
import { $, state } from '../session/state.js';
import { send } from '../session/connection.js';
import { registerScreen, removeScreenWithSwitching, TEXT_OWN_SCREEN } from './viewer.js';

export const RESOLUTIONS = {
  '720p30': { width: 1280, height: 720, frameRate: 30 },
  '1080p30': { width: 1920, height: 1080, frameRate: 30 },
  '1080p60': { width: 1920, height: 1080, frameRate: 60 },
  '1440p30': { width: 2560, height: 1440, frameRate: 30 },
};
export const DEFAULT_RESOLUTION = '1080p30';
export const TEXT_SHARE_IDLE = 'Стрим';

let _screenStream = null;

/** The running capture, or null. */
export function screenStream() {
  return _screenStream;
}

/** The preset of a key; a key outside the table gets the default preset. */
export function resolutionFor(resKey) {
  return Object.hasOwn(RESOLUTIONS, resKey) ? RESOLUTIONS[resKey] : RESOLUTIONS[DEFAULT_RESOLUTION];
}

/** Capture constraints of a preset: ideal, never exact, so any screen can be shared. */
export function displayConstraints(preset) {
  return {
    video: { width: { ideal: preset.width }, height: { ideal: preset.height }, frameRate: { ideal: preset.frameRate } },
    audio: true,
  };
}

function stopTracks(stream) {
  for (const track of stream?.getTracks() ?? []) track.stop();
}

function showShareButton(sharing, label) {
  const button = $('screen-btn');
  if (button) button.classList.toggle('vc-streaming', sharing);
  const text = $('screen-label-btn');
  if (text) text.textContent = label;
}

// The microphone track the peers receive: it must keep its sender when a
// screen's sound looks for the sender of an earlier share.
function microphoneTrackId() {
  const stream = state.localStream ?? state.rawStream;
  return stream?.getAudioTracks()[0]?.id ?? null;
}

async function handToPeer(pc, capture, video, audio, micId) {
  const videoSender = pc.getSenders().find((s) => s.track?.kind === 'video');
  if (videoSender) await videoSender.replaceTrack(video);
  else pc.addTrack(video, capture);
  if (!audio) return;
  const audioSender = pc.getSenders().find((s) => s.track?.kind === 'audio' && s.track.id !== micId);
  if (audioSender) await audioSender.replaceTrack(audio);
  else pc.addTrack(audio, capture);
}

/**
 * Captures a screen at the preset of `resKey` (default "1080p30") and sends it
 * to every peer. Nothing outside a call; a refused or cancelled capture is
 * silent, any other capture failure is logged, and neither changes anything.
 */
export async function startScreenShare(resKey = DEFAULT_RESOLUTION) {
  if (!state.isInCall) return;
  let capture;
  try {
    capture = await navigator.mediaDevices.getDisplayMedia(displayConstraints(resolutionFor(resKey)));
  } catch (err) {
    if (err?.name !== 'NotAllowedError') console.error('[screen] capture failed:', err);
    return;
  }
  // The call ended while the platform's chooser was open: nothing may stay captured.
  if (!state.isInCall) {
    stopTracks(capture);
    return;
  }
  const video = capture.getVideoTracks()[0];
  const audio = capture.getAudioTracks()[0] ?? null;
  if (!video) {
    console.error('[screen] the capture has no video track');
    stopTracks(capture);
    return;
  }
  const micId = microphoneTrackId();
  for (const [name, pc] of [...state.peers]) {
    try {
      await handToPeer(pc, capture, video, audio, micId);
    } catch (err) {
      // A connection that closed meanwhile (its member left) must not keep
      // the screen from the others; the share goes on without it.
      if (state.peers.get(name) === pc) console.error(`[screen] sending to ${name} failed:`, err);
    }
  }
  if (!state.isInCall) {
    stopTracks(capture);
    return;
  }
  if (_screenStream && _screenStream !== capture) stopTracks(_screenStream);
  _screenStream = capture;
  registerScreen(state.username, capture, TEXT_OWN_SCREEN);
  showShareButton(true, resKey);
  // The platform's own stop control ends the video track; it acts like the share button.
  video.addEventListener('ended', () => {
    if (_screenStream === capture) stopScreenShare();
  });
}

/**
 * Ends the own share and tells every peer with `screen-ended` (also when no
 * share ran). The senders keep their stopped tracks for the next share.
 */
export function stopScreenShare() {
  if (_screenStream) {
    stopTracks(_screenStream);
    _screenStream = null;
  }
  showShareButton(false, TEXT_SHARE_IDLE);
  for (const name of state.peers.keys()) send({ type: 'screen-ended', to: name });
  if (state.username !== null) removeScreenWithSwitching(state.username);
}
