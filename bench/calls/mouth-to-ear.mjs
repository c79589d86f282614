// Mouth-to-ear delay: a fake microphone plays a train of short bursts (5 ms
// of 1 kHz every second). Each burst's onset is found to the sample on the
// sender's raw microphone track and on what the receiver plays, both mapped
// onto the machine's wall clock, so each burst gives one delay. Two ways
// alternate in one run, between the same two pages:
//   call  alice and bob in a call through the page (processing chain, mesh);
//   bare  the same microphone over two bare connections, signalled by the
//         bench, with no processing chain.
// A third way shows what an audio context alone costs: the bare connections
// with the microphone passed through an audio context with nothing in it.
// Prints medians and 95th percentiles, the differences, the target
// (call median no more than 15 ms above bare) and the machine's load.
// Usage: ULMAREN_BUILD_DIR=build node bench/calls/mouth-to-ear.mjs [rounds=4] [seconds per window=15]
import { loadavg } from 'node:os';
import { joinByClick, launchCallBrowser, openCallMember, startLocalService, waitConnectedTo } from '../../tests/browser/calls-fixture.js';
import { delays, makeBurstTrain, pct, startTap, stopTap } from './bursts.js';

const rounds = Number(process.argv[2] ?? 4);
const windowMs = Number(process.argv[3] ?? 15) * 1000;
const TARGET_EXTRA_MS = 15;

