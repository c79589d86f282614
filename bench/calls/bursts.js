// The burst method of the mouth-to-ear benchmarks: a fake microphone plays a
// train of short bursts (5 ms of 1 kHz every second); each burst's onset is
// found to the sample on a tapped stream, mapped onto the machine's wall
// clock, and paired with its copy on another tapped stream.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// Longer than any delay a run may meet, so that each burst pairs with its
// own copy: on a loaded machine the receiver's jitter buffer grows past
// 300 ms, and with bursts every 500 ms a copy then met the next burst.
export const BURST_PERIOD_MS = 1000;

/** A one-period WAV (the burst at its start, then silence) that the fake device loops. */
export function makeBurstTrain() {
  const dir = mkdtempSync(join(tmpdir(), 'ulmaren-m2e-'));
  const file = join(dir, 'bursts.wav');
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', file, 'synth', '0.005', 'sine', '1000', 'gain', '-3', 'pad', '0', `${(BURST_PERIOD_MS - 5) / 1000}`]);
  return { file, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

// In a page: taps `stream` (a ScriptProcessor: worklet modules would need the
// app origin to serve them) and keeps its samples with the wall-clock time
// of the first one. Returns the tap's id in window.__taps.
export function startTap(getStream) {
  const stream = getStream();
  const ctx = new AudioContext({ sampleRate: 48000 });
  const source = new MediaStreamAudioSourceNode(ctx, { mediaStream: stream });
  const proc = ctx.createScriptProcessor(1024, 1, 1);
  const silent = new GainNode(ctx, { gain: 0 });
  // Each block keeps its own time: on a loaded machine blocks are skipped.
  const tap = { ctx, chunks: [], offsets: [] };
  proc.onaudioprocess = (e) => {
    tap.chunks.push({ time: e.playbackTime, samples: new Float32Array(e.inputBuffer.getChannelData(0)) });
  };
  source.connect(proc).connect(silent).connect(ctx.destination);
  // The context's clock against the wall clock, sampled all along: the median
  // offset maps a context time onto wall-clock milliseconds.
  tap.timer = setInterval(() => {
    const ts = ctx.getOutputTimestamp();
    if (ts.performanceTime > 0) tap.offsets.push(performance.timeOrigin + ts.performanceTime - ts.contextTime * 1000);
  }, 50);
  window.__taps ??= [];
  window.__taps.push(tap);
  ctx.resume();
  return window.__taps.length - 1;
}

// In a page: stops a tap and returns the wall-clock times of the onsets it
// saw: the first sample above a fifth of the loudest one after at least
// 200 ms below that level.
export async function stopTap(id) {
  const tap = window.__taps[id];
  clearInterval(tap.timer);
  await tap.ctx.close();
  let peak = 0;
  for (const c of tap.chunks) for (const v of c.samples) peak = Math.max(peak, Math.abs(v));
  const offsets = [...tap.offsets].sort((a, b) => a - b);
  const offset = offsets[offsets.length >> 1];
  const level = peak / 5;
  const onsets = [];
  let lastLoud = -Infinity;
  for (const c of tap.chunks) {
    for (let i = 0; i < c.samples.length; i++) {
      if (Math.abs(c.samples[i]) <= level) continue;
      const t = c.time + i / 48000;
      if (t - lastLoud >= 0.2) onsets.push(offset + t * 1000);
      lastLoud = t;
    }
  }
  return { onsets, peak };
}

/** Each sender onset with the first receiver onset after it, less than a period later, each used once. */
export function delays(sent, heard) {
  const out = [];
  let next = 0;
  for (const s of sent) {
    while (next < heard.length && heard[next] <= s) next += 1;
    if (next < heard.length && heard[next] - s < BURST_PERIOD_MS) {
      out.push(heard[next] - s);
      next += 1;
    }
  }
  return out;
}

/** The `p`th percentile of `xs` (nearest rank below). */
export const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
