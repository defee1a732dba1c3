"""Videos through the scrub engine's C interface, judged by readers not ours:
ffmpeg's frame checksums of every stream before and after, ffprobe opening
the copy with no new warning, and exiftool (-ee, timed tracks included)
finding nothing the mode removes. Fixtures are made here with ffmpeg and
exiftool; the corpus part runs when the corpus is there."""
import ctypes
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

LIBRARY = os.environ.get("VELMORA_SCRUB_LIBRARY", "")
CORPUS = os.path.join(os.environ.get("VELMORA_CORPUS", ""), "video")
TOOLS = all(shutil.which(t) for t in ("ffmpeg", "ffprobe", "exiftool"))
MODES = {"all": 0, "gps": 1, "gps-device": 2}

# What exiftool names, by the kinds of fact each mode removes.
POSITION = re.compile(r"GPS|Location|ISO6709", re.I)
DEVICE = re.compile(r"^(Make|Model|Software|Encoder|CameraLensModel|LensModel|CreatorTool|"
                    r"Camera.*Model|.*SerialNumber|Author|Artist)$")
# Groups that are the file's playback structure, not its metadata.
STRUCTURE = {"ExifTool", "System", "File", "QuickTime", "Composite", "Track1", "Track2", "Track3", "Track4",
             "Track5", "Track6", "Video", "Audio"}
STRUCTURE_TAGS = re.compile(r"^(Unknown_free|Free|HandlerType|HandlerDescription|HandlerClass|HandlerVendorID|"
                            r"MetaFormat|Warning)$")


def lib():
    scrub = ctypes.CDLL(LIBRARY)
    scrub.velmora_scrub_file.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_uint,
                                         ctypes.c_void_p]
    scrub.velmora_scrub_strerror.restype = ctypes.c_char_p
    return scrub


class Finding(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("where", ctypes.c_char_p), ("offset", ctypes.c_uint64),
                ("value", ctypes.c_char_p)]


READER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(Finding))


def check(path):
    """Our own check: (status, [(kind, where)])."""
    found = []

    def each(_, finding):
        found.append((finding.contents.kind, finding.contents.where.decode("utf-8", "replace")))
        return 0

    scrub = lib()
    status = scrub.velmora_scrub_check_file(path.encode(), READER(each), None, None)
    return status, found


def scrub_file(source, destination, mode):
    return lib().velmora_scrub_file(source.encode(), destination.encode(), MODES[mode], 4, None)


# The peers run without the sanitizer runtime that the sanitizer build
# preloads into Python.
PEER_ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}


def run(*command):
    return subprocess.run(command, capture_output=True, timeout=120, env=PEER_ENV)


def tracks(path):
    """Every stream's frames by track id: (lines without the hash, hashes)."""
    probe = run("ffprobe", "-v", "error", "-show_entries", "stream=index,id", "-of", "csv=p=0", path)
    ids = {}
    for line in probe.stdout.decode().split():
        index, _, ident = line.partition(",")
        ids[index] = ident
    out = run("ffmpeg", "-v", "error", "-i", path, "-map", "0", "-c", "copy", "-f", "framemd5", "-")
    frames = {}
    for line in out.stdout.decode().splitlines():
        if line.startswith("#"):
            continue
        fields = [f.strip() for f in line.split(",")]
        frames.setdefault(ids.get(fields[0], fields[0]), []).append((tuple(fields[1:-1]), fields[-1]))
    return frames


def warnings(path):
    out = run("ffprobe", "-v", "warning", "-show_entries", "format=duration", "-of", "csv=p=0", path)
    return set(re.sub(r"0x[0-9a-f]+", "", line.replace(path, "FILE")) for line in out.stderr.decode().splitlines())


def exif_tags(path):
    out = run("exiftool", "-a", "-G1", "-n", "-ee", "-u", "-s", "-q", "-q", path).stdout.decode("utf-8", "replace")
    tags = []
    for line in out.splitlines():
        m = re.match(r"\[([^\]]+)\]\s+(\S+)\s*:\s?(.*)$", line)
        if m:
            tags.append(m.groups())
    return tags


