// Shared pieces of the call browser tests: members with a fake microphone
// that speaks, a probe that watches what the page does with the platform's
// media objects (captures, peer connections, audio elements), and in-page
// energy measurement of the streams a member receives.
import { execFileSync } from 'node:child_process';
import { after, before } from 'node:test';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchAudioBrowser } from './audio-support.js';
import { buildSettings } from './harness.js';
import { openMember, signIn, startLocalService, useBrowserSuite, waitOnline } from './session-fixture.js';

export { startLocalService, signIn, waitOnline };

/**
 * A continuous speech recording (48 kHz mono, no silence at either end) for
 * the fake microphone, which plays it in a loop. Speech, because the
 * noise suppressor passes voices and removes steady tones and noise.
 * @returns {{file: string, cleanup: () => void}}
 */
export function makeSpeechFixture() {
  const dir = mkdtempSync(join(tmpdir(), 'ulmaren-calls-'));
  const raw = join(dir, 'raw.wav');
  const file = join(dir, 'talk.wav');
  execFileSync('espeak-ng', ['-v', 'ru', '-s', '170', '-g', '1', '-w', raw, 'раз два три четыре пять шесть семь восемь девять десять одиннадцать двенадцать']);
  // Trim the leading and trailing silence so the loop has no long pause.
  execFileSync('sox', ['-R', raw, '-r', '48000', '-c', '1', '-b', '16', file, 'silence', '1', '0.01', '1%', 'reverse', 'silence', '1', '0.01', '1%', 'reverse', 'norm', '-3']);
  return { file, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

/** Chromium for call tests: every member's fake microphone plays `fakeAudioFile`. */
export function launchCallBrowser(fakeAudioFile) {
  return launchAudioBrowser({ fakeAudioFile });
}

/**
 * The set-up and tear-down of a call test file: the speech recording, the
 * local service with these logins (password "pw") and a browser whose fake
 * microphone plays the recording. Handles as with `useBrowserSuite`; besides,
 * `suite.openCallMember(login, options)` opens a member as `openCallMember`
 * does and `suite.openCall(logins)` opens these members with the service's
 * logs cleared first, has each join the voice channel by click in turn and
 * waits until every one is connected to all the others. Their contexts are
 * closed once the test has ended.
 * @param {string[]} logins
 */
export function useCallSuite(logins) {
  let fixture = null;
  before(() => {
    fixture = makeSpeechFixture();
  });
  const suite = useBrowserSuite(
    logins.map((login) => ({ login, password: 'pw' })),
    { launch: () => launchCallBrowser(fixture.file) },
  );
  after(() => fixture?.cleanup());
  suite.openCallMember = async (login, options) =>
    suite.closeAfterTest(await openCallMember(suite.browser, suite.service, login, options));
  suite.openCall = async (callers) => {
    suite.service.clearLogs();
    const members = [];
    for (const login of callers) members.push(await suite.openCallMember(login));
    for (const member of members) await joinByClick(member);
    for (const member of members) await waitConnectedTo(member, members.filter((m) => m !== member).map((m) => m.name));
    return members;
  };
  return suite;
}

// Runs in every page of the app origin before its scripts. Records the
// captures the page opens, its peer connections (with the peer each one
// talks to, learnt from the descriptions it sends) and rollbacks; can refuse
// the microphone, keep its prompt open, hold back or fail the completion of a
// track replacement, and can hold a peer's offer back until the page has sent
// its own, which makes two members' offers cross deterministically.
function mediaProbe(appOrigin) {
  if (location.origin !== appOrigin) return;
  const probe = {
    captures: [], // {constraints, stream}
    pendingCaptures: 0,
    refusedCaptures: 0,
    refuseMicrophone: false,
    pcs: [], // {pc, peer, config, rollbacks}
    holdCrossingOffers: false,
    offersSentTo: new Set(),
    heldOffers: [], // {from, deliver}
    sinkCalls: [],
    captureHold: null, // while set, captures wait for it, as behind an open prompt
    replaceHold: null, // while set, replaceTrack completes only once it is released
    failReplaceFor: new Set(), // peers whose replaceTrack rejects
    replaceCalls: [], // {peer, settled}
  };
  window.__media = probe;
  const gate = () => {
    let release;
    const promise = new Promise((r) => {
      release = r;
    });
    return { promise, release };
  };
  probe.holdCaptures = () => {
    probe.captureHold = gate();
  };
  probe.releaseCaptures = () => {
    probe.captureHold?.release();
    probe.captureHold = null;
  };
  probe.holdReplacements = () => {
    probe.replaceHold = gate();
  };
  probe.releaseReplacements = () => {
    probe.replaceHold?.release();
    probe.replaceHold = null;
  };

  const md = navigator.mediaDevices;
  const gum = md.getUserMedia.bind(md);
  md.getUserMedia = async (constraints) => {
    if (probe.refuseMicrophone) {
      probe.refusedCaptures += 1;
      throw new DOMException('Permission denied', 'NotAllowedError');
    }
    probe.pendingCaptures += 1;
    try {
      if (probe.captureHold) await probe.captureHold.promise;
      const stream = await gum(constraints);
      probe.captures.push({ constraints: JSON.parse(JSON.stringify(constraints)), stream });
      return stream;
    } finally {
      probe.pendingCaptures -= 1;
    }
  };

  const NativePC = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends NativePC {
    constructor(config, ...rest) {
      super(config, ...rest);
      const entry = { pc: this, peer: null, config: JSON.parse(JSON.stringify(config ?? null)), rollbacks: 0, events: [] };
      probe.pcs.push(entry);
      // A timeline per connection, for failure messages.
      const t0 = performance.now();
      const note = (what) => entry.events.push(`${Math.round(performance.now() - t0)} ${what}`);
      this.addEventListener('signalingstatechange', () => note(`signaling ${this.signalingState}`));
      this.addEventListener('icegatheringstatechange', () => note(`gathering ${this.iceGatheringState}`));
      this.addEventListener('icecandidate', (e) => note(e.candidate ? `candidate ${e.candidate.address}` : 'candidates done'));
      this.addEventListener('connectionstatechange', () => note(`connection ${this.connectionState}`));
      this.addEventListener('negotiationneeded', () => note('negotiationneeded'));
    }
  };
  const traced = (method) => {
    const original = NativePC.prototype[method];
    NativePC.prototype[method] = function (desc, ...rest) {
      const entry = probe.pcs.find((e) => e.pc === this);
      if (entry && desc && desc.type === 'rollback') entry.rollbacks += 1;
      const t = desc && typeof desc === 'object' ? desc.type : typeof desc;
      entry?.events.push(`${method}(${t}) in ${this.signalingState}`);
      const result = original.call(this, desc, ...rest);
      result.then(
        () => entry?.events.push(`${method}(${t}) done`),
        (err) => entry?.events.push(`${method}(${t}) failed: ${err.name}`),
      );
      return result;
    };
  };
  // The replacement itself starts at once, on the connection as it is now;
  // only its completion waits for the hold, as a slow one would.
  const nativeReplace = RTCRtpSender.prototype.replaceTrack;
  RTCRtpSender.prototype.replaceTrack = async function (track) {
    const entry = probe.pcs.find((e) => e.pc.getSenders().includes(this));
    const call = { peer: entry?.peer ?? null, settled: false };
    probe.replaceCalls.push(call);
    try {
      const fail = probe.failReplaceFor.has(call.peer);
      const done = fail ? null : nativeReplace.call(this, track);
      if (probe.replaceHold) await probe.replaceHold.promise;
      if (fail) throw new DOMException('replaceTrack failed on purpose', 'InvalidStateError');
      await done;
    } finally {
      call.settled = true;
    }
  };

  traced('setLocalDescription');
  traced('setRemoteDescription');
  traced('addIceCandidate');

  const nativeSend = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    let msg = null;
    try {
      msg = JSON.parse(data);
    } catch {
      // not ours to read
    }
    const result = nativeSend.call(this, data);
    if (msg && msg.type === 'sdp' && msg.sdp) {
      const entry = probe.pcs.find((e) => e.pc.localDescription && e.pc.localDescription.sdp === msg.sdp.sdp);
      if (entry && entry.peer === null) entry.peer = msg.to;
      if (msg.sdp.type === 'offer') {
        probe.offersSentTo.add(msg.to);
        // Released on the next task; what that peer sends until then is held
        // behind its offer too, so nothing it sent later overtakes the offer.
        setTimeout(() => {
          const release = probe.heldOffers.filter((h) => h.from === msg.to);
          probe.heldOffers = probe.heldOffers.filter((h) => h.from !== msg.to);
          release.forEach((h) => h.deliver());
        }, 0);
      }
    }
    return result;
  };
  // The accessor lives on the native prototype, under any subclass a probe put in place.
  let handlerProp;
  for (let proto = WebSocket.prototype; proto && !handlerProp; proto = Object.getPrototypeOf(proto)) {
    handlerProp = Object.getOwnPropertyDescriptor(proto, 'onmessage');
  }
  Object.defineProperty(WebSocket.prototype, 'onmessage', {
    configurable: true,
    get() {
      return handlerProp.get.call(this);
    },
    set(fn) {
      if (typeof fn !== 'function') return handlerProp.set.call(this, fn);
      const wrapped = (event) => {
        if (probe.holdCrossingOffers) {
          let msg = null;
          try {
            msg = JSON.parse(event.data);
          } catch {
            // delivered as it is
          }
          // An offer is held, and everything its sender sends after it, in order.
          const holding = msg && probe.heldOffers.some((h) => h.from === msg.from);
          if (msg && (holding || (msg.type === 'sdp' && msg.sdp?.type === 'offer' && !probe.offersSentTo.has(msg.from)))) {
            probe.heldOffers.push({ from: msg.from, deliver: () => fn.call(this, event) });
            return undefined;
          }
        }
        return fn.call(this, event);
      };
      return handlerProp.set.call(this, wrapped);
    },
  });

  // Speaking detectors are the contexts with a 128-point analyser. Each
  // analyser's entry keeps the nodes that feed it: one that is fed and whose
  // context is open still measures.
  probe.analysers = [];
  const analyserEntry = new WeakMap();
  const NativeAnalyser = window.AnalyserNode;
  window.AnalyserNode = class extends NativeAnalyser {
    constructor(ctx, options, ...rest) {
      super(ctx, options, ...rest);
      const entry = { ctx, fftSize: this.fftSize, sources: new Set() };
      analyserEntry.set(this, entry);
      probe.analysers.push(entry);
    }
  };
  const nativeConnect = AudioNode.prototype.connect;
  AudioNode.prototype.connect = function (destination, ...rest) {
    const result = nativeConnect.call(this, destination, ...rest);
    analyserEntry.get(destination)?.sources.add(this);
    return result;
  };
  const nativeDisconnect = AudioNode.prototype.disconnect;
  AudioNode.prototype.disconnect = function (...args) {
    const result = nativeDisconnect.apply(this, args);
    if (args[0] instanceof AudioNode) analyserEntry.get(args[0])?.sources.delete(this);
    else for (const entry of probe.analysers) entry.sources.delete(this);
    return result;
  };
  probe.measuring = (fftSize) => probe.analysers.filter((a) => a.fftSize === fftSize && a.ctx.state !== 'closed' && a.sources.size > 0);

  // Every audio context the page creates.
  probe.contexts = [];
  const NativeContext = window.AudioContext;
  window.AudioContext = class extends NativeContext {
    constructor(...args) {
      super(...args);
      probe.contexts.push(this);
    }
  };

  // Sound cues are oscillators; their frequencies tell which cue played (280 mute, 420 unmute).
  probe.tones = [];
  const NativeOscillator = window.OscillatorNode;
  window.OscillatorNode = class extends NativeOscillator {
    constructor(ctx, options, ...rest) {
      super(ctx, options, ...rest);
      probe.tones.push(options?.frequency ?? null);
    }
  };

  const setSink = HTMLMediaElement.prototype.setSinkId;
  if (setSink) {
    HTMLMediaElement.prototype.setSinkId = function (id) {
      probe.sinkCalls.push({ element: this.id, id });
      return setSink.call(this, id);
    };
  }

  // --- read-outs for the tests -------------------------------------------
  const live = (t) => t.readyState === 'live';
  probe.summary = () => ({
    captures: probe.captures.length,
    pendingCaptures: probe.pendingCaptures,
    liveCaptureTracks: probe.captures.flatMap((c) => c.stream.getTracks()).filter(live).length,
    openPeers: probe.pcs.filter((e) => e.pc.signalingState !== 'closed').map((e) => e.peer).sort(),
    connectedPeers: probe.pcs
      .filter((e) => e.pc.signalingState !== 'closed' && e.pc.connectionState === 'connected')
      .map((e) => e.peer)
      .sort(),
    detectors: probe.analysers.filter((a) => a.fftSize === 128 && a.ctx.state !== 'closed').length,
    inCall: document.getElementById('voice-bar').style.display !== 'none',
    audioElements: [...document.querySelectorAll('audio')].map((a) => ({ id: a.id, peer: a.dataset.peer, muted: a.muted, volume: a.volume, sinkId: a.sinkId })),
  });
  /** True when every open connection's microphone sender carries a live track. */
  probe.sendersLive = () =>
    probe.pcs
      .filter((e) => e.pc.signalingState !== 'closed')
      .every((e) => {
        const s = e.pc.getSenders().find((x) => x.track && x.track.kind === 'audio');
        return Boolean(s && s.track.readyState === 'live');
      });
  /** Adds a second audio stream (a tone) to the open connection with `peer`, as a screen's sound would come. */
  probe.addSecondStream = (peer) => {
    const entry = probe.pcs.find((e) => e.peer === peer && e.pc.signalingState !== 'closed');
    const ctx = new AudioContext({ latencyHint: 'playback' });
    const osc = new OscillatorNode(ctx, { frequency: 440 });
    const dest = new MediaStreamAudioDestinationNode(ctx);
    osc.connect(dest);
    osc.start();
    const stream = dest.stream;
    entry.pc.addTrack(stream.getAudioTracks()[0], stream);
    return stream.id;
  };
  /** The largest RMS of the member's own microphone and of what it sends, over `ms` (diagnostics). */
  probe.sendEnergy = async (ms = 600) => {
    const capture = probe.captures.at(-1)?.stream;
    const sender = probe.pcs
      .filter((e) => e.pc.signalingState !== 'closed')
      .map((e) => e.pc.getSenders().find((x) => x.track && x.track.kind === 'audio'))[0];
    const streams = { raw: capture, sent: sender ? new MediaStream([sender.track]) : null };
    const ctx = new AudioContext({ latencyHint: 'playback' });
    await ctx.resume();
    const meters = Object.entries(streams)
      .filter(([, st]) => st)
      .map(([k, st]) => {
        const analyser = new AnalyserNode(ctx, { fftSize: 2048 });
        new MediaStreamAudioSourceNode(ctx, { mediaStream: st }).connect(analyser);
        return { k, analyser, buf: new Float32Array(2048), max: 0 };
      });
    const end = performance.now() + ms;
    while (performance.now() < end) {
      await new Promise((r) => setTimeout(r, 25));
      for (const m of meters) {
        m.analyser.getFloatTimeDomainData(m.buf);
        let sum = 0;
        for (const x of m.buf) sum += x * x;
        m.max = Math.max(m.max, Math.sqrt(sum / m.buf.length));
      }
    }
    await ctx.close();
    return Object.fromEntries(meters.map((m) => [m.k, m.max]));
  };
  /**
   * The largest RMS of each of the user's audio elements' streams over `ms`,
   * by element id, measured with an analyser on the receiving side.
   */
  probe.energy = async (peer, ms = 600) => {
    const els = [...document.querySelectorAll('audio')].filter((a) => a.dataset.peer === peer && a.srcObject);
    const ctx = new AudioContext({ latencyHint: 'playback' });
    await ctx.resume();
    const meters = els.map((el) => {
      const analyser = new AnalyserNode(ctx, { fftSize: 2048 });
      new MediaStreamAudioSourceNode(ctx, { mediaStream: el.srcObject }).connect(analyser);
      return { id: el.id, analyser, buf: new Float32Array(2048), max: 0 };
    });
    const end = performance.now() + ms;
    while (performance.now() < end) {
      await new Promise((r) => setTimeout(r, 25));
      for (const m of meters) {
        m.analyser.getFloatTimeDomainData(m.buf);
        let sum = 0;
        for (const s of m.buf) sum += s * s;
        m.max = Math.max(m.max, Math.sqrt(sum / m.buf.length));
      }
    }
    await ctx.close();
    return Object.fromEntries(meters.map((m) => [m.id, m.max]));
  };
}

/**
 * Upper bound of every wait for the call to get somewhere. Generous: a test
 * waits for conditions, and on a busy two-core machine a join with the
 * suppressor's module loading can take seconds.
 */
export const WAIT_MS = 60000;

/** The member's console lines (latest `n`), for failure messages. */
export function recentLogs(member, n = 40) {
  return member.logs.filter((l) => !/Mixed Content|status of 404/.test(l)).slice(-n).join('\n');
}

/** Energy above this is voice; the gate's closed output and silence stay far below. */
export const VOICE_RMS = 0.01;
export const SILENCE_RMS = 0.001;

/**
 * A member in its own browser context, signed in and online, with the media
 * probe installed. `storage` is put into local storage before signing in
 * (settings such as ur_ptt are read when the main screen is shown);
 * `initScripts` run in the page before its own script; `prepare(context)`
 * runs before signing in (e.g. to route the service's replies).
 */
export async function openCallMember(browser, service, login, { password = 'pw', storage = {}, initScripts = [], prepare = async () => {} } = {}) {
  const { context, page } = await openMember(browser);
  await prepare(context);
  await context.addInitScript(mediaProbe, buildSettings().appOrigin);
  for (const script of initScripts) await context.addInitScript(script);
  await page.reload({ waitUntil: 'load' });
  if (Object.keys(storage).length > 0) {
    await page.evaluate((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  context.setDefaultTimeout(WAIT_MS);
  const logs = [];
  const t0 = Date.now();
  page.on('console', (m) => logs.push(`${Date.now() - t0} ${m.type()} ${m.text()}`));
  await signIn(page, login, password);
  await waitOnline(page, WAIT_MS);
  return { context, page, name: login, logs };
}

export function mediaSummary(page) {
  return page.evaluate(() => window.__media.summary());
}

/** Clicks the voice-channel row and waits until the page is in the call. */
export async function joinByClick(member, timeout = WAIT_MS) {
  // The channel row is in the server pane, which the home view hides.
  if (!(await member.page.isVisible('#ch-voice-join'))) await member.page.click('#btn-server');
  await member.page.click('#ch-voice-join');
  await waitInCall(member, timeout);
}

export async function waitInCall(member, timeout = WAIT_MS) {
  try {
    await member.page.waitForFunction(
      (me) => document.getElementById('voice-bar').style.display !== 'none' && document.getElementById(`pt-${me}`) !== null,
      member.name,
      { timeout },
    );
  } catch (err) {
    throw new Error(`${member.name} did not enter the call: ${err.message}\n${recentLogs(member)}`);
  }
}

/** Waits until the member's open connections are exactly to `peers`, all connected. */
export async function waitConnectedTo(member, peers, timeout = WAIT_MS) {
  const want = [...peers].sort();
  try {
    await member.page.waitForFunction(
      (w) => {
        const s = window.__media.summary();
        return JSON.stringify(s.openPeers) === JSON.stringify(w) && JSON.stringify(s.connectedPeers) === JSON.stringify(w);
      },
      want,
      { timeout, polling: 100 },
    );
  } catch (err) {
    const detail = await member.page.evaluate(() =>
      window.__media.pcs.map((e) => `${e.peer} ${e.pc.signalingState}/${e.pc.connectionState}: ${e.events.join(' | ')}`).join('\n'),
    );
    throw new Error(`${member.name} not connected to exactly ${want.join(', ')}: ${err.message}\n${detail}\n${recentLogs(member)}`);
  }
}

/** Energy of each of the user's audio elements on the member's page, by element id. */
export function energy(member, peer, ms) {
  return member.page.evaluate(([p, m]) => window.__media.energy(p, m), [peer, ms]);
}

/** Polls the energy of the user's streams on the member's page until `ok(values)` holds. */
export async function waitEnergy(member, peer, ok, { timeout = WAIT_MS / 2, ms = 500, what = 'energy' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await energy(member, peer, ms);
    if (ok(Object.values(last))) return last;
  }
  throw new Error(`timed out waiting for ${what} of ${peer} at ${member.name}: ${JSON.stringify(last)}`);
}

async function withSenderDetail(promise, speaker) {
  try {
    return await promise;
  } catch (err) {
    let detail = '';
    try {
      detail = ` (at ${speaker.name}: ${JSON.stringify(await speaker.page.evaluate(() => window.__media.sendEnergy(600)))})\n${recentLogs(speaker, 15)}`;
    } catch {
      // the speaker's page is gone
    }
    throw new Error(err.message + detail);
  }
}

/** Waits until every audio element of `speaker` on the listener's page carries voice. */
export const hears = (listener, speaker, opts) =>
  withSenderDetail(
    waitEnergy(listener, speaker.name, (v) => v.length > 0 && v.every((x) => x > VOICE_RMS), { what: 'voice', ...opts }),
    speaker,
  );
/** `first` and then `second` join by clicking; both are connected to each other and each hears the other. */
export async function joinAndHearEachOther(first, second) {
  await joinByClick(first);
  await joinByClick(second);
  await waitConnectedTo(first, [second.name]);
  await waitConnectedTo(second, [first.name]);
  await hears(first, second);
  await hears(second, first);
}
/** Waits until every audio element of `speaker` on the listener's page is silent. */
export const hearsSilence = (listener, speaker, opts) =>
  withSenderDetail(
    waitEnergy(listener, speaker.name, (v) => v.length > 0 && v.every((x) => x < SILENCE_RMS), { what: 'silence', ...opts }),
    speaker,
  );

/**
 * An init script that switches off CSS animations and transitions. Speaking
 * tiles pulse without end, and drawing that for many members on one machine
 * costs as much CPU as their audio; the load tests measure the calls, not
 * the drawing.
 */
export function withoutAnimations() {
  document.addEventListener('DOMContentLoaded', () => {
    const style = document.createElement('style');
    style.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; }';
    document.head.appendChild(style);
  });
}

/**
 * Clicks the voice channel on the member's page at the wall-clock moment `at`
 * (the page's own timer, so several members' clicks are spread by their
 * moments rather than by the driver's round trips); resolves to when it clicked.
 */
export function clickJoinAt(member, at) {
  return member.page.evaluate(
    (when) =>
      new Promise((resolve) =>
        setTimeout(() => {
          const now = Date.now();
          document.getElementById('ch-voice-join').click();
          resolve(now);
        }, Math.max(0, when - Date.now())),
      ),
    at,
  );
}

/**
 * Checks every member at once for the energy of every other member's audio;
 * resolves to the list of listener→speaker pairs still not heard when `timeout` ends.
 */
export async function unheardPairs(members, { timeout = WAIT_MS } = {}) {
  const end = Date.now() + timeout;
  let missing = [];
  do {
    missing = [];
    await Promise.all(
      members.map(async (m) => {
        const others = members.filter((o) => o !== m).map((o) => o.name);
        const levels = await m.page.evaluate((names) => Promise.all(names.map((n) => window.__media.energy(n, 700))), others);
        others.forEach((n, i) => {
          const v = Object.values(levels[i]);
          if (!(v.length > 0 && v.every((x) => x > VOICE_RMS))) missing.push(`${m.name}<-${n}`);
        });
      }),
    );
  } while (missing.length > 0 && Date.now() < end);
  return missing;
}

/** Polls `fn` (async, in Node) until it returns a truthy value. */
export async function until(fn, { timeout = WAIT_MS, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

/** Which of the tile's two icons show: {mute, deaf}, or null when the tile is missing. */
export function tileIcons(page, user) {
  return page.evaluate((u) => {
    const tile = [...document.getElementById('participant-grid').children].find((c) => c.id === `pt-${u}`);
    if (!tile) return null;
    const shown = (cls) => tile.querySelector(cls).style.display !== 'none';
    return { mute: shown('.pt-mute-icon'), deaf: shown('.pt-deaf-icon') };
  }, user);
}

/** What the page shows of the call: voice bar, controls, status, view, members, flag. */
export function callView(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      voiceBar: $('voice-bar').style.display !== 'none',
      footerMute: $('footer-mute-btn').style.display !== 'none',
      status: $('conn-status-text').textContent,
      view: ['home', 'chat', 'server', 'voice'].find((v) => $(`view-${v}`).style.display !== 'none'),
      rowActive: $('ch-voice-join').classList.contains('active'),
      muteBtnMuted: $('mute-btn').classList.contains('vc-muted'),
      footerMuted: $('footer-mute-btn').classList.contains('muted'),
      deafenBtnOn: $('deafen-btn').classList.contains('vc-muted'),
      muteLabel: $('mute-label').textContent,
      members: [...$('channel-list').children].map((c) => c.id),
      tiles: [...$('participant-grid').children].map((c) => c.id),
      count: $('channel-count').textContent,
      emptyHint: $('channel-empty').style.display !== 'none',
      inChannelFlag: localStorage.getItem('ur_in_channel'),
    };
  });
}

/** Messages of one type the service received from the user, e.g. sent(service, 'anna', 'sdp'). */
export function sent(service, user, type, filter = () => true) {
  return service.sentBy(user, type).filter(filter);
}
