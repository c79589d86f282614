// Ten minutes of 48 kHz audio through RnnoiseWorkletProcessor and then
// NoiseGateWorkletProcessor, quantum by quantum as the audio thread calls
// them, against bare rnnoise_process_frame on the same frames in the same run.
// Usage: node bench/audio/processors.bench.js [minutes]
//
// The two are timed in alternating slices of 160 ms of audio, so a busy
// machine slows both alike; both wall time and the process's CPU time are
// taken (on a loaded machine the CPU-time ratio is the steadier figure).
// Heap use is sampled every audio minute. A last minute runs the processors
// alone, with nothing else allocating, and counts garbage collections: none
// means nothing is allocated per quantum.
import { PerformanceObserver, performance } from 'node:perf_hooks';
import { NoiseGateWorkletProcessor, RnnoiseWorkletProcessor, closePorts, wasmBytes } from '../../tests/js/audio/worklet-scope.js';
import { loadRnnoiseModule } from '../../page/worklets/rnnoise-module.js';

const RATE = 48000;
const QUANTUM = 128;
const FRAME = 480;
// 1920 samples (40 ms) hold whole quanta and whole frames alike.
const BLOCK = 1920;
const minutes = Number(process.argv[2] ?? 10);
const totalSamples = Math.floor((minutes * 60 * RATE) / BLOCK) * BLOCK;
const SLICE = 4 * BLOCK;
const WARMUP = 250 * BLOCK; // 10 s
const CHECK = 60 * RATE; // the allocation check's minute

// Speech-like input: half-second bursts of voiced tone with noise, over a low
// noise floor, so the gate opens and closes throughout.
function makeSignal(length) {
  const out = new Float32Array(length);
  let seed = 12345;
  for (let i = 0; i < length; i++) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    const noise = seed / 2 ** 31 - 1;
    const burst = Math.floor(i / (RATE / 2)) % 2 === 0;
    out[i] = burst ? 0.25 * Math.sin((2 * Math.PI * 180 * i) / RATE) + 0.05 * noise : 0.002 * noise;
  }
  return out;
}

const signal = makeSignal(Math.max(totalSamples, WARMUP, CHECK));

// The processors, with every buffer the platform would hand over allocated once.
const suppressor = new RnnoiseWorkletProcessor({ processorOptions: { maxChannels: 1, wasmBinary: wasmBytes } });
await suppressor.loaded;
if (suppressor.loadError) throw suppressor.loadError;
const gate = new NoiseGateWorkletProcessor({ processorOptions: { openThreshold: -50, closeThreshold: -55, holdMs: 150, maxChannels: 1 } });
const inBuf = new Float32Array(QUANTUM);
const midBuf = new Float32Array(QUANTUM);
const outBuf = new Float32Array(QUANTUM);
const suppressorInputs = [[inBuf]];
const suppressorOutputs = [[midBuf]];
const gateInputs = [[midBuf]];
const gateOutputs = [[outBuf]];
let passedQuanta = 0;

function runChain(from, to) {
  for (let pos = from; pos < to; pos += QUANTUM) {
    for (let i = 0; i < QUANTUM; i++) inBuf[i] = signal[pos + i];
    midBuf.fill(0);
    outBuf.fill(0);
    suppressor.process(suppressorInputs, suppressorOutputs);
    gate.process(gateInputs, gateOutputs);
    if (outBuf[0] !== 0 || outBuf[QUANTUM - 1] !== 0) passedQuanta++;
  }
}

// Bare RNNoise: the frame copied into module memory at the 16-bit scale, one call.
const rnnoise = await loadRnnoiseModule(wasmBytes);
const bareState = rnnoise._rnnoise_create();
const bareIn = rnnoise._malloc(FRAME * 4);
const bareOut = rnnoise._malloc(FRAME * 4);

function runBare(from, to) {
  const heap = rnnoise.HEAPF32;
  const base = bareIn / 4;
  for (let pos = from; pos < to; pos += FRAME) {
    for (let i = 0; i < FRAME; i++) heap[base + i] = signal[pos + i] * 32767;
    rnnoise._rnnoise_process_frame(bareState, bareOut, bareIn);
  }
}

const tick = () => new Promise((r) => setImmediate(r));
let gcCount = 0;
const gcObserver = new PerformanceObserver((list) => {
  gcCount += list.getEntries().length;
});
gcObserver.observe({ entryTypes: ['gc'] });

