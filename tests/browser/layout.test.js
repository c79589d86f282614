// The page document and style sheet in real Chromium, served exactly as the
// shell serves them (policy header included): what is displayed at load, that
// the window never scrolls as a whole, the fixed column widths at the minimum
// window size, and that nothing breaks the content security policy.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, launchBrowser, newAppContext, openApp, problemList } from './harness.js';

const SIZES = [
  { width: 860, height: 640 },
  { width: 640, height: 480 },
];

// The body's regions in document order; only the first is displayed at load.
const TOP_REGIONS = ['login-screen', 'main-screen', 'source-picker', 'settings-overlay', 'ctx-menu'];

// Elements the behaviour code switches with inline display, hidden at load.
const HIDDEN_AT_LOAD = [
  'main-screen', 'source-picker', 'settings-overlay', 'ctx-menu', 'chat-badge', 'sidebar-server',
  'chat-badge-sidebar', 'footer-mute-btn', 'view-chat', 'view-server', 'view-voice', 'screen-restore-btn',
  'screen-view', 'screen-thumbs', 'chat-panel', 'voice-bar', 'stab-ptt', 'ptt-settings-body', 'stab-profile',
  'avatar-file-input', 'avatar-status', 'stab-notifs',
];
// The preselected alternatives inside the hidden regions.
const SHOWN_AT_LOAD = ['sidebar-home', 'view-home', 'stab-voice', 'empty-hint', 'home-empty', 'channel-empty'];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

/** Opens the page at a window size; records the index.html response and the main.js response. */
async function open(size) {
  const context = await newAppContext(browser, { viewport: size });
  const responses = new Map();
  context.on('response', (r) => responses.set(new URL(r.url()).pathname, r));
  const page = await openApp(context);
  return { context, page, responses };
}

/** Page-level overflow of the document element, in both directions. */
function documentOverflow(page) {
  return page.evaluate(() => {
    const d = document.documentElement;
    return {
      scrollWidth: d.scrollWidth, clientWidth: d.clientWidth, innerWidth: window.innerWidth,
      scrollHeight: d.scrollHeight, clientHeight: d.clientHeight, innerHeight: window.innerHeight,
    };
  });
}

function assertNoPageScroll(o, where) {
  assert.equal(o.scrollWidth, o.clientWidth, `${where}: horizontal page overflow`);
  assert.equal(o.scrollHeight, o.clientHeight, `${where}: vertical page overflow`);
  // A page-level scrollbar would take room from the viewport.
  assert.equal(o.clientWidth, o.innerWidth, `${where}: page scrollbar present`);
  assert.equal(o.clientHeight, o.innerHeight, `${where}: page scrollbar present`);
}

/** Shows the main screen the way the session code does, on the given view. */
function showMain(page, view = 'home') {
  return page.evaluate((view) => {
    const $ = (id) => document.getElementById(id);
    $('login-screen').style.display = 'none';
    $('main-screen').style.display = 'flex';
    for (const v of ['home', 'chat', 'server', 'voice']) $(`view-${v}`).style.display = v === view ? '' : 'none';
  }, view);
}

/** Gives the page `window.testTile()`, which adds a silent participant tile to the grid as the call view builds it. */
function addTileBuilder(page) {
  return page.evaluate(() => {
    window.testTile = () => {
      const tile = document.createElement('div');
      tile.className = 'participant-tile';
      for (const cls of ['pt-avatar avatar', 'pt-name', 'pt-conn', 'pt-status', 'pt-volume-wrap']) {
        const child = document.createElement('div');
        child.className = cls;
        tile.append(child);
      }
      document.getElementById('participant-grid').append(tile);
      return tile;
    };
  });
}

