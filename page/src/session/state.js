// The page's one central record. It is never replaced; only its fields change.
import { DEFAULT_TURN_HOST } from './build-settings.js';

export const state = {
  token: null,
  username: null,
  turnCreds: null,
  turnHost: DEFAULT_TURN_HOST,
  ws: null,
  /** True from the current socket's auth_ok until it closes or is replaced. */
  authenticated: false,
  /** @type {Map<string, RTCPeerConnection>} keyed by user name, in insertion order */
  peers: new Map(),
  /** @type {Map<string, {makingOffer: boolean, ignoreOffer: boolean, polite: boolean}>} */
  peerMeta: new Map(),
  rawStream: null,
  localStream: null,
  isMuted: false,
  isDeafened: false,
  isInCall: false,
  noiseEnabled: true,
  pttEnabled: false,
  pttMode: 'hold',
  pttKey: 'CapsLock',
  outputDevice: '',
  soundsEnabled: true,
  chatUnread: 0,
  view: 'home',
  // `_ping` (the keep-alive timer of the current socket) is added when the first socket opens.
};

/** The element with this id, or null. Looks up afresh every time, so later elements are found. */
export function $(id) {
  return document.getElementById(id);
}
