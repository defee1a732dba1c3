#!/usr/bin/env python3
"""Drives the built velmora-exif tool the way scripts and people use it.

CTest runs one TestCase class per test: cli_test.py ReadTests. The tool and
the sample photos come from VELMORA_TOOL and VELMORA_TEST_DATA.
"""
import atexit
import errno
import json
import os
import pty
import re
import resource
import shutil
import shlex
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

TOOL = os.environ["VELMORA_TOOL"]
DATA = Path(os.environ["VELMORA_TEST_DATA"])

CANON = DATA / "canon_eos_600d_gps_mm.jpg"  # GPS, make, model, software
NIKON = DATA / "nikon_d3100_gps.jpg"
HOPPER = DATA / "no_exif_hopper.jpg"  # no EXIF at all
PNG_WITH_TEXT = DATA / "photoshop_text_xmp_itxt.png"
HOPPER_PNG = DATA / "pngsuite_ct1n0g04_text.png"
JPEGS = sorted(DATA.glob("*.jpg"))
PNGS = sorted(DATA.glob("*.png"))
GPS_KEYS = {"gps_lat", "gps_lon", "gps_alt"}
DEVICE_KEYS = {"make", "model", "software"}
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
PNG_DROPPED = {b"eXIf", b"tEXt", b"iTXt", b"zTXt"}
SIZE_LIMIT = 64 << 20
TIMEOUT = 120


def run(*args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs):
    """Runs the tool; arguments may be str, bytes or paths."""
    command = [TOOL] + [os.fsencode(a) for a in args]
    return subprocess.run(command, stdout=stdout, stderr=stderr, timeout=TIMEOUT, **kwargs)


def text(data):
    return data.decode("utf-8", "surrogateescape")


def jpeg_with_exif(tiff):
    """SOI, one EXIF APP1 segment around `tiff`, EOI."""
    payload = b"Exif\0\0" + tiff
    return b"\xff\xd8\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload + b"\xff\xd9"


def png_chunk_types(data):
    assert data.startswith(PNG_SIGNATURE)
    at, types = len(PNG_SIGNATURE), []
    while at + 12 <= len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        types.append(data[at + 4 : at + 8])
        at += length + 12
    return types


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def exiftool_tags(path):
    """What exiftool reads in the file's EXIF, numbers as numbers, rounded as the report rounds them."""
    out = subprocess.run(["exiftool", "-j", "-n", "-EXIF:all", str(path)], stdout=subprocess.PIPE, check=True)
    tags = json.loads(out.stdout)[0]
    for key in ("GPSLatitude", "GPSLongitude"):
        if key in tags:
            tags[key] = round(tags[key], 6)
    return tags


def ifd_bytes(entries, at):
    """One big-endian IFD at offset `at` of (tag, type, count, value) entries,
    followed by the values that do not fit in an entry."""
    size = 2 + 12 * len(entries) + 4
    body, data = struct.pack(">H", len(entries)), b""
    for tag, kind, count, value in sorted(entries):
        if len(value) <= 4:
            field = value.ljust(4, b"\0")
        else:
            field = struct.pack(">I", at + size + len(data))
            data += value
        body += struct.pack(">HHI", tag, kind, count) + field
    return body + b"\0\0\0\0" + data


def degrees(value):
    """A GPS coordinate as three RATIONALs: degrees, minutes, hundredths of seconds."""
    whole, minutes = int(value), (value - int(value)) * 60
    return struct.pack(">IIIIII", whole, 1, int(minutes), 1, round((minutes - int(minutes)) * 6000), 100)


def exif_tiff(make=None, orientation=None, gps=None):
    """A TIFF block with a Make, an Orientation and a GPS section; `gps` is
    None for no section, () for a section without coordinates, or (lat, lon)."""
    ifd0 = []
    if make is not None:
        ifd0.append((0x010F, 2, len(make) + 1, make + b"\0"))
    if orientation is not None:
        ifd0.append((0x0112, 3, 1, struct.pack(">H", orientation)))
    if gps is not None:
        ifd0.append((0x8825, 4, 1, b"\0\0\0\0"))
    gps_at = 8 + len(ifd_bytes(ifd0, 8))
    ifd0 = [(t, k, c, struct.pack(">I", gps_at) if t == 0x8825 else v) for t, k, c, v in ifd0]
    tiff = b"MM\0\x2a" + struct.pack(">I", 8) + ifd_bytes(ifd0, 8)
    if gps is not None:
        entries = [(0, 1, 4, b"\2\3\0\0")]
        if gps:
            entries += [(1, 2, 2, b"N\0"), (2, 5, 3, degrees(gps[0])), (3, 2, 2, b"E\0"), (4, 5, 3, degrees(gps[1]))]
        tiff += ifd_bytes(entries, gps_at)
    return tiff


def exif_jpeg(**facts):
    return jpeg_with_exif(exif_tiff(**facts))


def signed_gps_jpeg(lat, lon):
    """A JPEG whose GPS latitude and longitude are stored as SRATIONALs."""
    photo = exif_jpeg(gps=(lat, lon))
    for tag in (2, 4):
        rational = struct.pack(">HHI", tag, 5, 3)
        assert photo.count(rational) == 1
        photo = photo.replace(rational, struct.pack(">HHI", tag, 10, 3))
    return photo


def unprivileged():
    """The command that runs the tool as a user who cannot read a mode 000 file."""
    return [TOOL] if os.geteuid() != 0 else as_nobody()


def run_as(tool_command, *args):
    command = [*tool_command, *map(os.fsencode, args)]
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)


