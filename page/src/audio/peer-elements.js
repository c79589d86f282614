// The hidden audio elements that play remote members, one per received stream,
// each marked with its member's name; the call creates them, the per-user
// volume, deafening, the output device and the screen viewer find them here.

/** Element id of a remote stream's audio: `audio-<name>-<first 8 characters of the stream id>`. */
export function audioElementId(name, streamId) {
  return `audio-${name}-${String(streamId).slice(0, 8)}`;
}

/** Every per-stream audio element that plays the user (exact name, no prefix match). */
export function audioElementsOf(name) {
  return [...document.querySelectorAll('audio[data-peer]')].filter((el) => el.dataset.peer === name);
}

/** Every per-stream audio element of the page (ids beginning with "audio-"). */
export function allPeerAudioElements() {
  return [...document.querySelectorAll('[id^="audio-"]')];
}
