"""The cluster command, on a local cluster of 4 worker processes over a few
hundred copies of the sample photos; and a worker's batch in this process,
against another user of the folders who swaps them at chosen moments."""
import errno
import fnmatch
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import velmora_exif as v
from velmora_exif import _replace, dask as cluster
from conftest import CANON, DATA, HOPPER, JPEGS, PNGS, pixels, without_preload

COPIES_PER_PHOTO = 60


def run(*arguments):
    done = subprocess.run([sys.executable, "-m", "velmora_exif.dask", *map(str, arguments)], capture_output=True,
                          text=True, timeout=300)
    return done.returncode, json.loads(done.stdout) if done.stdout else None, done.stderr


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    """A folder tree of copies of every sample JPEG, a list file naming PNGs
    and files that must fail, and what each copy came from."""
    top = tmp_path_factory.mktemp("archive")
    origin = {}
    for n in range(COPIES_PER_PHOTO):
        for photo in JPEGS:
            relative = Path(f"shard-{n % 3}") / f"{n:03}-{photo.name}"
            (top / "photos" / relative).parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(photo, top / "photos" / relative)
            # A walked folder's copies go below its own name, as cp -r puts them.
            origin[Path("photos") / relative] = photo
    os.symlink(JPEGS[0], top / "photos" / "a-link.jpg")  # walks skip links
    (top / "other").mkdir()
    shutil.copyfile(PNGS[0], top / "other" / PNGS[0].name)  # a second file for one copy's name
    listed = [str(p) for p in PNGS] + [str(DATA / "LICENSES.tsv"), str(DATA / "missing.jpg"),
                                      str(top / "other" / PNGS[0].name)]
    # A NUL byte cannot reach the system in a name: one failure, the run goes on.
    listed.append(str(top / "bad\0name.jpg"))
    (top / "list").write_text("\n".join(listed) + "\n")
    for photo in PNGS:
        origin[Path(photo.name)] = photo
    return top, origin


def test_strips_an_archive_on_four_worker_processes(archive, tmp_path):
    top, origin = archive
    out = tmp_path / "out"
    status, summary, said = run("strip", "--mode", "gps", "--workers", 4, "--output-dir", out,
                                "--files-from", top / "list", top / "photos")
    assert status == 1, said
    failures = {f["path"]: f["cause"] for f in summary["failures"]}
    assert failures == {
        str(DATA / "LICENSES.tsv"): "not a JPEG or PNG file",
        str(DATA / "missing.jpg"): "No such file or directory",
        str(top / "other" / PNGS[0].name): f"{PNGS[0].name} is already the copy of {PNGS[0]}",
        str(top / "bad\0name.jpg"): "the name holds a NUL byte",
    }
    assert summary["files"] == len(origin) + 4 and summary["stripped"] == len(origin)

    written = {p.relative_to(out): p for p in out.rglob("*") if p.is_file() or p.is_symlink()}
    assert set(written) == set(origin)
    assert summary["bytes"] == sum(p.stat().st_size for p in written.values())
    decoded = {}
    for relative, copy in written.items():
        source = origin[relative]
        if source.suffix == ".png":
            assert b"tEXt" not in copy.read_bytes() and b"iTXt" not in copy.read_bytes()
            continue
        assert not v.has_gps(copy)
        if source not in decoded:
            decoded[source] = pixels(source)
        assert pixels(copy) == decoded[source], relative


def test_keeps_existing_copies_unless_forced(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / JPEGS[0].name).write_bytes(b"kept")
    status, summary, _ = run("strip", "--workers", 2, "--output-dir", out, *JPEGS)
    assert status == 1
    assert summary["failures"] == [{"path": str(JPEGS[0]), "side": "destination",
                                    "cause": f"{out / JPEGS[0].name}: already exists (--force replaces it)"}]
    assert (out / JPEGS[0].name).read_bytes() == b"kept"
    assert summary["stripped"] == len(JPEGS) - 1

    status, summary, said = run("strip", "--force", "--workers", 2, "--output-dir", out, *JPEGS)
    assert status == 0, said
    assert (summary["files"], summary["stripped"], summary["failures"]) == (len(JPEGS), len(JPEGS), [])
    assert all(v.read(out / p.name) == {} for p in JPEGS)