class ToolCase(unittest.TestCase):
    """Gives each test a scratch directory with the odd files the tests need."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="velmora-cli-")
        self.dir = Path(self.scratch.name)
        self.addCleanup(self.scratch.cleanup)

    def make(self, name, content):
        path = self.dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        return path

    def copy(self, source, name):
        path = self.dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, path)
        return path

    def odd_files(self):
        """Files that every command must refuse, with the reason it gives."""
        return [
            (self.dir / "missing.jpg", "No such file or directory"),
            (self.make("empty.jpg", b""), "empty file"),
            (self.make("plain.txt", b"not a picture\n") / "inside.jpg", "Not a directory"),
            (self.dir, "is a directory; -r walks it"),
        ]

    def report(self, path):
        result = run("read", "--raw", path)
        return json.loads(result.stdout)

    def assert_left_alone(self, directory, names):
        """No temporary file or partial copy stays behind."""
        self.assertEqual(sorted(p.name for p in Path(directory).iterdir()), sorted(names))


class ReadTests(ToolCase):
    def test_one_file_gives_the_same_line_as_many_and_raw_the_report_alone(self):
        raw = run("read", "--raw", CANON)
        self.assertEqual((raw.returncode, raw.stderr), (0, b""))
        self.assertTrue(raw.stdout.endswith(b"}\n") and raw.stdout.count(b"\n") == 1)
        report = json.loads(raw.stdout)
        self.assertEqual((report["make"], report["model"]), ("Canon", "Canon EOS 600D"))
        self.assertAlmostEqual(report["gps_lat"], 37.746765, places=6)
        for files in ([CANON], [CANON, HOPPER]):
            with self.subTest(files=len(files)):
                result = run("read", "-q", *files)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                lines = [json.loads(line) for line in result.stdout.splitlines()]
                self.assertEqual(lines[0], {"path": str(CANON), "result": report})
                self.assertEqual(len(lines), len(files))

    def test_reports_are_valid_utf8_whatever_bytes_the_file_holds(self):
        damaged = self.make("latin1.jpg", exif_jpeg(make=b"Caf\xe9 \xff\xfe"))
        for args, pick in ((["read"], lambda line: line["result"]), (["read", "--raw"], lambda line: line)):
            with self.subTest(args=args):
                result = run(*args, damaged)
                self.assertEqual(result.returncode, 0, result.stderr)
                line = json.loads(result.stdout.decode("utf-8"))  # strict: fails on a raw byte
                self.assertEqual(pick(line)["make"], "Caf\ufffd \ufffd\ufffd")

    def test_standard_input_is_read_once_by_dash(self):
        with open(CANON, "rb") as photo:
            result = run("read", "-", stdin=photo)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout), {"path": "-", "result": self.report(CANON)})
        cases = [(b"", "-: empty file"), (b"plain text", "-: not a JPEG file")]
        for data, message in cases:
            with self.subTest(data=data):
                result = run("read", "-", input=data)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(text(result.stderr), f"velmora-exif: {message}\n")

    def test_memory_that_runs_out_is_said_plainly(self):
        if b"libasan" in subprocess.run(["ldd", TOOL], stdout=subprocess.PIPE).stdout:
            self.skipTest("the sanitizers reserve more address space than a limit leaves")
        limit = 48 << 20  # room for the tool, not for the 60 MiB it is given

        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        data = bytes(60 << 20)
        for command, status in (("read", 1), ("has-gps", 2), ("check", 2)):
            with self.subTest(command=command):
                result = run(command, "-", input=data, preexec_fn=limited)
                self.assertEqual((result.returncode, text(result.stderr)), (status, "velmora-exif: out of memory\n"))

    def test_several_files_give_json_lines_with_their_paths_in_order(self):
        invalid = self.make("invalid.jpg", jpeg_with_exif(b"XX\0\x2a\0\0\0\x08"))
        missing = self.dir / "missing.jpg"
        files = [CANON, HOPPER, PNG_WITH_TEXT, missing, invalid]
        result = run("read", *files)
        self.assertEqual(result.returncode, 1)
        lines = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([line["path"] for line in lines], [str(f) for f in files])
        self.assertEqual(lines[0]["result"], self.report(CANON))
        self.assertEqual(
            [line["result"] for line in lines[1:]],
            [{}, {}, {"error": "cannot open file"}, {"error": "invalid EXIF data"}],
        )
        errors = text(result.stderr).splitlines()
        self.assertEqual(
            errors[:2],
            [
                f"velmora-exif: {missing}: No such file or directory",
                f"velmora-exif: {invalid}: invalid EXIF data",
            ],
        )
        self.assertIn("3 files read, 2 failed", errors[2])

    def test_paths_in_json_lines_survive_any_bytes(self):
        names = {
            b'quote"and\\back.jpg': 'quote"and\\back.jpg',
            b"new\nline\ttab.jpg": "new\nline\ttab.jpg",
            b"\x01control.jpg": "\x01control.jpg",
            "café-東京.jpg".encode(): "café-東京.jpg",
            b"latin1-\xe9\xff.jpg": "latin1-\ufffd\ufffd.jpg",
            b"overlong-\xc0\xaf-surrogate-\xed\xa0\x80.jpg": "overlong-\ufffd\ufffd-surrogate-\ufffd\ufffd\ufffd.jpg",
        }
        paths = []
        for raw in names:
            path = os.path.join(os.fsencode(self.dir), raw)
            shutil.copyfile(HOPPER, path)
            paths.append(path)
        result = run("read", *paths)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode("utf-8").splitlines()  # valid UTF-8 throughout
        expected = [os.path.join(str(self.dir), shown) for shown in names.values()]
        self.assertEqual([json.loads(line)["path"] for line in lines], expected)

    def test_output_that_cannot_be_written_is_a_failure(self):
        with open("/dev/full", "wb") as full:
            result = run("read", CANON, stdout=full)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"cannot write the output", result.stderr)


class ProbeTests(ToolCase):
    def test_has_gps_answers_with_an_exit_status_as_grep_does(self):
        missing = self.dir / "missing.jpg"
        cases = [
            ([CANON], 0, b"yes\n"),
            ([NIKON], 0, b"yes\n"),
            ([HOPPER], 1, b"no\n"),
            ([HOPPER, CANON], 0, f"{HOPPER}: no\n{CANON}: yes\n".encode()),
            ([HOPPER, HOPPER], 1, f"{HOPPER}: no\n{HOPPER}: no\n".encode()),
            ([CANON, missing], 2, f"{CANON}: yes\n".encode()),
        ]
        for files, status, answer in cases:
            with self.subTest(files=[f.name for f in files]):
                result = run("has-gps", *files)
                self.assertEqual((result.returncode, result.stdout), (status, answer), result.stderr)
                # As grep -q: nothing on stdout, the same status, failures still on stderr.
                quiet = run("has-gps", "-q", *files)
                self.assertEqual((quiet.returncode, quiet.stdout), (status, b""))
                failures = [f"velmora-exif: {missing}: No such file or directory\n"] if missing in files else []
                self.assertEqual(text(quiet.stderr), "".join(failures))
        with open(CANON, "rb") as photo:
            self.assertEqual(run("has-gps", "-", stdin=photo).stdout, b"yes\n")

    def test_read_and_has_gps_take_the_exif_of_a_png_as_exiftool_reads_it(self):
        if shutil.which("exiftool") is None:
            self.skipTest("exiftool is not installed (Debian: libimage-exiftool-perl)")
        # The eXIf chunk before IDAT; some writers put "Exif\0\0" before its block.
        # Without one, the block that ImageMagick keeps in a text chunk as hex.
        source = HOPPER_PNG.read_bytes()
        idat = source.index(b"IDAT") - 4
        tiff = exif_tiff(make=b"VelmoraCam", orientation=6, gps=(52.52, 13.405))

        def raw_profile(block):
            digits = block.hex()
            lines = "\n".join(digits[at : at + 72] for at in range(0, len(digits), 72))
            return "\nexif\n{:8d}\n{}\n".format(len(block), lines).encode()

        profile = raw_profile(b"Exif\0\0" + tiff)
        cases = [
            ("bare.png", png_chunk(b"eXIf", tiff), True),
            ("identified.png", png_chunk(b"eXIf", b"Exif\0\0" + tiff), True),
            ("no position.png", png_chunk(b"eXIf", exif_tiff(make=b"VelmoraCam")), False),
            ("no exif.png", b"", False),
            ("raw profile.png", png_chunk(b"tEXt", b"Raw profile type exif\0" + profile), True),
            ("compressed raw profile.png",
             png_chunk(b"zTXt", b"Raw profile type exif\0\0" + zlib.compress(profile)), True),
        ]
        for name, chunk, gps in cases:
            with self.subTest(name=name):
                photo = self.make(name, source[:idat] + chunk + source[idat:])
                result = run("read", "--raw", photo)
                self.assertEqual(result.returncode, 0, result.stderr)
                report = json.loads(result.stdout)
                tags = exiftool_tags(photo)
                expected = {}
                if "Make" in tags:
                    expected["make"] = tags["Make"]
                if "GPSLatitude" in tags:
                    expected["gps_lat"], expected["gps_lon"] = tags["GPSLatitude"], tags["GPSLongitude"]
                if "Orientation" in tags:
                    expected["orientation"] = tags["Orientation"]
                self.assertEqual(bool(chunk), "make" in expected, tags)  # exiftool reads what is there
                self.assertEqual({k: report.get(k) for k in expected}, expected, report)
                self.assertEqual(set(report) - set(expected), set(), report)
                answer = run("has-gps", photo)
                self.assertEqual((answer.returncode, answer.stdout), (0, b"yes\n") if gps else (1, b"no\n"))

    def test_check_exits_0_for_clean_files_1_for_findings_3_unverified_2_when_a_file_cannot_be_checked(self):
        # A file of a format the check does not read is never called clean.
        missing = self.dir / "missing.jpg"
        text_file = self.make("text.jpg", b"just text\n")
        gif = self.make("IMG_0001.GIF", b"GIF89a\x01\0\x01\0\0\0\0;")
        unread = "a format check does not read: its metadata was not read"
        cut = self.make("cut.jpg", b"\xff\xd8\xff\xe1\x10\x00Ex")
        cases = [
            ([HOPPER], 0, []),
            ([HOPPER, HOPPER], 0, []),
            ([CANON], 1, []),
            ([HOPPER, CANON], 1, []),
            ([missing], 2, [f"{missing}: No such file or directory"]),
            ([CANON, missing], 2, [f"{missing}: No such file or directory"]),
            ([HOPPER, text_file], 3, []),
            ([gif], 3, []),
            ([CANON, gif], 1, []),
            ([gif, missing], 2, [f"{missing}: No such file or directory"]),
            ([cut], 2, [f"{cut}: neither a JPEG nor a PNG file that can be walked"]),
        ]
        for files, status, failures in cases:
            with self.subTest(files=[f.name for f in files]):
                loud = run("check", *files)
                for f in files:
                    if f in (text_file, gif):
                        self.assertIn(f"velmora-exif: {f}: {unread}\n", text(loud.stderr))
                result = run("check", "-q", *files)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(text(result.stderr), "".join(f"velmora-exif: {f}\n" for f in failures))
                lines = [json.loads(line)["path"] for line in result.stdout.splitlines()]
                self.assertEqual(lines, [str(f) for f in files])

    def test_has_gps_lists_names_that_survive_any_bytes(self):
        odd = self.copy(CANON, "line\nbreak.jpg")
        files = [odd, HOPPER, NIKON, self.dir / "missing.jpg"]
        cases = {
            "-l": f"{odd}\n{NIKON}\n".encode(),
            "-0": f"{odd}\0{NIKON}\0".encode(),
        }
        for flag, expected in cases.items():
            with self.subTest(flag=flag):
                result = run("has-gps", flag, *files)
                self.assertEqual((result.returncode, result.stdout), (2, expected))
        result = run("has-gps", "--json", *files)
        lines = [json.loads(line) for line in result.stdout.decode("utf-8").splitlines()]
        self.assertEqual(
            lines,
            [
                {"path": str(odd), "result": True},
                {"path": str(HOPPER), "result": False},
                {"path": str(NIKON), "result": True},
                {"path": str(files[3]), "result": {"error": "No such file or directory"}},
            ],
        )

    def test_parallel_answers_keep_the_order_of_the_files(self):
        files = [self.copy(JPEGS[i % len(JPEGS)], f"{i:03}.jpg") for i in range(60)]
        expected = "".join(f"{f}: {'no' if i % len(JPEGS) == JPEGS.index(HOPPER) else 'yes'}\n"
                           for i, f in enumerate(files))
        for jobs in ("1", "8"):
            with self.subTest(jobs=jobs):
                result = run("has-gps", "-j", jobs, *files)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(text(result.stdout), expected)

    def test_every_command_names_the_file_and_the_reason_it_failed(self):
        text_file = self.make("text.jpg", b"just text\n")
        cases = {
            "read": self.odd_files() + [(text_file, "not a JPEG file")],
            "has-gps": self.odd_files() + [(text_file, "not a JPEG file")],
            "strip": self.odd_files() + [(text_file, "not a JPEG or PNG file")],
        }
        for command, files in cases.items():
            for path, reason in files:
                with self.subTest(command=command, file=path.name, reason=reason):
                    extra = ["-o", self.dir / "out.jpg"] if command == "strip" else []
                    result = run(command, *extra, path)
                    self.assertEqual(result.returncode, 2 if command == "has-gps" else 1)
                    self.assertEqual(text(result.stderr), f"velmora-exif: {path}: {reason}\n")
                    self.assertFalse((self.dir / "out.jpg").exists())

    def test_a_file_above_the_library_limit_is_answered_as_its_small_twin(self):
        small = self.make("small.jpg", b"\xff\xd8" + bytes(16))
        big = self.make("big.jpg", b"\xff\xd8")
        os.truncate(big, SIZE_LIMIT + 1)  # sparse: costs no disk
        for args in (["read"], ["has-gps"], ["strip", "-o", self.dir / "out.jpg", "--force"]):
            with self.subTest(args=args):
                twin, answer = run(*args, small), run(*args, big)
                self.assertEqual(answer.returncode, twin.returncode)
                self.assertEqual(answer.stdout.replace(b"big", b"small"), twin.stdout)

    def test_unreadable_files_and_folders_are_failures_with_the_system_reason_never_skipped(self):
        reader = unprivileged()
        if reader is None:
            self.skipTest("no user without the right to read every file")
        self.dir.chmod(0o755)
        tree = self.dir / "tree"
        self.copy(CANON, "tree/open.jpg").chmod(0o666)
        locked = self.copy(CANON, "tree/locked.jpg")
        self.copy(CANON, "tree/closed/inside.jpg")
        locked.chmod(0)
        (tree / "closed").chmod(0)
        tree.chmod(0o777)
        denied = f"velmora-exif: {locked}: Permission denied"
        closed = f"velmora-exif: {tree / 'closed'}: cannot read directory: Permission denied"
        cases = [
            (["read", locked], 1, [denied]),
            (["has-gps", locked], 2, [denied]),
            (["supported", locked], 1, [denied]),
            (["read", "-r", tree], 1, [closed, denied, "1 file read, 2 failed"]),
            (["has-gps", "-r", tree], 2, [closed, denied, "1 file checked, 2 failed"]),
            (["strip", "--in-place", "-r", tree], 1, [closed, denied, "1 file stripped, 2 failed"]),
        ]
        for args, status, messages in cases:
            with self.subTest(args=args[:-1]):
                result = run_as(reader, *args)
                self.assertEqual(result.returncode, status, result.stderr)
                lines = text(result.stderr).splitlines()
                self.assertEqual(lines[: len(messages) - 1], messages[:-1])
                self.assertIn(messages[-1], lines[-1])
                self.assertNotIn("skipped", text(result.stderr))
        self.assertEqual(run("has-gps", locked).stdout, b"yes\n")  # still holds its position

    def test_folders_that_cannot_be_searched_are_named_with_the_system_reason(self):
        reader = unprivileged()
        if reader is None:
            self.skipTest("no user to whom a folder can be closed")
        self.dir.chmod(0o755)
        shut = self.dir / "shut"
        photo = self.copy(CANON, "shut/sub/photo.jpg")
        shut.chmod(0o644)  # listed, never entered
        denied = "Permission denied"
        cases = [
            (["read", "-r", shut], f"{shut}: cannot read directory: {denied}"),
            (["check", "-q", "-r", shut], f"{shut}: cannot read directory: {denied}"),
            (["has-gps", "-r", shut / "sub"], f"{shut / 'sub'}: {denied}"),
            (["read", photo], f"{photo}: {denied}"),
            (["strip", "-r", "--output-dir", shut / "out", self.dir], f"{shut / 'out'}: cannot create directory: {denied}"),
            (["strip", "-o", shut / "copy.jpg", self.copy(CANON, "open.jpg")],
             f"{shut}: cannot write: {denied} (the folder of {shut / 'copy.jpg'})"),
        ]
        (self.dir / "open.jpg").chmod(0o644)
        for args, message in cases:
            with self.subTest(args=args[:-1]):
                result = run_as(reader, *args)
                self.assertEqual(text(result.stderr).splitlines()[0], f"velmora-exif: {message}")
                self.assertIn(result.returncode, (1, 2))

    def test_supported_tells_the_signature_and_reports_what_it_cannot_open(self):
        cases = [
            (JPEGS[0], 0, b"yes\n"),
            (PNGS[0], 0, b"yes\n"),
            (self.make("text.png", b"plain text"), 0, b"no\n"),
            (self.make("empty.jpg", b""), 0, b"no\n"),
            (self.dir / "missing.png", 1, b""),
        ]
        for path, status, answer in cases:
            with self.subTest(file=path.name):
                result = run("supported", path)
                self.assertEqual((result.returncode, result.stdout), (status, answer), result.stderr)

    def test_version_is_the_library_version(self):
        for args in (["version"], ["--version"]):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual((result.returncode, result.stdout), (0, b"1.0.0\n"))


class StripTests(ToolCase):
    def test_each_mode_removes_what_it_names(self):
        cases = [
            ([], set(), True),
            (["--mode", "all"], set(), True),
            (["--mode", "gps"], DEVICE_KEYS | {"datetime", "orientation"}, False),
            (["--mode", "gps-device"], {"datetime", "orientation"}, False),
        ]
        for mode, keys, shrinks in cases:
            with self.subTest(mode=mode):
                out = self.dir / "out.jpg"
                result = run("strip", "--exact", *mode, "--force", "-o", out, CANON)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
                self.assertEqual(set(self.report(out)), keys)
                self.assertEqual(run("has-gps", out).stdout, b"no\n")
                self.assertEqual(out.stat().st_size < CANON.stat().st_size, shrinks)

    def test_png_copies_lose_their_text_and_exif_chunks_only(self):
        for png in PNGS:
            with self.subTest(png=png.name):
                out = self.dir / "out.png"
                self.assertEqual(run("strip", "--force", "-o", out, png).returncode, 0)
                kept = [t for t in png_chunk_types(png.read_bytes()) if t not in PNG_DROPPED]
                self.assertEqual(png_chunk_types(out.read_bytes()), kept)

    def test_a_failed_copy_leaves_the_destination_as_it_was(self):
        damaged = self.make("damaged.jpg", b"\xff\xd8\xff\xe0")  # segment cut off after its marker
        old = self.make("old.jpg", b"previous content")
        cases = [(self.dir / "new.jpg", None), (old, b"previous content")]
        for destination, content in cases:
            with self.subTest(destination=destination.name):
                result = run("strip", "--force", "-o", destination, damaged)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(
                    text(result.stderr), f"velmora-exif: {damaged}: damaged JPEG data, the copy broke off\n"
                )
                self.assertEqual(destination.read_bytes() if destination.exists() else None, content)
        self.assert_left_alone(self.dir, ["damaged.jpg", "old.jpg"])

    def test_a_jpeg_that_ends_before_any_image_data_is_damaged(self):
        # exiftool calls each a JPEG format error; none may pass as clean.
        shapes = {
            "signature-only.jpg": b"\xff\xd8",
            "cut-in-a-marker.jpg": b"\xff\xd8\xff",
            "cut-after-a-comment.jpg": b"\xff\xd8\xff\xfe\x00\x04hi",
            "stray-bytes-to-the-end.jpg": b"\xff\xd8\xff\xe0\x00\x04hi" + b"\x17" * 9,
        }
        for name, content in shapes.items():
            with self.subTest(shape=name):
                damaged = self.make(name, content)
                destination = self.dir / f"copy-{name}"
                for mode in ("all", "gps", "gps-device"):
                    result = run("strip", "--mode", mode, "-o", destination, damaged)
                    self.assertEqual(result.returncode, 1, mode)
                    self.assertEqual(
                        text(result.stderr), f"velmora-exif: {damaged}: damaged JPEG data, the copy broke off\n"
                    )
                    self.assertFalse(destination.exists(), mode)
                checked = run("check", "-q", damaged)
                self.assertEqual(checked.returncode, 2)
                self.assertEqual(
                    text(checked.stderr), f"velmora-exif: {damaged}: neither a JPEG nor a PNG file that can be walked\n"
                )
                self.assertEqual(damaged.read_bytes(), content)

    def test_in_place_replaces_the_file_and_keeps_its_permissions(self):
        photo = self.copy(CANON, "photo.jpg")
        photo.chmod(0o640)
        link = self.dir / "link.jpg"
        link.symlink_to("photo.jpg")
        result = run("strip", "--in-place", "--mode", "gps", link)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(link.is_symlink())
        self.assertEqual(stat.S_IMODE(photo.stat().st_mode), 0o640)
        self.assertEqual(run("has-gps", photo).stdout, b"no\n")
        self.assertEqual(self.report(photo)["make"], "Canon")
        self.assert_left_alone(self.dir, ["photo.jpg", "link.jpg"])

    def test_in_place_failure_keeps_the_original(self):
        original = b"\xff\xd8\xff\xe1\x00\x40Exif\0\0"  # EXIF segment running past the end
        damaged = self.make("damaged.jpg", original)
        result = run("strip", "--in-place", damaged)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(damaged.read_bytes(), original)
        self.assert_left_alone(self.dir, ["damaged.jpg"])

    def test_a_pipe_destination_is_written_directly(self):
        expected = self.dir / "expected.jpg"
        run("strip", "-o", expected, CANON)
        result = run("strip", "-o", "/dev/stdout", CANON)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, expected.read_bytes())

    def test_unusable_destinations_are_reported(self):
        (self.dir / "sub").mkdir()
        (self.dir / "dangling.jpg").symlink_to(self.dir / "gone" / "target.jpg")
        to_output_dir = "-o names the copy's file, --output-dir DIR a folder for copies"
        nowhere = self.dir / "nowhere"
        cases = [
            (self.dir / "sub", f"{self.dir / 'sub'}: is a directory; {to_output_dir}"),
            (f"{self.dir / 'sub'}/", f"{self.dir / 'sub'}/: is a directory; {to_output_dir}"),
            (f"{nowhere}/", f"{nowhere}/: no such directory; {to_output_dir}"),
            (nowhere / "out.jpg", f"{nowhere}: no such directory (the folder of {nowhere / 'out.jpg'})"),
            (nowhere / "deeper" / "out.jpg",
             f"{nowhere / 'deeper'}: no such directory (the folder of {nowhere / 'deeper' / 'out.jpg'})"),
            # A link to nowhere is not written through.
            (self.dir / "dangling.jpg", f"{self.dir / 'dangling.jpg'}: cannot write: No such file or directory"),
        ]
        for destination, message in cases:
            for force in ([], ["--force"]):
                with self.subTest(destination=destination, force=force):
                    result = run("strip", *force, "-o", destination, CANON)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(text(result.stderr), f"velmora-exif: {message}\n")
        self.assert_left_alone(self.dir, ["sub", "dangling.jpg"])
        self.assert_left_alone(self.dir / "sub", [])

    def test_a_folder_that_cannot_be_written_is_named_not_the_copy(self):
        writer = as_nobody()
        if writer is None:
            self.skipTest("no user to whom a folder can be closed")
        self.dir.chmod(0o755)
        closed = self.dir / "closed"
        closed.mkdir(mode=0o555)
        photos = self.dir / "photos"
        photo = self.copy(CANON, "photos/sub/photo.jpg")
        out = self.dir / "out"
        # A walked folder's copies go below its own name, as cp -r puts them.
        kept = out / "photos" / "sub"
        kept.mkdir(parents=True)
        kept.chmod(0o555)
        for folder in (photos, photos / "sub", out, out / "photos"):
            shutil.chown(folder, "nobody", "nogroup")
        photo.chmod(0o644)
        source = self.copy(CANON, "source.jpg")
        source.chmod(0o644)
        cases = [
            (["-o", closed / "copy.jpg", source], closed, closed / "copy.jpg"),
            (["--output-dir", closed, source], closed, closed / source.name),
            (["-r", "--output-dir", out, photos], kept, kept / "photo.jpg"),
            (["--in-place", photo], photos / "sub", photo),
        ]
        (photos / "sub").chmod(0o555)
        for args, folder, copy in cases:
            with self.subTest(args=args[0]):
                result = run_as(writer, "strip", "-q", *args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(text(result.stderr),
                                 f"velmora-exif: {folder}: cannot write: Permission denied (the folder of {copy})\n")
        self.assertEqual(photo.read_bytes(), CANON.read_bytes())
        self.assert_left_alone(closed, [])
        self.assert_left_alone(kept, [])

    def test_a_destination_is_named_by_an_option_never_by_position(self):
        photos = [self.copy(CANON, "a.jpg"), self.copy(NIKON, "b.jpg"), self.copy(HOPPER, "c.jpg")]
        for count in (2, 3):
            with self.subTest(files=count):
                result = run("strip", "--mode", "gps", *[p.name for p in photos[:count]], cwd=self.dir)
                self.assertEqual(result.returncode, 2)
                self.assertIn("-o DEST for one file, --output-dir DIR or --in-place", text(result.stderr))
                self.assertEqual([p.read_bytes() for p in photos], [CANON.read_bytes(), NIKON.read_bytes(), HOPPER.read_bytes()])
        self.assert_left_alone(self.dir, ["a.jpg", "b.jpg", "c.jpg"])

    def test_existing_destinations_are_kept_unless_forced(self):
        kept = self.make("kept.jpg", b"someone's photo")
        result = run("strip", "-o", kept, CANON)
        self.assertEqual((result.returncode, kept.read_bytes()), (1, b"someone's photo"))
        self.assertEqual(text(result.stderr), f"velmora-exif: {kept}: already exists (--force replaces it)\n")
        self.assertEqual(run("strip", "--force", "-o", kept, CANON).returncode, 0)
        self.assertEqual(run("has-gps", kept).stdout, b"no\n")

        out = self.dir / "out"
        earlier = self.make("out/canon_eos_600d_gps_mm.jpg", b"an earlier copy")
        result = run("strip", "--output-dir", out, CANON, NIKON)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"{earlier}: already exists (--force replaces it)", text(result.stderr))
        self.assertEqual(earlier.read_bytes(), b"an earlier copy")
        self.assertEqual(run("has-gps", out / NIKON.name).stdout, b"no\n")  # the others go on
        result = run("strip", "--force", "--output-dir", out, CANON, NIKON)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(run("has-gps", earlier).stdout, b"no\n")
        self.assert_left_alone(out, [CANON.name, NIKON.name])

    def test_dash_copies_standard_input_to_standard_output(self):
        expected = self.dir / "expected.jpg"
        run("strip", "--mode", "gps", "-o", expected, CANON)
        with open(CANON, "rb") as photo:
            piped = run("strip", "--mode", "gps", "-o", "-", "-", stdin=photo)
        self.assertEqual((piped.returncode, piped.stderr), (0, b""))
        self.assertEqual(piped.stdout, expected.read_bytes())
        out = self.dir / "from-stdin.jpg"
        with open(CANON, "rb") as photo:
            result = run("strip", "-o", out, "-", stdin=photo, preexec_fn=lambda: os.umask(0o027))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(stat.S_IMODE(out.stat().st_mode), 0o640)  # as a shell's redirection makes it
        self.assertEqual(run("strip", "-o", "-", "-", input=b"GIF89a").returncode, 1)

    def test_preserve_time_keeps_the_times_of_each_file(self):
        then = (1_000_000_000, 1_000_000_123_456_789)
        for args in (["--in-place"], ["-o", "copy.jpg"], ["--output-dir", "copies"]):
            with self.subTest(args=args[0]):
                photo = self.copy(CANON, "photo.jpg")
                os.utime(photo, ns=then)
                result = run("strip", "-P", *args, photo.name, cwd=self.dir)
                self.assertEqual(result.returncode, 0, result.stderr)
                copy = self.dir / {"--in-place": "photo.jpg", "-o": "copy.jpg", "--output-dir": "copies/photo.jpg"}[args[0]]
                self.assertEqual((copy.stat().st_atime_ns, copy.stat().st_mtime_ns), then)
                self.assertEqual(run("has-gps", copy).stdout, b"no\n")
                os.utime(photo, ns=then)
                run("strip", "--force", *args, photo.name, cwd=self.dir)
                self.assertGreater(copy.stat().st_mtime_ns, then[1])  # without -P, the time of the write

    def test_dry_run_tells_what_each_copy_would_lose_and_writes_nothing(self):
        tree = self.dir / "tree"
        files = [self.copy(CANON, "tree/canon.jpg"), self.copy(HOPPER, "tree/hopper.jpg"),
                 self.copy(PNG_WITH_TEXT, "tree/text.png")]
        before = {f: (f.read_bytes(), f.stat().st_mtime_ns) for f in files}
        sizes = {}
        for f in files:
            run("strip", "--exact", "-o", self.dir / f"real-{f.name}", f)
            sizes[f] = f.stat().st_size - (self.dir / f"real-{f.name}").stat().st_size
        cases = {
            "all": [
                f"{files[0]}: would lose {sizes[files[0]]} bytes of EXIF data: make, model, date and time, "
                "GPS section, orientation, software",
                f"{files[1]}: nothing to remove",
                f"{files[2]}: would lose {sizes[files[2]]} bytes of eXIf and text chunks",
            ],
            "gps-device": [f"{files[0]}: would lose make, model, GPS section, software", f"{files[1]}: nothing to remove",
                           f"{files[2]}: would lose {sizes[files[2]]} bytes of eXIf and text chunks"],
        }
        for mode, lines in cases.items():
            with self.subTest(mode=mode):
                # The library's copy; what the tool's own copy empties is in the privacy tests.
                result = run("strip", "--exact", "--dry-run", "--mode", mode, "-r", "--output-dir", self.dir / "out",
                             tree)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(text(result.stdout).splitlines(), lines)
                self.assertIn("3 files checked", text(result.stderr))
        self.assertFalse((self.dir / "out").exists())
        self.assertEqual({f: (f.read_bytes(), f.stat().st_mtime_ns) for f in files}, before)
        self.assert_left_alone(tree, ["canon.jpg", "hopper.jpg", "text.png"])

    def test_mode_all_says_how_many_copies_will_display_rotated(self):
        photos = [self.make("turned.jpg", exif_jpeg(orientation=6)), self.make("upright.jpg", exif_jpeg(orientation=1)),
                  self.make("mirrored.jpg", exif_jpeg(orientation=8)), self.copy(HOPPER, "plain.jpg")]
        note = ("copies will display rotated: --mode all removed an Orientation other than 1; "
                "--mode gps-device keeps it")
        cases = [
            (["--exact", "--output-dir", self.dir / "all"], f"2 {note}"),
            (["--output-dir", self.dir / "kept"], None),  # the tool's own strip keeps the Orientation
            (["--output-dir", self.dir / "device", "--mode", "gps-device"], None),
            (["--exact", "--dry-run"],
             "2 copies would display rotated: --mode all would remove an Orientation other than 1"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                result = run("strip", *args, *photos)
                self.assertEqual(result.returncode, 0, result.stderr)
                if expected is None:
                    self.assertNotIn("rotated", text(result.stderr))
                else:
                    self.assertIn(expected, text(result.stderr))
        one = run("strip", "--exact", "-o", self.dir / "one.jpg", photos[0])
        self.assertEqual(text(one.stderr), f"velmora-exif: 1 {note.replace('copies will', 'copy will')}\n")
        self.assertEqual(self.report(self.dir / "device" / "turned.jpg")["orientation"], 6)
        self.assertEqual(self.report(self.dir / "kept" / "turned.jpg"), {"orientation": 6})



class DirectoryRunTests(ToolCase):
    def make_tree(self, root):
        self.copy(CANON, f"{root}/a/canon.jpg")
        self.copy(NIKON, f"{root}/a/b/nikon.jpg")
        self.copy(HOPPER, f"{root}/hopper.jpg")
        self.copy(PNG_WITH_TEXT, f"{root}/pics/text.png")
        self.make(f"{root}/notes.txt", b"a text file\n")
        self.make(f"{root}/a/fake.jpg", b"named like a photo\n")
        return self.dir / root

    IMAGES = ["a/b/nikon.jpg", "a/canon.jpg", "hopper.jpg", "pics/text.png"]

    def test_output_dir_mirrors_the_tree_with_images_only(self):
        tree = self.make_tree("tree")
        outputs = {}
        for jobs in ("1", "4"):
            out = self.dir / f"out{jobs}"
            result = run("strip", "-r", "-j", jobs, "--output-dir", out, tree)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("4 files stripped, 2 skipped", text(result.stderr))
            found = sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file())
            self.assertEqual(found, [f"tree/{image}" for image in self.IMAGES])
            outputs[jobs] = {name: (out / name).read_bytes() for name in found}
        self.assertEqual(outputs["1"], outputs["4"])
        single = self.dir / "single.jpg"
        run("strip", "-o", single, tree / "a/canon.jpg")
        self.assertEqual(outputs["4"]["tree/a/canon.jpg"], single.read_bytes())

    def test_output_dir_keeps_each_argument_by_its_own_name_as_cp_does(self):
        # Two cards with the same file names meet in one output folder side
        # by side; "." and a trailing slash keep what cp -r keeps.
        self.copy(CANON, "cards/card1/DCIM/IMG_0001.JPG")
        self.copy(NIKON, "cards/card2/DCIM/IMG_0001.JPG")
        cases = [
            (["card1", "card2"], ["card1/DCIM/IMG_0001.JPG", "card2/DCIM/IMG_0001.JPG"]),
            (["card1/", "./card2"], ["card1/DCIM/IMG_0001.JPG", "card2/DCIM/IMG_0001.JPG"]),
            (["card1/DCIM/IMG_0001.JPG"], ["IMG_0001.JPG"]),
            (["card1/."], ["DCIM/IMG_0001.JPG"]),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                out = self.dir / "out"
                shutil.rmtree(out, ignore_errors=True)
                result = run("strip", "-r", "--output-dir", out, *arguments, cwd=self.dir / "cards")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file()), expected)

    def test_walks_list_files_in_the_order_of_their_sorted_paths_while_working_on_them(self):
        # Each directory is listed and sorted on its own, so names that sort
        # around a directory's name ("a" beside "a.jpg", "a-b", "a0") and
        # bytes above ASCII must still come in the order of whole paths.
        names = ["a.jpg", "a/z.jpg", "a-b.jpg", "a0.jpg", "a/b/c.jpg", "ab/x.jpg", "b.jpg",
                 "\u00e9t\u00e9.jpg", "Z.jpg", "a/b.jpg", "a/b0.jpg"]
        tree = self.dir / "tree"
        for name in names:
            self.copy(HOPPER, f"tree/{name}")
        # A directory too large for one batch of work, so that the run starts
        # on its files before the walk reaches the next one.
        for i in range(150):
            self.copy(HOPPER, f"tree/m/{i:03}.jpg")
        expected = sorted((os.fsencode(tree / p) for p in tree.rglob("*") if p.is_file()))
        for jobs in ("1", "6"):
            with self.subTest(jobs=jobs):
                result = run("has-gps", "-r", "--json", "-j", jobs, tree)
                self.assertEqual(result.returncode, 1, result.stderr)
                paths = [os.fsencode(json.loads(line)["path"]) for line in result.stdout.splitlines()]
                self.assertEqual(paths, expected)

    def test_each_walked_file_is_opened_once_through_its_folder(self):
        # The signature test of a walk reads through the descriptor that the
        # command then uses: a file is not opened a second time. It is opened
        # by its name in its folder's descriptor, never by a path that a
        # swapped folder could lead elsewhere.
        tree = self.make_tree("tree")
        opened = self.dir / "opened.log"
        cases = [
            (["read", "-r"], ["a/b/nikon.jpg", "a/canon.jpg", "hopper.jpg"]),
            (["has-gps", "-r", "-j", "3"], ["a/b/nikon.jpg", "a/canon.jpg", "hopper.jpg"]),
            (["strip", "-r", "-j", "3", "--output-dir", self.dir / "out"], self.IMAGES),
        ]
        for args, images in cases:
            with self.subTest(args=args[:1]):
                opened.unlink(missing_ok=True)
                shutil.rmtree(self.dir / "out", ignore_errors=True)
                result = run(*args, tree, env=attacked(open_log=opened))
                self.assertIn(result.returncode, (0, 1), result.stderr)
                lines = text(opened.read_bytes()).splitlines()
                for image in images:
                    self.assertEqual(lines.count(os.path.basename(image)), 1, image)
                    self.assertEqual(lines.count(str(tree / image)), 0, image)

    def test_a_run_that_cannot_make_all_its_threads_does_the_work_with_those_it_has(self):
        # The workers, then the threads that list directories ahead: each
        # limit stops thread creation at another of them.
        tree = self.make_tree("tree")
        for i in range(3):
            self.copy(CANON, f"tree/more{i}/canon.jpg")
        expected = run("has-gps", "-r", "-j", "3", tree)
        self.assertEqual(expected.returncode, 0, expected.stderr)
        for limit in range(0, 8):
            with self.subTest(threads=limit):
                result = run("has-gps", "-r", "-j", "3", tree, env=attacked(threads=limit))
                self.assertEqual((result.returncode, result.stdout), (0, expected.stdout), result.stderr)

    def test_a_failing_file_does_not_stop_the_others(self):
        tree = self.make_tree("tree")
        damaged = self.make("tree/a/damaged.jpg", b"\xff\xd8\xff\xe0")
        result = run("strip", "-r", "-j", "3", "--in-place", tree)
        self.assertEqual(result.returncode, 1)
        errors = text(result.stderr).splitlines()
        self.assertEqual(errors[0], f"velmora-exif: {damaged}: damaged JPEG data, the copy broke off")
        self.assertIn("4 files stripped, 1 failed, 2 skipped", errors[1])
        answers = run("has-gps", "-r", tree)
        # Nothing left to find in the damaged one, nor in the PNG.
        self.assertEqual(text(answers.stdout).count(": no\n"), 5)
        self.assertEqual((tree / "notes.txt").read_bytes(), b"a text file\n")

    def test_walks_list_photo_files_in_path_order(self):
        tree = self.make_tree("tree")
        result = run("read", "-r", tree)
        self.assertEqual(result.returncode, 0, result.stderr)
        paths = [json.loads(line)["path"] for line in result.stdout.splitlines()]
        self.assertEqual(paths, [str(tree / name) for name in self.IMAGES])
        self.assertIn("4 files read, 2 skipped (not a photo format velmora-exif reads)", text(result.stderr))

    def test_output_dir_inside_the_tree_is_not_walked_again(self):
        tree = self.make_tree("tree")
        for force in ([], ["--force"]):
            result = run("strip", "-r", *force, "--output-dir", tree / "stripped", tree)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("4 files stripped", text(result.stderr))
        self.assertFalse((tree / "stripped" / "stripped").exists())

    def test_directory_arguments_need_r_and_say_so(self):
        tree = self.make_tree("tree")
        hint = "; -r walks it"
        cases = [
            (["read", tree], 1, hint),
            (["has-gps", tree], 2, hint),
            (["strip", "--in-place", tree], 1, hint),
            (["strip", "--output-dir", self.dir / "out", tree], 1, hint),
            (["check", "-q", tree], 2, hint),
            (["supported", tree], 1, ""),  # which has no -r
        ]
        for args, status, said in cases:
            with self.subTest(args=args[:-1]):
                result = run(*args)
                self.assertEqual(result.returncode, status)
                self.assertEqual(text(result.stderr), f"velmora-exif: {tree}: is a directory{said}\n")

    def test_two_files_for_one_destination_are_refused(self):
        first = self.copy(CANON, "a/photo.jpg")
        second = self.copy(NIKON, "b/photo.jpg")
        out = self.dir / "out"
        result = run("strip", "--output-dir", out, first, second)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"{second}: {out / 'photo.jpg'} is already the destination of {first}", text(result.stderr))
        self.assertEqual(self.report(out / "photo.jpg"), {})  # the first one's copy, whole
    def test_an_empty_run_prints_its_summary(self):
        (self.dir / "empty").mkdir()
        for args, summary in ((["read"], "0 files read"), (["has-gps"], "0 files checked"),
                              (["strip", "--in-place"], "0 files stripped")):
            with self.subTest(command=args[0]):
                result = run(*args, "-r", self.dir / "empty")
                self.assertEqual(result.stdout, b"")
                self.assertIn(summary, text(result.stderr))
                self.assertEqual(result.returncode, 1 if args[0] == "has-gps" else 0)

    def test_summaries_and_notes_count_one_in_the_singular(self):
        tree = self.dir / "tree"
        self.copy(CANON, "tree/photo.jpg")
        self.make("tree/notes.txt", b"text\n")
        (tree / "link.jpg").symlink_to("photo.jpg")
        turned = self.make("turned.jpg", exif_jpeg(orientation=6))
        rotated = "display rotated: --mode all {} an Orientation other than 1; --mode gps-device keeps it"
        cases = [
            (["read", "-r", tree], ["1 file read, 2 skipped (1 not a photo format velmora-exif reads, 1 symbolic link) in "]),
            (["has-gps", "-r", tree], ["1 file checked, 2 skipped (1 not a photo format velmora-exif reads, 1 symbolic link) in "]),
            (["strip", "--exact", "--output-dir", self.dir / "out", turned, HOPPER],
             ["2 files stripped in ", "1 copy will " + rotated.format("removed")]),
            (["strip", "--exact", "--dry-run", turned, HOPPER],
             ["2 files checked in ", "1 copy would " + rotated.format("would remove")]),
        ]
        for args, lines in cases:
            with self.subTest(args=args[:2]):
                result = run(*args)
                self.assertIn(result.returncode, (0, 1), result.stderr)
                said = text(result.stderr).splitlines()
                self.assertEqual(len(said), len(lines), said)
                for line, start in zip(said, lines):
                    self.assertTrue(line.startswith("velmora-exif: " + start), line)

    def test_walks_report_link_loops_and_count_the_links_they_skip(self):
        tree = self.dir / "tree"
        self.copy(CANON, "tree/photo.jpg")
        (self.dir / "elsewhere").mkdir()
        (tree / "loop").symlink_to(".", target_is_directory=True)
        (tree / "sub").mkdir()
        (tree / "sub" / "up").symlink_to("..", target_is_directory=True)
        (tree / "itself").symlink_to("itself")
        (tree / "outside").symlink_to(self.dir / "elsewhere", target_is_directory=True)
        (tree / "photo-link.jpg").symlink_to("photo.jpg")
        loop = "symbolic link loop, back to a directory above it"
        for follow in ([], ["-L"]):
            with self.subTest(follow=follow):
                result = run("read", "-r", *follow, tree)
                self.assertEqual(result.returncode, 1)
                lines = text(result.stderr).splitlines()
                self.assertEqual(
                    sorted(lines[:-1]),
                    [f"velmora-exif: {tree}/itself: Too many levels of symbolic links",
                     f"velmora-exif: {tree}/loop: {loop}", f"velmora-exif: {tree}/sub/up: {loop}"],
                )
                summary = "1 file read, 3 failed, 2 skipped" if not follow else "2 files read, 3 failed, 1 skipped"
                self.assertIn(f"{summary} (symbolic links)", lines[-1])



class ArgumentTests(ToolCase):
    def test_bad_arguments_exit_with_2_and_say_why(self):
        cases = [
            [],
            ["bogus"],
            ["read"],
            ["read", "--no-such-option", CANON],
            ["strip", CANON],
            ["strip", CANON, "out.jpg"],
            ["strip", CANON, "a.jpg", "b.jpg"],
            ["strip", "--mode", "none", "-o", "out.jpg", CANON],
            ["strip", "--in-place", "--output-dir", "out", CANON],
            ["strip", "-o", "out.jpg", "--in-place", CANON],
            ["strip", "-o", "out.jpg", CANON, NIKON],
            ["strip", "-r", "-o", "out.jpg", CANON],
            ["strip", "--in-place", "-"],
            ["strip", "--output-dir", "out", "-"],
            ["read", "-", "-"],
            ["has-gps", "--json", "-l", CANON],
            ["has-gps", "-j", "0", CANON],
            ["has-gps", "-j", "many", CANON],
            ["strip", "--drop-orientation", "--mode", "gps", "-o", "out.jpg", CANON],
            ["strip", "--drop-orientation", "--mode", "gps-device", "--output-dir", "out", CANON],
            ["strip", "--drop-orientation", "--mode", "gps", "--dry-run", CANON],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = run(*args, cwd=self.dir)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertIn(b"--help", result.stderr)
        self.assert_left_alone(self.dir, [])

    def test_argument_errors_say_what_is_wrong_in_one_style(self):
        commands = "read, has-gps, supported, strip, check, version"
        destinations = "name where the copies go: -o DEST for one file, --output-dir DIR or --in-place"
        drop = "--drop-orientation goes with --mode all; gps and gps-device keep the Orientation anyway"
        cases = [
            ([], None, f"name a command: {commands}"),
            (["raed", "x.jpg"], None, f"'raed' is not a command; the commands are {commands}"),
            (["-x"], None, f"unknown option -x; name a command first: {commands}"),
            (["read"], "read", "FILE is required"),
            (["check"], "check", "FILE is required"),
            (["read", "--no-such-option", CANON], "read", "the following argument was not expected: --no-such-option"),
            (["strip", CANON], "strip", destinations),
            (["strip", "--mode", "none", "-o", "out.jpg", CANON], "strip", "--mode: unknown mode 'none' (all, gps or gps-device)"),
            (["strip", "--in-place", "--output-dir", "out", CANON], "strip", "-o, --output-dir and --in-place exclude each other"),
            (["strip", "--in-place", "-"], "strip", "- (standard input) cannot be used with --in-place; use -o DEST"),
            (["read", "-", "-"], "read", "- (standard input) can be named once"),
            (["has-gps", "--json", "-l", CANON], "has-gps", "--json excludes --files-with-gps"),
            (["has-gps", "-j", "many", CANON], "has-gps", "--jobs: 'many' is not a number from 1 to 256"),
            (["strip", CANON, "-o"], "strip", "--output needs a value: DEST"),
            (["strip", CANON, "--mode"], "strip", "--mode needs a value: all|gps|gps-device"),
            (["check", "-j", "0", CANON], "check", "--jobs: '0' is not a number from 1 to 256"),
            (["strip", "--drop-orientation", "--mode", "gps", "-o", "out.jpg", CANON], "strip", drop),
        ]
        for args, command, message in cases:
            with self.subTest(args=args):
                result = run(*args, cwd=self.dir)
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                prefix = f"{command}: " if command else ""
                help_command = f"velmora-exif {command} --help" if command else "velmora-exif --help"
                self.assertEqual(text(result.stderr),
                                 f"velmora-exif: {prefix}{message}\nTry '{help_command}' for more information.\n")
        self.assert_left_alone(self.dir, [])
        self.assertEqual(run("strip", "--drop-orientation", "--mode", "all", "-o", self.dir / "out.jpg", CANON).returncode, 0)

    def test_every_command_has_help(self):
        commands = ["read", "has-gps", "supported", "strip", "version"]
        overview = run("--help")
        self.assertEqual(overview.returncode, 0)
        for command in commands:
            with self.subTest(command=command):
                self.assertIn(command.encode(), overview.stdout)
                result = run(command, "--help")
                self.assertEqual(result.returncode, 0)
                self.assertIn(f"Usage: velmora-exif {command}".encode(), result.stdout)
    def test_help_states_every_exit_status(self):
        for args, promise in (
            (["--help"], "128 + the signal after an interrupt"),
            (["--help"], "check: 0 when no file holds anything it lists and all were read in full, 1 when any "
                         "does, 3 when one could not be read in full, 2 for errors"),
            (["strip", "--help"], "128 + the signal after an interrupt"),
            # The tool's own strip keeps a turning Orientation under all.
            (["strip", "--help"], "all their metadata (the default; an Orientation other than 1 stays, in an EXIF "
                                  "segment that holds only it, unless --exact or --drop-orientation)"),
            (["read", "--help"], "128 + the signal after an interrupt"),
            (["check", "--help"], "0 when every file was read in full and none holds anything it lists, 1 when any "
                                  "file does, 3 when none does but a file could not be read in full"),
            (["has-gps", "--help"], "0 when any file has a GPS section, 1 when none has, 2 when a file could not be checked"),
            (["has-gps", "--help"], "print nothing on standard output, as grep -q"),
        ):
            with self.subTest(args=args):
                self.assertIn(promise, " ".join(text(run(*args).stdout).split()))



class TerminalTests(ToolCase):
    def run_on_terminal(self, *args):
        """The tool with stderr on a pseudo-terminal; returns what the terminal got."""
        leader, follower = pty.openpty()
        with subprocess.Popen([TOOL, *map(os.fsencode, args)], stdout=subprocess.DEVNULL, stderr=follower) as proc:
            os.close(follower)
            shown = b""
            while True:
                try:
                    chunk = os.read(leader, 4096)
                except OSError:  # the terminal closes with the tool
                    break
                if not chunk:
                    break
                shown += chunk
            proc.wait(TIMEOUT)
        os.close(leader)
        return text(shown)

    def test_progress_line_only_on_a_terminal(self):
        files = [self.copy(CANON, f"{i:02}.jpg") for i in range(30)]
        shown = self.run_on_terminal("has-gps", *files)
        self.assertIn("\r\x1b[K", shown)
        self.assertIn("files/s", shown)
        self.assertIn("30 files checked", shown)
        piped = run("has-gps", *files)
        self.assertNotIn(b"\r", piped.stderr)
        self.assertEqual(text(piped.stderr).count("\n"), 1)  # the summary alone

    def test_a_copy_is_never_written_to_a_terminal(self):
        for args, status in ((["-o", "-"], 2), (["-o", "/dev/stdout"], 2), (["-o", "-", "--dry-run"], 0)):
            with self.subTest(args=args):
                leader, follower = pty.openpty()
                result = subprocess.run([TOOL, "strip", *args, os.fsencode(CANON)], stdout=follower,
                                        stderr=subprocess.PIPE, timeout=TIMEOUT)
                os.close(follower)
                shown = b""
                while True:
                    try:
                        chunk = os.read(leader, 4096)
                    except OSError:  # nothing more: the terminal's other side is closed
                        break
                    if not chunk:
                        break
                    shown += chunk
                os.close(leader)
                self.assertEqual(result.returncode, status, result.stderr)
                if status == 2:
                    self.assertEqual(shown, b"")
                    self.assertIn(f"-o {args[1]}: will not write a photo to a terminal; redirect it (-o - > copy.jpg)",
                                  text(result.stderr))
                else:
                    self.assertIn(b"would lose", shown)

    def test_quiet_keeps_only_failures(self):
        files = [self.copy(CANON, f"{i:02}.jpg") for i in range(5)] + [self.dir / "missing.jpg"]
        shown = self.run_on_terminal("has-gps", "-q", *files)
        self.assertEqual(shown.strip(), f"velmora-exif: {files[-1]}: No such file or directory")

    def test_quiet_drops_the_notes_of_files_that_were_handled(self):
        packet = b"http://ns.adobe.com/xap/1.0/\0<x:xmpmeta><rdf:RDF exif:GPSLatitude='51'"
        broken = self.make("broken.jpg", b"\xff\xd8\xff\xe1" + struct.pack(">H", len(packet) + 2) + packet + b"\xff\xd9")
        turned = self.make("turned.jpg", exif_jpeg(orientation=6))
        missing = self.dir / "missing.jpg"
        cases = [
            (["--mode", "gps"], broken, "broken.jpg: XMP packet could not be parsed"),
            (["--exact"], turned, "1 copy will display rotated"),
            (["--exact", "--dry-run"], turned, "1 copy would display rotated"),
        ]
        for args, photo, note in cases:
            with self.subTest(args=args, note=note):
                out = self.dir / f"out-{len(args)}-{photo.name}"
                loud = run("strip", *args, "--output-dir", out, photo, missing)
                self.assertIn(note, text(loud.stderr))
                shutil.rmtree(out, ignore_errors=True)
                quiet = run("strip", "-q", *args, "--output-dir", out, photo, missing)
                self.assertEqual((quiet.returncode, text(quiet.stderr)),
                                 (1, f"velmora-exif: {missing}: No such file or directory\n"))


def big_jpeg():
    """A photo with GPS whose scan data the tool copies in several writes."""
    data = CANON.read_bytes()
    assert data.endswith(b"\xff\xd9")
    return data[:-2] + bytes(300 << 10) + b"\xff\xd9"


def attacked(**steps):
    """The environment that loads the attacker into the tool with `steps`."""
    env = dict(os.environ)
    env["LD_PRELOAD"] = os.environ["VELMORA_ATTACKER"]
    env.update({f"VELMORA_{name.upper()}": str(value) for name, value in steps.items()})
    return env


def acl_of(path):
    return subprocess.run(["getfacl", "-cp", path], stdout=subprocess.PIPE, check=True).stdout


_TOOL_FOR_ANYONE = []


def tool_for_anyone():
    """The tool and the libraries of ours it loads, copied where any user may run them: the build tree
    may lie below a directory that only its owner can enter (a clone in /root)."""
    if not _TOOL_FOR_ANYONE:
        place = Path(tempfile.mkdtemp(prefix="velmora-tool-"))
        atexit.register(shutil.rmtree, place, True)
        place.chmod(0o755)
        linked = subprocess.run(["ldd", TOOL], stdout=subprocess.PIPE, check=True).stdout.decode()
        ours = [line.split()[2] for line in linked.splitlines() if "libvelmora-" in line and "=> /" in line]
        assert any("libvelmora-exif.so" in library for library in ours), linked
        for library in ours:
            shutil.copy2(library, place / Path(library).name)
        shutil.copy2(TOOL, place / "velmora-exif")
        _TOOL_FOR_ANYONE.extend([f"LD_LIBRARY_PATH={place}", str(place / "velmora-exif")])
    return _TOOL_FOR_ANYONE


def as_nobody():
    """The command that runs the tool as nobody."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return None
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "env", *tool_for_anyone()]


