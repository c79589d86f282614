// One member's CPU in a four-member call, against bare WebRTC in the same run.
//
// The measured member runs alone in its own Chromium, so its renderer and
// audio-service processes are its own; the three others run as usual in a
// second Chromium. The baseline is a third Chromium, same flags, same fake
// microphone: a page with no app code sending its microphone over three bare
// peer connections (to three bare pages in the second Chromium) and playing
// what comes back through audio elements, as the app does.
//
// Phases are interleaved round by round (bare, then the app with everything
// on, then with one piece at a time switched off from the test side), each
// measured in a steady call after a settling pause. The switches live in an
// init script of the measured member's context; the page has none:
//   - suppression: the RNNoise node is replaced by a pass-through gain,
//   - gate: the gate node is replaced by a pass-through gain,
//   - detection: the speaking detectors' contexts cannot be made (the page
//     skips a detector it cannot build, silently),
//   - drawing: animations and transitions are switched off,
//   - grid: the speaking pulses are left where each began, off the shared
//     grid of steps the page moves them onto (the start of each pulse is
//     kept from the page's handler), so each speaker's ring changes on
//     frames of its own, as before the grid,
//   - device: the processing chain's context is made with the platform's
//     defaults, on the output device, as it was before it went without one,
//   - quantum: the processing chain's context renders one quantum at a time
//     (the smallest latency), which would shorten the chain's delay by about
//     9 ms: what that would cost.
// The browser's GPU process, where the compositor draws the frames (the
// speaking ring's animation among them), is measured and listed apart.
// The app's and the bare page's CPU are then split by thread (the processes'
// threads, grouped by name), to show where the difference goes.
// Sound cues play only on joins, leaves and mute changes; a steady call has
// none, and the settling pause outlasts the join cue's context.
//
// Usage: ULMAREN_BUILD_DIR=build node bench/calls/member-cpu.mjs [rounds=3] [measureSeconds=10]
import { readdirSync, readFileSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import {
  launchCallBrowser,
  makeSpeechFixture,
  openCallMember,
  recentLogs,
  startLocalService,
  waitConnectedTo,
  waitInCall,
} from '../../tests/browser/calls-fixture.js';
import { buildSettings } from '../../tests/browser/harness.js';

const rounds = Number(process.argv[2] ?? 3);
const measureMs = Number(process.argv[3] ?? 10) * 1000;
const SETTLE_MS = 3000;
// A loaded machine can take minutes to join four members; the figures are CPU per second, not waits.
const WAIT_MS = 240000;
const CLOCK_TICKS = 100; // USER_HZ on Linux
const MEMBER = 'anna';
const OTHERS = ['boris', 'vera', 'gleb'];
const VARIANTS = [
  ['bare', 'bare connections, no page code'],
  ['full', 'the app, everything on'],
  ['suppression', 'the app without noise suppression'],
  ['gate', 'the app without the gate'],
  ['detection', 'the app without speaking detection'],
  ['drawing', 'the app without drawing (animations)'],
  ['grid', 'the app without the pulses\' shared grid'],
  ['device', 'the app, chain context on a device'],
  ['quantum', 'the app, chain context at one quantum'],
];

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const load = () => loadavg()[0].toFixed(1);

// The measured member's test-side switches, read when the call's objects are made.
function memberSwitches() {
  const off = () => window.__benchOff ?? '';
  const NativeNode = window.AudioWorkletNode;
  window.AudioWorkletNode = class extends NativeNode {
    constructor(ctx, name, options) {
      const suppression = options?.processorOptions && 'wasmBinary' in options.processorOptions;
      if ((suppression && off() === 'suppression') || (!suppression && off() === 'gate')) {
        const gain = new GainNode(ctx);
        gain.destroy = () => {};
        // A derived constructor may hand back another object: the page gets a pass-through.
        return gain;
      }
      super(ctx, name, options);
    }
  };
  const NativeContext = window.AudioContext;
  window.AudioContext = class extends NativeContext {
    constructor(options, ...rest) {
      // The detectors' contexts are those made without a device at a long latency.
      const detector = options?.sinkId?.type === 'none' && typeof options.latencyHint === 'number';
      if (off() === 'detection' && detector) throw new Error('detection switched off');
      // The processing chain's context is the one made without a device at the default latency.
      const chain = options?.sinkId?.type === 'none' && options.latencyHint === undefined;
      if (chain && off() === 'device') super({ sampleRate: options.sampleRate }, ...rest);
      else if (chain && off() === 'quantum') super({ ...options, latencyHint: 0 }, ...rest);
      else super(options, ...rest);
    }
  };
  // Ahead of the page's own listener, which moves a pulse onto the grid once it has begun.
  window.addEventListener(
    'animationstart',
    (event) => {
      if (off() === 'grid') event.stopImmediatePropagation();
    },
    true,
  );
  window.__setDrawing = (on) => {
    let style = document.getElementById('bench-no-drawing');
    if (on) style?.remove();
    else if (!style) {
      style = document.createElement('style');
      style.id = 'bench-no-drawing';
      style.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; }';
      document.head.appendChild(style);
    }
  };
}

