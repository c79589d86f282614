// Accounts of the local service: logins mapped to user names and salted scrypt
// password hashes. Plain passwords exist only long enough to be hashed.

import { randomBytes, scrypt as scryptCb, timingSafeEqual } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { promisify } from 'node:util';

const scrypt = promisify(scryptCb);

export const DEFAULT_SCRYPT_COST = 16384;
const BLOCK_SIZE = 8;
const PARALLELISM = 1;
const KEY_BYTES = 64;
const SALT_BYTES = 16;
// Bounds on the parameters read from a hash, so that a hostile accounts file
// cannot make every sign-in allocate gigabytes.
const MAX_COST = 1 << 20;
const MAX_BLOCK_SIZE = 32;
const MAX_PARALLELISM = 16;

function scryptOptions(N, r, p) {
  // scrypt needs 128 * N * r bytes; leave headroom over Node's 32 MiB default.
  return { N, r, p, maxmem: 256 * N * r + 1024 * 1024 };
}

/**
 * Hashes a password into the text stored in an accounts file:
 * `scrypt$N$r$p$<salt base64>$<key base64>`.
 */
export async function hashPassword(password, { cost = DEFAULT_SCRYPT_COST } = {}) {
  if (typeof password !== 'string' || password === '') throw new Error('password must be a non-empty string');
  const salt = randomBytes(SALT_BYTES);
  const key = await scrypt(password.normalize('NFC'), salt, KEY_BYTES, scryptOptions(cost, BLOCK_SIZE, PARALLELISM));
  return ['scrypt', cost, BLOCK_SIZE, PARALLELISM, salt.toString('base64'), key.toString('base64')].join('$');
}

/** Parses a stored hash; throws on anything malformed or out of bounds. */
export function parseHash(text) {
  const parts = typeof text === 'string' ? text.split('$') : [];
  if (parts.length !== 6 || parts[0] !== 'scrypt') throw new Error('not a scrypt$N$r$p$salt$key hash');
  const [N, r, p] = parts.slice(1, 4).map((v) => (/^[0-9]+$/.test(v) ? Number(v) : NaN));
  const powerOfTwo = Number.isInteger(N) && N > 1 && (N & (N - 1)) === 0;
  if (!powerOfTwo || N > MAX_COST) throw new Error('scrypt cost must be a power of two up to 2^20');
  if (!(r >= 1 && r <= MAX_BLOCK_SIZE) || !(p >= 1 && p <= MAX_PARALLELISM)) throw new Error('scrypt r or p out of range');
  const salt = Buffer.from(parts[4], 'base64');
  const key = Buffer.from(parts[5], 'base64');
  if (salt.length < 8 || key.length < 16) throw new Error('scrypt salt or key too short');
  return { N, r, p, salt, key };
}

/** Constant-time check of a password against a stored hash. */
export async function verifyPassword(password, hashText) {
  const h = typeof hashText === 'string' ? parseHash(hashText) : hashText;
  const candidate = await scrypt(String(password).normalize('NFC'), h.salt, h.key.length, scryptOptions(h.N, h.r, h.p));
  return timingSafeEqual(candidate, h.key);
}

/** The key a typed login is matched under: case and Unicode form do not matter. */
export function loginKey(login) {
  return login.normalize('NFC').toLowerCase();
}

export class AccountBook {
  #byLogin = new Map();
  #decoy = null;
  #cost;

  constructor({ cost = DEFAULT_SCRYPT_COST } = {}) {
    this.#cost = cost;
  }

  /** Adds an account with an already hashed password. */
  addHashed(login, username, hash) {
    if (typeof login !== 'string' || login.trim() === '') throw new Error('account login must be a non-empty string');
    if (typeof username !== 'string' || username === '') throw new Error(`account ${login}: username must be a non-empty string`);
    const parsed = parseHash(hash);
    this.#byLogin.set(loginKey(login), { username, hash: parsed });
  }

  /** Adds an account from a plain password (tests and the in-process API). */
  async add(login, password, username = login) {
    const hash = await hashPassword(password, { cost: this.#cost });
    this.addHashed(login, username, hash);
    return username;
  }

  get size() {
    return this.#byLogin.size;
  }

  usernames() {
    return [...this.#byLogin.values()].map((a) => a.username);
  }

  /**
   * Returns the account's user name when login and password match, otherwise
   * null. An unknown login still costs one scrypt run so that timing does not
   * tell which logins exist.
   */
  async check(login, password) {
    const account = this.#byLogin.get(loginKey(login));
    if (!account) {
      this.#decoy ??= parseHash(await hashPassword('decoy', { cost: this.#cost }));
      await verifyPassword(password, this.#decoy);
      return null;
    }
    return (await verifyPassword(password, account.hash)) ? account.username : null;
  }
}

/**
 * Reads an accounts file: `{ "accounts": [{ "login", "username"?, "password": <hash> }], "turn"? }`.
 * Every password must be a hash; a plain one is refused so that it is noticed.
 */
export function readAccountsFile(path) {
  let doc;
  try {
    doc = JSON.parse(readFileSync(path, 'utf8'));
  } catch (err) {
    throw new Error(`cannot read accounts file ${path}: ${err.message}`);
  }
  if (!doc || typeof doc !== 'object' || !Array.isArray(doc.accounts)) {
    throw new Error(`accounts file ${path} has no "accounts" array`);
  }
  const accounts = doc.accounts.map((a, i) => {
    if (!a || typeof a !== 'object') throw new Error(`accounts file ${path}: entry ${i} is not an object`);
    try {
      parseHash(a.password);
    } catch (err) {
      throw new Error(`accounts file ${path}: entry ${i} (${a.login}): password is not a valid hash (${err.message}); make one with service/hash-password.js`);
    }
    return { login: a.login, username: a.username ?? a.login, hash: a.password };
  });
  return { accounts, turn: doc.turn ?? null };
}