def leaks(path, mode):
    """What exiftool still finds that `mode` removes."""
    left = []
    for group, name, value in exif_tags(path):
        if group == "Composite" and mode != "all" and not POSITION.search(name):
            continue
        if group in ("ExifTool", "System", "File"):
            continue
        position = (POSITION.search(name) and not name.startswith("Handler")) or (
            name == "Text" and POSITION.search(value))
        if position or (mode != "gps" and DEVICE.match(name)):
            left.append((group, name, value))
        elif mode == "all" and group not in STRUCTURE and not STRUCTURE_TAGS.match(name):
            left.append((group, name, value))
    return left


@unittest.skipUnless(LIBRARY and TOOLS, "needs the engine (VELMORA_SCRUB_LIBRARY), ffmpeg and exiftool")
class Judged:
    """Mixed into the cases below: each video, each mode, judged by the peers."""

    def judge(self, path, mode, expect_leak=None):
        work = tempfile.mkdtemp(prefix="velmora-video-")
        self.addCleanup(shutil.rmtree, work)
        copy = os.path.join(work, "copy" + os.path.splitext(path)[1])
        status = scrub_file(path, copy, mode)
        self.assertEqual(status, 0, f"{path} {mode}: {lib().velmora_scrub_strerror(status)}")
        self.assertEqual(os.path.getsize(copy), os.path.getsize(path), path)
        # In place, the same bytes as the copy.
        in_place = os.path.join(work, "in-place" + os.path.splitext(path)[1])
        shutil.copyfile(path, in_place)
        self.assertEqual(scrub_file(in_place, in_place, mode), 0, path)
        with open(copy, "rb") as a, open(in_place, "rb") as b:
            self.assertTrue(a.read() == b.read(), f"{path} {mode}: in place differs from the copy")
        before, after = tracks(path), tracks(copy)
        for track, frames in after.items():
            self.assertIn(track, before, f"{path} {mode}: a track appeared")
            self.assertEqual([f for f, _ in frames], [f for f, _ in before[track]],
                             f"{path} {mode}: track {track}'s frames moved or changed size")
            if frames != before[track]:
                # Only a timed metadata track's samples may have changed.
                self.assertIn(track, self.zeroed_tracks(path), f"{path} {mode}: media track {track} changed")
        for track in before:
            if track not in after:
                self.assertEqual(mode, "all", f"{path} {mode}: track {track} went")
                self.assertIn(track, self.zeroed_tracks(path), f"{path} {mode}: media track {track} went")
        self.assertLessEqual(warnings(copy), warnings(path), f"{path} {mode}: ffprobe warns anew")
        self.assertEqual(leaks(copy, mode), [], f"{path} {mode}: exiftool still finds these")
        status, found = check(copy)
        self.assertEqual(status, 0)
        # Under gps a maker's unread box stays, and is reported as unverified.
        removed = {"all": {0, 1, 2, 3, 4}, "gps": {0, 1}, "gps-device": {0, 1, 2, 3, 4}}[mode]
        self.assertEqual([f for f in found if f[0] in removed], [], f"{path} {mode}: our check still finds")
        if expect_leak:
            self.assertNotEqual(leaks(path, mode), [], f"{path}: the fixture holds nothing for {mode}")

    def zeroed_tracks(self, path):
        """Tracks whose frames are data, not picture or sound."""
        probe = run("ffprobe", "-v", "error", "-show_entries", "stream=id,codec_type", "-of", "csv=p=0", path)
        # Id 0 is no track: ffmpeg's stream of a cover picture in the metadata.
        return {line.split(",")[1] for line in probe.stdout.decode().split()
                if line.split(",")[0] not in ("video", "audio") or line.split(",")[1] == "0x0"}


