// Figures shared by the call benchmarks: the median, a one-line summary, and
// the moment a page first hears a peer.

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
export const fmt = (xs) => `median ${Math.round(median(xs))} ms (min ${Math.round(Math.min(...xs))}, max ${Math.round(Math.max(...xs))}, n=${xs.length})`;

// In the page: resolves to the wall-clock time at which the first audio
// element of `peer` that appears carries voice.
export function firstVoiceAt([peer, threshold]) {
  return new Promise((resolve) => {
    const ctx = new AudioContext();
    const buf = new Float32Array(512);
    let analyser = null;
    const timer = setInterval(() => {
      if (!analyser) {
        const el = [...document.querySelectorAll('audio')].find((a) => a.dataset.peer === peer && a.srcObject);
        if (!el) return;
        analyser = new AnalyserNode(ctx, { fftSize: 512 });
        new MediaStreamAudioSourceNode(ctx, { mediaStream: el.srcObject }).connect(analyser);
        ctx.resume();
        return;
      }
      analyser.getFloatTimeDomainData(buf);
      let sum = 0;
      for (const x of buf) sum += x * x;
      if (Math.sqrt(sum / buf.length) > threshold) {
        clearInterval(timer);
        ctx.close();
        resolve(performance.timeOrigin + performance.now());
      }
    }, 5);
  });
}
