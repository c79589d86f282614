// The two screens' views: which of the main screen's four views shows. A
// feature that must act when a view is shown (the chat clears its unread
// count) hands its callback over when the page starts.
import { $, state } from '../session/state.js';
import { show } from './dom.js';

const VIEWS = ['home', 'chat', 'server', 'voice'];

const shownCallbacks = [];

/** Calls `callback(view)` each time a view is shown. */
export function onViewShown(callback) {
  shownCallbacks.push(callback);
}

function mark(id, on) {
  $(id)?.classList.toggle('active', on);
}

/** Shows one of "home", "chat", "server", "voice". */
export function setView(view) {
  for (const v of VIEWS) show(`view-${v}`, v === view);
  show('sidebar-home', view === 'home');
  show('sidebar-server', view !== 'home');
  mark('btn-home', view === 'home');
  mark('btn-chat', view === 'chat');
  mark('btn-server', view === 'server' || view === 'voice');
  mark('ch-text-general', view === 'chat');
  state.view = view;
  for (const callback of shownCallbacks) callback(view);
}
