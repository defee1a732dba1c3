#!/usr/bin/env bash
# The engine on a large generated MOV (about BENCH_VIDEO_MB MiB, the moov box
# last, a position in its user data), beside its floors and exiftool:
#   - in place: velmora_scrub_file onto the file's own path, against reading
#     the file's box headers and one fsync (goal: at most 2x);
#   - a copy: velmora_scrub_fd to an open file, against the kernel's copy of
#     the whole file (copy_file_range, as cp --reflink=never; goal: 1.05x),
#     and velmora_scrub_file, which makes its new file durable before it
#     takes its name, against the same copy and one fsync;
#   - the check on the large file and on the 10-second clip it is made of (the
#     time should not grow with the size);
#   - exiftool -a -G1 -n -ee on the large file.
# Each figure is the best of BENCH_RUNS runs, interleaved with its floor; the
# page cache is warm for all. Prints a Markdown table.
#
#   BENCH_VIDEO_MB  size of the large file in MiB; default 2048
#   BENCH_RUNS      runs per figure; default 5
#   BENCH_WORK      where the files are written; default build/bench-video-work
set -euo pipefail
cd "$(dirname "$0")/.."

megabytes=${BENCH_VIDEO_MB:-2048}
runs=${BENCH_RUNS:-5}
work=${BENCH_WORK:-build/bench-video-work}
build=build/bench-video

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${BENCH_BUILD_JOBS:-4}" --target velmora-scrub >/dev/null
library=$(realpath "$build/libvelmora-scrub.so.1")
mkdir -p "$work"
work=$(realpath "$work")

clip=$work/clip.mov
large=$work/large.mov
if [[ ! -f $clip ]]; then
    ffmpeg -v error -y -f lavfi -i testsrc=size=1280x720:rate=30:duration=10 -f lavfi -i sine=duration=10 \
        -c:v mpeg4 -q:v 2 -c:a aac -metadata location=+52.5200+013.4050/ -metadata make=Acme -f mov "$clip"
fi
if [[ ! -f $large || $(stat -c %s "$large") -lt $((megabytes << 20)) ]]; then
    loops=$(((megabytes << 20) / $(stat -c %s "$clip")))
    ffmpeg -v error -y -stream_loop "$loops" -i "$clip" -map 0 -c copy -metadata location=+52.5200+013.4050/ \
        -metadata make=Acme -f mov "$large"
fi

python3 - "$library" "$clip" "$large" "$runs" "$work" <<'PY'
import ctypes, os, shutil, struct, subprocess, sys, time

library, clip, large, runs, work = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
scrub = ctypes.CDLL(library)
scrub.velmora_scrub_file.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p]
READER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
found = READER(lambda context, finding: 0)
GPS, REPLACE = 1, 4


def timed(step):
    start = time.perf_counter()
    step()
    return time.perf_counter() - start


def best(*steps):
    """The best time of each step, the steps run in turn, run by run."""
    times = [[] for _ in steps]
    for _ in range(runs):
        for i, (prepare, step) in enumerate(steps):
            prepare()
            times[i].append(timed(step))
    return [min(t) for t in times]


def moov_of(path):
    """Offset and bytes of the moov box."""
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        pos = 0
        while pos < size:
            f.seek(pos)
            length, kind = struct.unpack(">I4s", f.read(8))
            if length == 1:
                length = struct.unpack(">Q", f.read(8))[0]
            elif length == 0:
                length = size - pos
            if kind == b"moov":
                f.seek(pos)
                return pos, f.read(length)
            pos += length
    raise SystemExit(f"{path}: no moov box")


at, moov = moov_of(large)


def restore():
    # The in-place run changed the moov box alone: it gets its bytes back.
    with open(large, "r+b") as f:
        f.seek(at)
        f.write(moov)
        f.flush()
        os.fsync(f.fileno())