// Warm-up: both reach their optimised code before anything is timed.
runChain(0, WARMUP);
runBare(0, WARMUP);
await tick();

const samplesPerMinute = 60 * RATE;
const heapSamples = [process.memoryUsage().heapUsed];
let chainWall = 0;
let bareWall = 0;
let chainCpu = 0;
let bareCpu = 0;
passedQuanta = 0;
const gcBefore = gcCount;
let nextMinute = samplesPerMinute;
for (let from = 0, slice = 0; from < totalSamples; from += SLICE, slice++) {
  const to = Math.min(from + SLICE, totalSamples);
  // Alternate which goes first, so neither always runs on a warmer cache.
  for (let k = 0; k < 2; k++) {
    const chainNow = (slice + k) % 2 === 0;
    const c0 = process.cpuUsage();
    const t0 = performance.now();
    if (chainNow) runChain(from, to);
    else runBare(from, to);
    const wall = performance.now() - t0;
    const c1 = process.cpuUsage(c0);
    const cpu = (c1.user + c1.system) / 1000;
    if (chainNow) {
      chainWall += wall;
      chainCpu += cpu;
    } else {
      bareWall += wall;
      bareCpu += cpu;
    }
  }
  if (to >= nextMinute) {
    heapSamples.push(process.memoryUsage().heapUsed);
    nextMinute += samplesPerMinute;
  }
}
await tick();
const gcDuringRun = gcCount - gcBefore;
const quanta = totalSamples / QUANTUM;
const passed = passedQuanta;

// Allocation check: one more minute through the processors alone (after a
// short run that lets the new call site settle into optimised code).
runChain(0, 10 * BLOCK);
await tick();
const heapBeforeCheck = process.memoryUsage().heapUsed;
const gcBeforeCheck = gcCount;
runChain(0, CHECK);
const heapAfterCheck = process.memoryUsage().heapUsed;
await tick();
const gcDuringCheck = gcCount - gcBeforeCheck;
// The same minute through bare RNNoise: what the wasm call itself leaves on the
// JS heap (its float result comes back boxed).
runBare(0, 10 * BLOCK);
await tick();
const heapBeforeBare = process.memoryUsage().heapUsed;
runBare(0, CHECK);
const heapAfterBare = process.memoryUsage().heapUsed;

gcObserver.disconnect();
suppressor.destroy();
rnnoise._rnnoise_destroy(bareState);
rnnoise._free(bareIn);
rnnoise._free(bareOut);
closePorts();

const audioSeconds = totalSamples / RATE;
const mb = (b) => (b / 2 ** 20).toFixed(2);
const us = (ms, n) => ((ms * 1000) / n).toFixed(1);
console.log(`audio: ${audioSeconds} s at ${RATE} Hz: ${quanta} quanta, ${totalSamples / FRAME} frames`);
console.log(`                      wall time               CPU time`);
console.log(`processors:           ${(chainWall / 1000).toFixed(3)} s (${us(chainWall, quanta)} us/quantum)   ${(chainCpu / 1000).toFixed(3)} s`);
console.log(`bare RNNoise:         ${(bareWall / 1000).toFixed(3)} s                     ${(bareCpu / 1000).toFixed(3)} s`);
console.log(`ratio (target <=1.10): ${(chainWall / bareWall).toFixed(3)}                     ${(chainCpu / bareCpu).toFixed(3)}`);
console.log(`real-time factor (processing time / audio time): ${(chainWall / 1000 / audioSeconds).toFixed(4)} wall, ${(chainCpu / 1000 / audioSeconds).toFixed(4)} CPU; render budget ${((QUANTUM / RATE) * 1e6).toFixed(0)} us per quantum`);
console.log(`gate passed ${passed} of ${quanta} quanta`);
console.log(`heap used at start and after each audio minute (MB): ${heapSamples.map(mb).join(' ')}`);
console.log(`heap growth over the run: ${mb(heapSamples.at(-1) - heapSamples[0])} MB; garbage collections during the run (timers included): ${gcDuringRun}`);
console.log(`allocation check, one minute of processors alone: heap ${mb(heapBeforeCheck)} -> ${mb(heapAfterCheck)} MB (${heapAfterCheck - heapBeforeCheck} bytes over ${CHECK / QUANTUM} quanta, ${CHECK / FRAME} frames), garbage collections: ${gcDuringCheck}`);
console.log(`the same minute through bare RNNoise: ${heapAfterBare - heapBeforeBare} bytes`);
