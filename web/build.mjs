// Puts the npm package and the page together from the engine's wasm:
//
//   node web/build.mjs WASM OUT_DIR
//
// OUT_DIR/package: package.json, README.md, LICENSE, index.mjs (ES module),
// index.cjs (CommonJS), their types, velmora-scrub.wasm beside them.
// OUT_DIR/page: index.html and its files; the wasm is inside its script, so
// that the page works from file://, where nothing can be fetched.
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const [wasmPath, out] = process.argv.slice(2);
if (!wasmPath || !out) {
  console.error('usage: node web/build.mjs WASM OUT_DIR');
  process.exit(2);
}
const web = dirname(fileURLToPath(import.meta.url));
const engine = readFileSync(join(web, 'src/engine.js'), 'utf8');
const wasm = readFileSync(wasmPath);
const exported = 'export const { scrub, check, read, version } = engineOver(compile);\nexport { ScrubError };\n';

const esm = `${engine}
const compile = cachedCompile(async () => {
  const url = new URL('./velmora-scrub.wasm', import.meta.url);
  if (url.protocol === 'file:' && typeof process === 'object' && process.versions?.node) {
    const { readFile } = await import('node:fs/promises');
    return readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(\`velmora-scrub: cannot load \${url}: \${response.status}\`);
  return response.arrayBuffer();
});
${exported}`;

const cjs = `'use strict';
${engine}
const compile = cachedCompile(() => require('node:fs/promises').readFile(require('node:path').join(__dirname, 'velmora-scrub.wasm')));
const api = engineOver(compile);
module.exports = { scrub: api.scrub, check: api.check, read: api.read, version: api.version, ScrubError };
`;

// A classic script, for the page opened from the file system too: the wasm
// travels inside it gzipped, as base64, which a server's gzip cannot shrink
// as it shrinks the wasm itself; the browser unpacks it.
const page = `(function () {
'use strict';
${engine}
const WASM = '${gzipSync(wasm, { level: 9 }).toString('base64')}';
const compile = cachedCompile(() => {
  const packed = Uint8Array.from(atob(WASM), (c) => c.charCodeAt(0));
  return new Response(new Blob([packed]).stream().pipeThrough(new DecompressionStream('gzip'))).arrayBuffer();
});
const api = engineOver(compile);
globalThis.VelmoraScrub = Object.freeze({ scrub: api.scrub, check: api.check, read: api.read, version: api.version, ScrubError });
})();
`;

const pkg = join(out, 'package');
const pageDir = join(out, 'page');
rmSync(pkg, { recursive: true, force: true });
rmSync(pageDir, { recursive: true, force: true });
mkdirSync(pkg, { recursive: true });
mkdirSync(pageDir, { recursive: true });
writeFileSync(join(pkg, 'index.mjs'), esm);
writeFileSync(join(pkg, 'index.cjs'), cjs);
copyFileSync(wasmPath, join(pkg, 'velmora-scrub.wasm'));
copyFileSync(join(web, 'index.d.ts'), join(pkg, 'index.d.ts'));
copyFileSync(join(web, 'index.d.ts'), join(pkg, 'index.d.cts'));
copyFileSync(join(web, 'package.json'), join(pkg, 'package.json'));
copyFileSync(join(web, 'README.md'), join(pkg, 'README.md'));
copyFileSync(join(web, '..', 'LICENSE'), join(pkg, 'LICENSE'));
writeFileSync(join(pageDir, 'velmora-scrub-page.js'), page);
for (const file of ['index.html', 'page.js', 'page.css', 'zip.js']) copyFileSync(join(web, file), join(pageDir, file));