BASE = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1",
        "-f", "lavfi", "-i", "sine=duration=1", "-c:v", "mpeg4", "-c:a", "aac", "-metadata",
        "location=+52.5200+013.4050/"]


def boxes(data, start, end):
    """(offset, header length, size, type) of each box from start to end."""
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if size == 1:
            size, header = struct.unpack(">Q", data[pos + 8:pos + 16])[0], 16
        elif size == 0:
            size = end - pos
        yield pos, header, size, kind
        pos += size


def widen(data):
    """The file with its mdat's size in 64 bits (the free or wide box before it
    giving the room) and every stco a co64: the moov comes last, so no sample
    moves."""
    out = bytearray()
    top = list(boxes(data, 0, len(data)))
    kinds = [k for _, _, _, k in top]
    room = b"wide" if b"wide" in kinds else b"free"
    assert kinds.index(room) + 1 == kinds.index(b"mdat") < kinds.index(b"moov"), kinds

    def rebuild(pos, header, size, kind):
        if kind in (b"moov", b"trak", b"mdia", b"minf", b"stbl"):
            body = b"".join(rebuild(*b) for b in boxes(data, pos + header, pos + size))
            return struct.pack(">I4s", len(body) + 8, kind) + body
        if kind == b"stco":
            count = struct.unpack(">I", data[pos + 12:pos + 16])[0]
            offsets = struct.unpack(f">{count}I", data[pos + 16:pos + 16 + 4 * count])
            body = data[pos + 8:pos + 12] + struct.pack(">I", count) + struct.pack(f">{count}Q", *offsets)
            return struct.pack(">I4s", len(body) + 8, b"co64") + body
        return data[pos:pos + size]

    for pos, header, size, kind in top:
        if kind == room:
            continue
        if kind == b"mdat":
            out += struct.pack(">I4sQ", 1, b"mdat", size + 8) + data[pos + 8:pos + size]
        elif kind == b"moov":
            out += rebuild(pos, header, size, kind)
        else:
            out += data[pos:pos + size]
    return bytes(out)


def sample_entries_and_offsets(data):
    """Each track's first sample entry type, with its chunk offset table's position, type and entries."""
    moov = next(b for b in boxes(data, 0, len(data)) if b[3] == b"moov")
    for pos, header, size, kind in boxes(data, moov[0] + moov[1], moov[0] + moov[2]):
        if kind != b"trak":
            continue
        found = {}

        def walk(start, end):
            for at, head, length, inner in boxes(data, start, end):
                if inner in (b"mdia", b"minf", b"stbl"):
                    walk(at + head, at + length)
                elif inner == b"stsd":
                    found["entry"] = data[at + head + 12:at + head + 16]
                elif inner in (b"stco", b"co64"):
                    count = struct.unpack(">I", data[at + 12:at + 16])[0]
                    wide = inner == b"co64"
                    offsets = struct.unpack(f">{count}{'Q' if wide else 'I'}",
                                            data[at + 16:at + 16 + count * (8 if wide else 4)])
                    found["table"] = (at + 16, wide, offsets)

        walk(pos + header, pos + size)
        yield found


def gpmf():
    """One GPS5 record as GoPro cameras write it."""
    def klv(key, kind, size, repeat, data):
        return key + bytes([kind, size]) + struct.pack(">H", repeat) + data + b"\0" * (-len(data) % 4)

    def container(key, content):
        return key + b"\0\x01" + struct.pack(">H", len(content)) + content

    scale = klv(b"SCAL", ord("l"), 4, 5, struct.pack(">5l", 10000000, 10000000, 1000, 1000, 100))
    gps = klv(b"GPS5", ord("l"), 20, 1, struct.pack(">5l", 525200000, 134050000, 35000, 0, 0))
    return container(b"DEVC", container(b"STRM", scale + gps))


