"""The velmora_exif package on the sample photos: every function, every error,
threads, finding the library, and building the package offline."""
import concurrent.futures
import errno
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import threading
import zipfile
from pathlib import Path

import pytest

import velmora_exif as v
from velmora_exif import _replace
from conftest import CANON, DATA, HOPPER, JPEGS, PNG, PNGS, pixels, without_preload

MISSING = DATA / "missing.jpg"


def test_version_and_the_library_it_came_from():
    assert v.version() == "1.0.0"
    assert os.path.samefile(v.library_path(), os.environ["VELMORA_EXIF_LIBRARY"])


@pytest.mark.parametrize("path, supported, has_gps", [
    (CANON, True, True),
    (DATA / "nikon_d3100_gps.jpg", True, True),
    (HOPPER, True, False),
    (PNG, True, None),
    (MISSING, False, None),
    (DATA, False, None),
    (DATA / "LICENSES.tsv", False, None),
])
def test_probes(path, supported, has_gps):
    assert v.supported(path) is supported
    if has_gps is None:
        with pytest.raises(v.NotReadableError) as raised:
            v.has_gps(path)
        assert raised.value.path == path
    else:
        assert v.has_gps(path) is has_gps


def test_read_reports_the_library_keys_with_their_types():
    report = v.read(CANON)
    assert list(report) == ["make", "model", "datetime", "gps_lat", "gps_lon", "gps_alt", "orientation",
                            "software"]
    assert (report["make"], report["model"], report["orientation"]) == ("Canon", "Canon EOS 600D", 1)
    assert report["gps_lat"] == pytest.approx(37.746765, abs=1e-6)
    assert report["gps_lon"] == pytest.approx(-119.529883, abs=1e-6)
    assert v.read(HOPPER) == {}


def exif_block(data):
    return data.index(b"Exif\0\0") + 6


@pytest.mark.parametrize("make, expected", [(b"Nikon", "Nikon"), (b"Ni\xe9on", "Ni\udce9on"),
                                            (b"\xff\xfe\x80\x81\xc3", "\udcff\udcfe\udc80\udc81\udcc3")])
def test_read_never_fails_on_texts_that_are_not_utf8(scratch, make, expected):
    data = bytearray(CANON.read_bytes())
    at = data.index(b"Canon\0", exif_block(data))
    data[at:at + 5] = make
    photo = scratch / "odd-make.jpg"
    photo.write_bytes(data)
    got = v.read(photo)["make"]
    assert got == expected
    assert got.encode("utf-8", "surrogateescape") == make


def test_read_errors_carry_the_path(scratch):
    broken = bytearray(CANON.read_bytes())
    broken[exif_block(broken):exif_block(broken) + 2] = b"XX"
    (scratch / "bad-order.jpg").write_bytes(broken)
    cases = [(MISSING, v.CannotOpenFileError, "cannot open file"), (DATA, v.CannotOpenFileError, "cannot open file"),
             (PNG, v.NotJpegError, "not a JPEG file"),
             (scratch / "bad-order.jpg", v.InvalidExifError, "invalid EXIF data")]
    for path, error, message in cases:
        with pytest.raises(error) as raised:
            v.read(path)
        assert isinstance(raised.value, v.VelmoraError)
        assert (raised.value.path, raised.value.message) == (path, message)
        assert str(path) in str(raised.value)


@pytest.mark.parametrize("form", [str, os.fsencode, Path])
def test_every_path_form(scratch, form):
    assert v.supported(form(CANON)) and v.has_gps(form(CANON))
    assert v.read(form(CANON))["make"] == "Canon"
    v.strip(form(CANON), form(scratch / "copy.jpg"))
    assert v.read(scratch / "copy.jpg") == {}


def test_paths_that_cannot_reach_the_library():
    for function in (v.read, v.has_gps, v.supported):
        # Cut at the NUL, this would be another, existing file.
        with pytest.raises(ValueError):
            function(os.fsencode(CANON) + b"\0.missing")
        with pytest.raises(TypeError):
            function(3)
    with pytest.raises(ValueError):
        v.strip(CANON, b"out\0put.jpg")


def test_mode_values():
    assert [(m.name, int(m)) for m in v.Mode] == [("ALL", 0), ("GPS", 1), ("GPS_AND_DEVICE", 2)]


GPS_KEYS = {"gps_lat", "gps_lon", "gps_alt"}


