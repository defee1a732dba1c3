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
import contextlib
import json
import math
import os
import pickle
import stat
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple

from .. import Mode, _replace

__all__ = ["Job", "Summary", "collect_inputs", "main", "strip_batch", "strip_files", "sync_output"]

PROGRAM = "velmora-exif-dask"
#: A usage error, or no run at all: a list or the output folder unusable, the scheduler unreachable.
EXIT_USAGE = 2
MODES = {"all": Mode.ALL, "gps": Mode.GPS, "gps-device": Mode.GPS_AND_DEVICE}
# Enough batches per worker to even out slow files, few enough that the
# scheduler's cost per task stays small beside the work.
BATCHES_PER_WORKER = 8
LARGEST_BATCH = 500
# Folder descriptors a batch keeps open on each side, well below the usual
# limit of 1024 descriptors a process.
FOLDERS_KEPT = 64


@dataclass
class Summary:
    """What a run did: inputs, copies written, their bytes, and each failure
    as (input, side, cause), the side being "source" or "destination"."""

    files: int = 0
    stripped: int = 0
    bytes: int = 0
    failures: List[Tuple[str, str, str]] = field(default_factory=list)
    seconds: float = 0.0
    #: Of `seconds`, those the workers took to make the copies durable at the end.
    sync_seconds: float = 0.0

    def add(self, other: "Summary") -> None:
        self.files += other.files
        self.stripped += other.stripped
        self.bytes += other.bytes
        self.failures.extend(other.failures)

    def as_dict(self) -> Dict[str, Any]:
        return {"files": self.files, "stripped": self.stripped, "bytes": self.bytes,
                "failures": [{"path": path, "side": side, "cause": cause}
                             for path, side, cause in sorted(self.failures)],
                "seconds": round(self.seconds, 3), "sync_seconds": round(self.sync_seconds, 3)}


class Job(NamedTuple):
    """One input: its path, where its copy goes below the output folder, and
    what the listing saw, or a cause (and its side) found before any work."""

    path: str
    relative: str
    cause: str = ""
    side: str = ""
    #: The folder walked to find the input, which the worker enters again, or
    #: "" for an input named by itself.
    top: str = ""
    top_inode: Optional[Tuple[int, int]] = None
    #: (device, inode) of the input as listed; None: whatever file is there.
    inode: Optional[Tuple[int, int]] = None
    #: Where the copy goes below the output folder, when not at `relative`: a
    #: walked folder's files go below its own name, as cp -r puts them.
    place: str = ""

    @property
    def copy_place(self) -> str:
        return self.place or self.relative


def _failed(path: str, side: str, cause: str) -> Job:
    return Job(path, "", cause, side)


def _walk_folder(folder: int, top: str, below: str, top_inode: Tuple[int, int], kept: str) -> Iterable[Job]:
    """The regular files below the open `folder`, each reached from its
    parent's descriptor; a folder is entered never through a link and only
    when it is the one listed."""
    with os.scandir(folder) as listing:
        entries = sorted(listing, key=lambda entry: entry.name)
    subfolders = []
    for entry in entries:
        relative = os.path.join(below, entry.name)
        try:
            if entry.is_dir(follow_symlinks=False):
                subfolders.append((entry, relative))
            elif entry.is_file(follow_symlinks=False) and not _replace.is_temp_name(entry.name):
                status = entry.stat(follow_symlinks=False)
                yield Job(os.path.join(top, relative), relative, top=top, top_inode=top_inode,
                          inode=(status.st_dev, status.st_ino), place=os.path.join(kept, relative))
        except OSError as error:
            yield _failed(os.path.join(top, relative), _replace.SOURCE, _replace.reason(error))
    for entry, relative in subfolders:
        try:
            listed = entry.stat(follow_symlinks=False)
            inner = os.open(entry.name, _replace.FOLDER_FLAGS, dir_fd=folder)
        except OSError as error:
            yield _failed(os.path.join(top, relative), _replace.SOURCE,
                          _replace.why_not_entered(error, folder, entry.name))
            continue
        try:
            if _replace.same_file(os.fstat(inner), (listed.st_dev, listed.st_ino), True):
                yield from _walk_folder(inner, top, relative, top_inode, kept)
            else:
                yield _failed(os.path.join(top, relative), _replace.SOURCE, "replaced while it was listed")
        finally:
            os.close(inner)


