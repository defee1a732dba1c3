#!/usr/bin/env bash
# Runs the tool's many-threaded commands under ThreadSanitizer over a tree of
# a few hundred photos; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TEST_JOBS:-$(nproc)}
build=build/threads

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WERROR=ON -DVELMORA_SANITIZE_THREADS=ON
cmake --build "$build" -j "$jobs" --target velmora-exif-cli
tool=$build/cli/velmora-exif

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Forty folders of the test photos, more than one batch of work each.
for i in $(seq -w 1 40); do
    mkdir -p "$work/tree/set$i"
    cp tests/data/*.jpg tests/data/*.png "$work/tree/set$i/"
done
cp -r "$work/tree" "$work/in-place"

export TSAN_OPTIONS="halt_on_error=1 exitcode=66"
run() {
    local status=0
    "$tool" "$@" >/dev/null 2>"$work/stderr" || status=$?
    if [[ $status == 66 ]] || grep -q ThreadSanitizer "$work/stderr"; then
        cat "$work/stderr" >&2
        echo "threads: a data race in: velmora-exif $*" >&2
        exit 1
    fi
}
run read -q -r "$work/tree"
run has-gps -q -r -j 8 "$work/tree"
run check -q -r -j 8 "$work/tree"
run strip -q -r -j 8 --dry-run "$work/tree"
run strip -q -r -j 8 --output-dir "$work/out" "$work/tree"
run strip -q -r -j 8 --force --output-dir "$work/out" "$work/tree"
run strip -q -r -j 8 --mode gps --in-place "$work/in-place"
echo "threads: no data race in the tool's threaded commands"