// ---- CPU of one browser's renderers and audio service -------------------------
async function processesOf(browser) {
  const cdp = await browser.newBrowserCDPSession();
  const info = async () => (await cdp.send('SystemInfo.getProcessInfo')).processInfo;
  return {
    /** The renderers and the audio service, each as {pid, kind}. */
    async measured() {
      return (await info()).flatMap((p) => {
        if (p.type === 'renderer') return [{ pid: p.id, kind: 'renderer' }];
        if (p.type === 'utility' && /AudioService/.test(cmdline(p.id))) return [{ pid: p.id, kind: 'audio' }];
        return [];
      });
    },
    // The compositor draws the page's frames (animations moved by it
    // included) in the GPU process, in software here: listed apart.
    async gpuPids() {
      return (await info()).filter((p) => p.type === 'GPU').map((p) => p.id);
    },
  };
}
function cmdline(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8');
  } catch {
    return '';
  }
}
// utime + stime of a /proc stat line, whose name field may hold spaces.
function ticksOf(statLine) {
  const fields = statLine.slice(statLine.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}
function cpuTicks(pid) {
  try {
    return ticksOf(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return 0; // ended: counted as far as the last reading
  }
}
/** Each thread of `pid` as tid -> {name, ticks}; its name without the numbers that tell pool threads apart. */
function threadTicks(pid, kind) {
  const threads = new Map();
  let tids = [];
  try {
    tids = readdirSync(`/proc/${pid}/task`);
  } catch {
    return threads; // ended
  }
  for (const tid of tids) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')).replace(/[\d/]+$/, '');
      threads.set(`${pid}/${tid}`, { name: `${kind}: ${name}`, ticks: ticksOf(stat) });
    } catch {
      // ended between the listing and the reading
    }
  }
  return threads;
}
function allThreads(procs) {
  return new Map(procs.flatMap(({ pid, kind }) => [...threadTicks(pid, kind)]));
}
/**
 * CPU used over `ms`, in cores: the browser's renderers and audio service,
 * and apart from them its GPU process (the compositor) and every thread of
 * all three, grouped by name.
 */
async function measureCpu(procs, ms) {
  const measured = await procs.measured();
  const gpu = (await procs.gpuPids()).map((pid) => ({ pid, kind: 'gpu' }));
  if (measured.length < 2) throw new Error(`expected a renderer and an audio service, found processes ${measured.map((p) => p.pid).join(', ')}`);
  const before = new Map([...measured, ...gpu].map(({ pid }) => [pid, cpuTicks(pid)]));
  const threadsBefore = allThreads([...measured, ...gpu]);
  const t0 = Date.now();
  await sleep(ms);
  const wall = (Date.now() - t0) / 1000;
  const threadsAfter = allThreads([...measured, ...gpu]);
  const used = (list) => list.reduce((sum, { pid }) => sum + Math.max(0, cpuTicks(pid) - before.get(pid)), 0) / CLOCK_TICKS / wall;
  const byName = new Map();
  for (const [id, { name, ticks }] of threadsAfter) {
    const spent = (ticks - (threadsBefore.get(id)?.ticks ?? 0)) / CLOCK_TICKS / wall;
    byName.set(name, (byName.get(name) ?? 0) + spent);
  }
  return { cores: used(measured), gpu: used(gpu), threads: byName };
}

