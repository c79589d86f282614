// Rendering benchmark: a chat history of 2,000 messages and a presence list of
// 1,000 users, rendered by the page's own functions in headless Chromium, each
// against the floor of building the same elements in one document fragment
// per container, in the same run. Prints the medians and their ratios.
// Usage: ULMAREN_BUILD_DIR=build node bench/render/run.mjs [runs=15]
import { build } from 'esbuild';
import { loadavg } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildSettings, launchBrowser, newAppContext, openApp } from '../../tests/browser/harness.js';

const runs = Number(process.argv[2] ?? 15);
const here = dirname(fileURLToPath(import.meta.url));
const { appOrigin } = buildSettings();

// Avatars point at a closed loopback port: each picture fails at once and the
// letter shows, so no network time leaks into the figures.
const bundle = await build({
  entryPoints: [join(here, 'entry.js')],
  bundle: true,
  write: false,
  format: 'iife',
  target: 'chrome120',
  define: {
    __ULMAREN_SERVER__: JSON.stringify('http://127.0.0.1:9'),
    __ULMAREN_WS_URL__: JSON.stringify('ws://127.0.0.1:9/ws'),
    __ULMAREN_PUBLIC_STUN_HOST__: JSON.stringify('stun.invalid'),
  },
});

const browser = await launchBrowser();
const context = await newAppContext(browser);
await context.route(`${appOrigin}/main.js`, (route) =>
  route.fulfill({ status: 200, contentType: 'text/javascript', body: bundle.outputFiles[0].text }),
);
const page = await openApp(context);

const results = await page.evaluate(async (runs) => {
  const { renderUsers, addChatHistory, setView } = window.__render;
  document.getElementById('login-screen').style.display = 'none';
  document.getElementById('main-screen').style.display = 'flex';

  const senders = ['anna', 'boris', 'vera', 'gleb', 'dina', 'кот', 'a b', 'egor'];
  const start = Date.UTC(2024, 0, 1, 6, 0);
  const messages = Array.from({ length: 2000 }, (_, i) => ({
    from: senders[i % senders.length],
    text: `message ${i}: ${'lorem ipsum '.repeat(1 + (i % 7))}`,
    ts: start + i * 61000,
  }));
  const users = Array.from({ length: 1000 }, (_, i) => `user${i}`);
  const settle = () => new Promise((r) => setTimeout(r, 150));
  const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

  // ---- the floor: the same elements, one fragment per container, appended once
  const IMAGE_STYLE = 'width:100%;height:100%;object-fit:cover;border-radius:inherit;display:block;';
  const fmt = new Intl.DateTimeFormat('ru', { hour: '2-digit', minute: '2-digit', hour12: false });
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const avatar = (name, cls) => {
    const box = el('div', cls);
    box.style.background = '#4dabf7';
    const img = document.createElement('img');
    img.crossOrigin = 'anonymous';
    img.dataset.gifSrc = `http://127.0.0.1:9/avatar/${encodeURIComponent(name)}`;
    img.alt = name.charAt(0).toUpperCase();
    img.style.cssText = IMAGE_STYLE;
    img.src = img.dataset.gifSrc;
    box.appendChild(img);
    return box;
  };
  const floorChat = () => {
    for (const id of ['global-chat-messages', 'chat-messages']) {
      const container = document.getElementById(id);
      const frag = document.createDocumentFragment();
      for (const m of messages) {
        const group = el('div', 'chat-msg-group');
        const body = el('div', 'chat-msg-body');
        const header = el('div', 'chat-msg-header');
        header.append(el('span', 'chat-msg-author', m.from), el('span', 'chat-msg-time', fmt.format(new Date(m.ts))));
        body.append(header, el('div', 'chat-msg-text', m.text));
        group.append(avatar(m.from, 'avatar chat-msg-av'), body);
        frag.appendChild(group);
      }
      container.appendChild(frag);
      container.scrollTop = container.scrollHeight;
    }
  };
  const floorUsers = () => {
    const list = document.getElementById('user-list');
    const cards = document.getElementById('friends-list');
    const a = document.createDocumentFragment();
    const b = document.createDocumentFragment();
    for (const name of users) {
      const item = el('div', 'user-item');
      item.id = `user-${name}`;
      item.append(avatar(name, 'avatar'), el('span', 'uname', name));
      a.appendChild(item);
      const card = el('div', 'friend-card');
      card.id = `fc-${name}`;
      const info = el('div', 'fc-info');
      const status = el('div', 'fc-status');
      status.append(el('span', 'status-dot online'), 'В сети');
      info.append(el('div', 'fc-name', name), status);
      card.append(avatar(name, 'avatar lg'), info);
      b.appendChild(card);
    }
    list.appendChild(a);
    cards.appendChild(b);
    for (const id of ['empty-hint', 'home-empty']) document.getElementById(id).style.display = 'none';
    for (const id of ['online-count', 'home-online-count']) document.getElementById(id).textContent = String(users.length);
  };

  // Each timing includes the layout that follows, as the member would wait for it.
  const time = (fn) => {
    const t0 = performance.now();
    fn();
    void document.body.offsetHeight;
    return performance.now() - t0;
  };
  const clearChat = () => {
    for (const id of ['global-chat-messages', 'chat-messages']) document.getElementById(id).replaceChildren();
  };
  const clearUsers = () => {
    for (const id of ['user-list', 'friends-list']) document.getElementById(id).replaceChildren();
  };

  const out = { chat: { page: [], floor: [] }, users: { page: [], floor: [] } };
  setView('chat');
  for (let i = 0; i < runs + 2; i++) {
    // alternate the order so neither side always runs on a warmer heap
    const order = i % 2 ? ['floor', 'page'] : ['page', 'floor'];
    for (const side of order) {
      clearChat();
      await settle();
      const ms = time(side === 'page' ? () => addChatHistory(messages) : floorChat);
      if (i >= 2) out.chat[side].push(ms); // two warm-up rounds
    }
  }
  clearChat();
  setView('home');
  for (let i = 0; i < runs + 2; i++) {
    const order = i % 2 ? ['floor', 'page'] : ['page', 'floor'];
    for (const side of order) {
      clearUsers();
      await settle();
      const ms = time(side === 'page' ? () => renderUsers(users) : floorUsers);
      if (i >= 2) out.users[side].push(ms);
    }
  }
  // the page's result is what the floor built
  clearUsers();
  renderUsers(users);
  const pageShape = document.getElementById('user-list').children.length + document.getElementById('friends-list').children.length;
  return {
    runs,
    chat: { page: median(out.chat.page), floor: median(out.chat.floor) },
    users: { page: median(out.users.page), floor: median(out.users.floor) },
    pageShape,
  };
}, runs);

await browser.close();

const line = (label, r) =>
  `${label.padEnd(30)} page ${r.page.toFixed(1).padStart(7)} ms   fragment floor ${r.floor.toFixed(1).padStart(7)} ms   ratio ${(r.page / r.floor).toFixed(2)}`;
console.log(`median of ${results.runs} runs each (headless Chromium; load average ${loadavg()[0].toFixed(1)})`);
console.log(line('chat-history, 2000 messages', results.chat));
console.log(line('user_list, 1000 users', results.users));
const worst = Math.max(results.chat.page / results.chat.floor, results.users.page / results.users.floor);
console.log(`target ratio <= 1.5: ${worst <= 1.5 ? 'met' : 'NOT met'}`);
if (results.pageShape !== 2000) throw new Error(`renderUsers built ${results.pageShape} entries, expected 2000`);
