#!/usr/bin/env python3
"""The tool's privacy strip and its check, driven from outside.

CTest runs one TestCase class per test: privacy_test.py CheckTests. The tool,
the sample photos and the corpus come from VELMORA_TOOL, VELMORA_TEST_DATA and
VELMORA_CORPUS. exiftool, djpeg and pngtopam serve as oracles.
"""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

TOOL = os.environ["VELMORA_TOOL"]
DATA = Path(os.environ["VELMORA_TEST_DATA"])
CORPUS = Path(os.environ.get("VELMORA_CORPUS", "/nonexistent"))
TIMEOUT = 600
MODES = ["all", "gps", "gps-device"]
# What the check calls the facts that each mode removes.
REMOVED_KINDS = {
    "gps": {"position", "place", "unchecked"},
    "gps-device": {"position", "place", "unchecked", "device", "serial", "vendor"},
    "all": {"position", "place", "unchecked", "device", "serial", "vendor"},
}
# Bytes after an image that the check cannot read: gps keeps them and names
# them on stderr, the other modes leave them out.
KEPT_UNREAD = {"gps": re.compile(r"(^|\.)trailer$")}
PLACE_TAG = re.compile(r"gps|latitude|longitude|location|city|country|province|sublocation|worldregion", re.I)
SERIAL_TAG = re.compile(r"serial|ownername", re.I)
# Tags whose names sound like a place or an owner but name someone else's:
# the creator's and licensor's contact address, the copyright owner, a
# collection's catalogue country. The time-zone cities are the camera's clock
# settings inside the maker note, which gps keeps whole.
NOT_THE_PHOTO = re.compile(r"^(Creator|Licensor)|CopyrightOwner|ARTstor", re.I)
KEPT_BY_GPS = re.compile(r"^(TimeZoneCity|HometownCity|DestinationCity|WorldTimeLocation)$")
# Derived tags, and ICC profiles (whose "Chromaticity" is no city).
IGNORED_GROUPS = {"ExifTool", "System", "File", "Composite"}
ICC_ID = b"ICC_PROFILE\0"


def removed(finding, mode):
    """Whether a check of a copy made in `mode` should no longer find it."""
    kept = KEPT_UNREAD.get(mode)
    if finding["what"] == "unchecked" and kept is not None and kept.search(finding["where"]):
        return False
    return finding["what"] in REMOVED_KINDS[mode]


def run(*args, **kwargs):
    command = [TOOL] + [os.fsencode(a) for a in args]
    return subprocess.run(command, capture_output=True, timeout=TIMEOUT, **kwargs)


def check_lines(paths):
    out = run("check", "-q", *paths)
    return {Path(d["path"]).name: d for d in map(json.loads, out.stdout.splitlines())}, out.returncode


def exiftool(paths):
    out = subprocess.run(["exiftool", "-a", "-G1", "-n", "-j", *map(str, paths)], capture_output=True,
                         timeout=TIMEOUT)
    return {Path(d["SourceFile"]).name: d for d in json.loads(out.stdout or b"[]")}


def leaked_tags(tags, mode):
    hits = []
    for key in tags:
        group, _, name = key.partition(":")
        if not name or group in IGNORED_GROUPS or group.startswith("ICC") or NOT_THE_PHOTO.search(name):
            continue
        if mode == "gps" and KEPT_BY_GPS.search(name):
            continue
        if PLACE_TAG.search(name) or (mode != "gps" and SERIAL_TAG.search(name)):
            hits.append(key)
    return hits


def displayed_orientation(tags):
    """Viewers take a missing or invalid Orientation as 1."""
    value = tags.get("IFD0:Orientation", 1)
    return value if value in range(1, 9) else 1


def jpeg_segments(data):
    """(code, payload) of the main image's segments before the scan."""
    at = 2
    while at + 4 <= len(data) and data[at] == 0xFF and data[at + 1] not in (0xDA, 0xD9):
        if 0xD0 <= data[at + 1] <= 0xD7 or data[at + 1] in (0, 1):
            at += 2
            continue
        (length,) = struct.unpack(">H", data[at + 2 : at + 4])
        yield data[at + 1], data[at + 4 : at + 2 + length]
        at += 2 + length


