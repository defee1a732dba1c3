#!/usr/bin/env bash
# Files per second of the velmora-exif tool over a folder of real photos,
# at -j 1 and on more cores, beside exiftool run the same way over the same
# folder, and read -r on a cold page cache. Prints Markdown tables.
#
#   BENCH_CORPUS       photos to copy; default ../shared/corpus (its jpeg/ and
#                      png/), else tests/data
#   BENCH_TOOL_FILES   files in the folder, about; default 15000
#   BENCH_COLD_FILES   files in the cold read -r folder; default 1000
#   BENCH_RUNS         runs per figure, the median is shown; default 3
#   BENCH_TMPFS        a tmpfs directory for outputs; default /dev/shm
#   BENCH_WORK         the folders and the ext4 (or whatever it is) outputs;
#                      default build/bench-tool-work
#   BENCH_BASELINE     another velmora-exif to measure beside, e.g. an older build
#   BENCH_PIN=0        do not pin -j N to N cores with taskset
#   BENCH_ONLY=strip-modes  only the default strip beside --exact, and the
#                      peak memory of a copy of a 1 GiB file beside a small one
#   BENCH_ONLY=has-gps only has-gps -r beside its floor
set -euo pipefail
cd "$(dirname "$0")/.."

corpus=${BENCH_CORPUS:-../shared/corpus}
files_wanted=${BENCH_TOOL_FILES:-15000}
cold_wanted=${BENCH_COLD_FILES:-1000}
runs=${BENCH_RUNS:-3}
tmpfs_root=${BENCH_TMPFS:-/dev/shm}
work=${BENCH_WORK:-build/bench-tool-work}
build=build/bench-tool
cores=$(nproc)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${BENCH_BUILD_JOBS:-8}" --target velmora-exif-cli velmora-bench-read-floor \
    velmora-bench-core-floor velmora-scrub >/dev/null
tool=$build/cli/velmora-exif
read_floor=$build/cli/velmora-bench-read-floor
core_floor=$build/cli/velmora-bench-core-floor

