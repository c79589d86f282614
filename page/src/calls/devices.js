// The device lists of the settings dialog, switching the microphone of a
// running call without renegotiation, and routing incoming voices to the
// chosen output.
import { $, state } from '../session/state.js';
import { setStatus } from '../session/outbox.js';
import { KEY_MIC_DEVICE, KEY_OUTPUT_DEVICE, lsGet, lsSet } from '../session/storage.js';
import { applyNoiseSuppression, destroyNoise } from '../audio/chain.js';
import { startVAD } from '../audio/vad.js';
import { applyMuteToCapture, callEpoch, capturedDevice, micConstraints, noteCapture, watchCapture } from './capture.js';
import { allPeerAudioElements } from '../audio/peer-elements.js';
import { stopStream } from '../audio/streams.js';

const TEXT_SWITCH_FAILED = 'Не удалось переключить микрофон';

const LISTS = {
  audioinput: { id: 'settings-mic', defaultText: 'Микрофон по умолчанию', fallback: 'Микрофон' },
  audiooutput: { id: 'settings-speaker', defaultText: 'Динамик по умолчанию', fallback: 'Динамик' },
};

/** An option's text: the device label, or "<kind word> (<first 8 characters of the id>)" without one. */
export function deviceOptionText(device, fallbackWord) {
  return device.label || `${fallbackWord} (${String(device.deviceId).slice(0, 8)})`;
}

function option(value, text) {
  const el = document.createElement('option');
  el.value = value;
  el.textContent = text;
  return el;
}

// A value no longer among the options leaves the list with nothing selected.
function rebuildList(select, devices, { defaultText, fallback }, selectValue) {
  select.replaceChildren(option('', defaultText), ...devices.map((d) => option(d.deviceId, deviceOptionText(d, fallback))));
  if (selectValue) select.value = selectValue;
}

/** Rebuilds both device lists, keeping each list's selection where the device is still there. */
export async function loadAudioDevices() {
  let devices;
  try {
    devices = await navigator.mediaDevices.enumerateDevices();
  } catch (err) {
    console.warn('[devices]', err);
    return;
  }
  const mic = $('settings-mic');
  const speaker = $('settings-speaker');
  // In a call the list shows the device the call uses. Otherwise, before the
  // first load the microphone list has no options; the stored choice is
  // taken then, so the list shows the device the next call opens.
  let micValue = '';
  if (mic) micValue = inCallMicrophone() ?? (mic.options.length === 0 ? lsGet(KEY_MIC_DEVICE) || '' : mic.value);
  const speakerValue = speaker ? speaker.value : '';
  if (mic) rebuildList(mic, devices.filter((d) => d.kind === 'audioinput'), LISTS.audioinput, micValue);
  if (speaker) rebuildList(speaker, devices.filter((d) => d.kind === 'audiooutput'), LISTS.audiooutput, speakerValue || state.outputDevice);
}

/** The device of the running call's capture, or null outside a running call. */
export function inCallMicrophone() {
  return state.isInCall && state.rawStream ? capturedDevice() : null;
}

/**
 * The microphone for a call start: the list's current value; before the lists
 * were ever loaded, the stored choice (`stored` is then true).
 * @returns {{deviceId: string, stored: boolean}}
 */
export function chosenMicrophone() {
  const mic = $('settings-mic');
  if (mic && mic.options.length > 0) return { deviceId: mic.value, stored: false };
  const deviceId = lsGet(KEY_MIC_DEVICE) || '';
  return { deviceId, stored: deviceId !== '' };
}

// The first sender that carries an audio track is the microphone's, added first.
function microphoneSender(pc) {
  return pc.getSenders().find((s) => s.track && s.track.kind === 'audio') ?? null;
}

