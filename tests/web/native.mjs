// The native engine's answers, through velmora-web-native, and the photos
// the web tests run over.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const NATIVE = process.env.VELMORA_WEB_NATIVE;
export const DATA = process.env.VELMORA_TEST_DATA_DIR;
export const CORPUS = process.env.VELMORA_CORPUS_DIR;
export const BUILD = process.env.VELMORA_WEB_BUILD;

const KINDS = ['position', 'place', 'device', 'serial', 'unverified'];

function failure(stdout) {
  const error = /^error (\d+) (.*)$/m.exec(stdout);
  return error && { code: Number(error[1]), message: error[2] };
}

// {bytes} of the native copy, or {code, message} of its error.
export function nativeScrub(path, mode, flags) {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-web-'));
  try {
    const out = join(dir, 'copy');
    const run = spawnSync(NATIVE, ['scrub', String(mode), String(flags), path, out], { encoding: 'latin1' });
    if (run.status === 0) return { bytes: new Uint8Array(readFileSync(out)) };
    const error = failure(run.stdout);
    if (!error) throw new Error(`velmora-web-native failed on ${path}: ${run.stderr}`);
    return error;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// {findings} as the package names them, or {code, message}.
export function nativeCheck(path) {
  const run = spawnSync(NATIVE, ['check', path], { maxBuffer: 1 << 28 });
  const stdout = run.stdout.toString('utf8');
  if (run.status !== 0) {
    const error = failure(stdout);
    if (!error) throw new Error(`velmora-web-native failed on ${path}: ${run.stderr}`);
    return error;
  }
  return { findings: JSON.parse(stdout).map((f) => ({ ...f, kind: KINDS[f.kind] })) };
}

function walk(dir) {
  return readdirSync(dir, { withFileTypes: true })
    .sort((a, b) => a.name.localeCompare(b.name))
    .flatMap((entry) => {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) return walk(path);
      return entry.isFile() && !/\.(tsv|json|md|txt)$/.test(entry.name) ? [path] : [];
    });
}

// Every photo of the shared corpus when it is there, tests/data otherwise.
export function photos() {
  if (CORPUS && existsSync(join(CORPUS, 'MANIFEST.tsv'))) return { from: CORPUS, files: walk(CORPUS) };
  return { from: DATA, files: walk(DATA) };
}

export const REQUESTS = [
  { mode: 0, flags: 0, options: { mode: 'all' } },
  { mode: 0, flags: 2, options: { mode: 'all', dropOrientation: true } },
  { mode: 1, flags: 0, options: { mode: 'gps' } },
  { mode: 2, flags: 0, options: { mode: 'gps-device' } },
  { mode: 1, flags: 1, options: { mode: 'gps', exact: true } },
];

// A real JPEG behind comment segments that bring it to just under the
// engine's 64 MiB limit.
export function bigJpeg() {
  const photo = readFileSync(join(DATA, 'canon_eos_600d_gps_mm.jpg'));
  const segment = Buffer.alloc(4 + 65533, 0x20);
  segment.writeUInt16BE(0xfffe, 0);
  segment.writeUInt16BE(65535, 2);
  const count = Math.floor((64 * 1024 * 1024 - photo.length - 2) / segment.length);
  return Buffer.concat([photo.subarray(0, 2), ...Array(count).fill(segment), photo.subarray(2)]);
}

export function sizeOf(path) {
  return statSync(path).size;
}

export { execFileSync };
