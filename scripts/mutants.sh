#!/usr/bin/env bash
# Plants each fault of fuzz/mutants/ alone in a copy of the tree, builds the
# harness that should catch it, replays the seeds and fuzzes from them for a
# bounded time, and prints one line per fault: caught or missed, how long it
# took, the harness and the invariant that judged it. The unmutated harnesses
# then run for the same time and must stay clean, so that a catch is not a
# false alarm; and scripts/fuzz.sh, run over the copy with findings planted
# in two harnesses, must report both. The worktree's own sources are never
# patched.
#
#   scripts/mutants.sh [seconds per run, default 60]
#
# Environment:
#   MUTANTS_DIR      work directory (build/mutants): the tree's copy, its
#                    build, and each run's log and finding
#   MUTANTS_JOBS     parallel compile jobs (3)
#   MUTANTS_RUNS     fuzz processes at once (3)
#   MUTANTS          which faults, by file name without .patch (all)
#   MUTANTS_CONTROL  0 to leave out the unmutated runs (1)
#   MUTANTS_FUZZ_SH  0 to leave out the run of scripts/fuzz.sh with a
#                    finding planted in two harnesses (fuzz/planted/ and
#                    one of the faults), both of which it must report (1)
#   VELMORA_CORPUS_DIR  the shared corpus (../shared/corpus)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

seconds=${1:-60}
work=${MUTANTS_DIR:-build/mutants}
jobs=${MUTANTS_JOBS:-3}
parallel=${MUTANTS_RUNS:-3}
control=${MUTANTS_CONTROL:-1}
fuzz_sh=${MUTANTS_FUZZ_SH:-1}
corpus=${VELMORA_CORPUS_DIR:-../shared/corpus}
# As scripts/fuzz.sh runs the harnesses.
source scripts/fuzz-settings.sh

mkdir -p "$work"
work=$(cd "$work" && pwd)
tree=$work/tree
build=$work/build

if [[ -n ${MUTANTS:-} ]]; then
    read -r -a names <<<"$MUTANTS"