def header_floor():
    """Reading every box header the walk needs, then one fsync."""
    fd = os.open(large, os.O_RDWR | os.O_CLOEXEC)
    try:
        size = os.fstat(fd).st_size

        def walk(pos, end, depth):
            while pos + 8 <= end:
                length, kind = struct.unpack(">I4s", os.pread(fd, 8, pos))
                header = 8
                if length == 1:
                    length, header = struct.unpack(">Q", os.pread(fd, 8, pos + 8))[0], 16
                elif length == 0:
                    length = end - pos
                if kind in (b"moov", b"trak", b"mdia", b"minf", b"stbl", b"udta") and depth < 8:
                    walk(pos + header, pos + length, depth + 1)
                pos += length

        walk(0, size, 0)
        os.fsync(fd)
    finally:
        os.close(fd)


def in_place():
    status = scrub.velmora_scrub_file(large.encode(), large.encode(), GPS, 0, None)
    assert status == 0, status


copy_path = os.path.join(work, "copy.mov")


def remove_copy():
    if os.path.exists(copy_path):
        os.unlink(copy_path)


def engine_copy():
    status = scrub.velmora_scrub_file(large.encode(), copy_path.encode(), GPS, REPLACE, None)
    assert status == 0, status


def kernel_copy(durable=False):
    with open(large, "rb") as src, open(copy_path, "wb") as dst:
        left = os.fstat(src.fileno()).st_size
        while left > 0:
            left -= os.copy_file_range(src.fileno(), dst.fileno(), left)
        if durable:
            os.fsync(dst.fileno())


def engine_fd_copy():
    with open(large, "rb") as src, open(copy_path, "wb") as dst:
        status = scrub.velmora_scrub_fd(src.fileno(), dst.fileno(), GPS, 0, None)
        assert status == 0, status


def check(path):
    def step():
        status = scrub.velmora_scrub_check_file(path.encode(), found, None, None)
        assert status == 0, status
    return step


def exiftool():
    subprocess.run(["exiftool", "-a", "-G1", "-n", "-ee", "-q", "-q", large], stdout=subprocess.DEVNULL, check=True)


nothing = lambda: None
size_mb = os.path.getsize(large) / (1 << 20)
ours, floor = best((restore, in_place), (nothing, header_floor))
copy, kernel = best((remove_copy, engine_fd_copy), (remove_copy, kernel_copy))
file_copy, durable = best((remove_copy, engine_copy), (remove_copy, lambda: kernel_copy(True)))
check_large, check_clip = best((nothing, check(large)), (nothing, check(clip)))
(peer,) = best((nothing, exiftool))
restore()
remove_copy()


def verdict(ratio, goal):
    return f"{ratio:.2f}x (goal {goal}x{'' if ratio <= goal else ', not met'})"


print(f"Large file: {size_mb:.0f} MiB; clip: {os.path.getsize(clip) / (1 << 20):.1f} MiB; best of {runs} runs\n")
print("| what | ours | floor or peer | ratio |")
print("|---|---|---|---|")
print(f"| strip in place, gps | {ours * 1000:.2f} ms | {floor * 1000:.2f} ms (box headers + fsync) | {verdict(ours / floor, 2)} |")
print(f"| copy to a descriptor, gps | {copy * 1000:.1f} ms | {kernel * 1000:.1f} ms (copy_file_range) | {verdict(copy / kernel, 1.05)} |")
print(f"| copy to a new file, gps | {file_copy * 1000:.1f} ms | {durable * 1000:.1f} ms (copy_file_range + fsync) | {verdict(file_copy / durable, 1.05)} |")
print(f"| check, large file | {check_large * 1000:.2f} ms | {check_clip * 1000:.2f} ms (the 10 s clip) | {check_large / check_clip:.2f}x |")
print(f"| exiftool -ee, large file | — | {peer * 1000:.1f} ms | ours in place {peer / ours:.0f}x faster |")
PY
