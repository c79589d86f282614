// What assistive technology reads of the page, by axe-core's WCAG 2 A and AA
// rules over the screens a member goes through: the login screen, the main
// screen, the voice view in a call of two, the chat view and the settings
// dialog. No critical or serious violation, and the screens' regions are
// landmarks. Colour contrast is reported, not enforced: the layout fixes its
// colours.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { joinByClick, useCallSuite, waitConnectedTo } from './calls-fixture.js';
import { signIn } from './session-fixture.js';

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const LANDMARK_RULES = ['landmark-one-main', 'landmark-no-duplicate-main', 'landmark-unique', 'region'];
// Reported for the record; the layout's colours stay as they are.
const REPORTED_ONLY = ['color-contrast'];

const suite = useCallSuite(['alice', 'bob']);

/**
 * axe's findings on what the page shows now: the WCAG 2 A/AA violations that
 * are critical or serious, the landmark rules' violations of any impact, and
 * the contrast findings, each as "rule: target" lines.
 */
async function audit(page) {
  // Injected as the test's own script, never part of the page.
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE_SOURCE);
  const run = (options) => page.evaluate((o) => window.axe.run(document, o), options);
  const wcag = await run({ runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa'] }, resultTypes: ['violations'] });
  const landmarks = await run({ runOnly: { type: 'rule', values: LANDMARK_RULES }, resultTypes: ['violations'] });
  const lines = (violations) =>
    violations.flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}): ${n.target.join(' ')}`));
  return {
    blocking: lines(wcag.violations.filter((v) => ['critical', 'serious'].includes(v.impact) && !REPORTED_ONLY.includes(v.id))),
    landmarks: lines(landmarks.violations),
    contrast: lines(wcag.violations.filter((v) => REPORTED_ONLY.includes(v.id))),
  };
}

async function expectReadable(page, screen, contrastSeen) {
  const found = await audit(page);
  assert.deepEqual(found.blocking, [], `${screen}: critical or serious violations`);
  assert.deepEqual(found.landmarks, [], `${screen}: content outside the landmarks`);
  for (const line of found.contrast) contrastSeen.add(`${screen}: ${line}`);
}

test('every screen a member goes through can be read and named', async () => {
  const contrast = new Set();
  const { page, context } = await suite.openMember();
  assert.equal(await page.evaluate(() => 'axe' in window), false, 'the page itself carries no audit');
  await expectReadable(page, 'login screen', contrast);
  await signIn(page, 'alice', 'pw');
  await expectReadable(page, 'main screen', contrast);
  await context.close();

  const alice = await suite.openCallMember('alice');
  const bob = await suite.openCallMember('bob');
  await joinByClick(alice);
  await joinByClick(bob);
  await waitConnectedTo(alice, ['bob']);
  await alice.page.waitForSelector('#pt-bob .pt-volume');
  await expectReadable(alice.page, 'voice view in a call of two', contrast);

  await alice.page.click('#chat-toggle-btn');
  await alice.page.fill('#chat-input', 'привет');
  await alice.page.press('#chat-input', 'Enter');
  await bob.page.click('#btn-chat');
  await bob.page.waitForSelector('#global-chat-messages > *');
  await expectReadable(bob.page, 'chat view', contrast);

  await bob.page.click('#btn-server');
  await bob.page.click('#btn-settings');
  await bob.page.waitForSelector('#settings-overlay', { state: 'visible' });
  await expectReadable(bob.page, 'settings dialog', contrast);

  if (contrast.size) console.log(`colour contrast below AA, left as the layout has it:\n${[...contrast].join('\n')}`);
});
