// Speaking detection, avatar switching and sound cues in headless Chromium.
// The loud member is the fake microphone playing generated steady noise.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { newAppContext, openApp, problemList } from './harness.js';
import { installAudioModules, launchAudioBrowser, makeMicFixtures } from './audio-support.js';

const fixtures = makeMicFixtures();
after(() => rmSync(fixtures.dir, { recursive: true, force: true }));

let browser;
before(async () => {
  browser = await launchAudioBrowser({ fakeAudioFile: fixtures.steady });
});
after(() => browser?.close());

async function openAudioPage() {
  const context = await newAppContext(browser);
  const page = await openApp(context);
  await installAudioModules(page);
  return { context, page };
}

// Tiny distinct images, so every source is a valid picture the policy allows.
const GIF = 'data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==';
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

describe('speaking detection', () => {
  test('a loud member is marked speaking and their avatars move; a silent one is not; stopping clears it all', async () => {
    const { context, page } = await openAudioPage();
    const result = await page.evaluate(async ({ GIF, PNG }) => {
      const { startVAD, stopVAD, _vad, state } = window.__audio;
      state.username = 'me';
      const wait = (ms) => new Promise((r) => setTimeout(r, ms));
      // The member's tile and channel entry as the call view builds them, in their lists.
      const addMember = (name) => {
        const tile = document.createElement('div');
        tile.id = `pt-${name}`;
        tile.innerHTML = `<div class="pt-avatar"><img></div>`;
        const entry = document.createElement('div');
        entry.id = `ch-${name}`;
        entry.innerHTML = `<div class="avatar ch-av"><img></div>`;
        document.getElementById('participant-grid').append(tile);
        document.getElementById('channel-list').append(entry);
        return [tile.querySelector('img'), entry.querySelector('img')];
      };
      const still = (img, withStatic = true) => {
        img.dataset.gifSrc = GIF;
        if (withStatic) img.dataset.staticSrc = PNG;
        img.src = withStatic ? PNG : GIF;
        return img;
      };
      const ownImages = [...addMember('me'), ...['self-avatar', 'vbar-avatar'].map((id) => {
        const img = document.createElement('img');
        document.getElementById(id).replaceChildren(img);
        return img;
      })].map((img) => still(img));
      // Bob's entry image has no still snapshot yet: it keeps the animated source.
      const [bobTile, bobEntry] = addMember('bob');
      still(bobTile);
      still(bobEntry, false);
      // Every write of its source, one of an unchanged value included: already animated, it is never loaded again.
      let bobEntryWrites = 0;
      new MutationObserver((records) => { bobEntryWrites += records.length; }).observe(bobEntry, { attributeFilter: ['src'] });
      const [quietTile] = addMember('quiet').map((img) => still(img));
      document.getElementById('pt-quiet').classList.add('speaking');
      // Members whose entry ids are those of the two channel rows.
      const rows = ['ch-voice-join', 'ch-text-general'].map((id) => document.getElementById(id));
      const rowImages = rows.map((row) => {
        const img = document.createElement('img');
        row.append(img);
        return still(img);
      });
      const namesakes = ['voice-join', 'text-general'].map((name) => addMember(name)[1]);

      const mic = await navigator.mediaDevices.getUserMedia({ audio: true });
      const silentCtx = new AudioContext();
      const silent = new MediaStreamAudioDestinationNode(silentCtx).stream;
      startVAD('me', mic);
      startVAD('bob', mic);
      startVAD('quiet', silent);
      startVAD('voice-join', mic);
      startVAD('text-general', mic);
      const view = () => ({
        rowsMarked: rows.map((row) => row.classList.contains('speaking')),
        rowImages: rowImages.map((img) => img.dataset.speaking ?? null),
        namesakesMarked: namesakes.map((img) => img.parentElement.parentElement.classList.contains('speaking')),
        meMarked: ['pt-me', 'ch-me'].map((id) => document.getElementById(id).classList.contains('speaking')),
        meImages: ownImages.map((img) => [img.getAttribute('src') === GIF ? 'gif' : 'png', img.dataset.speaking ?? null]),
        bobImages: [bobTile, bobEntry].map((img) => [img.getAttribute('src') === GIF ? 'gif' : 'png', img.dataset.speaking ?? null]),
        quietMarked: document.getElementById('pt-quiet').classList.contains('speaking'),
        quietImage: quietTile.getAttribute('src') === GIF ? 'gif' : 'png',
      });
      const deadline = performance.now() + 6000;
      while (performance.now() < deadline && !view().meMarked.every(Boolean)) await wait(50);
      await wait(600);
      const speaking = view();
      const contexts = [..._vad.values()].map((d) => d.ctx);
      const rendering = contexts.map((c) => ({ sink: c.sinkId?.type, blockMs: Math.round(c.baseLatency * 1000) }));
      stopVAD('me');
      stopVAD('bob');
      stopVAD('nobody');
      stopVAD('voice-join');
      stopVAD('text-general');
      const stopped = { ...view(), detectors: [..._vad.keys()] };
      await wait(100);
      stopped.bobEntryWrites = bobEntryWrites;
      stopped.closed = contexts.slice(0, 2).map((c) => c.state);
      return { speaking, stopped, rendering };
    }, { GIF, PNG });

    // Each detector renders unheard, in long blocks (few wake-ups of the audio
    // thread), short enough that what its 200 ms poll reads is at most 0.1 s old.
    for (const r of result.rendering) {
      assert.equal(r.sink, 'none', JSON.stringify(result.rendering));
      assert.ok(r.blockMs >= 40 && r.blockMs <= 100, JSON.stringify(result.rendering));
    }
    assert.deepEqual(result.speaking.meMarked, [true, true]);
    assert.deepEqual(result.speaking.namesakesMarked, [true, true], 'the entries of "voice-join" and "text-general"');
    assert.deepEqual(result.speaking.rowsMarked, [false, false], 'the channel rows with the same ids stay unmarked');
    assert.deepEqual(result.speaking.rowImages, [null, null]);
    assert.deepEqual(result.speaking.meImages, [['gif', '1'], ['gif', '1'], ['gif', '1'], ['gif', '1']]);
    assert.deepEqual(result.speaking.bobImages, [['gif', '1'], ['gif', '1']]);
    assert.equal(result.speaking.quietMarked, false, 'the poll must clear the mark of a silent member');
    assert.equal(result.speaking.quietImage, 'png');

    assert.deepEqual(result.stopped.meMarked, [false, false]);
    assert.deepEqual(result.stopped.namesakesMarked, [false, false]);
    assert.deepEqual(result.stopped.meImages, [['png', null], ['png', null], ['png', null], ['png', null]]);
    assert.deepEqual(result.stopped.bobImages, [['png', null], ['gif', null]], 'an image without a still keeps its source');
    assert.equal(result.stopped.bobEntryWrites, 0, 'the animated source of an image without a still was written again');
    assert.deepEqual(result.stopped.detectors, ['quiet']);
    assert.deepEqual(result.stopped.closed, ['closed', 'closed']);
    assert.deepEqual(problemList(context), []);
    await context.close();
  });

  test('restarting a detector clears the marks and shows the still avatar before its first poll; muting silences it', async () => {
    const { context, page } = await openAudioPage();
    const result = await page.evaluate(async ({ GIF, PNG }) => {
      const { startVAD, stopAllVAD, _vad } = window.__audio;
      const wait = (ms) => new Promise((r) => setTimeout(r, ms));
      const tile = document.createElement('div');
      tile.id = 'pt-alice';
      tile.innerHTML = '<div class="pt-avatar"><img></div>';
      document.getElementById('participant-grid').append(tile);
      const img = tile.querySelector('img');
      img.dataset.gifSrc = GIF;
      img.dataset.staticSrc = PNG;
      img.src = PNG;
      // Counts every write of the source, including one of an unchanged value.
      let srcWrites = 0;
      new MutationObserver((records) => { srcWrites += records.length; }).observe(img, { attributeFilter: ['src'] });

      const mic = await navigator.mediaDevices.getUserMedia({ audio: true });
      startVAD('alice', mic);
      const first = _vad.get('alice');
      const deadline = performance.now() + 6000;
      while (performance.now() < deadline && !tile.classList.contains('speaking')) await wait(50);
      await wait(1000); // five more polls while speaking
      await wait(0);
      const whileSpeaking = { marked: tile.classList.contains('speaking'), src: img.getAttribute('src') === GIF, srcWrites };

      startVAD('alice', mic);
      const restarted = {
        marked: tile.classList.contains('speaking'),
        still: img.getAttribute('src') === PNG,
        speakingAttr: img.dataset.speaking ?? null,
        newDetector: _vad.get('alice') !== first,
      };
      await wait(50);
      restarted.oldClosed = first.ctx.state;

      // Muting disables the raw track: the detector then hears silence.
      const again = performance.now() + 6000;
      while (performance.now() < again && !tile.classList.contains('speaking')) await wait(50);
      mic.getAudioTracks()[0].enabled = false;
      const quiet = performance.now() + 6000;
      while (performance.now() < quiet && tile.classList.contains('speaking')) await wait(50);
      const muted = { marked: tile.classList.contains('speaking'), still: img.getAttribute('src') === PNG };
      stopAllVAD();
      return { whileSpeaking, restarted, muted, left: _vad.size };
    }, { GIF, PNG });

    assert.equal(result.whileSpeaking.marked, true);
    assert.equal(result.whileSpeaking.src, true);
    assert.equal(result.whileSpeaking.srcWrites, 1, 'the source must change once, not on every poll');
    assert.deepEqual(result.restarted, { marked: false, still: true, speakingAttr: null, newDetector: true, oldClosed: 'closed' });
    assert.deepEqual(result.muted, { marked: false, still: true });
    assert.equal(result.left, 0);
    await context.close();
  });
});

