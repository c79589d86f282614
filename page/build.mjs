// Bundles the page script and the two worklet processors for the asset table.
// Usage: node page/build.mjs <build-settings.json> <output dir>
import { build } from 'esbuild';
import { readFileSync, writeFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const [settingsPath, outDir] = process.argv.slice(2);
if (!settingsPath || !outDir) {
  console.error('usage: node page/build.mjs <build-settings.json> <output dir>');
  process.exit(2);
}
const settings = JSON.parse(readFileSync(settingsPath, 'utf8'));
const pageDir = dirname(fileURLToPath(import.meta.url));

// The page reads its build settings as these globals; tests that import page
// modules in Node define the same names on globalThis.
const define = {
  __ULMAREN_SERVER__: JSON.stringify(settings.server),
  __ULMAREN_WS_URL__: JSON.stringify(settings.wsUrl),
  __ULMAREN_PUBLIC_STUN_HOST__: JSON.stringify(settings.publicStunHost),
};

const common = { bundle: true, target: 'chrome120', logLevel: 'warning', legalComments: 'none' };

// The RNNoise loader decides at run time whether it is in Node, a window or a
// worker, and reads import.meta.url to find its .wasm file. An
// AudioWorkletGlobalScope is none of these and gets the bytes handed in, so
// the bundle fixes all three flags to false and drops import.meta.url; with
// minifySyntax the Node and fetch branches then vanish from the output.
const rnnoiseLoaderForWorklets = {
  name: 'rnnoise-loader-for-worklets',
  setup(b) {
    b.onLoad({ filter: /[\\/]@echogarden[\\/]rnnoise-wasm[\\/]rnnoise\.js$/ }, async (args) => {
      const source = await readFile(args.path, 'utf8');
      const flags = /var ENVIRONMENT_IS_WEB=[^;]*;var ENVIRONMENT_IS_WORKER=[^;]*;var ENVIRONMENT_IS_NODE=[^;]*;/;
      if (!flags.test(source)) throw new Error('rnnoise.js: environment detection not found; check the loader version');
      const contents = source
        .replace(flags, '')
        .replace(/\bENVIRONMENT_IS_(?:WEB|WORKER|NODE)\b/g, 'false')
        .replaceAll('import.meta.url', '""');
      return { contents, loader: 'js' };
    });
  },
};
const worklet = { ...common, format: 'esm', minifySyntax: true, plugins: [rnnoiseLoaderForWorklets] };

const [page] = await Promise.all([
  build({ ...common, entryPoints: [join(pageDir, 'src/main.js')], outfile: join(outDir, 'main.js'), format: 'iife', define, metafile: true }),
  build({ ...worklet, entryPoints: [join(pageDir, 'worklets/rnnoise-worklet.js')], outfile: join(outDir, 'rnnoise-worklet.js') }),
  build({ ...worklet, entryPoints: [join(pageDir, 'worklets/noisegate-worklet.js')], outfile: join(outDir, 'noisegate-worklet.js') }),
]);
// The page script's import graph, for the test that keeps its imports one-way.
writeFileSync(join(outDir, 'main.meta.json'), JSON.stringify(page.metafile));