@pytest.mark.parametrize("mode, removed", [
    (v.Mode.ALL, None),
    (v.Mode.GPS, GPS_KEYS),
    (2, GPS_KEYS | {"make", "model", "software"}),
])
def test_strip_modes_on_every_jpeg(scratch, mode, removed):
    for photo in JPEGS:
        copy = scratch / photo.name
        v.strip(photo, copy, mode)
        assert not v.has_gps(copy)
        before = v.read(photo)
        expected = {} if removed is None else {k: before[k] for k in before if k not in removed}
        assert v.read(copy) == expected
        assert pixels(copy) == pixels(photo)


def test_strip_png_leaves_out_the_text_chunks(scratch):
    for photo in PNGS:
        v.strip(photo, scratch / photo.name)
        copy = (scratch / photo.name).read_bytes()
        assert copy.startswith(b"\x89PNG") and len(copy) < photo.stat().st_size
        assert all(chunk not in copy for chunk in (b"tEXt", b"iTXt", b"zTXt", b"eXIf"))


def test_strip_onto_its_source(scratch):
    photo = scratch / "photo.jpg"
    shutil.copyfile(CANON, photo)
    v.strip(photo, photo, v.Mode.GPS)
    assert not v.has_gps(photo) and v.read(photo)["make"] == "Canon"


def test_strip_errors(scratch):
    cases = [(MISSING, scratch / "a.jpg"), (DATA / "LICENSES.tsv", scratch / "b.jpg"),
             (CANON, scratch / "no-such-folder" / "c.jpg"), (CANON, scratch)]
    for source, destination in cases:
        with pytest.raises(v.StripError) as raised:
            v.strip(source, destination)
        assert (raised.value.path, raised.value.destination) == (source, destination)
    for mode in (3, -1):
        with pytest.raises(ValueError):
            v.strip(CANON, scratch / "d.jpg", mode)
    assert sorted(p.name for p in scratch.iterdir()) == []


CAUSES = """
import json, sys
import velmora_exif as v
outcomes = []
for source, destination in json.loads(sys.argv[1]):
    try:
        v.strip(source, destination)
        outcomes.append(None)
    except v.StripError as error:
        outcomes.append([error.side, error.cause, str(error)])
print(json.dumps(outcomes))
"""

# What a failed strip says, as (source, destination, side, cause); paths are
# below the scratch folder, which holds a.jpg, a copy to strip.
STRIP_CAUSES = [
    ("missing.jpg", "out/1.jpg", "source", "No such file or directory"),
    ("unreadable.jpg", "out/2.jpg", "source", "Permission denied"),
    ("folder", "out/3.jpg", "source", "is a directory"),
    ("fifo.jpg", "out/4.jpg", "source", "not a regular file"),
    ("empty.jpg", "out/5.jpg", "source", "empty file"),
    ("huge.jpg", "out/6.jpg", "source", "larger than 64 MiB"),
    ("text.jpg", "out/7.jpg", "source", "not a JPEG or PNG file"),
    ("a.jpg", "no-such-folder/8.jpg", "destination", "folder {scratch}/no-such-folder: No such file or directory"),
    ("a.jpg", "text.jpg/9.jpg", "destination", "folder {scratch}/text.jpg: Not a directory"),
    ("a.jpg", "read-only/10.jpg", "destination", "folder {scratch}/read-only: Permission denied"),
    ("a.jpg", "out/kept.jpg", "destination", "already exists (replace=True replaces it)"),
    ("a.jpg", "out/link.jpg", "destination", "a symbolic link, never followed"),
    ("a.jpg", "out/fifo.jpg", "destination", "not a regular file"),
    ("a.jpg", "out", "destination", "is a directory"),
    ("a.jpg", "out/", "destination", "not a name for a copy"),
]


