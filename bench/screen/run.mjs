// Screen-sharing benchmark, on the local service with members as browser
// contexts; the platform's capture is the tests' stand-in (a canvas redrawn at
// the preset's rate, with a tone as its sound):
//  1. two members: the time from the click on the picker's confirm to the
//     first frame of the screen presented at the other member (the video
//     element's first frame callback), over `runs` shares in one call (the
//     first adds the senders and renegotiates, the later ones reuse them);
//  2. one sender, in its own browser, sharing 1080p30 to two members for
//     `seconds`: frames decoded per second at each receiver against the
//     frames the capture produced per second, and the sender browser's CPU
//     time against the same capture sent over two bare connections (no
//     signaling, no viewer, no microphone chain) from one page of the same
//     browser, measured in the same run. The sender in the call but not
//     sharing is measured too, so the share's own share of the CPU shows.
// Prints medians, rates, ratios, the targets and the machine's load.
// Usage: ULMAREN_BUILD_DIR=build node bench/screen/run.mjs [runs=10] [seconds=30]
import { readdirSync, readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { makeSpeechFixture, openCallMember, startLocalService, waitConnectedTo, waitInCall } from '../../tests/browser/calls-fixture.js';
import { launchAudioBrowser } from '../../tests/browser/audio-support.js';
import { openApp, newAppContext } from '../../tests/browser/harness.js';
import { displayStandInScript, openScreenMember, press, shareScreen, waitViewer } from '../../tests/browser/screen-fixture.js';

const runs = Number(process.argv[2] ?? 10);
const seconds = Number(process.argv[3] ?? 30);
const FULL_HD = { size: [1920, 1080], fps: 30 };

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (xs) => `median ${Math.round(median(xs))} ms (min ${Math.round(Math.min(...xs))}, max ${Math.round(Math.max(...xs))}, n=${xs.length})`;
const load = () => loadavg().map((x) => x.toFixed(1)).join(' ');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// CPU seconds (user + system) of a process and all its descendants, from /proc.
function treeCpuSeconds(rootPid) {
  const stats = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const text = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
      stats.set(Number(entry), { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // the process ended while the list was read
    }
  }
  let ticks = 0;
  const pending = [rootPid];
  while (pending.length > 0) {
    const pid = pending.pop();
    ticks += stats.get(pid)?.ticks ?? 0;
    for (const [child, s] of stats) if (s.ppid === pid) pending.push(child);
  }
  return ticks / 100; // USER_HZ
}

// The sender's and the receivers' Chromium: the children of this process started with these flags.
const SENDER_FLAG = '--ulmaren-bench-sender';
const RECEIVERS_FLAG = '--ulmaren-bench-receivers';
function browserPid(flag) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === process.pid && readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').includes(flag)) return Number(entry);
    } catch {
      // the process ended while the list was read
    }
  }
  throw new Error(`the browser process started with ${flag} was not found`);
}

// CPU seconds of the sender's and of the receivers' browser over `ms`.
async function cpuOver(ms) {
  const pids = [browserPid(SENDER_FLAG), browserPid(RECEIVERS_FLAG)];
  const c0 = pids.map(treeCpuSeconds);
  await sleep(ms);
  const c1 = pids.map(treeCpuSeconds);
  return { sender: c1[0] - c0[0], receivers: c1[1] - c0[1] };
}

// In the page: frames decoded so far on every inbound video stream (summed).
function decodedFrames() {
  return (async () => {
    let total = 0;
    const pcs = window.__bare ?? window.__media.pcs.map((e) => e.pc).filter((pc) => pc.signalingState !== 'closed');
    for (const pc of pcs) {
      for (const r of (await pc.getStats()).values()) if (r.type === 'inbound-rtp' && r.kind === 'video') total += r.framesDecoded ?? 0;
    }
    return total;
  })();
}

const drawn = (page) => page.evaluate(() => window.__screen.drawn);

