// The call on impaired links against bare WebRTC on the same link in the
// same run. Members sit in network namespaces of their own, reaching each
// other directly through a third that holds the local service
// (tests/browser/impaired-links.js); for each condition (clean, 5 % and
// 10 % random loss and bursts of two lost packets in every twenty on what
// each member receives, 40 ± 20 ms jitter and 150 ms one-way delay on
// alice's link, a 5 s outage of alice's link) three ways alternate:
//   call  alice and bob in a call through the page;
//   bare  the same microphone over two bare connections with the browser's
//         defaults, signalled by the bench;
// and, for the concealment and the bitrate only, bare+RED: the bare
// connections with redundant audio preferred first, which shows what it
// does and costs apart from the rest of the call.
// Printed for each: the concealed-sample ratio where bob receives alice
// (concealedSamples / totalSamplesReceived of his inbound audio, while the
// fake microphones speak), pooled over all rounds (the concealed samples of
// every window over the samples of every window, the same for each way) and
// each round's ratio of call to bare besides, since a single window at 10 %
// loss holds few losses in a row and says little alone; mouth-to-ear delay
// (median and 95th percentile, the burst method of bursts.js, from a second
// pair of browsers whose microphones play the burst train), the bitrate
// alice sends (the audio payload, and all with RTP headers and the
// bandwidth probes' padding), and for the outage the time from the link's
// return to the first voice bob hears.
// Needs root (network namespaces).
// Usage: ULMAREN_BUILD_DIR=build node bench/calls/links.mjs [rounds=1] [seconds per window=15] [conditions=all, comma-separated]
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir, cpus } from 'node:os';
import { join } from 'node:path';
import { hashPassword } from '../../service/accounts.js';
import { launchAudioBrowser } from '../../tests/browser/audio-support.js';
import { joinByClick, makeSpeechFixture, openCallMember, SILENCE_RMS, VOICE_RMS, waitConnectedTo } from '../../tests/browser/calls-fixture.js';
import { repoRoot } from '../../tests/browser/harness.js';
import { delayLink, loseOnLink, makeImpairedNetwork, setLinkUp } from '../../tests/browser/impaired-links.js';
import { removeStaleNamespaces, startService } from '../../tests/browser/relay-network.js';
import { probeSummary, servicePort } from '../../tests/browser/session-fixture.js';
import { closeBare, connectBare, openBareReceiver } from './bare-connections.js';
import { delays, makeBurstTrain, pct, startTap, stopTap } from './bursts.js';

const rounds = Number(process.argv[2] ?? 1);
const windowMs = Number(process.argv[3] ?? 15) * 1000;
const OUTAGE_MS = 5000;
const SETTLE_MS = 3000;

const CONDITIONS = [
  { name: 'clean' },
  { name: '5% loss', loss: { percent: 5 } },
  { name: '10% loss', loss: { percent: 10 }, target: 0.3 },
  { name: 'bursty loss 2/20', loss: { run: 2, every: 20 }, target: 0.5 },
  { name: '40±20 ms jitter', delay: { ms: 40, jitterMs: 20 } },
  { name: '150 ms delay', delay: { ms: 150 } },
  { name: '5 s outage', outage: true },
];
const chosen = process.argv[4] ? process.argv[4].split(',').map((s) => s.trim()) : null;
const conditions = chosen ? CONDITIONS.filter((c) => chosen.includes(c.name)) : CONDITIONS;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const load = () => loadavg().map((l) => l.toFixed(2)).join(' ');

// ---- in the pages ------------------------------------------------------------

// The receiving side's inbound audio and the sending side's outbound audio
// of the call's connection (`bare` false) or of the bench's own; fields
// missing from the statistics count as 0.
async function audioStats(bare) {
  const pc = bare ? window.__bare.pc : window.__media.pcs.find((e) => e.pc.signalingState !== 'closed').pc;
  const out = { concealed: 0, received: 0, sentBytes: 0, payloadBytes: 0, sentPackets: 0, at: performance.now() };
  for (const r of (await pc.getStats()).values()) {
    if (r.kind !== 'audio') continue;
    if (r.type === 'inbound-rtp') {
      out.concealed += r.concealedSamples ?? 0;
      out.received += r.totalSamplesReceived ?? 0;
    } else if (r.type === 'outbound-rtp') {
      // Header bytes include the padding that bandwidth probes send.
      out.sentBytes += (r.bytesSent ?? 0) + (r.headerBytesSent ?? 0);
      out.payloadBytes += r.bytesSent ?? 0;
      out.sentPackets += r.packetsSent ?? 0;
    }
  }
  return out;
}

