// The microphone capture shared by the call start and the microphone switch:
// the audio constraint for a device id, stopping streams, and the call epoch
// that tells a capture still being opened whether its call is still there.
import { state } from '../session/state.js';

/** The getUserMedia constraints: exactly that device for a non-empty id, else the default one; no video. */
export function micConstraints(deviceId) {
  return { audio: deviceId ? { deviceId: { exact: deviceId } } : true, video: false };
}

export function stopStream(stream) {
  for (const track of stream?.getTracks() ?? []) track.stop();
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
