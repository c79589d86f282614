// The ICE servers of a new peer connection and the rule that picks the polite
// side of a pair. Pure functions over their inputs, so they can be checked
// without a browser.
import { DEFAULT_TURN_HOST, PUBLIC_STUN_HOST } from '../session/build-settings.js';
import { state } from '../session/state.js';

const STUN_PORT = 3478;
const TURNS_PORT = 5349;
const PUBLIC_STUN_PORT = 19302;

/**
 * The host as an ICE server URL can carry it (a name, an IPv4 address, or an
 * IPv6 address, put in brackets), or null for anything else. A port, a path
 * or a scheme in it would land inside every URL of the list, and the browser
 * refuses a list with one bad URL as a whole: no connection could be opened.
 */
export function usableTurnHost(host) {
  if (typeof host !== 'string' || host === '') return null;
  const candidate = host.includes(':') && !host.startsWith('[') ? `[${host}]` : host;
  let url;
  try {
    url = new URL(`http://${candidate}/`);
  } catch {
    return null;
  }
  const bare = url.port === '' && url.pathname === '/' && url.search === '' && url.hash === '' && url.username === '' && url.password === '';
  return bare && url.hostname !== '' ? url.hostname : null;
}

/**
 * True for credentials a TURN entry can use: an object with a text
 * `username` and `credential`. With anything else the browser refuses the
 * whole list, so such credentials count as none.
 */
export function usableTurnCreds(creds) {
  return Boolean(creds) && typeof creds === 'object' && !Array.isArray(creds) && typeof creds.username === 'string' && typeof creds.credential === 'string';
}

// One TURN URL as the browser parses it: the scheme, a host (a name, an IPv4
// address or a bracketed IPv6 one), an optional port and transport.
const TURN_URL = /^turns?:(?:\[[0-9a-f:.]+\]|[a-z0-9.-]+)(?::\d{1,5})?(?:\?transport=(?:udp|tcp))?$/i;

/** True for a `urls` value of an ICE server entry that holds only TURN URLs. */
export function usableTurnUrls(urls) {
  const list = typeof urls === 'string' ? [urls] : urls;
  return Array.isArray(list) && list.length > 0 && list.every((u) => typeof u === 'string' && TURN_URL.test(u));
}

/**
 * The fields of usable credentials that may go into the TURN entries, and
 * the names of those left out: a `urls` field is copied (and wins) only when
 * it holds TURN URLs, since the browser refuses the whole list over one
 * URL it cannot use and no connection could then be opened.
 */
export function turnCredsFields(creds) {
  const { urls, ...rest } = creds;
  if (!('urls' in creds) || usableTurnUrls(urls)) return { fields: { ...creds }, ignored: [] };
  return { fields: rest, ignored: ['urls'] };
}

/**
 * The configuration for one connection: the service's STUN server, a public
 * STUN server and, with credentials, three TURN entries (UDP, TCP, TLS).
 * @param {string} turnHost host of the service's STUN/TURN servers (checked with `usableTurnHost` by the caller)
 * @param {object|null} turnCreds its `turnCredsFields` copied into each TURN entry after `urls` when `usableTurnCreds` holds
 * @param {string} publicStunHost
 * @returns {{iceServers: object[]}}
 */
export function buildIceConfig(turnHost, turnCreds, publicStunHost) {
  const iceServers = [{ urls: `stun:${turnHost}:${STUN_PORT}` }, { urls: `stun:${publicStunHost}:${PUBLIC_STUN_PORT}` }];
  if (usableTurnCreds(turnCreds)) {
    const { fields } = turnCredsFields(turnCreds);
    for (const urls of [
      `turn:${turnHost}:${STUN_PORT}`,
      `turn:${turnHost}:${STUN_PORT}?transport=tcp`,
      `turns:${turnHost}:${TURNS_PORT}?transport=tcp`,
    ]) {
      iceServers.push({ urls, ...fields });
    }
  }
  return { iceServers };
}

/**
 * The configuration for a connection opened now, from the session's TURN host
 * and credentials. A TURN host it cannot use gives way to the default one
 * (the service's host), and unusable credentials to none, each with a warning:
 * the call then still connects wherever a path without the relay exists.
 */
export function iceConfig() {
  let host = usableTurnHost(state.turnHost);
  if (host === null) {
    host = DEFAULT_TURN_HOST;
    console.warn(`[webrtc] TURN host ${JSON.stringify(state.turnHost)} is not a bare host name; using ${host}`);
  }
  if (state.turnCreds !== null && state.turnCreds !== undefined && !usableTurnCreds(state.turnCreds)) {
    console.warn('[webrtc] the TURN credentials carry no text username and credential; connecting without the relay');
  } else if (usableTurnCreds(state.turnCreds)) {
    const { ignored } = turnCredsFields(state.turnCreds);
    if (ignored.length > 0) console.warn(`[webrtc] the TURN credentials' ${ignored.join(', ')} field holds no TURN URLs; ignoring it`);
  }
  return buildIceConfig(host, state.turnCreds, PUBLIC_STUN_HOST);
}

/**
 * True when the local side gives way in an offer collision: its name sorts
 * after the remote name by UTF-16 code units (a proper prefix is smaller).
 * Exactly one side of a pair of distinct names is polite.
 */
export function isPolite(localName, remoteName) {
  return localName > remoteName;
}