// In the page: the counters of every video stream it sends or receives, to show where frames are lost.
function videoCounters() {
  return (async () => {
    const pcs = window.__bare ?? window.__media.pcs.map((e) => e.pc).filter((pc) => pc.signalingState !== 'closed');
    const out = [];
    for (const pc of pcs) {
      const stats = await pc.getStats();
      for (const r of stats.values()) {
        if (r.type === 'candidate-pair' && [...stats.values()].some((t) => t.type === 'transport' && t.selectedCandidatePairId === r.id)) {
          const end = (id) => stats.get(id);
          out.push({
            dir: 'pair',
            path: `${end(r.localCandidateId)?.candidateType}/${end(r.remoteCandidateId)?.candidateType} over ${end(r.localCandidateId)?.protocol}`,
            rttMs: (r.currentRoundTripTime ?? 0) * 1000,
            available: r.availableOutgoingBitrate,
          });
        }
        if (r.kind !== 'video') continue;
        if (r.type === 'outbound-rtp') {
          out.push({
            dir: 'out',
            encoded: r.framesEncoded,
            sent: r.framesSent,
            huge: r.hugeFramesSent,
            limit: r.qualityLimitationReason,
            limits: r.qualityLimitationDurations,
            target: r.targetBitrate,
            encoder: r.encoderImplementation,
            size: `${r.frameWidth}x${r.frameHeight}`,
            fps: r.framesPerSecond,
            encodeMs: r.totalEncodeTime * 1000,
            pacerMs: r.totalPacketSendDelay * 1000,
            packets: r.packetsSent,
          });
        } else if (r.type === 'inbound-rtp') {
          out.push({
            dir: 'in',
            received: r.framesReceived,
            decoded: r.framesDecoded,
            dropped: r.framesDropped,
            freezes: r.freezeCount,
            freezeMs: r.totalFreezesDuration * 1000,
            decoder: r.decoderImplementation,
            size: `${r.frameWidth}x${r.frameHeight}`,
            decodeMs: r.totalDecodeTime * 1000,
            lost: r.packetsLost,
          });
        }
      }
    }
    const video = [...document.querySelectorAll('video')].find((v) => v.srcObject);
    const quality = video?.getVideoPlaybackQuality?.();
    return { streams: out, shown: quality ? { total: quality.totalVideoFrames, dropped: quality.droppedVideoFrames } : null };
  })();
}

// What changed in the counters between two readings, per stream, with the last reading's states.
function counterChange(before, after, secs) {
  const streams = after.streams.map((a, i) => {
    const b = before.streams[i] ?? {};
    const d = (k) => (a[k] ?? 0) - (b[k] ?? 0);
    if (a.dir === 'pair') {
      return `connection: ${a.path}, round trip ${a.rttMs.toFixed(0)} ms${a.available ? `, outgoing estimate ${Math.round(a.available / 1000)} kbit/s` : ''}`;
    }
    if (a.dir === 'out') {
      const limits = Object.entries(a.limits ?? {})
        .map(([k, v]) => [k, v - (b.limits?.[k] ?? 0)])
        .filter(([, v]) => v > 0.05)
        .map(([k, v]) => `${k} ${v.toFixed(1)} s`)
        .join(', ');
      return `sent: encoded ${(d('encoded') / secs).toFixed(1)} fps, sent ${(d('sent') / secs).toFixed(1)} fps, huge ${d('huge')}, ${a.size} by ${a.encoder}, encode ${(d('encodeMs') / Math.max(1, d('encoded'))).toFixed(1)} ms/frame, pacer ${(d('pacerMs') / Math.max(1, d('packets'))).toFixed(1)} ms/packet, target ${Math.round((a.target ?? 0) / 1000)} kbit/s, limited by ${limits || 'nothing'} (now ${a.limit})`;
    }
    return `received: ${(d('received') / secs).toFixed(1)} fps, decoded ${(d('decoded') / secs).toFixed(1)} fps, dropped ${d('dropped')}, freezes ${d('freezes')} (${Math.round(d('freezeMs'))} ms), ${a.size} by ${a.decoder}, decode ${(d('decodeMs') / Math.max(1, d('decoded'))).toFixed(1)} ms/frame, packets lost ${d('lost')}`;
  });
  const shown = after.shown && before.shown ? `shown by the video element ${((after.shown.total - before.shown.total) / secs).toFixed(1)} fps, dropped ${after.shown.dropped - before.shown.dropped}` : null;
  return shown ? [...streams, shown] : streams;
}