def test_a_failed_strip_gives_its_cause(scratch):
    shutil.copyfile(CANON, scratch / "a.jpg")
    shutil.copyfile(CANON, scratch / "unreadable.jpg")
    (scratch / "unreadable.jpg").chmod(0)
    (scratch / "folder").mkdir()
    os.mkfifo(scratch / "fifo.jpg")
    (scratch / "empty.jpg").write_bytes(b"")
    with open(scratch / "huge.jpg", "wb") as huge:
        huge.write(CANON.read_bytes())
        huge.truncate(_replace.LIMIT + 1)
    shutil.copyfile(DATA / "LICENSES.tsv", scratch / "text.jpg")
    (scratch / "read-only").mkdir(mode=0o555)
    (scratch / "out").mkdir()
    (scratch / "out" / "kept.jpg").write_bytes(b"kept")
    (scratch / "out" / "link.jpg").symlink_to(scratch / "elsewhere.jpg")
    os.mkfifo(scratch / "out" / "fifo.jpg")
    before = sorted(scratch.rglob("*"))

    cases = [(f"{scratch}/{source}", f"{scratch}/{destination}") for source, destination, *_ in STRIP_CAUSES]
    # Root may read and write anything: the table runs without that power.
    drop = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"] if os.geteuid() == 0 else []
    if drop and shutil.which("setpriv") is None:
        pytest.skip("as root, needs setpriv (util-linux) to run without root's access to every file")
    script = 'LD_PRELOAD="$PRELOAD" exec "$@"'
    env = dict(without_preload(), PRELOAD=os.environ.get("LD_PRELOAD", ""))
    done = subprocess.run([*drop, "sh", "-c", script, "sh", sys.executable, "-c", CAUSES, json.dumps(cases)],
                          capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    for (source, destination, side, cause), outcome in zip(STRIP_CAUSES, json.loads(done.stdout)):
        cause = cause.format(scratch=scratch)
        shown = f"{scratch}/{source}: "
        if side == "destination":
            shown += f"cannot be stripped to {scratch}/{destination}: "
        assert outcome == [side, cause, shown + cause], (source, destination)
    assert sorted(scratch.rglob("*")) == before
    assert (scratch / "out" / "kept.jpg").read_bytes() == b"kept"


def test_an_existing_destination_is_replaced_only_when_asked(scratch):
    copy = scratch / "copy.jpg"
    copy.write_bytes(b"kept")
    with pytest.raises(v.StripError) as raised:
        v.strip(CANON, copy, v.Mode.GPS)
    assert (raised.value.side, raised.value.cause) == ("destination", "already exists (replace=True replaces it)")
    assert copy.read_bytes() == b"kept"
    v.strip(CANON, copy, v.Mode.GPS, replace=True)
    assert not v.has_gps(copy) and v.read(copy)["make"] == "Canon"
    with pytest.raises(TypeError):
        v.strip(CANON, copy, v.Mode.GPS, True)  # replace is a keyword only
    assert [p.name for p in scratch.iterdir()] == ["copy.jpg"]


@pytest.mark.parametrize("named", [lambda p: p, lambda p: p.parent / "." / p.name, os.fsencode],
                         ids=["same path", "another path", "bytes"])
def test_a_same_file_strip_needs_no_flag_and_keeps_the_file_s_bits(scratch, named):
    photo = scratch / "photo.jpg"
    shutil.copyfile(CANON, photo)
    photo.chmod(0o640)
    try:
        os.setxattr(photo, "user.note", b"kept")
        noted = True
    except OSError:  # a file system without user attributes
        noted = False
    v.strip(photo, named(photo), v.Mode.GPS)
    assert not v.has_gps(photo) and v.read(photo)["make"] == "Canon"
    assert photo.stat().st_mode & 0o7777 == 0o640
    if noted:
        assert os.getxattr(photo, "user.note") == b"kept"
    assert [p.name for p in scratch.iterdir()] == ["photo.jpg"]


def test_threads_read_and_strip_at_once_as_they_would_alone(scratch):
    photos = JPEGS + PNGS + [MISSING]
    modes = list(v.Mode)

    def outcome(path):
        try:
            return v.read(path)
        except v.VelmoraError as error:
            return type(error)

    def strip(photo, mode, folder):
        copy = folder / f"{mode.name}-{photo.name}"
        v.strip(photo, copy, mode)
        return copy.read_bytes()

    reports = {photo: outcome(photo) for photo in photos}
    (scratch / "serial").mkdir()
    copies = {(p, m): strip(p, m, scratch / "serial") for p in JPEGS + PNGS for m in modes}

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        reads = [(p, pool.submit(outcome, p)) for _ in range(40) for p in photos]
        strips = []
        for round in range(4):
            folder = scratch / f"round-{round}"
            folder.mkdir()
            strips += [((p, m), pool.submit(strip, p, m, folder)) for p in JPEGS + PNGS for m in modes]
        for photo, future in reads:
            assert future.result() == reports[photo]
        for key, future in strips:
            assert future.result() == copies[key]


class _Overlapping:
    """The library, but an exif_read that waits, after answering, for another
    thread's exif_read to answer too: unless the package serialises the calls,
    the first caller's text is overwritten before it is copied."""

    def __init__(self, lib):
        self._lib = lib
        self._calls = 0
        self._second_done = threading.Event()
        self._count = threading.Lock()

    def __getattr__(self, name):
        return getattr(self._lib, name)

    def exif_read(self, path):
        with self._count:
            self._calls += 1
            first = self._calls == 1
        answer = self._lib.exif_read(path)
        if first:
            self._second_done.wait(timeout=1)
        else:
            self._second_done.set()
        return answer


def test_read_copies_its_text_before_another_read_may_start(monkeypatch):
    monkeypatch.setattr(v, "_library", _Overlapping(v._load()))
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        canon = pool.submit(v.read, CANON)
        while v._library._calls == 0:
            pass
        hopper = pool.submit(v.read, HOPPER)
        assert canon.result()["make"] == "Canon"
        assert hopper.result() == {}


def run_python(code, **env):
    """Runs `code` in a fresh interpreter without the library path that CTest gives."""
    environment = dict(os.environ)
    environment.pop("VELMORA_EXIF_LIBRARY", None)
    environment.pop("LD_LIBRARY_PATH", None)
    environment.update(env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=environment,
                          timeout=60)


def test_finds_the_library_installed_into_a_prefix():
    libdir = Path(os.environ["VELMORA_PREFIX"]) / os.environ["VELMORA_LIBDIR"]
    done = run_python("import velmora_exif as v; print(v.version(), v.library_path())", LD_LIBRARY_PATH=str(libdir))
    assert done.returncode == 0, done.stderr
    version, path = done.stdout.split()
    assert version == "1.0.0"
    assert Path(path).parent.resolve() == libdir.resolve()


def test_a_library_that_cannot_be_loaded_is_a_clear_error():
    done = run_python("import velmora_exif as v\n"
                      "try: v.version()\n"
                      "except v.LibraryNotFoundError as e: print('missing', e)",
                      VELMORA_EXIF_LIBRARY="/nonexistent/libvelmora-exif.so.1")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("missing cannot load /nonexistent/libvelmora-exif.so.1")


def test_builds_offline_with_debians_tools(scratch):
    source = scratch / "source"
    shutil.copytree(os.environ["VELMORA_PYTHON_SOURCE"], source,
                    ignore=shutil.ignore_patterns("build", "dist", "*.egg-info", "__pycache__"))
    subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir", str(scratch / "dist"),
                    str(source)], check=True, capture_output=True, env=without_preload(), timeout=120)
    wheel, = (scratch / "dist").glob("velmora_exif-1.0.0-*.whl")
    names = set(zipfile.ZipFile(wheel).namelist())
    assert {"velmora_exif/__init__.py", "velmora_exif/_replace.py", "velmora_exif/py.typed",
            "velmora_exif/dask/__init__.py", "velmora_exif/dask/__main__.py"} <= names