for (const size of SIZES) {
  describe(`page at ${size.width} x ${size.height}`, () => {
    let ctx;
    before(async () => {
      ctx = await open(size);
    });
    after(async () => {
      await ctx?.context.close();
    });

    test('is served with its policy and runs main.js cleanly', async () => {
      const html = ctx.responses.get('/index.html');
      assert.ok(html, 'index.html was not requested');
      assert.match((await html.allHeaders())['content-security-policy'] ?? '', /script-src [^;]*'sha256-/);
      const script = ctx.responses.get('/main.js');
      assert.ok(script, 'main.js was not requested');
      assert.equal(script.status(), 200);
      assert.match(script.headers()['content-type'] ?? '', /javascript/);
      const title = await ctx.page.title();
      assert.equal(title, 'Ulmaren');
      assert.deepEqual(problemList(ctx.context), []);
    });

    test('displays only the login screen at load', async () => {
      const state = await ctx.page.evaluate(
        ({ top, hidden, shown }) => {
          const display = (id) => {
            const el = document.getElementById(id);
            return el ? { computed: getComputedStyle(el).display, inline: el.style.display } : null;
          };
          const order = [...document.body.children].filter((e) => e.tagName !== 'SCRIPT').map((e) => e.id);
          return {
            order,
            top: Object.fromEntries(top.map((id) => [id, display(id)])),
            hidden: Object.fromEntries(hidden.map((id) => [id, display(id)])),
            shown: Object.fromEntries(shown.map((id) => [id, display(id)])),
            holdChecked: document.getElementById('ptt-mode-hold')?.checked,
            lastIsScript: document.body.lastElementChild?.tagName === 'SCRIPT',
          };
        },
        { top: TOP_REGIONS, hidden: HIDDEN_AT_LOAD, shown: SHOWN_AT_LOAD },
      );
      assert.deepEqual(state.order, TOP_REGIONS);
      assert.ok(state.lastIsScript, 'the script is not the last element of the body');
      assert.equal(state.top['login-screen'].computed, 'flex');
      for (const id of TOP_REGIONS.slice(1)) assert.equal(state.top[id].computed, 'none', `${id} is displayed`);
      for (const [id, d] of Object.entries(state.hidden)) {
        assert.ok(d, `#${id} missing`);
        assert.equal(d.inline, 'none', `#${id} is not hidden by its inline display`);
      }
      for (const [id, d] of Object.entries(state.shown)) {
        assert.ok(d, `#${id} missing`);
        assert.equal(d.inline, '', `#${id} should be the preselected alternative`);
        assert.notEqual(d.computed, 'none', `#${id} is hidden by the style sheet`);
      }
      assert.equal(state.holdChecked, true);
    });

    test('never scrolls as a page, on the login and on the main screen', async () => {
      const { page } = ctx;
      assertNoPageScroll(await documentOverflow(page), 'login screen');
      // The login box fits the window without scrolling its own screen either.
      const login = await page.$eval('#login-screen', (e) => [e.scrollHeight, e.clientHeight]);
      assert.ok(login[0] <= login[1], `login screen scrolls: ${login}`);

      for (const view of ['home', 'chat', 'server', 'voice']) {
        await showMain(page, view);
        await page.evaluate(() => {
          document.getElementById('voice-bar').style.display = '';
        });
        assertNoPageScroll(await documentOverflow(page), `main screen, ${view} view`);
      }
      await page.evaluate(() => {
        document.getElementById('main-screen').style.display = 'none';
        document.getElementById('settings-overlay').style.display = 'flex';
      });
      assertNoPageScroll(await documentOverflow(page), 'settings overlay');
      await page.evaluate(() => {
        document.getElementById('settings-overlay').style.display = 'none';
        document.getElementById('login-screen').style.display = 'flex';
      });
    });

    test('keeps the rail and the left panel at their widths; the views take the rest', async () => {
      const { page } = ctx;
      await showMain(page, 'voice');
      const m = await page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        $('voice-bar').style.display = '';
        // Three members, as the call code builds their tiles.
        for (const name of ['a', 'b', 'c']) {
          const tile = document.createElement('div');
          tile.className = 'participant-tile';
          tile.id = `pt-${name}`;
          const av = document.createElement('div');
          av.className = 'pt-avatar';
          av.textContent = name.toUpperCase();
          tile.append(av);
          $('participant-grid').append(tile);
        }
        const w = (sel) => document.querySelector(sel).getBoundingClientRect().width;
        const tiles = [...document.querySelectorAll('.participant-tile')].map((t) => t.getBoundingClientRect());
        const bar = $('voice-bar').getBoundingClientRect();
        const centre = document.querySelector('.vbar-center').getBoundingClientRect();
        const out = {
          rail: w('.rail'),
          panel: w('.left-panel'),
          view: $('view-voice').getBoundingClientRect().width,
          columns: new Set(tiles.map((t) => Math.round(t.left))).size,
          tileRatio: tiles[0].width / tiles[0].height,
          barCentre: bar.left + bar.width / 2,
          controlsCentre: centre.left + centre.width / 2,
          controlsInside: centre.left >= bar.left && centre.right <= bar.right,
        };
        for (const t of document.querySelectorAll('.participant-tile')) t.remove();
        return out;
      });
      assert.equal(m.rail, 72);
      assert.equal(m.panel, 240);
      assert.equal(m.view, size.width - 72 - 240);
      if (size.width === 640) assert.equal(m.columns, 1, 'one column of tiles at the minimum width');
      assert.ok(Math.abs(m.tileRatio - 16 / 9) < 0.02, `tile ratio ${m.tileRatio}`);
      assert.ok(Math.abs(m.barCentre - m.controlsCentre) <= 1, `controls off centre: ${m.controlsCentre} vs ${m.barCentre}`);
      assert.ok(m.controlsInside, 'voice-bar controls overflow the bar');
    });

    test('keeps the chat panel form in view beside or below the voice area', async () => {
      const { page } = ctx;
      await showMain(page, 'voice');
      const r = await page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        $('voice-bar').style.display = '';
        $('chat-panel').style.display = '';
        $('screen-view').style.display = 'flex';
        const form = $('chat-form').getBoundingClientRect();
        const view = $('view-voice').getBoundingClientRect();
        const screen = $('screen-view').getBoundingClientRect();
        const panel = $('chat-panel').getBoundingClientRect();
        const overlaps = !(screen.right <= panel.left || screen.left >= panel.right || screen.bottom <= panel.top || screen.top >= panel.bottom);
        const topAtForm = document.elementFromPoint(form.left + 10, form.top + form.height / 2);
        $('chat-panel').style.display = 'none';
        $('screen-view').style.display = 'none';
        return { formInView: form.top >= view.top && form.bottom <= view.bottom && form.height > 0, overlaps, hit: topAtForm?.closest('#chat-form') != null };
      });
      assert.ok(r.formInView, 'chat form is out of view');
      assert.equal(r.overlaps, false, 'the screen view covers the chat panel');
      assert.ok(r.hit, 'something lies over the chat form');
    });

    test('cuts long user names with an ellipsis instead of wrapping', async () => {
      const { page } = ctx;
      await showMain(page, 'home');
      const long = 'Очень-длинное-имя-пользователя-которое-никак-не-помещается-в-строку';
      const cases = await page.evaluate((long) => {
        const $ = (id) => document.getElementById(id);
        // An online-list entry and a friend card as the presence code builds them.
        const item = document.createElement('div');
        item.className = 'user-item';
        item.id = `user-${long}`;
        const av = document.createElement('div');
        av.className = 'avatar';
        const uname = document.createElement('span');
        uname.className = 'uname';
        uname.textContent = long;
        item.append(av, uname);
        $('user-list').append(item);
        const card = document.createElement('div');
        card.className = 'friend-card';
        const info = document.createElement('div');
        info.className = 'fc-info';
        const fcName = document.createElement('div');
        fcName.className = 'fc-name';
        fcName.textContent = long;
        info.append(fcName);
        card.append(info);
        $('friends-list').append(card);
        const measure = (el, container) => {
          const cs = getComputedStyle(el);
          return {
            textOverflow: cs.textOverflow,
            whiteSpace: cs.whiteSpace,
            clipped: el.scrollWidth > el.clientWidth,
            oneLine: el.getBoundingClientRect().height < 2 * parseFloat(cs.fontSize),
            inside: el.getBoundingClientRect().right <= container.getBoundingClientRect().right + 0.5,
          };
        };
        const out = {
          'online list': measure(uname, $('user-list')),
          'friend card': measure(fcName, $('friends-list')),
        };
        // The own name sits in the footer of the server pane.
        $('sidebar-home').style.display = 'none';
        $('sidebar-server').style.display = '';
        $('self-name').textContent = long;
        out.footer = measure($('self-name'), document.querySelector('.panel-footer'));
        item.remove();
        card.remove();
        $('self-name').textContent = '';
        $('sidebar-home').style.display = '';
        $('sidebar-server').style.display = 'none';
        return out;
      }, long);
      for (const [where, c] of Object.entries(cases)) {
        assert.deepEqual(c, { textOverflow: 'ellipsis', whiteSpace: 'nowrap', clipped: true, oneLine: true, inside: true }, where);
      }
    });

    test('reports no console error, page error or policy violation', () => {
      assert.deepEqual(problemList(ctx.context), []);
    });
  });
}

