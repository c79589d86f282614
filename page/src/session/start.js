// Start of the page: wire the controls, then resume a saved session once the
// document has loaded.
import { resumeSession, wireSessionControls } from './login.js';
import { wireChatForms } from '../ui/chat.js';

export function startPage() {
  wireSessionControls();
  wireChatForms();
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => resumeSession());
  else resumeSession();
}
