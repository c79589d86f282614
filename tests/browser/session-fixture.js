// Shared pieces of the session browser tests: the local service on the page's
// configured port, members as browser contexts with a stand-in credential
// store, and probes that watch the page's sockets, timers and status line.
import { after, afterEach, before } from 'node:test';
import { startService } from '../../service/server.js';
import { buildSettings, launchBrowser, newAppContext, openApp } from './harness.js';

/** Port of the page's configured service (the build's SERVER). */
export function servicePort() {
  return Number(new URL(buildSettings().server).port);
}

/** Starts the local service where the page expects it, with the given accounts. */
export async function startLocalService(accounts, options = {}) {
  return startService({ port: servicePort(), accounts, scryptCost: 1024, ...options });
}

// Stands in for the credential store the shell injects: get/set/remove over a
// map kept in sessionStorage, so it survives reloads of the tab like the
// shell's store survives restarts. Only on the app origin.
function credentialStoreDouble(appOrigin) {
  if (location.origin !== appOrigin) return;
  const KEY = '__credential_store_double__';
  const load = () => JSON.parse(sessionStorage.getItem(KEY) || '{}');
  const save = (m) => sessionStorage.setItem(KEY, JSON.stringify(m));
  window.ulmarenCredentials = {
    async get(k) {
      const m = load();
      return Object.hasOwn(m, k) ? m[k] : null;
    },
    async set(k, v) {
      const m = load();
      m[k] = String(v);
      save(m);
    },
    async remove(k) {
      const m = load();
      delete m[k];
      save(m);
    },
  };
}

// Watches what the session code does with the platform: every WebSocket it
// creates, every 25 s interval and 3 s timeout alive, every status text shown,
// every oscillator tone started.
function pageProbe(appOrigin) {
  if (location.origin !== appOrigin) return;
  const probe = { sockets: [], statuses: [], intervals: new Map(), timeouts: new Map(), tones: [] };
  window.__probe = probe;
  // Sound cues are oscillator tones; their frequencies tell which cue played.
  const NativeOscillator = window.OscillatorNode;
  if (NativeOscillator) {
    window.OscillatorNode = class extends NativeOscillator {
      constructor(ctx, options) {
        super(ctx, options);
        probe.tones.push(options?.frequency ?? null);
      }
    };
  }
  const NativeWebSocket = window.WebSocket;
  window.WebSocket = class extends NativeWebSocket {
    constructor(...args) {
      super(...args);
      probe.sockets.push(this);
    }
  };
  const { setInterval: si, clearInterval: ci, setTimeout: st, clearTimeout: ct } = window;
  window.setInterval = (fn, ms, ...rest) => {
    const id = si(fn, ms, ...rest);
    probe.intervals.set(id, ms);
    return id;
  };
  window.clearInterval = (id) => {
    probe.intervals.delete(id);
    return ci(id);
  };
  window.setTimeout = (fn, ms, ...rest) => {
    const id = st(
      (...a) => {
        probe.timeouts.delete(id);
        return typeof fn === 'function' ? fn(...a) : undefined;
      },
      ms,
      ...rest,
    );
    probe.timeouts.set(id, ms);
    return id;
  };
  window.clearTimeout = (id) => {
    probe.timeouts.delete(id);
    return ct(id);
  };
  document.addEventListener('DOMContentLoaded', () => {
    const line = document.getElementById('conn-status-text');
    if (!line) return;
    new MutationObserver(() => {
      const text = line.textContent;
      if (probe.statuses[probe.statuses.length - 1] !== text) probe.statuses.push(text);
    }).observe(line, { childList: true, characterData: true, subtree: true });
  });
  probe.summary = () => ({
    created: probe.sockets.length,
    open: probe.sockets.filter((s) => s.readyState === NativeWebSocket.OPEN).length,
    keepAlives: [...probe.intervals.values()].filter((ms) => ms === 25000).length,
    reconnects: [...probe.timeouts.values()].filter((ms) => ms === 3000).length,
  });
}

