// The ICE servers of a new peer connection and the rule that picks the polite
// side of a pair. Pure functions over their inputs, so they can be checked
// without a browser.
import { PUBLIC_STUN_HOST } from '../session/build-settings.js';
import { state } from '../session/state.js';

const STUN_PORT = 3478;
const TURNS_PORT = 5349;
const PUBLIC_STUN_PORT = 19302;

/**
 * The configuration for one connection: the service's STUN server, a public
 * STUN server and, with credentials, three TURN entries (UDP, TCP, TLS).
 * @param {string} turnHost host of the service's STUN/TURN servers
 * @param {object|null} turnCreds copied into each TURN entry after `urls`
 * @param {string} publicStunHost
 * @returns {{iceServers: object[]}}
 */
export function buildIceConfig(turnHost, turnCreds, publicStunHost) {
  const iceServers = [{ urls: `stun:${turnHost}:${STUN_PORT}` }, { urls: `stun:${publicStunHost}:${PUBLIC_STUN_PORT}` }];
  // Only an object can carry `username` and `credential`; anything else is no credentials.
  if (turnCreds && typeof turnCreds === 'object') {
    for (const urls of [
      `turn:${turnHost}:${STUN_PORT}`,
      `turn:${turnHost}:${STUN_PORT}?transport=tcp`,
      `turns:${turnHost}:${TURNS_PORT}?transport=tcp`,
    ]) {
      iceServers.push({ urls, ...turnCreds });
    }
  }
  return { iceServers };
}

/** The configuration for a connection opened now, from the session's TURN host and credentials. */
export function iceConfig() {
  return buildIceConfig(state.turnHost, state.turnCreds, PUBLIC_STUN_HOST);
}

/**
 * True when the local side gives way in an offer collision: its name sorts
 * after the remote name by UTF-16 code units (a proper prefix is smaller).
 * Exactly one side of a pair of distinct names is polite.
 */
export function isPolite(localName, remoteName) {
  return localName > remoteName;
}
