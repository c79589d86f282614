// Session tokens: random, held only as SHA-256 digests, compared in constant
// time. A token is never logged or written anywhere.

import { createHash, randomBytes, timingSafeEqual } from 'node:crypto';

const TOKEN_BYTES = 32;
const MAX_TOKEN_LENGTH = 512;

function digest(token) {
  return createHash('sha256').update(token, 'utf8').digest();
}

export class TokenStore {
  // digest (hex) -> { digest, username, expires }
  #entries = new Map();
  #ttlMs;

  constructor({ ttlMs = 30 * 24 * 3600 * 1000 } = {}) {
    this.#ttlMs = ttlMs;
  }

  issue(username) {
    const token = randomBytes(TOKEN_BYTES).toString('base64url');
    const d = digest(token);
    const expires = this.#ttlMs > 0 ? Date.now() + this.#ttlMs : Infinity;
    this.#entries.set(d.toString('hex'), { digest: d, username, expires });
    return token;
  }

  /** The user name a token belongs to, or null for an unknown or expired token. */
  lookup(token) {
    if (typeof token !== 'string' || token === '' || token.length > MAX_TOKEN_LENGTH) return null;
    const d = digest(token);
    const entry = this.#entries.get(d.toString('hex'));
    // The map lookup is keyed by the digest, which leaks nothing useful about
    // the token; the explicit comparison keeps the check itself constant-time.
    if (!entry || !timingSafeEqual(entry.digest, d)) return null;
    if (entry.expires <= Date.now()) {
      this.#entries.delete(d.toString('hex'));
      return null;
    }
    return entry.username;
  }

  /** Forgets every token of a user; returns how many there were. */
  revoke(username) {
    let n = 0;
    for (const [key, entry] of this.#entries) {
      if (entry.username === username) {
        this.#entries.delete(key);
        n += 1;
      }
    }
    return n;
  }
}
