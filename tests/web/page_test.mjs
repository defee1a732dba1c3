// The page in Debian's headless chromium, opened from a static server and
// from the file system: its clean copies and its zip are the native
// engine's copies byte for byte, its findings the native check's, a broken
// file shows the engine's error, and no request leaves it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import puppeteer from 'puppeteer-core';

import { bigJpeg, BUILD, DATA, nativeCheck, nativeScrub } from './native.mjs';

const PAGE = join(BUILD, 'page');
const PACKAGE = join(BUILD, 'package');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };
// Mode 'gps': the page's second choice, so that the test also proves the
// choice reaches the engine.
const GPS = 1;

let browser;
let server;
let origin;
let scratch;
let leaks = 0;

// The page's folder at /, the package at /package/, and the test's own
// blank page, worker script and /leak, which counts what reaches it.
const WORKER = `import { scrub, check } from './package/index.mjs';
onmessage = async ({ data }) => {
  try {
    postMessage({ copy: await scrub(data, { mode: 'gps' }), findings: await check(data) });
  } catch (error) {
    postMessage({ error: error.message, code: error.code });
  }
};`;

function serve(request, response) {
  const path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
  if (path === '/leak') {
    leaks++;
    response.writeHead(204);
    return response.end();
  }
  if (path === '/blank.html') {
    response.writeHead(200, { 'content-type': 'text/html' });
    return response.end('<!DOCTYPE html><title>blank</title>');
  }
  if (path === '/worker.mjs') {
    response.writeHead(200, { 'content-type': 'text/javascript' });
    return response.end(WORKER);
  }
  const [root, rest] = path.startsWith('/package/') ? [PACKAGE, path.slice(9)] : [PAGE, path.slice(1) || 'index.html'];
  const file = normalize(join(root, rest));
  if (!file.startsWith(root) || !existsSync(file)) {
    response.writeHead(404);
    return response.end();
  }
  response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
  response.end(readFileSync(file));
}

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'velmora-web-page-'));
  server = createServer(serve);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await puppeteer.launch({
    executablePath: process.env.VELMORA_CHROMIUM,
    headless: true,
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run'],
  });
});

after(async () => {
  await browser?.close();
  server?.close();
  rmSync(scratch, { recursive: true, force: true });
});

// A page whose every request is recorded, and whose downloads land in a
// folder of their own.
async function open(url) {
  const page = await browser.newPage();
  const requests = [];
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    requests.push(request.url());
    request.continue();
  });
  const downloads = mkdtempSync(join(scratch, 'downloads-'));
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForSelector('body[data-loaded]');
  return { page, requests, downloads, errors };
}

async function choose(page, paths, mode = 'gps', chooser = '#files') {
  await page.click(`input[name=mode][value=${mode}]`);
  const before = await page.evaluate(() => document.body.dataset.ready ?? '');
  const input = await page.$(chooser);
  await input.uploadFile(...paths);
  await page.waitForFunction((old) => (document.body.dataset.ready ?? '') !== old, { timeout: 60000 }, before);
}

async function downloaded(dir, name) {
  const path = join(dir, name);
  for (let i = 0; i < 200; i++) {
    if (existsSync(path) && !readdirSync(dir).some((file) => file.endsWith('.crdownload'))) return readFileSync(path);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`no download ${name} in ${dir}: ${readdirSync(dir)}`);
}

// The page's zip of all copies, as Python's zipfile reads it (checking
// every CRC): {name: base64 of the bytes}.
async function zipped(page, downloads) {
  await page.click('#download-all');
  const zip = await downloaded(downloads, 'clean-copies.zip').then(() => join(downloads, 'clean-copies.zip'));
  const read = `import base64, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
print(json.dumps({i.filename: base64.b64encode(z.read(i)).decode() for i in z.infolist()}))`;
  return JSON.parse(execFileSync('python3', ['-c', read, zip], { encoding: 'utf8' }));
}

const PHOTOS = ['canon_eos_600d_gps_mm.jpg', 'nikon_d3100_gps.jpg', 'photoshop_text_xmp_itxt.png', 'no_exif_hopper.jpg', 'apple_iphone_xr_tiny_gps.jpg', 'boxes/generated_gps.heic', 'boxes/generated_gps_brob.jxl'];

function brokenPhoto() {
  const path = join(scratch, 'broken.jpg');
  writeFileSync(path, readFileSync(join(DATA, 'nikon_d3100_gps.jpg')).subarray(0, 200));
  return path;
}

const opened = [
  ['from a static server', () => `${origin}/index.html`],
  ['from the file system', () => pathToFileURL(join(PAGE, 'index.html')).href],
];

