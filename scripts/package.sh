#!/usr/bin/env bash
# Builds the five Debian packages (libvelmora-exif1, libvelmora-exif-dev,
# libvelmora-scrub1, libvelmora-scrub-dev, velmora-exif) with Debian's
# compiler flags, for /usr, and writes them to OUTDIR.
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

# Beside the build's own packages the packaging runs these programs (CPack's
# Debian step runs file and dpkg-shlibdeps), and the tool's package needs its
# manual page. Say what is missing now rather than after the build.
needs=(cmake:cmake cpack:cmake dpkg-buildflags:dpkg-dev dpkg-shlibdeps:dpkg-dev dpkg-deb:dpkg
    file:file strip:binutils help2man:help2man)
missing=() packages=()
for need in "${needs[@]}"; do
    command -v "${need%%:*}" >/dev/null && continue
    missing+=("${need%%:*}")
    [[ " ${packages[*]} " == *" ${need#*:} "* ]] || packages+=("${need#*:}")
done
if ((${#missing[@]})); then
    sudo=""
    ((EUID == 0)) || sudo="sudo "
    echo "$0: ${missing[*]} not found; install the Debian packages that hold them:" >&2
    echo "  ${sudo}apt-get install ${packages[*]}" >&2
    echo "(scripts/install-deps.sh --tests installs them too)" >&2
    exit 1
fi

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
rm -f "$out"/{libvelmora-exif1,libvelmora-exif-dev,libvelmora-scrub1,libvelmora-scrub-dev,velmora-exif}_*.deb
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