def make_fixtures(work):
    made = {}

    def path(name):
        made[name] = os.path.join(work, name)
        return made[name]

    def ffmpeg(*args):
        out = run(*args)
        assert out.returncode == 0, out.stderr.decode()

    ffmpeg(*BASE, path("moov_last.mp4"))
    ffmpeg(*BASE, "-movflags", "+faststart", path("faststart.mp4"))
    ffmpeg(*BASE, "-movflags", "frag_keyframe+empty_moov", path("fragmented.mp4"))
    ffmpeg(*BASE, "-f", "mov", "-movflags", "+faststart", path("keys.mov"))
    out = run("exiftool", "-q", "-overwrite_original", "-Keys:GPSCoordinates=52.52, 13.405, 35",
              "-UserData:GPSCoordinates=52.52, 13.405", "-Keys:Make=Acme", "-Keys:Model=Acme One",
              "-Keys:Software=Acme 1.0", "-UserData:Make=Acme", "-UserData:Model=Acme One",
              "-XMP:GPSLatitude=52.52", "-XMP:GPSLongitude=13.405", "-XMP:Model=Acme One", "-XMP:Title=Holiday",
              made["keys.mov"])
    assert out.returncode == 0, out.stderr.decode()
    srt = os.path.join(work, "gps.srt")
    with open(srt, "w") as f:
        f.write("1\n00:00:00,000 --> 00:00:01,000\nGPS(13.4050,52.5200,35) F/2.8\n")
    ffmpeg("ffmpeg", "-v", "error", "-y", "-i", made["moov_last.mp4"], "-i", srt, "-map", "0", "-map", "1",
           "-c", "copy", "-c:s", "mov_text", path("subtitle_gps.mp4"))
    record = os.path.join(work, "gpmf.bin")
    with open(record, "wb") as f:
        f.write(gpmf())
    for name, flags in (("gpmd.mov", []), ("gpmd_fragmented.mov", ["-movflags", "frag_keyframe+empty_moov"])):
        ffmpeg("ffmpeg", "-v", "error", "-y", "-i", made["moov_last.mp4"], "-f", "data", "-i", record, "-map",
               "0", "-map", "1", "-c", "copy", "-tag:d:0", "gpmd", "-f", "mov", *flags, path(name))
    for source, name in (("moov_last.mp4", "sizes_64.mp4"), ("gpmd.mov", "gpmd_sizes_64.mov")):
        with open(made[source], "rb") as f:
            wide = widen(f.read())
        with open(path(name), "wb") as f:
            f.write(wide)
    return made


