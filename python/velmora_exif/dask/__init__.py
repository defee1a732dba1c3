"""Stripping many files on a Dask cluster.

    python3 -m velmora_exif.dask strip --mode gps --output-dir OUT INPUT...

The client lists the inputs (files, folders walked on the shared file system,
or the lines of ``--files-from`` lists) and hands the workers batches of
paths; each worker strips its files into OUT with the same replacement rules
as the ``velmora-exif`` tool and sends back only counts and causes of failure.
File contents never pass through the scheduler. :func:`strip_files` does the
same from Python, on a client you already hold.
"""
from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

from .. import Mode, _replace

__all__ = ["Summary", "collect_inputs", "main", "strip_batch", "strip_files"]

MODES = {"all": Mode.ALL, "gps": Mode.GPS, "gps-device": Mode.GPS_AND_DEVICE}
# Enough batches per worker to even out slow files, few enough that the
# scheduler's cost per task stays small beside the work.
BATCHES_PER_WORKER = 8
LARGEST_BATCH = 500


@dataclass
class Summary:
    """What a run did: inputs, copies written, their bytes, and each failure with its cause."""

    files: int = 0
    stripped: int = 0
    bytes: int = 0
    failures: List[Tuple[str, str]] = field(default_factory=list)
    seconds: float = 0.0

    def add(self, other: "Summary") -> None:
        self.files += other.files
        self.stripped += other.stripped
        self.bytes += other.bytes
        self.failures.extend(other.failures)

    def as_dict(self) -> Dict[str, Any]:
        return {"files": self.files, "stripped": self.stripped, "bytes": self.bytes,
                "failures": [{"path": path, "cause": cause} for path, cause in sorted(self.failures)],
                "seconds": round(self.seconds, 3)}


# One input: its path, and where its copy goes below the output folder; or a
# cause found before any work.
Job = Tuple[str, str, str]


def _walk(top: str) -> Iterable[Tuple[str, str]]:
    """The regular files below `top` and their paths relative to it; links and our temporary files are skipped."""
    for folder, subfolders, names in os.walk(top):
        subfolders.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            if not _replace.is_temp_name(name) and not os.path.islink(path):
                yield path, os.path.relpath(path, top)


def collect_inputs(inputs: Sequence[str], lists: Sequence[str] = ()) -> List[Job]:
    """The jobs for `inputs` and the paths listed one a line in the files `lists`.

    A folder stands for the files below it, each copied to its place below the
    output folder; any other input is copied under its own name. Two inputs
    that would meet at one copy: the later fails.
    """
    named: List[str] = list(inputs)
    for listing in lists:
        with open(listing, encoding="utf-8", errors="surrogateescape") as lines:
            named.extend(line.rstrip("\n") for line in lines if line.strip())
    jobs: List[Job] = []
    taken: Dict[str, str] = {}
    for given in named:
        found = _walk(given) if os.path.isdir(given) else [(given, os.path.basename(os.path.normpath(given)))]
        for path, relative in found:
            relative = os.path.normpath(relative)
            cause = ""
            if relative in taken:
                cause = f"{relative} is already the copy of {taken[relative]}"
            else:
                taken[relative] = path
            jobs.append((path, relative, cause))
    return jobs


