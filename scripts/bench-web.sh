#!/usr/bin/env bash
# Benchmarks the engine in the browser (not a test): the scrub of a 12 MP
# JPEG in headless chromium beside the native engine's and a JavaScript
# stripping library's; the wasm and JavaScript sizes gzipped; the cold load
# of the page from the file system.
#
#   scripts/bench-web.sh [BUILD_DIR]      (default: build/web; built first if empty)
#
# Needs what scripts/build-web.sh needs, chromium, cjpeg, exiftool, and
# tests/web's puppeteer-core (scripts/install-deps.sh --tests). The peer
# library is installed from npm into BUILD_DIR/bench-peers only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/build/web}" && cd "${1:-$root/build/web}" && pwd)
[[ -f $out/page/velmora-scrub-page.js ]] || bash "$root/scripts/build-web.sh" "$out" >/dev/null

bench=$out/bench
mkdir -p "$bench"
# The native engine's helper from a release build of the tests.
native=${VELMORA_WEB_NATIVE:-$root/build/release/tests/web/velmora-web-native}
if [[ ! -x $native ]]; then
    cmake -S "$root" -B "$bench/native" -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=ON >/dev/null
    cmake --build "$bench/native" -j 4 --target velmora-web-native >/dev/null
    native=$bench/native/tests/web/velmora-web-native
fi

# A 12 MP photo (4000 x 3000) with a real camera's metadata, GPS included.
photo=$bench/12mp.jpg
if [[ ! -f $photo ]]; then
    python3 - "$bench/12mp.ppm" <<'PY'
import sys
w, h = 4000, 3000
row = bytearray()
with open(sys.argv[1], "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (w, h))
    for y in range(h):
        f.write(bytes(((x * 7 + y * 3) & 255, (x ^ y) & 255, (x * y >> 8) & 255)[i % 3] for x in range(w) for i in range(3)))
PY
    cjpeg -quality 90 "$bench/12mp.ppm" >"$photo.tmp"
    rm -f "$bench/12mp.ppm"
    exiftool -q -overwrite_original -TagsFromFile "$root/tests/data/canon_eos_600d_gps_mm.jpg" -all:all "$photo.tmp"
    mv "$photo.tmp" "$photo"
fi

peers=$bench/bench-peers
if [[ ! -d $peers/node_modules/piexifjs ]]; then
    mkdir -p "$peers"
    (cd "$peers" && echo '{"private": true}' >package.json &&
        npm install --no-audit --no-fund --ignore-scripts piexifjs@1.0.6 >/dev/null) ||
        echo "bench: piexifjs not installed; its row is skipped" >&2
fi

VELMORA_CHROMIUM=${VELMORA_CHROMIUM:-$(command -v chromium)} node "$root/bench/web_bench.mjs" "$out" "$photo" "$native" "$peers"
