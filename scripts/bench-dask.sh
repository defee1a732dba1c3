#!/usr/bin/env bash
# Files per second of the Dask command on 1, 2 and 4 local worker processes,
# with the library of a build directory (default build/release).
#
#   scripts/bench-dask.sh [BUILD_DIR] [-- ARGUMENTS OF python/bench_dask.py]
#
# Needs Debian's python3-dask and python3-distributed. Copies are synced as
# the tool's are, so the file system under the scratch folder counts.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
if (($#)) && [[ $1 != -- ]]; then
    build=$1
    shift
fi
[[ ${1-} == -- ]] && shift
library=$build/libvelmora-exif.so.1
if [[ ! -e $library ]]; then
    echo "$0: $library not found: build first (cmake -S . -B $build && cmake --build $build)" >&2
    exit 1
fi
python=python3
"$python" -c 'import distributed' 2>/dev/null || python=/usr/bin/python3
VELMORA_EXIF_LIBRARY=$(realpath "$library") PYTHONPATH=$PWD/python${PYTHONPATH:+:$PYTHONPATH} \
    exec "$python" python/bench_dask.py "$@"
