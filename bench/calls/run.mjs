// Call benchmark, on the local service with members as browser contexts whose
// fake microphones speak:
//  1. two members: the time from the click on the voice channel to the first
//     remote audio energy, for the member who clicked (hearing the one already
//     in the call) and for the one already in it (hearing the newcomer); the
//     floor is the same microphone sent over two bare connections in one page
//     (capture, connect, decode: no signaling, no processing chain);
//  2. six members (or meshMembers) clicking within one second: the time from
//     the last click to the full mesh (all fifteen connections connected).
// Prints medians, the ratio to the floor, the targets and the machine's load.
// Usage: ULMAREN_BUILD_DIR=build node bench/calls/run.mjs [runs=10] [meshRuns=runs] [meshMembers=6]
import { loadavg } from 'node:os';
import {
  clickJoinAt,
  launchCallBrowser,
  makeSpeechFixture,
  mediaSummary,
  openCallMember,
  startLocalService,
  VOICE_RMS,
  waitConnectedTo,
  waitInCall,
  withoutAnimations,
} from '../../tests/browser/calls-fixture.js';
import { buildSettings } from '../../tests/browser/harness.js';
import { firstVoiceAt, fmt, median } from './figures.js';
import { callTimeline, printTimeline, resetTimelines, timelineSince } from './timeline.js';

const runs = Number(process.argv[2] ?? 10);
const meshRuns = Number(process.argv[3] ?? runs);
const MESH_LIMIT_MS = 180000;
const MESH = ['anna', 'boris', 'vera', 'gleb', 'dina', 'egor', 'zoya', 'ilya'].slice(0, Number(process.argv[4] ?? 6));


// The floor, in one page: the fake microphone over two bare connections.
function floorRun(threshold) {
  return (async () => {
    const t0 = Date.now();
    const mic = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
    const a = new RTCPeerConnection();
    const b = new RTCPeerConnection();
    a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
    b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
    const heard = new Promise((resolve) => {
      b.ontrack = (e) => {
        const el = document.createElement('audio');
        el.srcObject = e.streams[0];
        el.play().catch(() => {});
        const ctx = new AudioContext();
        const analyser = new AnalyserNode(ctx, { fftSize: 512 });
        new MediaStreamAudioSourceNode(ctx, { mediaStream: e.streams[0] }).connect(analyser);
        const buf = new Float32Array(512);
        const timer = setInterval(() => {
          analyser.getFloatTimeDomainData(buf);
          let sum = 0;
          for (const x of buf) sum += x * x;
          if (Math.sqrt(sum / buf.length) > threshold) {
            clearInterval(timer);
            ctx.close();
            el.srcObject = null;
            resolve(Date.now());
          }
        }, 5);
      };
    });
    for (const t of mic.getTracks()) a.addTrack(t, mic);
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription);
    const at = await heard;
    mic.getTracks().forEach((t) => t.stop());
    a.close();
    b.close();
    return at - t0;
  })();
}

const fixture = makeSpeechFixture();
const service = await startLocalService([...MESH, 'alice', 'bob'].map((login) => ({ login, password: 'pw' })));
const browser = await launchCallBrowser(fixture.file);
const load = () => loadavg()[0].toFixed(1);
const loadAtStart = load();

