// The input level meter of the voice tab: it moves with a speaking
// microphone and stays still with a silent one; in a call it measures the
// stream the peers receive (so it stays still while muted, and shows nothing
// of a noise the suppression removes) without opening a second capture or,
// with the processing chain running, a second audio context; it runs only
// while the voice tab is shown and releases what it opened.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { joinByClick, launchCallBrowser, makeSpeechFixture, mediaSummary, openCallMember, startLocalService, until } from './calls-fixture.js';
import { unexpectedProblems } from './session-fixture.js';

let speech;
let fixtureDir;
let service;
let speaking;
let silent;
let noisy;

before(async () => {
  speech = makeSpeechFixture();
  fixtureDir = mkdtempSync(join(tmpdir(), 'ulmaren-meter-'));
  const silentFile = join(fixtureDir, 'silent.wav');
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', silentFile, 'trim', '0', '3']);
  // Steady noise well above the meter's floor, which the suppression removes.
  const noiseFile = join(fixtureDir, 'noise.wav');
  execFileSync('sox', ['-R', '-n', '-r', '48000', '-c', '1', '-b', '16', noiseFile, 'synth', '10', 'pinknoise', 'vol', '0.05']);
  service = await startLocalService(['alice', 'bob', 'carol'].map((login) => ({ login, password: 'pw' })));
  speaking = await launchCallBrowser(speech.file);
  silent = await launchCallBrowser(silentFile);
  noisy = await launchCallBrowser(noiseFile);
});

after(async () => {
  await speaking?.close();
  await silent?.close();
  await noisy?.close();
  await service?.stop();
  speech?.cleanup();
  if (fixtureDir) rmSync(fixtureDir, { recursive: true, force: true });
});

async function openVoiceTab(page) {
  if (!(await page.isVisible('#btn-settings'))) await page.click('#btn-server');
  await page.click('#btn-settings');
  await page.click('.settings-tab[data-tab="voice"]');
}

/** The highest and lowest level the meter showed over `ms`, sampled in the page. */
function meterRange(page, ms = 2500) {
  return page.evaluate(async (duration) => {
    const meter = document.getElementById('settings-mic-meter');
    const seen = [];
    const end = performance.now() + duration;
    while (performance.now() < end) {
      seen.push(Number(meter.getAttribute('aria-valuenow')));
      await new Promise((r) => setTimeout(r, 40));
    }
    return { max: Math.max(...seen), min: Math.min(...seen) };
  }, ms);
}

// The meter's analysers are the 16384-point ones; one still measures while it
// is fed and its context is open.
const measuringMeters = (page) => page.evaluate(() => window.__media.measuring(16384).length);
// Whether the measuring meter lives in the context that runs the processing chain's worklets.
const meterInChain = (page) =>
  page.evaluate(() => {
    const [meter] = window.__media.measuring(16384);
    return Boolean(meter) && [...meter.sources].some((node) => node instanceof AudioWorkletNode && node.context === meter.ctx);
  });
const switchRow = (id) => `label.switch-row:has(#${id})`;
const contextsCreated = (page) => page.evaluate(() => window.__media.contexts.length);

test('outside a call the meter shows the device: it moves with speech, is released when the tab or dialog closes', async () => {
  const alice = await openCallMember(speaking, service, 'alice');
  const { page } = alice;
  await openVoiceTab(page);
  const moving = await meterRange(page);
  assert.ok(moving.max >= 40, `speech shows on the meter: ${JSON.stringify(moving)}`);
  let s = await mediaSummary(page);
  assert.equal(s.liveCaptureTracks, 1, 'the meter opened the microphone');
  assert.equal(await measuringMeters(page), 1);

  // another tab: everything released, the meter at rest
  await page.click('.settings-tab[data-tab="ptt"]');
  s = await mediaSummary(page);
  assert.equal(s.liveCaptureTracks, 0);
  await until(async () => (await measuringMeters(page)) === 0, { what: "the meter released" });
  assert.equal(await page.getAttribute('#settings-mic-meter', 'aria-valuenow'), '0');

  // back on the voice tab, then the dialog closed: released again
  await page.click('.settings-tab[data-tab="voice"]');
  await until(async () => (await mediaSummary(page)).liveCaptureTracks === 1, { what: 'the meter running again' });
  await page.keyboard.press('Escape');
  assert.equal((await mediaSummary(page)).liveCaptureTracks, 0);
  await until(async () => (await measuringMeters(page)) === 0, { what: "the meter released" });
  const captures = (await mediaSummary(page)).captures;
  await new Promise((r) => setTimeout(r, 500));
  assert.equal((await mediaSummary(page)).captures, captures, 'nothing is opened while the dialog is closed');
  assert.deepEqual(unexpectedProblems(alice.context), []);
  await alice.context.close();
});

