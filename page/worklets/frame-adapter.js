// Bridges the audio engine's 128-sample render quanta and RNNoise's 480-sample
// frames for one channel, with a ring of 1920 samples (the least common
// multiple of both sizes, so no quantum or frame ever wraps; a read block,
// which trails the writes by a part of a quantum, is copied in two pieces
// where it does).

/** Samples per render quantum; the only size the adapter accepts. */
export const BUFFER_SIZE = 128;
/** Samples per RNNoise frame (10 ms at 48 kHz); the only size the adapter accepts. */
export const FRAME_SIZE = 480;
/** Ring length: 15 quanta, 4 frames. */
export const RING_LENGTH = 1920;
/** RNNoise expects floats in the 16-bit sample range. */
export const SCALE = 32767;

const BYTES_PER_SAMPLE = 4;

/**
 * The ring position of the frame whose last sample the quantum that ends at
 * `writePos` wrote, or -1 when that quantum completes no frame. A frame is
 * denoised in the very quantum that completes it: four of every 15 quanta,
 * never two frames in one.
 */
export function frameCompletedAt(writePos) {
  const end = writePos === 0 ? RING_LENGTH : writePos;
  const frameEnd = Math.floor(end / FRAME_SIZE) * FRAME_SIZE;
  return end - frameEnd < BUFFER_SIZE ? frameEnd - FRAME_SIZE : -1;
}

// The longest any sample waits, from the end of the quantum that brings it to
// the end of the quantum that completes its frame, over the 15 phases of
// quanta against frames: the output can trail the input by no less.
function longestWaitForFrame() {
  let longest = 0;
  for (let end = BUFFER_SIZE; end <= RING_LENGTH; end += BUFFER_SIZE) {
    const framesDone = Math.floor(end / FRAME_SIZE) * FRAME_SIZE;
    longest = Math.max(longest, end - framesDone);
  }
  return longest;
}

/**
 * How many samples the output trails the input: the least at which every
 * sample read has been denoised, in every phase (448, 9⅓ ms at 48 kHz).
 */
export const OUTPUT_DELAY = longestWaitForFrame();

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
    // Per write position, the views the output quantum is copied from (two
    // where the read block wraps), so reading it out makes no new view.
    this.reads = [];
    for (let end = 0; end < RING_LENGTH; end += BUFFER_SIZE) this.reads.push(this.readViews(end));
    this.writePos = 0;
  }

  /** The ring pieces of the 128 samples that end OUTPUT_DELAY before `writePos`, with their output offsets. */
  readViews(writePos) {
    const start = (writePos - BUFFER_SIZE - OUTPUT_DELAY + 2 * RING_LENGTH) % RING_LENGTH;
    const first = Math.min(BUFFER_SIZE, RING_LENGTH - start);
    const views = [{ view: this.ring.subarray(start, start + first), at: 0 }];
    if (first < BUFFER_SIZE) views.push({ view: this.ring.subarray(0, BUFFER_SIZE - first), at: first });
    return views;
  }

  /**
   * Takes one quantum of input and writes one quantum of output, which carries
   * the denoised input of OUTPUT_DELAY samples earlier (silence at first).
   * @param {Float32Array} input 128 samples
   * @param {Float32Array} output 128 samples
   */
  process(input, output) {
    this.ring.set(input, this.writePos);
    this.writePos = (this.writePos + BUFFER_SIZE) % RING_LENGTH;
    const frameStart = frameCompletedAt(this.writePos);
    if (frameStart >= 0) this.denoise(frameStart, FRAME_SIZE);
    for (const { view, at } of this.reads[this.writePos / BUFFER_SIZE]) output.set(view, at);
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
