#!/usr/bin/env bash
# strip --in-situ beside the copy-based --in-place and exiftool, in files per
# second and milliseconds per file, with the floor the in-situ way is held to:
# reading a file's first 64 KiB and one fsync; then videos of 0.5 and 2 GB
# (ffmpeg), whose floor reads the last 64 KiB too. Prints Markdown tables.
#
#   BENCH_CORPUS  real photos for the folder run; default ../shared/corpus/jpeg,
#                 else tests/data
#   BENCH_FILES   files in the folder, about; default 1000
#   BENCH_LARGE   copies of each large photo per figure; default 40
#   BENCH_WORK    where the files are written; default build/bench-in-situ-work
set -euo pipefail
cd "$(dirname "$0")/.."

corpus=${BENCH_CORPUS:-../shared/corpus/jpeg}
files_wanted=${BENCH_FILES:-1000}
large=${BENCH_LARGE:-40}
work=${BENCH_WORK:-build/bench-in-situ-work}
build=build/bench-in-situ

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${BENCH_BUILD_JOBS:-8}" --target velmora-exif-cli >/dev/null
tool=$(realpath "$build/cli/velmora-exif")
mkdir -p "$work"
work=$(realpath "$work")

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$1" "$2"; }

# A photo of WIDTHxHEIGHT pixels (soft noise, about as costly to store as a
# photo) with the GPS-bearing EXIF segment of a camera file.
make_photo() {
    local out=$1 geometry=$2
    [[ -f $out ]] && return
    python3 - "${geometry%x*}" "${geometry#*x}" <<'PY' | cjpeg -quality 92 >"$out.plain.jpg"
import os, random, sys
width, height = int(sys.argv[1]), int(sys.argv[2])
row = width * 3
soft = bytes((i & 0x3F) + 64 for i in range(256))
pool = os.urandom(2 * row).translate(soft)
out = sys.stdout.buffer
out.write(b"P6 %d %d 255\n" % (width, height))
for _ in range(height):
    start = random.randrange(row)
    out.write(pool[start:start + row])
PY
    python3 - "$out.plain.jpg" tests/data/canon_eos_600d_gps_mm.jpg "$out" <<'PY'
import sys
plain = open(sys.argv[1], "rb").read()
camera = open(sys.argv[2], "rb").read()
pos = 2
while camera[pos + 1] != 0xE1 or camera[pos + 4:pos + 10] != b"Exif\0\0":
    pos += 2 + int.from_bytes(camera[pos + 2:pos + 4], "big")
exif = camera[pos:pos + 2 + int.from_bytes(camera[pos + 2:pos + 4], "big")]
open(sys.argv[3], "wb").write(plain[:2] + exif + plain[2:])
PY
    rm -f "$out.plain.jpg"
}

# Copies of `photo` in a fresh folder.
fresh_copies() {
    local photo=$1 folder=$2 n=$3
    rm -rf "$folder"
    mkdir -p "$folder"
    for ((i = 0; i < n; i++)); do cp "$photo" "$folder/$i.jpg"; done
    sync -f "$folder"
}

