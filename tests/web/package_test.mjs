// The npm package in Node.js, installed from its tarball as a user installs
// it, judged by the native engine's answers.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { bigJpeg, BUILD, DATA, nativeCheck, nativeScrub, photos, REQUESTS } from './native.mjs';

const MIB = 1024 * 1024;
let home;
let esm;
let cjs;

before(() => {
  home = mkdtempSync(join(tmpdir(), 'velmora-web-package-'));
  const tarball = readdirSync(BUILD).find((name) => /^velmora-scrub-.*\.tgz$/.test(name));
  assert.ok(tarball, `no velmora-scrub-*.tgz in ${BUILD}`);
  writeFileSync(join(home, 'package.json'), '{"name": "consumer", "private": true}\n');
  execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund', join(BUILD, tarball)], {
    cwd: home,
    stdio: 'pipe',
    env: { ...process.env, npm_config_cache: join(home, '.npm-cache'), npm_config_update_notifier: 'false' },
  });
});

after(() => rmSync(home, { recursive: true, force: true }));

async function packages() {
  esm ??= await import(pathToFileURL(join(home, 'node_modules/velmora-scrub/index.mjs')));
  cjs ??= createRequire(join(home, 'package.json'))('velmora-scrub');
  return { esm, cjs };
}

// The package's answer in the shape of the native one.
async function answer(call) {
  try {
    return { value: await call() };
  } catch (error) {
    assert.ok(error instanceof Error, `not an Error: ${error}`);
    assert.equal(error.name, 'ScrubError', String(error));
    return { code: error.code, message: error.message };
  }
}

function expectSame(got, native, label) {
  if ('code' in native) {
    assert.deepEqual(got, { code: native.code, message: native.message }, label);
  } else {
    assert.ok(!('code' in got), `${label}: the package failed (${got.message}) where the native engine did not`);
    assert.ok(Buffer.from(got.value).equals(Buffer.from(native.bytes)), `${label}: the copies differ`);
  }
}

describe('installed from the tarball', () => {
  // Each way in names the package as a user does, from a script of its own.
  const ways = [
    ['import', ['--input-type=module', '-e', "import { scrub } from 'velmora-scrub'; process.stdout.write(Buffer.from(await scrub(await import('node:fs').then((fs) => fs.readFileSync(process.argv[1])), { mode: 'gps' })).toString('base64'));"]],
    ['require', ['-e', "require('velmora-scrub').scrub(require('node:fs').readFileSync(process.argv[1]), { mode: 'gps' }).then((copy) => process.stdout.write(Buffer.from(copy).toString('base64')));"]],
  ];
  for (const [way, args] of ways) {
    test(`by ${way}, a scrub equals the native copy`, () => {
      const photo = join(DATA, 'canon_eos_600d_gps_mm.jpg');
      const copy = execFileSync(process.execPath, [...args, photo], { cwd: home, encoding: 'utf8' });
      assert.equal(copy, Buffer.from(nativeScrub(photo, 1, 0).bytes).toString('base64'));
    });
  }

  // The types as a TypeScript user meets them, by import and by require; a
  // wrong call must not pass, or the types say nothing.
  const tsc = spawnSync('tsc', ['--version']).status === 0;
  const typed = {
    'consumer.mts': `import { scrub, check, read, ScrubError, type Finding } from 'velmora-scrub';
const copy: Uint8Array = await scrub(new Uint8Array(4), { mode: 'gps-device', exact: false, dropOrientation: true });
const findings: Finding[] = await check(copy.buffer);
const where: string = findings[0].where;
const at: number = findings[0].offset;
const report = await read(copy);
const make: string | undefined = report.make;
try { await scrub(copy); } catch (error) { if (error instanceof ScrubError) { const code: number = error.code; console.log(code); } }
console.log(where, at, make);
`,
    'consumer.cts': `import velmora = require('velmora-scrub');
velmora.scrub(new Uint8Array(4), { mode: 'all' }).then((copy: Uint8Array) => velmora.check(copy));
`,
  };
  const wrong = {
    'a mode the engine does not have': "import { scrub } from 'velmora-scrub';\nawait scrub(new Uint8Array(4), { mode: 'sideways' });\n",
    'a string for bytes': "import { check } from 'velmora-scrub';\nawait check('photo.jpg');\n",
    'a finding kind the engine does not name': "import { check } from 'velmora-scrub';\nconst kind: 'position' | 'place' = (await check(new Uint8Array(4)))[0].kind;\n",
  };
  const compile = (files) => {
    const dir = join(home, 'typed');
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(dir);
    for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), text);
    return spawnSync('tsc', ['--noEmit', '--strict', '--module', 'nodenext', '--moduleResolution', 'nodenext', '--target', 'es2022', ...Object.keys(files).map((name) => join(dir, name))], { cwd: home, encoding: 'utf8' });
  };
  test('its types take right calls by import and by require', { skip: !tsc && 'no tsc (Debian: node-typescript)' }, () => {
    const run = compile(typed);
    assert.equal(run.status, 0, run.stdout + run.stderr);
  });
  for (const [name, text] of Object.entries(wrong)) {
    test(`its types refuse ${name}`, { skip: !tsc && 'no tsc (Debian: node-typescript)' }, () => {
      const run = compile({ 'wrong.mts': text });
      assert.notEqual(run.status, 0, `tsc took: ${text}`);
      // A type's refusal (not assignable), not a module that was not found.
      assert.match(run.stdout, /error TS(2322|2345):/);
    });
  }

  test('carries its types, readme, licence and the wasm beside the JavaScript', () => {
    const dir = join(home, 'node_modules/velmora-scrub');
    const files = readdirSync(dir).sort();
    for (const file of ['LICENSE', 'README.md', 'index.cjs', 'index.d.cts', 'index.d.ts', 'index.mjs', 'package.json', 'velmora-scrub.wasm'])
      assert.ok(files.includes(file), `${file} missing from ${files}`);
    assert.match(readFileSync(join(dir, 'LICENSE'), 'utf8'), /^MIT License/);
  });
});

