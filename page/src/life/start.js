// Start of the page: hand the lower modules the callbacks through which they
// make the session act, wire the controls, then resume a saved session once
// the document has loaded.
import { configureSocket } from './connection.js';
import { handleMessage } from './dispatch.js';
import { resumeSession, wireSessionControls } from './login.js';
import { wireChatForms } from '../ui/chat.js';
import { suspendCall } from '../calls/call-lifecycle.js';

export function startPage() {
  configureSocket({ message: handleMessage, drop: suspendCall });
  wireSessionControls();
  wireChatForms();
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => resumeSession());
  else resumeSession();
}
