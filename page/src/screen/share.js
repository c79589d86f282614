// Sending the own screen to the peers. Screen sharing is built in a later
// step; until then there is never a share running, so stopping one does nothing.

/** Stops a running screen share and tells every peer; nothing when none runs. */
export function stopScreenShare() {}
