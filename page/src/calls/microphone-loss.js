// A microphone that goes away during a call (unplugged, or taken by the
// system) ends its capture track. The member stays in the call on the default
// microphone, switched in like any other microphone change (no renegotiation,
// mute kept); with no microphone left the call is left cleanly.
import { state } from '../session/state.js';
import { setStatus } from '../session/outbox.js';
import { TEXT_NO_MICROPHONE, leaveChannel } from './call-lifecycle.js';
import { callEpoch, hasLiveAudio, onMicrophoneEnded } from './capture.js';
import { loadAudioDevices, switchMicrophone } from './devices.js';

const TEXT_MICROPHONE_REPLACED = 'Микрофон отключён, используется микрофон по умолчанию';

async function onCaptureEnded(capture) {
  // A capture already replaced or released, or a call suspended by a drop
  // (its rejoin opens a new capture when the old one is dead), needs nothing.
  if (state.rawStream !== capture || !state.isInCall) return;
  console.warn('[devices] the microphone was disconnected; switching to the default microphone');
  const epoch = callEpoch();
  await switchMicrophone('');
  if (epoch !== callEpoch() || !state.isInCall) return;
  if (hasLiveAudio(state.rawStream)) {
    setStatus(TEXT_MICROPHONE_REPLACED);
    // The list must not go on offering the device that is gone.
    loadAudioDevices().catch((err) => console.warn('[devices]', err));
    return;
  }
  console.error('[devices] no microphone is left; leaving the call');
  leaveChannel();
  setStatus(TEXT_NO_MICROPHONE);
}

/** Makes a lost microphone replace itself (or end the call); once, when the page starts. */
export function handleMicrophoneLoss() {
  onMicrophoneEnded((capture) => {
    onCaptureEnded(capture).catch((err) => console.error('[devices] replacing the lost microphone failed:', err));
  });
}
