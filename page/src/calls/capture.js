// The microphone capture shared by the call start and the microphone switch:
// the audio constraint for a device id, the call epoch that tells a capture
// still being opened whether its call is still there, what the current
// capture was opened with, and the watch for its end.
import { state } from '../session/state.js';

/** The getUserMedia constraints: exactly that device for a non-empty id, else the default one; no video. */
export function micConstraints(deviceId) {
  return { audio: deviceId ? { deviceId: { exact: deviceId } } : true, video: false };
}

let epoch = 0;

/** Changes whenever a call is torn down; an operation that outlives its call sees a new value. */
export function callEpoch() {
  return epoch;
}

export function endCallEpoch() {
  epoch += 1;
}

/** True when the stream's first audio track is still capturing. */
export function hasLiveAudio(stream) {
  const track = stream?.getAudioTracks()[0];
  return Boolean(track && track.readyState === 'live');
}

/** Sets `enabled` on every audio track of the raw capture from the mute state. */
export function applyMuteToCapture(stream) {
  for (const track of stream?.getAudioTracks() ?? []) track.enabled = !state.isMuted;
}

// The device the call's capture was opened on ('' for the default one) and
// whether its chain was asked to suppress noise.
let opened = { deviceId: '', noise: true };

/** Notes what the call's new capture was opened with. */
export function noteCapture(deviceId) {
  opened = { deviceId, noise: state.noiseEnabled };
}

/** The device the call's capture was opened on; '' for the default one. */
export function capturedDevice() {
  return opened.deviceId;
}

/** True when the capture and its chain are what the member has chosen now. */
export function captureMatches(deviceId) {
  return opened.deviceId === deviceId && opened.noise === state.noiseEnabled;
}

let onCaptureEnded = () => {};

/** Hands over what to do when a capture's microphone goes away (given once, when the page starts). */
export function onMicrophoneEnded(callback) {
  onCaptureEnded = callback;
}

/** Watches a new capture of the call for the end of its microphone track. */
export function watchCapture(capture) {
  for (const track of capture?.getAudioTracks() ?? []) {
    track.addEventListener('ended', () => onCaptureEnded(capture));
  }
}
