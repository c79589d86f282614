// The page's real rendering functions, exposed for the rendering benchmark.
import { renderUsers } from '../../page/src/ui/presence.js';
import { addChatHistory } from '../../page/src/ui/chat.js';
import { setView } from '../../page/src/ui/views.js';

window.__render = { renderUsers, addChatHistory, setView };