// Frames per second over `ms`: drawn at the sender, decoded at each receiver; CPU of the sender's browser.
async function measureShare(senderPage, receiverPages, ms) {
  const pages = [senderPage, ...receiverPages];
  const c0 = await Promise.all(pages.map((p) => p.evaluate(videoCounters)));
  const d0 = await drawn(senderPage);
  const r0 = await Promise.all(receiverPages.map((p) => p.evaluate(decodedFrames)));
  const t0 = Date.now();
  const { sender: cpu, receivers: receiversCpu } = await cpuOver(ms);
  const d1 = await drawn(senderPage);
  const r1 = await Promise.all(receiverPages.map((p) => p.evaluate(decodedFrames)));
  const secs = (Date.now() - t0) / 1000;
  const c1 = await Promise.all(pages.map((p) => p.evaluate(videoCounters)));
  const detail = pages.map((_, i) => counterChange(c0[i], c1[i], secs));
  return { sentFps: (d1 - d0) / secs, receivedFps: r1.map((x, i) => (x - r0[i]) / secs), cpu, receiversCpu, secs, detail, load: load() };
}

const printDetail = (r, names) => r.detail.forEach((lines, i) => lines.forEach((l) => console.log(`    ${names[i]} ${l}`)));

// In the sender page: the stand-in capture sent over two bare connections; returns their offers.
// The bare pages are the app's page emptied first: its login screen (a
// backdrop animated every frame under a blurred box) would otherwise load
// the bare side with work no share does.
function bareSenders() {
  return (async () => {
    document.body.replaceChildren();
    const capture = await navigator.mediaDevices.getDisplayMedia({ video: true, audio: true });
    window.__bare = [];
    const offers = [];
    for (let i = 0; i < 2; i++) {
      const pc = new RTCPeerConnection();
      for (const t of capture.getTracks()) pc.addTrack(t, capture);
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((r) => (pc.iceGatheringState === 'complete' ? r() : pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r())));
      window.__bare.push(pc);
      offers.push(pc.localDescription.toJSON());
    }
    return offers;
  })();
}

// In a receiver page: answers one bare offer and shows the video like the
// viewer does, fitted whole into a box that fills the window, so the bare
// receivers scale every frame as the call's receivers do.
function bareReceiver(offer) {
  return (async () => {
    document.body.replaceChildren();
    const pc = new RTCPeerConnection();
    window.__bare = [pc];
    pc.ontrack = (e) => {
      if (e.track.kind !== 'video') return;
      const v = document.createElement('video');
      v.muted = true;
      v.style.cssText = 'position:fixed;inset:0;width:100%;height:100%;object-fit:contain;background:#000;z-index:1000';
      v.srcObject = e.streams[0];
      document.body.appendChild(v);
      v.play().catch(() => {});
    };
    await pc.setRemoteDescription(offer);
    await pc.setLocalDescription(await pc.createAnswer());
    await new Promise((r) => (pc.iceGatheringState === 'complete' ? r() : pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r())));
    return pc.localDescription.toJSON();
  })();
}

const fixture = makeSpeechFixture();
const service = await startLocalService(['alice', 'bob', 'carol'].map((login) => ({ login, password: 'pw' })));
const browser = await launchAudioBrowser({ fakeAudioFile: fixture.file, args: [RECEIVERS_FLAG] });
const senderBrowser = await launchAudioBrowser({ fakeAudioFile: fixture.file, args: [SENDER_FLAG] });
const loadAtStart = load();

