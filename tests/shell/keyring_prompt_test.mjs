// A member's first sign-in in a desktop session whose keyring has no keyring
// yet (run through with_session.sh --new-keyring --display): saving the
// session makes gnome-keyring ask, in gcr's real prompt on the display, for
// the password of a keyring to create. The test answers that prompt with keys,
// as the member would, and starts the program a second time.
//
//   node keyring_prompt_test.mjs PROGRAM CHROMIUM BUILD_DIR CASE
//
//   answered       answered 10 s after it shows: the sign-in waits for it, the
//                  main screen opens, and the next start shows the main screen
//   dismissed      dismissed: the sign-in still opens the main screen, the
//                  console says why the session is not saved, and the next
//                  start shows the login screen
//   window-closed  the window closed while the prompt waits: the program ends
//                  at once, the prompt closes with it, and no secret is stored
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import WebSocket from 'ws';
import { startService } from '../../service/server.js';
import { connectPage, eventually, launchShell, sleep } from './window_page.mjs';

const run = promisify(execFile);
const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const [program, chromium, buildDir, scenario] = process.argv.slice(2);
if (!['answered', 'dismissed', 'window-closed'].includes(scenario)) {
  console.error('usage: keyring_prompt_test.mjs PROGRAM CHROMIUM BUILD_DIR answered|dismissed|window-closed');
  process.exit(2);
}

const MEMBER = { login: 'alice', password: 'alice-dev' };
const KEYRING_PASSWORD = 'prompt-test-password';
// How long the member takes to answer: well past the store's own time limit.
const ANSWER_AFTER_MS = 10000;

async function promptOnScreen() {
  try {
    await run('xdotool', ['search', '--onlyvisible', '--class', '^gcr-prompter$']);
    return true;
  } catch {
    return false;
  }
}

// The prompt holds the keyboard while it is open, so typed keys reach it.
async function answerPrompt() {
  await run('xdotool', ['type', '--delay', '20', KEYRING_PASSWORD]);
  await run('xdotool', ['key', 'Tab']);
  await run('xdotool', ['type', '--delay', '20', KEYRING_PASSWORD]);
  await run('xdotool', ['key', 'Return']);
}

/** The items of this application in the session's keyring, as secret-tool lists them. */
async function storedItems() {
  const { stdout, stderr } = await run('secret-tool', ['search', '--all', 'xdg:schema', settings.appIdentifier]).catch(
    (err) => err,
  );
  return `${stdout ?? ''}${stderr ?? ''}`.split('\n').filter((line) => line.startsWith('label = '));
}

const shown = (id) => `getComputedStyle(document.getElementById('${id}')).display !== 'none'`;

const work = mkdtempSync(join(tmpdir(), 'ulmaren-keyring-prompt-'));
const settings = JSON.parse(readFileSync(join(buildDir, 'build-settings.json'), 'utf8'));
let service;
let shell;
let status = 0;

async function start() {
  shell = launchShell(program, chromium, work);
  const cdp = await connectPage(await shell.devToolsPort(), settings.appOrigin);
  const warnings = [];
  cdp.on('Runtime.consoleAPICalled', ({ type, args }) => {
    if (type === 'warning' || type === 'error') warnings.push(args.map((a) => a.value ?? a.description).join(' '));
  });
  await cdp.send('Runtime.enable');
  await eventually('the page to load', 60, () => cdp.evaluate(`document.readyState === 'complete'`));
  return { cdp, warnings };
}

// The window's own close key; or, while the prompt holds the keyboard and with
// no window manager to offer a close button, the browser closed over DevTools,
// which ends it as closing its window does.
async function closeWindow(cdp, within, { overDevTools = false } = {}) {
  cdp.close();
  if (overDevTools) {
    const port = await shell.devToolsPort();
    const { webSocketDebuggerUrl } = await (await fetch(`http://127.0.0.1:${port}/json/version`)).json();
    const browser = new WebSocket(webSocketDebuggerUrl);
    await new Promise((ok, fail) => {
      browser.once('open', ok);
      browser.once('error', fail);
    });
    browser.send(JSON.stringify({ id: 1, method: 'Browser.close' }));
  } else {
    const { stdout } = await run('xdotool', ['search', '--name', '^Ulmaren$']);
    // Focused first: the prompt, while it was open, held the keyboard's focus.
    await run('xdotool', ['windowfocus', '--sync', stdout.trim().split('\n')[0], 'key', 'ctrl+w']);
  }
  const ended = await Promise.race([shell.ended, sleep(within).then(() => null)]);
  if (!ended) throw new Error(`the program still runs ${within / 1000} s after its window was closed`);
  if (ended.code !== 0) throw new Error(`the program ended with ${ended.signal ?? `status ${ended.code}`}`);
  shell = null;
}

