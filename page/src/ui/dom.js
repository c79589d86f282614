// The two document helpers every module uses: showing or hiding an element
// by id, and wiring a handler by id. A missing element is skipped, so a page
// without some control still starts.
import { $ } from '../session/state.js';

/**
 * Shows the element (with `display`, '' for its style sheet's own) or hides it.
 * @param {string} id
 * @param {boolean} visible
 * @param {string} [display]
 */
export function show(id, visible, display = '') {
  const el = $(id);
  if (el) el.style.display = visible ? display : 'none';
}

/** Adds `handler` for events of `type` on the element with this id. */
export function on(id, type, handler) {
  $(id)?.addEventListener(type, handler);
}
