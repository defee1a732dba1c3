#!/usr/bin/env bash
# Builds the library and runs the whole suite twice: as released, and under
# AddressSanitizer + UndefinedBehaviorSanitizer; then the tool's threaded
# commands under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TEST_JOBS:-$(nproc)}

run_suite() {
    local dir=$1
    shift
    # The benchmark is built and run once on tiny inputs, so that it keeps working.
    cmake -S . -B "$dir" -DVELMORA_BUILD_TESTS=ON -DVELMORA_WERROR=ON -DVELMORA_BENCH=ON "$@"
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON
bash scripts/threads.sh
