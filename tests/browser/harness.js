// Shared set-up for every browser test: Debian's Chromium driven by
// playwright-core, with the app origin answered by the shell's own serving code
// (`ulmaren-assets get URL`), so a test sees exactly the bytes, headers and
// content security policy that the real shell gives the web view.
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, isAbsolute, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

/** Absolute path of the repository's root. */
export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

/** Absolute build directory: $ULMAREN_BUILD_DIR (relative to the repo root) or `build`. */
export function buildDir() {
  const dir = process.env.ULMAREN_BUILD_DIR || 'build';
  return isAbsolute(dir) ? dir : join(repoRoot, dir);
}

let cachedSettings = null;
/** The build settings the build wrote to <builddir>/build-settings.json. */
export function buildSettings() {
  if (!cachedSettings) {
    const file = join(buildDir(), 'build-settings.json');
    try {
      cachedSettings = JSON.parse(readFileSync(file, 'utf8'));
    } catch (err) {
      throw new Error(`cannot read ${file} (build the project first): ${err.message}`);
    }
  }
  return cachedSettings;
}

/** Path of the developer command that answers a URL as the shell does. */
export function assetsTool() {
  return join(buildDir(), 'bin', 'ulmaren-assets');
}

// Chromium refuses to run as root with its sandbox on; CI runs as root.
const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;

/** Flags every test browser starts with (fake media devices, quiet network, no GPU). */
export const baseArgs = [
  ...(isRoot ? ['--no-sandbox'] : []),
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--autoplay-policy=no-user-gesture-required',
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  // Loopback WebRTC between contexts needs real host candidates, not mDNS names.
  '--disable-features=WebRtcHideLocalIpsWithMdns',
];

/**
 * Launches headless Debian Chromium (never a downloaded browser).
 * @param {{args?: string[], fakeAudioFile?: string, executablePath?: string, env?: object}} [options]
 *   extra flags; a WAV file the fake microphone plays; a wrapper that starts
 *   /usr/bin/chromium in another way (tests/browser/netns-chromium) and its environment
 */
export async function launchBrowser({ args = [], fakeAudioFile, executablePath = '/usr/bin/chromium', env } = {}) {
  const extra = [...args];
  if (fakeAudioFile) extra.push(`--use-file-for-fake-audio-capture=${fakeAudioFile}`);
  return chromium.launch({ executablePath, env, headless: true, args: [...baseArgs, ...extra] });
}

/**
 * Parses the output of `ulmaren-assets get`: a status line, `Name: value`
 * lines, an empty line, then the body bytes. Accepts "\n" and "\r\n".
 * @param {Buffer} out
 * @returns {{status: number, statusText: string, headers: Record<string,string>, body: Buffer}}
 */
export function parseAssetResponse(out) {
  let pos = 0;
  const nextLine = () => {
    const nl = out.indexOf(0x0a, pos);
    if (nl < 0) throw new Error('ulmaren-assets: response head is not terminated by an empty line');
    const end = nl > pos && out[nl - 1] === 0x0d ? nl - 1 : nl;
    const line = out.subarray(pos, end).toString('latin1');
    pos = nl + 1;
    return line;
  };
  const statusLine = nextLine();
  const m = /^HTTP\/\d(?:\.\d)? (\d{3})(?: (.*))?$/.exec(statusLine);
  if (!m) throw new Error(`ulmaren-assets: bad status line ${JSON.stringify(statusLine)}`);
  const headers = {};
  for (let line = nextLine(); line !== ''; line = nextLine()) {
    const colon = line.indexOf(':');
    if (colon <= 0) throw new Error(`ulmaren-assets: bad header line ${JSON.stringify(line)}`);
    // Header values are ASCII except where a policy names a host; keep them as UTF-8.
    const name = line.slice(0, colon).trim();
    const value = Buffer.from(line.slice(colon + 1), 'latin1').toString('utf8').trim();
    headers[name] = name in headers ? `${headers[name]}, ${value}` : value;
  }
  return { status: Number(m[1]), statusText: m[2] ?? '', headers, body: out.subarray(pos) };
}

// The shell answers from tables compiled into it, in its own process; the
// tool is a new process per request, which on a busy machine costs tens of
// milliseconds that no member pays. Its answer for a URL cannot change while
// the build stays the same, so each URL is asked once per test run.
const answered = new Map();

/**
 * Answers one URL of the app origin with the shell's serving code.
 * Resolves to null when the shell would fail the request; `stderr` holds its diagnostics.
 * @param {string} url
 * @returns {Promise<{response: ReturnType<typeof parseAssetResponse>|null, stderr: string}>}
 */
