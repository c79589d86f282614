// Noise-suppression processor: denoises each channel of its one input with
// RNNoise, 448 samples late (the frame adapter's OUTPUT_DELAY). The module arrives as bytes in the processor
// options and loads asynchronously; until then, and after "destroy", the
// output is silence and the input is dropped.
import { createChannelSuppressor } from './channel-suppressor.js';
import { BUFFER_SIZE } from './frame-adapter.js';
import { RNNOISE_PROCESSOR_NAME } from './processor-names.js';
import { loadRnnoiseModule } from './rnnoise-module.js';

class RnnoiseWorkletProcessor extends AudioWorkletProcessor {
  /** How the module is instantiated from its bytes; a seam for tests that count its calls. */
  static loadModule = loadRnnoiseModule;

  /** @param {{processorOptions: {maxChannels: number, wasmBinary: ArrayBuffer|Uint8Array}}} options */
  constructor(options) {
    super();
    const { maxChannels, wasmBinary } = options.processorOptions ?? {};
    /** @type {import('./channel-suppressor.js').ChannelSuppressor|null} */
    this.processor = null;
    this.destroyed = false;
    /** The reason loading failed, once it has; the page never hears of it. */
    this.loadError = null;
    // Assigning onmessage also starts the port's message delivery.
    this.port.onmessage = (event) => {
      if (event.data === 'destroy') this.destroy();
    };
    /** Settles when loading has succeeded or failed; never rejects. */
    this.loaded = this.load(wasmBinary, maxChannels);
  }

  async load(wasmBinary, maxChannels) {
    try {
      const rnnoise = await RnnoiseWorkletProcessor.loadModule(wasmBinary);
      this.processor = createChannelSuppressor(rnnoise, BUFFER_SIZE, maxChannels);
      // A "destroy" that came while the module was loading takes effect now.
      if (this.destroyed) this.destroy();
    } catch (error) {
      this.loadError = error;
      console.error('[RNNoise] loading failed:', error instanceof Error ? error.message : error);
    }
  }

  process(inputs, outputs) {
    const input = inputs[0];
    if (!input || input.length === 0 || this.processor === null) return true;
    this.processor.process(input, outputs[0]);
    return true;
  }

  destroy() {
    this.destroyed = true;
    if (this.processor !== null) {
      this.processor.destroy();
      this.processor = null;
    }
  }
}

registerProcessor(RNNOISE_PROCESSOR_NAME, RnnoiseWorkletProcessor);
