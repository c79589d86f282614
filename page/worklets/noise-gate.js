// The noise gate's state machine, free of any audio API: fed one level per
// render quantum, it says whether that quantum passes. Two thresholds give it
// hysteresis; the hold keeps it open through short pauses.

export const CLOSED = 0;
export const OPEN = 1;
export const CLOSING = 2;

/** Samples per render quantum. */
export const QUANTUM = 128;

/**
 * The gate's values derived from its options and the context's sample rate.
 * @param {{openThreshold: number, closeThreshold: number, holdMs: number}} options dB, dB, ms
 * @param {number} sampleRate
 */
export function gateParameters({ openThreshold, closeThreshold, holdMs }, sampleRate) {
  const bufferMs = (1000 / sampleRate) * QUANTUM;
  return {
    bufferMs,
    openLevel: 10 ** (openThreshold / 20),
    closeLevel: 10 ** (closeThreshold / 20),
    holdLimit: Math.ceil(holdMs / bufferMs),
  };
}

export class NoiseGate {
  /** @param {{openLevel: number, closeLevel: number, holdLimit: number}} parameters linear levels */
  constructor({ openLevel, closeLevel, holdLimit }) {
    this.openLevel = openLevel;
    this.closeLevel = closeLevel;
    this.holdLimit = holdLimit;
    this.state = CLOSED;
    this.hold = 0;
  }

  /** Advances the gate by one quantum of the given level (linear RMS); all comparisons strict. */
  next(level) {
    switch (this.state) {
      case CLOSED:
        if (level > this.openLevel) this.state = OPEN;
        break;
      case OPEN:
        if (level < this.closeLevel) {
          this.state = CLOSING;
          this.hold = 0;
        }
        break;
      case CLOSING:
        if (level > this.closeLevel) this.state = OPEN;
        else if (this.hold > this.holdLimit) this.state = CLOSED;
        else this.hold += 1;
        break;
    }
  }

  isOpen() {
    return this.state === OPEN || this.state === CLOSING;
  }
}

/**
 * Mean over the first `n` channels of each channel's root mean square.
 * @param {Float32Array[]} channels
 * @param {number} n
 */
export function meanRms(channels, n) {
  let total = 0;
  for (let c = 0; c < n; c++) {
    const samples = channels[c];
    let sum = 0;
    for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
    total += Math.sqrt(sum / samples.length);
  }
  return total / n;
}