def _kept_name(folder: str) -> str:
    """The name a folder keeps below the output folder, as cp -r keeps it;
    none for "." and "..", whose files go to the output folder itself."""
    name = os.path.basename(folder.rstrip("/"))
    return "" if name in (".", "..") else name


def _list(given: str) -> Iterable[Job]:
    """The jobs of one input: a folder's files, or the file itself."""
    unusable = _replace.unusable(given)
    if unusable:
        yield _failed(given, _replace.SOURCE, unusable)
        return
    try:
        status = os.stat(given)
        if stat.S_ISDIR(status.st_mode):
            top = os.open(given, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as error:
        yield _failed(given, _replace.SOURCE, _replace.reason(error))
        return
    if stat.S_ISDIR(status.st_mode):
        try:
            opened = os.fstat(top)
            yield from _walk_folder(top, given, "", (opened.st_dev, opened.st_ino), _kept_name(given))
        finally:
            os.close(top)
        return
    name = os.path.basename(os.path.normpath(given))
    if not stat.S_ISREG(status.st_mode):
        yield _failed(given, _replace.SOURCE, _replace.kind(status))
    elif not _replace.is_plain_name(name) or _replace.is_temp_name(name):
        yield _failed(given, _replace.DESTINATION, f"{name!r} is not a name for a copy")
    else:
        yield Job(given, name, inode=(status.st_dev, status.st_ino))


def collect_inputs(inputs: Sequence[str], lists: Sequence[str] = ()) -> List[Job]:
    """The jobs for `inputs` and the paths listed one a line in the files `lists`.

    A folder stands for the files below it (links and temporary files
    skipped), each copied to its place below the output folder; any other
    input is copied under its own name. An input that cannot be used is one
    failing job; two inputs that would meet at one copy: the later fails.
    """
    named: List[str] = list(inputs)
    for listing in lists:
        with open(listing, encoding="utf-8", errors="surrogateescape") as lines:
            named.extend(line.rstrip("\n") for line in lines if line.strip())
    jobs: List[Job] = []
    taken: Dict[str, str] = {}
    for given in named:
        for job in _list(given):
            if not job.cause:
                place = job.copy_place
                if place in taken:
                    job = job._replace(cause=f"{place} is already the copy of {taken[place]}",
                                       side=_replace.DESTINATION)
                else:
                    taken[place] = job.path
            jobs.append(job)
    return jobs


def view() -> str:
    """What two processes share when they number devices alike: one boot of
    one host and one mount namespace. Unknown: a token nobody else has."""
    try:
        with open("/proc/sys/kernel/random/boot_id", encoding="ascii") as boot:
            return f"{boot.read().strip()}:{os.stat('/proc/self/ns/mnt').st_ino}"
    except OSError:
        return os.urandom(16).hex()


def _folder(opened: Dict[str, int], relative: str, create: int, side: str, shown: str) -> int:
    """The descriptor of the folder `relative` below the folder `opened[""]`:
    each folder on the way entered (with `create`, first made with those
    permission bits) relative to its parent's descriptor and never through a
    link, and kept in `opened` for the rest of the run."""
    if relative in opened:
        return opened[relative]
    parent, name = os.path.split(relative)
    at = _folder(opened, parent, create, side, shown)
    try:
        if create:
            try:
                os.mkdir(name, create, dir_fd=at)
            except FileExistsError:
                pass
        fd = os.open(name, _replace.FOLDER_FLAGS, dir_fd=at)
    except OSError as error:
        raise _replace.CopyError(side, _replace.why_not_entered(error, at, name),
                                 os.path.join(shown, relative)) from None
    if len(opened) >= FOLDERS_KEPT:
        # Walks list a folder's files together: the folders of the next jobs
        # are mostly this one's, and the root alone is enough to reach any.
        for key in [key for key in opened if key]:
            os.close(opened.pop(key))
    opened[relative] = fd
    return fd


def _open_root(path: str, listed: Optional[Tuple[int, int]], same_numbers: bool, side: str) -> int:
    """The folder a run was given, by its name, checked against what the client saw."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as error:
        raise _replace.CopyError(side, _replace.reason(error), path) from None
    if listed is not None and not _replace.same_file(os.fstat(fd), listed, same_numbers):
        os.close(fd)
        raise _replace.CopyError(side, "replaced since the run began", path)
    return fd


def _open_output(path: str, listed: Optional[Tuple[int, int]], same_numbers: bool) -> int:
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as error:
        raise _replace.CopyError(_replace.DESTINATION, _replace.reason(error), path) from None
    return _open_root(path, listed, same_numbers, _replace.DESTINATION)


def _open_job_source(job: Job, tops: Dict[str, Dict[str, int]], same_numbers: bool) -> int:
    if not job.top:
        return _replace.open_source(job.path, listed=job.inode, same_device_numbers=same_numbers)
    if job.top not in tops:
        tops[job.top] = {"": _open_root(job.top, job.top_inode, same_numbers, _replace.SOURCE)}
    parent, name = os.path.split(job.relative)
    folder = _folder(tops[job.top], parent, 0, _replace.SOURCE, job.top)
    return _replace.open_source(name, folder, job.inode, same_numbers)


def _plain(relative: str) -> bool:
    names = relative.split("/")
    return all(_replace.is_plain_name(name) for name in names) and not _replace.is_temp_name(names[-1])


def _close_all(folders: Iterable[int]) -> None:
    for fd in folders:
        os.close(fd)


def strip_batch(jobs: Sequence[Job], output_dir: str, mode: int, force: bool, umask: int,
                output_inode: Optional[Tuple[int, int]] = None, client_view: Optional[str] = None,
                sync: bool = True, exact: bool = False) -> Summary:
    """Runs on a worker: strips each job's file into `output_dir`.

    Every folder is opened once per batch and every step below it is taken
    from a descriptor; a job that fails is one failure and the batch goes
    on. `output_inode` and `client_view` are what the client saw. As the
    tool does, copies are not synced one by one: their file system is made
    durable once, at the end of the batch, or with `sync` false by the
    caller (:func:`sync_output`); a copy in a folder mounted from another
    file system is synced by itself.
    """
    mode = Mode(mode)
    done = Summary(files=len(jobs))
    same_numbers = client_view is None or client_view == view()
    tops: Dict[str, Dict[str, int]] = {}
    outputs: Dict[str, int] = {}
    try:
        for job in (Job(*given) for given in jobs):
            copy = os.path.join(output_dir, job.copy_place)
            if job.cause:
                done.failures.append((job.path, job.side or _replace.SOURCE, job.cause))
                continue
            try:
                if not _plain(job.copy_place):
                    raise _replace.CopyError(_replace.DESTINATION, f"{job.copy_place!r} is not a name for a copy")
                source = _open_job_source(job, tops, same_numbers)
                try:
                    if "" not in outputs:
                        outputs[""] = _open_output(output_dir, output_inode, same_numbers)
                        device = os.fstat(outputs[""]).st_dev
                    parent, name = os.path.split(job.copy_place)
                    folder = _folder(outputs, parent, 0o777 & ~umask, _replace.DESTINATION, output_dir)
                    elsewhere = os.fstat(folder).st_dev != device
                    done.bytes += _replace.strip_into(source, folder, name, mode, force, umask, sync=elsewhere,
                                                      exact=exact)
                    done.stripped += 1
                finally:
                    os.close(source)
            except _replace.CopyError as error:
                where = error.where or (copy if error.side == _replace.DESTINATION else "")
                done.failures.append((job.path, error.side, f"{where}: {error}" if where else str(error)))
        if sync and "" in outputs:
            done.failures.extend(_sync_failure(output_dir, outputs[""]))
    finally:
        for opened in tops.values():
            _close_all(opened.values())
        _close_all(outputs.values())
    return done


def _sync_failure(output_dir: str, folder: int) -> List[Tuple[str, str, str]]:
    try:
        _replace.sync_file_system(folder)
    except OSError as error:
        return [(output_dir, _replace.DESTINATION, f"cannot make the copies durable: {_replace.reason(error)}")]
    return []


def sync_output(output_dir: str, output_inode: Optional[Tuple[int, int]] = None,
                client_view: Optional[str] = None) -> List[Tuple[str, str, str]]:
    """Runs on each worker once its batches are done: makes the copies it
    wrote below `output_dir` durable; the failure, if any."""
    same_numbers = client_view is None or client_view == view()
    try:
        folder = _open_root(output_dir, output_inode, same_numbers, _replace.DESTINATION)
    except _replace.CopyError as error:
        return [(output_dir, error.side, f"cannot make the copies durable: {error}")]
    try:
        return _sync_failure(output_dir, folder)
    finally:
        os.close(folder)


def _batches(jobs: Sequence[Job], workers: int) -> List[Sequence[Job]]:
    size = max(1, min(LARGEST_BATCH, math.ceil(len(jobs) / max(1, workers * BATCHES_PER_WORKER))))
    return [jobs[i:i + size] for i in range(0, len(jobs), size)]


def _pack(batch: Sequence[Job]) -> bytes:
    """A batch as one opaque value: Dask walks a task's arguments for keys
    to resolve, and that walk over thousands of small records cost more than
    the work of a few hundred files before the first task could start."""
    return pickle.dumps([tuple(job) for job in batch], pickle.HIGHEST_PROTOCOL)


def _strip_packed(packed: bytes, **settings: Any) -> Summary:
    return strip_batch(pickle.loads(packed), **settings)


def strip_files(client: Any, jobs: Sequence[Job], output_dir: str, mode: Mode = Mode.ALL,
                force: bool = False, exact: bool = False) -> Summary:
    """Strips the `jobs` (from :func:`collect_inputs`) on the workers of a ``distributed.Client``.

    `output_dir` must be reachable at that path on every worker. Each copy is
    the scrub engine's, as the tool writes one (with `exact`, the library's
    copy); an existing copy is a failure unless `force`. Only paths go out and summaries come back.
    """
    from distributed import as_completed

    started = time.perf_counter()
    umask = os.umask(0)
    os.umask(umask)
    os.makedirs(output_dir, exist_ok=True)
    output_dir = os.path.abspath(output_dir)
    # The workers open the folder by its name again: it must be this one.
    root = os.open(output_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        status = os.fstat(root)
    finally:
        os.close(root)
    workers = sum(client.nthreads().values())
    listed = {"output_inode": (status.st_dev, status.st_ino), "client_view": view()}
    futures = client.map(_strip_packed, [_pack(batch) for batch in _batches(jobs, workers)],
                         output_dir=output_dir, mode=int(mode), force=force, umask=umask, sync=False, exact=exact,
                         pure=False,
                         **listed)
    summary = Summary()
    for future in as_completed(futures):
        summary.add(future.result())
        future.release()
    # Every worker that may have written a copy makes its file system durable, once.
    syncing = time.perf_counter()
    for failures in client.run(sync_output, output_dir, **listed).values():
        summary.failures.extend(failures)
    summary.seconds = time.perf_counter() - started
    summary.sync_seconds = time.perf_counter() - syncing
    return summary


def usable_cpus() -> int:
    """The CPUs this process may run on (taskset, cgroup cpusets), not all the host has."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _arguments(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="python3 -m velmora_exif.dask",
                                     description="Strips the metadata of many photos on a Dask cluster.")
    commands = parser.add_subparsers(dest="command", required=True)
    strip = commands.add_parser("strip", help="write stripped copies into a folder")
    strip.add_argument("--mode", choices=sorted(MODES), default="all", help="what to leave out (default: all)")
    strip.add_argument("--output-dir", required=True, metavar="OUT",
                       help="folder of the copies, on a file system that every worker reaches")
    strip.add_argument("--force", action="store_true", help="replace copies that exist")
    strip.add_argument("--exact", action="store_true",
                       help="the library's copy (EXIF only), byte for byte what exif_strip writes; without it, "
                            "every place a position or device hides goes, as velmora-exif strip does")
    strip.add_argument("--files-from", action="append", default=[], metavar="LIST",
                       help="a file listing inputs, one a line (may be given more than once)")
    strip.add_argument("--scheduler", metavar="ADDRESS",
                       help="the scheduler to use, e.g. tcp://host:8786 (default: a local cluster)")
    strip.add_argument("--connect-timeout", type=float, default=None, metavar="SECONDS",
                       help="how long to try to reach the scheduler (default: Dask's, 30 s)")
    strip.add_argument("--workers", type=int, default=usable_cpus(), metavar="N",
                       help="worker processes of the local cluster (default: one per CPU this process may use, "
                            f"here {usable_cpus()})")
    strip.add_argument("inputs", nargs="*", metavar="INPUT", help="a file, or a folder of files")
    arguments = parser.parse_args(argv)
    if not arguments.inputs and not arguments.files_from:
        parser.error("give an INPUT or --files-from LIST")
    if arguments.workers < 1:
        parser.error("--workers must be at least 1")
    return arguments


