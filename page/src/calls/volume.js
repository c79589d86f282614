// Per-user playback volume and local mute. The volume is stored per name as
// the decimal text of a number from 0 to 1 (absent means 1); local mute is
// never stored, it is only the volume 0 on the user's current audio elements.
import { lsGet, lsSet, volumeKey } from '../session/storage.js';
import { audioElementsOf } from '../audio/peer-elements.js';

/**
 * The stored volume of a user: a number from 0 to 1. Absent means 1; text that
 * is not a number also reads as 1, and values outside the range are clamped,
 * because an audio element refuses a volume outside 0..1.
 */
export function parseVolume(text) {
  if (text === null || text === undefined || text === '') return 1;
  const value = Number(text);
  if (!Number.isFinite(value)) return 1;
  return Math.min(1, Math.max(0, value));
}

export function storedVolume(name) {
  return parseVolume(lsGet(volumeKey(name)));
}

/** Stores a user's volume as its shortest decimal text ("0.35", "1"). */
function storeVolume(name, volume) {
  lsSet(volumeKey(name), String(volume));
}

/** A slider position (0..100) for a volume: times 100, capped at 100, rounded. */
export function sliderValueFor(volume) {
  return Math.round(Math.min(volume * 100, 100));
}

/** Sets the volume of every audio element of the user. */
function applyVolume(name, volume) {
  for (const el of audioElementsOf(name)) el.volume = volume;
}

/** Stores the user's volume from a slider position and applies it to all of the user's elements. */
export function setUserVolumeFromSlider(name, sliderValue) {
  const volume = parseVolume(Number(sliderValue) / 100);
  storeVolume(name, volume);
  applyVolume(name, volume);
  return volume;
}

/**
 * Locally muted: at least one audio element, all at volume 0, while the
 * stored volume is above 0 (a stored 0 is a volume, not a local mute).
 */
export function isLocallyMuted(name) {
  const elements = audioElementsOf(name);
  return elements.length > 0 && elements.every((el) => el.volume === 0) && storedVolume(name) > 0;
}

/** Flips local mute: back to the stored volume when locally muted, otherwise 0. Nothing is stored. */
export function toggleLocalMute(name) {
  applyVolume(name, isLocallyMuted(name) ? storedVolume(name) : 0);
}
