// The denoiser of a whole input: one frame adapter per channel, all created
// together when the module is ready and destroyed together.
import { BUFFER_SIZE, FRAME_SIZE, FrameAdapter } from './frame-adapter.js';

export class ChannelSuppressor {
  /** @param {FrameAdapter[]} adapters */
  constructor(adapters) {
    this.adapters = adapters;
  }

  /**
   * Denoises input channel i into output channel i for as many channels as
   * there are adapters; further output channels are left as they are (silent).
   * @param {Float32Array[]} inputChannels
   * @param {Float32Array[]} outputChannels
   */
  process(inputChannels, outputChannels) {
    const n = Math.min(inputChannels.length, outputChannels.length, this.adapters.length);
    for (let i = 0; i < n; i++) this.adapters[i].process(inputChannels[i], outputChannels[i]);
  }

  destroy() {
    for (const adapter of this.adapters) adapter.destroy();
    this.adapters = [];
  }
}

/**
 * Checks the module and the quantum size, then builds `maxChannels` adapters.
 * On failure nothing stays allocated and the error carries the reason.
 * @param {object} rnnoise the loaded module
 * @param {number} bufferSize samples per render quantum
 * @param {number} maxChannels
 */
export function createChannelSuppressor(rnnoise, bufferSize, maxChannels) {
  const frameSize = rnnoise._rnnoise_get_frame_size();
  if (frameSize !== FRAME_SIZE) throw new Error(`rnnoise frameSize must be 480. (was ${frameSize})`);
  if (bufferSize !== BUFFER_SIZE) throw new Error(`bufferSize must be 128. (was ${bufferSize}).`);
  const adapters = [];
  try {
    for (let i = 0; i < maxChannels; i++) adapters.push(new FrameAdapter(rnnoise));
  } catch (error) {
    for (const adapter of adapters) adapter.destroy();
    throw error;
  }
  return new ChannelSuppressor(adapters);
}
