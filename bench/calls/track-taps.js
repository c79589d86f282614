// Taps that see when each sample reaches a track, without an audio context of
// their own: a context's source node keeps a backlog of whole 10 ms chunks
// that is set by when it starts, so two such taps of one and the same track
// disagreed by up to 10 ms, which swamped the differences being measured.
// Here the track's chunks are read as they come (MediaStreamTrackProcessor)
// and each is stamped with the wall-clock time it arrived: a burst's onset is
// at the arrival of the chunk that holds it, and the difference between two
// taps is how much later that sample was available on the second track.

// In a page: taps the first audio track of `getStream()`. Returns the tap's id in window.__trackTaps.
export function startTrackTap(getStream) {
  const [track] = getStream().getAudioTracks();
  const reader = new MediaStreamTrackProcessor({ track }).readable.getReader();
  const tap = { reader, chunks: [] };
  tap.reading = (async () => {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      const time = performance.timeOrigin + performance.now();
      const samples = new Float32Array(value.numberOfFrames);
      value.copyTo(samples, { planeIndex: 0, format: 'f32-planar' });
      value.close();
      tap.chunks.push({ time, samples });
    }
  })();
  window.__trackTaps ??= [];
  window.__trackTaps.push(tap);
  return window.__trackTaps.length - 1;
}

// In a page: stops a tap and returns the wall-clock arrival times of the
// chunks that hold the onsets it saw (the first sample above a fifth of the
// loudest one after at least 200 ms below that level), and the time between
// each chunk's arrival and the next one's.
export async function stopTrackTap(id) {
  const tap = window.__trackTaps[id];
  await tap.reader.cancel();
  await tap.reading;
  let peak = 0;
  for (const c of tap.chunks) for (const v of c.samples) peak = Math.max(peak, Math.abs(v));
  const level = peak / 5;
  const onsets = [];
  let lastLoud = -Infinity;
  let sample = 0;
  for (const c of tap.chunks) {
    for (let i = 0; i < c.samples.length; i++, sample++) {
      if (Math.abs(c.samples[i]) <= level) continue;
      if (sample - lastLoud >= 0.2 * 48000) onsets.push(c.time);
      lastLoud = sample;
    }
  }
  const gaps = tap.chunks.slice(1).map((c, i) => c.time - tap.chunks[i].time);
  return { onsets, peak, gaps };
}
