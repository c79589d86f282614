// Shared pieces of the screen-sharing browser tests and benchmark: a stand-in
// for the platform's display capture (a drawn canvas, with an oscillator as
// the screen's sound when asked), installed by the test before the page
// loads, and readers of what the viewer shows.
import { buildSettings } from './harness.js';
import { openCallMember, recentLogs, WAIT_MS, withoutAnimations } from './calls-fixture.js';

// Runs in every page of the app origin before its scripts. `getDisplayMedia`
// answers by `window.__screen.mode`: 'sound' (video and a 660 Hz tone),
// 'silent' (video only), 'refuse' (NotAllowedError, as a cancelled chooser),
// 'fail' (NotReadableError). Every request's constraints are recorded; the
// canvas is `size` pixels and redrawn `fps` times a second.
function displayStandIn([appOrigin, options]) {
  if (location.origin !== appOrigin) return;
  const screen = { mode: 'sound', requests: [], captures: [], size: options.size, fps: options.fps, drawn: 0 };
  window.__screen = screen;
  navigator.mediaDevices.getDisplayMedia = async (constraints) => {
    screen.requests.push(JSON.parse(JSON.stringify(constraints ?? null)));
    if (screen.mode === 'refuse') throw new DOMException('Permission denied by user', 'NotAllowedError');
    if (screen.mode === 'fail') throw new DOMException('Could not start video source', 'NotReadableError');
    const canvas = document.createElement('canvas');
    [canvas.width, canvas.height] = screen.size;
    const g = canvas.getContext('2d');
    let n = 0;
    const draw = () => {
      n += 1;
      screen.drawn += 1;
      g.fillStyle = `hsl(${(n * 7) % 360} 60% 35%)`;
      g.fillRect(0, 0, canvas.width, canvas.height);
      g.fillStyle = '#fff';
      g.font = `${Math.round(canvas.height / 8)}px sans-serif`;
      g.fillText(`экран ${n}`, canvas.width / 10, canvas.height / 2);
    };
    draw();
    const timer = setInterval(draw, 1000 / screen.fps);
    const stream = canvas.captureStream(screen.fps);
    let ctx = null;
    if (screen.mode === 'sound') {
      ctx = new AudioContext();
      const osc = new OscillatorNode(ctx, { frequency: 660 });
      const gain = new GainNode(ctx, { gain: 0.3 });
      const dest = new MediaStreamAudioDestinationNode(ctx);
      osc.connect(gain).connect(dest);
      osc.start();
      stream.addTrack(dest.stream.getAudioTracks()[0]);
    }
    const video = stream.getVideoTracks()[0];
    const nativeStop = video.stop.bind(video);
    video.stop = () => {
      clearInterval(timer);
      if (ctx && ctx.state !== 'closed') ctx.close();
      nativeStop();
    };
    screen.captures.push(stream);
    return stream;
  };
  /** The platform's own stop control: the capture's video track ends. */
  screen.platformStop = () => {
    const video = screen.captures.at(-1).getVideoTracks()[0];
    video.stop();
    video.dispatchEvent(new Event('ended'));
  };
}

/** The stand-in as an init script for a context: a `size` canvas redrawn `fps` times a second. */
export function displayStandInScript({ size = [320, 180], fps = 15 } = {}) {
  return `(${displayStandIn})(${JSON.stringify([buildSettings().appOrigin, { size, fps }])})`;
}

/**
 * A call member whose display capture is the stand-in (default: a 320 × 180
 * canvas at 15 fps). The speaking tiles' animation is off: several members
 * drawing it on one loaded machine starve the calls these tests watch.
 */
export function openScreenMember(browser, service, login, { size, fps, initScripts = [], ...rest } = {}) {
  return openCallMember(browser, service, login, { ...rest, initScripts: [displayStandInScript({ size, fps }), withoutAnimations, ...initScripts] });
}

