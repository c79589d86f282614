// Mouth-to-ear delay: a fake microphone plays a train of short bursts (5 ms
// of 1 kHz every second). Each burst's onset is found on the sender's raw
// microphone track and on the track the receiver plays, each stamped with the
// wall-clock time its chunk reached that track (track-taps.js), so each burst
// gives one delay. Two ways alternate in one run, between the same two pages:
//   call  alice and bob in a call through the page (processing chain, mesh);
//   bare  the same microphone over two bare connections, signalled by the
//         bench, with no processing chain.
// Where the chain's own delay (raw track to the track sent) goes, from three
// more ways: the bare connections with the microphone passed through an
// audio context with nothing in it, made as the chain makes its context,
// with the platform's defaults (an output device, the interactive latency)
// and as the chain's but one quantum at a time; in each the context's output
// is tapped too, so its entry and exit are measured on the sender alone. The
// suppressor's framing is fixed by its sizes and printed beside them. The
// raw track is tapped twice in the bare way, which shows the method's own
// error, and how far apart the sent track's chunks arrive is printed.
// Prints medians and 95th percentiles, the differences, the targets (the
// chain at most 30 ms, the call's median at most 30 ms above bare) and the
// machine's load.
// Usage: ULMAREN_BUILD_DIR=build node bench/calls/mouth-to-ear.mjs [rounds=4] [seconds per window=15]
import { cpus, loadavg } from 'node:os';
import { PROCESSING_CONTEXT_OPTIONS } from '../../page/src/audio/processing-context.js';
import { FRAME_SIZE, OUTPUT_DELAY } from '../../page/worklets/frame-adapter.js';
import { joinByClick, launchCallBrowser, openCallMember, startLocalService, waitConnectedTo } from '../../tests/browser/calls-fixture.js';
import { closeBare, connectBare, openBareReceiver } from './bare-connections.js';
import { BURST_PERIOD_MS, delays, makeBurstTrain, pct } from './bursts.js';
import { startTrackTap, stopTrackTap } from './track-taps.js';

const rounds = Number(process.argv[2] ?? 4);
const windowMs = Number(process.argv[3] ?? 15) * 1000;
const TARGET_EXTRA_MS = 30;
const TARGET_CHAIN_MS = 30;
// The frame adapter hands RNNoise whole 480-sample frames and reads its
// output back OUTPUT_DELAY samples after the input came in; RNNoise's own
// output lags its input by one frame (its analysis windows overlap by half).
const FRAMING_SAMPLES = OUTPUT_DELAY + FRAME_SIZE;
const FRAMING_MS = (FRAMING_SAMPLES / 48000) * 1000;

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
async function measure(alice, bob, { raw, sent, again, played }) {
  const rawTap = await alice.page.evaluate(raw);
  const sentTap = sent ? await alice.page.evaluate(sent) : null;
  const againTap = again ? await alice.page.evaluate(again) : null;
  const playedTap = await bob.page.evaluate(played);
  await sleep(windowMs);
  const r = await alice.page.evaluate(stopTrackTap, rawTap);
  const s = sent ? await alice.page.evaluate(stopTrackTap, sentTap) : null;
  const a = again ? await alice.page.evaluate(stopTrackTap, againTap) : null;
  const p = await bob.page.evaluate(stopTrackTap, playedTap);
  const total = delays(r.onsets, p.onsets);
  checkFound(total, r, p, 'raw microphone to receiver');
  if (a) return { total, tapError: offsets(r.onsets, a.onsets) };
  if (!s) return { total };
  const chain = delays(r.onsets, s.onsets);
  checkFound(chain, r, s, 'raw microphone to the sent track');
  return { total, chain, onward: delays(s.onsets, p.onsets), sentGaps: s.gaps };
}

/** Each onset against the nearest one of another tap of the same track, early or late. */
function offsets(first, second) {
  const out = [];
  for (const t of first) {
    const nearest = second.reduce((best, u) => (Math.abs(u - t) < Math.abs(best - t) ? u : best), Infinity);
    if (Math.abs(nearest - t) < BURST_PERIOD_MS / 2) out.push(nearest - t);
  }
  return out;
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
  raw: `(${startTrackTap})(() => window.__media.captures.at(-1).stream)`,
  sent: `(${startTrackTap})(() => new MediaStream([window.__media.pcs.find((e) => e.pc.signalingState !== 'closed').pc.getSenders().find((x) => x.track).track]))`,
  played: `(${startTrackTap})(() => [...document.querySelectorAll('audio')].find((a) => a.dataset.peer === 'alice').srcObject)`,
};