try {
  // ---- 1. confirm to first frame -----------------------------------------------
  {
    const alice = await openScreenMember(browser, service, 'alice', FULL_HD);
    const bob = await openScreenMember(browser, service, 'bob');
    for (const m of [alice, bob]) {
      await m.page.click('#btn-server');
      await m.page.click('#ch-voice-join');
      await waitInCall(m);
    }
    await waitConnectedTo(alice, ['bob']);
    const times = [];
    for (let i = 0; i < runs; i++) {
      const firstFrame = bob.page.evaluate(
        () =>
          new Promise((resolve) => {
            const video = document.getElementById('screen-video');
            const wait = () => {
              if (!video.srcObject) return setTimeout(wait, 5);
              video.requestVideoFrameCallback(() => resolve(Date.now()));
            };
            wait();
          }),
      );
      await press(alice, '#screen-btn');
      const confirmedAt = await alice.page.evaluate(() => {
        const at = Date.now();
        document.getElementById('picker-confirm').click();
        return at;
      });
      times.push((await firstFrame) - confirmedAt);
      await waitViewer(alice, (v) => v.sharing);
      await press(alice, '#screen-btn');
      await waitViewer(bob, (v) => !v.panel && v.source === null);
      await sleep(1500); // the end of a share settles before the next
    }
    await alice.context.close();
    await bob.context.close();
    console.log('two members, picker confirm to the first frame presented at the other member:');
    console.log(`  all ${runs} shares: ${fmt(times)}; target: under 1000 ms`);
    console.log(`  first share (adds senders, renegotiates): ${Math.round(times[0])} ms; later shares (reuse them): ${fmt(times.slice(1))}`);
  }

  // ---- 2. 1080p30 to two peers ----------------------------------------------------
  {
    const ms = seconds * 1000;
    // The page as its users see it, the speaking tiles' animation included:
    // what it costs while a screen is shown belongs to the figures.
    const alice = await openCallMember(senderBrowser, service, 'alice', { initScripts: [displayStandInScript(FULL_HD)] });
    const bob = await openCallMember(browser, service, 'bob');
    const carol = await openCallMember(browser, service, 'carol');
    for (const m of [alice, bob, carol]) {
      await m.page.click('#btn-server');
      await m.page.click('#ch-voice-join');
      await waitInCall(m);
    }
    await waitConnectedTo(alice, ['bob', 'carol']);
    await sleep(2000);
    const idleCpu = (await cpuOver(ms / 2)).sender;

    await shareScreen(alice, { key: '1080p30' });
    for (const m of [bob, carol]) await waitViewer(m, (v) => v.panel && v.label === '🖥️ alice');
    await sleep(3000); // the encoder ramps up its rate
    const app = await measureShare(alice.page, [bob.page, carol.page], ms);
    await press(alice, '#end-btn');
    await alice.context.close();

    // The same capture over two bare connections from one page of the same browser.
    const senderContext = await newAppContext(senderBrowser);
    await senderContext.addInitScript(displayStandInScript(FULL_HD));
    const senderPage = await openApp(senderContext);
    await bob.context.close();
    await carol.context.close();
    const receiverContexts = [await newAppContext(browser), await newAppContext(browser)];
    const receiverPages = await Promise.all(receiverContexts.map((c) => openApp(c)));
    const offers = await senderPage.evaluate(bareSenders);
    const answers = await Promise.all(receiverPages.map((p, i) => p.evaluate(bareReceiver, offers[i])));
    await senderPage.evaluate((list) => Promise.all(window.__bare.map((pc, i) => pc.setRemoteDescription(list[i]))), answers);
    await sleep(3000);
    const bare = await measureShare(senderPage, receiverPages, ms);
    await senderContext.close();
    for (const c of receiverContexts) await c.close();

    const pct = (x, of) => `${((100 * x) / of).toFixed(1)} %`;
    console.log(`1080p30 share to two members for ${seconds} s (sender in its own browser):`);
    console.log(`  capture produced ${app.sentFps.toFixed(1)} fps; decoded at bob ${app.receivedFps[0].toFixed(1)} fps (${pct(app.receivedFps[0], app.sentFps)}), at carol ${app.receivedFps[1].toFixed(1)} fps (${pct(app.receivedFps[1], app.sentFps)}); target: at least 90 %`);
    console.log(`  bare connections: capture ${bare.sentFps.toFixed(1)} fps; decoded ${bare.receivedFps.map((f) => `${f.toFixed(1)} fps (${pct(f, bare.sentFps)})`).join(', ')}`);
    console.log(`  in the call (load at its end ${app.load}):`);
    printDetail(app, ['alice', 'bob', 'carol']);
    console.log(`  bare (load at its end ${bare.load}):`);
    printDetail(bare, ['sender', 'receiver 1', 'receiver 2']);
    const perSec = (r) => r.cpu / r.secs;
    const idlePerSec = idleCpu / (ms / 2 / 1000);
    console.log(`  sender browser CPU: sharing in the call ${perSec(app).toFixed(2)} s/s, bare ${perSec(bare).toFixed(2)} s/s, in the call without sharing ${idlePerSec.toFixed(2)} s/s`);
    console.log(`  receivers' browser CPU: in the call ${(app.receiversCpu / app.secs).toFixed(2)} s/s, bare ${(bare.receiversCpu / bare.secs).toFixed(2)} s/s`);
    console.log(`  CPU ratio, sharing in the call / bare: ${(perSec(app) / perSec(bare)).toFixed(2)}; the share alone (less the call without sharing) / bare: ${((perSec(app) - idlePerSec) / perSec(bare)).toFixed(2)}; target: at most 1.2`);
  }
} finally {
  await browser.close();
  await senderBrowser.close();
  await service.stop();
  fixture.cleanup();
  console.log(`machine load average (1, 5, 15 min): at start ${loadAtStart}, at end ${load()}`);
}