async function signIn(cdp) {
  await eventually('the login screen', 60, () => cdp.evaluate(shown('login-screen')));
  await cdp.click('login-input');
  await cdp.type(MEMBER.login);
  await cdp.click('password-input');
  await cdp.type(MEMBER.password);
  await cdp.click('login-btn');
  await eventually('the keyring prompt', 30, promptOnScreen);
}

try {
  service = await startService({
    port: Number(new URL(settings.server).port),
    accountsFile: join(repoRoot, 'service', 'demo-accounts.json'),
    origins: [settings.appOrigin],
  });

  const first = await start();
  await signIn(first.cdp);
  if (scenario === 'window-closed') {
    await closeWindow(first.cdp, 10000, { overDevTools: true });
    // Nobody would hear of an answer now: the prompt goes with the window. One
    // that stayed is answered, to see that even then nothing is stored. It
    // closes some time after the program has ended, later on a loaded
    // machine: the bound is generous, only a prompt that stays costs it.
    const stayed = await eventually('the prompt to close', 30, async () => !(await promptOnScreen())).then(
      () => false,
      () => true,
    );
    if (stayed) await answerPrompt();
    await sleep(2000);
    const items = await storedItems();
    if (items.length) throw new Error(`secrets left behind: ${items.join('; ')}`);
    if (stayed) throw new Error('the prompt stayed open after the program ended');
    console.log('keyring prompt test passed: the program ended with the prompt open, which closed with it; nothing stored');
  } else {
    if (scenario === 'answered') {
      await sleep(ANSWER_AFTER_MS);
      if (!(await promptOnScreen())) throw new Error('the prompt went away before the member answered');
      if (await first.cdp.evaluate(shown('main-screen'))) throw new Error('the sign-in did not wait for the prompt');
      await answerPrompt();
    } else {
      await run('xdotool', ['key', 'Escape']);
    }
    await eventually('the main screen', 30, () => first.cdp.evaluate(shown('main-screen')));
    const why = first.warnings.filter((w) => w.includes('[session]'));
    if (scenario === 'answered' && why.length) throw new Error(`the console says: ${why.join('; ')}`);
    if (scenario === 'dismissed' && !why.some((w) => /not saved.*dismissed/.test(w))) {
      throw new Error(`the console does not say why the session is not kept: ${first.warnings.join('; ') || 'nothing'}`);
    }
    await closeWindow(first.cdp, 20000);

    const second = await start();
    const expected = scenario === 'answered' ? 'main-screen' : 'login-screen';
    // The saved session is read as the page starts; give the restore time to
    // act before taking the login screen as final.
    await sleep(3000);
    await eventually(`the ${expected} on the next start`, 30, () => second.cdp.evaluate(shown(expected)));
    if (await promptOnScreen()) throw new Error('the next start raised a keyring prompt');
    const items = await storedItems();
    if (scenario === 'dismissed' && items.length) throw new Error(`secrets left behind: ${items.join('; ')}`);
    if (scenario === 'answered' && items.length !== 2) throw new Error(`stored items: ${items.join('; ')}`);
    await closeWindow(second.cdp, 20000);
    console.log(`keyring prompt test passed: ${scenario}, the next start shows the ${expected}`);
  }
} catch (err) {
  console.error(`FAIL: ${err.message}`);
  if (shell?.stderr()) console.error(`--- the program's standard error:\n${shell.stderr()}`);
  status = 1;
} finally {
  if (shell) {
    shell.child.kill('SIGTERM');
    await Promise.race([shell.ended, sleep(15000)]);
  }
  await service?.stop();
  rmSync(work, { recursive: true, force: true });
}
process.exit(status);
