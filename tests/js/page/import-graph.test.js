// The page script's modules import one way: no circle, the bottom (state,
// storage, element helpers, the send-only half of the connection, the view
// switch) imports nothing above it, no feature imports the session's life,
// and every import from one folder to another points down the folders' order.
// Read from the import graph the bundler writes beside the page script.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir } from '../../browser/harness.js';
import { importCircles, layerViolations } from './import-layers.js';

const SRC = 'page/src/';

/** The page's own modules and their imports, names relative to page/src. */
function pageGraph() {
  const file = join(buildDir(), 'page', 'main.meta.json');
  const meta = JSON.parse(readFileSync(file, 'utf8'));
  const graph = new Map();
  for (const [path, input] of Object.entries(meta.inputs)) {
    if (!path.startsWith(SRC)) continue;
    graph.set(
      path.slice(SRC.length),
      input.imports.map((i) => i.path).filter((p) => p.startsWith(SRC)).map((p) => p.slice(SRC.length)),
    );
  }
  return graph;
}

const BOTTOM = [
  'session/build-settings.js',
  'session/fields.js',
  'session/outbox.js',
  'session/state.js',
  'session/storage.js',
  'ui/dom.js',
  'ui/entries.js',
  'ui/views.js',
];
const TOP = ['main.js', 'life/connection.js', 'life/dispatch.js', 'life/ending.js', 'life/login.js', 'life/screens.js', 'life/start.js'];

function layerOf(file) {
  if (BOTTOM.includes(file)) return 0;
  if (TOP.includes(file)) return 2;
  return 1;
}

// From the bottom up; '' is page/src itself (main.js). A module of a folder not
// listed here has no place and fails the test.
const FOLDERS = ['session', 'audio', 'ui', 'screen', 'calls', 'settings', 'life', ''];

const folderOf = (file) => (file.includes('/') ? file.slice(0, file.indexOf('/')) : '');

function folderLayer(file) {
  const layer = FOLDERS.indexOf(folderOf(file));
  return layer < 0 ? Infinity : layer;
}

test('the circle and layer checks find what they look for', () => {
  const cases = [
    { graph: { 'a.js': ['b.js'], 'b.js': ['c.js'], 'c.js': [] }, circles: [], violations: [] },
    { graph: { 'a.js': ['b.js'], 'b.js': ['c.js'], 'c.js': ['a.js'], 'd.js': ['a.js'] }, circles: [['a.js', 'b.js', 'c.js']], violations: [] },
    { graph: { 'x.js': ['x.js'] }, circles: [['x.js']], violations: [] },
    { graph: { 'session/state.js': ['calls/channel.js'], 'calls/channel.js': ['main.js'], 'main.js': [] }, circles: [], violations: ['session/state.js -> calls/channel.js', 'calls/channel.js -> main.js'], folderViolations: ['session/state.js -> calls/channel.js', 'calls/channel.js -> main.js'] },
    // Between features: only the folders' order tells these apart.
    { graph: { 'screen/share.js': ['calls/capture.js'], 'calls/capture.js': [] }, circles: [], violations: [], folderViolations: ['screen/share.js -> calls/capture.js'] },
    { graph: { 'audio/vad.js': ['calls/channel.js', 'audio/streams.js'], 'calls/channel.js': ['screen/viewer.js', 'calls/volume.js'] }, circles: [], violations: [], folderViolations: ['audio/vad.js -> calls/channel.js'] },
    { graph: { 'ui/views.js': ['ui/dom.js', 'session/state.js'], 'session/state.js': ['ui/dom.js'] }, circles: [], violations: [], folderViolations: ['session/state.js -> ui/dom.js'] },
    { graph: { 'main.js': ['life/start.js'], 'life/start.js': ['extra/thing.js'] }, circles: [], violations: [], folderViolations: ['life/start.js -> extra/thing.js'] },
  ];
  for (const { graph, circles, violations, folderViolations = [] } of cases) {
    const g = new Map(Object.entries(graph));
    assert.deepEqual(importCircles(g), circles, JSON.stringify(graph));
    assert.deepEqual(layerViolations(g, layerOf), violations, JSON.stringify(graph));
    assert.deepEqual(layerViolations(g, folderLayer), folderViolations, JSON.stringify(graph));
  }
});

test('the page imports without a circle', () => {
  const graph = pageGraph();
  assert.ok(graph.has('main.js') && graph.size > 20, `the graph holds the page's modules: ${[...graph.keys()]}`);
  const circles = importCircles(graph);
  assert.deepEqual(circles, [], `modules that import each other in a circle:\n${circles.map((c) => c.join(', ')).join('\n')}`);
});

test('every import of the page points down: bottom, features, the session\'s life', () => {
  const graph = pageGraph();
  for (const file of [...BOTTOM, ...TOP]) assert.ok(graph.has(file), `${file} is a module of the page`);
  assert.deepEqual(layerViolations(graph, layerOf), []);
});

test('every import from one folder to another points down the folders\' order', () => {
  const graph = pageGraph();
  const unplaced = [...graph.keys()].filter((file) => folderLayer(file) === Infinity);
  assert.deepEqual(unplaced, [], `modules in a folder without a place in the order ${FOLDERS.join(' < ')}`);
  assert.deepEqual(layerViolations(graph, folderLayer), [], `folders from the bottom up: ${FOLDERS.join(' < ')}`);
});
