#!/usr/bin/env bash
# Builds the benchmarks in Release, writes the large generated inputs, times
# the library beside the floors and the peer libraries (libexif, exiv2) on
# them and on the corpus, and prints the tables in Markdown.
#
#   bash scripts/bench.sh [flags, e.g. --benchmark_filter=exif_read or --cold-samples=32]
#
# Every figure is taken in a hot loop and again with the CPU caches flushed
# before each call (--cold-samples calls per run, default 16).
#
# Environment:
#   BENCH_CPUS     cores to run on (taskset list); default the last two
#   BENCH_CORPUS   corpus folder; default ../shared/corpus, skipped when absent
#   BENCH_SCRATCH  where the copies are written; default a fresh folder on
#                  tmpfs (/dev/shm), so that the disk's own flushes stay out
#   BENCH_JOBS     parallel compile jobs; default 4
# Needs: cmake, g++, libbenchmark-dev, libjpeg-dev, zlib1g-dev, libexif-dev,
# libexiv2-dev, pkg-config, taskset (util-linux).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench
inputs=$build/bench-inputs
jobs=${BENCH_JOBS:-4}
corpus=${BENCH_CORPUS:-../shared/corpus}
cores=$(nproc)
if ((cores > 1)); then
    cpus=${BENCH_CPUS:-$((cores - 2)),$((cores - 1))}
else
    cpus=${BENCH_CPUS:-0}
fi

if [[ -n ${BENCH_SCRATCH:-} ]]; then
    scratch=$BENCH_SCRATCH
    mkdir -p "$scratch"
else
    if [[ -d /dev/shm && -w /dev/shm ]]; then
        scratch=$(mktemp -d /dev/shm/velmora-bench.XXXXXX)
    else
        scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmora-bench.XXXXXX")
    fi
    trap 'rm -rf "$scratch"' EXIT
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMORA_WERROR=ON -DVELMORA_BENCH=ON \
    -DVELMORA_BENCH_PEERS=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_CLI=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target velmora-bench velmora-bench-memory velmora-bench-generate \
    velmora-bench-once

# The inputs are deterministic: written again only when the generator changed.
generator=$build/bench/velmora-bench-generate
if [[ ! -f $inputs/.complete || $generator -nt $inputs/.complete ]]; then
    rm -rf "$inputs"
    "$generator" "$inputs"
    touch "$inputs/.complete"
fi

corpus_flag=()
if [[ -d $corpus/jpeg || -d $corpus/png ]]; then
    corpus_flag=(--corpus="$corpus")
fi
echo "copies written to $scratch ($(stat -f -c %T "$scratch")); cores $cpus" >&2
taskset -c "$cpus" "$build/bench/velmora-bench" --generated="$inputs" "${corpus_flag[@]}" \
    --scratch="$scratch" --benchmark_repetitions=5 --benchmark_min_time=0.5 \
    --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true "$@"

# The small files' copies beside the plain copy with a safe copy's two status
# calls, into a destination kept and into one removed before each call, on
# one core of those given: the corpus JPEGs under 50 KB, else the test photos.
small=()
if [[ -d $corpus/jpeg ]]; then
    mapfile -t small < <(find "$corpus/jpeg" -type f -size -50k | sort)
fi
((${#small[@]} > 0)) || mapfile -t small < <(find tests/data -name '*.jpg' -size -50k | sort)
if ((${#small[@]} > 0)); then
    echo
    echo "velmora-bench-destinations, ${#small[@]} JPEG files under 50 KB, core ${cpus##*,}, load $(cut -d' ' -f1 /proc/loadavg)"
    echo
    taskset -c "${cpus##*,}" "$build/bench/velmora-bench-destinations" "$scratch/destination.jpg" "${small[@]}"
fi