for (const [how, url] of opened) {
  describe(`the page ${how}`, () => {
    test("shows the native check's findings, writes the native copies, and the zip holds them", async () => {
      const { page, requests, downloads, errors } = await open(url());
      const broken = brokenPhoto();
      const paths = [...PHOTOS.map((name) => join(DATA, name)), broken];
      await choose(page, paths);
      const items = await page.$$eval('#results > li', (lis) =>
        lis.map((li) => ({
          name: li.dataset.name,
          state: li.dataset.state,
          error: li.querySelector('.error')?.textContent ?? null,
          download: li.querySelector('a.download')?.getAttribute('download') ?? null,
          findings: [...li.querySelectorAll('tr[data-finding]')].map((row) => {
            const [kind, where, offset, value] = [...row.cells].map((cell) => cell.textContent);
            return { kind, where, offset: Number(offset), value };
          }),
        })),
      );
      assert.deepEqual(items.map((item) => item.name), paths.map((path) => path.split('/').pop()));

      for (const [index, path] of paths.entries()) {
        const item = items[index];
        const native = nativeScrub(path, GPS, 0);
        if ('code' in native) {
          assert.equal(item.state, 'error', `${path} was taken`);
          assert.ok(item.error.includes(native.message) && item.error.includes(`error ${native.code}`), `${path}: ${item.error}`);
          continue;
        }
        assert.equal(item.state, 'done', `${path}: ${item.error}`);
        assert.deepEqual(item.findings, nativeCheck(path).findings, `${path}: findings`);
        await page.click(`#results > li:nth-child(${index + 1}) a.download`);
        const copy = await downloaded(downloads, item.download);
        assert.ok(copy.equals(Buffer.from(native.bytes)), `${path}: the page's copy differs from the native one`);
      }

      const expected = {};
      for (const path of paths) {
        const native = nativeScrub(path, GPS, 0);
        if (!('code' in native)) expected[path.split('/').pop()] = Buffer.from(native.bytes).toString('base64');
      }
      assert.deepEqual(await zipped(page, downloads), expected);

      const own = url().replace(/index\.html$/, '');
      const away = requests.filter((request) => !request.startsWith(own) && !request.startsWith('blob:'));
      assert.deepEqual(away, [], 'requests left the page');
      assert.deepEqual(errors, []);
      await page.close();
    });

    test('a chosen folder: every photo below it, its copy in the zip under its path', async () => {
      const { page, downloads } = await open(url());
      const album = join(scratch, 'album');
      const placed = { 'album/nikon_d3100_gps.jpg': 'nikon_d3100_gps.jpg', 'album/2019/ünïcode photo.png': 'photoshop_text_xmp_itxt.png' };
      for (const [name, source] of Object.entries(placed)) {
        mkdirSync(join(scratch, dirname(name)), { recursive: true });
        writeFileSync(join(scratch, name), readFileSync(join(DATA, source)));
      }
      await choose(page, [album], 'gps-device', '#folder');
      const names = await page.$$eval('#results > li', (lis) => lis.map((li) => `${li.dataset.name} ${li.dataset.state}`));
      assert.deepEqual(names.sort(), Object.keys(placed).map((name) => `${name} done`).sort());
      const expected = {};
      for (const name of Object.keys(placed)) expected[name] = Buffer.from(nativeScrub(join(scratch, name), 2, 0).bytes).toString('base64');
      assert.deepEqual(await zipped(page, downloads), expected);
      rmSync(album, { recursive: true, force: true });
      await page.close();
    });

    test("a drop of files: their copies are the native engine's", async () => {
      const { page, downloads } = await open(url());
      const path = join(DATA, 'canon_eos_600d_gps_mm.jpg');
      const before = await page.evaluate(() => document.body.dataset.ready ?? '');
      // A drop as a script makes it: files without the entries a drop from
      // the desktop carries, as some browsers give them.
      await page.evaluate((bytes) => {
        const data = new DataTransfer();
        data.items.add(new File([new Uint8Array(bytes)], 'dropped.jpg', { type: 'image/jpeg' }));
        document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
      }, [...readFileSync(path)]);
      await page.waitForFunction((old) => (document.body.dataset.ready ?? '') !== old, { timeout: 10000 }, before);
      assert.equal(await page.$eval('#results > li', (li) => `${li.dataset.name} ${li.dataset.state}`), 'dropped.jpg done');
      await page.click('#results > li a.download');
      assert.ok((await downloaded(downloads, 'dropped-clean.jpg')).equals(Buffer.from(nativeScrub(path, 0, 0).bytes)));
      await page.close();
    });

    test("a 64 MiB photo: its copy is the native engine's", async () => {
      const { page, downloads } = await open(url());
      const path = join(scratch, 'big.jpg');
      writeFileSync(path, bigJpeg());
      await choose(page, [path]);
      assert.equal(await page.$eval('#results > li', (li) => li.dataset.state), 'done');
      await page.click('#results > li a.download');
      assert.ok((await downloaded(downloads, 'big-clean.jpg')).equals(Buffer.from(nativeScrub(path, GPS, 0).bytes)));
      rmSync(path);
      await page.close();
    });

    test('lets no connection out, by its own policy', async () => {
      const { page, requests } = await open(url());
      const outcomes = await page.evaluate(async (target) => {
        const tries = {
          fetch: () => fetch(target),
          xhr: () =>
            new Promise((resolve, reject) => {
              const request = new XMLHttpRequest();
              request.onload = resolve;
              request.onerror = () => reject(new Error('blocked'));
              request.open('GET', target);
              request.send();
            }),
          // A beacon is queued whatever the policy; the server says whether it came.
          beacon: async () => navigator.sendBeacon(target, 'x'),
        };
        const results = {};
        for (const [name, attempt] of Object.entries(tries)) {
          try {
            await attempt();
            results[name] = 'sent';
          } catch {
            results[name] = 'blocked';
          }
        }
        return results;
      }, `${origin}/leak`);
      assert.deepEqual(outcomes, { fetch: 'blocked', xhr: 'blocked', beacon: 'sent' });
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.deepEqual(requests.filter((request) => request.includes('/leak')), []);
      assert.equal(leaks, 0, 'the server was reached');
      await page.close();
    });

    test('is worked by keyboard alone: Tab reaches the chooser, Enter opens it', async () => {
      const { page } = await open(url());
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'files');
      // The chooser is caught only once the browser has been told to catch
      // it: a round trip on the same session after the request makes sure,
      // before the key is pressed.
      const chosen = page.waitForFileChooser();
      await page.evaluate(() => 0);
      await page.keyboard.press('Enter');
      const chooser = await chosen;
      const before = await page.evaluate(() => document.body.dataset.ready ?? '');
      await chooser.accept([join(DATA, 'nikon_d3100_gps.jpg')]);
      await page.waitForFunction((old) => (document.body.dataset.ready ?? '') !== old, { timeout: 60000 }, before);
      assert.equal(await page.$eval('#results > li', (li) => li.dataset.state), 'done');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'folder');
      await page.close();
    });
  });
}