describe('sound cues', () => {
  test('each cue schedules its tones, gains and times on a context of its own, closed after 1000 ms', async () => {
    const { context, page } = await openAudioPage();
    const cues = await page.evaluate(async () => {
      const { playSound } = window.__audio;
      // Records what every context, oscillator and gain is asked to do.
      const Original = window.AudioContext;
      const contexts = [];
      window.AudioContext = class extends Original {
        constructor(...args) {
          super(...args);
          this.__record = { createdAt: performance.now(), t0: this.currentTime, sources: [], connections: [] };
          contexts.push(this);
        }
      };
      const closeAt = new Map();
      const close = Original.prototype.close;
      Original.prototype.close = function () {
        closeAt.set(this, performance.now());
        return close.call(this);
      };
      const wrap = (proto, name, record) => {
        const orig = proto[name];
        proto[name] = function (...args) {
          record(this, ...args);
          return orig.apply(this, args);
        };
      };
      const rec = (node) => node.context.__record;
      const paramEvents = new Map();
      for (const m of ['setValueAtTime', 'linearRampToValueAtTime', 'exponentialRampToValueAtTime']) {
        wrap(AudioParam.prototype, m, (param, value, time) => {
          if (!paramEvents.has(param)) paramEvents.set(param, []);
          paramEvents.get(param).push([m, value, time]);
        });
      }
      wrap(GainNode.prototype, 'connect', (node, target) => rec(node).connections.push(['gain', node, target]));
      wrap(OscillatorNode.prototype, 'connect', (node, target) => rec(node).connections.push(['osc', node, target]));
      wrap(AudioScheduledSourceNode.prototype, 'start', (node, t) => rec(node).sources.push({ node, start: t }));
      wrap(AudioScheduledSourceNode.prototype, 'stop', (node, t) => {
        rec(node).sources.find((s) => s.node === node).stop = t;
      });

      const out = {};
      for (const type of ['join', 'leave', 'mute', 'unmute', 'message']) {
        const before = contexts.length;
        const calledAt = performance.now();
        playSound(type);
        const made = contexts.slice(before);
        out[type] = { contexts: made.length };
        const ctx = made[0];
        if (!ctx) continue;
        const r = ctx.__record;
        out[type].t0 = r.t0;
        out[type].tones = r.sources.map(({ node, start, stop }) => {
          const gain = r.connections.find(([kind, from]) => kind === 'osc' && from === node)?.[2];
          return {
            type: node.type,
            frequency: node.frequency.value,
            start,
            stop,
            gainEvents: gain ? paramEvents.get(gain.gain) ?? [] : null,
            gainToOutput: r.connections.some(([kind, from, to]) => kind === 'gain' && from === gain && to === ctx.destination),
          };
        });
        out[type].calledAt = calledAt;
        out[type].ctx = contexts.indexOf(ctx);
      }
      // Timers run late on a loaded machine; wait for the closes rather than a fixed time.
      const waitUntil = performance.now() + 5000;
      while (performance.now() < waitUntil && Object.values(out).some((o) => !closeAt.has(contexts[o.ctx]))) {
        await new Promise((r) => setTimeout(r, 50));
      }
      for (const type of Object.keys(out)) {
        const ctx = contexts[out[type].ctx];
        out[type].closedAfter = closeAt.has(ctx) ? closeAt.get(ctx) - out[type].calledAt : null;
        out[type].state = ctx.state;
        delete out[type].calledAt;
        delete out[type].ctx;
      }

      // Unknown types and switched-off sounds make no context at all.
      const before = contexts.length;
      playSound('ring');
      playSound('');
      window.__audio.state.soundsEnabled = false;
      for (const type of ['join', 'leave', 'mute', 'unmute', 'message']) playSound(type);
      out.silent = contexts.length - before;
      return out;
    });

    const table = {
      join: { freqs: [523.25, 659.25], spacing: 0.14, attack: 0.03, peak: 0.22, length: 0.35 },
      leave: { freqs: [659.25, 523.25], spacing: 0.14, attack: 0.03, peak: 0.22, length: 0.35 },
      mute: { freqs: [280], spacing: 0, attack: 0.015, peak: 0.14, length: 0.14 },
      unmute: { freqs: [420], spacing: 0, attack: 0.015, peak: 0.14, length: 0.14 },
      message: { freqs: [880, 1100], spacing: 0.09, attack: 0.015, peak: 0.1, length: 0.18 },
    };
    const close = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-6, `${what}: ${a} != ${b}`);
    for (const [type, want] of Object.entries(table)) {
      const got = cues[type];
      assert.equal(got.contexts, 1, `${type}: one context per cue`);
      assert.deepEqual(got.tones.map((t) => t.frequency), want.freqs.map((f) => Math.fround(f)), `${type} frequencies`);
      // "Now" is the context's clock when the cue was scheduled: the new context's own start.
      const now = got.tones[0].start;
      assert.ok(Math.abs(now - got.t0) < 0.05, `${type}: first tone at ${now}, context clock ${got.t0}`);
      got.tones.forEach((tone, i) => {
        const t = now + i * want.spacing;
        const what = `${type} tone ${i}`;
        assert.equal(tone.type, 'sine', what);
        close(tone.start, t, `${what} start`);
        close(tone.stop, t + want.length, `${what} stop`);
        assert.equal(tone.gainToOutput, true, `${what}: its gain goes to the context's output`);
        assert.deepEqual(tone.gainEvents.map(([m]) => m), ['setValueAtTime', 'linearRampToValueAtTime', 'exponentialRampToValueAtTime'], what);
        const [[, v0, t0], [, v1, t1], [, v2, t2]] = tone.gainEvents;
        assert.deepEqual([v0, v1, v2], [0, want.peak, 0.001], `${what} gains`);
        close(t0, t, `${what} gain start`);
        close(t1, t + want.attack, `${what} attack`);
        close(t2, t + want.length, `${what} end`);
      });
      // Not before 1000 ms (the tones must finish); the upper bound only allows for a busy machine.
      assert.ok(got.closedAfter >= 995 && got.closedAfter < 4000, `${type}: closed after ${got.closedAfter} ms`);
      assert.equal(got.state, 'closed');
    }
    assert.equal(cues.silent, 0, 'contexts were made for unknown or switched-off cues');
    assert.deepEqual(problemList(context), []);
    await context.close();
  });
});
