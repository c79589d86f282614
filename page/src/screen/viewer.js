// The screen registry and the viewer's entry points used by the dispatcher.
// The viewer itself is built in a later step; its drawing functions do nothing
// yet, while the registry rules are already in place.

/** @type {Map<string, {stream: MediaStream, label: string}>} sharer name -> screen, in insertion order */
export const _peerScreenStreams = new Map();

let _activeScreenPeer = null;

/** Key of the screen the viewer shows (also while minimised), or null. */
export function activeScreenPeer() {
  return _activeScreenPeer;
}

export function showScreenViewFor(peerKey, _stream, _label) {
  _activeScreenPeer = peerKey;
}

export function hideScreenView() {
  _activeScreenPeer = null;
}

export function updateScreenThumbs() {}

/**
 * Removes a peer's screen; when it was the one shown, the first remaining
 * screen takes the viewer, or the viewer closes when none is left.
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
