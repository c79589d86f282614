// Deterministic test signals.

/** A reproducible noise source (xorshift32), samples in [-1, 1). */
export function noise(seed = 1) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x / 2 ** 31 - 1;
  };
}

/** `length` samples of a tone plus noise, the kind of input RNNoise changes visibly. */
export function noisyTone(length, { seed = 7, tone = 0.3, hiss = 0.05, hz = 220, rate = 48000 } = {}) {
  const rand = noise(seed);
  const out = new Float32Array(length);
  for (let i = 0; i < length; i++) out[i] = tone * Math.sin((2 * Math.PI * hz * i) / rate) + hiss * rand();
  return out;
}

/** Quantum k of a signal (a view, 128 samples). */
export function quantum(signal, k) {
  return signal.subarray(k * 128, (k + 1) * 128);
}

/** Root mean square of a run of samples. */
export function rms(samples) {
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  return Math.sqrt(sum / samples.length);
}
