#!/usr/bin/env bash
# Builds the libFuzzer harnesses (the tool's privacy pass among them) with
# clang 14 and runs all of them at once for a bounded time, seeded from
# tests/data, the written seeds (the costly EXIF shapes and files with every
# kind of metadata, each in every strip mode) and the shared corpus when it is
# there.
# A finding fails the run, and its input is printed.
#
#   scripts/fuzz.sh [seconds per harness, default 60]
#
# Environment:
#   FUZZ_BUILD_DIR   build directory (build/fuzz-libfuzzer); corpora, logs and
#                    findings go to its runs/ folder, corpora kept between runs
#   FUZZ_JOBS        parallel compile jobs (all cores)
#   FUZZ_FORKS       worker processes per harness (1)
#   FUZZ_HARNESSES   which harnesses to run (all)
#   VELMORA_CORPUS_DIR  the shared corpus (../shared/corpus)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-build/fuzz-libfuzzer}
jobs=${FUZZ_JOBS:-$(nproc)}
forks=${FUZZ_FORKS:-1}
corpus=${VELMORA_CORPUS_DIR:-../shared/corpus}
read -r -a harnesses <<<"${FUZZ_HARNESSES:-exif_read exif_has_gps exif_strip exif_supported png_strip in_situ privacy_pass webp_scrub tiff_scrub heif_scrub jxl_scrub video}"
# max_len, input_timeout, grace and the sanitizers' options.
source scripts/fuzz-settings.sh
# Of a finding, this many bytes are shown in hex (its base64 is whole).
shown_bytes=8192

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMORA_FUZZ=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_CLI=ON -DVELMORA_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target "${harnesses[@]/%/_fuzzer}" velmora-fuzz-write-seeds

runs=$build/runs
# Written afresh, so that seeds of an older generator do not linger.
rm -rf "$runs/written-seeds"
"$build/fuzz/velmora-fuzz-write-seeds" "$runs/written-seeds"
seeds=(tests/data "$runs/written-seeds")
[[ -d $corpus ]] && seeds+=("$corpus")

export TIMEFORMAT='%U %S'

declare -A pid
for h in "${harnesses[@]}"; do
    dir=$runs/$h
    rm -rf "$dir/findings" "$dir/log" "$dir/cpu"
    mkdir -p "$dir/corpus" "$dir/findings"
    fork_option=()
    ((forks > 1)) && fork_option=("-fork=$forks")
    (
        { time timeout $((seconds + grace)) "$build/fuzz/${h}_fuzzer" "${fork_option[@]}" \
            -max_total_time="$seconds" -timeout="$input_timeout" -max_len="$max_len" \
            -dict=fuzz/exif.dict -artifact_prefix="$dir/findings/" -print_final_stats=1 \
            "$dir/corpus" "${seeds[@]}" >"$dir/log" 2>&1; } 2>"$dir/cpu"
    ) &
    pid[$h]=$!
done

failed=0
for h in "${harnesses[@]}"; do
    dir=$runs/$h
    status=0
    wait "${pid[$h]}" || status=$?
    read -r user sys <"$dir/cpu" || true
    # Forked runs print no final stats; their last status line has the count.
    units=$(awk '/stat::number_of_executed_units:/ {n += $2; stats = 1}
                 /^#[0-9]+/ {last = substr($1, 2) + 0}
                 END {print stats ? n : last + 0}' "$dir/log")
    printf '%-22s %s: %s runs, %s s CPU, %s inputs in its corpus\n' "${h}_fuzzer" \
        "$( ((status == 0)) && echo ok || echo "FAILED ($status)")" "$units" \
        "$(awk -v u="${user:-0}" -v s="${sys:-0}" 'BEGIN {printf "%.0f", u + s}')" \
        "$(find "$dir/corpus" -type f | wc -l)"
    findings=$(find "$dir/findings" -type f | sort)
    if ((status == 0)) && [[ -z $findings ]]; then
        continue
    fi
    failed=1
    echo "---- ${h}_fuzzer: last lines of $dir/log"
    tail -n 60 "$dir/log"
    for f in $findings; do
        size=$(stat -c %s "$f")
        echo "---- ${h}_fuzzer: input $f ($size bytes$( ((size > shown_bytes)) && echo ", the first $shown_bytes shown"))"
        # od stops by itself: a pipe into head would end it by SIGPIPE, which
        # pipefail and -e turn into the end of the whole report.
        od -A x -t x1z -v -N "$shown_bytes" "$f"
        echo "base64: $(base64 -w 0 "$f")"
    done
done
exit "$failed"