// Bare: a new capture of the same fake microphone sent from alice's page to
// bob's over two connections the bench signals itself; bob plays it through
// an audio element as the page does.
async function openBare(alice, bob, contextOptions) {
  await openBareReceiver(bob);
  const offer = await alice.page.evaluate(async (contextOptions) => {
    const mic = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
    const pc = new RTCPeerConnection();
    window.__bare = { pc, mic, candidates: [] };
    pc.onicecandidate = (e) => e.candidate && window.__bare.candidates.push(e.candidate.toJSON());
    let sent = mic;
    if (contextOptions) {
      // Through an audio context, with nothing in between.
      const ctx = new AudioContext(contextOptions);
      const dest = new MediaStreamAudioDestinationNode(ctx);
      new MediaStreamAudioSourceNode(ctx, { mediaStream: mic }).connect(dest);
      window.__bare.ctx = ctx;
      sent = dest.stream;
    }
    window.__bare.sent = sent;
    for (const t of sent.getTracks()) pc.addTrack(t, sent);
    await pc.setLocalDescription(await pc.createOffer());
    return pc.localDescription.toJSON();
  }, contextOptions);
  const answer = await bob.page.evaluate(async (o) => {
    const { pc } = window.__bare;
    await pc.setRemoteDescription(o);
    await pc.setLocalDescription(await pc.createAnswer());
    return pc.localDescription.toJSON();
  }, offer);
  await alice.page.evaluate((a) => window.__bare.pc.setRemoteDescription(a), answer);
  await connectBare(alice, bob);
}