test('a silent microphone leaves the meter still', async () => {
  const bob = await openCallMember(silent, service, 'bob');
  await openVoiceTab(bob.page);
  await until(async () => (await mediaSummary(bob.page)).liveCaptureTracks === 1, { what: "the meter's capture" });
  assert.deepEqual(await meterRange(bob.page), { max: 0, min: 0 });
  await bob.context.close();
});

test('in a call the meter shows what the peers receive, after suppression and the gate and the mute, with no second capture', async () => {
  const alice = await openCallMember(speaking, service, 'alice');
  const { page } = alice;
  await joinByClick(alice);
  const inCall = await mediaSummary(page);
  assert.equal(inCall.liveCaptureTracks, 1);
  const contexts = await contextsCreated(page);

  await openVoiceTab(page);
  const moving = await meterRange(page);
  assert.ok(moving.max >= 40, `the sent voice shows on the meter: ${JSON.stringify(moving)}`);
  let s = await mediaSummary(page);
  assert.equal(s.captures, inCall.captures, 'no capture of its own in a call');
  assert.equal(s.liveCaptureTracks, 1);
  assert.equal(await contextsCreated(page), contexts, 'no audio context of its own beside the processing chain');
  assert.ok(await meterInChain(page), "the meter is fed by the chain's last stage");

  // muted: the peers receive silence, and so does the meter
  await page.keyboard.press('Escape');
  await until(async () => (await measuringMeters(page)) === 0, { what: 'the meter released from the chain' });
  await page.click('#mute-btn');
  await openVoiceTab(page);
  assert.deepEqual(await meterRange(page, 2000), { max: 0, min: 0 });
  await page.keyboard.press('Escape');
  await page.click('#mute-btn');

  // suppression switched off with the tab shown: the sent stream is the raw
  // capture, measured in a context of the meter's own; switched on again, the
  // meter goes back into the new chain and its own context is closed
  await openVoiceTab(page);
  await page.click(switchRow('settings-noise'));
  await until(async () => (await measuringMeters(page)) === 1 && !(await meterInChain(page)), { what: 'the meter on the raw sent stream' });
  assert.ok((await meterRange(page)).max >= 40);
  await page.click(switchRow('settings-noise'));
  await until(async () => meterInChain(page), { what: 'the meter back in the chain' });
  assert.equal(await measuringMeters(page), 1, 'its own context is closed');
  assert.ok((await meterRange(page)).max >= 40);
  s = await mediaSummary(page);
  assert.equal(s.liveCaptureTracks, 1, 'the switches opened no capture for the meter');

  // leaving the call with the dialog open hands the meter over to its own capture, and back
  await page.evaluate(() => document.getElementById('end-btn').click());
  await until(async () => (await mediaSummary(page)).liveCaptureTracks === 1 && !(await mediaSummary(page)).inCall, { what: "the meter's own capture" });
  assert.ok((await meterRange(page)).max >= 40);
  await page.evaluate(() => document.getElementById('ch-voice-join').click());
  await page.waitForFunction(() => document.getElementById('voice-bar').style.display !== 'none');
  await until(async () => (await mediaSummary(page)).liveCaptureTracks === 1, { what: "the meter's own capture released in the call" });
  await until(async () => meterInChain(page), { what: 'the meter in the new chain' });
  s = await mediaSummary(page);
  assert.ok((await meterRange(page)).max >= 40);
  assert.equal((await mediaSummary(page)).captures, s.captures);
  await page.keyboard.press('Escape');
  await until(async () => (await measuringMeters(page)) === 0, { what: 'the meter released' });
  assert.equal((await mediaSummary(page)).liveCaptureTracks, 1, "the call's capture stays");
  assert.deepEqual(unexpectedProblems(alice.context), []);
  await alice.context.close();
});

test('a steady noise shows on the meter outside a call and not in a call, where the suppression removes it', async () => {
  const carol = await openCallMember(noisy, service, 'carol');
  const { page } = carol;
  await openVoiceTab(page);
  await until(async () => (await measuringMeters(page)) === 1, { what: "the meter's capture" });
  const raw = await meterRange(page);
  assert.ok(raw.max >= 20, `the noise shows on the device's meter: ${JSON.stringify(raw)}`);
  await page.keyboard.press('Escape');
  await joinByClick(carol);
  await openVoiceTab(page);
  await until(async () => meterInChain(page), { what: 'the meter in the chain' });
  // the suppression needs a moment to learn the noise
  await until(async () => (await meterRange(page, 1000)).max === 0, { what: 'the noise gone from the meter' });
  assert.deepEqual(await meterRange(page), { max: 0, min: 0 });
  assert.deepEqual(unexpectedProblems(carol.context), []);
  await carol.context.close();
});