# Milliseconds per file of `command... FOLDER/*` over fresh copies.
per_file_ms() {
    local photo=$1 n=$2
    shift 2
    local folder=$work/copies
    fresh_copies "$photo" "$folder" "$n"
    local start end
    start=$(now)
    "$@" "$folder"/*.jpg >/dev/null 2>&1
    end=$(now)
    python3 -c "import sys; print(f'{float(sys.argv[1]) * 1000 / int(sys.argv[2]):.3f}')" "$(elapsed "$start" "$end")" "$n"
}

# The floor: open, read the first 64 KiB, rewrite 16 bytes as they are, fsync.
floor_ms() {
    local photo=$1 n=$2
    local folder=$work/copies
    fresh_copies "$photo" "$folder" "$n"
    python3 - "$folder" "$n" <<'PY'
import os, sys, time
folder, n = sys.argv[1], int(sys.argv[2])
start = time.perf_counter()
for i in range(n):
    fd = os.open(f"{folder}/{i}.jpg", os.O_RDWR)
    head = os.pread(fd, 65536, 0)
    os.pwrite(fd, head[100:116], 100)
    os.fsync(fd)
    os.close(fd)
print(f"{(time.perf_counter() - start) * 1000 / n:.3f}")
PY
}

echo "Load before the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; files on $(df -T "$work" | awk 'NR==2 {print $2}')"
echo
echo "| photo | size | floor: 64 KiB read + fsync (ms) | --in-situ (ms) | goal ≤ 2× floor | --in-place (ms) | --in-place / --in-situ (goal ≥ 100× at 12 MP) |"
echo "|---|---|---|---|---|---|---|"
for picture in "12 MP:4000x3000" "40 MP:7744x5163"; do
    name=${picture%%:*}
    photo=$work/${name// /}.jpg
    make_photo "$photo" "${picture#*:}"
    size=$(du -h "$photo" | cut -f1)
    floor=$(floor_ms "$photo" "$large")
    situ=$(per_file_ms "$photo" "$large" "$tool" strip --mode gps --exact --in-place --in-situ -q)
    place=$(per_file_ms "$photo" "$large" "$tool" strip --mode gps --exact --in-place -q)
    python3 - "$name" "$size" "$floor" "$situ" "$place" <<'PY'
import sys
name, size, floor, situ, place = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:])
goal = "met" if situ <= 2 * floor else "not met"
speedup = place / situ
verdict = "" if name != "12 MP" else (" met" if speedup >= 100 else " not met")
print(f"| {name} | {size} | {floor:.3f} | {situ:.3f} | {goal} ({situ / floor:.2f}×) | {place:.3f} | {speedup:.0f}×{verdict} |")
PY
done

# Videos: a short clip with a position, its packets looped to about SIZE,
# changed in situ beside the copy-based --in-place and the floor (the first
# and the last 64 KiB read, 16 bytes rewritten as they are, fsync).
make_video() {
    local out=$1 loops=$2
    [[ -f $out ]] && return
    [[ -f $work/clip.mp4 ]] || ffmpeg -v error -y -f lavfi -i testsrc=size=1920x1080:rate=30:duration=20 \
        -f lavfi -i sine=duration=20 -c:v mpeg4 -q:v 1 -c:a aac -threads 2 "$work/clip.mp4"
    ffmpeg -v error -y -stream_loop "$loops" -i "$work/clip.mp4" -map 0 -c copy \
        -metadata location=+52.5200+013.4050/ "$out"
}

# Milliseconds of `command... FILE` over a fresh copy of `video`.
video_ms() {
    local video=$1
    shift
    cp "$video" "$work/moving.mp4"
    sync -f "$work"
    local start end
    start=$(now)
    "$@" "$work/moving.mp4" >/dev/null 2>&1
    end=$(now)
    python3 -c "import sys; print(f'{float(sys.argv[1]) * 1000:.3f}')" "$(elapsed "$start" "$end")"
}

video_floor_ms() {
    cp "$1" "$work/moving.mp4"
    sync -f "$work"
    python3 - "$work/moving.mp4" <<'PY'
import os, sys, time
start = time.perf_counter()
fd = os.open(sys.argv[1], os.O_RDWR)
size = os.fstat(fd).st_size
os.pread(fd, 65536, 0)
os.pread(fd, 65536, max(0, size - 65536))
head = os.pread(fd, 16, 100)
os.pwrite(fd, head, 100)
os.fsync(fd)
os.close(fd)
print(f"{(time.perf_counter() - start) * 1000:.3f}")
PY
}

if command -v ffmpeg >/dev/null; then
    echo
    echo "| video | size | floor: 2 × 64 KiB read + fsync (ms) | --in-situ (ms) | --in-place (ms) | --in-place / --in-situ |"
    echo "|---|---|---|---|---|---|"
    for clip in "0.5 GB:99" "2 GB:399"; do
        video=$work/video-${clip#*:}.mp4
        make_video "$video" "${clip#*:}"
        floor=$(video_floor_ms "$video")
        situ=$(video_ms "$video" "$tool" strip --mode gps --in-place --in-situ -q)
        place=$(video_ms "$video" "$tool" strip --mode gps --in-place -q)
        python3 - "${clip%%:*}" "$(du -h "$video" | cut -f1)" "$floor" "$situ" "$place" <<'PY'
import sys
name, size, floor, situ, place = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:])
print(f"| {name} | {size} | {floor:.3f} | {situ:.3f} | {place:.3f} | {place / situ:.0f}× |")
PY
    done
    rm -f "$work/moving.mp4"
fi

# The folder of real photos.
shopt -s nullglob
sources=("$corpus"/*.jpg "$corpus"/*.jpeg "$corpus"/*.JPG)
[[ ${#sources[@]} -gt 0 ]] || sources=(tests/data/*.jpg)
copies=$(((files_wanted + ${#sources[@]} - 1) / ${#sources[@]}))
folder_run() {
    local folder=$work/folder
    rm -rf "$folder"
    for ((i = 0; i < copies; i++)); do
        mkdir -p "$folder/set$i"
        cp "${sources[@]}" "$folder/set$i/"
    done
    sync -f "$work"
    local count
    count=$(find "$folder" -type f | wc -l)
    local start end
    start=$(now)
    "$@" "$folder" >/dev/null 2>&1 || true
    end=$(now)
    python3 -c "import sys; print(f'{int(sys.argv[2]) / float(sys.argv[1]):.0f}')" "$(elapsed "$start" "$end")" "$count"
}
echo
echo "Folder of $((copies * ${#sources[@]})) real photos ($(basename "$(dirname "$corpus")")/$(basename "$corpus") copied $copies times), one process each:"
echo
echo "| command | files/s |"
echo "|---|---|"
echo "| velmora-exif strip --mode gps --exact --in-place --in-situ -r | $(folder_run "$tool" strip --mode gps --exact --in-place --in-situ -q -r) |"
echo "| velmora-exif strip --mode gps --exact --in-place -r | $(folder_run "$tool" strip --mode gps --exact --in-place -q -r) |"
echo "| exiftool -gps:all= -overwrite_original -r | $(folder_run exiftool -q -gps:all= -overwrite_original -r) |"
echo
echo "Load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