// ---- bare connections ----------------------------------------------------------
async function bareEnd(browser, origin) {
  const context = await browser.newContext();
  const page = await context.newPage();
  // Any page of the loopback service: a secure context with no app code.
  await page.goto(`${origin}/bare`, { waitUntil: 'domcontentloaded', timeout: WAIT_MS });
  await page.evaluate(async () => {
    window.__mic = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
    window.__pcs = [];
  });
  return { context, page };
}

// In a bare page: a connection carrying the microphone, whose remote audio plays.
function bareConnect([role, remote]) {
  return (async () => {
    const pc = new RTCPeerConnection();
    window.__pcs.push(pc);
    for (const t of window.__mic.getTracks()) pc.addTrack(t, window.__mic);
    pc.ontrack = (e) => {
      const el = document.createElement('audio');
      el.srcObject = e.streams[0];
      document.body.appendChild(el);
      el.play().catch(() => {});
    };
    const gathered = () =>
      new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') resolve();
        pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
      });
    if (role === 'offer') {
      await pc.setLocalDescription(await pc.createOffer());
    } else {
      await pc.setRemoteDescription(remote);
      await pc.setLocalDescription(await pc.createAnswer());
    }
    await gathered();
    window.__lastPc = pc;
    return { type: pc.localDescription.type, sdp: pc.localDescription.sdp };
  })();
}

async function connectBare(hub, ends) {
  for (const end of ends) {
    const offer = await hub.page.evaluate(bareConnect, ['offer', null]);
    const answer = await end.page.evaluate(bareConnect, ['answer', offer]);
    await hub.page.evaluate((a) => window.__lastPc.setRemoteDescription(a), answer);
  }
  for (const p of [hub.page, ...ends.map((e) => e.page)]) {
    await p.waitForFunction(() => window.__pcs.every((pc) => pc.connectionState === 'connected'), null, { timeout: WAIT_MS });
  }
}

async function closeBare(pages) {
  for (const p of pages) {
    await p.evaluate(() => {
      for (const pc of window.__pcs) pc.close();
      window.__pcs = [];
      for (const el of document.querySelectorAll('audio')) {
        el.srcObject = null;
        el.remove();
      }
    });
  }
}