/** What the viewer shows: panel, restore button, label, thumbnails, volume control, video source, share button, and whether the participant grid is drawn and how far it is scrolled. */
export function viewerState(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => $(id).style.display !== 'none';
    const video = $('screen-video');
    return {
      panel: shown('screen-view'),
      grid: ((style) => style.display !== 'none' && style.contentVisibility !== 'hidden')(getComputedStyle($('participant-grid'))),
      gridScroll: $('participant-grid').scrollTop,
      restore: shown('screen-restore-btn'),
      label: $('screen-view-label').textContent,
      thumbsShown: shown('screen-thumbs'),
      thumbs: [...$('screen-thumbs').children].map((t) => (t.classList.contains('active') ? `*${t.textContent}` : t.textContent)),
      volume: shown('screen-vol-wrap'),
      slider: $('screen-vol-slider').value,
      source: video.srcObject ? video.srcObject.id : null,
      sharing: $('screen-btn').classList.contains('vc-streaming'),
      button: $('screen-label-btn').textContent,
      picker: shown('source-picker'),
    };
  });
}

/** Waits until the viewer's state satisfies `test` (a function of viewerState run in Node). */
// Generous: on a loaded two-core machine a renegotiation among three members can take a minute.
export async function waitViewer(member, test, { timeout = 2 * WAIT_MS, what = 'viewer state' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await viewerState(member.page);
    if (test(last)) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${member.name}: timed out waiting for ${what}; last ${JSON.stringify(last)}\n${recentLogs(member, 25)}`);
}

/** Resolves once the viewer's video element has decoded `count` more frames than now. */
export function framesGrow(member, count = 5, timeout = 2 * WAIT_MS) {
  return member.page.evaluate(
    ([n, ms]) =>
      new Promise((resolve, reject) => {
        const video = document.getElementById('screen-video');
        const start = video.getVideoPlaybackQuality().totalVideoFrames;
        const t0 = performance.now();
        const timer = setInterval(() => {
          const now = video.getVideoPlaybackQuality().totalVideoFrames;
          if (now - start >= n) {
            clearInterval(timer);
            resolve(now - start);
          } else if (performance.now() - t0 > ms) {
            clearInterval(timer);
            reject(new Error(`only ${now - start} new frames in ${ms} ms`));
          }
        }, 50);
      }),
    [count, timeout],
  );
}

/**
 * Clicks an element in the page (a CSS selector; `>> nth=i` picks the i-th
 * match). The platform's input path adds nothing to these tests, and on a
 * loaded machine its wait for the renderer's acknowledgement can outlast them.
 */
export function press(member, selector) {
  const [css, nth] = selector.split(' >> nth=');
  return member.page.evaluate(
    ([c, i]) => {
      const el = document.querySelectorAll(c)[i];
      if (!el) throw new Error(`nothing to click at ${c} #${i}`);
      el.click();
    },
    [css, Number(nth ?? 0)],
  );
}

/** Opens the picker with the share button, chooses `key` (added as an option when the list lacks it) and confirms. */
export async function shareScreen(member, { mode = 'sound', key } = {}) {
  await member.page.evaluate((m) => {
    window.__screen.mode = m;
  }, mode);
  await press(member, '#screen-btn');
  if (key !== undefined) {
    await member.page.evaluate((k) => {
      const select = document.getElementById('picker-res');
      if (![...select.options].some((o) => o.value === k)) select.add(new Option(k, k));
      select.value = k;
    }, key);
  }
  await press(member, '#picker-confirm');
}

/** Senders of the member's open connection to `peer`: their tracks' kinds, with 'mic' for the microphone track. */
export function sendersTo(member, peer) {
  return member.page.evaluate((p) => {
    const entry = window.__media.pcs.find((e) => e.peer === p && e.pc.signalingState !== 'closed');
    const captures = window.__screen.captures;
    const screen = captures.at(-1);
    return entry.pc.getSenders().map((s) => {
      if (!s.track) return 'none';
      if (s.track.kind === 'video') return screen?.getVideoTracks()[0] === s.track ? 'screen-video' : 'old-video';
      if (screen?.getAudioTracks()[0] === s.track) return 'screen-audio';
      return captures.some((c) => c.getAudioTracks()[0] === s.track) ? 'old-audio' : 'mic';
    });
  }, peer);
}
