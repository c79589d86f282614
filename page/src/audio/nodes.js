// Page-side nodes of the two worklet processors. Each is registered under a
// name shared with its processor module (page/worklets/processor-names.js).
import { NOISE_GATE_PROCESSOR_NAME, RNNOISE_PROCESSOR_NAME } from '../../worklets/processor-names.js';

// Node tests import page modules without Web Audio; the classes must still be
// definable there, they just cannot be constructed.
const AudioWorkletNodeBase =
  globalThis.AudioWorkletNode ??
  class {
    constructor() {
      throw new Error('AudioWorkletNode is not available here');
    }
  };

/** The noise-suppression stage; its processor instantiates RNNoise from `wasmBinary`. */
export class RnnoiseWorkletNode extends AudioWorkletNodeBase {
  /**
   * @param {BaseAudioContext} context
   * @param {{maxChannels: number, wasmBinary: ArrayBuffer}} options the bytes are copied to the processor
   */
  constructor(context, { maxChannels, wasmBinary }) {
    super(context, RNNOISE_PROCESSOR_NAME, { processorOptions: { maxChannels, wasmBinary } });
  }

  /** Asks the processor to release its RNNoise state; the node stays connected and outputs silence. */
  destroy() {
    this.port.postMessage('destroy');
  }
}

/** The noise-gate stage; its processor receives no messages. */
export class NoiseGateWorkletNode extends AudioWorkletNodeBase {
  /**
   * @param {BaseAudioContext} context
   * @param {{openThreshold: number, closeThreshold: number, holdMs: number, maxChannels: number}} options
   */
  constructor(context, { openThreshold, closeThreshold, holdMs, maxChannels }) {
    super(context, NOISE_GATE_PROCESSOR_NAME, { processorOptions: { openThreshold, closeThreshold, holdMs, maxChannels } });
  }
}