class SafeFileTests(ToolCase):
    def setUp(self):
        super().setUp()
        self.dir.chmod(0o755)  # so that nobody can reach what it is given

    def test_a_temporary_file_swapped_for_a_link_writes_nothing_through_it(self):
        victim = self.make("elsewhere/victim.conf", b"root's own file\n")
        photo = self.make("photos/photo.jpg", big_jpeg())
        result = run("strip", "--in-place", photo, env=attacked(swap_temp=victim))
        self.assertEqual(victim.read_bytes(), b"root's own file\n")
        self.assertFalse(photo.is_symlink())
        # Either the run refused and the photo is as it was, or the photo is its stripped copy.
        if result.returncode:
            self.assertEqual(photo.read_bytes(), big_jpeg())
        else:
            self.assertEqual(run("has-gps", photo).stdout, b"no\n")
        self.assertFalse(any(p.is_symlink() for p in photo.parent.iterdir()))

    def test_temporary_files_are_private_from_the_start(self):
        source = self.make("photo.jpg", big_jpeg())
        source.chmod(0o644)
        log = self.dir / "mode.log"
        for args in (["--in-place", source], ["-o", self.dir / "copy.jpg", source]):
            with self.subTest(args=args[0]):
                log.unlink(missing_ok=True)
                result = run("strip", *args, env=attacked(mode_log=log))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(log.read_text(), "600\n")

    def test_a_second_interrupt_removes_the_temporary_file(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name):
                work = self.dir / number.name
                photo = self.make(f"{number.name}/photo.jpg", big_jpeg())
                result = run("strip", "--in-place", photo, env=attacked(signal=int(number)))
                self.assertEqual(result.returncode, -number)
                self.assert_left_alone(work, ["photo.jpg"])
                self.assertEqual(photo.read_bytes(), big_jpeg())

    def test_a_file_that_appears_at_the_destination_meanwhile_is_kept(self):
        for force in ([], ["--force"]):
            with self.subTest(force=force):
                work = self.dir / f"work{len(force)}"
                work.mkdir()
                out = work / "copy.jpg"
                result = run("strip", *force, "-o", out, CANON, env=attacked(plant=out))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(text(result.stderr), f"velmora-exif: {out}: already exists (--force replaces it)\n")
                self.assertEqual(out.read_bytes(), b"planted\n")
                self.assert_left_alone(work, ["copy.jpg"])

    def test_copies_are_made_durable_once_and_replaced_originals_each(self):
        photos = self.dir / "photos"
        for source in (CANON, NIKON, HOPPER):
            self.copy(source, f"photos/{source.name}")
        out = self.dir / "out"
        cases = [
            ("-o DEST", ["-o", self.dir / "copy.jpg", CANON], ["syncfs"]),
            ("--output-dir", ["-j", "2", "--output-dir", out, "-r", photos], ["syncfs"]),
            ("--output-dir over earlier copies", ["--force", "--output-dir", out, "-r", photos], ["syncfs"]),
            ("--in-place", ["-j", "2", "--in-place", "-r", photos], ["fsync"] * 3),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                log = self.dir / "sync.log"
                log.unlink(missing_ok=True)
                result = run("strip", "-q", *args, env=attacked(sync_log=log))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(log.read_text().split(), expected)

    def test_a_failed_sync_of_the_copies_fails_the_run(self):
        out = self.dir / "out"
        for args in (["-o", self.dir / "copy.jpg", CANON], ["--output-dir", out, CANON, NIKON]):
            with self.subTest(args=args[0]):
                result = run("strip", *args, env=attacked(syncfs_errno=errno.EIO))
                self.assertEqual(result.returncode, 1)
                self.assertIn("velmora-exif: cannot make the copies durable: Input/output error\n",
                              text(result.stderr))

    def test_walks_skip_temporary_files(self):
        tree = self.dir / "tree"
        self.copy(CANON, "tree/photo.jpg")
        left = self.copy(CANON, "tree/.velmora-abcdefghij.tmp")  # as a killed run leaves it
        result = run("read", "-r", tree)
        self.assertEqual([json.loads(line)["path"] for line in result.stdout.splitlines()], [str(tree / "photo.jpg")])
        self.assertEqual(run("strip", "-r", "--in-place", tree).returncode, 0)
        self.assertEqual(left.read_bytes(), CANON.read_bytes())

    def test_names_of_open_descriptors_are_written_where_they_stand(self):
        expected = self.dir / "expected.jpg"
        run("strip", "-o", expected, CANON)
        for name in ("/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"):
            for mode in ("ab", "wb"):
                with self.subTest(name=name, mode=mode):
                    log = self.make("log", b"earlier line\n")
                    with open(log, mode) as out:
                        out.write(b"written by the shell\n")
                        out.flush()
                        result = run("strip", "-o", name, CANON, stdout=out)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    before = b"earlier line\n" if mode == "ab" else b""
                    self.assertEqual(log.read_bytes(), before + b"written by the shell\n" + expected.read_bytes())

    def test_a_pipe_without_a_reader_fails_at_once(self):
        fifo = self.dir / "fifo"
        os.mkfifo(fifo)
        result = run("strip", "-o", fifo, CANON)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(text(result.stderr), f"velmora-exif: {fifo}: cannot write: No such device or address\n")

    def test_a_failed_write_names_the_destination_and_the_reason(self):
        result = run("strip", "-o", "/dev/full", CANON)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(text(result.stderr), "velmora-exif: /dev/full: No space left on device\n")

    def test_copies_get_the_source_permissions_less_the_umask(self):
        cases = [(0o600, 0o022, 0o600), (0o755, 0o027, 0o750), (0o644, 0o077, 0o600)]
        for permissions, umask, expected in cases:
            with self.subTest(permissions=oct(permissions), umask=oct(umask)):
                source = self.copy(CANON, f"{permissions:o}/photo.jpg")
                source.chmod(permissions)
                out = self.dir / f"out-{permissions:o}"
                single = self.dir / f"single-{permissions:o}.jpg"
                for args in (["--output-dir", out, source], ["-o", single, source]):
                    result = run("strip", *args, preexec_fn=lambda: os.umask(umask))
                    self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(stat.S_IMODE((out / "photo.jpg").stat().st_mode), expected)
                self.assertEqual(stat.S_IMODE(single.stat().st_mode), expected)

    def test_walks_skip_symbolic_links_unless_told_to_follow_them(self):
        outside = self.copy(CANON, "outside/photo.jpg")
        tree = self.dir / "tree"
        self.copy(NIKON, "tree/own.jpg")
        (tree / "link.jpg").symlink_to(outside)
        result = run("strip", "-r", "--in-place", tree)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("1 file stripped, 1 skipped (symbolic links)", text(result.stderr))
        self.assertEqual(outside.read_bytes(), CANON.read_bytes())
        self.assertTrue((tree / "link.jpg").is_symlink())
        result = run("strip", "-r", "-L", "--in-place", tree)
        self.assertIn("2 files stripped", text(result.stderr))
        self.assertEqual(run("has-gps", outside).stdout, b"no\n")
        self.assertTrue((tree / "link.jpg").is_symlink())

    def in_place_keeps_attributes(self, photo, tool_command):
        result = subprocess.run([*tool_command, "strip", "--in-place", "--mode", "gps", photo],
                                stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(run("has-gps", photo).stdout, b"no\n")

    def test_in_place_keeps_owner_mode_attributes_and_acl(self):
        runners = [("root", [TOOL])]
        if as_nobody():
            runners.append(("nobody", as_nobody()))
        for who, tool_command in runners:
            with self.subTest(user=who):
                work = self.dir / who
                work.mkdir()
                photo = self.copy(CANON, f"{who}/photo.jpg")
                photo.chmod(0o600)
                if who == "nobody":
                    shutil.chown(work, "nobody", "nogroup")
                    shutil.chown(photo, "nobody", "nogroup")
                try:
                    os.setxattr(photo, "user.velmora.test", b"kept")
                    subprocess.run(["setfacl", "-m", "u:daemon:r", photo], check=True, stderr=subprocess.PIPE)
                except (OSError, subprocess.CalledProcessError) as error:
                    self.skipTest(f"no user attributes or ACLs here: {error}")
                before, acl = photo.stat(), acl_of(photo)
                self.in_place_keeps_attributes(photo, tool_command)
                after = photo.stat()
                self.assertEqual((after.st_uid, after.st_gid, after.st_mode), (before.st_uid, before.st_gid, before.st_mode))
                self.assertEqual(os.getxattr(photo, "user.velmora.test"), b"kept")
                self.assertEqual(acl_of(photo), acl)
                self.assert_left_alone(work, ["photo.jpg"])
    def test_an_interrupt_finishes_the_file_in_progress_and_exits_with_128_plus_the_signal(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name):
                photos = [self.make(f"{number.name}/{i}.jpg", big_jpeg()) for i in range(3)]
                result = run("strip", "--in-place", "-j", "1", *photos, env=attacked(signal_once=int(number)))
                self.assertEqual(result.returncode, 128 + number, result.stderr)
                self.assertIn("1 file stripped, 2 not started: interrupted", text(result.stderr))
                self.assertEqual(run("has-gps", photos[0]).stdout, b"no\n")
                self.assertEqual([p.read_bytes() == big_jpeg() for p in photos], [False, True, True])
                self.assert_left_alone(self.dir / number.name, ["0.jpg", "1.jpg", "2.jpg"])



README = Path(__file__).resolve().parents[2] / "README.md"


def readme_tool_section():
    return README.read_text().split("\n## Command-line tool\n", 1)[1].split("\n## ", 1)[0]


def readme_tool_examples():
    """The shell blocks of the README's command-line tool section, as printed."""
    return [block.split("\n```", 1)[0] for block in readme_tool_section().split("```sh\n")[1:]]


class InSituTests(ToolCase):
    def expected(self, source, mode):
        out = self.dir / ("expected-" + mode + "-" + Path(source).name)
        self.assertEqual(run("strip", "--mode", mode, "--exact", "-o", out, source).returncode, 0)
        return out.read_bytes()

    def test_writes_the_library_copy_into_the_same_inode_with_its_attributes(self):
        for mode in ("gps", "gps-device"):
            for source in JPEGS:
                path = self.copy(source, mode + "/" + source.name)
                os.chmod(path, 0o640)
                os.setxattr(path, "user.velmora", b"kept")
                os.utime(path, ns=(1_000_000_000, 2_000_000_000))
                before = os.stat(path)
                result = run("strip", "--mode", mode, "--in-place", "--in-situ", "--exact", "-P", path)
                self.assertEqual(result.returncode, 0, result.stderr)
                after = os.stat(path)
                self.assertEqual(path.read_bytes(), self.expected(source, mode), path)
                self.assertEqual((after.st_ino, after.st_mode, after.st_uid, after.st_mtime_ns),
                                 (before.st_ino, before.st_mode, before.st_uid, 2_000_000_000))
                self.assertEqual(os.getxattr(path, "user.velmora"), b"kept")

    def test_summary_counts_files_in_situ_and_by_copy(self):
        paths = [self.copy(CANON, "a.jpg"), self.copy(NIKON, "b.jpg"), self.copy(PNG_WITH_TEXT, "c.png")]
        result = run("strip", "--mode", "gps", "--in-place", "--in-situ", "--exact", *paths)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"3 files stripped (2 in situ, 1 by copy)", result.stderr)
        png_inode = os.stat(paths[2]).st_ino
        result = run("strip", "--mode", "all", "--in-place", "--in-situ", "--exact", *paths)
        self.assertIn(b"(0 in situ, 3 by copy)", result.stderr)
        self.assertNotEqual(os.stat(paths[2]).st_ino, png_inode)

    def test_needs_in_place_and_without_exact_takes_jpeg_by_the_engines_copy(self):
        path = self.copy(CANON, "a.jpg")
        for args in (["--mode", "gps", "--exact", "-o", self.dir / "x.jpg"],
                     ["--mode", "all", "--drop-orientation", "--in-place"]):
            result = run("strip", "--in-situ", *args, path)
            self.assertEqual(result.returncode, 2, args)
        self.assertEqual(path.read_bytes(), CANON.read_bytes())
        inode = os.stat(path).st_ino
        result = run("strip", "--mode", "gps", "--in-situ", "--in-place", path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotEqual(os.stat(path).st_ino, inode)
        expected = self.dir / "expected.jpg"
        self.assertEqual(run("strip", "--mode", "gps", "-o", expected, CANON).returncode, 0)
        self.assertEqual(path.read_bytes(), expected.read_bytes())

    def test_hard_links_only_with_force_and_then_under_every_name(self):
        path = self.copy(CANON, "a.jpg")
        other = self.dir / "b.jpg"
        os.link(path, other)
        result = run("strip", "--mode", "gps", "--in-place", "--in-situ", "--exact", path)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"hard links", result.stderr)
        self.assertEqual(other.read_bytes(), CANON.read_bytes())
        result = run("strip", "--mode", "gps", "--in-place", "--in-situ", "--exact", "--force", path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(other.read_bytes(), self.expected(CANON, "gps"))

    def test_a_file_changed_while_it_is_read_is_left_alone(self):
        path = self.copy(CANON, "a.jpg")
        env = dict(os.environ, LD_PRELOAD=os.environ["VELMORA_ATTACKER"], VELMORA_TOUCH_ON_PREAD=str(path))
        result = run("strip", "--mode", "gps", "--in-place", "--in-situ", "--exact", path, env=env)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"changed while it was read", result.stderr)
        self.assertEqual(path.read_bytes(), CANON.read_bytes())


PEERS = ("exiftool", "ffmpeg", "ppmpat", "pnmtopng", "pnmtotiff", "tifftopnm", "pngtopam", "cwebp", "dwebp",
         "heif-convert", "avifdec", "djxl")
# What exiftool names, by the kind of fact a mode removes.
POSITION_TAG = re.compile(r"GPS|Location|ISO6709", re.I)
DEVICE_TAG = re.compile(r"^(Make|Model|Software|Encoder|LensModel|CreatorTool|.*SerialNumber|Author|Artist)$")
# The pixels each decoder gives, as PAM or PNM on standard output.
DECODERS = {
    ".heic": "heif-convert {src} {dir}/decoded.png >/dev/null && pngtopam {dir}/decoded.png",
    ".avif": "avifdec {src} {dir}/decoded.png >/dev/null && pngtopam {dir}/decoded.png",
    ".jxl": "djxl {src} {dir}/decoded.png >/dev/null 2>&1 && pngtopam {dir}/decoded.png",
    ".webp": "dwebp -quiet {src} -pam -o -",
    ".tif": "tifftopnm -quiet {src}",
}


def exiftool_leaks(path, mode):
    """What exiftool (-a -G1 -n -ee) still finds in `path` that `mode` removes."""
    out = subprocess.run(["exiftool", "-a", "-G1", "-n", "-ee", "-s", "-q", "-q", path], stdout=subprocess.PIPE,
                         timeout=TIMEOUT).stdout.decode("utf-8", "replace")
    left = []
    for line in out.splitlines():
        m = re.match(r"\[([^\]]+)\]\s+(\S+)\s*:\s?(.*)$", line)
        if not m or m.group(1) in ("System", "File", "ExifTool"):
            continue
        group, name, value = m.groups()
        position = (POSITION_TAG.search(name) and not name.startswith("Handler")) or (
            name == "Text" and POSITION_TAG.search(value))
        if position or (mode != "gps" and DEVICE_TAG.match(name)):
            left.append(f"{group}:{name}={value}")
    return left


def pictures(path, work):
    """What the format's own decoder gives: pixels, or every picture and sound frame's checksum."""
    if path.suffix in DECODERS:
        command = DECODERS[path.suffix].format(src=shlex.quote(str(path)), dir=shlex.quote(str(work)))
        out = subprocess.run(["bash", "-c", command], stdout=subprocess.PIPE, timeout=TIMEOUT)
        assert out.returncode == 0 and out.stdout, f"{path}: the decoder failed"
        return out.stdout
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-map", "0:a?", "-c", "copy", "-f",
                          "framemd5", "-"], stdout=subprocess.PIPE, timeout=TIMEOUT)
    assert out.returncode == 0 and out.stdout, f"{path}: ffmpeg failed"
    return out.stdout