def _what(error: OSError) -> str:
    where = "" if error.filename is None else os.fsdecode(error.filename) + ": "
    return where + (error.strerror or str(error))


class _Refused(Exception):
    """Nothing could be run; the message says why, in one line."""


def _client(arguments: argparse.Namespace, stack: contextlib.ExitStack) -> Any:
    """The client of the scheduler given, or of a new local cluster; says on
    standard error how long the cluster took to be ready."""
    from distributed import Client, LocalCluster

    started = time.perf_counter()
    if arguments.scheduler:
        waiting = {} if arguments.connect_timeout is None else {"timeout": arguments.connect_timeout}
        try:
            client = stack.enter_context(Client(arguments.scheduler, **waiting))
        except (OSError, ValueError, TimeoutError) as error:
            raise _Refused(f"cannot reach the scheduler {arguments.scheduler}: {error}") from None
        what = f"scheduler {arguments.scheduler} with {len(client.nthreads())} workers"
    else:
        cluster = stack.enter_context(LocalCluster(n_workers=arguments.workers, threads_per_worker=1,
                                                   processes=True, dashboard_address=None))
        client = stack.enter_context(Client(cluster))
        what = f"local cluster of {arguments.workers} worker{'s' if arguments.workers != 1 else ''}"
    print(f"{PROGRAM}: {what} ready in {time.perf_counter() - started:.2f} s", file=sys.stderr, flush=True)
    return client


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command: prints the summary as one JSON object; exits 1 when a
    file failed, 2 with one line on standard error when nothing could run."""
    arguments = _arguments(argv)
    try:
        try:
            jobs = collect_inputs(arguments.inputs, arguments.files_from)
        except OSError as error:  # a list that cannot be read
            raise _Refused(_what(error)) from None
        with contextlib.ExitStack() as stack:
            client = _client(arguments, stack)
            # Made once the cluster is there: a run that cannot start leaves no folder behind.
            try:
                os.makedirs(arguments.output_dir, exist_ok=True)
            except OSError as error:
                raise _Refused(_what(error)) from None
            summary = strip_files(client, jobs, arguments.output_dir, MODES[arguments.mode], arguments.force,
                                  arguments.exact)
    except _Refused as refused:
        print(f"{PROGRAM}: {refused}", file=sys.stderr)
        return EXIT_USAGE
    json.dump(summary.as_dict(), sys.stdout)
    sys.stdout.write("\n")
    rate = summary.files / summary.seconds if summary.seconds > 0 else 0.0
    print(f"{PROGRAM}: {summary.files} files in {summary.seconds:.2f} s ({summary.sync_seconds:.2f} s of them making "
          f"the copies durable), {rate:.0f} files/s", file=sys.stderr)
    for path, _, cause in sorted(summary.failures):
        shown = path.replace("\0", "\\0")
        print(f"{PROGRAM}: {shown}: {cause}", file=sys.stderr)
    return 1 if summary.failures else 0