class _AfterEachStrip:
    """The library, but `step` runs once each copy is made, as another user
    or writer would act at that moment."""

    def __init__(self, lib, step):
        self._lib = lib
        self._step = step

    def __getattr__(self, name):
        return getattr(self._lib, name)

    def exif_strip(self, source, destination, mode):
        answer = self._lib.exif_strip(source, destination, mode)
        self._step()
        return answer


def directory(path):
    return os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)


def test_copies_replace_nothing_unless_forced(scratch, monkeypatch):
    folder = directory(scratch)
    try:
        size = _replace.strip_into(os.fsencode(CANON), folder, "copy.jpg", v.Mode.GPS, False, 0o022)
        assert size == (scratch / "copy.jpg").stat().st_size and not v.has_gps(scratch / "copy.jpg")
        assert (scratch / "copy.jpg").stat().st_mode & 0o777 == CANON.stat().st_mode & 0o755
        (scratch / "copy.jpg").write_bytes(b"kept")
        with pytest.raises(_replace.CopyError, match="exists"):
            _replace.strip_into(os.fsencode(CANON), folder, "copy.jpg", v.Mode.GPS, False, 0o022)
        assert (scratch / "copy.jpg").read_bytes() == b"kept"
        _replace.strip_into(os.fsencode(CANON), folder, "copy.jpg", v.Mode.GPS, True, 0o077)
        assert not v.has_gps(scratch / "copy.jpg")
        assert (scratch / "copy.jpg").stat().st_mode & 0o777 == CANON.stat().st_mode & 0o700

        # A copy that appears while ours is written is not replaced either.
        plant = lambda: (scratch / "late.jpg").write_bytes(b"someone else's")  # noqa: E731
        monkeypatch.setattr(v, "_library", _AfterEachStrip(v._load(), plant))
        with pytest.raises(_replace.CopyError, match="exists"):
            _replace.strip_into(os.fsencode(CANON), folder, "late.jpg", v.Mode.GPS, False, 0o022)
        assert (scratch / "late.jpg").read_bytes() == b"someone else's"
        monkeypatch.undo()

        with pytest.raises(_replace.CopyError, match="not a JPEG or PNG file"):
            _replace.strip_into(os.fsencode(DATA / "LICENSES.tsv"), folder, "text.jpg", v.Mode.ALL, False, 0)
        with pytest.raises(_replace.CopyError, match="No such file"):
            _replace.strip_into(os.fsencode(MISSING), folder, "missing.jpg", v.Mode.ALL, False, 0)
    finally:
        os.close(folder)
    # No temporary file stays behind, whatever failed.
    assert sorted(p.name for p in scratch.iterdir()) == ["copy.jpg", "late.jpg"]