// ---- the run -------------------------------------------------------------------
const fixture = makeSpeechFixture();
const service = await startLocalService([MEMBER, ...OTHERS].map((login) => ({ login, password: 'pw' })));
const browsers = [];
const results = Object.fromEntries(VARIANTS.map(([k]) => [k, []]));
const loads = [];
const compositorOf = Object.fromEntries(VARIANTS.map(([k]) => [k, []]));
const threadsOf = Object.fromEntries(VARIANTS.map(([k]) => [k, []]));
try {
  const memberBrowser = await launchCallBrowser(fixture.file);
  const bareBrowser = await launchCallBrowser(fixture.file);
  const othersBrowser = await launchCallBrowser(fixture.file);
  browsers.push(memberBrowser, bareBrowser, othersBrowser);

  const others = [];
  for (const name of OTHERS) {
    const m = await openCallMember(othersBrowser, service, name);
    await m.page.click('#btn-server');
    await m.page.click('#ch-voice-join');
    await waitInCall(m, WAIT_MS);
    others.push(m);
  }
  const member = await openCallMember(memberBrowser, service, MEMBER, { initScripts: [memberSwitches] });
  await member.page.click('#btn-server');

  const origin = buildSettings().server;
  const hub = await bareEnd(bareBrowser, origin);
  const ends = [];
  for (let i = 0; i < OTHERS.length; i++) ends.push(await bareEnd(othersBrowser, origin));

  const record = (variant, { cores, gpu, threads }) => {
    results[variant].push(cores);
    compositorOf[variant].push(gpu);
    threadsOf[variant].push(threads);
  };
  const memberProcs = await processesOf(memberBrowser);
  const bareProcs = await processesOf(bareBrowser);

  for (let round = 1; round <= rounds; round++) {
    for (const [variant] of VARIANTS) {
      if (variant === 'bare') {
        await connectBare(hub, ends);
        await sleep(SETTLE_MS);
        record('bare', await measureCpu(bareProcs, measureMs));
        await closeBare([hub.page, ...ends.map((e) => e.page)]);
      } else {
        await member.page.evaluate((v) => {
          window.__benchOff = v;
          window.__setDrawing(v !== 'drawing');
        }, variant);
        await member.page.click('#ch-voice-join');
        await waitInCall(member, WAIT_MS);
        try {
          await Promise.all([member, ...others].map((m) => waitConnectedTo(m, [MEMBER, ...OTHERS].filter((n) => n !== m.name), WAIT_MS)));
        } catch (err) {
          for (const m of others) console.error(`--- ${m.name}\n${recentLogs(m, 30)}`);
          throw err;
        }
        await sleep(SETTLE_MS);
        record(variant, await measureCpu(memberProcs, measureMs));
        await member.page.click('#end-btn');
        await Promise.all(others.map((m) => m.page.waitForFunction((n) => !document.getElementById(`pt-${n}`), MEMBER, { timeout: WAIT_MS })));
      }
      loads.push(loadavg()[0]);
      process.stderr.write(`round ${round} ${variant}: ${(results[variant].at(-1) * 100).toFixed(1)}% of a core, load ${load()}\n`);
    }
  }

  const bare = median(results.bare);
  const full = median(results.full);
  console.log(`one member's CPU in a four-member call (renderers and audio service, % of one core; median of ${rounds} rounds of ${measureMs / 1000} s):`);
  for (const [k, label] of VARIANTS) {
    const m = median(results[k]);
    console.log(`  ${label.padEnd(40)} ${(m * 100).toFixed(1).padStart(6)}%   ${(m / bare).toFixed(2)}× bare   [${results[k].map((x) => (x * 100).toFixed(1)).join(', ')}]`);
  }
  console.log(`  ratio app/bare: ${(full / bare).toFixed(2)}; target: 1.45 or less`);
  console.log(`  the difference (${((full - bare) * 100).toFixed(1)} points), the app less each variant:`);
  for (const [k, label] of VARIANTS.slice(2)) {
    console.log(`    ${label.replace('the app without ', '').padEnd(28)} ${((full - median(results[k])) * 100).toFixed(1).padStart(6)} points`);
  }
  console.log(`the same browser's GPU process (the compositor, software here), % of one core, median: ${VARIANTS.map(([k]) => `${k} ${(median(compositorOf[k]) * 100).toFixed(1)}`).join(', ')}`);
  const gpuAbove = (median(compositorOf.full) - median(compositorOf.bare)) * 100;
  console.log(`  the app's GPU process above bare: ${gpuAbove.toFixed(1)} points of a core; target: 2 or less`);
  // Median of each thread group over the rounds (a group absent in a round counts as idle there).
  const threadMedians = (variant) => {
    const names = new Set(threadsOf[variant].flatMap((m) => [...m.keys()]));
    return new Map([...names].map((n) => [n, median(threadsOf[variant].map((m) => m.get(n) ?? 0))]));
  };
  const medians = Object.fromEntries(VARIANTS.map(([k]) => [k, threadMedians(k)]));
  const names = [...new Set(VARIANTS.flatMap(([k]) => [...medians[k].keys()]))]
    .filter((n) => VARIANTS.some(([k]) => (medians[k].get(n) ?? 0) >= 0.001))
    .sort((x, y) => (medians.full.get(y) ?? 0) - (medians.bare.get(y) ?? 0) - ((medians.full.get(x) ?? 0) - (medians.bare.get(x) ?? 0)));
  console.log('by thread (grouped by name), % of one core, median, in the order of the app\'s excess over bare:');
  console.log(`  ${''.padEnd(32)}${VARIANTS.map(([k]) => k.slice(0, 8).padStart(9)).join('')}`);
  for (const n of names) {
    console.log(`  ${n.slice(0, 32).padEnd(32)}${VARIANTS.map(([k]) => ((medians[k].get(n) ?? 0) * 100).toFixed(2).padStart(9)).join('')}`);
  }
  console.log(`load average during the phases: median ${median(loads).toFixed(1)}, min ${Math.min(...loads).toFixed(1)}, max ${Math.max(...loads).toFixed(1)} (${cpus().length} cores)`);
} finally {
  for (const b of browsers) await b.close();
  await service.stop();
  fixture.cleanup();
}
