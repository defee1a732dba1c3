#!/usr/bin/env bash
# Builds the scrub engine for WebAssembly with Debian's emscripten, its
# libraries (expat, zlib, brotli) from Debian's own sources, then the npm
# package and the page:
#
#   scripts/build-web.sh [BUILD_DIR]      (default: build/web)
#
# BUILD_DIR/package/   the npm package's files, and velmora-scrub-VERSION.tgz beside it
# BUILD_DIR/page/      index.html and its script, the wasm inside it, for file:// too
#
# Needs emcc, node and npm, dpkg-dev, and deb-src lines for Debian's
# mirror (scripts/install-deps.sh --tests sets all of it up). Everything it
# downloads or makes stays in BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/build/web}" && cd "${1:-$root/build/web}" && pwd)
jobs=${BUILD_JOBS:-4}
# emcc's optimiser runs on node, and needs Debian's node modules whichever
# node is on the path.
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
# Debian's emscripten ships its system libraries prebuilt in a frozen cache;
# npm keeps its cache and logs here, not in the home folder, and asks no
# registry about its own updates.
export EM_FROZEN_CACHE=1
export npm_config_cache=$out/npm-cache npm_config_update_notifier=false

deps=$out/deps
prefix=$deps/prefix
mkdir -p "$deps/src" "$prefix"

# The unpacked source of Debian's package $1, with Debian's patches applied.
debian_source() {
    local name=$1 dir
    dir=$(find "$deps/src/$name" -mindepth 1 -maxdepth 1 -type d -name "$name*" 2>/dev/null | head -n 1)
    if [[ -z $dir ]]; then
        rm -rf "$deps/src/$name"
        mkdir -p "$deps/src/$name"
        (cd "$deps/src/$name" && apt-get source -q "$name" >&2) || {
            echo "$0: apt-get source $name failed: are there deb-src lines for Debian's mirror?" \
                "(scripts/install-deps.sh --tests adds them)" >&2
            return 1
        }
        dir=$(find "$deps/src/$name" -mindepth 1 -maxdepth 1 -type d -name "$name*" | head -n 1)
    fi
    echo "$dir"
}

# A CMake project of Debian's source, built static for wasm into $prefix.
build_dependency() {
    local name=$1 subdir=$2
    shift 2
    [[ -f $deps/$name.done ]] && return 0
    local source
    source=$(debian_source "$name")
    emcmake cmake -S "$source/$subdir" -B "$deps/build-$name" -DCMAKE_BUILD_TYPE=MinSizeRel \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >"$deps/$name.log" 2>&1
    # Debian builds expat with its configure script, whose config header gives
    # XML_DTD the value 1, and Debian's patches test that value; expat's CMake
    # defines it empty.
    if [[ $name == expat ]]; then
        sed -i 's/^#define XML_DTD$/#define XML_DTD 1/' "$deps/build-$name/expat_config.h"
    fi
    cmake --build "$deps/build-$name" -j "$jobs" >>"$deps/$name.log" 2>&1
    cmake --install "$deps/build-$name" >>"$deps/$name.log"
    touch "$deps/$name.done"
}

build_dependency expat expat -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
    -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=ON
build_dependency brotli . -DBROTLI_DISABLE_TESTS=ON
# brotli's CMake installs nothing under emcc: its archives under their
# usual names, its headers and pkg-config files by hand. The prefix is
# static only, so what a library requires privately its users link too.
mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
for part in common dec enc; do
    cp "$deps/build-brotli/libbrotli$part-static.a" "$prefix/lib/libbrotli$part.a"
    sed -e "s|^prefix=.*|prefix=$prefix|" -e "s|^exec_prefix=.*|exec_prefix=$prefix|" \
        -e 's/^Requires.private:/Requires:/' "$deps/build-brotli/libbrotli$part.pc" \
        >"$prefix/lib/pkgconfig/libbrotli$part.pc"
done
cp -r "$(debian_source brotli)/c/include/brotli" "$prefix/include/"
# Debian's zlib source goes without the files of zlib's CMake build for
# Windows, which that build lists: zlib's own configure, as Debian builds it.
if [[ ! -f $deps/zlib.done ]]; then
    source=$(debian_source zlib)
    rm -rf "$deps/build-zlib" && cp -r "$source" "$deps/build-zlib"
    (cd "$deps/build-zlib" && CFLAGS=-Os emconfigure ./configure --static --prefix="$prefix" &&
        emmake make -j "$jobs" libz.a && emmake make install) >"$deps/zlib.log" 2>&1
    touch "$deps/zlib.done"
fi

# The engine: the same CMake project as the shared library, so that the wasm
# holds whatever sources the engine's target lists. find_* look in $prefix.
# wasm's own exceptions, so that the engine's catch of bad_alloc holds; a
# stand-in for <sys/sendfile.h>, which emscripten lacks; and the narrowing of
# 64-bit offsets to wasm's 32-bit size_t in brace-initialised spans, an error
# by default under clang, left to the engine's own bounds checks (every such
# offset lies inside the file, which is below 64 MiB).
wasm_flags="-fwasm-exceptions -isystem $root/web/compat -include velmora_wasm_compat.h -Wno-c++11-narrowing"
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig:$prefix/share/pkgconfig
emcmake cmake -S "$root" -B "$out/engine" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DVELMORA_BUILD_CLI=OFF -DVELMORA_BUILD_TESTS=OFF -DVELMORA_WERROR=ON \
    -DCMAKE_FIND_ROOT_PATH="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DEXPAT_INCLUDE_DIR="$prefix/include" -DEXPAT_LIBRARY="$prefix/lib/libexpat.a" \
    -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a" \
    "-DCMAKE_CXX_FLAGS=$wasm_flags" "-DCMAKE_C_FLAGS=$wasm_flags" >"$out/engine.log"
cmake --build "$out/engine" -j "$jobs" --target velmora-scrub-wasm -- -k

node "$root/web/build.mjs" "$out/engine/web/velmora-scrub.wasm" "$out"
(cd "$out/package" && npm pack --offline --silent --pack-destination "$out" >/dev/null)
echo "$out/page/index.html"
ls "$out"/velmora-scrub-*.tgz