@unittest.skipUnless(all(shutil.which(p) for p in PEERS), "needs exiftool, ffmpeg and the formats' tools "
                     "(scripts/install-deps.sh --tests installs them)")
class InSituFormatsTests(ToolCase):
    """strip --in-situ over every format the engine scrubs besides JPEG and PNG, judged by readers not ours."""

    def photo(self, suffix, xmp=True):
        """A small gradient in the format, with a position, a make and a model (and XMP ones)."""
        work = self.dir / "made"
        work.mkdir(exist_ok=True)
        ppm = work / "gradient.ppm"
        ppm.write_bytes(subprocess.run(["ppmpat", "-g2", "24", "16"], stdout=subprocess.PIPE, check=True,
                                       stderr=subprocess.DEVNULL).stdout)
        path = work / ("photo" + ("-xmp" if xmp else "") + suffix)
        if suffix == ".tif":
            path.write_bytes(subprocess.run(["pnmtotiff", ppm], stdout=subprocess.PIPE, check=True,
                                            stderr=subprocess.DEVNULL).stdout)
        else:
            png = work / "gradient.png"
            png.write_bytes(subprocess.run(["pnmtopng", ppm], stdout=subprocess.PIPE, check=True,
                                           stderr=subprocess.DEVNULL).stdout)
            subprocess.run(["cwebp", "-quiet", "-lossless", png, "-o", path], check=True)
        tags = ["-GPSLatitude=51.5", "-GPSLatitudeRef=N", "-GPSLongitude=0.12", "-GPSLongitudeRef=W",
                "-Make=VelmoraCam", "-Model=Velmora One"]
        if xmp:
            tags += ["-XMP:GPSLatitude=51.5", "-XMP:GPSLongitude=0.12"]
        subprocess.run(["exiftool", "-q", "-q", "-overwrite_original", *tags, path], check=True)
        return path

    def test_every_format_in_every_mode_is_changed_in_its_inode_or_left_byte_for_byte(self):
        boxes, videos = DATA / "boxes", DATA / "video"
        heic, avif, jxl = boxes / "generated_gps.heic", boxes / "generated_gps.avif", boxes / "generated_gps.jxl"
        tiff, webp, webp_xmp = self.photo(".tif", xmp=False), self.photo(".webp", xmp=False), self.photo(".webp")
        gpmd, keys = videos / "gpmd_gps.mov", videos / "keys_userdata_xmp_gps.mov"
        fragmented, subtitle = videos / "gpmd_fragmented_gps.mov", videos / "subtitle_gps.mp4"
        # Whether the copy keeps the length under all, gps and gps-device.
        table = [
            (heic, (True, True, True)), (avif, (True, True, True)), (jxl, (False, False, False)),
            (tiff, (True, True, True)), (webp, (False, True, True)), (webp_xmp, (False, False, False)),
            (gpmd, (True, True, True)), (keys, (True, True, True)), (fragmented, (True, True, True)),
            (subtitle, (True, True, True)),
        ]
        for source, kept in table:
            for mode, in_situ in zip(("all", "gps", "gps-device"), kept):
                with self.subTest(file=source.name, mode=mode):
                    self.assertNotEqual(exiftool_leaks(source, mode), [], "the fixture holds nothing to remove")
                    path = self.copy(source, f"{mode}/{source.name}")
                    before = os.stat(path)
                    result = run("strip", "--mode", mode, "--in-place", "--in-situ", path)
                    if not in_situ:
                        self.assertEqual(result.returncode, 1, result.stderr)
                        self.assertIn("would not keep its length", text(result.stderr))
                        self.assertIn("left as it was", text(result.stderr))
                        self.assertEqual(path.read_bytes(), source.read_bytes())
                        self.assertEqual(os.stat(path).st_mtime_ns, before.st_mtime_ns)
                        continue
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(os.stat(path).st_ino, before.st_ino)
                    # The same bytes as the copy --in-place writes.
                    copy = self.dir / f"{mode}/copy-{source.name}"
                    self.assertEqual(run("strip", "--mode", mode, "-o", copy, source).returncode, 0)
                    self.assertTrue(path.read_bytes() == copy.read_bytes())
                    self.assertEqual(exiftool_leaks(path, mode), [])
                    self.assertEqual(pictures(path, self.dir), pictures(source, self.dir))

    def test_a_file_changed_while_read_or_that_cannot_be_written_keeps_every_byte(self):
        attacker = os.environ["VELMORA_ATTACKER"]
        for source in (DATA / "boxes" / "generated_gps.heic", self.photo(".tif"), DATA / "video" / "gpmd_gps.mov"):
            for attack, said in (("VELMORA_TOUCH_ON_PREAD", "changed while it was read; nothing written"),
                                 ("VELMORA_PWRITE_ERRNO", "No space left on device; nothing was written")):
                with self.subTest(file=source.name, attack=attack):
                    path = self.copy(source, f"{attack}/{source.name}")
                    value = str(path) if attack == "VELMORA_TOUCH_ON_PREAD" else str(errno.ENOSPC)
                    env = dict(os.environ, LD_PRELOAD=attacker, **{attack: value})
                    result = run("strip", "--mode", "gps", "--in-place", "--in-situ", path, env=env)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(said, text(result.stderr))
                    self.assertEqual(path.read_bytes(), source.read_bytes())

    def test_a_folder_mixes_in_situ_photos_with_jpeg_copies_and_a_declined_file_fails_the_run(self):
        jxl = self.copy(DATA / "boxes" / "generated_gps.jxl", "photos/a.jxl")
        heic = self.copy(DATA / "boxes" / "generated_gps.heic", "photos/b.heic")
        video = self.copy(DATA / "video" / "gpmd_gps.mov", "photos/c.mov")
        jpeg = self.copy(CANON, "photos/d.jpg")
        inodes = {p: os.stat(p).st_ino for p in (heic, video, jpeg)}
        result = run("strip", "--mode", "gps", "--in-place", "--in-situ", "-r", self.dir / "photos")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("(2 in situ, 1 by copy)", text(result.stderr))
        self.assertIn("a.jxl: its copy under --mode gps would not keep its length", text(result.stderr))
        self.assertEqual(jxl.read_bytes(), (DATA / "boxes" / "generated_gps.jxl").read_bytes())
        self.assertEqual([os.stat(p).st_ino == i for p, i in inodes.items()], [True, True, False])
        self.assertEqual(exiftool_leaks(jpeg, "gps"), [])
        # With --exact the library's copy is for JPEG and PNG alone: the others are left out.
        again = self.copy(DATA / "boxes" / "generated_gps.heic", "exact/b.heic")
        result = run("strip", "--mode", "gps", "--exact", "--in-place", "--in-situ", "-r", self.dir / "exact")
        self.assertEqual(again.read_bytes(), (DATA / "boxes" / "generated_gps.heic").read_bytes())
        self.assertIn("skipped", text(result.stderr))


