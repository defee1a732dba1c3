#!/usr/bin/env bash
# Installs, from Debian 12's own packages, what building velmora-exif needs;
# with --tests, also what the whole suite (scripts/test.sh), the packaging
# test and the fuzz runs need, the de_DE.UTF-8 locale included.
#
#   scripts/install-deps.sh [--tests]
#
# Run it as root, or as a user who may use sudo.
set -euo pipefail

usage="usage: $0 [--tests]"
tests=0
case "${1-}" in
"") ;;
--tests) tests=1 ;;
-h | --help)
    echo "$usage"
    exit 0
    ;;
*)
    echo "$usage" >&2
    exit 2
    ;;
esac

as_root=()
if ((EUID != 0)); then
    if ! command -v sudo >/dev/null; then
        echo "$0: run this as root, or install sudo" >&2
        exit 1
    fi
    as_root=(sudo)
fi

# The library, the tool (CLI11; expat for the XMP it reads, zlib for PNG's
# compressed texts) and its manual page (help2man); brotli for the scrub
# engine's compressed JPEG XL boxes.
packages=(build-essential cmake pkg-config libcli11-dev libexpat1-dev zlib1g-dev libbrotli-dev help2man)
if ((tests)); then
    packages+=(
        # The suite: GoogleTest, the JSON oracle, the benchmark and its inputs,
        # the outside-in tests in Python, and the peers and tools they compare with.
        libgtest-dev libgmock-dev nlohmann-json3-dev libbenchmark-dev libjpeg-dev zlib1g-dev
        libexif-dev libexiv2-dev libimage-exiftool-perl
        libjpeg-turbo-progs netpbm jq binutils acl attr locales
        # The HEIF, AVIF and JPEG XL decoders that judge the engine's copies,
        # and their encoders for the test photos.
        libheif-examples libavif-bin libjxl-tools
        # The WebP and TIFF decoders, validators and encoders the format tests judge by.
        webp libtiff-tools
        # The video tests judge copies with ffmpeg's frame checksums and ffprobe.
        ffmpeg
        python3 python3-pytest python3-dask python3-distributed python3-setuptools python3-wheel
        python3-build
        # The Debian packages: cpack's Debian step runs file; lintian judges them.
        # man shows the manual page to its test.
        file lintian man-db
        # Fuzzing and formatting; ThreadSanitizer's runtime for scripts/threads.sh.
        clang-14 libclang-rt-14-dev clang-format libtsan2
        # The web build and its tests (scripts/build-web.sh, tests/web): emscripten,
        # apt-get source's unpacker for the wasm's libraries, the browser, and tsc for the types.
        emscripten dpkg-dev chromium node-typescript
    )
    # A node and npm of another origin stay: Debian's npm would replace them.
    command -v node >/dev/null || packages+=(nodejs)
    command -v npm >/dev/null || packages+=(npm)
fi

# Another apt, such as the one a new machine starts at boot, may hold the
# package lists or dpkg for a while: wait for it rather than fail. Other
# errors fail at once. apt's output shows as it comes; its errors also go
# to a file, to tell a held lock from the rest.
apt_get() {
    local attempt errors status
    errors=$(mktemp)
    for ((attempt = 1; ; attempt++)); do
        status=0
        { "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
            apt-get -o DPkg::Lock::Timeout=600 "$@" 2>&1 1>&3 3>&- | tee "$errors" >&2; } 3>&1 ||
            status=$?
        if ((status == 0)); then
            rm -f "$errors"
            return 0
        fi
        if ((attempt == 120)) || ! grep -q 'Could not get lock' "$errors"; then
            rm -f "$errors"
            return 1
        fi
        ((attempt > 1)) || echo "$0: another apt or dpkg holds the lock: trying again every 5 s" >&2
        sleep 5
    done
}

# The web build compiles expat, zlib and brotli for wasm from Debian's own
# sources: apt-get source needs deb-src lines for Debian's mirror.
debian_sources=/etc/apt/sources.list.d/velmora-debian-src.sources
if ((tests)) && ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm bookworm-updates' \
        'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' |
        "${as_root[@]}" tee "$debian_sources" >/dev/null
fi

apt_get update -q
apt_get install -y -q "${packages[@]}"

# The browser tests drive chromium with puppeteer-core, from npm only, at the
# version its lock file pins, installed beside them (no browser download).
if ((tests)); then
    PUPPETEER_SKIP_DOWNLOAD=1 npm ci --prefix "$(dirname "$0")/../tests/web" --ignore-scripts --no-audit --no-fund
fi

# The locale tests need a locale with a decimal comma.
if ((tests)) && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    "${as_root[@]}" sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen ||
        echo 'de_DE.UTF-8 UTF-8' | "${as_root[@]}" tee -a /etc/locale.gen >/dev/null
    "${as_root[@]}" locale-gen >/dev/null
fi
