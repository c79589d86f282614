// Bundles the page script and the two worklet processors for the asset table.
// Usage: node page/build.mjs <build-settings.json> <output dir>
import { build } from 'esbuild';
import { readFileSync } from 'node:fs';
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

await Promise.all([
  build({ ...common, entryPoints: [join(pageDir, 'src/main.js')], outfile: join(outDir, 'main.js'), format: 'iife', define }),
  build({ ...common, entryPoints: [join(pageDir, 'worklets/rnnoise-worklet.js')], outfile: join(outDir, 'rnnoise-worklet.js'), format: 'esm' }),
  build({ ...common, entryPoints: [join(pageDir, 'worklets/noisegate-worklet.js')], outfile: join(outDir, 'noisegate-worklet.js'), format: 'esm' }),
]);