// The pulse's steps a cycle, of equal time.
const STEPS = 12;

// Ease-out, cubic-bezier(0, 0, 0.58, 1): the part of the way come at `t` of the cycle (0 to 1).
function easeOut(t) {
  const bez = (p1, p2, s) => 3 * p1 * (1 - s) ** 2 * s + 3 * p2 * (1 - s) * s ** 2 + s ** 3;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 50; i++) {
    const mid = (lo + hi) / 2;
    if (bez(0, 0.58, mid) < t) lo = mid;
    else hi = mid;
  }
  return bez(0, 1, lo);
}

test('a speaking tile turns green at once and pulses: a green ring along its edge grows from 0 to 6px while it fades, every 1.4 s, ease-out, in twelve equal steps of time, moving only transform and opacity', async () => {
  const { context, page } = await open(SIZES[0]);
  try {
    await showMain(page, 'voice');
    await addTileBuilder(page);
    const { idle, bands, transitions, marks } = await page.evaluate(() => {
      // First silent, then marked speaking.
      const tile = window.testTile();
      const status = tile.querySelector('.pt-status');
      const pseudo = [[tile, '::before'], [tile, '::after'], [status, '::before'], [status, '::after']];
      const inTile = (a) => a.effect.target === tile || tile.contains(a.effect.target);
      // The silent tile's bands are there, unseen and still, so speaking makes no new boxes.
      const idle = {
        bands: pseudo.map(([el, p]) => {
          const cs = getComputedStyle(el, p);
          return { content: cs.content, opacity: cs.opacity, willChange: cs.willChange };
        }),
        animations: document.getAnimations().filter(inTile).length,
      };
      // The member's channel entry, marked with the tile.
      const entry = document.createElement('div');
      entry.className = 'ch-member-item';
      const entryAvatar = document.createElement('div');
      entryAvatar.className = 'avatar ch-av';
      entry.append(entryAvatar);
      // Shown (a hidden box would run no transition), wherever it is: its rule does not depend on its list.
      document.body.append(entry);
      const markOf = () => ({
        border: getComputedStyle(tile).borderTopColor,
        avatarRing: getComputedStyle(tile.querySelector('.pt-avatar')).boxShadow,
        entryRing: getComputedStyle(entryAvatar).boxShadow,
      });
      const marks = { silent: markOf() };
      tile.classList.add('speaking');
      entry.classList.add('speaking');
      // The entry's ring comes in over 0.15 s; the tile's marks at once.
      const entryFades = document.getAnimations().filter((a) => entry.contains(a.effect.target));
      marks.entryTransitions = entryFades.map((a) => `${a.effect.target.className} ${a.transitionProperty} ${a.effect.getComputedTiming().duration}`);
      for (const a of entryFades) a.finish();
      marks.speaking = markOf();
      entry.remove();
      const W = tile.clientWidth;
      const H = tile.clientHeight;
      // Only the pulse moves: the border and the avatar's ring turn green at once, with no transition to repaint.
      const moving = document.getAnimations().filter(inTile);
      const transitions = moving.filter((a) => !(a instanceof CSSAnimation)).map((a) => `${a.effect.target.className} ${a.transitionProperty}`);
      const bands = moving.filter((a) => a instanceof CSSAnimation).map((a) => {
        a.pause();
        const timing = a.effect.getComputedTiming();
        const properties = [...new Set(a.effect.getKeyframes().flatMap((k) => Object.keys(k)))].filter(
          (k) => !['offset', 'computedOffset', 'easing', 'composite'].includes(k),
        ).sort();
        // The band's painted box in the tile's padding box at a time of the pulse.
        const at = (t) => {
          a.currentTime = t;
          const cs = getComputedStyle(a.effect.target, a.effect.pseudoElement);
          const m = new DOMMatrix(cs.transform === 'none' ? undefined : cs.transform);
          const [ox, oy] = cs.transformOrigin.split(' ').map(parseFloat);
          // Placed against the tile (the only positioned box): offsets from its padding box.
          const left = parseFloat(cs.left);
          const top = parseFloat(cs.top);
          const w = parseFloat(cs.width);
          const h = parseFloat(cs.height);
          const box = { x0: left + ox * (1 - m.a), x1: left + ox + (w - ox) * m.a, y0: top + oy * (1 - m.d), y1: top + oy + (h - oy) * m.d };
          const edge = box.y0 <= 0.01 && box.x1 - box.x0 >= W - 0.01 ? 'top'
            : box.y1 >= H - 0.01 && box.x1 - box.x0 >= W - 0.01 ? 'bottom'
              : box.x0 <= 0.01 && box.y1 - box.y0 >= H - 0.01 ? 'left'
                : box.x1 >= W - 0.01 && box.y1 - box.y0 >= H - 0.01 ? 'right' : 'none';
          const thickness = edge === 'top' || edge === 'bottom' ? box.y1 - box.y0 : box.x1 - box.x0;
          return { t, edge, thickness: Math.round(thickness * 1000) / 1000, opacity: Number(cs.opacity), colour: cs.backgroundColor };
        };
        const samples = [];
        for (let t = 0; t < 1400; t += 5) samples.push(at(t));
        return { duration: timing.duration, iterations: timing.iterations, properties, samples };
      });
      return { idle, bands, transitions, marks };
    });
    assert.deepEqual(transitions, []);
    // Green: the tile's border and its avatar's ring at once, the channel entry's avatar ring after its fade; none before.
    assert.deepEqual(marks.entryTransitions, ['avatar ch-av box-shadow 150']);
    assert.deepEqual(marks.silent, { border: 'rgba(0, 0, 0, 0)', avatarRing: 'none', entryRing: 'none' });
    assert.equal(marks.speaking.border, 'rgb(35, 165, 90)');
    assert.match(marks.speaking.avatarRing, /^rgb\(35, 165, 90\) 0px 0px 0px 3px, rgba\(35, 165, 90, 0\.6\) 0px 0px 20px/);
    assert.match(marks.speaking.entryRing, /^rgb\(35, 165, 90\) 0px 0px 0px 2px, rgba\(35, 165, 90, 0\.6\) 0px 0px 8px/);
    assert.deepEqual(idle, {
      bands: Array(4).fill({ content: '""', opacity: '0', willChange: 'transform, opacity' }),
      animations: 0,
    });
    assert.deepEqual(bands.map((b) => b.samples[0].edge).sort(), ['bottom', 'left', 'right', 'top'], JSON.stringify(bands.map((b) => b.samples[0])));
    for (const b of bands) {
      const where = b.samples[0].edge;
      assert.deepEqual([b.duration, b.iterations, b.properties], [1400, Infinity, ['opacity', 'transform']], where);
      for (const s of b.samples) {
        // Each twelfth of the cycle holds the middle of the way the curve goes in it, so it is never
        // more than half that way off the curve (at most 0.4px, in the first, steepest step).
        const k = Math.floor((s.t * STEPS) / 1400 + 1e-9);
        const middle = (easeOut(k / STEPS) + easeOut((k + 1) / STEPS)) / 2;
        assert.ok(Math.abs(s.thickness / 6 - middle) < 0.002, `${where} at ${s.t} ms: ${s.thickness}px, the middle of its step ${(6 * middle).toFixed(3)}px`);
        assert.ok(Math.abs(s.thickness / 6 - easeOut(s.t / 1400)) <= 0.07, `${where} at ${s.t} ms: ${s.thickness}px, the curve ${(6 * easeOut(s.t / 1400)).toFixed(3)}px`);
        assert.ok(Math.abs(s.opacity - (1 - s.thickness / 6)) < 0.002, `${where} at ${s.t} ms fades as it grows: ${JSON.stringify(s)}`);
        assert.equal(s.edge, where, `${where} at ${s.t} ms`);
        assert.match(s.colour, /^rgba\(35, 165, 90, /, where);
      }
      // Few changes a cycle: each a frame the compositor draws.
      const changes = b.samples.filter((s, i) => i > 0 && s.thickness !== b.samples[i - 1].thickness).length;
      assert.equal(changes, STEPS - 1, `${where}: ${changes} changes a cycle`);
      assert.ok(b.samples[0].thickness < 0.5 && b.samples[0].opacity > 0.9, `${where} at the start: ${JSON.stringify(b.samples[0])}`);
      assert.ok(b.samples.at(-1).thickness > 5.5 && b.samples.at(-1).opacity < 0.1, `${where} at the end: ${JSON.stringify(b.samples.at(-1))}`);
    }
  } finally {
    await context.close();
  }
});

test('tiles that start speaking at different moments keep their own start and change their rings on the same frames', async () => {
  const { context, page } = await open(SIZES[0]);
  try {
    await showMain(page, 'voice');
    await addTileBuilder(page);
    const tiles = await page.evaluate(async () => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      // Each pulse's own start, as the browser began it, read before the page's handler (bubbling) can move it.
      const begun = new Map();
      document.addEventListener('animationstart', (e) => {
        for (const a of e.target.getAnimations({ subtree: true })) {
          if (a.effect.target === e.target && (a.effect.pseudoElement || '') === e.pseudoElement && !begun.has(a)) begun.set(a, a.startTime);
        }
      }, true);
      const startSpeaking = async () => {
        const tile = window.testTile();
        await frame();
        const since = document.timeline.currentTime;
        tile.classList.add('speaking');
        return { tile, since };
      };
      // Some steps into the document's time: a pulse moved onto a grid of other steps there lands
      // off this one, while in the first step every grid rounds down to the same 0.
      for (let i = 0; i < 600 && document.timeline.currentTime < (3 * 1400) / 12; i++) await frame();
      const bandsOf = (tile) => tile.getAnimations({ subtree: true }).filter((a) => a instanceof CSSAnimation);
      // Where in its step a tile's pulse began (0 to 1), once the browser has begun all four bands.
      const phaseOf = async ({ tile }) => {
        for (let i = 0; i < 60 && !(bandsOf(tile).length === 4 && bandsOf(tile).every((a) => begun.has(a))); i++) await frame();
        const start = begun.get(bandsOf(tile)[0]);
        return start === undefined ? null : (start % (1400 / 12)) / (1400 / 12);
      };
      // Tiles two frames apart, until one pulse began in the first half of its step and one in the
      // second: moved to the nearest step instead of the one before, the second would move later.
      const started = [];
      const phases = [];
      for (let n = 0; n < 12 && !(phases.some((p) => p < 0.5) && phases.some((p) => p >= 0.5)); n++) {
        started.push(await startSpeaking());
        phases.push(await phaseOf(started.at(-1)));
        await frame();
      }
      // The page moves a pulse onto the grid once its start has been announced.
      for (let i = 0; i < 60; i++) {
        await frame();
        if (started.every(({ tile }) => bandsOf(tile).length === 4 && bandsOf(tile).every((a) => a.playState === 'running'))) break;
      }
      for (let i = 0; i < 3; i++) await frame();
      return started.map(({ tile, since }, i) => ({
        since,
        phase: phases[i],
        starts: bandsOf(tile).map((a) => ({ begun: begun.get(a), start: a.startTime, step: a.effect.getComputedTiming().duration / (a.effect.getKeyframes().length - 1) })),
      }));
    });
    const phases = tiles.map((t) => t.phase);
    assert.ok(phases.some((p) => p < 0.5) && phases.some((p) => p >= 0.5), `no pulses begun in both halves of a step: ${JSON.stringify(phases)}`);
    assert.deepEqual(tiles.map((t) => t.starts.length), tiles.map(() => 4));
    const step = 1400 / STEPS;
    for (const [i, { since, starts }] of tiles.entries()) {
      for (const { begun, start, step: own } of starts) {
        assert.ok(Math.abs(own - step) < 1e-9, `tile ${i}: a step of ${own} ms`);
        // On the shared grid: a whole number of steps of the document's time.
        assert.ok(Math.abs(start / step - Math.round(start / step)) < 1e-6, `tile ${i}: its pulse starts at ${start} ms, off the grid of ${step} ms`);
        // Its own beginning: after its member began to speak, moved back by less than a step, never later.
        // The timeline's current time is coarsened to a tenth of a millisecond (with jitter), the
        // animation's start time is not: the same frame's time can read up to that much later there.
        assert.ok(begun >= since - 0.1, `tile ${i}: begun at ${begun} ms, speaking since ${since} ms`);
        assert.ok(start <= begun + 1e-6 && start > begun - step, `tile ${i}: its pulse begun at ${begun} ms starts at ${start} ms`);
      }
    }
  } finally {
    await context.close();
  }
});