describe('the package in a browser', () => {
  test("as an ES module on the page, its copy, findings and errors are the native engine's", async () => {
    const page = await browser.newPage();
    await page.goto(`${origin}/blank.html`);
    const path = join(DATA, 'nikon_d3100_gps.jpg');
    const answer = await page.evaluate(async (bytes) => {
      const { scrub, check, ScrubError } = await import('/package/index.mjs');
      const photo = new Uint8Array(bytes);
      const copy = await scrub(photo, { mode: 'gps' });
      const error = await scrub(photo.subarray(6, 14)).catch((error) => ({ isError: error instanceof Error, isScrubError: error instanceof ScrubError, code: error.code, message: error.message }));
      return { copy: [...copy], findings: await check(photo), error };
    }, [...readFileSync(path)]);
    assert.ok(Buffer.from(answer.copy).equals(Buffer.from(nativeScrub(path, GPS, 0).bytes)));
    assert.deepEqual(answer.findings, nativeCheck(path).findings);
    const cut = join(scratch, 'cut.jpg');
    writeFileSync(cut, readFileSync(path).subarray(6, 14));
    const native = nativeScrub(cut, 0, 0);
    assert.deepEqual(answer.error, { isError: true, isScrubError: true, code: native.code, message: native.message });
    await page.close();
  });

  test("as an ES module in a worker, its copy and findings are the native engine's", async () => {
    const page = await browser.newPage();
    await page.goto(`${origin}/blank.html`);
    const path = join(DATA, 'canon_eos_600d_gps_mm.jpg');
    const answer = await page.evaluate(async (bytes) => {
      const worker = new Worker('/worker.mjs', { type: 'module' });
      const reply = await new Promise((resolve, reject) => {
        worker.onmessage = ({ data }) => resolve(data);
        worker.onerror = (event) => reject(new Error(event.message));
        worker.postMessage(new Uint8Array(bytes));
      });
      worker.terminate();
      return reply.error ? reply : { copy: [...reply.copy], findings: reply.findings };
    }, [...readFileSync(path)]);
    assert.ok(!answer.error, answer.error);
    assert.ok(Buffer.from(answer.copy).equals(Buffer.from(nativeScrub(path, GPS, 0).bytes)));
    assert.deepEqual(answer.findings, nativeCheck(path).findings);
    await page.close();
  });
});
