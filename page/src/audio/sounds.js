// Sound cues: short sine tones, each cue in its own short-lived audio context.
import { state } from '../session/state.js';

const CLOSE_AFTER_MS = 1000;
const FADE_FLOOR = 0.001; // an exponential ramp cannot reach 0

/**
 * Per cue: tone frequencies in order (Hz), the spacing of their starts, and
 * each tone's attack, peak gain and length (seconds).
 */
const CUES = {
  join: { tones: [523.25, 659.25], spacing: 0.14, attack: 0.03, peak: 0.22, length: 0.35 },
  leave: { tones: [659.25, 523.25], spacing: 0.14, attack: 0.03, peak: 0.22, length: 0.35 },
  mute: { tones: [280], spacing: 0, attack: 0.015, peak: 0.14, length: 0.14 },
  unmute: { tones: [420], spacing: 0, attack: 0.015, peak: 0.14, length: 0.14 },
  message: { tones: [880, 1100], spacing: 0.09, attack: 0.015, peak: 0.1, length: 0.18 },
};

function scheduleTone(ctx, frequency, t, { attack, peak, length }) {
  const osc = new OscillatorNode(ctx, { type: 'sine', frequency });
  const gain = new GainNode(ctx);
  gain.gain.setValueAtTime(0, t);
  gain.gain.linearRampToValueAtTime(peak, t + attack);
  gain.gain.exponentialRampToValueAtTime(FADE_FLOOR, t + length);
  osc.connect(gain);
  gain.connect(ctx.destination);
  osc.start(t);
  osc.stop(t + length);
}

/**
 * Plays "join", "leave", "mute", "unmute" or "message"; nothing when sounds
 * are off or the type is unknown. Failures are ignored: no cue sounds.
 */
export function playSound(type) {
  if (!state.soundsEnabled) return;
  const cue = Object.hasOwn(CUES, type) ? CUES[type] : null;
  if (!cue) return;
  let ctx;
  try {
    ctx = new AudioContext();
  } catch {
    return;
  }
  setTimeout(() => ctx.close().catch(() => {}), CLOSE_AFTER_MS);
  try {
    const now = ctx.currentTime;
    cue.tones.forEach((frequency, i) => scheduleTone(ctx, frequency, now + i * cue.spacing, cue));
  } catch {
    // A cue that cannot be scheduled stays silent.
  }
}