export function serveAsset(url) {
  let answer = answered.get(url);
  if (!answer) {
    answer = askAssetsTool(url);
    answered.set(url, answer);
    answer.catch(() => answered.delete(url));
  }
  return answer;
}

function askAssetsTool(url) {
  return new Promise((resolvePromise, reject) => {
    execFile(assetsTool(), ['get', url], { encoding: 'buffer', maxBuffer: 64 << 20 }, (err, stdout, stderr) => {
      const diag = stderr.toString('utf8');
      if (err && err.code === 'ENOENT') {
        reject(new Error(`${assetsTool()} not found (build the project first)`));
        return;
      }
      if (err || stdout.length === 0) {
        resolvePromise({ response: null, stderr: diag });
        return;
      }
      try {
        resolvePromise({ response: parseAssetResponse(stdout), stderr: diag });
      } catch (parseErr) {
        reject(parseErr);
      }
    });
  });
}

// Runs before any page script: reports policy violations to the test through a binding.
const violationProbe = `
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__ulmarenPolicyViolation({
      directive: e.effectiveDirective || e.violatedDirective,
      blockedURI: e.blockedURI, sourceFile: e.sourceFile, line: e.lineNumber, sample: e.sample,
    });
  }, true);
`;

/**
 * Creates a browser context whose app origin is served by ulmaren-assets and
 * which may reach the loopback service. Problems seen in any of its pages are
 * collected in `context.problems` ({consoleErrors, pageErrors, policyViolations,
 * failedRequests}); the tool's diagnostics in `context.assetDiagnostics`.
 * @param {import('playwright-core').Browser} browser
 * @param {import('playwright-core').BrowserContextOptions} [options] e.g. {viewport: {width, height}}
 */
export async function newAppContext(browser, options = {}) {
  const { appHost, appOrigin } = buildSettings();
  const context = await browser.newContext({ viewport: { width: 860, height: 640 }, ...options });
  const problems = { consoleErrors: [], pageErrors: [], policyViolations: [], failedRequests: [] };
  const assetDiagnostics = [];
  context.problems = problems;
  context.assetDiagnostics = assetDiagnostics;

  // The routed origin counts as public to Chromium's local-network checks;
  // without this grant its requests to the service on 127.0.0.1 are blocked.
  await context.grantPermissions(['local-network-access'], { origin: appOrigin });

  await context.route(
    (url) => url.host === appHost && url.protocol === 'https:',
    async (route) => {
      const { response, stderr } = await serveAsset(route.request().url());
      if (stderr) assetDiagnostics.push(...stderr.split('\n').filter(Boolean));
      if (!response) return route.abort('failed');
      return route.fulfill({ status: response.status, headers: response.headers, body: response.body });
    },
  );

  await context.exposeBinding('__ulmarenPolicyViolation', ({ page }, v) => {
    problems.policyViolations.push({ page: page?.url(), ...v });
  });
  await context.addInitScript(violationProbe);

  const watch = (page) => {
    page.on('console', (msg) => {
      if (msg.type() === 'error') problems.consoleErrors.push(msg.text());
      else if (/Content Security Policy/i.test(msg.text())) problems.policyViolations.push({ page: page.url(), console: msg.text() });
    });
    page.on('pageerror', (err) => problems.pageErrors.push(String(err?.stack || err)));
    page.on('requestfailed', (req) => problems.failedRequests.push(`${req.url()}: ${req.failure()?.errorText}`));
  };
  context.pages().forEach(watch);
  context.on('page', watch);
  return context;
}

/**
 * Opens the page at https://<app host>/index.html (or `path`) and waits for its load event.
 * @param {import('playwright-core').BrowserContext} context
 * @param {{path?: string}} [options]
 */
export async function openApp(context, { path = '/index.html' } = {}) {
  const page = await context.newPage();
  await page.goto(new URL(path, buildSettings().appOrigin).href, { waitUntil: 'load' });
  return page;
}

/**
 * Every problem collected so far in the context, as one flat list of strings (empty when clean).
 * @param {import('playwright-core').BrowserContext} context
 * @param {{ignore?: RegExp}} [options] problems matching `ignore` are left out (e.g. an expected 404)
 */
export function problemList(context, { ignore } = {}) {
  const p = context.problems;
  const all = [
    ...p.consoleErrors.map((t) => `console error: ${t}`),
    ...p.pageErrors.map((t) => `page error: ${t}`),
    ...p.policyViolations.map((v) => `policy violation: ${JSON.stringify(v)}`),
    ...p.failedRequests.map((t) => `request failed: ${t}`),
  ];
  return ignore ? all.filter((t) => !ignore.test(t)) : all;
}
