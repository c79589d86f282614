// Where a call's start spends its time, seen from outside the page: an init
// script (installed by the bench, never shipped) wraps the platform objects
// the page uses and stamps the first moment of each step after `reset()`.
// The page itself carries no bench code.

/** The steps in the order they are printed; each is stamped once per join. */
export const STEPS = [
  ['capture', 'capture opened (getUserMedia resolved)'],
  ['contextRunning', 'processing context running'],
  ['modulesAdded', 'worklet modules added (both)'],
  ['moduleBytes', 'RNNoise module bytes read'],
  ['chainBuilt', 'chain built (destination node created)'],
  ['devices', 'device lists loaded (enumerateDevices)'],
  ['joinSent', 'join-channel sent'],
  ['membersReceived', 'channel-members received'],
  ['joinedReceived', 'channel-joined received'],
  ['offerSent', 'first offer sent'],
  ['offerReceived', 'first offer received'],
  ['answerSent', 'answer sent'],
  ['answerReceived', 'answer received'],
  ['iceConnected', 'ICE connected'],
  ['connected', 'connection connected'],
  ['chainVoice', 'own chain output carries voice (RNNoise created, gate open)'],
  ['remoteVoice', 'first remote audio energy'],
];

/**
 * Init script: runs in every page of the app origin before its scripts.
 * `window.__timeline.marks` maps a step to its wall-clock time in ms
 * (performance.timeOrigin based, comparable across the pages of one machine).
 */
export function callTimeline([appOrigin, voiceRms]) {
  if (location.origin !== appOrigin) return;
  const now = () => performance.timeOrigin + performance.now();
  const tl = { marks: {}, reset() { tl.marks = {}; } };
  window.__timeline = tl;
  const mark = (step) => {
    if (!(step in tl.marks)) tl.marks[step] = now();
  };

  const md = navigator.mediaDevices;
  const gum = md.getUserMedia.bind(md);
  md.getUserMedia = async (c) => {
    const s = await gum(c);
    mark('capture');
    return s;
  };
  const enumerate = md.enumerateDevices.bind(md);
  md.enumerateDevices = async () => {
    const d = await enumerate();
    mark('devices');
    return d;
  };

  // The processing context is the one made at a fixed 48 kHz.
  const processing = new WeakSet();
  const NativeContext = window.AudioContext;
  window.AudioContext = class extends NativeContext {
    constructor(options, ...rest) {
      super(options, ...rest);
      if (options?.sampleRate === 48000) processing.add(this);
    }
  };
  const resume = NativeContext.prototype.resume;
  NativeContext.prototype.resume = function (...a) {
    const r = resume.apply(this, a);
    if (processing.has(this)) r.then(() => mark('contextRunning'), () => {});
    return r;
  };
  const addModule = AudioWorklet.prototype.addModule;
  const added = new WeakMap();
  AudioWorklet.prototype.addModule = function (url, ...a) {
    const r = addModule.call(this, url, ...a);
    r.then(() => {
      const n = (added.get(this) ?? 0) + 1;
      added.set(this, n);
      if (n === 2) mark('modulesAdded');
    }, () => {});
    return r;
  };
  const arrayBuffer = Response.prototype.arrayBuffer;
  Response.prototype.arrayBuffer = function (...a) {
    const r = arrayBuffer.apply(this, a);
    if (/\.wasm$/.test(new URL(this.url, location.href).pathname)) r.then(() => mark('moduleBytes'), () => {});
    return r;
  };

  // The chain's output: stamped when built, and listened to until it first
  // carries voice, in a context of its own that the page never sees. The
  // context is made once, ahead of any join, and only resumed on one: making
  // a context costs the page's thread tens of milliseconds, which would
  // otherwise land on the very path being measured.
  const meter = new NativeContext({ latencyHint: 'playback' });
  meter.suspend();
  const NativeDestination = window.MediaStreamAudioDestinationNode;
  window.MediaStreamAudioDestinationNode = class extends NativeDestination {
    constructor(ctx, ...rest) {
      super(ctx, ...rest);
      if (!processing.has(ctx)) return;
      mark('chainBuilt');
      const stream = this.stream;
      // Set up after the page's own step, so the meter does not sit on its path.
      setTimeout(() => meterUntilVoice(stream), 0);
    }
  };
  function meterUntilVoice(stream) {
    const analyser = new AnalyserNode(meter, { fftSize: 512 });
    const source = new MediaStreamAudioSourceNode(meter, { mediaStream: stream });
    source.connect(analyser);
    meter.resume();
    const buf = new Float32Array(512);
    const stop = () => {
      clearInterval(timer);
      source.disconnect();
      meter.suspend();
    };
    const timer = setInterval(() => {
      if (stream.getAudioTracks()[0]?.readyState !== 'live') {
        stop();
        return;
      }
      analyser.getFloatTimeDomainData(buf);
      let sum = 0;
      for (const x of buf) sum += x * x;
      if (Math.sqrt(sum / buf.length) > voiceRms) {
        mark('chainVoice');
        stop();
      }
    }, 5);
  }

  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    const r = send.call(this, data);
    try {
      const m = JSON.parse(data);
      if (m.type === 'join-channel') mark('joinSent');
      if (m.type === 'sdp' && m.sdp?.type === 'offer') mark('offerSent');
      if (m.type === 'sdp' && m.sdp?.type === 'answer') mark('answerSent');
    } catch {
      // not a signaling frame
    }
    return r;
  };
  const NativeSocket = window.WebSocket;
  window.WebSocket = class extends NativeSocket {
    constructor(...args) {
      super(...args);
      // Added before the page sets onmessage, so this sees a frame first.
      this.addEventListener('message', (e) => {
        try {
          const m = JSON.parse(e.data);
          if (m.type === 'channel-members') mark('membersReceived');
          if (m.type === 'channel-joined') mark('joinedReceived');
          if (m.type === 'sdp' && m.sdp?.type === 'offer') mark('offerReceived');
          if (m.type === 'sdp' && m.sdp?.type === 'answer') mark('answerReceived');
        } catch {
          // not a signaling frame
        }
      });
    }
  };

  const NativePC = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends NativePC {
    constructor(...args) {
      super(...args);
      this.addEventListener('iceconnectionstatechange', () => {
        if (this.iceConnectionState === 'connected') mark('iceConnected');
      });
      this.addEventListener('connectionstatechange', () => {
        if (this.connectionState === 'connected') mark('connected');
      });
    }
  };
}

/** Clears the marks of every member's page. */
export async function resetTimelines(members) {
  await Promise.all(members.map((m) => m.page.evaluate(() => window.__timeline.reset())));
}

/** The member's marks, as ms after `t0`. */
export async function timelineSince(member, t0) {
  const marks = await member.page.evaluate(() => window.__timeline.marks);
  return Object.fromEntries(Object.entries(marks).map(([k, v]) => [k, v - t0]));
}

/** Prints one member's table: the median ms after the click of each step stamped in most runs. */
export function printTimeline(title, runs, median) {
  console.log(`  ${title}:`);
  for (const [step, label] of STEPS) {
    const xs = runs.map((r) => r[step]).filter((x) => x !== undefined);
    if (xs.length === 0) continue;
    console.log(`    ${label.padEnd(62)} ${String(Math.round(median(xs))).padStart(5)} ms${xs.length < runs.length ? ` (in ${xs.length} of ${runs.length} runs)` : ''}`);
  }
}
