// Bridges the audio engine's 128-sample render quanta and RNNoise's 480-sample
// frames for one channel, with a ring of 1920 samples (the least common
// multiple of both sizes, so no quantum, read block or frame ever wraps).

/** Samples per render quantum; the only size the adapter accepts. */
export const BUFFER_SIZE = 128;
/** Samples per RNNoise frame (10 ms at 48 kHz); the only size the adapter accepts. */
export const FRAME_SIZE = 480;
/** Ring length: 15 quanta, 4 frames. */
export const RING_LENGTH = 1920;
/** How far the read position trails the write position. */
export const READ_LAG = (Math.floor(FRAME_SIZE / BUFFER_SIZE) + 1) * BUFFER_SIZE + BUFFER_SIZE;
/** Frame start before the first frame; the first trigger advances it to 1440. */
export const FIRST_FRAME_START = RING_LENGTH - 2 * FRAME_SIZE;
/** RNNoise expects floats in the 16-bit sample range. */
export const SCALE = 32767;

const BYTES_PER_SAMPLE = 4;

// Write positions (after advancing) at which a complete frame is in the ring.
function isFrameTrigger(writePos) {
  return writePos === 128 || writePos === 512 || writePos === 1024 || writePos === 1536;
}

/**
 * One channel's RNNoise state, its two 480-float buffers in module memory and
 * its ring. Everything is allocated here, once; `process` allocates nothing.
 */
export class FrameAdapter {
  /**
   * @param {object} rnnoise the loaded module (see rnnoise-module.js)
   * @throws {Error} "Failed to allocate DenoiseState or PCM buffers." (nothing stays allocated)
   */
  constructor(rnnoise) {
    this.rnnoise = rnnoise;
    this.state = rnnoise._rnnoise_create();
    this.inputPtr = rnnoise._malloc(FRAME_SIZE * BYTES_PER_SAMPLE);
    this.outputPtr = rnnoise._malloc(FRAME_SIZE * BYTES_PER_SAMPLE);
    if (!this.state || !this.inputPtr || !this.outputPtr) {
      this.destroy();
      throw new Error('Failed to allocate DenoiseState or PCM buffers.');
    }
    this.ring = new Float32Array(RING_LENGTH);
    // One view per quantum-sized block, so reading a block out needs no new view.
    this.blocks = [];
    for (let pos = 0; pos < RING_LENGTH; pos += BUFFER_SIZE) {
      this.blocks.push(this.ring.subarray(pos, pos + BUFFER_SIZE));
    }
    this.writePos = 0;
    this.frameStart = FIRST_FRAME_START;
  }

  /**
   * Takes one quantum of input and writes one quantum of output, which carries
   * the denoised input of four quanta earlier (silence for the first four).
   * @param {Float32Array} input 128 samples
   * @param {Float32Array} output 128 samples
   */
  process(input, output) {
    this.ring.set(input, this.writePos);
    this.writePos = (this.writePos + BUFFER_SIZE) % RING_LENGTH;
    if (isFrameTrigger(this.writePos)) {
      this.frameStart = (this.frameStart + FRAME_SIZE) % RING_LENGTH;
      this.denoise(this.frameStart, FRAME_SIZE);
    }
    const readPos = (this.writePos + RING_LENGTH - READ_LAG) % RING_LENGTH;
    output.set(this.blocks[readPos / BUFFER_SIZE]);
  }

  /** Denoises `length` ring samples from `start` on, in place; no clamping either way. */
  denoise(start, length) {
    if (!this.state) throw new Error('This denoise state has already been destroyed.');
    if (length !== FRAME_SIZE) throw new Error(`Expected frame size ${FRAME_SIZE}, but got ${length}`);
    const ring = this.ring;
    // The views are re-read each frame: module memory may have grown since the last one.
    let heap = this.rnnoise.HEAPF32;
    const inputBase = this.inputPtr / BYTES_PER_SAMPLE;
    for (let i = 0; i < FRAME_SIZE; i++) heap[inputBase + i] = ring[start + i] * SCALE;
    this.rnnoise._rnnoise_process_frame(this.state, this.outputPtr, this.inputPtr);
    heap = this.rnnoise.HEAPF32;
    const outputBase = this.outputPtr / BYTES_PER_SAMPLE;
    for (let i = 0; i < FRAME_SIZE; i++) ring[start + i] = heap[outputBase + i] / SCALE;
  }

  /** Releases the RNNoise state and both buffers; safe to call twice. */
  destroy() {
    if (this.state) this.rnnoise._rnnoise_destroy(this.state);
    if (this.inputPtr) this.rnnoise._free(this.inputPtr);
    if (this.outputPtr) this.rnnoise._free(this.outputPtr);
    this.state = 0;
    this.inputPtr = 0;
    this.outputPtr = 0;
  }
}
