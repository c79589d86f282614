// The screen viewer with several screens at once (three members on the local
// service): thumbnails in arrival order, switching, minimise and restore,
// close, a shown screen ending, a sharer leaving.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { joinByClick, mediaSummary, waitConnectedTo, useCallSuite, WAIT_MS } from './calls-fixture.js';
import { buildDir } from './harness.js';
import { unexpectedProblems } from './session-fixture.js';
import { framesGrow, openScreenMember, press, shareScreen, viewerState, waitViewer } from './screen-fixture.js';

const suite = useCallSuite(['alice', 'bob', 'carol']);

const captureId = (m) => m.page.evaluate(() => window.__screen.captures.at(-1).id);

async function inCall(names) {
  const members = [];
  for (const name of names) members.push(await openScreenMember(suite.browser, suite.service, name));
  // Three members negotiating at once on a loaded two-core machine can take minutes.
  for (const m of members) await joinByClick(m, 3 * WAIT_MS);
  for (const m of members) await waitConnectedTo(m, names.filter((n) => n !== m.name), 3 * WAIT_MS);
  return members;
}

test('three members: thumbnails, switching, minimise and restore, close, the shown screen ending, a sharer leaving', async () => {
  const [alice, bob, carol] = await inCall(['alice', 'bob', 'carol']);

  // Two screens arrive; the newer one takes the viewer, the bar lists both in arrival order.
  await shareScreen(bob);
  await waitViewer(alice, (v) => v.label === '🖥️ bob');
  await shareScreen(carol);
  let view = await waitViewer(alice, (v) => v.label === '🖥️ carol' && v.thumbs.length === 2);
  assert.deepEqual(view.thumbs, ['bob', '*carol']);
  assert.equal(view.source, await captureId(carol));
  await framesGrow(alice, 3);
  // The voice view with a shared screen and two thumbnails, for the README.
  const dir = join(buildDir(), 'screenshots');
  mkdirSync(dir, { recursive: true });
  const png = await alice.page.screenshot({ path: join(dir, 'screen-share-browser.png'), animations: 'disabled' });
  assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');

  // Switching by thumbnail.
  await press(alice, '#screen-thumbs .screen-thumb >> nth=0');
  view = await viewerState(alice.page);
  assert.deepEqual([view.label, view.thumbs, view.source], ['🖥️ bob', ['*bob', 'carol'], await captureId(bob)]);
  await framesGrow(alice, 3);

  // Minimise keeps the source; restore shows the same screen.
  await press(alice, '#screen-minimize-btn');
  view = await viewerState(alice.page);
  assert.deepEqual([view.panel, view.restore, view.source], [false, true, await captureId(bob)]);
  await press(alice, '#screen-restore-btn');
  view = await viewerState(alice.page);
  assert.deepEqual([view.panel, view.restore, view.label], [true, false, '🖥️ bob']);

  // A new screen while minimised takes the viewer: the own share, listed last, without a volume control.
  await press(alice, '#screen-minimize-btn');
  await shareScreen(alice);
  view = await waitViewer(alice, (v) => v.panel && v.sharing);
  assert.deepEqual([view.restore, view.label, view.volume, view.thumbs], [false, '🖥️ Ваш экран', false, ['bob', 'carol', '*Ваш экран']]);
  // The others list it too, after the screens that came before.
  view = await waitViewer(bob, (v) => v.thumbs.length === 3);
  assert.deepEqual(view.thumbs, ['Ваш экран', 'carol', '*alice']);

  // Closing the own share stops it; the first remaining screen is shown.
  await press(alice, '#screen-close-btn');
  view = await viewerState(alice.page);
  assert.deepEqual([view.sharing, view.button, view.label, view.thumbs], [false, 'Стрим', '🖥️ bob', ['*bob', 'carol']]);

  // Closing a peer's screen hides the viewer; both screens stay registered
  // (the bar, hidden with the panel, still lists them, none active).
  await press(alice, '#screen-close-btn');
  view = await viewerState(alice.page);
  assert.deepEqual([view.panel, view.restore, view.source, view.thumbs], [false, false, null, ['bob', 'carol']]);

  // carol ends and shares again (over the same senders): the screen comes
  // back and takes the viewer; the bar shows bob's entry was kept.
  await press(carol, '#screen-btn');
  await shareScreen(carol);
  view = await waitViewer(alice, (v) => v.panel && v.label === '🖥️ carol', { what: "carol's second share" });
  assert.deepEqual(view.thumbs, ['bob', '*carol']);

  // The shown screen ends: the first remaining one is shown.
  await press(carol, '#screen-btn');
  view = await waitViewer(alice, (v) => v.label === '🖥️ bob' && v.thumbs.length === 0);
  assert.deepEqual([view.panel, view.thumbsShown, view.source], [true, false, await captureId(bob)]);

  // A sharer who leaves while shown: the viewer hides, even with another screen registered.
  await shareScreen(carol);
  view = await waitViewer(alice, (v) => v.label === '🖥️ carol' && v.thumbs.length === 2);
  assert.deepEqual(view.thumbs, ['bob', '*carol']);
  await press(carol, '#end-btn');
  view = await waitViewer(alice, (v) => !v.panel, { what: 'the viewer to hide when carol leaves' });
  assert.deepEqual([view.restore, view.source, view.thumbsShown], [false, null, false]);
  assert.deepEqual((await mediaSummary(alice.page)).audioElements.filter((a) => a.peer === 'carol'), []);
  // bob's screen is still registered: the own share lists it beside the own one.
  await shareScreen(alice);
  view = await waitViewer(alice, (v) => v.sharing && v.thumbs.length === 2);
  assert.deepEqual(view.thumbs, ['bob', '*Ваш экран']);

  for (const m of [alice, bob, carol]) assert.deepEqual(unexpectedProblems(m.context), [], m.name);
  for (const m of [alice, bob, carol]) await m.context.close();
});
