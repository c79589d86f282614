// The source picker: the modal where the member chooses the share's resolution.
import { show } from '../ui/dom.js';

export function showSourcePicker() {
  show('source-picker', true);
}

export function hideSourcePicker() {
  show('source-picker', false);
}
