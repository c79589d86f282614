// The build settings the service takes its port and the app origin from, so
// that the client built against it and the service agree without a second
// place to configure them.

import { readFileSync } from 'node:fs';
import { dirname, isAbsolute, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..');

// Used only when no build has written <builddir>/build-settings.json yet.
export const FALLBACK_SETTINGS = Object.freeze({
  server: 'http://127.0.0.1:7480',
  wsUrl: 'ws://127.0.0.1:7480/ws',
  appOrigin: 'https://ulmaren.localhost',
});

/** $ULMAREN_BUILD_DIR (relative to the repository root) or `build`, as an absolute path. */
export function buildDir() {
  const dir = process.env.ULMAREN_BUILD_DIR || 'build';
  return isAbsolute(dir) ? dir : join(repoRoot, dir);
}

/** Reads <dir>/build-settings.json; returns the fallback values when it is absent. */
export function loadBuildSettings(dir = buildDir()) {
  const path = join(dir, 'build-settings.json');
  let text;
  try {
    text = readFileSync(path, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return { ...FALLBACK_SETTINGS, source: null };
    throw err;
  }
  const doc = JSON.parse(text);
  return { ...FALLBACK_SETTINGS, ...doc, source: path };
}

/**
 * The port of a loopback http origin, or null when the origin is not one the
 * local service can stand in for (an https or remote service).
 */
export function loopbackPort(origin) {
  let url;
  try {
    url = new URL(origin);
  } catch {
    return null;
  }
  const loopback = ['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname);
  if (url.protocol !== 'http:' || !loopback) return null;
  return url.port === '' ? 80 : Number(url.port);
}

/** The port the build's client expects the local service on (7480 unless the build says otherwise). */
export function buildPort(dir = buildDir()) {
  return loopbackPort(loadBuildSettings(dir).server) ?? loopbackPort(FALLBACK_SETTINGS.server);
}