const median = (xs) => pct(xs, 50);
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms, p95 ${pct(xs, 95).toFixed(1)} ms (min ${Math.min(...xs).toFixed(1)}, n=${xs.length})`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class WindowLost extends Error {}

function checkFound(d, sent, heard, what) {
  if (d.length >= sent.onsets.length / 2) return;
  const t0 = sent.onsets[0] ?? 0;
  const rel = (xs) => xs.map((t) => Math.round(t - t0)).join(' ');
  throw new WindowLost(
    `${what}: only ${d.length} of ${sent.onsets.length} bursts found (peaks ${sent.peak.toFixed(3)} and ${heard.peak.toFixed(3)})\n` +
      `  onsets (ms): ${rel(sent.onsets)}\n  found (ms): ${rel(heard.onsets)}`,
  );
}

/**
 * Taps the sender's raw track, optionally the track it sends (after the
 * chain), and what the receiver plays, for one window; returns the delays
 * raw → played, and raw → sent and sent → played when the sent track is tapped.
 */
async function measure(alice, bob, { raw, sent, played }) {
  const rawTap = await alice.page.evaluate(raw);
  const sentTap = sent ? await alice.page.evaluate(sent) : null;
  const playedTap = await bob.page.evaluate(played);
  await sleep(windowMs);
  const r = await alice.page.evaluate(stopTap, rawTap);
  const s = sent ? await alice.page.evaluate(stopTap, sentTap) : null;
  const p = await bob.page.evaluate(stopTap, playedTap);
  const total = delays(r.onsets, p.onsets);
  checkFound(total, r, p, 'raw microphone to receiver');
  if (!s) return { total };
  const chain = delays(r.onsets, s.onsets);
  checkFound(chain, r, s, 'raw microphone to the sent track');
  return { total, chain, onward: delays(s.onsets, p.onsets) };
}

let lostWindows = 0;
/** `measure`, or null (counted and shown) when too few bursts could be paired in the window. */
async function measureOrSkip(alice, bob, taps) {
  try {
    return await measure(alice, bob, taps);
  } catch (err) {
    if (!(err instanceof WindowLost)) throw err;
    lostWindows += 1;
    console.log(`  window left out: ${err.message}`);
    return null;
  }
}

// The call: alice's raw microphone track, the processed track her connection
// sends, and bob's audio element of alice.
const callTaps = {
  raw: `(${startTap})(() => window.__media.captures.at(-1).stream)`,
  sent: `(${startTap})(() => new MediaStream([window.__media.pcs.find((e) => e.pc.signalingState !== 'closed').pc.getSenders().find((x) => x.track).track]))`,
  played: `(${startTap})(() => [...document.querySelectorAll('audio')].find((a) => a.dataset.peer === 'alice').srcObject)`,
};

// Bare: a new capture of the same fake microphone sent from alice's page to
// bob's over two connections the bench signals itself; bob plays it through
// an audio element as the page does.
async function openBare(alice, bob, viaContext) {
  await bob.page.evaluate(() => {
    const pc = new RTCPeerConnection();
    window.__bare = { pc, candidates: [] };
    pc.onicecandidate = (e) => e.candidate && window.__bare.candidates.push(e.candidate.toJSON());
    window.__bare.track = new Promise((resolve) => {
      pc.ontrack = (e) => {
        const el = document.createElement('audio');
        el.srcObject = e.streams[0];
        el.play().catch(() => {});
        window.__bare.el = el;
        resolve();
      };
    });
  });
  const offer = await alice.page.evaluate(async (viaContext) => {
    const mic = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
    const pc = new RTCPeerConnection();
    window.__bare = { pc, mic, candidates: [] };
    pc.onicecandidate = (e) => e.candidate && window.__bare.candidates.push(e.candidate.toJSON());
    let sent = mic;
    if (viaContext) {
      // Through an audio context as the chain's, with nothing in between.
      const ctx = new AudioContext({ sampleRate: 48000 });
      const dest = new MediaStreamAudioDestinationNode(ctx);
      new MediaStreamAudioSourceNode(ctx, { mediaStream: mic }).connect(dest);
      window.__bare.ctx = ctx;
      sent = dest.stream;
    }
    for (const t of sent.getTracks()) pc.addTrack(t, sent);
    await pc.setLocalDescription(await pc.createOffer());
    return pc.localDescription.toJSON();
  }, viaContext);
  const answer = await bob.page.evaluate(async (o) => {
    const { pc } = window.__bare;
    await pc.setRemoteDescription(o);
    await pc.setLocalDescription(await pc.createAnswer());
    return pc.localDescription.toJSON();
  }, offer);
  await alice.page.evaluate((a) => window.__bare.pc.setRemoteDescription(a), answer);
  // Trickle both ways until connected.
  for (let i = 0; i < 200; i++) {
    const fromAlice = await alice.page.evaluate(() => window.__bare.candidates.splice(0));
    const fromBob = await bob.page.evaluate(() => window.__bare.candidates.splice(0));
    await bob.page.evaluate((cs) => Promise.all(cs.map((c) => window.__bare.pc.addIceCandidate(c))), fromAlice);
    await alice.page.evaluate((cs) => Promise.all(cs.map((c) => window.__bare.pc.addIceCandidate(c))), fromBob);
    if ((await bob.page.evaluate(() => window.__bare.pc.connectionState)) === 'connected') break;
    await sleep(50);
  }
  await bob.page.evaluate(() => window.__bare.track);
}

async function closeBare(alice, bob) {
  await alice.page.evaluate(() => {
    window.__bare.mic.getTracks().forEach((t) => t.stop());
    window.__bare.pc.close();
    window.__bare.ctx?.close();
  });
  await bob.page.evaluate(() => {
    window.__bare.el.srcObject = null;
    window.__bare.pc.close();
  });
}

const bareTaps = {
  raw: `(${startTap})(() => window.__bare.mic)`,
  played: `(${startTap})(() => window.__bare.el.srcObject)`,
};

const fixture = makeBurstTrain();
const service = await startLocalService(['alice', 'bob'].map((login) => ({ login, password: 'pw' })));
const browser = await launchCallBrowser(fixture.file);
const load = () => loadavg().map((l) => l.toFixed(2)).join(' ');
const loads = [load()];
try {
  const alice = await openCallMember(browser, service, 'alice');
  const bob = await openCallMember(browser, service, 'bob');
  let contexts = [];
  const call = [];
  const chain = [];
  const onward = [];
  const bare = [];
  const viaContext = [];
  for (let round = 0; round < rounds; round++) {
    await joinByClick(alice);
    await joinByClick(bob);
    await waitConnectedTo(alice, ['bob']);
    await waitConnectedTo(bob, ['alice']);
    // The chain's first seconds (RNNoise warming up, the gate opening) are not what a talk sounds like.
    await sleep(3000);
    if (round === 0) {
      contexts = await alice.page.evaluate(() =>
        window.__media.contexts
          .filter((c) => c.state === 'running')
          .map((c) => `${c.sampleRate} Hz, base latency ${(c.baseLatency * 1000).toFixed(1)} ms, output latency ${(c.outputLatency * 1000).toFixed(1)} ms`),
      );
    }
    const c = await measureOrSkip(alice, bob, callTaps);
    call.push(...(c?.total ?? []));
    chain.push(...(c?.chain ?? []));
    onward.push(...(c?.onward ?? []));
    await alice.page.click('#end-btn');
    await bob.page.click('#end-btn');
    await openBare(alice, bob, false);
    await sleep(3000);
    bare.push(...((await measureOrSkip(alice, bob, bareTaps))?.total ?? []));
    await closeBare(alice, bob);
    await openBare(alice, bob, true);
    await sleep(3000);
    viaContext.push(...((await measureOrSkip(alice, bob, bareTaps))?.total ?? []));
    await closeBare(alice, bob);
    loads.push(load());
    console.log(`round ${round + 1}: call ${median(call).toFixed(1)} ms, bare ${median(bare).toFixed(1)} ms so far`);
  }
  console.log('mouth-to-ear delay, burst onset on the raw microphone track to the onset in what the receiver plays:');
  console.log(`  call (processing chain, the page's connection): ${fmt(call)}`);
  console.log(`    of which raw track to the track sent (chain): ${fmt(chain)}`);
  console.log(`    and the track sent to what bob plays:        ${fmt(onward)}`);
  console.log(`  bare (same microphone, no chain):              ${fmt(bare)}`);
  console.log(`  bare through an audio context (no worklets):   ${fmt(viaContext)}`);
  if (lostWindows) console.log(`  windows left out (too few bursts paired): ${lostWindows}`);
  console.log(`  the sender's running audio contexts in the call: ${contexts.join('; ')}`);
  const extra = median(call) - median(bare);
  console.log(`  audio context alone over bare: median ${(median(viaContext) - median(bare)).toFixed(1)} ms`);
  console.log(`  difference: median ${extra.toFixed(1)} ms, p95 ${(pct(call, 95) - pct(bare, 95)).toFixed(1)} ms; target: median within ${TARGET_EXTRA_MS} ms of bare (${extra <= TARGET_EXTRA_MS ? 'met' : 'missed'})`);
} finally {
  console.log(`load average (1/5/15 min) per round: ${loads.join(' | ')} (2 cores, shared)`);
  await browser.close();
  await service.stop();
  fixture.cleanup();
}