@pytest.mark.parametrize("arguments", [["strip", "--output-dir", "x"], ["strip", "--mode", "some", "--output-dir",
                                                                         "x", "a.jpg"],
                                       ["strip", "a.jpg"], ["strip", "--workers", "0", "--output-dir", "x", "a.jpg"]])
def test_usage_errors(arguments, tmp_path):
    done = subprocess.run([sys.executable, "-m", "velmora_exif.dask", *arguments], capture_output=True, text=True,
                          cwd=tmp_path, timeout=60)
    assert done.returncode == 2 and "usage:" in done.stderr
    assert list(tmp_path.iterdir()) == []


def test_the_local_cluster_has_a_worker_per_cpu_the_process_may_use(monkeypatch):
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 1})
    assert cluster._arguments(["strip", "--output-dir", "x", "a.jpg"]).workers == 2
    assert cluster._arguments(["strip", "--workers", "3", "--output-dir", "x", "a.jpg"]).workers == 3


# Runs that cannot start, and the one line each says; * stands for Dask's own words.
REFUSED = [
    (["--files-from", "{tmp}/missing.txt"], "{tmp}/missing.txt: No such file or directory"),
    (["--files-from", "{tmp}"], "{tmp}: Is a directory"),
    (["--scheduler", "tcp://127.0.0.1:1", "--connect-timeout", "1", CANON],
     "cannot reach the scheduler tcp://127.0.0.1:1: *"),
    (["--scheduler", "127.0.0.1", CANON], "cannot reach the scheduler 127.0.0.1: *"),
    (["--workers", "1", "--output-dir", "{tmp}/a-file/out", CANON], "{tmp}/a-file/out: Not a directory"),
]


@pytest.mark.parametrize("arguments, said", REFUSED, ids=[" ".join(map(str, a[:2])) for a, _ in REFUSED])
def test_a_run_that_cannot_start_says_why_in_one_line(tmp_path, arguments, said):
    (tmp_path / "a-file").write_bytes(b"")
    arguments = [str(a).format(tmp=tmp_path) for a in arguments]
    if "--output-dir" not in arguments:
        arguments += ["--output-dir", tmp_path / "out"]
    status, summary, stderr = run("strip", *arguments)
    # Dask's own log lines (a stale worker folder purged, say) are not the command's.
    lines = [line for line in stderr.splitlines() if line.startswith("velmora-exif-dask: ") and "ready in" not in line]
    assert (status, summary, len(lines), "Traceback" in stderr) == (2, None, 1, False), stderr
    assert fnmatch.fnmatchcase(lines[0], "velmora-exif-dask: " + said.format(tmp=tmp_path)), stderr
    assert [p.name for p in tmp_path.iterdir()] == ["a-file"]


def test_inputs_keep_their_place_below_a_folder(tmp_path):
    (tmp_path / "in" / "a").mkdir(parents=True)
    (tmp_path / "in" / "a" / "x.jpg").write_bytes(b"")
    (tmp_path / "in" / "a" / ".velmora-abcdefghij.tmp").write_bytes(b"")
    (tmp_path / "y.jpg").write_bytes(b"")
    jobs = cluster.collect_inputs([str(tmp_path / "in"), str(tmp_path / "y.jpg"), str(tmp_path / "in" / "a" / "x.jpg")])
    # A walked folder's copies go below its own name, as cp -r puts them.
    assert [(Path(j.path).relative_to(tmp_path), j.copy_place, bool(j.cause)) for j in jobs] == [
        (Path("in/a/x.jpg"), "in/a/x.jpg", False), (Path("y.jpg"), "y.jpg", False),
        (Path("in/a/x.jpg"), "x.jpg", False)]