// Resolves to the wall-clock time at which `stream` carries voice again,
// once it has first been silent (the outage's concealment faded out).
function voiceAgainAt(stream, silence, voice) {
  return new Promise((resolve) => {
    const ctx = new AudioContext();
    const analyser = new AnalyserNode(ctx, { fftSize: 512 });
    new MediaStreamAudioSourceNode(ctx, { mediaStream: stream }).connect(analyser);
    ctx.resume();
    const buf = new Float32Array(512);
    let silent = false;
    const timer = setInterval(() => {
      analyser.getFloatTimeDomainData(buf);
      let sum = 0;
      for (const x of buf) sum += x * x;
      const rms = Math.sqrt(sum / buf.length);
      if (!silent) silent = rms < silence;
      else if (rms > voice) {
        clearInterval(timer);
        ctx.close();
        resolve(performance.timeOrigin + performance.now());
      }
    }, 5);
  });
}

// What the receiver plays of the sender: the page's audio element of that
// member, or the bench's own element.
const callPlayed = (sender) => `[...document.querySelectorAll('audio')].find((a) => a.dataset.peer === ${JSON.stringify(sender)}).srcObject`;
const barePlayed = () => 'window.__bare.el.srcObject';

// ---- the ways ------------------------------------------------------------------

async function openCall(sender, receiver) {
  await joinByClick(receiver);
  await joinByClick(sender);
  await waitConnectedTo(sender, [receiver.name]);
  await waitConnectedTo(receiver, [sender.name]);
}

async function closeCall(sender, receiver) {
  for (const m of [sender, receiver]) await m.page.click('#end-btn');
  for (const m of [sender, receiver]) await m.page.waitForFunction(() => document.getElementById('voice-bar').style.display === 'none');
}

// A new capture of the same fake microphone from the sender's page to the
// receiver's over two connections with the browser's defaults; the receiver
// plays it through an audio element as the page does.
// In a page: lists redundant audio first on each of the connection's transceivers, as the call does.
function preferRed(pc) {
  const codecs = RTCRtpReceiver.getCapabilities('audio').codecs;
  const isRed = (c) => c.mimeType.toLowerCase() === 'audio/red';
  for (const t of pc.getTransceivers()) t.setCodecPreferences([...codecs.filter(isRed), ...codecs.filter((c) => !isRed(c))]);
}

// In the sender's page: a new capture of the fake microphone on a bare connection, and its offer.
async function bareOffer(red, prefer) {
  const mic = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
  const pc = new RTCPeerConnection();
  window.__bare = { pc, mic, candidates: [] };
  pc.onicecandidate = (e) => e.candidate && window.__bare.candidates.push(e.candidate.toJSON());
  for (const t of mic.getTracks()) pc.addTrack(t, mic);
  if (red) prefer(pc);
  await pc.setLocalDescription(await pc.createOffer());
  return pc.localDescription.toJSON();
}

// In the receiver's page: the answer of its bare connection.
async function bareAnswer(offer, red, prefer) {
  const { pc } = window.__bare;
  await pc.setRemoteDescription(offer);
  if (red) prefer(pc);
  await pc.setLocalDescription(await pc.createAnswer());
  return pc.localDescription.toJSON();
}

async function openBare(sender, receiver, { red = false } = {}) {
  await openBareReceiver(receiver);
  const offer = await sender.page.evaluate(`(${bareOffer})(${red}, ${preferRed})`);
  const answer = await receiver.page.evaluate(`(${bareAnswer})(${JSON.stringify(offer)}, ${red}, ${preferRed})`);
  await sender.page.evaluate((a) => window.__bare.pc.setRemoteDescription(a), answer);
  await connectBare(sender, receiver);
}

const WAYS = {
  call: { open: openCall, close: closeCall, bare: false, played: callPlayed, raw: 'window.__media.captures.at(-1).stream' },
  bare: { open: openBare, close: closeBare, bare: true, played: barePlayed, raw: 'window.__bare.mic' },
  // What redundant audio alone does and costs: the bare connections with it preferred.
  'bare+RED': { open: (s, r) => openBare(s, r, { red: true }), close: closeBare, bare: true, played: barePlayed, raw: 'window.__bare.mic' },
};

/**
 * One window of speech: the concealed-sample ratio at the receiver and the
 * sender's audio bitrate; with the outage, the link goes down two seconds
 * in, for OUTAGE_MS, and the time to the first voice after its return is kept.
 */
