// Avatars: the member's picture frozen to its first frame, over a colour
// derived from the name, or the name's first letter when there is no picture.
import { SERVER } from '../session/build-settings.js';
import { element } from './dom.js';

const PALETTE = ['#4dabf7', '#748ffc', '#da77f2', '#f783ac', '#ff8787', '#ffd43b', '#69db7c', '#38d9a9'];

const IMAGE_STYLE = 'width:100%;height:100%;object-fit:cover;border-radius:inherit;display:block;';

/** One of the eight palette colours, from a 16-bit hash of the name's UTF-16 code units. */
export function nameColor(name) {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (h * 31 + name.charCodeAt(i)) & 0xffff;
  return PALETTE[h % 8];
}

/** Replaces &, < and > for text placed as element content in markup built from strings. */
export function escHtml(str) {
  return String(str).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

/** The name's first UTF-16 code unit, upper-cased (locale-independent). */
export function avatarLetter(name) {
  return name.charAt(0).toUpperCase();
}

/**
 * URL of the user's picture: the name is one percent-encoded path segment, so
 * a slash or question mark in it cannot change the path or add a query.
 */
export function avatarUrl(name) {
  // A lone surrogate cannot be UTF-8 encoded; replace it rather than fail.
  const wellFormed = typeof name.isWellFormed === 'function' && !name.isWellFormed() ? name.toWellFormed() : name;
  return `${SERVER}/avatar/${encodeURIComponent(wellFormed)}`;
}

// Still frames already made, by picture URL. Images of one URL share one
// decoded picture, so an animated one may be past its first frame when a later
// copy finishes loading; reusing the first still keeps every copy on frame one
// and encodes each picture once.
const stills = new Map();

// The time of each user's latest refresh. A refresh means the picture may
// have changed (an upload), and an image of the URL the page loaded before
// would be served from the document's own image memory, old picture and all:
// elements built afterwards load the refresh's URL instead.
const refreshedAt = new Map();

/** The URL an avatar element built now loads for the name. */
function currentAvatarSrc(name) {
  const at = refreshedAt.get(name);
  return at === undefined ? avatarUrl(name) : `${avatarUrl(name)}?t=${at}`;
}

/**
 * Freezes a loaded avatar image to a PNG copy of the frame it shows now
 * (its first frame for an animated picture). Later loads are left alone.
 */
function captureFirstFrame(img) {
  if (img.dataset.staticSrc) return;
  const source = img.dataset.gifSrc || '';
  const known = stills.get(source);
  if (known) {
    img.dataset.staticSrc = known;
    if (!img.dataset.speaking) img.src = known;
    return;
  }
  try {
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth || 40;
    canvas.height = img.naturalHeight || 40;
    canvas.getContext('2d').drawImage(img, 0, 0);
    const still = canvas.toDataURL('image/png');
    img.dataset.staticSrc = still;
    if (source) stills.set(source, still);
    if (!img.dataset.speaking) img.src = still;
  } catch {
    // Not readable back (e.g. no cross-origin permission): keep the picture as loaded.
  }
}

// Builds the image for `container`; on failure the container shows the letter.
function makeAvatarImage(container, name, url) {
  const img = document.createElement('img');
  img.crossOrigin = 'anonymous';
  img.dataset.gifSrc = url;
  img.alt = avatarLetter(name);
  img.style.cssText = IMAGE_STYLE;
  img.onload = () => captureFirstFrame(img);
  img.onerror = () => {
    img.remove();
    container.textContent = avatarLetter(name);
  };
  img.src = url;
  return img;
}

/** A new avatar element of class `cls` for the name; its picture starts loading at once. */
export function makeAvatarEl(name, cls = 'avatar') {
  const el = element('div', cls);
  el.style.background = nameColor(name);
  el.appendChild(makeAvatarImage(el, name, currentAvatarSrc(name)));
  return el;
}

/** Turns an existing element into the name's avatar, fetching the picture past every cache. */
export function refreshAvatar(el, username) {
  if (!el) return;
  // The picture may have changed (an upload): nothing kept of the old one may
  // be shown again, by this element or by one built later.
  const plain = avatarUrl(username);
  const previous = currentAvatarSrc(username);
  stills.delete(plain);
  stills.delete(previous);
  const at = Date.now();
  refreshedAt.set(username, at);
  el.style.background = nameColor(username);
  el.replaceChildren();
  el.appendChild(makeAvatarImage(el, username, `${plain}?t=${at}`));
}
