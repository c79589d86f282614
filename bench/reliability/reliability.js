// Reliability runs of the page's signaling session against the local service:
// a soak of forced drops at random moments, and a dispatcher fuzz of random
// frames. Each returns its figures and the invariants it checked; callers
// (the bench command and the browser test) decide the counts.
import { openMember, probeSummary, signIn, sleep, waitLoginScreen, waitOnline } from '../../tests/browser/session-fixture.js';

/** A small seeded generator (mulberry32), so a failing run can be repeated. */
export function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** What the page shows of the presence lists and its connection. */
export function sessionSnapshot(page) {
  return page.evaluate(() => {
    const ids = (id) => [...document.getElementById(id).children].map((c) => c.id);
    return {
      users: ids('user-list'),
      cards: ids('friends-list'),
      online: document.getElementById('conn-status').className === 'conn-dot online' &&
        document.getElementById('footer-status-dot').className === 'footer-status-dot online',
      status: document.getElementById('conn-status-text').textContent,
      count: document.getElementById('online-count').textContent,
    };
  });
}

/** Checks that each list holds one entry per user and that both lists agree. */
export function listsConsistent(snap) {
  const uniq = (xs) => new Set(xs).size === xs.length;
  const users = snap.users.map((id) => id.slice('user-'.length));
  const cards = snap.cards.map((id) => id.slice('fc-'.length));
  return uniq(users) && uniq(cards) && users.join('\n') === cards.join('\n') && String(users.length) === snap.count;
}

/**
 * Forced drops at random moments. The member signs in beside two steady
 * members; then `drops` times, either the page's fresh socket is cut the
 * instant the service accepts it (before `auth` is even read, so before
 * `auth_ok`), or the authenticated socket is cut after a random wait.
 * Ends with a logout and checks that nothing reconnects.
 */
export async function runDropSoak({ browser, service, drops, seed = 1, log = () => {} }) {
  const random = rng(seed);
  const steady = [];
  for (const login of ['soak-b', 'soak-c']) {
    const m = await openMember(browser);
    await signIn(m.page, login, 'pw');
    await waitOnline(m.page);
    steady.push(m);
  }
  const member = await openMember(browser);
  const { page } = member;
  await signIn(page, 'soak-a', 'pw');
  await waitOnline(page);

  const mine = () => service.connections.filter((c) => c.user !== 'soak-b' && c.user !== 'soak-c');
  const figures = { drops, beforeAuth: 0, afterAuth: 0, gapsMs: [] };
  const started = Date.now();
  for (let i = 0; i < drops; i++) {
    const known = mine().length;
    // wait for the page's next socket (the first one is already up)
    const conn = i === 0 ? mine().at(-1) : await service.waitFor(() => mine()[known], { timeout: 15000, what: 'the next socket' });
    if (i > 0 && figures.lastClose) figures.gapsMs.push(conn.openedAt - figures.lastClose);
    if (i > 0 && random() < 0.4) {
      conn.ws.terminate(); // before the page's auth is read: no auth_ok can have been sent
      figures.beforeAuth += 1;
    } else {
      await sleep(Math.floor(random() * 1500));
      if (!conn.user) figures.beforeAuth += 1;
      else figures.afterAuth += 1;
      conn.ws.terminate();
    }
    figures.lastClose = Date.now();
    log(`drop ${i + 1}/${drops}`);
  }
  delete figures.lastClose;
  // The page may not have seen the last drop yet and still show the dropped
  // socket as online: judge only once its next socket is authenticated.
  const dropped = mine().length;
  await service.waitFor(() => mine()[dropped]?.user, { timeout: 15000, what: "the page's socket after the last drop" });
  await waitOnline(page, 15000);
  await sleep(500);
  figures.seconds = (Date.now() - started) / 1000;
  const snap = await sessionSnapshot(page);
  const probe = await probeSummary(page);
  figures.end = {
    authenticated: snap.online && snap.status === 'Подключено',
    openSocketsInPage: probe.open,
    keepAliveTimers: probe.keepAlives,
    pendingReconnects: probe.reconnects,
    openConnectionsAtService: mine().filter((c) => c.open).length,
    socketsCreated: probe.created,
    users: snap.users,
    listsConsistent: listsConsistent(snap),
  };

  // a final logout: nothing reconnects
  await page.click('#btn-server');
  await page.click('#logout-btn');
  await waitLoginScreen(page);
  const createdAtLogout = (await probeSummary(page)).created;
  await sleep(4000);
  const afterLogout = await probeSummary(page);
  figures.afterLogout = {
    newSockets: afterLogout.created - createdAtLogout,
    openSocketsInPage: afterLogout.open,
    keepAliveTimers: afterLogout.keepAlives,
    pendingReconnects: afterLogout.reconnects,
    openConnectionsAtService: mine().filter((c) => c.open).length,
  };
  figures.pageErrors = member.context.problems.pageErrors.length;
  for (const m of [...steady, member]) await m.context.close();
  return figures;
}

// ---- dispatcher fuzz ---------------------------------------------------------

const NAMES = ['fuzz-a', 'fuzz-b', 'fuzz-c', 'list', 'text-general', 'кот', '<b>x</b>', 'a b', '__proto__', 'constructor', '', ' '];
// `kicked` and `auth_error` end the session by design; the fuzz keeps it alive.
const TYPES = [
  'auth_ok', 'user_list', 'user_joined', 'user_left', 'chat-history', 'chat-message', 'mute-status',
  'channel-members', 'channel-joined', 'channel-left', 'sdp', 'offer', 'answer', 'ice', 'screen-ended', 'pong',
];
const FIELDS = ['users', 'channel', 'username', 'messages', 'from', 'text', 'ts', 'muted', 'deafened', 'sdp', 'candidate', 'to'];

