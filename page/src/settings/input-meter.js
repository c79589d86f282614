// The input level meter of the voice tab: the level of the microphone as the
// peers receive it. In a call (or a call suspended by a drop) that is the
// call's sent stream, after suppression and the gate, and no second capture
// is opened; otherwise the listed microphone itself, opened for the meter
// alone. Everything the meter opens is released when it stops.
import { $, state } from '../session/state.js';
import { chosenMicrophone } from '../calls/devices.js';
import { micConstraints, stopStream } from '../calls/capture.js';

const TICK_MS = 50;
const FFT_SIZE = 1024;
const FLOOR_DB = -60;
// How far the shown level may fall per tick: speech stays readable instead of flickering.
const RELEASE_PER_TICK = 0.06;

/** The level of a block of samples on the meter's scale: 0 at -60 dBFS RMS or below, 1 at full scale. */
export function meterLevel(samples) {
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  const rms = samples.length > 0 ? Math.sqrt(sum / samples.length) : 0;
  if (rms <= 0) return 0;
  const db = 20 * Math.log10(rms);
  return Math.min(1, Math.max(0, (db - FLOOR_DB) / -FLOOR_DB));
}

/** The next shown level: rises at once, falls by at most one release step. */
export function nextShownLevel(shown, level) {
  return level >= shown ? level : Math.max(level, shown - RELEASE_PER_TICK);
}

let timer = null;
let wantedKey = null; // what is measured, or being opened, now
let source = null; // { ctx, analyser, capture, samples } once it is open
let opening = 0; // changes whenever what is being opened is no longer wanted
let shown = 0;

// What the meter should measure now: the call's sent stream, or the listed microphone.
function wantedSource() {
  if (state.localStream) return { key: `call:${state.localStream.id}`, stream: state.localStream };
  const { deviceId } = chosenMicrophone();
  return { key: `mic:${deviceId}`, deviceId };
}

function release() {
  opening += 1;
  if (!source) return;
  source.ctx.close().catch(() => {});
  stopStream(source.capture);
  source = null;
}

async function open(wanted) {
  release();
  const attempt = opening;
  let capture = null;
  let ctx = null;
  try {
    if (!wanted.stream) capture = await navigator.mediaDevices.getUserMedia(micConstraints(wanted.deviceId));
    if (attempt !== opening) {
      stopStream(capture);
      return;
    }
    // Only analysed, never heard: large render blocks cost the least.
    ctx = new AudioContext({ latencyHint: 'playback' });
    const analyser = new AnalyserNode(ctx, { fftSize: FFT_SIZE });
    new MediaStreamAudioSourceNode(ctx, { mediaStream: wanted.stream ?? capture }).connect(analyser);
    ctx.resume().catch(() => {});
    source = { ctx, analyser, capture, samples: new Float32Array(FFT_SIZE) };
  } catch (err) {
    stopStream(capture);
    ctx?.close().catch(() => {});
    // Not retried at every tick; a change of microphone or call tries again.
    if (attempt === opening) console.warn('[devices] the input meter cannot open the microphone:', err);
  }
}

function draw(level) {
  const fill = $('settings-mic-meter-fill');
  if (fill) fill.style.transform = `scaleX(${level.toFixed(3)})`;
  const meter = $('settings-mic-meter');
  const percent = String(Math.round(level * 100));
  if (meter && meter.getAttribute('aria-valuenow') !== percent) meter.setAttribute('aria-valuenow', percent);
}

function tick() {
  const wanted = wantedSource();
  if (wanted.key !== wantedKey) {
    wantedKey = wanted.key;
    shown = 0;
    open(wanted);
  } else if (source) {
    source.analyser.getFloatTimeDomainData(source.samples);
    shown = nextShownLevel(shown, meterLevel(source.samples));
  }
  draw(shown);
}

/** Starts the meter (again): measures at once and follows call and microphone changes. */
export function startInputMeter() {
  if (timer !== null) return;
  shown = 0;
  draw(0);
  tick();
  timer = setInterval(tick, TICK_MS);
}

/** Stops the meter and releases its capture and audio context. */
export function stopInputMeter() {
  if (timer !== null) {
    clearInterval(timer);
    timer = null;
  }
  release();
  wantedKey = null;
  shown = 0;
  draw(0);
}
