// Two members on impaired links, each in a browser of its own inside a
// network namespace of its own, reaching each other directly through a third
// that holds the local service (tests/browser/impaired-links.js). At 10 %
// loss each way they hear each other and their audio travels as redundant
// audio, each packet carrying the one before it; after a 5 s outage of one
// member's link they hear each other again on the same connection and the
// same signalling socket; and a member whose client does not prefer
// redundancy and one whose client does hear each other.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { launchAudioBrowser } from './audio-support.js';
import { hears, joinByClick, makeSpeechFixture, openCallMember, recentLogs, until, waitConnectedTo } from './calls-fixture.js';
import { repoRoot } from './harness.js';
import { countRtp, droppedOnLink, loseOnLink, makeImpairedNetwork, rtpCounts, setLinkUp } from './impaired-links.js';
import { canMakeNamespaces, removeStaleNamespaces, startService } from './relay-network.js';
import { probeSummary, servicePort } from './session-fixture.js';

// CI runs as root and must run this; elsewhere a user without the right to
// make namespaces is told why it is skipped.
const skip = !process.env.CI && !canMakeNamespaces() ? 'making network namespaces needs root' : false;

// An older client, which leaves the browser's codec order as it is (Opus first).
function withoutCodecPreference() {
  RTCRtpTransceiver.prototype.setCodecPreferences = function () {};
}

// In the page, before its script: counts the redundant-audio packets each
// connection receives by the number of earlier packets they carry (the
// blocks before the primary, RFC 2198), and the bytes of their primaries and
// of plain Opus packets, read from the decrypted packets; the bandwidth
// probes' padding, which carries no audio, is left out. The count sits on
// each receiver as its transceiver is made (when the page adds its
// microphone): Chromium passes a receiver's frames through encoded streams
// only when they exist before the remote description is applied.
function countRedundantBlocks() {
  window.__received = { byDepth: {}, primaryBytes: 0, opusPackets: 0, opusBytes: 0 };
  const seen = window.__received;
  const count = (receiver) => {
    const streams = receiver.createEncodedStreams();
    const counter = new TransformStream({
      transform(frame, out) {
        const codec = frame.getMetadata().mimeType?.toLowerCase();
        const bytes = new Uint8Array(frame.data);
        if (codec === 'audio/red' && bytes.length > 0) {
          let earlier = 0;
          let blockBytes = 0;
          while (earlier * 4 < bytes.length && bytes[earlier * 4] & 0x80) {
            blockBytes += ((bytes[earlier * 4 + 2] & 0x03) << 8) | bytes[earlier * 4 + 3];
            earlier += 1;
          }
          seen.byDepth[earlier] = (seen.byDepth[earlier] ?? 0) + 1;
          seen.primaryBytes += bytes.length - earlier * 4 - 1 - blockBytes;
        } else if (codec === 'audio/opus' && bytes.length > 0) {
          seen.opusPackets += 1;
          seen.opusBytes += bytes.length;
        }
        out.enqueue(frame);
      },
    });
    streams.readable.pipeThrough(counter).pipeTo(streams.writable);
  };
  const addTrack = RTCPeerConnection.prototype.addTrack;
  RTCPeerConnection.prototype.addTrack = function (track, ...streams) {
    const sender = addTrack.call(this, track, ...streams);
    if (track.kind === 'audio') count(this.getTransceivers().find((t) => t.sender === sender).receiver);
    return sender;
  };
}

/**
 * What `member` received so far: its redundant-audio packets by the earlier
 * packets they carried, their total, the mean bytes of their primaries and
 * of its plain Opus packets.
 */
async function receivedBlocks(member) {
  const seen = await member.page.evaluate(() => structuredClone(window.__received));
  const total = Object.values(seen.byDepth).reduce((a, b) => a + b, 0);
  return { byDepth: seen.byDepth, total, primary: seen.primaryBytes / total, opus: seen.opusBytes / seen.opusPackets, opusPackets: seen.opusPackets };
}

