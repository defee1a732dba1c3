#!/usr/bin/env python3
"""Calls the five functions of the installed library from Python with ctypes,
the most common host, on real photos.

VELMORA_LIBRARY names the library file, VELMORA_TEST_DATA the sample photos.
"""
import ctypes
import json
import os
import shutil
import tempfile
import unittest
from pathlib import Path

DATA = Path(os.environ["VELMORA_TEST_DATA"])
CANON = DATA / "canon_eos_600d_gps_mm.jpg"
HOPPER = DATA / "no_exif_hopper.jpg"
PNG = DATA / "photoshop_text_xmp_itxt.png"
MISSING = DATA / "missing.jpg"
EXIF_STRIP_ALL, EXIF_STRIP_GPS, EXIF_STRIP_GPS_AND_DEVICE = 0, 1, 2


def load(path):
    lib = ctypes.CDLL(path)
    lib.exif_version.argtypes = []
    lib.exif_version.restype = ctypes.c_void_p  # kept as an address: the text is the library's
    lib.exif_read.argtypes = [ctypes.c_char_p]
    lib.exif_read.restype = ctypes.c_void_p
    for name in ("exif_supported", "exif_has_gps"):
        getattr(lib, name).argtypes = [ctypes.c_char_p]
        getattr(lib, name).restype = ctypes.c_int
    lib.exif_strip.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    lib.exif_strip.restype = ctypes.c_int
    return lib


LIB = load(os.environ["VELMORA_LIBRARY"])


def path_arg(path):
    return None if path is None else os.fsencode(path)


def read(path):
    """exif_read's text, copied out of the library's buffer as its users must."""
    return json.loads(ctypes.string_at(LIB.exif_read(path_arg(path))))


class CtypesTests(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="velmora-ctypes-")
        self.addCleanup(scratch.cleanup)
        self.dir = Path(scratch.name)

    def test_version_is_one_constant_text(self):
        first = LIB.exif_version()
        self.assertEqual(ctypes.string_at(first), b"1.0.0")
        self.assertEqual(LIB.exif_version(), first)

    def test_probes_answer_for_each_kind_of_file(self):
        cases = [(CANON, 1, 1), (HOPPER, 1, 0), (PNG, 1, -1), (MISSING, 0, -1), (None, 0, -1)]
        for path, supported, has_gps in cases:
            with self.subTest(path=path):
                self.assertEqual(LIB.exif_supported(path_arg(path)), supported)
                self.assertEqual(LIB.exif_has_gps(path_arg(path)), has_gps)

    def test_read_reports_the_photo(self):
        report = read(CANON)
        self.assertEqual((report["make"], report["model"]), ("Canon", "Canon EOS 600D"))
        self.assertAlmostEqual(report["gps_lat"], 37.746765, places=6)
        self.assertAlmostEqual(report["gps_lon"], -119.529883, places=6)
        self.assertEqual(read(HOPPER), {})
        self.assertEqual(read(PNG), {"error": "not a JPEG file"})
        self.assertEqual(read(None), {"error": "cannot open file"})

    def test_read_answers_in_one_buffer_that_the_next_call_overwrites(self):
        kept = LIB.exif_read(os.fsencode(CANON))
        self.assertEqual(LIB.exif_read(os.fsencode(MISSING)), kept)
        self.assertEqual(ctypes.string_at(kept), b'{"error":"cannot open file"}')

    def test_strip_writes_copies_by_mode_and_refuses_bad_ones(self):
        cases = [(EXIF_STRIP_ALL, set()), (EXIF_STRIP_GPS, {"make"}), (EXIF_STRIP_GPS_AND_DEVICE, set())]
        for mode, device in cases:
            with self.subTest(mode=mode):
                out = self.dir / f"mode{mode}.jpg"
                self.assertEqual(LIB.exif_strip(os.fsencode(CANON), os.fsencode(out), mode), 0)
                self.assertEqual(LIB.exif_has_gps(os.fsencode(out)), 0)
                self.assertEqual(set(read(out)) & {"make", "gps_lat"}, device)
        refused = self.dir / "refused.jpg"
        for mode in (-1, 3):
            self.assertEqual(LIB.exif_strip(os.fsencode(CANON), os.fsencode(refused), mode), -1)
        self.assertFalse(refused.exists())

    def test_paths_are_bytes_handed_on_unchanged(self):
        raw = os.path.join(os.fsencode(self.dir), "fotó-".encode() + b"\xff.jpg")
        shutil.copyfile(CANON, raw)
        self.assertEqual(LIB.exif_has_gps(raw), 1)
        self.assertEqual(json.loads(ctypes.string_at(LIB.exif_read(raw)))["make"], "Canon")


if __name__ == "__main__":
    unittest.main(verbosity=2)
