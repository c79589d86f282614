// The screen viewer: one shared screen at a time inside the voice view, chosen
// from the screen registry (every screen shared right now, own share
// included). The video element is always muted: a peer's screen sound plays
// through that peer's per-stream audio element, which the slider here drives.
import { $, state } from '../session/state.js';
import { audioElementId, audioElementsOf } from '../audio/peer-elements.js';
import { element, show } from '../ui/dom.js';

export const TEXT_OWN_SCREEN = 'Ваш экран';

/** @type {Map<string, {stream: MediaStream, label: string}>} sharer name -> screen, in insertion order */
export const _peerScreenStreams = new Map();

let _activeScreenPeer = null;

/** Key of the screen the viewer shows (also while minimised), or null. */
export function activeScreenPeer() {
  return _activeScreenPeer;
}

// The element that plays the sound of this screen: the sharer's element of
// the screen's own stream. Looked up among the sharer's elements only, so a
// stream id chosen by one peer cannot reach another peer's element.
function screenAudioElement(peerKey, entry) {
  const id = audioElementId(peerKey, entry.stream.id);
  return audioElementsOf(peerKey).find((el) => el.id === id) ?? null;
}

// The entry the slider acts on: a peer's registered screen that is active.
function activePeerEntry() {
  if (_activeScreenPeer === null || _activeScreenPeer === state.username) return null;
  return _peerScreenStreams.get(_activeScreenPeer) ?? null;
}

// The viewer is laid over the whole participant grid. While it shows, the
// grid is neither laid out nor painted: its tiles (blurred name badges, the
// speaking pulse) would otherwise be composited under every frame of the
// screen. It is skipped as the settings dialog skips the main screen, not
// removed, so a long grid keeps its scroll position.
function showViewerPanel(shown) {
  show('screen-view', shown);
  $('participant-grid')?.classList.toggle('behind-viewer', shown);
}

/** Shows one registered screen; a screen shown while the viewer is minimised brings it back. */
function showScreenViewFor(peerKey, stream, label) {
  _activeScreenPeer = peerKey;
  showViewerPanel(true);
  show('screen-restore-btn', false);
  const caption = $('screen-view-label');
  if (caption) caption.textContent = `🖥️ ${label}`;
  const video = $('screen-video');
  if (video) {
    if (video.srcObject !== stream) video.srcObject = stream;
    video.play().catch(() => {});
  }
  show('screen-vol-wrap', peerKey !== state.username);
  updateScreenVolumeSlider();
  updateScreenThumbs();
}

/** Hides the viewer and forgets the shown screen; no last frame stays in the video element. */
export function hideScreenView() {
  showViewerPanel(false);
  show('screen-restore-btn', false);
  const video = $('screen-video');
  if (video) {
    video.pause();
    video.srcObject = null;
    video.load();
  }
  _activeScreenPeer = null;
  updateScreenThumbs();
}

/** Sets the slider from the shown peer screen's audio element (100 while that element does not exist; set again when it appears). */
export function updateScreenVolumeSlider() {
  const slider = $('screen-vol-slider');
  const entry = activePeerEntry();
  if (!slider || !entry) return;
  const el = screenAudioElement(_activeScreenPeer, entry);
  slider.value = String(el ? Math.round(el.volume * 100) : 100);
}

/** Rebuilds the thumbnail bar: one thumbnail per registered screen, shown from two screens on. */
function updateScreenThumbs() {
  const bar = $('screen-thumbs');
  if (!bar) return;
  bar.replaceChildren();
  if (_peerScreenStreams.size <= 1) {
    bar.style.display = 'none';
    return;
  }
  bar.style.display = '';
  for (const [key, entry] of _peerScreenStreams) {
    const thumb = element('div', key === _activeScreenPeer ? 'screen-thumb active' : 'screen-thumb', entry.label);
    thumb.addEventListener('click', () => {
      const current = _peerScreenStreams.get(key);
      if (current) showScreenViewFor(key, current.stream, current.label);
    });
    bar.appendChild(thumb);
  }
}

/** Registers a screen under its sharer (a key already present keeps its place) and shows it. */
export function registerScreen(peerKey, stream, label) {
  _peerScreenStreams.set(peerKey, { stream, label });
  showScreenViewFor(peerKey, stream, label);
}

/**
 * Removes a sharer's screen; when it was the one shown (or minimised), the
 * first remaining screen takes the viewer, or the viewer hides when none is
 * left. Nothing when the sharer has no screen, so only the first of several
 * end signals of one share acts.
 */
export function removeScreenWithSwitching(peerKey) {
  if (!_peerScreenStreams.has(peerKey)) return;
  _peerScreenStreams.delete(peerKey);
  if (_activeScreenPeer === peerKey) {
    const next = _peerScreenStreams.entries().next();
    if (next.done) hideScreenView();
    else showScreenViewFor(next.value[0], next.value[1].stream, next.value[1].label);
  }
  updateScreenThumbs();
}

/** Drops a peer's screen when its connection closes: the viewer hides if it showed it, without switching. */
export function forgetPeerScreen(peerKey) {
  if (!_peerScreenStreams.has(peerKey)) return;
  _peerScreenStreams.delete(peerKey);
  if (_activeScreenPeer === peerKey) hideScreenView();
  updateScreenThumbs();
}

export function minimizeScreenView() {
  showViewerPanel(false);
  show('screen-restore-btn', true);
}

export function restoreScreenView() {
  const entry = _activeScreenPeer === null ? undefined : _peerScreenStreams.get(_activeScreenPeer);
  if (entry) showScreenViewFor(_activeScreenPeer, entry.stream, entry.label);
}

export function fullscreenScreenView() {
  const video = $('screen-video');
  if (!video) return;
  const request = video.requestFullscreen ?? video.webkitRequestFullscreen;
  if (!request) return;
  // The standard request answers with a promise, the prefixed one with nothing.
  Promise.resolve(request.call(video)).catch((err) => console.warn('[screen] full screen refused:', err));
}

/** Sets the shown peer screen's sound (slider 0..100) on its own audio element only; not stored. */
export function onScreenVolumeInput() {
  const slider = $('screen-vol-slider');
  const entry = activePeerEntry();
  if (!slider || !entry) return;
  const el = screenAudioElement(_activeScreenPeer, entry);
  if (el) el.volume = Number(slider.value) / 100;
}