def strip_batch(jobs: Sequence[Job], output_dir: str, mode: int, force: bool, umask: int) -> Summary:
    """Runs on a worker: strips each job's file into `output_dir`."""
    done = Summary(files=len(jobs))
    folders: Dict[str, int] = {}
    try:
        for source, relative, cause in jobs:
            if not cause:
                try:
                    parent, name = os.path.split(relative)
                    if parent not in folders:
                        os.makedirs(os.path.join(output_dir, parent), exist_ok=True)
                        folders[parent] = os.open(os.path.join(output_dir, parent),
                                                  os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
                    done.bytes += _replace.strip_into(os.fsencode(source), folders[parent], name,
                                                      Mode(mode), force, umask)
                    done.stripped += 1
                    continue
                except _replace.CopyError as error:
                    cause = str(error)
                except OSError as error:
                    cause = f"{error.filename}: {error.strerror}" if error.filename else str(error)
            done.failures.append((source, cause))
    finally:
        for fd in folders.values():
            os.close(fd)
    return done


def _batches(jobs: Sequence[Job], workers: int) -> List[Sequence[Job]]:
    size = max(1, min(LARGEST_BATCH, math.ceil(len(jobs) / max(1, workers * BATCHES_PER_WORKER))))
    return [jobs[i:i + size] for i in range(0, len(jobs), size)]


def strip_files(client: Any, jobs: Sequence[Job], output_dir: str, mode: Mode = Mode.ALL,
                force: bool = False) -> Summary:
    """Strips the `jobs` (from :func:`collect_inputs`) on the workers of a ``distributed.Client``.

    `output_dir` must be reachable at that path on every worker. Each copy is
    written as the tool writes one; an existing copy is a failure unless
    `force`. Only paths go out and summaries come back.
    """
    from distributed import as_completed

    started = time.perf_counter()
    umask = os.umask(0)
    os.umask(umask)
    os.makedirs(output_dir, exist_ok=True)
    output_dir = os.path.abspath(output_dir)
    workers = sum(client.nthreads().values())
    futures = client.map(strip_batch, _batches(jobs, workers), output_dir=output_dir, mode=int(mode),
                         force=force, umask=umask, pure=False)
    summary = Summary()
    for future in as_completed(futures):
        summary.add(future.result())
        future.release()
    summary.seconds = time.perf_counter() - started
    return summary


def _arguments(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="python3 -m velmora_exif.dask",
                                     description="Strips the metadata of many photos on a Dask cluster.")
    commands = parser.add_subparsers(dest="command", required=True)
    strip = commands.add_parser("strip", help="write stripped copies into a folder")
    strip.add_argument("--mode", choices=sorted(MODES), default="all", help="what to leave out (default: all)")
    strip.add_argument("--output-dir", required=True, metavar="OUT",
                       help="folder of the copies, on a file system that every worker reaches")
    strip.add_argument("--force", action="store_true", help="replace copies that exist")
    strip.add_argument("--files-from", action="append", default=[], metavar="LIST",
                       help="a file listing inputs, one a line (may be given more than once)")
    strip.add_argument("--scheduler", metavar="ADDRESS",
                       help="the scheduler to use, e.g. tcp://host:8786 (default: a local cluster)")
    strip.add_argument("--workers", type=int, default=os.cpu_count() or 1, metavar="N",
                       help="worker processes of the local cluster (default: one per core)")
    strip.add_argument("inputs", nargs="*", metavar="INPUT", help="a file, or a folder of files")
    arguments = parser.parse_args(argv)
    if not arguments.inputs and not arguments.files_from:
        parser.error("give an INPUT or --files-from LIST")
    if arguments.workers < 1:
        parser.error("--workers must be at least 1")
    return arguments


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command: prints the summary as one JSON object; exits 1 when a file failed."""
    arguments = _arguments(argv)
    from distributed import Client, LocalCluster

    jobs = collect_inputs(arguments.inputs, arguments.files_from)
    if arguments.scheduler:
        with Client(arguments.scheduler) as client:
            summary = strip_files(client, jobs, arguments.output_dir, MODES[arguments.mode], arguments.force)
    else:
        with LocalCluster(n_workers=arguments.workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            summary = strip_files(client, jobs, arguments.output_dir, MODES[arguments.mode], arguments.force)
    json.dump(summary.as_dict(), sys.stdout)
    sys.stdout.write("\n")
    for path, cause in sorted(summary.failures):
        print(f"velmora-exif: {path}: {cause}", file=sys.stderr)
    return 1 if summary.failures else 0
