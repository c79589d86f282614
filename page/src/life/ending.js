// The one ending sequence of a session (logout, kicked, a refused token).
import { state } from '../session/state.js';
import { disconnectWS } from './connection.js';
import { showLogin } from './screens.js';
import { endCallStarts, leaveChannel } from '../calls/call-lifecycle.js';
import { hideCtxMenu } from '../calls/context-menu.js';
import { hideSourcePicker } from '../screen/picker.js';

/**
 * Ends the session: the socket is closed for good, an active or suspended
 * call is left, nothing of the session stays open over the login screen.
 */
export function endSession() {
  disconnectWS();
  // A call start still waiting (for the microphone prompt, say) belongs to this session.
  endCallStarts();
  if (state.isInCall || state.rawStream) {
    try {
      leaveChannel();
    } catch (err) {
      console.error('[call] leaving at the end of the session failed:', err);
    }
  }
  hideSourcePicker();
  hideCtxMenu();
  showLogin();
}