const bareTaps = {
  raw: `(${startTrackTap})(() => window.__bare.mic)`,
  // The raw track once more: how far two taps of one track disagree.
  again: `(${startTrackTap})(() => window.__bare.mic)`,
  played: `(${startTrackTap})(() => window.__bare.el.srcObject)`,
};
// The same, with the context's output tapped as well.
const viaContextTaps = { raw: bareTaps.raw, played: bareTaps.played, sent: `(${startTrackTap})(() => window.__bare.sent)` };
// In a page: the render block (base latency) of a context without an output
// device for each latency hint: the platform offers one quantum or its 10 ms
// and nothing in between.
async function renderBlocks() {
  const out = [];
  for (const latencyHint of ['interactive', 0.008, 0.006, 0.005, 0.003, 0.0027, 0.0026, 0]) {
    const ctx = new AudioContext({ sampleRate: 48000, sinkId: { type: 'none' }, latencyHint });
    out.push(`${latencyHint}: ${(ctx.baseLatency * 1000).toFixed(1)} ms`);
    await ctx.close();
  }
  return out.join(', ');
}
// The empty contexts the microphone is passed through: made as the chain's;
// as the page made one before it was told otherwise (an output device, the
// interactive latency); and as the chain's but one quantum at a time.
const EMPTY_CONTEXTS = {
  chain: PROCESSING_CONTEXT_OPTIONS,
  defaults: { sampleRate: 48000 },
  quantum: { ...PROCESSING_CONTEXT_OPTIONS, latencyHint: 0 },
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
  const tapError = []; // one track tapped twice
  const chainPerCall = []; // each call's own chain median: a new context each time
  const sentGaps = []; // between the chunks of the sent track
  const viaContext = Object.fromEntries(Object.keys(EMPTY_CONTEXTS).map((way) => [way, { total: [], context: [], onward: [] }]));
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
    if (c) chainPerCall.push(median(c.chain));
    sentGaps.push(...(c?.sentGaps ?? []));
    await alice.page.click('#end-btn');
    await bob.page.click('#end-btn');
    await openBare(alice, bob, false);
    await sleep(3000);
    const b = await measureOrSkip(alice, bob, bareTaps);
    bare.push(...(b?.total ?? []));
    tapError.push(...(b?.tapError ?? []));
    await closeBare(alice, bob);
    for (const [way, options] of Object.entries(EMPTY_CONTEXTS)) {
      await openBare(alice, bob, options);
      await sleep(3000);
      const v = await measureOrSkip(alice, bob, viaContextTaps);
      viaContext[way].total.push(...(v?.total ?? []));
      viaContext[way].context.push(...(v?.chain ?? []));
      viaContext[way].onward.push(...(v?.onward ?? []));
      await closeBare(alice, bob);
    }
    loads.push(load());
    console.log(`round ${round + 1}: call ${median(call).toFixed(1)} ms, bare ${median(bare).toFixed(1)} ms so far`);
  }
  console.log('mouth-to-ear delay, burst onset on the raw microphone track to the onset in what the receiver plays:');
  console.log(`  call (processing chain, the page's connection): ${fmt(call)}`);
  console.log(`    of which raw track to the track sent (chain): ${fmt(chain)}`);
  console.log(`    and the track sent to what bob plays:        ${fmt(onward)}`);
  console.log(`  bare (same microphone, no chain):              ${fmt(bare)}`);
  console.log(`  bare through an empty context made as the chain's: ${fmt(viaContext.chain.total)}`);
  console.log(`  bare through an empty context, platform defaults:  ${fmt(viaContext.defaults.total)}`);
  console.log(`  two taps of the same raw track (the method's own error): ${fmt(tapError)}`);
  if (lostWindows) console.log(`  windows left out (too few bursts paired): ${lostWindows}`);
  console.log(`  the sender's running audio contexts in the call: ${contexts.join('; ')}`);
  console.log(`  what a context without an output device renders at a time, by latency hint: ${await alice.page.evaluate(renderBlocks)}`);
  const entryExit = median(viaContext.chain.context);
  console.log(`where the chain's ${median(chain).toFixed(1)} ms go (raw track to the track sent, medians):`);
  console.log(`  into and out of its context (${JSON.stringify(PROCESSING_CONTEXT_OPTIONS)}): ${fmt(viaContext.chain.context)}`);
  console.log(`    with the platform's defaults instead (an output device, interactive latency): ${fmt(viaContext.defaults.context)}`);
  console.log(`    one quantum at a time instead (latencyHint 0): ${fmt(viaContext.quantum.context)}`);
  console.log(`  the sent track's chunks arrive apart by (ms): p5 ${pct(sentGaps, 5).toFixed(1)}, p25 ${pct(sentGaps, 25).toFixed(1)}, median ${median(sentGaps).toFixed(1)}, p75 ${pct(sentGaps, 75).toFixed(1)}, p95 ${pct(sentGaps, 95).toFixed(1)}`);
  console.log(`  the suppressor's framing: ${FRAMING_SAMPLES} samples, ${FRAMING_MS.toFixed(1)} ms (fixed)`);
  console.log(`  the chain in each call (a context of its own each time), medians: ${chainPerCall.map((x) => x.toFixed(1)).join(', ')} ms`);
  // The empty contexts are other contexts than the chain's: where their blocks fall against the
  // capture's 10 ms chunks differs, so their entry and exit differ from the chain's by up to a block.
  console.log(`  the chain less its framing: ${(median(chain) - FRAMING_MS).toFixed(1)} ms (its context's entry and exit, the worklets and the gate; an empty context's entry and exit above: ${entryExit.toFixed(1)} ms)`);
  console.log('after the chain, the track sent to what the receiver plays (the connection, the receiver), medians:');
  console.log(`  in the call: ${fmt(onward)}`);
  console.log(`  bare through an empty context made as the chain's: ${fmt(viaContext.chain.onward)}`);
  console.log(`  bare, the raw track itself: ${fmt(bare)}`);
  const extra = median(call) - median(bare);
  const chainMet = median(chain) <= TARGET_CHAIN_MS;
  console.log(`  chain: median ${median(chain).toFixed(1)} ms; target: ${TARGET_CHAIN_MS} ms or less (${chainMet ? 'met' : 'missed'})`);
  console.log(`  call minus bare: median ${extra.toFixed(1)} ms, p95 ${(pct(call, 95) - pct(bare, 95)).toFixed(1)} ms; target: median within ${TARGET_EXTRA_MS} ms of bare (${extra <= TARGET_EXTRA_MS ? 'met' : 'missed'})`);
} finally {
  console.log(`load average (1/5/15 min) per round: ${loads.join(' | ')} (${cpus().length} cores, shared)`);
  await browser.close();
  await service.stop();
  fixture.cleanup();
}