def icc_profile(path):
    data = path.read_bytes()
    if data.startswith(b"\xff\xd8"):
        return b"".join(p[14:] for code, p in jpeg_segments(data) if code == 0xE2 and p.startswith(ICC_ID))
    at, profile = 8, b""
    while at + 12 <= len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        if data[at + 4 : at + 8] == b"iCCP":
            profile += data[at + 8 : at + 8 + length]
        at += length + 12
    return profile


def pixels(path):
    decoder = ["djpeg"] if path.read_bytes()[:2] == b"\xff\xd8" else ["pngtopam"]
    out = subprocess.run(decoder + [str(path)], capture_output=True, timeout=TIMEOUT)
    return out.returncode, out.stdout


class ToolCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()


class CheckTests(ToolCase):
    def test_one_json_line_per_file_and_exit_status_as_a_gate(self):
        canon = DATA / "canon_eos_600d_gps_mm.jpg"
        hopper = DATA / "no_exif_hopper.jpg"
        lines, status = check_lines([canon, hopper])
        self.assertEqual(status, 1)
        self.assertEqual(lines["no_exif_hopper.jpg"]["found"], [])
        found = {(f["where"], f["what"]) for f in lines[canon.name]["found"]}
        for fact in [("exif.gps", "position"), ("exif.make", "device"), ("xmp:photoshop:State", "place"),
                     ("iptc.country", "place"), ("exif.exif.body_serial_number", "serial")]:
            self.assertIn(fact, found)
        self.assertEqual(check_lines([hopper])[1], 0)

    def test_walks_directories_and_reports_unreadable_files(self):
        (self.dir / "sub").mkdir()
        (self.dir / "sub" / "a.jpg").write_bytes((DATA / "nikon_d3100_gps.jpg").read_bytes())
        (self.dir / "sub" / "notes.txt").write_bytes(b"not a photo")
        (self.dir / "sub" / "b.gif").write_bytes(b"GIF89a\x01\0\x01\0\0\0\0;")
        # What a walk cannot read is listed as unverified, never skipped as clean.
        out = run("check", "-q", "-r", self.dir)
        lines = [json.loads(line) for line in out.stdout.splitlines()]
        self.assertEqual([line["path"] for line in lines],
                         [str(self.dir / "sub" / name) for name in ("a.jpg", "b.gif", "notes.txt")])
        self.assertEqual([("unverified" in line) for line in lines], [False, True, True])
        self.assertEqual(out.returncode, 1)
        hopper_only = self.dir / "roll"
        hopper_only.mkdir()
        (hopper_only / "a.jpg").write_bytes((DATA / "no_exif_hopper.jpg").read_bytes())
        (hopper_only / "b.gif").write_bytes((self.dir / "sub" / "b.gif").read_bytes())
        self.assertEqual(run("check", "-q", "-r", hopper_only).returncode, 3)
        # Limited to the formats it reads, the walk skips the others.
        only = run("check", "-q", "-r", "--only", "jpeg,png", hopper_only)
        self.assertEqual(([json.loads(line)["path"] for line in only.stdout.splitlines()], only.returncode),
                         ([str(hopper_only / "a.jpg")], 0))
        cut = self.dir / "cut.jpg"
        cut.write_bytes(b"\xff\xd8\xff\xe1\x10\x00Ex")
        out = run("check", "-q", cut)
        self.assertEqual((out.returncode, json.loads(out.stdout)["path"]), (2, str(cut)))
        self.assertIn("error", json.loads(out.stdout))

    def test_each_command_names_the_cause_as_read_does_and_a_broken_second_image_by_its_own_name(self):
        mpo = (DATA / "privacy" / "nintendo_3ds_second_image.mpo").read_bytes()
        second = mpo.find(b"\xff\xd8\xff\xe1", 2)  # the image the index names, after the main one
        self.assertGreater(second, 0)
        broken = bytearray(mpo)
        broken[second + 4:second + 6] = b"\xff\xf0"  # its first segment runs past its end
        (self.dir / "second_broken.jpg").write_bytes(broken)
        (self.dir / "empty.jpg").write_bytes(b"")
        (self.dir / "big.jpg").write_bytes(b"\xff\xd8")
        os.truncate(self.dir / "big.jpg", (64 << 20) + 1)
        (self.dir / "folder").mkdir()
        mpf_copy = "an image the multi-picture index names is damaged, the copy broke off"
        mpf_check = "an image the multi-picture index names cannot be walked"
        # (file, standard input, command) -> (message after the path, exit status, the JSON error or None)
        cases = [
            ("second_broken.jpg", None, ["strip", "-o", self.dir / "copy.jpg"], mpf_copy, 1, None),
            ("second_broken.jpg", None, ["strip", "-n"], mpf_copy, 1, None),
            ("second_broken.jpg", None, ["check"], mpf_check, 2, mpf_check),
            ("missing.jpg", None, ["check"], "No such file or directory", 2, "No such file or directory"),
            ("missing.jpg", None, ["read"], "No such file or directory", 1, None),
            ("empty.jpg", None, ["check"], "empty file", 2, "empty file"),
            ("empty.jpg", None, ["read"], "empty file", 1, None),
            ("big.jpg", None, ["check"], "larger than 64 MiB", 2, "larger than 64 MiB"),
            ("folder", None, ["check"], "is a directory; -r walks it", 2, None),
            ("folder", None, ["read"], "is a directory; -r walks it", 1, None),
            ("-", b"", ["check"], "empty file", 2, "empty file"),
            ("-", b"", ["read"], "empty file", 1, None),
        ]
        for name, stdin, command, message, status, error in cases:
            with self.subTest(name=name, command=command[0], args=command[1:]):
                path = name if name == "-" else self.dir / name
                out = run(*command, "-q", path, input=stdin or b"")
                self.assertEqual(out.returncode, status, out.stderr)
                self.assertEqual(out.stderr.decode().splitlines()[0], f"velmora-exif: {path}: {message}")
                if error is not None:
                    self.assertEqual(json.loads(out.stdout)["error"], error)
                self.assertFalse((self.dir / "copy.jpg").exists())

    def test_read_has_gps_and_check_answer_for_the_other_formats_as_exiftool_reads_them(self):
        photos = sorted([*(DATA / "boxes").glob("generated_gps*"), DATA / "video" / "keys_userdata_xmp_gps.mov"])
        self.assertTrue(photos)
        said = subprocess.run(["exiftool", "-n", "-j", "-Make", "-GPSLatitude", "-GPSLongitude", *map(str, photos)],
                              capture_output=True, timeout=TIMEOUT)
        tags = {Path(d["SourceFile"]).name: d for d in json.loads(said.stdout)}
        for photo in photos:
            with self.subTest(photo=photo.name):
                expected = tags[photo.name]
                if photo.name.endswith("_brob.jxl") and "Make" not in expected:
                    # exiftool reads brotli-compressed boxes only with a Perl module Debian lacks: the
                    # file holds its plain twin's EXIF, compressed.
                    expected = tags[photo.name.replace("_brob", "")]
                read = run("read", "--raw", photo)
                self.assertEqual(read.returncode, 0, read.stderr)
                report = json.loads(read.stdout)
                self.assertEqual(report.get("make"), expected.get("Make"))
                for ours, theirs in (("gps_lat", "GPSLatitude"), ("gps_lon", "GPSLongitude")):
                    self.assertAlmostEqual(report.get(ours, 0), expected.get(theirs, 0), places=6)
                located = "GPSLatitude" in expected
                self.assertEqual(run("has-gps", photo).stdout, b"yes\n" if located else b"no\n")
                if located:
                    lines, status = check_lines([photo])
                    self.assertEqual(status, 1)
                    self.assertIn("position", {f["what"] for f in lines[photo.name]["found"]})


