// Entry points of the voice channel, the peer mesh and the sound cues that the
// session and the dispatcher call. The call subsystem is built in a later step;
// until then each of these does nothing, so the callers already run their
// final order of steps.

/** Begins the call and announces the join; resolves when done, does nothing when the call cannot begin. */
export async function joinChannel() {}

/** Opens the microphone and enters the call; rejects when the call cannot begin. */
export async function beginCall() {}

/** Leaves the voice channel: screen share, peers and microphone are released. */
export function leaveChannel() {}

/** Rebuilds the channel's member list from a presence snapshot. */
export function renderChannelMembers(_users) {}

export function addChannelMember(_username) {}

export function removeChannelMember(_username) {}

/** Opens the peer connection to one user; nothing when one exists. */
export function openPeer(_peerName) {}

/** Closes one user's peer connection with its audio, speaking detection and screen entry. */
export function closePeer(_peerName) {}

/** Applies a remote description; for an offer, answers it. */
export async function onRemoteSdp(_peerName, _sdp) {}

export async function onRemoteIce(_peerName, _candidate) {}

/** Plays one sound cue: "join", "leave", "mute", "unmute" or "message". */
export function playSound(_type) {}

/** Stops the speaking detection of every user. */
export function stopAllVAD() {}
