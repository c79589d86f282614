// Noise-gate processor: passes a quantum unchanged while the gate is open and
// leaves it silent while it is closed. Receives and sends no messages.
import { NoiseGate, gateParameters, meanRms } from './noise-gate.js';
import { NOISE_GATE_PROCESSOR_NAME } from './processor-names.js';

class NoiseGateWorkletProcessor extends AudioWorkletProcessor {
  /** @param {{processorOptions: {openThreshold: number, closeThreshold: number, holdMs: number, maxChannels: number}}} options */
  constructor(options) {
    super();
    const processorOptions = options.processorOptions;
    this.maxChannels = processorOptions.maxChannels;
    // `sampleRate` is the global of the AudioWorkletGlobalScope: the context's own rate.
    this.gate = new NoiseGate(gateParameters(processorOptions, sampleRate));
  }

  process(inputs, outputs) {
    const input = inputs[0];
    if (!input || input.length === 0) return true;
    const output = outputs[0];
    const n = Math.min(input.length, this.maxChannels);
    // Advanced before the output is decided: the opening quantum already
    // passes, the closing one is already silent.
    this.gate.next(meanRms(input, n));
    if (this.gate.isOpen()) {
      for (let c = 0; c < n && c < output.length; c++) output[c].set(input[c]);
    }
    return true;
  }
}

registerProcessor(NOISE_GATE_PROCESSOR_NAME, NoiseGateWorkletProcessor);
