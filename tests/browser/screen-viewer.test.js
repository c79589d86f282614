// The screen viewer with several screens at once (three members on the local
// service): thumbnails in arrival order, switching, minimise and restore,
// close, a shown screen ending, a sharer leaving; and what peers and
// outsiders may send that must leave the viewer consistent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { joinByClick, mediaSummary, recentLogs, until, waitConnectedTo, useCallSuite, WAIT_MS } from './calls-fixture.js';
import { buildDir } from './harness.js';
import { unexpectedProblems } from './session-fixture.js';
import { framesGrow, openScreenMember, press, shareScreen, viewerState, waitViewer } from './screen-fixture.js';

const suite = useCallSuite(['alice', 'bob', 'carol', 'dave']);

const captureId = (m) => m.page.evaluate(() => window.__screen.captures.at(-1).id);

async function inCall(names) {
  const members = [];
  for (const name of names) members.push(await openScreenMember(suite.browser, suite.service, name));
  // Three members negotiating at once on a loaded two-core machine can take minutes.
  for (const m of members) await joinByClick(m, 3 * WAIT_MS);
  for (const m of members) await waitConnectedTo(m, names.filter((n) => n !== m.name), 3 * WAIT_MS);
  return members;
}

test('three members: thumbnails, switching, minimise and restore, close, the shown screen ending, a sharer leaving; every stop reaches every peer', async () => {
  const [alice, bob, carol] = await inCall(['alice', 'bob', 'carol']);
  suite.service.clearLogs();
  // The screen-ended messages a sharer has sent, counted per addressee.
  const endedBy = (sharer) => {
    const counts = {};
    for (const m of suite.service.sentBy(sharer, 'screen-ended')) counts[m.to] = (counts[m.to] ?? 0) + 1;
    return counts;
  };
  const eachPeerTold = async (sharer, peers, times) =>
    until(() => peers.every((p) => endedBy(sharer)[p] === times), { what: `screen-ended ${times}× to each of ${peers.join(', ')}` }).catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(endedBy(sharer))}`);
    });

  // Two screens arrive; the newer one takes the viewer, the bar lists both in arrival order.
  await shareScreen(bob);
  await waitViewer(alice, (v) => v.label === '🖥️ bob');
  await shareScreen(carol);
  let view = await waitViewer(alice, (v) => v.label === '🖥️ carol' && v.thumbs.length === 2);
  assert.deepEqual(view.thumbs, ['bob', '*carol']);
  assert.equal(view.source, await captureId(carol));
  assert.equal(view.grid, false, 'the grid under the shown viewer is out of the page');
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
  assert.deepEqual([view.panel, view.grid, view.restore, view.source], [false, true, true, await captureId(bob)]);
  // A long grid at alice (more members listed than fit), scrolled down.
  const extra = Array.from({ length: 24 }, (_, i) => `listener${i}`);
  const everyone = ['alice', 'bob', 'carol', ...extra];
  await suite.service.sendFrame('alice', { type: 'user_list', users: everyone, channel: everyone });
  const tiles = () => alice.page.evaluate(() => document.getElementById('participant-grid').children.length);
  await until(async () => (await tiles()) === everyone.length, { what: `${everyone.length} tiles at alice` }).catch(async (err) => {
    throw new Error(`${err.message}: ${await tiles()}\n${recentLogs(alice)}`);
  });
  const gridScroll = await alice.page.evaluate(() => {
    const grid = document.getElementById('participant-grid');
    grid.scrollTop = 400;
    return grid.scrollTop;
  });
  assert.ok(gridScroll > 0, 'the grid scrolls');
  await press(alice, '#screen-restore-btn');
  view = await viewerState(alice.page);
  assert.deepEqual([view.panel, view.grid, view.restore, view.label], [true, false, false, '🖥️ bob']);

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
  assert.deepEqual([view.panel, view.grid, view.restore, view.source, view.thumbs], [false, true, false, null, ['bob', 'carol']]);
  assert.equal(view.gridScroll, gridScroll, 'the grid keeps its scroll position under the viewer');

  // carol ends and shares again (over the same senders): the screen comes
  // back and takes the viewer; the bar shows bob's entry was kept.
  await press(carol, '#screen-btn');
  await eachPeerTold('carol', ['alice', 'bob'], 1);
  await shareScreen(carol);
  view = await waitViewer(alice, (v) => v.panel && v.label === '🖥️ carol', { what: "carol's second share" });
  assert.deepEqual(view.thumbs, ['bob', '*carol']);

  // The shown screen ends (by the platform's stop control): the first remaining one is shown.
  await carol.page.evaluate(() => window.__screen.platformStop());
  await eachPeerTold('carol', ['alice', 'bob'], 2);
  view = await waitViewer(alice, (v) => v.label === '🖥️ bob' && v.thumbs.length === 0);
  assert.deepEqual([view.panel, view.thumbsShown, view.source], [true, false, await captureId(bob)]);

  // A sharer who leaves while shown: the viewer hides, even with another screen registered.
  await shareScreen(carol);
  view = await waitViewer(alice, (v) => v.label === '🖥️ carol' && v.thumbs.length === 2);
  assert.deepEqual(view.thumbs, ['bob', '*carol']);
  await press(carol, '#end-btn');
  await eachPeerTold('carol', ['alice', 'bob'], 3);
  view = await waitViewer(alice, (v) => !v.panel, { what: 'the viewer to hide when carol leaves' });
  assert.deepEqual([view.grid, view.restore, view.source, view.thumbsShown], [true, false, null, false]);
  assert.deepEqual((await mediaSummary(alice.page)).audioElements.filter((a) => a.peer === 'carol'), []);
  // bob's screen is still registered: the own share lists it beside the own one.
  await shareScreen(alice);
  view = await waitViewer(alice, (v) => v.sharing && v.thumbs.length === 2);
  assert.deepEqual(view.thumbs, ['bob', '*Ваш экран']);

  for (const m of [alice, bob, carol]) assert.deepEqual(unexpectedProblems(m.context), [], m.name);
  for (const m of [alice, bob, carol]) await m.context.close();
});

// Sends a description through the member's own socket, as a modified client could.
function offerVideoTo(member, to) {
  return member.page.evaluate(async (peer) => {
    const canvas = document.createElement('canvas');
    canvas.getContext('2d').fillRect(0, 0, 10, 10);
    const stream = canvas.captureStream(5);
    const pc = new RTCPeerConnection();
    pc.addTrack(stream.getVideoTracks()[0], stream);
    await pc.setLocalDescription(await pc.createOffer());
    const ws = window.__probe.sockets.at(-1);
    ws.send(JSON.stringify({ type: 'sdp', to: peer, sdp: pc.localDescription }));
    window.__outsider = pc;
  }, to);
}

// On the member's connection to `peer`: adds `n` drawn video tracks, each in its own stream.
function addVideoTracks(member, peer, n) {
  return member.page.evaluate(
    ([p, count]) => {
      const entry = window.__media.pcs.find((e) => e.peer === p && e.pc.signalingState !== 'closed');
      window.__extra = [];
      for (let i = 0; i < count; i++) {
        const canvas = document.createElement('canvas');
        canvas.width = 160;
        canvas.height = 90;
        const g = canvas.getContext('2d');
        let k = 0;
        setInterval(() => {
          g.fillStyle = `hsl(${(k += 20) % 360} 50% 50%)`;
          g.fillRect(0, 0, 160, 90);
        }, 100);
        const stream = canvas.captureStream(10);
        window.__extra.push({ stream, sender: entry.pc.addTrack(stream.getVideoTracks()[0], stream) });
      }
      return window.__extra.map((x) => x.stream.id);
    },
    [peer, n],
  );
}

// On the member's connection to `peer`: adds a video track that never sends
// a frame and stops sending it as soon as the peer has taken it (what
// `removeTrack` does, which with no track on the sender does nothing). At the
// peer the track stays muted from its arrival to its removal, so no `mute`
// tells of the removal.
function addAndDropVideoTrack(member, peer) {
  return member.page.evaluate(async (p) => {
    const entry = window.__media.pcs.find((e) => e.peer === p && e.pc.signalingState !== 'closed');
    const canvas = document.createElement('canvas');
    canvas.getContext('2d').fillRect(0, 0, 10, 10);
    const stream = canvas.captureStream(10);
    const sender = entry.pc.addTrack(stream.getVideoTracks()[0], stream);
    await sender.replaceTrack(null);
    const transceiver = entry.pc.getTransceivers().find((t) => t.sender === sender);
    while (transceiver.currentDirection !== 'sendonly' && transceiver.currentDirection !== 'sendrecv') {
      await new Promise((r) => setTimeout(r, 20));
    }
    transceiver.direction = 'recvonly';
    return stream.id;
  }, peer);
}

function removeVideoTrack(member, peer, index) {
  return member.page.evaluate(
    ([p, i]) => {
      const entry = window.__media.pcs.find((e) => e.peer === p && e.pc.signalingState !== 'closed');
      entry.pc.removeTrack(window.__extra[i].sender);
    },
    [peer, index],
  );
}

test('bad input: screen-ended and video from outsiders, three video tracks from one peer, a screen ending at once', async () => {
  const [alice, bob] = await inCall(['alice', 'bob']);
  const dave = await openScreenMember(suite.browser, suite.service, 'dave');
  const videoCount = (m) => m.page.evaluate(() => document.querySelectorAll('video').length);
  const videosBefore = await videoCount(alice);

  // An outsider's screen-ended and video offer change nothing; the server
  // relays both, and alice opens no connection to a non-member.
  await dave.page.evaluate(() => window.__probe.sockets.at(-1).send(JSON.stringify({ type: 'screen-ended', to: 'alice' })));
  await offerVideoTo(dave, 'alice');
  await suite.service.waitForReceived('alice', (m) => m.type === 'sdp' && m.from === 'dave', { timeout: WAIT_MS });
  await suite.service.waitForReceived('alice', (m) => m.type === 'screen-ended' && m.from === 'dave', { timeout: WAIT_MS });
  assert.deepEqual((await mediaSummary(alice.page)).openPeers, ['bob']);
  let view = await viewerState(alice.page);
  assert.deepEqual([view.panel, view.thumbsShown, view.source], [false, false, null]);

  // One peer adds three video tracks: one screen for that peer, the newest shown.
  const streams = await addVideoTracks(bob, 'alice', 3);
  view = await waitViewer(alice, (v) => v.source === streams[2], { what: "the newest of bob's tracks" });
  assert.deepEqual([view.panel, view.label, view.thumbsShown, view.thumbs], [true, '🖥️ bob', false, []]);
  // Older tracks ending leave the screen; the shown one ending removes it.
  const mutedVideo = () =>
    alice.page.evaluate(() => window.__media.pcs.flatMap((e) => e.pc.getReceivers()).filter((r) => r.track.kind === 'video' && r.track.muted).length);
  for (const [i, n] of [[0, 1], [1, 2]]) {
    await removeVideoTrack(bob, 'alice', i);
    await until(async () => (await mutedVideo()) === n, { what: `${n} removed tracks muted at alice` });
    view = await viewerState(alice.page);
    assert.deepEqual([view.panel, view.source], [true, streams[2]]);
  }
  await removeVideoTrack(bob, 'alice', 2);
  view = await waitViewer(alice, (v) => !v.panel, { what: 'the viewer to close' });
  assert.deepEqual([view.source, view.thumbsShown, view.thumbs], [null, false, []]);

  // A screen that ends as soon as it arrived, while alice had minimised her
  // own: it takes the viewer, then hands it back; the registry and the bar agree.
  await shareScreen(alice);
  await waitViewer(alice, (v) => v.sharing);
  await press(alice, '#screen-minimize-btn');
  const brief = await addAndDropVideoTrack(bob, 'alice');
  await until(() => alice.logs.some((l) => l.includes(`[webrtc:bob] received video track of stream ${brief}`)), { what: 'the brief track at alice' });
  view = await waitViewer(alice, (v) => v.panel && v.label === '🖥️ Ваш экран', { what: 'the own share back in the viewer' });
  assert.deepEqual([view.restore, view.thumbsShown, view.thumbs], [false, false, []]);
  await shareScreen(bob);
  view = await waitViewer(alice, (v) => v.panel && v.label === '🖥️ bob');
  assert.deepEqual(view.thumbs, ['Ваш экран', '*bob']);

  // An own-name screen-ended (another session of the same account) does not end the own share.
  await suite.service.sendFrame('alice', { type: 'screen-ended', from: 'alice' });
  await suite.service.sendFrame('alice', { type: 'screen-ended', from: 'dave' });
  await suite.service.waitForReceived('alice', (m) => m.type === 'screen-ended' && m.from === 'alice', { timeout: WAIT_MS });
  view = await viewerState(alice.page);
  assert.deepEqual([view.sharing, view.thumbs], [true, ['Ваш экран', '*bob']]);

  assert.equal(await videoCount(alice), videosBefore, 'no video element left behind');
  for (const m of [alice, bob, dave]) assert.deepEqual(unexpectedProblems(m.context), [], m.name);
  for (const m of [alice, bob, dave]) await m.context.close();
});
