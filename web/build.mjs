// Bundles the dashboard page into static files: dashboard.js (the page's code with d3-geo,
// topojson-client and the world outline), dashboard.css and index.html.
//
//   node build.mjs --out DIR [--modules NODE_MODULES_DIR]
//
// The packages come from --modules (the node_modules that `npm ci` made, by default the one
// next to this file), so the build can install them into a build tree and leave the source
// tree alone.
import { createRequire } from 'node:module';
import { copyFileSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
const out = resolve(option('--out', join(here, 'dist')));
const modules = resolve(option('--modules', join(here, 'node_modules')));

const esbuild = createRequire(join(modules, 'noop.js'))('esbuild');
mkdirSync(out, { recursive: true });
await esbuild.build({
  entryPoints: [join(here, 'src', 'dashboard.js')],
  outfile: join(out, 'dashboard.js'),
  bundle: true,
  minify: true,
  format: 'iife',
  target: ['chrome110', 'firefox115'],
  nodePaths: [modules],
  loader: { '.json': 'json' },
  legalComments: 'linked',
  logLevel: 'warning',
});
for (const file of ['index.html', 'dashboard.css']) copyFileSync(join(here, 'src', file), join(out, file));
console.log(`dashboard bundled into ${out}`);