try {
  // ---- 1. two members -------------------------------------------------------
  const timeline = `(${callTimeline})(${JSON.stringify([buildSettings().appOrigin, VOICE_RMS])})`;
  const alice = await openCallMember(browser, service, 'alice', { initScripts: [timeline] });
  const bob = await openCallMember(browser, service, 'bob', { initScripts: [timeline] });
  await alice.page.click('#btn-server');
  await bob.page.click('#btn-server');
  await alice.page.click('#ch-voice-join');
  await waitInCall(alice);
  const clickerHears = [];
  const otherHears = [];
  const floor = [];
  const clickerSteps = [];
  const otherSteps = [];
  for (let i = 0; i < runs; i++) {
    floor.push(await bob.page.evaluate(floorRun, VOICE_RMS));
    await resetTimelines([alice, bob]);
    const bobHears = bob.page.evaluate(firstVoiceAt, ['alice', VOICE_RMS]);
    const aliceHears = alice.page.evaluate(firstVoiceAt, ['bob', VOICE_RMS]);
    const clickedAt = await bob.page.evaluate(() => {
      const at = performance.timeOrigin + performance.now();
      document.getElementById('ch-voice-join').click();
      return at;
    });
    clickerHears.push((await bobHears) - clickedAt);
    otherHears.push((await aliceHears) - clickedAt);
    // Bob's chain may still be finding its first voice when Alice already hears it: wait for its mark.
    await bob.page.waitForFunction(() => 'chainVoice' in window.__timeline.marks).catch(() => {});
    clickerSteps.push({ ...(await timelineSince(bob, clickedAt)), remoteVoice: clickerHears.at(-1) });
    otherSteps.push({ ...(await timelineSince(alice, clickedAt)), remoteVoice: otherHears.at(-1) });
    await bob.page.click('#end-btn');
    await alice.page.waitForFunction(() => ![...document.querySelectorAll('audio')].some((a) => a.dataset.peer === 'bob'));
  }
  await alice.context.close();
  await bob.context.close();
  console.log(`two members, click to first remote audio energy (RMS > ${VOICE_RMS}):`);
  console.log(`  the member who clicked hears the other:   ${fmt(clickerHears)}`);
  console.log(`  the member in the call hears the newcomer: ${fmt(otherHears)}`);
  console.log(`  floor (bare connections in one page):      ${fmt(floor)}`);
  console.log(`  ratio to the floor: ${(median(clickerHears) / median(floor)).toFixed(2)} / ${(median(otherHears) / median(floor)).toFixed(2)}; target: 2.0 or less both ways`);
  console.log('where the time goes (median ms after the click):');
  printTimeline('the member who clicked', clickerSteps, median);
  printTimeline('the member in the call', otherSteps, median);

  // ---- 2. the mesh ------------------------------------------------------------
  // Drawing is switched off: six members' pulsing tiles on one machine cost
  // as much as their audio, which a member's own machine would not share.
  const members = [];
  for (const name of MESH) {
    const m = await openCallMember(browser, service, name, { initScripts: [withoutAnimations] });
    await m.page.click('#btn-server');
    members.push(m);
  }
  const meshTimes = [];
  let meshFailure = null;
  for (let i = 0; i < meshRuns; i++) {
    const start = Date.now() + 1000;
    const clicks = await Promise.all(members.map((m) => clickJoinAt(m, start + Math.floor(Math.random() * 1000))));
    const lastClick = Math.max(...clicks);
    try {
      await Promise.all(members.map((m) => waitConnectedTo(m, MESH.filter((n) => n !== m.name), MESH_LIMIT_MS)));
    } catch {
      const connected = await Promise.all(members.map(async (m) => (await mediaSummary(m.page)).connectedPeers.length));
      meshFailure = `run ${i + 1}: no full mesh within ${MESH_LIMIT_MS / 1000} s; connected peers per member: ${connected.join(', ')}`;
      break;
    }
    meshTimes.push(Date.now() - lastClick);
    for (const m of members) await m.page.evaluate(() => document.getElementById('end-btn').click());
    for (const m of members) await m.page.waitForFunction(() => document.getElementById('voice-bar').style.display === 'none');
    for (const m of members) {
      const s = await mediaSummary(m.page);
      if (s.openPeers.length || s.liveCaptureTracks) throw new Error(`${m.name} did not leave cleanly: ${JSON.stringify(s)}`);
    }
    // the others see every leave before the next round starts
    await Promise.all(members.map((m) => m.page.waitForFunction(() => document.getElementById('channel-list').children.length === 0)));
  }
  console.log(`${MESH.length} members clicking within one second, last click to full mesh (${(MESH.length * (MESH.length - 1)) / 2} connections connected):`);
  if (meshTimes.length) console.log(`  ${fmt(meshTimes)}; target: within 5000 ms`);
  if (meshFailure) console.log(`  ${meshFailure}`);
} finally {
  console.log(`load average ${loadAtStart} at the start, ${load()} at the end (2 cores)`);
  await browser.close();
  await service.stop();
  fixture.cleanup();
}