// In the page: the payload types of redundant audio and of Opus on the open
// connection, as its remote description names them.
function audioPayloadTypes() {
  const { pc } = window.__media.pcs.find((e) => e.pc.signalingState !== 'closed');
  const pt = (name) => Number(new RegExp(`^a=rtpmap:(\\d+) ${name}/48000`, 'im').exec(pc.currentRemoteDescription.sdp)?.[1] ?? NaN);
  return { red: pt('red'), opus: pt('opus') };
}

// In the page: the first codec of each audio section of the local
// description of every connection the page has opened.
function firstAudioCodecs() {
  return window.__media.pcs
    .filter((e) => e.pc.localDescription)
    .map((e) => {
      const { type, sdp } = e.pc.localDescription;
      const sections = sdp.split(/\r\n(?=m=)/).filter((m) => m.startsWith('m=audio '));
      const first = sections.map((m) => {
        const pt = m.split(' ')[3];
        return new RegExp(`^a=rtpmap:${pt} ([^/\\s]+)`, 'm').exec(m)?.[1] ?? null;
      });
      return { type, first };
    });
}

describe('members on impaired links', { skip }, () => {
  let network = null;
  let speech = null;
  const browsers = {};
  let members = [];
  const removeNetwork = () => network?.remove();

  before(async () => {
    removeStaleNamespaces();
    // Removed however this process ends, a failed `after` included.
    process.on('exit', removeNetwork);
    network = await makeImpairedNetwork();
    speech = makeSpeechFixture();
    await startService(network, servicePort());
    for (const m of ['a', 'b']) {
      browsers[m] = await launchAudioBrowser({
        fakeAudioFile: speech.file,
        executablePath: join(repoRoot, 'tests', 'browser', 'netns-chromium'),
        env: { ...process.env, ULMAREN_NETNS: network.names[m] },
      });
    }
  });

  afterEach(async () => {
    for (const m of ['a', 'b']) loseOnLink(network, m, null);
    setLinkUp(network, true);
    for (const m of members) await m.context.close();
    members = [];
  });

  after(async () => {
    for (const b of Object.values(browsers)) await b.close();
    removeNetwork();
    process.off('exit', removeNetwork);
    speech?.cleanup();
  });

  /** alice on the impaired link a and bob on b, signed in through the forwarded service and connected in the call. */
  async function joinBoth({ alice: aliceScripts = [], bob: bobScripts = [] } = {}) {
    const alice = await openCallMember(browsers.a, null, 'alice', { password: 'alice-dev', initScripts: aliceScripts });
    members.push(alice);
    const bob = await openCallMember(browsers.b, null, 'bob', { password: 'bob-dev', initScripts: bobScripts });
    members.push(bob);
    for (const m of [alice, bob]) await joinByClick(m);
    await waitConnectedTo(alice, ['bob']);
    await waitConnectedTo(bob, ['alice']);
    return [alice, bob];
  }

  test('at 10 % loss each way both hear each other, their audio sent and received as redundant audio carrying the packet before', async () => {
    for (const m of ['a', 'b']) loseOnLink(network, m, { percent: 10 });
    const [alice, bob] = await joinBoth({ alice: [countRedundantBlocks], bob: [countRedundantBlocks] });
    // What each receives on the wire, by the payload types its connection agreed on.
    const types = {};
    for (const [m, ns] of [[alice, 'a'], [bob, 'b']]) {
      types[ns] = await m.page.evaluate(audioPayloadTypes);
      assert.ok(types[ns].red > 0 && types[ns].opus > 0, JSON.stringify(types[ns]));
      countRtp(network, ns, [types[ns].red, types[ns].opus]);
    }
    await hears(alice, bob);
    await hears(bob, alice);
    for (const ns of ['a', 'b']) {
      const counts = rtpCounts(network, ns);
      const detail = `link ${ns}: ${JSON.stringify({ types: types[ns], counts })}`;
      assert.ok(counts[types[ns].red] > 25, `too little redundant audio, ${detail}`);
      assert.ok(counts[types[ns].opus] * 10 <= counts[types[ns].red], `Opus without redundancy, ${detail}`);
      assert.ok(droppedOnLink(network, ns) > 0, `nothing was lost, ${detail}`);
    }
    // Only a stream's first packet has nothing before it.
    for (const m of [alice, bob]) {
      const { byDepth, total } = await receivedBlocks(m);
      assert.ok(total > 25 && (byDepth[1] ?? 0) >= total * 0.9, `${m.name} received ${JSON.stringify(byDepth)}`);
    }
    for (const m of [alice, bob]) assert.deepEqual(m.context.problems.pageErrors, [], m.name);
  });

  test('a 5 s outage of a link heals on the same connection and signalling socket: no rejoin, and both hear each other again', async () => {
    const [alice, bob] = await joinBoth();
    await hears(bob, alice);
    setLinkUp(network, false);
    await until(() => bob.page.evaluate(() => window.__media.pcs.some((e) => e.pc.iceConnectionState === 'disconnected')), { what: "bob's connection to notice the outage", timeout: 10000 });
    await new Promise((r) => setTimeout(r, 5000));
    setLinkUp(network, true);
    await hears(alice, bob);
    await hears(bob, alice);
    for (const m of [alice, bob]) {
      const s = await probeSummary(m.page);
      assert.deepEqual({ created: s.created, open: s.open }, { created: 1, open: 1 }, `${m.name}'s signalling socket was replaced\n${recentLogs(m)}`);
      const pcs = await m.page.evaluate(() => window.__media.pcs.length);
      assert.equal(pcs, 1, `${m.name} opened another connection\n${recentLogs(m)}`);
      assert.ok(!m.logs.some((l) => l.includes('[call] reusing existing mic stream after reconnect')), `${m.name} rejoined`);
    }
  });

  test('a member whose client does not prefer redundancy and one whose client does hear each other, both ways', async () => {
    const [alice, bob] = await joinBoth({ alice: [withoutCodecPreference, countRedundantBlocks], bob: [countRedundantBlocks] });
    await hears(alice, bob);
    await hears(bob, alice);
    // Each side sends by the other's first choice: the older client
    // redundant audio, the newer one Opus alone.
    const older = await receivedBlocks(alice);
    const newer = await receivedBlocks(bob);
    assert.ok(newer.total > 25 && (newer.byDepth[1] ?? 0) >= newer.total * 0.9, `bob received ${JSON.stringify(newer)}`);
    assert.ok(older.total === 0 && older.opusPackets > 25, `alice received ${JSON.stringify(older)}`);
    // Both speak the same recording at the browser's bitrate: alice's Opus
    // packets are as big as the primaries bob gets, no redundancy in them.
    assert.ok(older.opus < newer.primary * 1.5, `alice's Opus packets carry more than one packet: ${JSON.stringify({ older, newer })}`);
    // A second audio stream from the older client (a screen's sound): its
    // section, new in bob's connection, is answered with the preference too.
    await alice.page.evaluate(() => window.__media.addSecondStream('bob'));
    await bob.page.waitForFunction(() => {
      const { pc } = window.__media.pcs[0];
      return pc.signalingState === 'stable' && (pc.localDescription?.sdp.match(/^m=audio /gm) ?? []).length === 2;
    });
    await alice.page.waitForFunction(() => window.__media.pcs[0].pc.signalingState === 'stable');
    // The older client's own descriptions list Opus first; the newer one's redundant audio.
    const olderFirst = await alice.page.evaluate(firstAudioCodecs);
    const newerFirst = await bob.page.evaluate(firstAudioCodecs);
    const all = (ds, codec) => ds.length > 0 && ds.every((d) => d.first.length > 0 && d.first.every((c) => c === codec));
    assert.ok(all(olderFirst, 'opus'), JSON.stringify(olderFirst));
    assert.ok(all(newerFirst, 'red') && newerFirst.some((d) => d.first.length === 2), JSON.stringify(newerFirst));
    for (const m of [alice, bob]) assert.deepEqual(m.context.problems.pageErrors, [], m.name);
  });
});
