// Speaking detection: one analyser per member in the call, polled every
// 200 ms. Marks the member's tile and channel entry, and lets their avatars
// move (animated source) only while they speak. The tile and the entry belong
// to the call's channel view, above this module: the call hands their lookup
// down when the page starts.
import { $, state } from '../session/state.js';
import { analysisContext } from './analysis-context.js';

const POLL_MS = 200;
const FFT_SIZE = 128; // 64 frequency bins
const SPEAKING_MEAN = 8;
// The poll reads what the analyser last heard; blocks of 80 ms keep that at
// most 80 ms old and wake the audio thread a quarter as often as the
// playback latency's 21 ms blocks, for each member in the call.
const RENDER_BLOCK_S = 0.08;

/** @type {Map<string, {ctx: AudioContext, poll: ReturnType<typeof setInterval>, speaking: boolean}>} */
export const _vad = new Map();

/** Speaking when the mean of the byte frequency bins is above 8 (a sum of 512 over 64 bins is not). */
export function isSpeaking(bins) {
  let sum = 0;
  for (let i = 0; i < bins.length; i++) sum += bins[i];
  return sum / bins.length > SPEAKING_MEAN;
}

let speakerElements = () => ({ tile: null, entry: null });

/**
 * Sets `lookup(name)`, which gives the member's participant tile and channel
 * entry as `{tile, entry}` (either null when absent). It must look inside their
 * own lists: a member named "voice-join" has the entry id of the voice-channel
 * row, which must never light up.
 */
export function findSpeakersWith(lookup) {
  speakerElements = lookup;
}

function markSpeaking(username, speaking) {
  const { tile, entry } = speakerElements(username);
  for (const el of [tile, entry]) el?.classList.toggle('speaking', speaking);
}

/** Starts (or restarts) the user's detector on `stream`; a detector that cannot be built is skipped silently. */
export function startVAD(username, stream) {
  stopVAD(username);
  let ctx = null;
  try {
    ctx = analysisContext(RENDER_BLOCK_S);
    ctx.resume().catch(() => {});
    const analyser = new AnalyserNode(ctx, { fftSize: FFT_SIZE });
    new MediaStreamAudioSourceNode(ctx, { mediaStream: stream }).connect(analyser);
    const bins = new Uint8Array(analyser.frequencyBinCount);
    const detector = { ctx, poll: null, speaking: false };
    detector.poll = setInterval(() => {
      analyser.getByteFrequencyData(bins);
      const speaking = isSpeaking(bins);
      markSpeaking(username, speaking);
      // Image sources change only on a change of state, never on every poll.
      if (speaking !== detector.speaking) {
        detector.speaking = speaking;
        setAvatarSpeaking(username, speaking);
      }
    }, POLL_MS);
    _vad.set(username, detector);
  } catch {
    // No detector: the user simply shows no speaking state. Its context must not linger.
    ctx?.close().catch(() => {});
  }
}

/** Stops the user's detector and clears their speaking marks; nothing when they have none. */
export function stopVAD(username) {
  const detector = _vad.get(username);
  if (!detector) return;
  clearInterval(detector.poll);
  detector.ctx.close().catch(() => {});
  _vad.delete(username);
  markSpeaking(username, false);
  setAvatarSpeaking(username, false);
}

export function stopAllVAD() {
  for (const username of [..._vad.keys()]) stopVAD(username);
}

// The avatar images that follow the user's speaking state, in order; absent ones as undefined.
function speakingAvatarImages(username) {
  const { tile, entry } = speakerElements(username);
  const images = [tile?.querySelector('.pt-avatar')?.querySelector('img'), entry?.querySelector('.ch-av')?.querySelector('img')];
  if (username === state.username) {
    images.push($('self-avatar')?.querySelector('img'), $('vbar-avatar')?.querySelector('img'));
  }
  return images;
}

/** Shows the animated avatar while the user speaks and the still first frame otherwise. */
function setAvatarSpeaking(username, speaking) {
  for (const img of speakingAvatarImages(username)) {
    if (!img || !img.dataset.gifSrc) continue;
    const { gifSrc, staticSrc } = img.dataset;
    // Compared with the attribute as set, so an unchanged source is never reloaded.
    const current = img.getAttribute('src');
    if (speaking) {
      img.dataset.speaking = '1';
      if (current !== gifSrc) img.src = gifSrc;
    } else {
      delete img.dataset.speaking;
      if (staticSrc && current !== staticSrc) img.src = staticSrc;
    }
  }
}
