// The microphone processing chain: raw microphone -> RNNoise -> noise gate ->
// the stream that is sent to peers. Nothing reaches the context's own output,
// so the member never hears their own microphone.
import { state } from '../session/state.js';
import { NoiseGateWorkletNode, RnnoiseWorkletNode } from './nodes.js';
import { processingContext } from './processing-context.js';

const HEARTBEAT_MS = 2000;

const GATE_OPTIONS = { openThreshold: -50, closeThreshold: -55, holdMs: 150, maxChannels: 1 };

// A minimal module whose one function returns i8x16.popcnt(i8x16.splat(0)):
// it validates exactly where 128-bit SIMD, popcnt included, is supported.
const SIMD_PROBE = new Uint8Array([
  0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11,
]);

let _noiseCtx = null;
let _rnNode = null;
let _gateNode = null;
let _output = null; // the stream the current chain sends
let _nsHeartbeat = null;

let _simd = null;

/** True where the engine supports fixed-width 128-bit WebAssembly SIMD; probed once per page. */
export function supportsWasmSimd() {
  if (_simd === null) _simd = WebAssembly.validate(SIMD_PROBE);
  return _simd;
}

/** The RNNoise module file for this engine, relative to the page. */
function rnnoiseModuleUrl() {
  return supportsWasmSimd() ? './rnnoise_simd.wasm' : './rnnoise.wasm';
}

function stopHeartbeat() {
  if (_nsHeartbeat !== null) {
    clearInterval(_nsHeartbeat);
    _nsHeartbeat = null;
  }
}

// The platform may suspend the context (device change, system sleep); a
// suspended context would send silence for the rest of the call.
function startHeartbeat() {
  stopHeartbeat();
  _nsHeartbeat = setInterval(() => {
    const ctx = _noiseCtx;
    if (ctx && ctx.state === 'suspended') ctx.resume().catch(() => {});
  }, HEARTBEAT_MS);
}

// A chain torn down (destroyNoise) while this one was being built must not be
// brought back to life by the rest of the build.
function assertStillCurrent(ctx) {
  if (_noiseCtx !== ctx) throw new Error('the processing chain was torn down while it was being built');
}

async function fetchRnnoiseModule() {
  const url = rnnoiseModuleUrl();
  const response = await fetch(url);
  // An error page is no module: the processor would fail on it and send silence.
  if (!response.ok) throw new Error(`${url}: HTTP ${response.status}`);
  return response.arrayBuffer();
}

// The module file is part of the page and cannot change while it runs, so
// it is fetched once; every chain copies the same bytes into its processor.
// A failed fetch is forgotten, so the next chain tries again.
let _moduleBytes = null;
function rnnoiseModuleBytes() {
  if (!_moduleBytes) {
    _moduleBytes = fetchRnnoiseModule();
    _moduleBytes.catch(() => {
      _moduleBytes = null;
    });
  }
  return _moduleBytes;
}

/**
 * Builds the chain on the raw microphone stream and resolves to the processed
 * stream; resolves to `rawStream` itself when suppression is off or anything
 * fails ("[RNNoise] unavailable:" on the console). Never rejects.
 * @param {MediaStream} rawStream
 * @returns {Promise<MediaStream>}
 */
export async function applyNoiseSuppression(rawStream) {
  if (!state.noiseEnabled) return rawStream;
  _output = null;
  try {
    if (!_noiseCtx || _noiseCtx.state === 'closed') _noiseCtx = processingContext();
    const ctx = _noiseCtx;
    const bytes = rnnoiseModuleBytes();
    // The modules load while the context resumes, side by side (the
    // suppression one asked for first): nothing uses either before both are in.
    const loading = ctx._loaded
      ? null
      : Promise.all([ctx.audioWorklet.addModule('./rnnoise-worklet.js'), ctx.audioWorklet.addModule('./noisegate-worklet.js')]);
    loading?.catch(() => {}); // reported below when awaited; the resume may fail first
    await ctx.resume();
    assertStillCurrent(ctx);
    startHeartbeat();
    if (loading) {
      await loading;
      ctx._loaded = true;
    }
    const wasmBinary = await bytes;
    assertStillCurrent(ctx);
    if (_rnNode) {
      _rnNode.destroy();
      _rnNode = null;
    }
    const source = new MediaStreamAudioSourceNode(ctx, { mediaStream: rawStream });
    _rnNode = new RnnoiseWorkletNode(ctx, { maxChannels: 1, wasmBinary });
    _gateNode = new NoiseGateWorkletNode(ctx, GATE_OPTIONS);
    const destination = new MediaStreamAudioDestinationNode(ctx);
    source.connect(_rnNode);
    _rnNode.connect(_gateNode);
    _gateNode.connect(destination);
    _output = destination.stream;
    return _output;
  } catch (err) {
    console.warn('[RNNoise] unavailable:', err);
    return rawStream;
  }
}

/**
 * An analyser fed by the chain that sends `stream`, inside the chain's own
 * context, so measuring what is sent opens no second context; null when
 * `stream` is not the current chain's output. `release` disconnects it.
 * @returns {{analyser: AnalyserNode, release: () => void} | null}
 */
export function tapChainOutput(stream, fftSize) {
  if (!stream || stream !== _output || !_gateNode) return null;
  const gate = _gateNode;
  const analyser = new AnalyserNode(_noiseCtx, { fftSize });
  gate.connect(analyser);
  return { analyser, release: () => gate.disconnect(analyser) };
}

/** Tears the chain down: heartbeat, suppression state, nodes, context. Nothing built, nothing done. */
export function destroyNoise() {
  stopHeartbeat();
  if (_rnNode) {
    _rnNode.destroy();
    _rnNode = null;
  }
  _gateNode = null;
  _output = null;
  if (_noiseCtx) {
    _noiseCtx.close().catch(() => {});
    _noiseCtx = null;
  }
}
