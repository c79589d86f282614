// Peers whose descriptions do not follow the call's codec preference: one
// whose offers and answers carry Opus alone, one whose codec list comes in
// another order, one whose answers drop redundant audio, ones whose
// redundant audio comes without its fmtp line or with an odd one. The call connects
// and both hear each other, nothing throws, and nobody negotiates again and
// again. (Redundant audio on the wire between two current clients:
// calls-links.test.js.)
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { joinAndHearEachOther, sent, useCallSuite } from './calls-fixture.js';

const suite = useCallSuite(['alice', 'bob']);

// In bob's page: rewrites the audio section of each description bob sends
// (of the kinds in `types`) before it leaves, as another client would have
// written it: `opus-only` keeps Opus alone, `reversed` reverses the order;
// `fmtp:TEXT` gives redundant audio that fmtp line's parameters, and `no-fmtp`
// takes its fmtp line away.
function rewriteSentDescriptions([change, types]) {
  const rewrite = (sdp) => {
    const lines = sdp.split('\r\n');
    const m = lines.findIndex((l) => l.startsWith('m=audio '));
    if (m < 0) return sdp;
    const red = lines.find((l) => /^a=rtpmap:\d+ red\//i.test(l))?.match(/^a=rtpmap:(\d+)/)[1];
    if (change === 'no-fmtp') return lines.filter((l) => !l.startsWith(`a=fmtp:${red} `)).join('\r\n');
    if (change.startsWith('fmtp:')) return lines.map((l) => (l.startsWith(`a=fmtp:${red} `) ? `a=fmtp:${red} ${change.slice(5)}` : l)).join('\r\n');
    const [head, port, proto, ...pts] = lines[m].split(' ');
    const opus = lines.find((l) => /^a=rtpmap:\d+ opus\//i.test(l))?.match(/^a=rtpmap:(\d+)/)[1];
    const keep = change === 'opus-only' ? [opus] : [...pts].reverse();
    const gone = new Set(pts.filter((pt) => !keep.includes(pt)));
    lines[m] = [head, port, proto, ...keep].join(' ');
    return lines.filter((l) => !gone.has(/^a=(?:rtpmap|fmtp|rtcp-fb):(\d+)/.exec(l)?.[1])).join('\r\n');
  };
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    try {
      const msg = JSON.parse(data);
      if (msg.type === 'sdp' && types.includes(msg.sdp?.type)) {
        // The media probe learns a connection's peer from the text it sends, which is about to change.
        const entry = window.__media.pcs.find((e) => e.pc.localDescription?.sdp === msg.sdp.sdp);
        if (entry && entry.peer === null) entry.peer = msg.to;
        msg.sdp = { type: msg.sdp.type, sdp: rewrite(msg.sdp.sdp) };
        return send.call(this, JSON.stringify(msg));
      }
    } catch {
      // not a message of ours
    }
    return send.call(this, data);
  };
}

const cases = [
  { name: 'offers and answers carry Opus alone', change: 'opus-only', types: ['offer', 'answer'] },
  { name: 'codec list comes in reverse order', change: 'reversed', types: ['offer', 'answer'] },
  { name: 'answers drop redundant audio', change: 'opus-only', types: ['answer'] },
  { name: 'redundant audio comes without its fmtp line', change: 'no-fmtp', types: ['offer', 'answer'] },
  { name: 'redundant audio asks for three earlier packets', change: 'fmtp:111/111/111/111', types: ['offer', 'answer'] },
  { name: 'redundant audio names codecs it does not have', change: 'fmtp:0/x;;', types: ['offer', 'answer'] },
];

for (const c of cases) {
  test(`a peer whose ${c.name}: the call connects, both hear each other, nothing throws, no negotiation loop`, async () => {
    suite.service.clearLogs();
    const alice = await suite.openCallMember('alice');
    const bob = await suite.openCallMember('bob', { initScripts: [{ content: `(${rewriteSentDescriptions})(${JSON.stringify([c.change, c.types])})` }] });
    // bob joins first so that alice's offer meets him already in the call:
    // his answer is what the rewrite then changes.
    await joinAndHearEachOther(bob, alice);
    // What bob sent was rewritten: alice took a description without her preference.
    const remote = await alice.page.evaluate(() => window.__media.pcs[0].pc.currentRemoteDescription.sdp);
    if (c.change === 'opus-only') assert.doesNotMatch(remote, /red\/48000/);
    // The fmtp lines as bob's descriptions reached the service (the browser rewrites the ones it cannot read).
    const bobSent = sent(suite.service, 'bob', 'sdp');
    assert.ok(bobSent.length > 0, 'bob sent no description');
    for (const { sdp } of bobSent) {
      const lines = sdp.sdp.split('\r\n');
      const red = lines.find((l) => /^a=rtpmap:\d+ red\//.test(l))?.match(/^a=rtpmap:(\d+)/)[1];
      const redFmtp = lines.filter((l) => l.startsWith(`a=fmtp:${red} `)).map((l) => l.slice(`a=fmtp:${red} `.length));
      if (c.change === 'no-fmtp') assert.deepEqual(redFmtp, [], sdp.type);
      if (c.change.startsWith('fmtp:')) assert.deepEqual(redFmtp, [c.change.slice(5)], sdp.type);
    }
    for (const m of [alice, bob]) {
      assert.deepEqual(m.context.problems.pageErrors, [], m.name);
      assert.ok(!m.logs.some((l) => /negotiation error|onRemoteSdp error/.test(l)), m.logs.join('\n'));
      // Settled in at most an offer each and the answer to the other's.
      assert.ok(sent(suite.service, m.name, 'sdp').length <= 3, `${m.name} kept negotiating`);
    }
  });
}

// In the page: the first codec of each audio section of the connection's
// local description, and the first codec its microphone sender has
// negotiated, which it sends with. (The statistics name Opus for redundant
// audio too, the primary inside it, so they cannot tell the two apart.)
function audioCodecs() {
  const { pc } = window.__media.pcs.find((e) => e.pc.signalingState !== 'closed');
  const described = pc.localDescription.sdp.split(/\r\n(?=m=)/).filter((m) => m.startsWith('m=audio ')).map((m) => {
    const pt = m.split(' ')[3];
    return new RegExp(`^a=rtpmap:${pt} ([^/\\s]+)`, 'm').exec(m)?.[1]?.toLowerCase() ?? null;
  });
  const sender = pc.getSenders().find((x) => x.track?.kind === 'audio');
  return { described, sent: sender?.getParameters().codecs?.[0]?.mimeType.toLowerCase() ?? null };
}

// In the page, before its script: a client of before the preference, whose
// descriptions list the codecs in the browser's order (Opus first).
function withoutCodecPreference() {
  RTCRtpTransceiver.prototype.setCodecPreferences = function () {};
}

// Each side sends with the other side's first choice. bob is in the call
// first, so alice's offer and bob's answer each carry their side's own order.
const preferenceCases = [
  {
    name: 'two current clients: the offer and the answer both list redundant audio first, and each side sends with it',
    alice: [],
    expected: { alice: { described: ['red'], sent: 'audio/red' }, bob: { described: ['red'], sent: 'audio/red' } },
  },
  {
    name: 'an offer from a client without the preference: the answer still lists redundant audio first, so that client sends with it and the answerer with Opus; so is the answer to a second audio stream it adds',
    alice: [{ content: `(${withoutCodecPreference})()` }],
    expected: { alice: { described: ['opus'], sent: 'audio/red' }, bob: { described: ['red'], sent: 'audio/opus' } },
    secondStream: { alice: ['opus', 'opus'], bob: ['red', 'red'] },
  },
];

for (const c of preferenceCases) {
  test(c.name, async () => {
    const alice = await suite.openCallMember('alice', { initScripts: c.alice });
    const bob = await suite.openCallMember('bob');
    await joinAndHearEachOther(bob, alice);
    assert.equal(await alice.page.evaluate(() => window.__media.pcs[0].pc.localDescription.type), 'offer');
    for (const m of [alice, bob]) {
      assert.deepEqual(await m.page.evaluate(audioCodecs), c.expected[m.name], m.name);
    }
    if (c.secondStream) {
      // A section that alice's offer brings new into bob's connection: only the answer can prefer in it.
      await alice.page.evaluate(() => window.__media.addSecondStream('bob'));
      for (const m of [bob, alice]) {
        await m.page.waitForFunction(() => {
          const { pc } = window.__media.pcs[0];
          return pc.signalingState === 'stable' && (pc.localDescription?.sdp.match(/^m=audio /gm) ?? []).length === 2;
        });
      }
      for (const m of [alice, bob]) assert.deepEqual((await m.page.evaluate(audioCodecs)).described, c.secondStream[m.name], m.name);
    }
    for (const m of [alice, bob]) assert.deepEqual(m.context.problems.pageErrors, [], m.name);
  });
}