else
    names=()
    for p in fuzz/mutants/*.patch; do
        names+=("$(basename "$p" .patch)")
    done
fi

field() { sed -n "s/^$1: //p" "fuzz/mutants/$2.patch"; }

# The copy follows the worktree file by file; only files that differ are
# written, so that the build stays incremental and a file a stopped run left
# patched is put back (with a fresh time, so that it is compiled again).
mkdir -p "$tree"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
    [[ -f $f ]] || continue
    if ! cmp -s "$f" "$tree/$f"; then
        mkdir -p "$tree/$(dirname "$f")"
        cp "$f" "$tree/$f"
    fi
done

# git apply as a plain patch tool in the copy: the ceiling keeps it from
# taking a repository above the copy (the worktree's own, by default) for
# the one to patch.
apply_in_copy() {
    (cd "$tree" && GIT_CEILING_DIRECTORIES=$work git apply "$@")
}

patched=()
unpatch() {
    local i
    for ((i = ${#patched[@]} - 1; i >= 0; --i)); do
        apply_in_copy -R "$top/fuzz/${patched[i]}.patch"
    done
    patched=()
}
plant() {
    apply_in_copy "$top/fuzz/$1.patch"
    patched+=("$1")
}
trap unpatch EXIT

CC=clang-14 CXX=clang++-14 cmake -S "$tree" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMORA_FUZZ=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_CLI=ON -DVELMORA_WERROR=OFF >/dev/null

runs=$work/runs
rm -rf "$runs"
mkdir -p "$runs/bin"

# Each fault's harness, built with the fault in, kept under its own name.
for name in "${names[@]}"; do
    harness=$(field Harness "$name")
    [[ -n $harness ]] || { echo "fuzz/mutants/$name.patch names no harness" >&2; exit 2; }
    plant "mutants/$name"
    echo "building ${harness}_fuzzer with $name"
    cmake --build "$build" -j "$jobs" --target "${harness}_fuzzer" >"$runs/$name.build.log" 2>&1 ||
        { tail -n 40 "$runs/$name.build.log"; exit 2; }
    cp "$build/fuzz/${harness}_fuzzer" "$runs/bin/$name"
    unpatch
done

controls=()
if [[ $control != 0 ]]; then
    for name in "${names[@]}"; do
        harness=$(field Harness "$name")
        [[ " ${controls[*]} " == *" $harness "* ]] || controls+=("$harness")
    done
    echo "building the unmutated harnesses: ${controls[*]}"
    cmake --build "$build" -j "$jobs" --target "${controls[@]/%/_fuzzer}" >"$runs/unmutated.build.log" 2>&1 ||
        { tail -n 40 "$runs/unmutated.build.log"; exit 2; }
    for harness in "${controls[@]}"; do
        cp "$build/fuzz/${harness}_fuzzer" "$runs/bin/unmutated_$harness"
    done
fi
cmake --build "$build" -j "$jobs" --target velmora-fuzz-write-seeds >/dev/null
"$build/fuzz/velmora-fuzz-write-seeds" "$runs/written-seeds"
seeds=("$tree/tests/data" "$runs/written-seeds")
# Absolute, as the runs and scripts/fuzz.sh start in the copy.
if [[ -d $corpus ]]; then
    corpus=$(cd "$corpus" && pwd)
    seeds+=("$corpus")
fi

# One run: the seeds replayed, then fuzzing from them until a finding or the
# time is up. Writes "status seconds" to its result file.
run_one() {
    local run=$1 dir=$runs/$1
    mkdir -p "$dir/corpus" "$dir/finding"
    local start end status=0
    start=$(date +%s.%N)
    (cd "$tree" && timeout $((seconds + grace)) "$runs/bin/$run" -max_total_time="$seconds" \
        -timeout="$input_timeout" -max_len="$max_len" -dict=fuzz/exif.dict \
        -artifact_prefix="$dir/finding/" "$dir/corpus" "${seeds[@]}") >"$dir/log" 2>&1 || status=$?
    end=$(date +%s.%N)
    echo "$status $(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.1f", b - a}')" >"$dir/result"
}

all_runs=("${names[@]}")
for harness in "${controls[@]}"; do
    all_runs+=("unmutated_$harness")
done
echo "running ${#all_runs[@]} harnesses, $parallel at once, up to $seconds s each"
active=0
for run in "${all_runs[@]}"; do
    if ((active >= parallel)); then
        wait -n || true
        active=$((active - 1))
    fi
    run_one "$run" &
    active=$((active + 1))
done
wait

# What stopped a run: the harness's broken invariant, else the sanitizer's
# or libFuzzer's own report.
judge() {
    local log=$1 line
    line=$(grep -m 1 '^invariant broken: ' "$log" | sed 's/^invariant broken: //' || true)
    [[ -n $line ]] || line=$(grep -m 1 -oE '(ERROR|SUMMARY): [A-Za-z]+: .*' "$log" || true)
    [[ -n $line ]] || line="exit status without a report"
    echo "$line"
}

missed=0
control_findings=0
echo
printf '%-36s %-8s %8s  %-24s %s\n' fault result time harness "judged by"
for run in "${all_runs[@]}"; do
    dir=$runs/$run
    read -r status took <"$dir/result"
    finding=$(find "$dir/finding" -type f -print -quit)
    when=fuzzing
    grep -q 'INITED' "$dir/log" || when=replay
    if [[ $run == unmutated_* ]]; then
        harness=${run#unmutated_}
        if ((status == 0)) && [[ -z $finding ]]; then
            printf '%-36s %-8s %7ss  %-24s %s\n' "(none)" clean "$took" "${harness}_fuzzer" \
                "$(awk '/^Done [0-9]+ runs/ {print $2 " runs"}' "$dir/log")"
        else
            control_findings=1
            printf '%-36s %-8s %7ss  %-24s %s\n' "(none)" FINDING "$took" "${harness}_fuzzer" \
                "$(judge "$dir/log") [$finding]"
        fi
        continue
    fi
    harness=$(field Harness "$run")
    if ((status != 0)) && [[ -n $finding ]]; then
        printf '%-36s %-8s %7ss  %-24s %s (%s)\n' "$run" caught "$took" "${harness}_fuzzer" \
            "$(judge "$dir/log")" "$when"
    else
        missed=1
        printf '%-36s %-8s %7ss  %-24s %s\n' "$run" MISSED "$took" "${harness}_fuzzer" "-"
    fi
done

# scripts/fuzz.sh over the copy with a finding planted in each of two
# harnesses: the first harness's is a whole photo, far longer than the hex
# shown of it, and the second's must still be reported after it.
fuzz_sh_fault=0
if [[ $fuzz_sh != 0 ]]; then
    plant planted/large_strip_finding
    plant mutants/a_has_gps_misses_last_entry
    echo
    echo "running scripts/fuzz.sh with a finding planted in exif_strip and in exif_has_gps"
    status=0
    FUZZ_BUILD_DIR=$work/fuzz-sh FUZZ_JOBS=$jobs FUZZ_HARNESSES="exif_strip exif_has_gps" \
        VELMORA_CORPUS_DIR=$corpus bash "$tree/scripts/fuzz.sh" 10 >"$runs/fuzz-sh.log" 2>&1 || status=$?
    unpatch
    reported=$(grep -cE '^---- (exif_strip|exif_has_gps)_fuzzer: input ' "$runs/fuzz-sh.log" || true)
    encoded=$(grep -c '^base64: ' "$runs/fuzz-sh.log" || true)
    failed_lines=$(grep -cE '^(exif_strip|exif_has_gps)_fuzzer +FAILED' "$runs/fuzz-sh.log" || true)
    if ((status == 1 && reported == 2 && encoded == 2 && failed_lines == 2)); then
        echo "scripts/fuzz.sh: exit 1, both harnesses FAILED, both findings reported"
    else
        fuzz_sh_fault=1
        echo "scripts/fuzz.sh: exit $status, $failed_lines harnesses FAILED, $reported of 2 findings" \
            "reported ($encoded in base64); see $runs/fuzz-sh.log"
    fi
fi
echo "logs and findings: $runs"
((missed == 0 && control_findings == 0 && fuzz_sh_fault == 0))
