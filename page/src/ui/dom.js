// The document helpers every module uses: showing or hiding an element by
// id, wiring a handler by id, and making an element with its class and text.
// A missing element is skipped, so a page without some control still starts.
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

/**
 * A new `tag` element of this class; `text`, when given, is its text, never markup.
 * @param {string} tag
 * @param {string} className
 * @param {string} [text]
 */
export function element(tag, className, text) {
  const el = document.createElement(tag);
  el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

/** Adds `handler` for events of `type` on the element with this id. */
export function on(id, type, handler) {
  $(id)?.addEventListener(type, handler);
}