def test_two_cards_meet_side_by_side_and_copies_are_the_engines_unless_exact(tmp_path):
    for card in ("card1", "card2"):
        (tmp_path / card / "DCIM").mkdir(parents=True)
        shutil.copyfile(CANON, tmp_path / card / "DCIM" / "IMG_0001.JPG")
    jobs = cluster.collect_inputs([str(tmp_path / "card1"), str(tmp_path / "card2")])
    assert [j.cause for j in jobs] == ["", ""]
    for exact, expected in ((False, v.scrub(CANON, mode=v.Mode.GPS)), (True, None)):
        out = tmp_path / f"out-{exact}"
        done = cluster.strip_batch(jobs, str(out), int(v.Mode.GPS), False, 0o022, exact=exact)
        assert done.failures == [] and done.stripped == 2
        if expected is None:
            v.strip(CANON, tmp_path / "library.jpg", v.Mode.GPS)
            expected = (tmp_path / "library.jpg").read_bytes()
        for card in ("card1", "card2"):
            assert (out / card / "DCIM" / "IMG_0001.JPG").read_bytes() == expected


@pytest.fixture
def tree(tmp_path):
    """Photos below in/ and one named by itself; a secret folder of other
    photos and a folder elsewhere, which no run over in/ may read or write."""
    for relative in ("sub/x.jpg", "a/b/y.jpg", "z.jpg"):
        (tmp_path / "in" / relative).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(CANON, tmp_path / "in" / relative)
    shutil.copyfile(CANON, tmp_path / "named.jpg")
    (tmp_path / "secret").mkdir(mode=0o700)
    for name in ("x.jpg", "y.jpg", "z.jpg"):
        shutil.copyfile(HOPPER, tmp_path / "secret" / name)
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "mine.jpg").write_bytes(HOPPER.read_bytes())
    return tmp_path


def swap_for_link(folder, target):
    """What the other user does: the folder moves aside, a link takes its name."""
    folder.rename(folder.with_name(folder.name + ".moved"))
    folder.symlink_to(target, target_is_directory=True)


def before(monkeypatch, call, name, act):
    """Runs `act` once, right before the first os.`call` on an entry named `name` that `act` may swap."""
    real = getattr(os, call)
    done = []

    def interposed(path, *args, **kwargs):
        named = not isinstance(path, int) and os.path.basename(os.fsdecode(path)) == name
        if not done and named and act():
            done.append(path)
        return real(path, *args, **kwargs)

    monkeypatch.setattr(os, call, interposed)


def swap_when_real(folder, target):
    def act():
        if folder.is_dir() and not folder.is_symlink():
            swap_for_link(folder, target)
            return True
        return False
    return act


LINK = "a symbolic link, never followed"
# What the other user does once the inputs are listed, and what the batch
# must then do: the copies it writes below out/ and its failures.
SWAPS = [
    ("a link planted at out/in/sub",
     lambda t, m: ((t / "out" / "in").mkdir(parents=True), (t / "out" / "in" / "sub").symlink_to(t / "elsewhere")),
     {"in/a/b/y.jpg", "in/z.jpg", "named.jpg"}, {"in/sub/x.jpg": ("destination", "{out}/in/sub: " + LINK)}),
    ("out/in/sub swapped for a link as it is opened",
     lambda t, m: before(m, "open", "sub", swap_when_real(t / "out" / "in" / "sub", t / "elsewhere")),
     {"in/a/b/y.jpg", "in/z.jpg", "named.jpg"}, {"in/sub/x.jpg": ("destination", "{out}/in/sub: " + LINK)}),
    ("out/in/a swapped for a link as out/in/a/b is made",
     lambda t, m: before(m, "mkdir", "b", swap_when_real(t / "out" / "in" / "a", t / "elsewhere")),
     {"in/sub/x.jpg", "in/a.moved/b/y.jpg", "in/z.jpg", "named.jpg"}, {}),
    ("in/sub swapped for a link to the secret folder",
     lambda t, m: swap_for_link(t / "in" / "sub", t / "secret"),
     {"in/a/b/y.jpg", "in/z.jpg", "named.jpg"}, {"in/sub/x.jpg": ("source", "{in}/sub: " + LINK)}),
    ("in/z.jpg swapped for a link to a secret photo",
     lambda t, m: ((t / "in" / "z.jpg").unlink(), (t / "in" / "z.jpg").symlink_to(t / "secret" / "z.jpg")),
     {"in/sub/x.jpg", "in/a/b/y.jpg", "named.jpg"}, {"in/z.jpg": ("source", LINK)}),
    ("in/z.jpg replaced by another file",
     lambda t, m: (t / "mine.jpg").rename(t / "in" / "z.jpg"),
     {"in/sub/x.jpg", "in/a/b/y.jpg", "named.jpg"}, {"in/z.jpg": ("source", "replaced since it was listed")}),
    ("a named input swapped for a link to a secret photo",
     lambda t, m: ((t / "named.jpg").unlink(), (t / "named.jpg").symlink_to(t / "secret" / "z.jpg")),
     {"in/sub/x.jpg", "in/a/b/y.jpg", "in/z.jpg"}, {"named.jpg": ("source", "replaced since it was listed")}),
]