def test_a_same_file_strip_replaces_nothing_put_there_meanwhile(scratch, monkeypatch):
    photo, other = scratch / "photo.jpg", scratch / "other.jpg"
    shutil.copyfile(CANON, photo)
    other.write_bytes(b"someone else's")
    monkeypatch.setattr(v, "_library", _AfterEachStrip(v._load(), lambda: os.replace(other, photo)))
    with pytest.raises(v.StripError) as raised:
        v.strip(photo, photo, v.Mode.GPS)
    assert (raised.value.side, raised.value.cause) == ("destination", "replaced while it was stripped")
    assert [p.name for p in scratch.iterdir()] == ["photo.jpg"] and photo.read_bytes() == b"someone else's"


# The tool's rule for its temporary files (src/safe_replace.cpp): it skips and
# removes only these, and reads anything else as a photo.
TOOL_TEMP_NAME = re.compile(r"\.velmora-[a-z0-9]{10}\.tmp")


@pytest.mark.parametrize("name, temporary", [
    (".velmora-abcdefghij.tmp", True), (".velmora-0123456789.tmp", True), (".velmora-ABCDEFGHIJ.tmp", False),
    (".velmora-abcdeFghij.tmp", False), (".velmora-abcdefghi.tmp", False), (".velmora-abcdefghijk.tmp", False),
    (".velmora-abcde-ghij.tmp", False), ("velmora-abcdefghij.tmp", False), (".velmora-abcdefghij.tmp~", False)])
def test_temporary_names_are_the_tools(name, temporary):
    assert _replace.is_temp_name(name) is temporary
    assert bool(TOOL_TEMP_NAME.fullmatch(name)) is temporary


def test_copies_pass_through_names_the_tool_knows_as_temporary(scratch, monkeypatch):
    created = []
    real_open = os.open

    def recording_open(path, flags, *args, **kwargs):
        if flags & os.O_CREAT:
            created.append(os.fsdecode(path))
        return real_open(path, flags, *args, **kwargs)

    monkeypatch.setattr(os, "open", recording_open)
    folder = directory(scratch)
    try:
        for n in range(30):
            _replace.strip_into(os.fsencode(HOPPER), folder, f"{n}.jpg", v.Mode.ALL, False, 0o022)
    finally:
        os.close(folder)
    # 300 letters: any upper-case one shows.
    assert len(created) == 30
    assert [name for name in created if not TOOL_TEMP_NAME.fullmatch(name)] == []



def test_a_copy_takes_the_permission_bits_of_the_file_read(scratch, monkeypatch):
    source, other = scratch / "photo.jpg", scratch / "other.jpg"
    shutil.copyfile(CANON, source)
    source.chmod(0o640)
    shutil.copyfile(HOPPER, other)
    other.chmod(0o777)
    (scratch / "out").mkdir()
    folder = directory(scratch / "out")
    monkeypatch.setattr(v, "_library", _AfterEachStrip(v._load(), lambda: os.replace(other, source)))
    try:
        _replace.strip_into(os.fsencode(source), folder, "copy.jpg", v.Mode.GPS, False, 0o022)
    finally:
        os.close(folder)
    copy = scratch / "out" / "copy.jpg"
    assert v.read(copy)["make"] == "Canon"
    assert copy.stat().st_mode & 0o777 == 0o640


def _failing(real, code, passed):
    """`real`, failing with `code` after `passed` calls; a write call that
    passes writes a little, as a file system filling up does."""
    calls = []
    writes = real is os.sendfile

    def call(*args):
        calls.append(args)
        if len(calls) > passed:
            raise OSError(code, os.strerror(code))
        if writes:
            return real(args[0], args[1], args[2], min(args[3], 1000))
        return real(*args)

    return call