// Gives every connection the new track, each on its own: one that fails
// leaves the others switched. Stops early when the call ends meanwhile.
// Resolves to whether every connection of the call still there was switched.
async function sendTrackToPeers(track, epoch) {
  let allSwitched = true;
  for (const [name, pc] of [...state.peers]) {
    if (epoch !== callEpoch()) return allSwitched;
    const sender = microphoneSender(pc);
    if (!sender || sender.track === track || pc.signalingState === 'closed') continue;
    try {
      await sender.replaceTrack(track);
    } catch (err) {
      // A connection closed meanwhile needs no track.
      if (epoch !== callEpoch() || state.peers.get(name) !== pc) continue;
      console.error('[devices] switching the microphone of the connection to', name, 'failed:', err);
      allSwitched = false;
    }
  }
  return allSwitched;
}

async function replaceMicrophone(deviceId) {
  if (!state.isInCall) return;
  const epoch = callEpoch();
  let capture;
  try {
    capture = await navigator.mediaDevices.getUserMedia(micConstraints(deviceId));
  } catch (err) {
    // The old capture, chain and senders go on unchanged.
    console.error('[devices] opening the microphone failed:', err);
    if (epoch === callEpoch()) setStatus(TEXT_SWITCH_FAILED);
    return;
  }
  if (epoch !== callEpoch()) {
    stopStream(capture); // the call ended while the device was being opened
    return;
  }
  let allSwitched;
  try {
    stopStream(state.rawStream);
    stopStream(state.localStream);
    destroyNoise();
    const processed = await applyNoiseSuppression(capture);
    if (epoch !== callEpoch()) {
      stopStream(capture);
      if (processed !== capture) stopStream(processed);
      destroyNoise();
      return;
    }
    const track = processed.getAudioTracks()[0];
    applyMuteToCapture(capture);
    // The new streams become current before any wait, so a connection opened
    // from here on is given the new track; the ones that exist are switched below.
    state.rawStream = capture;
    state.localStream = processed;
    noteCapture(deviceId);
    watchCapture(capture);
    const list = $('settings-mic');
    if (list) list.value = deviceId;
    allSwitched = await sendTrackToPeers(track, epoch);
  } catch (err) {
    console.error('[devices] switching the microphone failed:', err);
    if (epoch === callEpoch()) setStatus(TEXT_SWITCH_FAILED);
    return;
  }
  // Left while the connections were switched: the teardown released it all.
  if (epoch !== callEpoch()) return;
  startVAD(state.username, capture);
  if (!allSwitched) setStatus(TEXT_SWITCH_FAILED);
}

// Switches run one at a time; of the requests that arrive while one runs,
// only the latest is carried out afterwards. So there is never more than one
// capture open and no sender is left on a stopped track.
let running = null;
let next = null;

/**
 * Switches the running call to another microphone without renegotiation;
 * outside a call nothing happens (the list already holds the choice).
 * @param {string} deviceId empty for the default device
 */
export function switchMicrophone(deviceId) {
  next = { deviceId };
  if (!running) {
    running = (async () => {
      try {
        while (next) {
          const request = next;
          next = null;
          await replaceMicrophone(request.deviceId);
        }
      } finally {
        running = null;
      }
    })();
  }
  return running;
}

/** Routes every current per-stream audio element to the device; later ones follow at creation. */
async function applyOutputDevice(deviceId) {
  state.outputDevice = deviceId;
  lsSet(KEY_OUTPUT_DEVICE, deviceId);
  const routed = allPeerAudioElements()
    .filter((el) => typeof el.setSinkId === 'function')
    .map((el) => el.setSinkId(deviceId).catch(() => {}));
  await Promise.all(routed);
}

/** Change of the microphone list: store the choice, then switch a running call to it. */
export function onMicrophoneListChange() {
  const value = $('settings-mic')?.value ?? '';
  lsSet(KEY_MIC_DEVICE, value);
  return switchMicrophone(value);
}

export function onSpeakerListChange() {
  return applyOutputDevice($('settings-speaker')?.value ?? '');
}