@pytest.mark.parametrize("what, act, copies, failures", SWAPS, ids=[s[0] for s in SWAPS])
def test_a_batch_stays_in_its_folders_whatever_another_user_swaps(tree, monkeypatch, what, act, copies, failures):
    out = tree / "out"
    jobs = cluster.collect_inputs([str(tree / "in"), str(tree / "named.jpg")])
    expected = tree / "expected.jpg"
    v.scrub(CANON, expected, mode=v.Mode.GPS)
    act(tree, monkeypatch)
    done = cluster.strip_batch(jobs, str(out), int(v.Mode.GPS), False, 0o022)
    monkeypatch.undo()

    assert list((tree / "elsewhere").rglob("*")) == []
    written = {str(p.relative_to(out)): p for p in out.rglob("*") if not p.is_dir()}
    assert set(written) == copies
    # Every copy is of a listed photo, none of a secret one.
    assert all(p.read_bytes() == expected.read_bytes() for p in written.values())
    fields = {"out": out, "in": tree / "in"}
    assert {str(Path(path).relative_to(tree)): (side, cause) for path, side, cause in done.failures} == {
        path: (side, cause.format(**fields)) for path, (side, cause) in failures.items()}
    assert (done.files, done.stripped) == (4, len(copies))


def test_a_walk_enters_no_folder_swapped_for_a_link(tree, monkeypatch):
    # The moment before the walk looks into in/sub, whether it opens or lists it by name.
    act = swap_when_real(tree / "in" / "sub", tree / "secret")
    before(monkeypatch, "open", "sub", act)
    before(monkeypatch, "scandir", "sub", act)
    jobs = cluster.collect_inputs([str(tree / "in")])
    monkeypatch.undo()
    path, _, cause, *_ = zip(*jobs)
    assert [(str(Path(p).relative_to(tree)), c) for p, c in zip(path, cause)] == [
        ("in/z.jpg", ""), ("in/a/b/y.jpg", ""), ("in/sub", LINK)]
    assert jobs[-1].side == "source"


def test_odd_names_in_a_list_fail_one_by_one(tmp_path):
    odd = tmp_path / os.fsdecode(b"\xff odd\tname.jpg")
    for photo in (tmp_path / "good.jpg", odd, tmp_path / "t" / ".velmora-abcdefghij.tmp"):
        photo.parent.mkdir(exist_ok=True)
        shutil.copyfile(CANON, photo)
    os.mkfifo(tmp_path / "fifo.jpg")
    lines = [tmp_path / "good.jpg", f"{tmp_path}/bad\0name.jpg", odd, "\0", tmp_path / "t" / ".velmora-abcdefghij.tmp",
             tmp_path / "fifo.jpg", tmp_path / "missing.jpg"]
    (tmp_path / "list").write_bytes(b"".join(os.fsencode(line) + b"\n" for line in lines))

    # From Python, a name may hold what no file system name can.
    jobs = cluster.collect_inputs([f"{tmp_path}/\ud800.jpg"], [str(tmp_path / "list")])
    done = cluster.strip_batch(jobs, str(tmp_path / "out"), int(v.Mode.GPS), False, 0o022)
    assert sorted(done.failures) == sorted([
        (f"{tmp_path}/\ud800.jpg", "source", "not a name the system takes"),
        (f"{tmp_path}/bad\0name.jpg", "source", "the name holds a NUL byte"),
        ("\0", "source", "the name holds a NUL byte"),
        (str(tmp_path / "t" / ".velmora-abcdefghij.tmp"), "destination",
         "'.velmora-abcdefghij.tmp' is not a name for a copy"),
        (str(tmp_path / "fifo.jpg"), "source", "not a regular file"),
        (str(tmp_path / "missing.jpg"), "source", "No such file or directory"),
    ])
    assert (done.files, done.stripped) == (8, 2)
    assert sorted(os.listdir(tmp_path / "out")) == sorted(["good.jpg", odd.name])


