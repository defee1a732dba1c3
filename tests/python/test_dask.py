"""The cluster command, on a local cluster of 4 worker processes over a few
hundred copies of the sample photos."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import velmora_exif as v
from velmora_exif import dask as cluster
from conftest import DATA, JPEGS, PNGS, pixels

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
            origin[relative] = photo
    os.symlink(JPEGS[0], top / "photos" / "a-link.jpg")  # walks skip links
    (top / "other").mkdir()
    shutil.copyfile(PNGS[0], top / "other" / PNGS[0].name)  # a second file for one copy's name
    listed = [str(p) for p in PNGS] + [str(DATA / "LICENSES.tsv"), str(DATA / "missing.jpg"),
                                      str(top / "other" / PNGS[0].name)]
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
    }
    assert summary["files"] == len(origin) + 3 and summary["stripped"] == len(origin)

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
    assert summary["failures"] == [{"path": str(JPEGS[0]), "cause": "already exists (--force replaces it)"}]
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


def test_inputs_keep_their_place_below_a_folder(tmp_path):
    (tmp_path / "in" / "a").mkdir(parents=True)
    (tmp_path / "in" / "a" / "x.jpg").write_bytes(b"")
    (tmp_path / "in" / "a" / ".velmora-abcdefghij.tmp").write_bytes(b"")
    (tmp_path / "y.jpg").write_bytes(b"")
    jobs = cluster.collect_inputs([str(tmp_path / "in"), str(tmp_path / "y.jpg"), str(tmp_path / "in" / "a" / "x.jpg")])
    assert [(Path(s).relative_to(tmp_path), r, bool(c)) for s, r, c in jobs] == [
        (Path("in/a/x.jpg"), "a/x.jpg", False), (Path("y.jpg"), "y.jpg", False), (Path("in/a/x.jpg"), "x.jpg", False)]