test('with less motion asked for, nothing moves on its own: the login backdrop stands still, a speaker keeps a still ring on every edge, the key capture a still glow', async () => {
  const { context, page } = await open(SIZES[0]);
  try {
    await addTileBuilder(page);
    await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      // The login screen stays shown under the others: an animation runs only on a displayed box.
      $('main-screen').style.display = 'flex';
      for (const v of ['home', 'chat', 'server', 'voice']) $(`view-${v}`).style.display = v === 'voice' ? '' : 'none';
      window.testTile().classList.add('speaking');
      for (const id of ['settings-overlay', 'stab-ptt', 'ptt-settings-body']) $(id).style.display = id === 'settings-overlay' ? 'flex' : '';
      $('ptt-key-capture').classList.add('capturing');
    });
    const look = async (reducedMotion) => {
      await page.emulateMedia({ reducedMotion });
      return page.evaluate(() => {
        const tile = document.querySelector('.participant-tile.speaking');
        const status = tile.querySelector('.pt-status');
        const band = (el, p) => {
          const cs = getComputedStyle(el, p);
          return `${cs.transform} ${cs.opacity}`;
        };
        return {
          moving: document.getAnimations().filter((a) => a instanceof CSSAnimation).map((a) => a.animationName).sort(),
          backdrop: getComputedStyle(document.querySelector('.login-backdrop')).backgroundPosition,
          bands: [band(tile, '::before'), band(tile, '::after'), band(status, '::before'), band(status, '::after')],
          capture: getComputedStyle(document.getElementById('ptt-key-capture')).boxShadow,
        };
      });
    };
    const moving = ['key-capture', 'login-drift', 'tile-ring-band', 'tile-ring-band', 'tile-ring-side', 'tile-ring-side'];
    assert.deepEqual((await look('no-preference')).moving, moving);
    // A still ring half the pulse's 6px on every edge, the backdrop where its drift begins.
    assert.deepEqual(await look('reduce'), {
      moving: [],
      backdrop: '30% 30%, 30% 30%',
      bands: [...Array(2).fill('matrix(1, 0, 0, 0.5, 0, 0) 0.7'), ...Array(2).fill('matrix(0.5, 0, 0, 1, 0, 0) 0.7')],
      capture: 'rgba(77, 171, 247, 0.4) 0px 0px 0px 3px',
    });
    // The preference is followed as it changes, with no reload.
    assert.deepEqual((await look('no-preference')).moving, moving);
    assert.deepEqual(problemList(context), []);
  } finally {
    await context.close();
  }
});