describe('every photo', () => {
  const { from, files } = photos();
  test(`copies equal the native engine's in every mode (${files.length} photos of ${from})`, async () => {
    const { esm, cjs } = await packages();
    for (const path of files) {
      const bytes = readFileSync(path);
      for (const { mode, flags, options } of REQUESTS) {
        const native = nativeScrub(path, mode, flags);
        expectSame(await answer(() => esm.scrub(bytes, options)), native, `${path} ${JSON.stringify(options)}`);
      }
      expectSame(await answer(() => cjs.scrub(bytes)), nativeScrub(path, 0, 0), `${path} by require`);
    }
  });

  test(`findings equal the native check's (${files.length} photos of ${from})`, async () => {
    const { esm } = await packages();
    for (const path of files) {
      const native = nativeCheck(path);
      const got = await answer(() => esm.check(readFileSync(path)));
      if ('code' in native) assert.deepEqual(got, native, path);
      else assert.deepEqual(got.value, native.findings, path);
    }
  });
});

describe('read', () => {
  const { from, files } = photos();
  const cli = process.env.VELMORA_CLI;
  // The tool's read prints exif_read's report of each file.
  test(`reports equal exif_read's (${files.length} photos of ${from})`, { skip: !cli && 'no velmora-exif tool in this build' }, async () => {
    const { esm } = await packages();
    for (const path of files) {
      const run = spawnSync(cli, ['read', path], { encoding: 'utf8' });
      const native = JSON.parse(run.stdout.split('\n')[0]).result;
      const got = await answer(() => esm.read(readFileSync(path)));
      if ('error' in native) assert.ok('code' in got || 'error' in got.value, `${path}: read took what exif_read refuses`);
      else assert.deepEqual(got.value, native, path);
    }
  });
});

describe('errors', () => {
  const jpeg = readFileSync(join(DATA, 'nikon_d3100_gps.jpg'));
  const cases = [
    { name: 'no byte', bytes: new Uint8Array(0), mode: 0 },
    { name: 'neither JPEG nor PNG', bytes: new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8]), mode: 0 },
    { name: 'a JPEG cut inside its EXIF', bytes: jpeg.subarray(0, 200), mode: 0 },
    { name: 'an unknown mode', bytes: jpeg, mode: 7, options: { mode: 'sideways' } },
  ];
  for (const { name, bytes, mode, options } of cases) {
    test(`${name}: the engine's code and message, as the native engine gives them`, async () => {
      const dir = mkdtempSync(join(tmpdir(), 'velmora-web-error-'));
      try {
        const path = join(dir, 'photo');
        writeFileSync(path, bytes);
        const native = nativeScrub(path, mode, 0);
        assert.ok('code' in native, `the native engine took ${name}`);
        const { esm, cjs } = await packages();
        assert.deepEqual(await answer(() => esm.scrub(bytes, options ?? {})), native);
        assert.deepEqual(await answer(() => cjs.scrub(bytes, options ?? {})), native);
        if (!options) assert.deepEqual(await answer(() => esm.check(bytes)), nativeCheck(path));
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    });
  }

  test('what is not bytes is a TypeError', async () => {
    const { esm } = await packages();
    for (const photo of ['a string', 42, null, [255, 216]]) await assert.rejects(esm.scrub(photo), TypeError);
  });
});

describe('calls', () => {
  test('at once, and after a failure, each answers as it does alone', async () => {
    const { esm } = await packages();
    const names = ['canon_eos_600d_gps_mm.jpg', 'photoshop_text_xmp_itxt.png', 'nikon_d3100_gps.jpg', 'no_exif_hopper.jpg'];
    const paths = names.map((name) => join(DATA, name));
    const broken = new Uint8Array([0xff, 0xd8, 0xff, 0xe1, 0xff, 0xff]);
    const runs = [];
    for (const path of [...paths, ...paths.reverse()]) {
      runs.push(answer(() => esm.scrub(broken)));
      runs.push(answer(() => esm.scrub(readFileSync(path), { mode: 'gps-device' })).then((got) => [path, got]));
    }
    for (const run of await Promise.all(runs)) {
      if (!Array.isArray(run)) continue;
      const [path, got] = run;
      expectSame(got, nativeScrub(path, 2, 0), path);
    }
  });

  test('a 64 MiB photo is scrubbed, and its memory given back', async () => {
    const { esm } = await packages();
    const big = bigJpeg();

    const dir = mkdtempSync(join(tmpdir(), 'velmora-web-big-'));
    try {
      writeFileSync(join(dir, 'big.jpg'), big);
      const native = nativeScrub(join(dir, 'big.jpg'), 1, 0);
      // The engine's memory counts as external, the copy as an array buffer:
      // once the copy is dropped, neither may stay above what came before.
      const held = () => {
        globalThis.gc();
        return process.memoryUsage().external;
      };
      const before = held();
      const compare = async () => expectSame(await answer(() => esm.scrub(big, { mode: 'gps' })), native, 'the 64 MiB photo');
      await compare();
      // Collection and finalisation run when the engine lets them, sooner on
      // some Node.js releases than on others: asked again for a while.
      let kept = held() - before;
      for (let round = 0; round < 50 && kept >= 16 * MIB; ++round) {
        await new Promise((resolve) => setTimeout(resolve, 20));
        kept = held() - before;
      }
      assert.ok(kept < 16 * MIB, `${(kept / MIB).toFixed(1)} MiB still held after the call`);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