@unittest.skipUnless(LIBRARY and TOOLS, "needs the engine (VELMORA_SCRUB_LIBRARY), ffmpeg and exiftool")
class GeneratedTests(Judged, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="velmora-video-fixtures-")
        cls.fixtures = make_fixtures(cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_every_shape_in_every_mode_leaves_playback_and_nothing_the_mode_removes(self):
        for name, path in self.fixtures.items():
            for mode in MODES:
                with self.subTest(fixture=name, mode=mode):
                    self.judge(path, mode, expect_leak=True)

    def test_the_check_finds_what_exiftool_finds(self):
        expected = {
            "moov_last.mp4": {"moov.udta.loci"},
            "sizes_64.mp4": {"moov.udta.loci"},
            "fragmented.mp4": {"moov.udta.loci"},
            "keys.mov": {"moov.udta.\u00a9xyz", "moov.meta.ilst.com.apple.quicktime.location.ISO6709",
                         "moov.udta.XMP_.xmp:exif:GPSLatitude", "moov.udta.XMP_.xmp:exif:GPSLongitude"},
            "subtitle_gps.mp4": {"moov.udta.loci", "trak3.samples.tx3g"},
            "gpmd.mov": {"moov.udta.\u00a9xyz", "trak3.samples.gpmd"},
            "gpmd_fragmented.mov": {"moov.udta.\u00a9xyz", "trak3.samples.gpmd"},
            "gpmd_sizes_64.mov": {"moov.udta.\u00a9xyz", "trak3.samples.gpmd"},
        }
        for name, where in expected.items():
            with self.subTest(fixture=name):
                status, found = check(self.fixtures[name])
                self.assertEqual(status, 0)
                self.assertEqual({w for k, w in found if k == 0}, where)

    def test_a_timed_track_sent_onto_the_picture_is_refused_and_no_frame_changes(self):
        scrub = lib()
        scrub.velmora_scrub_in_situ_fd.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                                   ctypes.c_void_p]
        for name in ("gpmd.mov", "gpmd_sizes_64.mov"):
            with self.subTest(fixture=name):
                with open(self.fixtures[name], "rb") as f:
                    data = bytearray(f.read())
                tables = list(sample_entries_and_offsets(data))
                picture = next(t for t in tables if t.get("entry") == b"mp4v" and t["table"][2])
                timed = next(t for t in tables if t.get("entry") == b"gpmd")
                at, wide, offsets = timed["table"]
                for i in range(len(offsets)):
                    struct.pack_into(">Q" if wide else ">I", data, at + i * (8 if wide else 4), picture["table"][2][0])
                work = tempfile.mkdtemp(prefix="velmora-video-")
                self.addCleanup(shutil.rmtree, work)
                hostile = os.path.join(work, "hostile.mov")
                with open(hostile, "wb") as f:
                    f.write(data)
                frames = tracks(hostile)
                # The check still reads it; every scrub refuses it as damaged data.
                self.assertEqual(check(hostile)[0], 0)
                for mode in MODES:
                    copy = os.path.join(work, "copy.mov")
                    self.assertEqual(scrub_file(hostile, copy, mode), 7, mode)
                    self.assertFalse(os.path.exists(copy))
                    self.assertEqual(scrub_file(hostile, hostile, mode), 7, mode)
                    fd = os.open(hostile, os.O_RDWR)
                    touched = ctypes.c_int(-1)
                    status = scrub.velmora_scrub_in_situ_fd(fd, MODES[mode], ctypes.byref(touched), None)
                    os.close(fd)
                    self.assertEqual((status, touched.value), (7, 0), mode)
                    with open(hostile, "rb") as f:
                        self.assertTrue(f.read() == data, mode)
                    self.assertEqual(tracks(hostile), frames)

    def test_64_bit_sizes_keep_the_samples_where_they_were(self):
        # The shaped file must still be the same movie to ffmpeg, or it tests nothing.
        for shaped, source in (("sizes_64.mp4", "moov_last.mp4"), ("gpmd_sizes_64.mov", "gpmd.mov")):
            with self.subTest(fixture=shaped):
                self.assertEqual(tracks(self.fixtures[shaped]), tracks(self.fixtures[source]))
                with open(self.fixtures[shaped], "rb") as f:
                    data = f.read()
                self.assertIn(b"co64", data)
                self.assertEqual(data[data.index(b"mdat") - 4:data.index(b"mdat")], b"\0\0\0\x01")


@unittest.skipUnless(LIBRARY and TOOLS, "needs the engine (VELMORA_SCRUB_LIBRARY), ffmpeg and exiftool")
class CorpusTests(Judged, unittest.TestCase):
    def setUp(self):
        if not os.path.isdir(CORPUS):
            self.skipTest(f"no corpus at {CORPUS}")

    def test_every_corpus_video_gets_a_defined_result_and_readable_ones_are_judged(self):
        for name in sorted(os.listdir(CORPUS)):
            path = os.path.join(CORPUS, name)
            for mode in MODES:
                with self.subTest(video=name, mode=mode):
                    work = tempfile.mkdtemp(prefix="velmora-video-")
                    self.addCleanup(shutil.rmtree, work)
                    copy = os.path.join(work, "copy")
                    status = scrub_file(path, copy, mode)
                    if status != 0:
                        # Refused: a known cause, and nothing left behind.
                        self.assertIn(status, (6, 7), name)
                        self.assertEqual(os.listdir(work), [], name)
                        continue
                    self.judge(path, mode, expect_leak="_gps" in name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
