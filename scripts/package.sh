#!/usr/bin/env bash
# Builds the three Debian packages (libvelmora-exif1, libvelmora-exif-dev,
# velmora-exif) with Debian's compiler flags, for /usr, and writes them to
# OUTDIR.
#
#   scripts/package.sh [OUTDIR [CMAKE_OPTION...]]
#
# OUTDIR defaults to build/deb/packages; the options go to the packages'
# build (e.g. -DVELMORA_PACKAGE_CONTACT="NAME <ADDRESS>").
#
# Environment: DEB_BUILD_DIR  the build directory (build/deb)
#              DEB_JOBS       parallel compile jobs (all cores)
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
build=${DEB_BUILD_DIR:-$source/build/deb}
out=${1:-$build/packages}
shift $(($# ? 1 : 0))
jobs=${DEB_JOBS:-$(nproc)}

# The flags Debian builds its own packages with, hardening included.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS.
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"
cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DVELMORA_BUILD_TESTS=OFF "$@" >/dev/null
cmake --build "$build" -j "$jobs"
# Only our own packages go: OUTDIR may hold other files.
mkdir -p "$out"
rm -f "$out"/{libvelmora-exif1,libvelmora-exif-dev,velmora-exif}_*.deb
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
