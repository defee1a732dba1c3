#!/usr/bin/env bash
# The engine on its own photo formats (HEIF, AVIF, JPEG XL, WebP, TIFF), file
# by file, beside the floors it is held to (bench/formats.cpp):
#   - strip, per mode, to a descriptor against the plain copy of the same files
#     (open, read, write a fresh file, close; goal: at most 1.0x), and to a new
#     file (velmora_scrub_file, durable before it takes its name) against the
#     same copy with one fsync (goal: at most 1.0x);
#   - has-gps against opening each file and reading its first 16 KiB (goal:
#     at most 1.5x), and check beside the same floor;
#   - the heap peak of each operation on the largest file of each format;
#   - files per second, one thread, beside one exiftool process over the same
#     files (-a -G1 -n -ee, and -all= -o DIR/).
# On the shared corpus's folders of those formats when present, else on
# files made here (the test photos of the boxed formats, a WebP and a TIFF
# with a position). The page cache is warm for all. Prints Markdown.
#
#   BENCH_CORPUS   corpus folder; default ../shared/corpus
#   BENCH_RUNS     runs per figure, the best is shown; default 5
#   BENCH_SCRATCH  where the copies are written; default a fresh folder on
#                  /dev/shm, so that the disk's own flushes stay out
#   BENCH_WORK     where generated files go; default build/bench-formats-work
#   BENCH_DUMP=DIR instead of timing, write every copy and check under DIR,
#                  to compare two builds with diff -r
set -euo pipefail
cd "$(dirname "$0")/.."

corpus=${BENCH_CORPUS:-../shared/corpus}
runs=${BENCH_RUNS:-5}
work=${BENCH_WORK:-build/bench-formats-work}
build=build/bench-formats

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON -DVELMORA_BUILD_TESTS=OFF \
    -DVELMORA_BUILD_CLI=OFF >/dev/null
cmake --build "$build" -j "${BENCH_BUILD_JOBS:-3}" --target velmora-bench-formats velmora-bench-formats-memory \
    >/dev/null
bench=$build/bench/velmora-bench-formats

if [[ -n ${BENCH_SCRATCH:-} ]]; then
    scratch=$BENCH_SCRATCH
    mkdir -p "$scratch"
else
    scratch=$(mktemp -d "$([[ -w /dev/shm ]] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/velmora-formats.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
fi

folders=()
for name in heif webp tiff other; do
    [[ -d $corpus/$name ]] && folders+=("$corpus/$name")
done
if ((${#folders[@]} > 0)); then
    sample="the shared corpus (${folders[*]})"
else
    # A WebP and a TIFF of a 1024x768 picture with a position and a camera,
    # beside the test photos of the boxed formats.
    generated=$work/generated
    if [[ ! -f $generated/.complete ]]; then
        rm -rf "$generated"
        mkdir -p "$generated"
        cp tests/data/boxes/generated_gps.* "$generated/"
        python3 - "$generated/picture.ppm" "$generated/generated_gps.tif" <<'PY'
import struct, sys
width, height = 1024, 768
pixels = bytes((x * 7 + y * 3) & 0xFF for y in range(height) for x in range(width * 3))
with open(sys.argv[1], "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (width, height) + pixels)
# An uncompressed RGB TIFF: the header, the pixels, the bits per sample, IFD0.
bits_at = 8 + len(pixels)
ifd_at = bits_at + 6
entries = [(256, 3, 1, width), (257, 3, 1, height), (258, 3, 3, bits_at), (259, 3, 1, 1), (262, 3, 1, 2),
           (273, 4, 1, 8), (277, 3, 1, 3), (278, 3, 1, height), (279, 4, 1, len(pixels))]
with open(sys.argv[2], "wb") as f:
    f.write(b"II*\0" + struct.pack("<I", ifd_at) + pixels + struct.pack("<3H", 8, 8, 8))
    f.write(struct.pack("<H", len(entries)))
    for tag, kind, count, value in entries:
        field = struct.pack("<I", value) if kind == 4 or count > 1 else struct.pack("<HH", value, 0)
        f.write(struct.pack("<HHI", tag, kind, count) + field)
    f.write(struct.pack("<I", 0))
PY
        cwebp -quiet "$generated/picture.ppm" -o "$generated/generated_gps.webp"
        rm "$generated/picture.ppm"
        exiftool -q -overwrite_original -Make=Acme -Model=Finder -SerialNumber=123456 -GPSLatitude=52.52 \
            -GPSLatitudeRef=N -GPSLongitude=13.405 -GPSLongitudeRef=E "$generated"/generated_gps.{webp,tif}
        touch "$generated/.complete"
    fi
    folders=("$generated")
    sample="generated files ($generated; the shared corpus is absent)"
fi

if [[ -n ${BENCH_DUMP:-} ]]; then
    "$bench" --dump="$BENCH_DUMP" "${folders[@]}"
    exit 0
fi

echo "Sample: $sample; load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; copies on $(stat -f -c %T "$scratch")"
echo
"$bench" --runs="$runs" --scratch="$scratch" "${folders[@]}"
echo
echo "### Heap peak of one call on the largest file of each format"
echo
"$build/bench/velmora-bench-formats-memory" --scratch="$scratch" "${folders[@]}"
echo
echo "Load after: $(cut -d' ' -f1-3 /proc/loadavg)"