class PrivateStripTests(ToolCase):
    def test_a_walk_copies_the_other_formats_clean_and_names_what_it_cannot_read(self):
        tree = self.dir / "roll"
        tree.mkdir()
        photos = sorted([*(DATA / "boxes").glob("generated_gps*"), *(DATA / "video").glob("*.mp4"),
                         *(DATA / "video").glob("*.mov")], key=lambda p: p.name)
        self.assertTrue(photos)
        for photo in photos:
            (tree / photo.name).write_bytes(photo.read_bytes())
        (tree / "notes.gif").write_bytes(b"GIF89a" + bytes(32))
        for mode in MODES:
            with self.subTest(mode=mode):
                out = self.dir / ("out-" + mode)
                done = run("strip", "-r", "--mode", mode, "--output-dir", out, tree)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(b"skipped (not a photo format velmora-exif reads)", done.stderr)
                copies = sorted((out / "roll").iterdir())
                self.assertEqual([c.name for c in copies], [p.name for p in photos])
                for name, tags in exiftool(copies).items():
                    self.assertEqual(leaked_tags(tags, mode), [], name)

    def test_metadata_segments_behind_the_scan_are_judged_as_before_it(self):
        # Decoders skip an APPn behind the first scan, but exiftool -ee reads
        # it there, behind a fill byte or a stray SOI too: an IPTC city or an
        # XMP position moved behind the scan must go as it would before it,
        # and stray bytes behind it must not join what stays into a marker.
        base = self.dir / "base.jpg"
        subprocess.run(["exiftool", "-q", "-o", str(base), "-IPTC:City=Berlin", "-XMP-exif:GPSLatitude=52.52",
                        "-XMP-exif:GPSLatitudeRef=N", "-XMP-photoshop:City=Berlin", str(DATA / "no_exif_hopper.jpg")],
                       check=True, timeout=TIMEOUT)
        data = base.read_bytes()
        shapes = {
            "alone": (b"", b""),
            "behind a fill byte, stray bytes after": (b"\xff", b"\xe1\x00\x10stray"),
            "behind a stray SOI": (b"\xff\xd8", b""),
        }
        for moved in (0xED, 0xE1):
            for shape, (before, after) in shapes.items():
                with self.subTest(segment=hex(moved), shape=shape):
                    at, head, held = 2, bytearray(data[:2]), b""
                    while data[at + 1] != 0xDA:
                        (length,) = struct.unpack(">H", data[at + 2 : at + 4])
                        piece = data[at : at + 2 + length]
                        if data[at + 1] == moved:
                            held += piece
                        else:
                            head += piece
                        at += 2 + length
                    self.assertTrue(held)
                    source = self.dir / "moved.jpg"
                    source.write_bytes(bytes(head) + data[at:-2] + before + held + after + b"\xff\xd9")
                    found = subprocess.run(["exiftool", "-a", "-G1", "-n", "-ee", "-j", str(source)],
                                           capture_output=True, timeout=TIMEOUT)
                    self.assertTrue(leaked_tags(json.loads(found.stdout)[0], "gps"), "the fixture hides nothing")
                    self.assertEqual(run("check", "-q", source).returncode, 1)
                    for mode in MODES:
                        copy = self.dir / "copy-{}.jpg".format(mode)
                        copy.unlink(missing_ok=True)
                        done = run("strip", "--mode", mode, "-o", copy, source)
                        self.assertEqual(done.returncode, 0, done.stderr)
                        found = subprocess.run(["exiftool", "-a", "-G1", "-n", "-ee", "-j", str(copy)],
                                               capture_output=True, timeout=TIMEOUT)
                        self.assertEqual(leaked_tags(json.loads(found.stdout)[0], mode), [], mode)
                        self.assertEqual(run("check", "-q", copy).returncode, 0, mode)
                        if not before.startswith(b"\xff\xd8"):
                            self.assertEqual(pixels(copy)[1], pixels(source)[1], mode)

    def test_a_photo_above_64_mib_is_read_tested_and_stripped_in_bounded_steps(self):
        photo = self.dir / "large.jpg"
        with open(photo, "wb") as f:
            f.write((DATA / "nikon_d3100_gps.jpg").read_bytes())
            f.truncate(70 << 20)  # a trailer of zeros past the image's end, sparse on disk
        self.assertIn(b'"gps_lat"', run("read", photo).stdout)
        self.assertEqual(run("has-gps", photo).stdout, b"yes\n")
        copy = self.dir / "copy.jpg"
        done = run("strip", "--mode", "gps", "-o", copy, photo)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(leaked_tags(exiftool([copy])["copy.jpg"], "gps"), [])
        self.assertEqual(pixels(copy), pixels(photo))

    def test_a_packet_that_does_not_parse_goes_and_the_run_says_so(self):
        packet = b"http://ns.adobe.com/xap/1.0/\0<x:xmpmeta><rdf:RDF exif:GPSLatitude='51'"
        source = self.dir / "broken.jpg"
        source.write_bytes(b"\xff\xd8\xff\xe1" + struct.pack(">H", len(packet) + 2) + packet + b"\xff\xd9")
        out = run("strip", "--mode", "gps", "--output-dir", self.dir / "out", source)
        self.assertEqual(out.returncode, 0)
        self.assertIn(b"broken.jpg: XMP packet could not be parsed: removed whole", out.stderr)
        self.assertEqual((self.dir / "out" / "broken.jpg").read_bytes(), b"\xff\xd8\xff\xd9")

    def test_exact_writes_what_the_library_writes(self):
        # In place, --exact gives the library's copy: EXIF only, the same
        # length under gps, with the XMP and IPTC places still there.
        canon = DATA / "canon_eos_600d_gps_mm.jpg"
        for mode in MODES:
            with self.subTest(mode=mode):
                exact = self.dir / "exact.jpg"
                exact.write_bytes(canon.read_bytes())
                self.assertEqual(run("strip", "--exact", "--mode", mode, "--in-place", exact).returncode, 0)
                private = self.dir / "private.jpg"
                private.write_bytes(canon.read_bytes())
                self.assertEqual(run("strip", "--mode", mode, "--in-place", private).returncode, 0)
                places = {f["where"] for f in check_lines([exact])[0]["exact.jpg"]["found"]}
                self.assertIn("xmp:photoshop:State", places)
                self.assertEqual(check_lines([private])[0]["private.jpg"]["found"] == [], mode != "gps")
                if mode != "all":
                    self.assertEqual(exact.stat().st_size, canon.stat().st_size)

    def test_dry_run_names_the_places_that_the_copy_empties(self):
        sources = [DATA / "canon_eos_600d_gps_mm.jpg", DATA / "privacy" / "nokia_n70_iptc_city.jpg",
                   DATA / "privacy" / "nintendo_3ds_second_image.mpo"]
        for mode in MODES:
            with self.subTest(mode=mode):
                dry = run("strip", "--dry-run", "--mode", mode, "--output-dir", self.dir / "dry", *sources)
                self.assertEqual(dry.returncode, 0, dry.stderr)
                self.assertFalse((self.dir / "dry").exists())
                said = {}
                for line in dry.stdout.decode().splitlines():
                    path, _, rest = line.partition(": ")
                    said[Path(path).name] = set(rest.removeprefix("would lose ").split(", ")) \
                        if rest.startswith("would lose ") else set()
                out = self.dir / mode
                run("strip", "--mode", mode, "--output-dir", out, *sources)
                before, _ = check_lines(sources)
                after, _ = check_lines([out / s.name for s in sources])
                for s in sources:
                    gone = {f["where"] for f in before[s.name]["found"]} - \
                        {f["where"] for f in after[s.name]["found"]}
                    self.assertEqual(said[s.name], gone, s.name)

    def test_drop_orientation_leaves_no_exif_at_all(self):
        # An EXIF segment with Orientation 6 and a Make.
        tiff = (b"MM\0\x2a\0\0\0\x08\0\x02" + b"\x01\x0f\0\x02\0\0\0\x04ACME" + b"\x01\x12\0\x03\0\0\0\x01\0\x06\0\0"
                + b"\0\0\0\0")
        payload = b"Exif\0\0" + tiff
        source = self.dir / "turned.jpg"
        source.write_bytes(b"\xff\xd8\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload + b"\xff\xd9")
        run("strip", "--output-dir", self.dir / "kept", source)
        run("strip", "--drop-orientation", "--output-dir", self.dir / "dropped", source)
        kept = list(jpeg_segments((self.dir / "kept" / "turned.jpg").read_bytes()))
        self.assertEqual(len(kept), 1)
        self.assertNotIn(b"ACME", kept[0][1])
        self.assertIn(b"\x01\x12\0\x03\0\0\0\x01\0\x06", kept[0][1])
        self.assertEqual((self.dir / "dropped" / "turned.jpg").read_bytes(), b"\xff\xd8\xff\xd9")


class RealFileTests(ToolCase):
    REAL = DATA / "privacy"

    def test_each_mode_clears_what_it_names_in_real_files(self):
        cases = [("nokia_n70_iptc_city.jpg", "iptc.city"), ("nintendo_3ds_second_image.mpo", "mpf.image2.exif.make")]
        for name, where in cases:
            source = self.REAL / name
            self.assertIn(where, {f["where"] for f in check_lines([source])[0][name]["found"]})
            for mode in MODES:
                with self.subTest(file=name, mode=mode):
                    out = self.dir / mode
                    self.assertEqual(run("strip", "--mode", mode, "--output-dir", out, source).returncode, 0)
                    copy = out / name
                    found = check_lines([copy])[0][name]["found"]
                    self.assertEqual([f["where"] for f in found if f["what"] in REMOVED_KINDS[mode]], [])
                    self.assertEqual(pixels(copy), pixels(source))

    def test_the_second_image_of_a_multi_picture_copy_is_where_its_index_says(self):
        source = self.REAL / "nintendo_3ds_second_image.mpo"
        for mode in MODES:
            with self.subTest(mode=mode):
                out = self.dir / mode
                run("strip", "--mode", mode, "--output-dir", out, source)
                second = subprocess.run(["exiftool", "-b", "-MPImage2", str(out / source.name)], capture_output=True)
                original = subprocess.run(["exiftool", "-b", "-MPImage2", str(source)], capture_output=True)
                self.assertTrue(second.stdout.startswith(b"\xff\xd8"))
                decoded = subprocess.run(["djpeg"], input=second.stdout, capture_output=True)
                expected = subprocess.run(["djpeg"], input=original.stdout, capture_output=True)
                self.assertEqual((decoded.returncode, decoded.stdout), (0, expected.stdout))
                if mode != "gps":  # its EXIF has no position, only the camera's name
                    self.assertFalse(b"Nintendo" in second.stdout, "the second image keeps its make")


class CorpusTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not (CORPUS / "MANIFEST.tsv").exists():
            raise unittest.SkipTest(f"no corpus at {CORPUS}")
        cls.tmp = tempfile.TemporaryDirectory()
        root = Path(cls.tmp.name)
        cls.sources = sorted((CORPUS / "jpeg").iterdir()) + sorted((CORPUS / "png").iterdir())
        cls.source_tags = exiftool(cls.sources)
        cls.copies, cls.checks, cls.tags = {}, {}, {}
        for mode in MODES:
            out = root / mode
            result = run("strip", "-q", "--mode", mode, "--output-dir", out, *cls.sources)
            cls.copies[mode] = (result, out)
            cls.checks[mode] = check_lines(sorted(out.iterdir()))[0]
            cls.tags[mode] = exiftool(sorted(out.iterdir()))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_every_file_is_stripped_that_the_library_strips(self):
        for mode in MODES:
            out = self.copies[mode][1]
            missing = sorted({p.name for p in self.sources} - {p.name for p in out.iterdir()})
            with tempfile.TemporaryDirectory() as tmp:
                for name in missing:
                    source = next(p for p in self.sources if p.name == name)
                    exact = run("strip", "-q", "--exact", "--mode", mode, "--output-dir", tmp, source)
                    self.assertEqual(exact.returncode, 1, f"{mode} {name}: the library strips it, the tool did not")

    def test_check_finds_nothing_the_mode_removes(self):
        for mode in MODES:
            for name, line in self.checks[mode].items():
                left = [f["where"] for f in line["found"] if removed(f, mode)]
                self.assertEqual(left, [], f"{mode} {name}")

    def test_exiftool_finds_no_position_place_or_serial(self):
        for mode in MODES:
            for name, tags in self.tags[mode].items():
                self.assertEqual(leaked_tags(tags, mode), [], f"{mode} {name}")

    def test_pixels_icc_profile_and_orientation_stay(self):
        for source in self.sources:
            decoded = pixels(source)
            profile = icc_profile(source)
            orientation = displayed_orientation(self.source_tags[source.name])
            for mode in MODES:
                copy = self.copies[mode][1] / source.name
                if not copy.exists():
                    continue  # neither the library nor the tool could copy it
                with self.subTest(mode=mode, file=source.name):
                    self.assertEqual(pixels(copy), decoded)
                    self.assertEqual(icc_profile(copy), profile)
                    self.assertEqual(displayed_orientation(self.tags[mode][source.name]), orientation)

    def test_malformed_files_get_a_defined_result(self):
        with tempfile.TemporaryDirectory() as tmp:
            for source in sorted((CORPUS / "malformed").iterdir()):
                for mode in MODES:
                    out = Path(tmp) / mode
                    result = run("strip", "-q", "--mode", mode, "--output-dir", out, source)
                    self.assertIn(result.returncode, (0, 1), f"{mode} {source.name}: {result.stderr}")
                    copy = out / source.name
                    self.assertEqual(copy.exists(), result.returncode == 0, f"{mode} {source.name}")
                    if copy.exists():
                        found = check_lines([copy])[0][source.name]
                        left = [f["where"] for f in found.get("found", []) if removed(f, mode)]
                        self.assertEqual(left, [], f"{mode} {source.name}")
                check = run("check", "-q", source)
                self.assertIn(check.returncode, (0, 1, 2, 3), source.name)


class InSituCorpusTests(unittest.TestCase):
    """strip --in-situ over the corpus's photos of other formats and its videos: each file either holds
    byte for byte the copy --in-place writes, in its own inode, or is left as it was with the reason."""

    FOLDERS = ("heif", "tiff", "webp", "video")

    @classmethod
    def setUpClass(cls):
        if not (CORPUS / "MANIFEST.tsv").exists():
            raise unittest.SkipTest(f"no corpus at {CORPUS}")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = Path(cls.tmp.name)
        cls.sources = [p for folder in cls.FOLDERS if (CORPUS / folder).is_dir()
                       for p in sorted((CORPUS / folder).iterdir())]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_each_file_holds_the_in_place_copy_or_is_left_byte_for_byte(self):
        for mode in MODES:
            work, copies = self.root / mode / "in-situ", self.root / mode / "copies"
            work.mkdir(parents=True)
            placed = {}
            for source in self.sources:
                path = work / f"{source.parent.name}-{source.name}"
                path.write_bytes(source.read_bytes())
                placed[path] = (source, os.stat(path).st_ino)
            run("strip", "-q", "--mode", mode, "--output-dir", copies, *self.sources)
            result = run("strip", "-q", "--mode", mode, "--in-place", "--in-situ", "-r", work)
            said = result.stderr.decode("utf-8", "replace")
            changed = []
            for path, (source, inode) in placed.items():
                with self.subTest(mode=mode, file=path.name):
                    after, before = path.read_bytes(), source.read_bytes()
                    self.assertEqual(os.stat(path).st_ino, inode)
                    copy = copies / source.name
                    if after == before:
                        # Told why, or nothing to do: no change, or no copy either (-r leaves out
                        # what the engine cannot read).
                        kept = not copy.exists() or copy.read_bytes() == before
                        self.assertTrue(kept or f"{path}: " in said, f"{mode} {path.name}: untouched, untold")
                        continue
                    self.assertTrue(copy.exists() and after == copy.read_bytes(), f"{mode} {path.name}")
                    changed.append(path)
            tags = {}
            if changed:
                out = subprocess.run(["exiftool", "-a", "-G1", "-n", "-ee", "-j", *map(str, changed)],
                                     capture_output=True, timeout=TIMEOUT)
                tags = {Path(d["SourceFile"]).name: d for d in json.loads(out.stdout or b"[]")}
            for name, found in tags.items():
                self.assertEqual(leaked_tags(found, mode), [], f"{mode} {name}")
            self.assertTrue(changed or not self.sources, f"{mode}: no corpus file was changed in situ")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
