// The page's build settings. The bundler replaces the three globals with the
// values of the build; Node tests define them on globalThis before importing.

/** Service origin without trailing slash; REST paths are appended to it. */
export const SERVER = __ULMAREN_SERVER__;

/** Signaling WebSocket URL (path /ws on the service host). */
export const WS_URL = __ULMAREN_WS_URL__;

/** Public STUN host used beside the service's own STUN/TURN servers. */
export const PUBLIC_STUN_HOST = __ULMAREN_PUBLIC_STUN_HOST__;

/** Host of STUN and TURN when neither the sign-in reply nor the saved session names one. */
export const DEFAULT_TURN_HOST = new URL(SERVER).hostname;
