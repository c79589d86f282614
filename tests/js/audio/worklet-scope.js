// A minimal stand-in for the AudioWorkletGlobalScope, enough to run the two
// processor modules in Node: `registerProcessor`, `AudioWorkletProcessor` with
// a real MessagePort, and `sampleRate`. Import this module before a worklet.
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { MessageChannel } from 'node:worker_threads';

const require = createRequire(import.meta.url);
const channels = [];
const registry = new Map();

/** Creates the scope's globals on `target` (globalThis unless given, e.g. a vm context). */
export function installWorkletScope(target = globalThis, registered = registry) {
  target.sampleRate = 48000;
  target.AudioWorkletProcessor = class AudioWorkletProcessor {
    constructor() {
      const channel = new MessageChannel();
      channels.push(channel);
      this.port = channel.port1;
      // The other end, which the page's node would post on.
      this.nodePort = channel.port2;
    }
  };
  target.registerProcessor = (name, processorClass) => {
    if (registered.has(name)) throw new Error(`processor "${name}" is already registered`);
    registered.set(name, processorClass);
  };
  return registered;
}

installWorkletScope();

const names = await import('../../../page/worklets/processor-names.js');
await import('../../../page/worklets/rnnoise-worklet.js');
await import('../../../page/worklets/noisegate-worklet.js');

export const RnnoiseWorkletProcessor = registry.get(names.RNNOISE_PROCESSOR_NAME);
export const NoiseGateWorkletProcessor = registry.get(names.NOISE_GATE_PROCESSOR_NAME);
export const realLoadModule = RnnoiseWorkletProcessor.loadModule;

/** The bytes of the RNNoise module file that the page ships. */
export const wasmPath = require.resolve('@echogarden/rnnoise-wasm/rnnoise.wasm');
export const wasmBytes = await readFile(wasmPath);

/** Closes every port the stand-in opened, so the test process can end. */
export function closePorts() {
  for (const { port1, port2 } of channels.splice(0)) {
    port1.close();
    port2.close();
  }
}

/**
 * Runs one render quantum: zero-filled outputs, as the platform hands them over.
 * @param {{process: Function}} processor
 * @param {Float32Array[]|null} input channels of the first input, or null for no input
 * @param {number} outputChannels
 */
export function renderQuantum(processor, input, outputChannels = 1) {
  const output = Array.from({ length: outputChannels }, () => new Float32Array(128));
  const alive = processor.process(input === null ? [] : [input], [output]);
  if (alive !== true) throw new Error('process() must answer true');
  return output;
}

/**
 * Counts the messages the processor's port has delivered to its handler, so a
 * test can wait for delivery instead of guessing a delay.
 */
export function countDeliveries(processor) {
  const handler = processor.port.onmessage;
  const counter = { delivered: 0 };
  processor.port.onmessage = (event) => {
    handler.call(processor.port, event);
    counter.delivered++;
  };
  return counter;
}

/** Waits until `condition()` holds; fails after `ms`. */
export async function waitFor(condition, what, ms = 10000) {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}