@pytest.mark.parametrize("call, code, passed", [
    ("sendfile", errno.ENOSPC, 1),
    ("sendfile", errno.EIO, 0),
    ("fsync", errno.ENOSPC, 0),
    ("fsync", errno.EDQUOT, 0),
    ("fchmod", errno.EROFS, 0),
])
def test_a_failing_destination_is_named_as_such(scratch, monkeypatch, call, code, passed):
    (scratch / "out").mkdir()
    folder = directory(scratch / "out")
    monkeypatch.setattr(os, call, _failing(getattr(os, call), code, passed))
    try:
        with pytest.raises(_replace.CopyError) as raised:
            _replace.strip_into(os.fsencode(CANON), folder, "copy.jpg", v.Mode.GPS, False, 0o022)
    finally:
        os.close(folder)
    assert (raised.value.side, str(raised.value)) == ("destination", os.strerror(code))
    assert list((scratch / "out").iterdir()) == []


def test_a_temporary_file_that_cannot_be_created_is_the_destinations_fault(scratch, monkeypatch):
    real_open = os.open

    def full_disk(path, flags, *args, **kwargs):
        if flags & os.O_CREAT:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return real_open(path, flags, *args, **kwargs)

    folder = directory(scratch)
    monkeypatch.setattr(os, "open", full_disk)
    try:
        with pytest.raises(_replace.CopyError) as raised:
            _replace.strip_into(os.fsencode(CANON), folder, "copy.jpg", v.Mode.GPS, False, 0o022)
    finally:
        os.close(folder)
    assert (raised.value.side, str(raised.value)) == ("destination", os.strerror(errno.ENOSPC))


def _socket(path):
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    server.close()


# What another user may have put at a copy's name, and what it must stay.
PLANTED = [
    ("a FIFO", lambda path, victim: os.mkfifo(path), stat.S_ISFIFO, "not a regular file"),
    ("a socket", lambda path, victim: _socket(path), stat.S_ISSOCK, "not a regular file"),
    ("a link to a file", lambda path, victim: path.symlink_to(victim), stat.S_ISLNK,
     "a symbolic link, never followed"),
    ("a link to nowhere", lambda path, victim: path.symlink_to(victim.parent / "nowhere"), stat.S_ISLNK,
     "a symbolic link, never followed"),
    ("a folder", lambda path, victim: path.mkdir(), stat.S_ISDIR, "is a directory"),
]


@pytest.mark.parametrize("force", [False, True], ids=["kept", "forced"])
@pytest.mark.parametrize("what, plant, still, cause", PLANTED, ids=[p[0] for p in PLANTED])
def test_only_a_regular_file_is_ever_replaced(scratch, what, plant, still, cause, force):
    (scratch / "out").mkdir()
    victim = scratch / "victim"
    victim.write_bytes(b"victim")
    plant(scratch / "out" / "copy.jpg", victim)
    folder = directory(scratch / "out")
    try:
        with pytest.raises(_replace.CopyError) as raised:
            _replace.strip_into(os.fsencode(CANON), folder, "copy.jpg", v.Mode.GPS, force, 0o022)
    finally:
        os.close(folder)
    assert (raised.value.side, str(raised.value)) == ("destination", cause)
    assert still(os.lstat(scratch / "out" / "copy.jpg").st_mode)
    assert victim.read_bytes() == b"victim" and not (scratch / "nowhere").exists()
    assert [p.name for p in (scratch / "out").iterdir()] == ["copy.jpg"]


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
def test_a_forced_copy_is_a_new_file_of_ours(scratch):
    (scratch / "out").mkdir()
    planted = scratch / "out" / "copy.jpg"
    planted.write_bytes(b"planted")
    planted.chmod(0o666)
    os.chown(planted, 65534, 65534)
    os.link(planted, scratch / "held")
    folder = directory(scratch / "out")
    try:
        _replace.strip_into(os.fsencode(CANON), folder, "copy.jpg", v.Mode.GPS, True, 0o077)
    finally:
        os.close(folder)
    status = planted.stat()
    assert (status.st_uid, status.st_gid) == (os.geteuid(), os.getegid())
    assert status.st_mode & 0o777 == CANON.stat().st_mode & 0o700
    assert status.st_ino != (scratch / "held").stat().st_ino
    assert (scratch / "held").read_bytes() == b"planted" and not v.has_gps(planted)