class ReadmeTests(ToolCase):
    """The README's examples, run as printed over a folder of photos."""

    def setUp(self):
        super().setUp()
        for source in JPEGS + PNGS:
            self.copy(source, f"photos/{source.name}")
        self.make("photos/turned.jpg", exif_jpeg(make=b"Canon", orientation=6, gps=(48.8584, 2.2945)))
        self.make("photos/gps-section-without-position.jpg", exif_jpeg(make=b"Nikon", gps=()))
        self.make("photos/latin1-make.jpg", exif_jpeg(make=b"Caf\xe9"))
        self.make("photos/signed-rationals.jpg", signed_gps_jpeg(48.8584, 2.2945))
        self.make("photos/sub/line\nbreak.jpg", exif_jpeg(gps=(1.5, 2.5)))
        self.env = dict(os.environ, PATH=f"{Path(TOOL).parent}{os.pathsep}{os.environ['PATH']}")

    def run_block(self, block):
        return subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=self.dir, env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)

    def test_every_example_runs_as_printed(self):
        blocks = readme_tool_examples()
        self.assertGreaterEqual(len(blocks), 4)
        for block in blocks:
            with self.subTest(block=block.splitlines()[-1]):
                result = self.run_block(block)
                self.assertEqual(result.returncode, 0, text(result.stderr))
        self.assertEqual(run("has-gps", "-l", "-r", self.dir / "photos").stdout, b"")
        self.assertTrue((self.dir / "from-a-pipe.jpg").stat().st_size > 0)

    def test_the_jq_example_selects_only_files_with_a_decoded_position(self):
        (block,) = [b for b in readme_tool_examples() if "read -r photos | jq" in b]
        result = self.run_block(block)
        self.assertEqual(result.returncode, 0, text(result.stderr))
        photos = self.dir / "photos"
        with_position = ["apple_iphone_xr_tiny_gps.jpg", "canon_eos_600d_gps_mm.jpg",
                         "fujifilm_finepix_s1pro_gps_west.jpg", "nikon_d3100_gps.jpg", "sub/line\nbreak.jpg",
                         "turned.jpg"]
        self.assertEqual(text(result.stdout), "".join(f"photos/{name}\n" for name in with_position))
        self.assertIn("gps-section-without-position.jpg", text(run("has-gps", "-l", "-r", photos).stdout))
        signed = json.loads(run("read", photos / "signed-rationals.jpg").stdout)["result"]
        self.assertEqual((signed["gps_lat"], signed["gps_lon"]), (0.0, 0.0))

    def test_the_synopsis_names_every_command_and_strip_alone_more_than_once(self):
        synopsis = readme_tool_section().split("```text\n", 1)[1].split("\n```", 1)[0]
        named = [line.split()[1] for line in synopsis.splitlines()]
        listed = text(run("--help").stdout).split("Subcommands:\n", 1)[1].split("\n\n", 1)[0]
        commands = [line.split()[0] for line in listed.splitlines() if line.startswith("  ") and line.split()]
        self.assertEqual(sorted(set(named)), sorted(commands))
        self.assertEqual([c for c in named if c != "strip"], sorted(set(named) - {"strip"}, key=named.index))

    def test_the_has_gps_json_failure_is_printed_as_the_readme_quotes_it(self):
        result = run("has-gps", "--json", self.dir / "missing.jpg")
        self.assertEqual(result.returncode, 2)
        line = json.loads(result.stdout)
        quoted = '"result":' + json.dumps(line["result"], separators=(",", ":"))
        self.assertIn(quoted, readme_tool_section())

    def test_the_check_example_finds_the_positions_read_reports_as_zero(self):
        (block,) = [b for b in readme_tool_examples() if "findings.jsonl" in b]
        result = self.run_block(block)
        self.assertEqual(result.returncode, 0, text(result.stderr))
        with_position = {"apple_iphone_xr_tiny_gps.jpg", "canon_eos_600d_gps_mm.jpg",
                         "fujifilm_finepix_s1pro_gps_west.jpg", "nikon_d3100_gps.jpg", "sub/line\nbreak.jpg",
                         "turned.jpg", "signed-rationals.jpg", "gps-section-without-position.jpg"}
        found = {line.removeprefix("photos/") for line in text(result.stdout).splitlines(keepends=False)}
        self.assertEqual(found, {name for name in with_position if "\n" not in name} | {"sub/line", "break.jpg"})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
