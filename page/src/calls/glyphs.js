// The microphone and headphone glyphs of the voice bar (20-unit view box) and
// of the participant tiles (the same drawings on a 24-unit view box).

const MIC = '<path d="M10 12.5a3 3 0 0 0 3-3V4.5a3 3 0 0 0-6 0v5a3 3 0 0 0 3 3z"/><path d="M15.5 9.5a.9.9 0 1 0-1.8 0 3.7 3.7 0 0 1-7.4 0 .9.9 0 1 0-1.8 0 5.5 5.5 0 0 0 4.6 5.4v1.8H7.3a.9.9 0 1 0 0 1.8h5.4a.9.9 0 1 0 0-1.8h-1.8v-1.8a5.5 5.5 0 0 0 4.6-5.4z"/>';
const HEADPHONES = '<path d="M10 2.5a7.5 7.5 0 0 0-7.5 7.5v5.5A1.8 1.8 0 0 0 4.3 17.3h1.4a.9.9 0 0 0 .9-.9v-4.8a.9.9 0 0 0-.9-.9H4.3V10a5.7 5.7 0 0 1 11.4 0v.7h-1.4a.9.9 0 0 0-.9.9v4.8a.9.9 0 0 0 .9.9h1.4a1.8 1.8 0 0 0 1.8-1.8V10A7.5 7.5 0 0 0 10 2.5z"/>';
// A diagonal bar from the top left to the bottom right.
const SLASH = '<path d="M2.6 1.4 18.6 17.4 17.4 18.6 1.4 2.6z"/>';

/** Contents of the voice bar's icons (20-unit view box). */
export const MIC_GLYPH = MIC;
export const MIC_OFF_GLYPH = MIC + SLASH;
export const HEADPHONES_GLYPH = HEADPHONES;
export const HEADPHONES_OFF_GLYPH = HEADPHONES + SLASH;

function tileIcon(contents) {
  return `<svg width="14" height="14" viewBox="0 0 24 24" fill="#f04747" aria-hidden="true"><g transform="translate(2 2)">${contents}</g></svg>`;
}

/** The tiles' red icons: the voice bar's crossed-out glyphs centred on a 24-unit view box. */
export const TILE_MIC_OFF_ICON = tileIcon(MIC_OFF_GLYPH);
export const TILE_HEADPHONES_OFF_ICON = tileIcon(HEADPHONES_OFF_GLYPH);