function randomString(random) {
  const pick = random();
  if (pick < 0.3) return NAMES[Math.floor(random() * NAMES.length)];
  if (pick < 0.4) return '\ud800' + 'x'.repeat(Math.floor(random() * 5)); // lone surrogate
  if (pick < 0.5) return '<img src=x onerror=window.__fuzzInjected=1>';
  let s = '';
  const n = Math.floor(random() * 12);
  for (let i = 0; i < n; i++) s += String.fromCharCode(Math.floor(random() * (random() < 0.8 ? 128 : 0xffff)));
  return s;
}

function randomValue(random, depth = 0) {
  const pick = random();
  if (depth > 3 || pick < 0.15) return null;
  if (pick < 0.25) return random() < 0.5;
  if (pick < 0.4) return [0, -1, 1e308, 3.5, NaN, Date.now()][Math.floor(random() * 6)] || 0;
  if (pick < 0.65) return randomString(random);
  if (pick < 0.8) return Array.from({ length: Math.floor(random() * 5) }, () => randomValue(random, depth + 1));
  const o = {};
  for (let i = Math.floor(random() * 4); i > 0; i--) o[random() < 0.5 ? FIELDS[Math.floor(random() * FIELDS.length)] : randomString(random)] = randomValue(random, depth + 1);
  return o;
}

function plausible(field, random) {
  const name = () => NAMES[Math.floor(random() * 4)];
  switch (field) {
    case 'users':
    case 'channel':
      return Array.from({ length: Math.floor(random() * 5) }, name);
    case 'messages':
      return Array.from({ length: Math.floor(random() * 4) }, () => ({ from: name(), text: randomString(random), ts: Date.now() }));
    case 'sdp':
      return { type: random() < 0.5 ? 'offer' : 'answer', sdp: 'v=0' };
    case 'candidate':
      return { candidate: 'candidate:1 1 udp 1 127.0.0.1 9 typ host', sdpMid: '0', sdpMLineIndex: 0 };
    case 'ts':
      return Date.now();
    case 'muted':
    case 'deafened':
      return random() < 0.5;
    default:
      return name();
  }
}

/** One random frame: raw text, a random JSON value, or a known type with random, plausible or missing fields. */
export function randomFrame(random) {
  const pick = random();
  if (pick < 0.05) return { kind: 'not-json', frame: ['{', 'nope', '{"type":"user_list"', ''][Math.floor(random() * 4)] };
  if (pick < 0.07) return { kind: 'binary', frame: Buffer.from([Math.floor(random() * 256), 0x7b]) };
  if (pick < 0.2) return { kind: 'random-json', frame: JSON.stringify(randomValue(random)) };
  const msg = { type: TYPES[Math.floor(random() * TYPES.length)] };
  for (const field of FIELDS) {
    const r = random();
    if (r < 0.35) continue; // missing
    msg[field] = r < 0.75 ? plausible(field, random) : randomValue(random);
  }
  return { kind: 'known-type', frame: JSON.stringify(msg) };
}

/** Sends `frames` random frames to a signed-in member and checks the session afterwards. */
export async function runDispatcherFuzz({ browser, service, frames, seed = 7 }) {
  const random = rng(seed);
  const member = await openMember(browser);
  const { page, context } = member;
  await signIn(page, 'fuzz-a', 'pw');
  await waitOnline(page);
  const kinds = {};
  const started = Date.now();
  for (let i = 0; i < frames; i++) {
    const { kind, frame } = randomFrame(random);
    kinds[kind] = (kinds[kind] || 0) + 1;
    service.sendFrame('fuzz-a', frame);
    if (i % 500 === 499) await sleep(0); // let the socket drain
  }
  // frames are handled in order: once the sentinel is listed, all were dispatched
  service.sendFrame('fuzz-a', { type: 'user_joined', username: 'sentinel' });
  await page.waitForFunction(() => document.getElementById('user-sentinel') !== null, null, { timeout: 120000 });
  const seconds = (Date.now() - started) / 1000;
  const during = await sessionSnapshot(page);
  // the real presence afterwards lands in lists that still work
  service.sendFrame('fuzz-a', { type: 'user_list', users: ['fuzz-a', 'list', 'text-general'] });
  await page.waitForFunction(() => document.getElementById('online-count').textContent === '3');
  const after = await sessionSnapshot(page);
  const probe = await probeSummary(page);
  const figures = {
    frames,
    kinds,
    seconds,
    uncaught: context.problems.pageErrors,
    consoleErrors: context.problems.consoleErrors.length,
    socketOpen: probe.open === 1 && probe.created === 1 && service.connectionsOf('fuzz-a', { open: true }).length === 1,
    listsConsistentDuring: listsConsistent(during),
    usersAfter: after.users,
    listsConsistentAfter: listsConsistent(after),
    injected: await page.evaluate(() => window.__fuzzInjected ?? null),
  };
  await context.close();
  return figures;
}

/** Accounts both runs sign in with. */
export const RELIABILITY_ACCOUNTS = ['soak-a', 'soak-b', 'soak-c', 'fuzz-a'].map((login) => ({ login, password: 'pw' }));