async function speechWindow(way, { sender, receiver }, condition, network) {
  const before = await receiver.page.evaluate(audioStats, way.bare);
  const sentBefore = await sender.page.evaluate(audioStats, way.bare);
  let voiceBack = null;
  if (condition.outage) {
    await sleep(2000);
    setLinkUp(network, false);
    await sleep(OUTAGE_MS - 1000);
    const heard = receiver.page.evaluate(`(${voiceAgainAt})(${way.played(sender.name)}, ${SILENCE_RMS}, ${VOICE_RMS})`);
    await sleep(1000);
    setLinkUp(network, true);
    const upAt = Date.now();
    voiceBack = (await Promise.race([heard, sleep(30000).then(() => Infinity)])) - upAt;
    await sleep(Math.max(0, windowMs - OUTAGE_MS - 2000 - voiceBack));
  } else {
    await sleep(windowMs);
  }
  const after = await receiver.page.evaluate(audioStats, way.bare);
  const sentAfter = await sender.page.evaluate(audioStats, way.bare);
  return {
    concealed: after.concealed - before.concealed,
    received: after.received - before.received,
    kbps: ((sentAfter.sentBytes - sentBefore.sentBytes) * 8) / (sentAfter.at - sentBefore.at),
    payloadKbps: ((sentAfter.payloadBytes - sentBefore.payloadBytes) * 8) / (sentAfter.at - sentBefore.at),
    packetRate: ((sentAfter.sentPackets - sentBefore.sentPackets) * 1000) / (sentAfter.at - sentBefore.at),
    voiceBack,
  };
}

/** One window of the burst train: mouth-to-ear delays from the sender's raw track to what the receiver plays. */
async function burstWindow(way, { sender, receiver }) {
  const rawTap = await sender.page.evaluate(`(${startTap})(() => ${way.raw})`);
  const playedTap = await receiver.page.evaluate(`(${startTap})(() => ${way.played(sender.name)})`);
  await sleep(windowMs);
  const raw = await sender.page.evaluate(stopTap, rawTap);
  const played = await receiver.page.evaluate(stopTap, playedTap);
  return { delays: delays(raw.onsets, played.onsets), bursts: raw.onsets.length };
}

async function measure(way, pair, run, ...rest) {
  await way.open(pair.sender, pair.receiver);
  await sleep(SETTLE_MS);
  try {
    return await run(way, pair, ...rest);
  } finally {
    await way.close(pair.sender, pair.receiver);
  }
}

function setCondition(network, condition) {
  for (const m of ['a', 'b']) loseOnLink(network, m, condition.loss ?? null);
  return delayLink(network, condition.delay ?? null);
}

// ---- the run -------------------------------------------------------------------