test('in a contrast theme, every state the page shows by a colour or a shadow is drawn in the theme\'s own colours', async () => {
  const context = await newAppContext(browser, { forcedColors: 'active' });
  try {
    const page = await openApp(context);
    await addTileBuilder(page);
    const { system, looks } = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      $('main-screen').style.display = 'flex';
      for (const v of ['home', 'chat', 'server', 'voice']) $(`view-${v}`).style.display = v === 'voice' ? '' : 'none';
      $('voice-bar').style.display = '';
      $('settings-overlay').style.display = 'flex';
      // The theme's colours as this browser resolves them.
      const system = Object.fromEntries(['Canvas', 'CanvasText', 'Highlight', 'HighlightText', 'ButtonText'].map((name) => {
        const probe = document.createElement('span');
        probe.style.color = name;
        document.body.append(probe);
        const colour = getComputedStyle(probe).color;
        probe.remove();
        return [name, colour];
      }));
      const style = (el, pseudo) => getComputedStyle(el, pseudo ?? null);
      const border = (el) => `${style(el).borderTopStyle} ${style(el).borderTopWidth} ${style(el).borderTopColor}`;
      const outline = (el) => (style(el).outlineStyle === 'none' ? 'none' : `${style(el).outlineStyle} ${style(el).outlineWidth} ${style(el).outlineColor}`);
      const fill = (el, pseudo) => style(el, pseudo).backgroundColor;
      // A look in a state and in its opposite, once the change's transitions have run.
      const settled = (read) => {
        for (const a of document.getAnimations()) if (a instanceof CSSTransition) a.finish();
        return read();
      };
      const both = (set, read) => [(set(true), settled(read)), (set(false), settled(read))];
      const tile = window.testTile();
      const entry = document.createElement('div');
      entry.className = 'ch-member-item';
      entry.innerHTML = '<div class="avatar ch-av"></div><span class="uname">a</span>';
      $('channel-list').append(entry);
      const noise = $('settings-noise');
      const track = noise.nextElementSibling;
      const tab = document.querySelector('.settings-tab[data-tab="ptt"]');
      const dots = Object.fromEntries(['footer-status-dot', 'conn-dot', 'status-dot'].map((dot) => {
        const el = document.createElement('span');
        $('settings-overlay').append(el);
        return [dot, both((on) => { el.className = on ? `${dot} online` : dot; }, () => ({ fill: fill(el), outline: outline(el) }))];
      }));
      const thumb = document.createElement('button');
      thumb.className = 'screen-thumb';
      $('settings-overlay').append(thumb);
      noise.focus();
      const switchFocus = outline(track);
      $('login-input').focus();
      return {
        system,
        looks: {
          switch: both((on) => { noise.checked = on; }, () => ({
            track: `${fill(track)} ${border(track)}`, knob: `${fill(track, '::after')} at ${style(track, '::after').left}`,
          })),
          tile: both((on) => tile.classList.toggle('speaking', on), () => ({ border: style(tile).borderTopColor, avatar: outline(tile.querySelector('.pt-avatar')) })),
          pulse: fill(tile, '::before'),
          entry: both((on) => entry.classList.toggle('speaking', on), () => outline(entry.firstChild)),
          marked: Object.fromEntries([
            [tab, 'active'], [$('btn-chat'), 'active'], [$('ch-text-general'), 'active'],
            [document.querySelector('.topbar-tab'), 'selected'], [$('chat-toggle-btn'), 'active'],
          ].map(([el, cls]) => [`${el.id || el.className} ${cls}`, both((on) => el.classList.toggle(cls, on), () => outline(el))])),
          dots,
          screenThumb: both((on) => thumb.classList.toggle('active', on), () => style(thumb).borderTopColor),
          switchFocus,
          meter: { fill: fill($('settings-mic-meter-fill')), edge: outline($('settings-mic-meter')) },
          buttons: [$('login-btn'), $('picker-confirm')].map(border),
          focus: outline(document.activeElement),
        },
      };
    });
    const { Canvas, CanvasText, Highlight, HighlightText, ButtonText } = system;
    assert.notEqual(Canvas, CanvasText, JSON.stringify(system));
    assert.notEqual(Highlight, Canvas, JSON.stringify(system));
    // A switch's track has an edge; on, it is filled and its knob moves across in the pair colour.
    assert.deepEqual(looks.switch, [
      { track: `${Highlight} solid 1px ${Highlight}`, knob: `${HighlightText} at 19px` },
      { track: `${Canvas} solid 1px ${CanvasText}`, knob: `${CanvasText} at 1px` },
    ]);
    // A speaker's tile: the border and the avatar's ring in Highlight, the pulse too.
    assert.equal(looks.tile[0].border, Highlight);
    assert.notEqual(looks.tile[1].border, Highlight);
    assert.deepEqual(looks.tile.map((t) => t.avatar), [`solid 3px ${Highlight}`, 'none']);
    assert.equal(looks.pulse, Highlight);
    assert.deepEqual(looks.entry, [`solid 2px ${Highlight}`, 'none']);
    for (const [what, [marked, unmarked]] of Object.entries(looks.marked)) {
      assert.equal(marked, `solid 2px ${Highlight}`, what);
      assert.notEqual(unmarked, marked, what);
    }
    for (const [dot, [online, offline]] of Object.entries(looks.dots)) {
      assert.deepEqual(online, { fill: Highlight, outline: `solid 1px ${Highlight}` }, `${dot} online`);
      assert.equal(offline.outline, `solid 1px ${CanvasText}`, `${dot} offline`);
      assert.notEqual(offline.fill, Highlight, `${dot} offline`);
    }
    assert.equal(looks.screenThumb[0], Highlight);
    assert.notEqual(looks.screenThumb[1], Highlight);
    assert.equal(looks.switchFocus, `solid 2px ${Highlight}`, 'focus on a switch');
    assert.deepEqual(looks.meter, { fill: Highlight, edge: `solid 1px ${CanvasText}` });
    assert.deepEqual(looks.buttons, Array(2).fill(`solid 1px ${ButtonText}`));
    assert.equal(looks.focus, `solid 2px ${Highlight}`, 'focus on a field that draws its own ring');

    // The volume slider's track and thumb are pseudo-elements the style sheet cannot read back: seen
    // on screen, as pixels unlike the background, the track at both ends and the thumb above it.
    await page.evaluate(() => {
      const slider = document.createElement('input');
      slider.type = 'range';
      slider.className = 'pt-volume';
      slider.id = 'probe-volume';
      slider.style.width = '120px';
      document.getElementById('settings-overlay').append(slider);
    });
    const shot = await page.locator('#probe-volume').screenshot();
    const drawn = await page.evaluate(async (png) => {
      const bitmap = await createImageBitmap(new Blob([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))]));
      const c = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d');
      c.drawImage(bitmap, 0, 0);
      const { data, width, height } = c.getImageData(0, 0, bitmap.width, bitmap.height);
      const at = (x, y) => data.slice((y * width + x) * 4, (y * width + x) * 4 + 3).join();
      const background = at(0, 0);
      const marked = (xs, ys) => xs.some((x) => ys.some((y) => at(x, y) !== background));
      const range = (a, b) => Array.from({ length: b - a }, (_, i) => a + i);
      const middle = range(Math.floor(height / 2) - 1, Math.floor(height / 2) + 2);
      return {
        trackLeft: marked(range(8, 20), middle),
        trackRight: marked(range(width - 20, width - 8), middle),
        thumb: marked(range(width / 2 - 4, width / 2 + 4), range(1, 4)),
      };
    }, shot.toString('base64'));
    assert.deepEqual(drawn, { trackLeft: true, trackRight: true, thumb: true });
    assert.deepEqual(problemList(context), []);
  } finally {
    await context.close();
  }
});

test('the policy probe catches an inline script the policy refuses', async () => {
  // Guards the checks above: a clean result must mean a clean page, not a deaf probe.
  const { context, page } = await open(SIZES[0]);
  try {
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__ranInline = true';
      document.body.append(s);
    });
    await page.waitForFunction(() => true);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await page.evaluate(() => window.__ranInline ?? false), false, 'the inline script ran');
    assert.ok(context.problems.policyViolations.some((v) => v.directive === 'script-src-elem'), JSON.stringify(context.problems));
  } finally {
    await context.close();
  }
});

test('screenshot of the login screen at 860 x 640', async () => {
  const { context, page } = await open(SIZES[0]);
  try {
    const dir = join(buildDir(), 'screenshots');
    mkdirSync(dir, { recursive: true });
    const png = await page.screenshot({ path: join(dir, 'login-browser.png'), animations: 'disabled' });
    assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');
    assert.deepEqual(problemList(context), []);
  } finally {
    await context.close();
  }
});
