// Mute and deafen. The mute state lives on the raw capture's audio track (the
// processed track that peers receive is computed from it and never switched);
// deafen mutes every per-stream audio element. Both go to every peer.
import { $, state } from '../session/state.js';
import { broadcast } from '../session/outbox.js';
import { playSound } from '../audio/sounds.js';
import { HEADPHONES_GLYPH, HEADPHONES_OFF_GLYPH, MIC_GLYPH, MIC_OFF_GLYPH } from './glyphs.js';
import { allPeerAudioElements } from '../audio/peer-elements.js';

const LABEL_PTT = 'PTT';
const LABEL_MIC = 'Микрофон';

function broadcastMuteStatus() {
  broadcast({ type: 'mute-status', muted: state.isMuted, deafened: state.isDeafened });
}

/** Redraws the voice bar's mute button and the footer mute button from `state`. */
export function updateMuteUI() {
  $('mute-btn')?.classList.toggle('vc-muted', state.isMuted);
  const label = $('mute-label');
  if (label) label.textContent = state.pttEnabled ? LABEL_PTT : LABEL_MIC;
  const icon = $('mute-icon-svg');
  if (icon) icon.innerHTML = state.isMuted ? MIC_OFF_GLYPH : MIC_GLYPH;
  $('footer-mute-btn')?.classList.toggle('muted', state.isMuted);
}

export function updateDeafenUI() {
  $('deafen-btn')?.classList.toggle('vc-muted', state.isDeafened);
  const icon = $('deafen-icon-svg');
  if (icon) icon.innerHTML = state.isDeafened ? HEADPHONES_OFF_GLYPH : HEADPHONES_GLYPH;
}

/**
 * Sets the mute state: the raw capture's audio tracks, the controls and one
 * `mute-status` to every peer, all at once. A tone sounds only when allowed
 * and push-to-talk is off.
 * @param {boolean} muted
 * @param {{sound?: boolean}} [options]
 */
export function setMuted(muted, { sound = true } = {}) {
  state.isMuted = muted;
  for (const track of state.rawStream?.getAudioTracks() ?? []) track.enabled = !muted;
  updateMuteUI();
  broadcastMuteStatus();
  if (sound && !state.pttEnabled) playSound(muted ? 'mute' : 'unmute');
}

/** The voice bar's mute button: flips the mute state unless push-to-talk is on. */
export function onMuteButton() {
  if (!state.pttEnabled) setMuted(!state.isMuted);
}

/** The footer's mute button: as the voice bar's, but only while in the call. */
export function onFooterMuteButton() {
  if (state.isInCall && !state.pttEnabled) setMuted(!state.isMuted);
}

/** Flips deafen: every audio element, the control and the peers; the microphone is left alone. */
export function toggleDeafen() {
  state.isDeafened = !state.isDeafened;
  for (const el of allPeerAudioElements()) el.muted = state.isDeafened;
  updateDeafenUI();
  broadcastMuteStatus();
}
