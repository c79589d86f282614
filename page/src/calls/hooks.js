// The call functions that the session, the connection and the dispatcher
// call, gathered in one place.
export { beginCall, endCallStarts, joinChannel, leaveChannel, teardownCall } from './call-lifecycle.js';
export { addChannelMember, removeChannelMember, renderChannelMembers, updateChannelCount } from './channel.js';
export { closePeer, onRemoteIce, onRemoteSdp, openPeer } from './peer-mesh.js';
export { playSound } from '../audio/sounds.js';
export { stopAllVAD } from '../audio/vad.js';
