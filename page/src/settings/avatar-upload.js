// The profile tab: the avatar preview and the upload of a new picture. The
// page checks neither the file's type nor its size; the service decides and
// its refusal is shown as it is.
import { SERVER } from '../session/build-settings.js';
import { $, state } from '../session/state.js';
import { refreshAvatar } from '../ui/avatars.js';
import { show } from '../ui/dom.js';
import { participantTile } from '../calls/channel.js';

const TEXT_UPLOADING = 'Загрузка...';
const TEXT_UPLOADED = '✓ Аватар обновлён';
const TEXT_ERROR_PREFIX = 'Ошибка: ';
export const TEXT_SERVER_ERROR = 'Ошибка сервера';
const TEXT_READ_FAILED = 'Не удалось прочитать файл';

// A service that never answers must not leave "Загрузка..." on screen for
// ever. Generous: the largest picture the service takes is a few megabytes.
const UPLOAD_TIMEOUT_MS = 60000;

/** Reloads the dialog's preview of the own avatar; nothing when nobody is signed in. */
export function refreshSettingsAvatar() {
  if (state.username) refreshAvatar($('settings-avatar-el'), state.username);
}

function readAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(new Error(TEXT_READ_FAILED));
    try {
      reader.readAsDataURL(file);
    } catch {
      reject(new Error(TEXT_READ_FAILED));
    }
  });
}

/**
 * The outcome of an upload reply: null when the avatar was stored, else the
 * message to show. Only `success: true` counts as stored.
 */
export function uploadReplyError(reply) {
  if (reply !== null && typeof reply === 'object' && reply.success === true) return null;
  const message = reply !== null && typeof reply === 'object' ? reply.message : undefined;
  return typeof message === 'string' && message !== '' ? message : TEXT_SERVER_ERROR;
}

/**
 * Sends the file to the service as the own avatar. Resolves when it was
 * stored; rejects with the error whose message the status line shows.
 * @param {Blob} file
 */
async function uploadAvatar(file) {
  const data = await readAsDataUrl(file);
  const res = await fetch(`${SERVER}/avatar`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ token: state.token, data }),
    signal: AbortSignal.timeout(UPLOAD_TIMEOUT_MS),
  });
  // The body decides, not the status: refusals come with error statuses.
  const error = uploadReplyError(await res.json());
  if (error !== null) throw new Error(error);
}

function showStatus(text, colour) {
  const line = $('avatar-status');
  if (!line) return;
  line.textContent = text;
  line.style.color = `var(${colour})`;
  show('avatar-status', true);
}

// The own avatars that show the new picture at once; the others keep theirs
// until they are rebuilt.
function refreshOwnAvatars() {
  const name = state.username;
  if (!name) return;
  refreshSettingsAvatar();
  refreshAvatar($('self-avatar'), name);
  refreshAvatar($('vbar-avatar'), name);
  refreshAvatar(participantTile(name)?.querySelector('.pt-avatar') ?? null, name);
}

// Only the latest upload writes the status line, so a slow earlier reply
// cannot overwrite the outcome of a later one.
let latestUpload = 0;

/** The file input's selection changed: uploads the first chosen file, if any. */
export async function onAvatarFileChosen(input) {
  const file = input.files?.[0];
  if (!file) return;
  const upload = ++latestUpload;
  showStatus(TEXT_UPLOADING, '--dim');
  try {
    await uploadAvatar(file);
    refreshOwnAvatars();
    if (upload === latestUpload) showStatus(TEXT_UPLOADED, '--green');
  } catch (err) {
    console.warn('[avatar] upload failed:', err);
    if (upload === latestUpload) showStatus(TEXT_ERROR_PREFIX + (err?.message || TEXT_SERVER_ERROR), '--red');
  } finally {
    // Choosing the same file again must fire a change and upload it again.
    input.value = '';
  }
}
