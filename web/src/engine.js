// The engine's calls over a compiled module. Each call runs in an instance
// of its own, dropped when it returns: no state passes from one call to the
// next, and the memory a 64 MiB photo needed goes with the instance. Only
// the compiled module, which holds no data, is kept.
//
// This file is one piece of the package's three entry points (ES module,
// CommonJS, the page's script); build.mjs wraps it with the loader of each.

const MODES = { all: 0, gps: 1, 'gps-device': 2 };
const FLAG_EXACT = 1;
const FLAG_DROP_ORIENTATION = 2;
const KINDS = ['position', 'place', 'device', 'serial', 'unverified'];
const STATUS_MEMORY = 12;
// What a call leaves at the result record: the answer's address and length,
// and errno behind a failure (three 32-bit fields).
const RESULT_SIZE = 12;

class ScrubError extends Error {
  constructor(code, message, systemError) {
    super(message);
    this.name = 'ScrubError';
    this.code = code;
    this.systemError = systemError;
  }
}

function bytesOf(input) {
  if (input instanceof Uint8Array) return input;
  if (input instanceof ArrayBuffer) return new Uint8Array(input);
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  throw new TypeError('velmora-scrub: the photo must be a Uint8Array, an ArrayBuffer or a typed array');
}

function modeOf(mode) {
  if (mode === undefined) return MODES.all;
  if (typeof mode === 'number') return Number.isInteger(mode) ? mode : -1;
  // An unknown mode is the engine's to refuse, with its own code.
  return Object.prototype.hasOwnProperty.call(MODES, mode) ? MODES[mode] : -1;
}

// The module asks for a few WASI and emscripten calls that the memory paths
// never make (files, clocks, environment): each answers as a system without
// them would.
function importsFor(module, memory) {
  const BADF = 8;
  const NOSYS = 52;
  const known = {
    environ_sizes_get(count, size) {
      const view = new DataView(memory.current.buffer);
      view.setUint32(count, 0, true);
      view.setUint32(size, 0, true);
      return 0;
    },
    environ_get() {
      return 0;
    },
    clock_time_get(id, precision, out) {
      new DataView(memory.current.buffer).setBigUint64(out, BigInt(Date.now()) * 1000000n, true);
      return 0;
    },
    proc_exit(code) {
      throw new Error(`velmora-scrub: the engine stopped (${code})`);
    },
    emscripten_notify_memory_growth() {},
  };
  const imports = {};
  for (const { module: from, name, kind } of WebAssembly.Module.imports(module)) {
    if (kind !== 'function') continue;
    imports[from] ??= {};
    imports[from][name] =
      known[name] ?? (name.startsWith('__syscall_') ? () => -NOSYS : name.startsWith('fd_') ? () => BADF : () => -NOSYS);
  }
  return imports;
}

// Instantiated synchronously where the host allows it: an instance made by
// the asynchronous call stays reachable in Node.js until the next one, and
// with it all the memory its call grew.
async function instanceOf(module) {
  const memory = { current: null };
  const imports = importsFor(module, memory);
  let instance;
  try {
    instance = new WebAssembly.Instance(module, imports);
  } catch (error) {
    if (!(error instanceof RangeError)) throw error;
    instance = await WebAssembly.instantiate(module, imports);
  }
  memory.current = instance.exports.memory;
  instance.exports._initialize();
  return instance.exports;
}

function textAt(engine, address) {
  const bytes = new Uint8Array(engine.memory.buffer);
  let end = address;
  while (bytes[end] !== 0) end++;
  return new TextDecoder().decode(bytes.subarray(address, end));
}

// Runs `call(input, size, result)` on a copy of `bytes` in a new instance;
// the answer's bytes, or the engine's error thrown.
async function run(module, bytes, call) {
  const engine = await instanceOf(await module);
  const input = engine.malloc(Math.max(bytes.length, 1));
  const result = engine.malloc(RESULT_SIZE);
  if (input === 0 || result === 0)
    throw new ScrubError(STATUS_MEMORY, textAt(engine, engine.web_strerror(STATUS_MEMORY)), 0);
  new Uint8Array(engine.memory.buffer, input, bytes.length).set(bytes);
  const status = call(engine, input, bytes.length, result);
  const view = new DataView(engine.memory.buffer);
  if (status !== 0) throw new ScrubError(status, textAt(engine, engine.web_strerror(status)), view.getInt32(result + 8, true));
  const at = view.getUint32(result, true);
  const length = view.getUint32(result + 4, true);
  return new Uint8Array(engine.memory.buffer, at, length).slice();
}

function engineOver(compile) {
  return {
    async scrub(photo, options = {}) {
      const bytes = bytesOf(photo);
      const mode = modeOf(options.mode);
      const flags = (options.exact ? FLAG_EXACT : 0) | (options.dropOrientation ? FLAG_DROP_ORIENTATION : 0);
      return run(compile(), bytes, (engine, input, size, result) => engine.web_scrub(input, size, mode, flags, result));
    },
    async check(photo) {
      const bytes = bytesOf(photo);
      const text = await run(compile(), bytes, (engine, input, size, result) => engine.web_check(input, size, result));
      return JSON.parse(new TextDecoder().decode(text)).map((finding) => ({
        kind: KINDS[finding.kind] ?? 'unverified',
        where: finding.where,
        offset: finding.offset,
        value: finding.value,
      }));
    },
    async read(photo) {
      const bytes = bytesOf(photo);
      const text = await run(compile(), bytes, (engine, input, size, result) => engine.web_read(input, size, result));
      return JSON.parse(new TextDecoder().decode(text));
    },
    async version() {
      const engine = await instanceOf(await compile());
      return textAt(engine, engine.web_version());
    },
  };
}

// One compile per loaded package; a failed one is tried again next call.
function cachedCompile(load) {
  let compiled = null;
  return () => {
    compiled ??= Promise.resolve()
      .then(load)
      .then((bytes) => WebAssembly.compile(bytes))
      .catch((error) => {
        compiled = null;
        throw error;
      });
    return compiled;
  };
}
