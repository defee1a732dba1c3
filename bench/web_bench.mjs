// The browser figures for scripts/bench-web.sh: node bench/web_bench.mjs OUT PHOTO NATIVE PEERS
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { gzipSync } from 'node:zlib';

const [out, photo, native, peers] = process.argv.slice(2);
const root = fileURLToPath(new URL('..', import.meta.url));
const puppeteer = createRequire(join(root, 'tests/web/package.json'))('puppeteer-core');
const RUNS = 15;
const LOADS = 7;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${value.toFixed(value < 10 ? 2 : 1)} ms`;
const kb = (bytes) => `${(bytes / 1024).toFixed(1)} KB`;
const launch = () =>
  puppeteer.launch({ executablePath: process.env.VELMORA_CHROMIUM, headless: true, args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run'] });

const bytes = readFileSync(photo);
console.log(`photo: ${photo}, ${(bytes.length / 1048576).toFixed(2)} MiB, 4000 x 3000`);

// Sizes: what a browser fetches, gzipped.
const gz = (path) => gzipSync(readFileSync(path), { level: 9 }).length;
const wasm = gz(join(out, 'package/velmora-scrub.wasm'));
const esm = gz(join(out, 'package/index.mjs'));
const page = ['velmora-scrub-page.js', 'page.js', 'zip.js', 'index.html', 'page.css'].reduce((sum, file) => sum + gz(join(out, 'page', file)), 0);
console.log('\nsize gzipped (-9)                     figure      goal');
console.log(`package: velmora-scrub.wasm + index.mjs  ${kb(wasm + esm).padStart(9)}   <= 250 KB ${wasm + esm <= 250 * 1024 ? 'met' : 'not met'}`);
console.log(`  (wasm ${kb(wasm)}, index.mjs ${kb(esm)}; raw wasm ${kb(statSync(join(out, 'package/velmora-scrub.wasm')).size)})`);
console.log(`page: all five files, wasm inside       ${kb(page).padStart(9)}   <= 250 KB ${page <= 250 * 1024 ? 'met' : 'not met'}`);

// The native engine: the same scrub through velmora_scrub_memory, the
// process's start and file reads included (a ceiling on the floor).
const scratch = mkdtempSync(join(tmpdir(), 'velmora-bench-'));
const nativeTimes = [];
for (let i = 0; i < RUNS; i++) {
  const start = process.hrtime.bigint();
  execFileSync(native, ['scrub', '0', '0', photo, join(scratch, 'copy.jpg')]);
  nativeTimes.push(Number(process.hrtime.bigint() - start) / 1e6);
}
const nativeCopy = readFileSync(join(scratch, 'copy.jpg'));
const nativeFloor = Number(execFileSync(native, ['time', String(RUNS), '0', photo], { encoding: 'utf8' }));

const browser = await launch();
const tab = await browser.newPage();
await tab.goto(pathToFileURL(join(out, 'page/index.html')).href);
await tab.waitForSelector('body[data-loaded]');
const figures = await tab.evaluate(
  async (base64, runs) => {
    const photo = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const time = async (call) => {
      const times = [];
      let last;
      for (let i = 0; i < runs; i++) {
        const start = performance.now();
        last = await call();
        times.push(performance.now() - start);
      }
      return { times, last };
    };
    const scrub = await time(() => VelmoraScrub.scrub(photo, { mode: 'all' }));
    const check = await time(() => VelmoraScrub.check(photo));
    const digest = async (data) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', data))].map((b) => b.toString(16).padStart(2, '0')).join('');
    return { scrub: scrub.times, digest: await digest(scrub.last), size: scrub.last.length, check: check.times };
  },
  bytes.toString('base64'),
  RUNS,
);
// The peer, on a blank tab of its own: the page's policy admits no script
// but its own.
const peerSource = join(peers, 'node_modules/piexifjs/piexif.js');
if (existsSync(peerSource)) {
  const blank = await browser.newPage();
  await blank.addScriptTag({ content: readFileSync(peerSource, 'utf8') });
  figures.peer = await blank.evaluate(
    async (base64, runs) => {
      const photo = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const times = [];
      for (let i = 0; i < runs; i++) {
        const start = performance.now();
        // It works on binary strings: the conversions both ways are part of
        // its use on bytes, and are timed with it.
        let text = '';
        for (let j = 0; j < photo.length; j += 0x8000) text += String.fromCharCode.apply(null, photo.subarray(j, j + 0x8000));
        const clean = piexif.remove(text);
        Uint8Array.from(clean, (c) => c.charCodeAt(0));
        times.push(performance.now() - start);
      }
      return times;
    },
    bytes.toString('base64'),
    RUNS,
  );
}
await browser.close();
const same = figures.digest === createHash('sha256').update(nativeCopy).digest('hex');

console.log(`\nscrub of the 12 MP JPEG, mode all (median of ${RUNS})     figure`);
console.log(`chromium, wasm (page, file://)                ${ms(median(figures.scrub)).padStart(10)}   copy ${figures.size} bytes, ${same ? 'same as native' : 'DIFFERS from native'}`);
console.log(`chromium, wasm check                          ${ms(median(figures.check)).padStart(10)}`);
console.log(`native engine, memory to a buffer, in process ${ms(nativeFloor).padStart(10)}   floor`);
console.log(`native velmora-web-native, process and files  ${ms(median(nativeTimes)).padStart(10)}`);
if (figures.peer) console.log(`chromium, piexifjs 1.0.6 remove (EXIF only)   ${ms(median(figures.peer)).padStart(10)}   peer`);
else console.log('chromium, piexifjs: not installed, skipped');

// Cold load: a new browser each time, from navigation until the engine has
// answered its first call.
const loads = [];
for (let i = 0; i < LOADS; i++) {
  const cold = await launch();
  const page = await cold.newPage();
  const start = performance.now();
  await page.goto(pathToFileURL(join(out, 'page/index.html')).href);
  await page.evaluate(() => VelmoraScrub.version());
  loads.push(performance.now() - start);
  await cold.close();
}
console.log(`\ncold load from file://, until the engine's first answer (median of ${LOADS}, new browser each)`);
console.log(`page                                          ${ms(median(loads)).padStart(10)}   < 1000 ms ${median(loads) < 1000 ? 'met' : 'not met'}   (all: ${loads.map((v) => v.toFixed(0)).join(' ')})`);
rmSync(scratch, { recursive: true, force: true });
