"""Files per second of the Dask command's work on 1, 2 and 4 local worker
processes, over copies of the sample photos, by the command's own timer,
and apart from it the seconds each cluster took to start. Not a test: it
prints figures. Pin it (taskset -c 0-3) to see what 4 free cores give.

    python3 python/bench_dask.py [--files N] [--dir SCRATCH] [--rounds R]

Needs VELMORA_EXIF_LIBRARY (or the library installed) and the package on
PYTHONPATH; scripts/bench-dask.sh sets both for a build directory.
"""
import argparse
import os
import shutil
import tempfile
import time
from pathlib import Path

from distributed import Client, LocalCluster

from velmora_exif import Mode, dask as cluster

GOAL = 3.2  # the 4-worker rate over the 1-worker rate, on 4 free cores
SAMPLES = Path(__file__).resolve().parent.parent / "tests" / "data"


def make_archive(top: Path, files: int) -> None:
    """Folders of 100 photos, as a camera or a dated archive has them."""
    photos = sorted(SAMPLES.glob("*.jpg"))
    for n in range(files):
        folder = top / f"folder-{n // 100:04}"
        folder.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(photos[n % len(photos)], folder / f"{n:06}.jpg")


def rate(workers: int, jobs, scratch: Path, rounds: int) -> "tuple[float, float, float]":
    """The best rate of `rounds` runs, the seconds that run took to make its
    copies durable, and the seconds the cluster took to be ready."""
    best, synced = 0.0, 0.0
    starting = time.perf_counter()
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None) as local, \
            Client(local) as client:
        ready = time.perf_counter() - starting
        # Each worker loads the library and imports the package before the clock starts.
        cluster.strip_files(client, jobs[:workers * 4], str(scratch / "warm-up"), Mode.GPS)
        for round in range(rounds):
            out = scratch / f"out-{workers}-{round}"
            summary = cluster.strip_files(client, jobs, str(out), Mode.GPS)
            if summary.failures or summary.stripped != len(jobs):
                raise SystemExit(f"failures: {summary.failures[:5]}")
            # The command's own timer: from the call to the last copy made durable.
            if len(jobs) / summary.seconds > best:
                best, synced = len(jobs) / summary.seconds, summary.sync_seconds
            shutil.rmtree(out)
        shutil.rmtree(scratch / "warm-up")
    return best, synced, ready


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=3, help="runs per worker count; the best is shown")
    parser.add_argument("--dir", default=None, help="scratch folder (default: a new one in the temporary folder)")
    arguments = parser.parse_args()
    scratch = Path(tempfile.mkdtemp(prefix="velmora-bench-dask-", dir=arguments.dir))
    try:
        make_archive(scratch / "in", arguments.files)
        jobs = cluster.collect_inputs([str(scratch / "in")])
        load = os.getloadavg()
        allowed = sorted(os.sched_getaffinity(0))
        print(f"files: {len(jobs)}, cores: {os.cpu_count()}, allowed: {','.join(map(str, allowed))}, "
              f"load average before: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}, scratch: {scratch}")
        rates = {}
        for workers in (1, 2, 4):
            rates[workers], synced, ready = rate(workers, jobs, scratch, arguments.rounds)
            print(f"workers {workers}: cluster ready in {ready:.2f} s, then {rates[workers]:9.1f} files/s "
                  f"({rates[workers] / rates[1]:.2f}x one worker; {len(jobs) / rates[workers]:.3f} s, "
                  f"of which {synced:.3f} s the final sync)", flush=True)
        speedup = rates[4] / rates[1]
        print(f"goal: 4 workers >= {GOAL}x one worker: {speedup:.2f}x, {'met' if speedup >= GOAL else 'not met'}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
