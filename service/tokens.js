// Session tokens: random, held only as SHA-256 digests, compared in constant
// time. A token is never logged or written anywhere. The store stays bounded
// however many sign-ins come: each user keeps only their newest tokens, and
// expired ones are swept out as new ones are issued.

import { createHash, randomBytes, timingSafeEqual } from 'node:crypto';

const TOKEN_BYTES = 32;
const MAX_TOKEN_LENGTH = 512;
/** Tokens kept per user; a sign-in beyond that forgets the user's oldest. */
export const TOKENS_PER_USER = 16;
const SWEEP_INTERVAL_MS = 60 * 1000;

function digest(token) {
  return createHash('sha256').update(token, 'utf8').digest();
}

export class TokenStore {
  // digest (hex) -> { digest, username, expires }
  #entries = new Map();
  // username -> digests (hex) of the user's tokens, oldest first
  #byUser = new Map();
  #ttlMs;
  #now;
  #sweptAt;

  constructor({ ttlMs = 30 * 24 * 3600 * 1000, now = Date.now } = {}) {
    this.#ttlMs = ttlMs;
    this.#now = now;
    this.#sweptAt = now();
  }

  /** How many tokens are held. */
  get size() {
    return this.#entries.size;
  }

  issue(username) {
    this.#sweepExpired();
    const token = randomBytes(TOKEN_BYTES).toString('base64url');
    const d = digest(token);
    const key = d.toString('hex');
    const expires = this.#ttlMs > 0 ? this.#now() + this.#ttlMs : Infinity;
    this.#entries.set(key, { digest: d, username, expires });
    const keys = this.#byUser.get(username) ?? [];
    keys.push(key);
    while (keys.length > TOKENS_PER_USER) this.#entries.delete(keys.shift());
    this.#byUser.set(username, keys);
    return token;
  }

  /** The user name a token belongs to, or null for an unknown or expired token. */
  lookup(token) {
    if (typeof token !== 'string' || token === '' || token.length > MAX_TOKEN_LENGTH) return null;
    const d = digest(token);
    const key = d.toString('hex');
    const entry = this.#entries.get(key);
    // The map lookup is keyed by the digest, which leaks nothing useful about
    // the token; the explicit comparison keeps the check itself constant-time.
    if (!entry || !timingSafeEqual(entry.digest, d)) return null;
    if (entry.expires <= this.#now()) {
      this.#forget(key, entry.username);
      return null;
    }
    return entry.username;
  }

  /** When a held token expires, in milliseconds since the epoch (Infinity when never); null for an unknown one. */
  expiresAt(token) {
    if (typeof token !== 'string' || token === '' || token.length > MAX_TOKEN_LENGTH) return null;
    return this.#entries.get(digest(token).toString('hex'))?.expires ?? null;
  }

  /** Forgets every token of a user; returns how many there were. */
  revoke(username) {
    const keys = this.#byUser.get(username) ?? [];
    for (const key of keys) this.#entries.delete(key);
    this.#byUser.delete(username);
    return keys.length;
  }

  #forget(key, username) {
    this.#entries.delete(key);
    const keys = this.#byUser.get(username);
    if (!keys) return;
    const rest = keys.filter((k) => k !== key);
    if (rest.length > 0) this.#byUser.set(username, rest);
    else this.#byUser.delete(username);
  }

  // At most once a minute, so that issuing stays cheap; a token that expired
  // in between is refused by `lookup` all the same.
  #sweepExpired() {
    const now = this.#now();
    if (now - this.#sweptAt < SWEEP_INTERVAL_MS) return;
    this.#sweptAt = now;
    for (const [key, entry] of this.#entries) {
      if (entry.expires <= now) this.#forget(key, entry.username);
    }
  }
}
