// The input level meter of the voice tab: the level of the microphone as the
// peers receive it. In a call (or a call suspended by a drop) that is the
// call's sent stream, after suppression and the gate, measured inside the
// processing chain's own audio context; without a chain (suppression off) the
// sent stream is measured in a context of the meter's own, and no second
// capture is opened either way. Outside a call it is the listed microphone,
// opened for the meter alone. Everything the meter opens is released when it
// stops.
import { $, state } from '../session/state.js';
import { tapChainOutput } from '../audio/chain.js';
import { analysisContext } from '../audio/analysis-context.js';
import { chosenMicrophone } from '../calls/devices.js';
import { hasLiveAudio, micConstraints } from '../calls/capture.js';
import { stopStream } from '../audio/streams.js';

// Ten readings a second, each over about a third of a second of sound (the
// integration time of a VU meter, at 48 kHz): steady enough that speech moves
// the meter by whole segments, not by a flicker on every reading.
const TICK_MS = 100;
const FFT_SIZE = 16384;
// The meter is drawn in whole segments: every drawn change costs the page a
// rendered frame, so a level that stays within its segment costs nothing.
const SEGMENTS = 10;
const FLOOR_DB = -60;
// How far the shown level may fall per tick: speech stays readable instead of flickering.
const RELEASE_PER_TICK = 0.12;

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
let source = null; // { analyser, samples, release } once it is open
let opening = 0; // changes whenever what is being opened is no longer wanted
let shown = 0;
let drawnSegments = null; // what the meter shows

// What the meter should measure now: the call's sent stream (nothing while
// that stream has ended, between a device's loss and its replacement), or
// the listed microphone.
function wantedSource() {
  const sent = state.localStream;
  if (sent) return hasLiveAudio(sent) ? { key: `call:${sent.id}`, stream: sent } : { key: `ended:${sent.id}` };
  const { deviceId } = chosenMicrophone();
  return { key: `mic:${deviceId}`, deviceId };
}

function release() {
  opening += 1;
  source?.release();
  source = null;
}

// A context of the meter's own on `stream`; closing it releases everything in it.
function ownContext(stream, capture) {
  const ctx = analysisContext();
  try {
    const analyser = new AnalyserNode(ctx, { fftSize: FFT_SIZE });
    new MediaStreamAudioSourceNode(ctx, { mediaStream: stream }).connect(analyser);
    ctx.resume().catch(() => {});
    return {
      analyser,
      release: () => {
        ctx.close().catch(() => {});
        stopStream(capture);
      },
    };
  } catch (err) {
    ctx.close().catch(() => {});
    throw err;
  }
}

async function open(wanted) {
  release();
  const attempt = opening;
  let capture = null;
  try {
    if (wanted.stream) {
      const tap = tapChainOutput(wanted.stream, FFT_SIZE);
      source = { ...(tap ?? ownContext(wanted.stream, null)), samples: new Float32Array(FFT_SIZE) };
      return;
    }
    // An ended sent stream: nothing to measure until it is replaced.
    if (wanted.deviceId === undefined) return;
    capture = await navigator.mediaDevices.getUserMedia(micConstraints(wanted.deviceId));
    if (attempt !== opening) {
      stopStream(capture);
      return;
    }
    source = { ...ownContext(capture, capture), samples: new Float32Array(FFT_SIZE) };
  } catch (err) {
    stopStream(capture);
    // Not retried at every tick; a change of microphone or call tries again.
    if (attempt === opening) console.warn('[devices] the input meter cannot open the microphone:', err);
  }
}

/** The number of lit segments for a level. */
export function litSegments(level) {
  return Math.round(level * SEGMENTS);
}

// Only a change of the lit segments is drawn: a level that stays within its
// segment (silence, a muted microphone, a steady voice) costs no frame.
function draw(level) {
  const lit = litSegments(level);
  if (lit === drawnSegments) return;
  const fill = $('settings-mic-meter-fill');
  const meter = $('settings-mic-meter');
  if (!fill || !meter) return;
  drawnSegments = lit;
  fill.style.transform = `scaleX(${lit / SEGMENTS})`;
  meter.setAttribute('aria-valuenow', String((lit * 100) / SEGMENTS));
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

/** Stops the meter and releases its capture, its analyser and its own audio context. */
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