/**
 * The set-up and tear-down of a browser test file: the local service with
 * these accounts and one browser, started before the file's first test and
 * stopped after its last. Their handles are on the returned suite once its
 * `before` has run. Node's top-level `before` hooks do not wait for one
 * another, so a file's own set-up that needs the handles goes in `setUp`,
 * which runs inside the same hook once they are there.
 * A test's members come from `suite.openMember` (as `openMember`, in this
 * browser) or are handed to `suite.closeAfterTest`, and their contexts are closed once the test has
 * ended, passed or not.
 * @param {object[]} accounts as for `startLocalService`
 * @param {{launch?: () => Promise<import('playwright-core').Browser>, setUp?: (suite: object) => Promise<void>}} [options]
 */
export function useBrowserSuite(accounts, { launch = () => launchBrowser(), setUp = async () => {} } = {}) {
  let opened = [];
  const suite = {
    service: null,
    browser: null,
    /** Closes `member`'s context after the test; returns the member. */
    closeAfterTest: (member) => {
      opened.push(member.context);
      return member;
    },
    openMember: async (options) => suite.closeAfterTest(await openMember(suite.browser, options)),
  };
  before(async () => {
    suite.service = await startLocalService(accounts);
    suite.browser = await launch();
    await setUp(suite);
  });
  afterEach(async () => {
    const contexts = opened;
    opened = [];
    for (const context of contexts) await context.close();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.service?.stop();
  });
  return suite;
}

/**
 * A member: its own browser context (own local storage and credential store)
 * with one page of the app open.
 */
export async function openMember(browser, { probe = true } = {}) {
  const { appOrigin } = buildSettings();
  const context = await newAppContext(browser);
  await context.addInitScript(credentialStoreDouble, appOrigin);
  if (probe) await context.addInitScript(pageProbe, appOrigin);
  const page = await openApp(context);
  return { context, page };
}

export async function signIn(page, login, password) {
  await page.fill('#login-input', login);
  await page.fill('#password-input', password);
  await page.click('#login-btn');
  await waitMainScreen(page);
}

export async function waitMainScreen(page) {
  await page.waitForFunction(() => document.getElementById('main-screen').style.display === 'flex');
}

export async function waitLoginScreen(page) {
  await page.waitForFunction(() => document.getElementById('login-screen').style.display === 'flex');
}

/** Waits until the page's socket is authenticated (both indicators on). */
export async function waitOnline(page, timeout = 10000) {
  await page.waitForFunction(
    () =>
      document.getElementById('conn-status').className === 'conn-dot online' &&
      document.getElementById('footer-status-dot').className === 'footer-status-dot online',
    null,
    { timeout },
  );
}

/** Ids of the children of a list, in order. */
export function childIds(page, listId) {
  return page.evaluate((id) => [...document.getElementById(id).children].map((c) => c.id), listId);
}

export function text(page, id) {
  return page.evaluate((i) => document.getElementById(i).textContent, id);
}

export function display(page, id) {
  return page.evaluate((i) => document.getElementById(i).style.display, id);
}

/** The stand-in credential store's contents. */
export function storedCredentials(page) {
  return page.evaluate(() => JSON.parse(sessionStorage.getItem('__credential_store_double__') || '{}'));
}

export function localStorageEntries(page) {
  return page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));
}

export function probeSummary(page) {
  return page.evaluate(() => window.__probe.summary());
}

export { launchBrowser };

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

import { problemList } from './harness.js';

/** The context's problems, less the 404s of members without a picture (their avatars fall back to a letter). */
export function unexpectedProblems(context) {
  return problemList(context).filter((p) => !/Failed to load resource: the server responded with a status of 404/.test(p));
}

/** The colour drawn on screen at the centre of an element, read from a screenshot. */
export async function renderedCentre(page, selector) {
  const shot = await page.locator(selector).first().screenshot();
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    return [...ctx.getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data.slice(0, 3)];
  }, shot.toString('base64'));
}
