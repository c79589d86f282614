// The speaking pulse of every participant tile moves on one shared grid of
// steps. The style sheet gives the pulse equal steps of time; each tile's
// pulse starts when its member starts speaking, so without a common grid
// every speaker's ring would change on frames of its own and the compositor
// would draw a frame for each: four speakers, four times the frames. Moved
// back to the last step of the grid, a pulse keeps its own beginning (it
// starts from its first step, less than a step early) and changes only on the
// frames the other tiles' rings change on.
import { on } from '../ui/dom.js';

const PULSE_ANIMATIONS = new Set(['tile-ring-band', 'tile-ring-side']);

/** Starts a pulse that has just begun on the last step of the shared grid (document time, from 0). */
function alignPulse(event) {
  if (!PULSE_ANIMATIONS.has(event.animationName)) return;
  const pseudo = event.pseudoElement || null;
  const animation = event.target
    .getAnimations({ subtree: true })
    .find((a) => a.animationName === event.animationName && a.effect?.target === event.target && (a.effect.pseudoElement || null) === pseudo);
  if (!animation || animation.startTime === null) return;
  // The keyframes are the steps: n + 1 of them for n steps of a cycle.
  const steps = animation.effect.getKeyframes().length - 1;
  const step = animation.effect.getComputedTiming().duration / steps;
  if (!(step > 0)) return;
  animation.startTime = Math.floor(animation.startTime / step) * step;
}

/** Keeps the pulses of the tiles in the participant grid on the shared grid of steps. */
export function alignSpeakingPulses() {
  on('participant-grid', 'animationstart', alignPulse);
}