def test_a_batch_makes_its_copies_durable_once_and_names_a_failed_sync(tmp_path, monkeypatch):
    photos = [tmp_path / "a.jpg", tmp_path / "b.jpg"]
    for photo in photos:
        shutil.copyfile(CANON, photo)
    jobs = cluster.collect_inputs(list(map(str, photos)))
    calls = []
    monkeypatch.setattr(os, "fsync", lambda fd: calls.append("fsync"))
    monkeypatch.setattr(_replace, "sync_file_system", lambda fd: calls.append("syncfs"))
    done = cluster.strip_batch(jobs, str(tmp_path / "out"), int(v.Mode.GPS), False, 0o022)
    assert (done.stripped, done.failures, calls) == (2, [], ["syncfs"])
    # On a worker of a cluster the batch leaves it to sync_output, once the worker's batches are done.
    done = cluster.strip_batch(jobs, str(tmp_path / "later"), int(v.Mode.GPS), False, 0o022, sync=False)
    assert (done.stripped, calls) == (2, ["syncfs"])
    assert cluster.sync_output(str(tmp_path / "later")) == [] and calls == ["syncfs"] * 2

    def failing(fd):
        raise OSError(errno.EIO, os.strerror(errno.EIO))

    monkeypatch.setattr(_replace, "sync_file_system", failing)
    failed = [(str(tmp_path / "again"), "destination", "cannot make the copies durable: Input/output error")]
    assert cluster.strip_batch(jobs, str(tmp_path / "again"), 1, False, 0o022).failures == failed
    assert cluster.sync_output(str(tmp_path / "again")) == failed
    assert cluster.sync_output(str(tmp_path / "missing")) == [
        (str(tmp_path / "missing"), "destination", "cannot make the copies durable: No such file or directory")]


FULL_DISK = """
import sys
from velmora_exif import dask as cluster
done = cluster.strip_batch(cluster.collect_inputs(sys.argv[2:]), sys.argv[1], 1, False, 0o022)
print(done.stripped, done.failures)
"""


def test_a_full_disk_is_the_destinations_fault(tmp_path):
    """A real full file system: a tmpfs of 64 KiB in a mount namespace of its own."""
    out = tmp_path / "out"
    out.mkdir()
    photos = [tmp_path / "a.jpg", tmp_path / "b.jpg"]
    for photo in photos:
        shutil.copyfile(CANON, photo)
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare (util-linux)")
    # unshare and sh are others' programs, which a sanitizer's runtime must not enter; the package's run may.
    script = 'mount -t tmpfs -o size=64k tmpfs "$1" 2>/dev/null || exit 77; shift; LD_PRELOAD="$PRELOAD" exec "$@"'
    env = dict(without_preload(), PRELOAD=os.environ.get("LD_PRELOAD", ""))
    done = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", str(out), sys.executable, "-c", FULL_DISK,
                           str(out), *map(str, photos)], capture_output=True, text=True, env=env, timeout=60)
    if done.returncode == 77 or "unshare" in done.stderr:
        pytest.skip("mounting a tmpfs needs root and a mount namespace")
    assert done.returncode == 0, done.stderr
    failed = f"[('{photos[1]}', 'destination', '{out}/b.jpg: No space left on device')]"
    assert done.stdout.split(None, 1) == ["1", failed + "\n"]
