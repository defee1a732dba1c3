"""velmora_exif.scrub and check: the engine's copy from a path, bytes or a
file object is the tool's copy, byte for byte; the check finds what the copy
no longer holds; failures carry the engine's cause."""
import io
import json
import os
import subprocess

import pytest

import velmora_exif as v

from conftest import CANON, DATA, HOPPER, JPEGS, PNGS, without_preload

TOOL = os.environ.get("VELMORA_TOOL")
MODES = {v.Mode.ALL: "all", v.Mode.GPS: "gps", v.Mode.GPS_AND_DEVICE: "gps-device"}
PHOTOS = JPEGS + PNGS + sorted((DATA / "privacy").glob("*.jpg"))


def tool_copy(photo, mode, scratch, *extra):
    out = scratch / "tool.out"
    out.unlink(missing_ok=True)
    subprocess.run([TOOL, "strip", "-q", "--mode", MODES[mode], *extra, "-o", str(out), str(photo)],
                   check=True, env=without_preload())
    return out.read_bytes()


@pytest.mark.skipif(not TOOL, reason="no tool built (VELMORA_TOOL unset)")
@pytest.mark.parametrize("photo", PHOTOS, ids=lambda p: p.name)
def test_every_source_gives_the_tools_copy(photo, scratch):
    data = photo.read_bytes()
    for mode in MODES:
        expected = tool_copy(photo, mode, scratch)
        assert v.scrub(data, mode=mode) == expected
        assert v.scrub(memoryview(bytearray(data)), mode=mode) == expected
        assert v.scrub(io.BytesIO(data), mode=mode) == expected
        assert v.scrub(photo, mode=mode) == expected
        written = scratch / f"scrubbed-{int(mode)}"
        v.scrub(photo, written, mode=mode)
        assert written.read_bytes() == expected
        assert v.scrub(data, mode=mode, exact=True) == tool_copy(photo, mode, scratch, "--exact")


def test_the_check_finds_what_a_mode_removes_and_nothing_of_it_in_the_copy():
    found = v.check(CANON)
    kinds = {f.kind for f in found}
    assert {v.FindingKind.POSITION, v.FindingKind.DEVICE, v.FindingKind.SERIAL} <= kinds
    assert any(f.where == "exif.gps" for f in found)
    removed = {
        v.Mode.GPS: {v.FindingKind.POSITION, v.FindingKind.PLACE},
        v.Mode.GPS_AND_DEVICE: {v.FindingKind.POSITION, v.FindingKind.PLACE, v.FindingKind.DEVICE,
                                v.FindingKind.SERIAL},
        v.Mode.ALL: set(v.FindingKind),
    }
    for mode, gone in removed.items():
        left = {f.kind for f in v.check(v.scrub(CANON, mode=mode))}
        assert not (left & gone), (mode, left)
    assert v.check(HOPPER) == []


def test_failures_carry_the_engines_cause(scratch):
    text = scratch / "text.jpg"
    text.write_bytes(b"not a photo at all")
    existing = scratch / "existing.jpg"
    existing.write_bytes(b"kept")
    cases = [
        (lambda: v.scrub(scratch / "missing.jpg"), "cannot read the source: No such file or directory"),
        (lambda: v.scrub(scratch), "not a regular file"),
        (lambda: v.scrub(text), "not a JPEG or PNG file"),
        (lambda: v.scrub(CANON.read_bytes()[:40], mode=v.Mode.GPS), "damaged data"),
        (lambda: v.check(text), "not a JPEG or PNG file"),
        (lambda: v.scrub(CANON, existing), "the destination exists"),
        (lambda: v.scrub(CANON.read_bytes(), existing), "the destination exists"),
    ]
    for call, cause in cases:
        with pytest.raises(v.ScrubError) as raised:
            call()
        assert cause in str(raised.value)
    assert existing.read_bytes() == b"kept"
    v.scrub(CANON, existing, replace=True)
    assert existing.read_bytes() == v.scrub(CANON)


def test_threads_scrub_at_once():
    from concurrent.futures import ThreadPoolExecutor
    data = CANON.read_bytes()
    expected = v.scrub(data, mode=v.Mode.GPS)
    with ThreadPoolExecutor(8) as pool:
        assert set(pool.map(lambda _: v.scrub(data, mode=v.Mode.GPS), range(64))) == {expected}