# The sample: the corpus's photos, or the test photos where it is absent.
sources=()
if [[ -d $corpus/jpeg || -d $corpus/png ]]; then
    shopt -s nullglob
    sources=("$corpus"/jpeg/* "$corpus"/png/*)
    sample="the shared corpus (${#sources[@]} real camera and phone files)"
else
    sources=(tests/data/*.jpg tests/data/*.png)
    sample="tests/data (${#sources[@]} photos; the shared corpus is absent)"
fi

# A folder of `wanted` files: the sample copied into set1/, set2/, ...
fill_folder() {
    local folder=$1 wanted=$2
    local copies=$(((wanted + ${#sources[@]} - 1) / ${#sources[@]}))
    if [[ -f $folder/.complete && $(cat "$folder/.complete") == "$copies" ]]; then
        return
    fi
    rm -rf "$folder"
    for ((i = 1; i <= copies; i++)); do
        mkdir -p "$folder/set$i"
        cp "${sources[@]}" "$folder/set$i/"
    done
    echo "$copies" >"$folder/.complete"
}
mkdir -p "$work"
photos=$work/photos
cold=$work/cold
fill_folder "$photos" "$files_wanted"
fill_folder "$cold" "$cold_wanted"
count=$(find "$photos" -type f ! -name .complete | wc -l)
cold_count=$(find "$cold" -type f ! -name .complete | wc -l)
size=$(du -sm "$photos" | cut -f1)
tmpfs_out=$(mktemp -d "$tmpfs_root/velmora-bench.XXXXXX")
disk_out=$work/out
trap 'rm -rf "$tmpfs_out" "$disk_out" "$load_file"' EXIT
fs_of() { findmnt -n -o FSTYPE -T "$1" | head -1; }

load() { cut -d' ' -f1 /proc/loadavg; }
now() { date +%s.%N; }

# Pins a run on n cores (the first n), unless BENCH_PIN=0.
pinned() {
    local n=$1
    shift
    if [[ ${BENCH_PIN:-1} == 1 ]] && command -v taskset >/dev/null; then
        taskset -c "0-$((n - 1))" "$@"
    else
        "$@"
    fi
}

# The median of `runs` timings of a command, in seconds; `prepare` runs
# before each timing, untimed. The load average before the first run goes to
# the file `$load_file`.
load_file=$(mktemp)
median_seconds() {
    local prepare=$1
    shift
    local times=()
    load >"$load_file"
    for ((r = 0; r < runs; r++)); do
        eval "$prepare"
        local start end
        start=$(now)
        "$@" >/dev/null 2>&1 || true
        end=$(now)
        times+=("$(echo "$end - $start" | bc -l)")
    done
    printf '%s\n' "${times[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p"
}

rate() { echo "$1 / $2" | bc -l | xargs printf '%.0f'; }
# A rate at -j N as a share of N times the -j 1 rate of the same row.
share() { echo "100 * $1 / ($2 * ${base[$3]})" | bc -l | xargs printf '%.0f'; }

jobs_list=(1)
for n in 2 4 8; do ((n < cores)) && jobs_list+=("$n"); done
jobs_list+=("$cores")

echo "velmora-exif tool, $(date -u '+%Y-%m-%d %H:%M UTC'), $cores cores ($(lscpu | sed -n 's/^Model name: *//p'))"
echo "folder: $photos, $count files, $size MB, copies of $sample; on $(fs_of "$photos")"
echo "outputs: $tmpfs_out ($(fs_of "$tmpfs_out")) and $disk_out ($(fs_of "$work"))"
echo "each figure: median of $runs runs of the whole command, process start included; -j N pinned to N cores"
echo

# The default strip (the engine's pass, which rewrites every metadata block)
# beside --exact (the library's, EXIF alone), runs interleaved so that a
# change of load does not pass for a change of speed. Goal: the default at
# least 0.9 times the --exact rate.
strip_modes() {
    echo "| strip -r --output-dir (tmpfs), --mode | -j | --exact files/s | default files/s | default / --exact | goal ≥ 0.90 | load (1 min) |"
    echo "|---|---:|---:|---:|---:|---|---:|"
    local mode n r
    for mode in all gps; do
        for n in 1 4; do
            local exact=() default=()
            load >"$load_file"
            for ((r = 0; r < runs; r++)); do
                for who in exact default; do
                    local extra=()
                    [[ $who == exact ]] && extra=(--exact)
                    rm -rf "$tmpfs_out"/o
                    local start end
                    start=$(now)
                    pinned "$n" "$tool" strip -q -r -j "$n" --mode "$mode" "${extra[@]}" --output-dir "$tmpfs_out/o" \
                        "$photos" >/dev/null 2>&1 || true
                    end=$(now)
                    if [[ $who == exact ]]; then exact+=("$(echo "$end - $start" | bc -l)"); else default+=("$(echo "$end - $start" | bc -l)"); fi
                done
            done
            local mid=$(((runs + 1) / 2))
            local te td
            te=$(printf '%s\n' "${exact[@]}" | sort -g | sed -n "${mid}p")
            td=$(printf '%s\n' "${default[@]}" | sort -g | sed -n "${mid}p")
            local ratio
            ratio=$(echo "$te / $td" | bc -l | xargs printf '%.2f')
            local verdict=met
            (($(echo "$ratio < 0.90" | bc -l))) && verdict="not met"
            echo "| $mode | $n | $(rate "$count" "$te") | $(rate "$count" "$td") | $ratio | $verdict | $(cat "$load_file") |"
        done
    done
    echo
}

# The peak resident memory of one default copy (mode all) by the engine's
# velmora_scrub_file, called from Python, of a small photo and of the same
# photo with 1 GiB of image data, written to $work (not tmpfs, whose pages
# would not count but would fill memory). The tool's own open still refuses
# files above 64 MiB. Goal: at most 256 KiB more for the large file.
strip_memory() {
    local engine small big
    engine=$(find "$build" -maxdepth 1 -name 'libvelmora-scrub.so.1' | head -1)
    # A plain photo of one image: its image data runs to the end of the file.
    small=$(find "$corpus/jpeg" -type f -name '*.jpg' -size +100k -size -400k 2>/dev/null | sort | head -1)
    [[ -n $small ]] || small=$(ls tests/data/*.jpg | head -1)
    big=$work/large.jpg
    # The photo without its EOI, a hole of zeros up to 1 GiB of image data, the EOI.
    python3 - "$small" "$big" <<'PY'
import os, sys
data = open(sys.argv[1], "rb").read()
end = data.rfind(b"\xff\xd9")
with open(sys.argv[2], "wb") as out:
    out.write(data[:end])
    out.truncate(end + (1 << 30))
    out.seek(0, os.SEEK_END)
    out.write(b"\xff\xd9")
PY
    echo "| velmora_scrub_file, mode all, of | file size | status | peak RSS of the process (KiB) | copy size |"
    echo "|---|---:|---:|---:|---:|"
    local f rss=()
    for f in "$small" "$big"; do
        rm -f "$work/copy.jpg"
        local report kb status
        report=$(/usr/bin/time -v python3 -c '
import ctypes, sys
engine = ctypes.CDLL(sys.argv[1])
sys.exit(engine.velmora_scrub_file(sys.argv[2].encode(), sys.argv[3].encode(), 0, 0, None))' \
            "$engine" "$f" "$work/copy.jpg" 2>&1 >/dev/null || true)
        kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' <<<"$report")
        status=$(sed -n 's/.*Exit status: //p' <<<"$report")
        rss+=("$kb")
        echo "| $(basename "$f") | $(stat -c %s "$f") | $status | $kb | $(stat -c %s "$work/copy.jpg" 2>/dev/null || echo none) |"
    done
    rm -f "$big" "$work/copy.jpg"
    local growth=$((rss[1] - rss[0]))
    local verdict=met
    ((growth <= 256)) || verdict="not met"
    echo
    echo "peak RSS with the 1 GiB file minus with the small one: $growth KiB (goal ≤ 256 KiB: $verdict)"
    echo
}

# has-gps -r at -j N beside its floor at N threads, runs interleaved: the
# floor's cost per file over the tool's, both from the same minute. The tool's
# time is the whole command's, its start and the walk included; the floor's
# is the threads' alone. Goal: has-gps at most 1.2 times the floor's cost.
has_gps_floor() {
    echo "| has-gps -r | -j | has-gps files/s | floor files/s | has-gps cost / floor's | goal ≤ 1.20 | load (1 min) |"
    echo "|---|---:|---:|---:|---:|---|---:|"
    local n r
    for n in "${jobs_list[@]}"; do
        local ours=() floor=()
        load >"$load_file"
        for ((r = 0; r < runs; r++)); do
            local start end
            start=$(now)
            pinned "$n" "$tool" has-gps -q -r -j "$n" "$photos" >/dev/null 2>&1 || true
            end=$(now)
            ours+=("$(echo "$end - $start" | bc -l)")
            floor+=("$(pinned "$n" "$read_floor" "$n" "$photos")")
        done
        local mid=$(((runs + 1) / 2))
        local t f ratio verdict=met
        t=$(printf '%s\n' "${ours[@]}" | sort -g | sed -n "${mid}p")
        f=$(printf '%s\n' "${floor[@]}" | sort -g | sed -n "${mid}p")
        ratio=$(echo "$f * $t / $count" | bc -l | xargs printf '%.2f')
        (($(echo "$ratio > 1.20" | bc -l))) && verdict="not met"
        echo "| has-gps -r | $n | $(rate "$count" "$t") | $f | $ratio | $verdict | $(cat "$load_file") |"
    done
    echo
}

if [[ ${BENCH_ONLY:-} == has-gps ]]; then
    has_gps_floor
    exit 0
fi

if [[ ${BENCH_ONLY:-} == strip-modes ]]; then
    strip_modes
    if [[ -x /usr/bin/time ]]; then strip_memory; else echo "/usr/bin/time not installed: no memory figures (Debian: time)"; fi
    exit 0
fi
strip_modes
[[ -x /usr/bin/time ]] && strip_memory
has_gps_floor

clear_tmpfs='rm -rf "$tmpfs_out"/o'
clear_disk='rm -rf "$disk_out"; sync'
declare -A base
echo "| command | -j | files/s | of N × the -j 1 rate | load (1 min) |"
echo "|---|---:|---:|---:|---:|"
# A row of figures at -j N: the -j 1 figure is the row's base.
scaling_row() {
    local name=$1 label=$2 n=$3 value=$4
    [[ $n == 1 ]] && base[$name]=$value
    echo "| $label | $n | $value | $(share "$value" "$n" "$name")% | $(cat "$load_file") |"
}
measure() {
    local name=$1 prepare=$2
    shift 2
    for n in "${jobs_list[@]}"; do
        local args=("${@//@J@/$n}")
        local seconds
        seconds=$(median_seconds "$prepare" pinned "$n" "${args[@]}")
        scaling_row "$name" "$name" "$n" "$(rate "$count" "$seconds")"
    done
}
measure "read -r" : "$tool" read -q -r "$photos"
measure "has-gps -r" : "$tool" has-gps -q -r -j @J@ "$photos"
# Rows of a program that prints its own rate at N threads (@J@ in its
# arguments), the median of `runs` of it.
floor_rows() {
    local name=$1 label=$2
    shift 2
    for n in "${jobs_list[@]}"; do
        local args=("${@//@J@/$n}")
        local value
        load >"$load_file"
        value=$(for ((r = 0; r < runs; r++)); do pinned "$n" "${args[@]}"; done |
            sort -g | sed -n "$(((runs + 1) / 2))p")
        scaling_row "$name" "$label" "$n" "$value"
    done
}
# What the kernel gives N threads of one process that only open each file,
# read its first 16 KiB and close it; the program lists the folder first and
# times the rest itself.
floor_rows read_floor "floor: N threads that open, read 16 KiB, close (listing not timed)" \
    "$read_floor" @J@ "$photos"
# What the cores give N threads of pure computation, without system calls:
# the share the machine itself keeps at N.
floor_rows core_floor "cores: N threads of arithmetic only (million steps/s)" "$core_floor" @J@
measure "strip -r --output-dir (tmpfs)" "$clear_tmpfs" "$tool" strip -q -r -j @J@ --output-dir "$tmpfs_out/o" "$photos"
# What the kernel gives N processes copying at once: the folder's subfolders
# copied by N cp processes to tmpfs.
copy_floor() {
    mkdir -p "$2" && find "$1" -mindepth 1 -maxdepth 1 -type d -print0 | xargs -0 -P "$3" -I{} cp -r {} "$2/"
}
export -f copy_floor
measure "floor: N \`cp -r\` at once to tmpfs" "$clear_tmpfs" bash -c 'copy_floor "$@"' - "$photos" "$tmpfs_out/o" @J@
measure "strip -r --output-dir ($(fs_of "$work"))" "$clear_disk" "$tool" strip -q -r -j @J@ --output-dir "$disk_out" "$photos"
s=$(median_seconds "$clear_disk" sh -c 'cp -r "$1" "$2" && sync -f "$2"' - "$photos" "$disk_out")
echo "| floor: \`cp -r\` of the folder to $(fs_of "$work"), then \`sync -f\` | 1 | $(rate "$count" "$s") | | $(cat "$load_file") |"
echo
echo "read has no -j: it always works on 16 files at once; its rows show what more cores give it."
echo "Goal for has-gps and strip: at least 90% on tmpfs, 80% on ext4. The floors are the least work of the"
echo "same job: for has-gps, threads of one process that only read each file's head; for strip, plain copies"
echo "made the same way, what the kernel gives N processes that only copy. The cores row shows what"
echo "the machine keeps of N cores for work without system calls."

if [[ -n ${BENCH_BASELINE:-} ]]; then
    # Each pair of runs times the baseline and this build one after the
    # other, so that a change of load between rows does not pass for a
    # change of speed.
    paired_medians() {
        local prepare=$1 n=$2
        shift 2
        local ours=() theirs=()
        for ((r = 0; r < runs; r++)); do
            for who in theirs ours; do
                local binary=$tool
                [[ $who == theirs ]] && binary=$BENCH_BASELINE
                eval "$prepare"
                local start end
                start=$(now)
                pinned "$n" "$binary" "$@" >/dev/null 2>&1 || true
                end=$(now)
                if [[ $who == ours ]]; then ours+=("$(echo "$end - $start" | bc -l)"); else theirs+=("$(echo "$end - $start" | bc -l)"); fi
            done
        done
        local mid=$(((runs + 1) / 2))
        echo "$(printf '%s\n' "${theirs[@]}" | sort -g | sed -n "${mid}p") $(printf '%s\n' "${ours[@]}" | sort -g | sed -n "${mid}p")"
    }
    echo
    echo "| beside the baseline $BENCH_BASELINE, runs interleaved | -j | baseline files/s | this build files/s | this build's time / baseline's | load (1 min) |"
    echo "|---|---:|---:|---:|---:|---:|"
    for n in "${jobs_list[@]}"; do
        ((n == 1 || n == 4 || n == cores)) || continue
        for row in has-gps strip; do
            load >"$load_file"
            if [[ $row == has-gps ]]; then
                read -r theirs ours < <(paired_medians : "$n" has-gps -q -r -j "$n" "$photos")
                label="has-gps -r"
            else
                read -r theirs ours < <(paired_medians "$clear_tmpfs" "$n" strip -q -r -j "$n" --output-dir "$tmpfs_out/o" "$photos")
                label="strip -r --output-dir (tmpfs)"
            fi
            echo "| $label | $n | $(rate "$count" "$theirs") | $(rate "$count" "$ours") | $(echo "$ours / $theirs" | bc -l | xargs printf '%.2f') | $(cat "$load_file") |"
        done
    done
fi

echo
if command -v exiftool >/dev/null; then
    echo "| the same job by exiftool $(exiftool -ver), one process, batch mode | files/s | load (1 min) |"
    echo "|---|---:|---:|"
    saved_runs=$runs
    runs=1
    s=$(median_seconds : exiftool -r -n -j "$photos")
    echo "| \`exiftool -r -n -j DIR\` (as read -r) | $(rate "$count" "$s") | $(cat "$load_file") |"
    s=$(median_seconds "$clear_tmpfs" sh -c 'cd "$1" && exiftool -q -q -r -gps:all= -o "$2/o/%d%f.%e" .' - "$photos" "$tmpfs_out")
    echo "| \`exiftool -r -gps:all= -o DIR/%d%f.%e\` to tmpfs (as strip) | $(rate "$count" "$s") | $(cat "$load_file") |"
    runs=$saved_runs
else
    echo "exiftool not installed: no peer figures (Debian: libimage-exiftool-perl)"
fi

echo
if [[ $(id -u) == 0 && -w /proc/sys/vm/drop_caches ]]; then
    echo "| read -r over $cold_count files, page cache dropped before each run | seconds | files/s | load (1 min) |"
    echo "|---|---:|---:|---:|"
    drop='sync; echo 3 >/proc/sys/vm/drop_caches'
    for candidate in "$tool" ${BENCH_BASELINE:+"$BENCH_BASELINE"}; do
        s=$(median_seconds "$drop" "$candidate" read -q -r "$cold")
        echo "| $candidate, cold | $(printf '%.3f' "$s") | $(rate "$cold_count" "$s") | $(cat "$load_file") |"
    done
    s=$(median_seconds : "$tool" read -q -r "$cold")
    echo "| $tool, warm | $(printf '%.3f' "$s") | $(rate "$cold_count" "$s") | $(cat "$load_file") |"
    # What the disk gives: the first 16 KiB of every file, one at a time and 16 at a time.
    heads='find "$1" -type f ! -name .complete -print0 | xargs -0 -n 16 -P "$2" head -qc 16384'
    for p in 1 16; do
        s=$(median_seconds "$drop" sh -c "$heads" - "$cold" "$p")
        echo "| floor: find + head -c 16384, $p at a time, cold | $(printf '%.3f' "$s") | $(rate "$cold_count" "$s") | $(cat "$load_file") |"
    done
    echo
    echo "(the cold folder lies on $(fs_of "$cold"), device $(findmnt -n -o SOURCE -T "$cold"))"
else
    echo "cold read -r: skipped, dropping the page cache needs root (/proc/sys/vm/drop_caches)"
fi