removeStaleNamespaces();
const network = await makeImpairedNetwork();
process.on('exit', () => network.remove());
const speech = makeSpeechFixture();
const train = makeBurstTrain();
const accountsDir = mkdtempSync(join(tmpdir(), 'ulmaren-links-'));
const browsers = [];
const loads = [load()];
try {
  // Four members: a speaking pair and a pair whose microphones play the burst train.
  const hash = await hashPassword('pw', { cost: 1024 });
  const logins = ['alice', 'bob', 'carol', 'dave'];
  const accountsFile = join(accountsDir, 'accounts.json');
  writeFileSync(accountsFile, JSON.stringify({ accounts: logins.map((login) => ({ login, password: hash })) }));
  await startService(network, servicePort(), null, accountsFile);
  const launch = async (ns, file) => {
    const b = await launchAudioBrowser({
      fakeAudioFile: file,
      executablePath: join(repoRoot, 'tests', 'browser', 'netns-chromium'),
      env: { ...process.env, ULMAREN_NETNS: network.names[ns] },
    });
    browsers.push(b);
    return b;
  };
  const member = async (ns, file, login) => openCallMember(await launch(ns, file), null, login);
  // The senders on link a (the delayed one), the receivers on link b.
  const speaking = { sender: await member('a', speech.file, 'alice'), receiver: await member('b', speech.file, 'bob') };
  const bursting = { sender: await member('a', train.file, 'carol'), receiver: await member('b', train.file, 'dave') };

  const results = [];
  for (const condition of conditions) {
    await setCondition(network, condition);
    const r = { condition };
    for (const name of Object.keys(WAYS)) r[name] = { concealed: 0, received: 0, rounds: [], kbps: [], payloadKbps: [], packetRate: [], voiceBack: [], delays: [], bursts: 0 };
    for (let round = 0; round < rounds; round++) {
      const order = Object.keys(WAYS);
      for (const name of round % 2 ? order.reverse() : order) {
        const way = WAYS[name];
        const s = await measure(way, speaking, speechWindow, condition, network);
        r[name].concealed += s.concealed;
        r[name].received += s.received;
        r[name].rounds.push(s.received > 0 ? s.concealed / s.received : NaN);
        r[name].kbps.push(s.kbps);
        r[name].payloadKbps.push(s.payloadKbps);
        r[name].packetRate.push(s.packetRate);
        if (s.voiceBack !== null) r[name].voiceBack.push(s.voiceBack);
        // Mouth-to-ear for the call and the bare connections only.
        if (name === 'bare+RED') continue;
        const b = await measure(way, bursting, burstWindow);
        r[name].delays.push(...b.delays);
        r[name].bursts += b.bursts;
      }
    }
    if (condition.outage) {
      const s = await probeSummary(speaking.sender.page);
      r.sockets = `${s.created} socket(s) made, ${s.open} open`;
    }
    results.push(r);
    loads.push(load());
    print(r);
  }
  await setCondition(network, {});

  console.log('\nsummary (call against bare on the same link, same run):');
  console.log(`concealed: pooled over ${rounds} round(s) of ${windowMs / 1000} s windows; kbit/s: means of the windows`);
  console.log('condition          | concealed call / bare (ratio), bare+RED | mouth-to-ear call median/p95 | bare median/p95 | audio payload kbit/s call / bare / bare+RED | with RTP headers and padding');
  for (const r of results) {
    const ratio = (w) => (w.received > 0 ? w.concealed / w.received : NaN);
    const q = ratio(r.call) / ratio(r.bare);
    const m2e = (w) => (w.delays.length ? `${pct(w.delays, 50).toFixed(0)}/${pct(w.delays, 95).toFixed(0)} ms` : 'none paired');
    const target = r.condition.target ? ` target ≤ ${r.condition.target} (${q <= r.condition.target ? 'met' : 'missed'})` : r.condition.name === 'clean' ? ` target ≤ 1 (${q <= 1 || ratio(r.call) <= ratio(r.bare) ? 'met' : 'missed'})` : '';
    console.log(
      `${r.condition.name.padEnd(18)} | ${(ratio(r.call) * 100).toFixed(2)} % / ${(ratio(r.bare) * 100).toFixed(2)} % (${Number.isFinite(q) ? q.toFixed(2) : '-'})${target}, ${(ratio(r['bare+RED']) * 100).toFixed(2)} % | ${m2e(r.call)} | ${m2e(r.bare)} | ${avg(r.call.payloadKbps).toFixed(1)} / ${avg(r.bare.payloadKbps).toFixed(1)} / ${avg(r['bare+RED'].payloadKbps).toFixed(1)} | ${avg(r.call.kbps).toFixed(1)} / ${avg(r.bare.kbps).toFixed(1)} / ${avg(r['bare+RED'].kbps).toFixed(1)}`,
    );
    if (rounds > 1) {
      const each = r.call.rounds.map((c, i) => c / r.bare.rounds[i]).map((q) => (Number.isFinite(q) ? q.toFixed(2) : '-'));
      console.log(`  call / bare in each round: ${each.join(', ')}`);
    }
    if (r.condition.outage) {
      const back = (w) => w.voiceBack.map((t) => `${Math.round(t)} ms`).join(', ');
      const worst = Math.max(...r.call.voiceBack);
      console.log(`  voice again after the link's return: call ${back(r.call)}, bare ${back(r.bare)}, bare+RED ${back(r['bare+RED'])}; target ≤ 1000 ms (${worst <= 1000 ? 'met' : 'missed'}); the call's sender: ${r.sockets}`);
    }
  }
} finally {
  console.log(`machine: ${cpus().length} cores; load average (1/5/15 min) at the start and after each condition: ${loads.join(' | ')}`);
  for (const b of browsers) await b.close().catch(() => {});
  network.remove();
  speech.cleanup();
  train.cleanup();
  rmSync(accountsDir, { recursive: true, force: true });
}

function avg(xs) {
  return xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : NaN;
}

function print(r) {
  const line = (name) => {
    const w = r[name];
    const ratio = w.received > 0 ? ((w.concealed / w.received) * 100).toFixed(2) : '-';
    const each = w.rounds.length > 1 ? ` (rounds: ${w.rounds.map((x) => (x * 100).toFixed(2)).join(', ')} %)` : '';
    const m2e = w.delays.length ? `median ${pct(w.delays, 50).toFixed(1)} ms, p95 ${pct(w.delays, 95).toFixed(1)} ms (${w.delays.length} of ${w.bursts} bursts paired)` : 'no burst paired';
    const back = w.voiceBack.length ? `; voice again ${w.voiceBack.map((t) => Math.round(t)).join(', ')} ms after the link's return` : '';
    return `  ${name}: concealed ${ratio} % of ${w.received} samples${each}; mouth-to-ear ${m2e}; sending ${avg(w.kbps).toFixed(1)} kbit/s with RTP headers and padding, ${avg(w.payloadKbps).toFixed(1)} kbit/s of audio payload, ${avg(w.packetRate).toFixed(0)} packets/s${back}`;
  };
  console.log(`${r.condition.name}:\n${Object.keys(WAYS).map(line).join('\n')}`);
}
