#!/usr/bin/env python3
"""Root runs the tool over folders that another user, nobody, may write.

Nobody's steps are taken inside the tool's process by the attacker module, at
the first open of a name, so that each race goes the same way every run. What
must hold: nothing outside the folders is read for them, written, or handed
to nobody. Run as another user, the folders stay that user's, and only the
case that needs a file of another owner skips.

CTest runs one TestCase class per test: co_user_test.py CoUserTests.
"""
import errno
import fcntl
import grp
import json
import os
import pwd
import stat
import sys
import unittest
from pathlib import Path

from cli_test import CANON, GPS_KEYS, HOPPER, NIKON, ToolCase, attacked, run, text

IS_ROOT = os.geteuid() == 0
PIPE_ROOM = 1 << 20  # more than any copy here, so that a write into the pipe never waits


def nobody_ids():
    return pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid


def give_to_nobody(top):
    """`top` and all below it become nobody's, links themselves included."""
    if not IS_ROOT:
        return
    uid, gid = nobody_ids()
    os.chown(top, uid, gid, follow_symlinks=False)
    for folder, names, files in os.walk(top):
        for name in names + files:
            os.chown(os.path.join(folder, name), uid, gid, follow_symlinks=False)


def steps(*taken):
    """VELMORA_STEPS for the attacker: ("mv", a, b), ("ln", target, link), ..."""
    return ";".join(":".join(map(str, step)) for step in taken)


def state(path):
    """What a victim must keep: its kind, owner, mode and bytes."""
    status = os.lstat(path)
    content = Path(path).read_bytes() if stat.S_ISREG(status.st_mode) else None
    return stat.S_IFMT(status.st_mode), status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode), content


def picture_of(photo):
    """A photo's last scan, from its marker on, which every copy of it keeps."""
    data = Path(photo).read_bytes()
    return data[data.rindex(b"\xff\xda") :]


def walk_down(top, name, depth):
    """A descriptor of the folder `depth` levels of `name` below `top`."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    return fd


def make_deep_tree(top, name, depth, photo):
    """`depth` nested folders below `top`, `photo` in the last: deeper than a
    path can name, so made and removed by descriptors."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir(name, dir_fd=fd)
            below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
            if IS_ROOT:
                os.fchown(fd, *nobody_ids())
        out = os.open("photo.jpg", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=fd)
        if IS_ROOT:
            os.fchown(out, *nobody_ids())
        with open(out, "wb") as written:
            written.write(Path(photo).read_bytes())
    finally:
        os.close(fd)


def remove_deep_tree(top, name, depth):
    """Bottom up through "..": one descriptor at a time and no recursion."""
    fd = walk_down(top, name, depth)
    try:
        for entry in os.listdir(fd):
            os.unlink(entry, dir_fd=fd)
        for _ in range(depth):
            up = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = up
            os.rmdir(name, dir_fd=fd)
    finally:
        os.close(fd)


def drain(fd):
    """What a pipe opened without waiting holds."""
    got = b""
    while True:
        try:
            piece = os.read(fd, PIPE_ROOM)
        except BlockingIOError:
            return got
        if not piece:
            return got
        got += piece


class CoUserTests(ToolCase):
    def setUp(self):
        super().setUp()
        self.dir.chmod(0o755)

    def folder(self, name):
        path = self.dir / name
        path.mkdir(parents=True)
        return path

    def victim(self, name, content):
        """Root's own file outside nobody's folders."""
        path = self.make(name, content)
        path.chmod(0o600)
        return path

    def test_a_folder_swapped_for_a_link_around_the_read_leaves_the_file_outside_alone(self):
        photo_with_text = CANON.read_bytes() + b"root:x:0:0:root:/root:/bin/bash\n"
        cases = [
            # Read from nobody's folder, then written where its name leads.
            ("after the read", "after_open", "passwd", photo_with_text, b"root:x:0:0:root:/root:/bin/bash\n"),
            # Read where the name leads at once: root's photo, stripped for nobody.
            ("before the read", "before_open", "photo.jpg", HOPPER.read_bytes(), CANON.read_bytes()),
        ]
        for moment, hook, name, own, outside_content in cases:
            with self.subTest(moment):
                work = self.folder(hook)
                tree, sub, outside = work / "tree", work / "tree" / "sub", work / "outside"
                self.make(f"{hook}/tree/sub/{name}", own)
                give_to_nobody(tree)
                victim = self.victim(f"{hook}/outside/{name}", outside_content)
                before = state(victim)
                swap = steps(("mv", sub, work / "tree" / "sub.old"), ("ln", outside, sub))
                result = run("strip", "--in-place", "-r", tree, env=attacked(**{hook: name}, steps=swap))
                self.assertEqual(state(victim), before, text(result.stderr))
                self.assert_left_alone(outside, [name])

    def test_a_walked_file_swapped_for_a_link_after_the_listing_is_not_followed(self):
        victim_report = self.report(CANON)
        commands = [
            ("read", ["read", "-r"]),
            ("has-gps", ["has-gps", "-r"]),
            ("check", ["check", "-r"]),
            ("strip --output-dir", ["strip", "-r", "--output-dir", "OUT"]),
            ("strip --in-place", ["strip", "--in-place", "-r"]),
            ("strip --in-situ", ["strip", "--in-place", "--exact", "--in-situ", "--mode", "gps", "-r"]),
        ]
        for name, command in commands:
            with self.subTest(name):
                work = self.folder(name.replace(" ", ""))
                tree, out = work / "tree", work / "out"
                for own in ("a.jpg", "photo.jpg", "z.jpg", "sub/b.jpg"):
                    self.copy(HOPPER, f"{work.name}/tree/{own}")
                give_to_nobody(tree)
                victim = self.victim(f"{work.name}/outside/victim.jpg", CANON.read_bytes())
                before = state(victim)
                swap = steps(("rm", tree / "photo.jpg"), ("ln", victim, tree / "photo.jpg"))
                args = [out if a == "OUT" else a for a in command]
                result = run(*args, tree, env=attacked(before_open="photo.jpg", steps=swap))
                self.assertEqual(state(victim), before, text(result.stderr))
                lines = result.stdout.splitlines()
                if name == "read":
                    for report in (json.loads(line)["result"] for line in lines):
                        self.assertFalse(GPS_KEYS & report.keys(), report)
                        self.assertNotEqual(report.get("make"), victim_report["make"], report)
                elif name == "has-gps":
                    self.assertFalse([line for line in lines if line.endswith(b": yes")], result.stdout)
                elif name == "check":
                    self.assertFalse([line for line in lines if json.loads(line).get("found")], result.stdout)
                elif name == "strip --output-dir":
                    copy = out / "tree" / "photo.jpg"
                    if copy.exists():
                        self.assertNotIn(picture_of(CANON), copy.read_bytes())

    def test_a_link_in_the_output_folder_is_not_followed(self):
        cases = [
            # Planted before the run: the folder for tree/sub is a link.
            ("planted", ["evil.jpg"], {}, True),
            # Made by the run for a.jpg, swapped for a link before b.jpg's copy.
            ("swapped mid-run", ["a.jpg", "b.jpg"], {"after_open": "b.jpg"}, False),
        ]
        for name, photos, hook, planted in cases:
            with self.subTest(name):
                work = self.folder(name.replace(" ", ""))
                tree, out, elsewhere = work / "tree", work / "out", work / "elsewhere"
                for photo in photos:
                    self.copy(CANON, f"{work.name}/tree/sub/{photo}")
                # The tree's copies go below its own name, as cp -r puts them.
                (out / "tree").mkdir(parents=True)
                elsewhere.mkdir()
                env = attacked()
                sub = out / "tree" / "sub"
                if planted:
                    sub.symlink_to(elsewhere, target_is_directory=True)
                else:
                    swap = steps(("mv", sub, out / "tree" / "sub.old"), ("ln", elsewhere, sub))
                    env = attacked(**hook, steps=swap)
                give_to_nobody(tree)
                give_to_nobody(out)
                result = run("strip", "-r", "-j", "1", "--output-dir", out, tree, env=env)
                self.assertEqual(os.listdir(elsewhere), [], text(result.stderr))
                if planted:
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(str(sub), text(result.stderr))

    def test_an_existing_destination_that_is_not_a_regular_file_is_refused_without_force(self):
        cases = ["fifo", "link to /dev/null"]
        for name in cases:
            with self.subTest(name):
                work = self.folder(name.replace(" ", "").replace("/", "-"))
                tree, out = work / "tree", work / "out"
                self.copy(CANON, f"{work.name}/tree/photo.jpg")
                (out / "tree").mkdir(parents=True)
                destination = out / "tree" / "photo.jpg"
                if name == "fifo":
                    os.mkfifo(destination)
                else:
                    destination.symlink_to("/dev/null")
                give_to_nobody(tree)
                give_to_nobody(out)
                reader = None
                if name == "fifo":
                    # nobody's reader, waiting at the other end
                    reader = os.open(destination, os.O_RDONLY | os.O_NONBLOCK)
                    self.addCleanup(os.close, reader)
                    fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, PIPE_ROOM)
                result = run("strip", "-r", "--output-dir", out, tree)
                if reader is not None:
                    self.assertEqual(drain(reader), b"")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(str(destination), text(result.stderr))

    def test_a_forced_destination_becomes_a_new_file_of_roots(self):
        cases = ["link to root's file", "nobody's file"]
        for name in cases:
            with self.subTest(name):
                if name == "nobody's file" and not IS_ROOT:
                    self.skipTest("a file of nobody's needs root to make")
                work = self.folder(name.replace(" ", "").replace("'", ""))
                tree, out = work / "tree", work / "out"
                source = self.copy(CANON, f"{work.name}/tree/photo.jpg")
                (out / "tree").mkdir(parents=True)
                destination = out / "tree" / "photo.jpg"
                target = None
                if name == "nobody's file":
                    destination.write_bytes(b"nobody's own file\n")
                    destination.chmod(0o644)
                else:
                    target = self.victim(f"{work.name}/outside/target", b"root's own file\n")
                    destination.symlink_to(target)
                give_to_nobody(tree)
                give_to_nobody(out)
                source.chmod(0o600)
                if IS_ROOT:
                    os.chown(source, 0, 0)
                before = state(target) if target else None
                expected = work / "expected.jpg"
                self.assertEqual(run("strip", "-o", expected, source).returncode, 0)
                result = run("strip", "-r", "--force", "--output-dir", out, tree)
                self.assertEqual(result.returncode, 0, result.stderr)
                if target:
                    self.assertEqual(state(target), before)
                status = os.lstat(destination)
                self.assertTrue(stat.S_ISREG(status.st_mode), oct(status.st_mode))
                self.assertEqual(destination.read_bytes(), expected.read_bytes())
                self.assertEqual(status.st_uid, os.geteuid())
                # nothing for group or others that the source does not grant
                self.assertEqual(stat.S_IMODE(status.st_mode) & 0o077 & ~stat.S_IMODE(source.stat().st_mode), 0,
                                 oct(status.st_mode))

    def test_files_deeper_than_a_path_can_name_are_found(self):
        depth, name = 2100, "level"
        tree = self.folder("tree")
        give_to_nobody(tree)
        make_deep_tree(tree, name, depth, CANON)
        self.addCleanup(remove_deep_tree, tree, name, depth)
        self.assertGreater(len(str(tree)) + depth * (len(name) + 1), os.pathconf(tree, "PC_PATH_MAX"))
        found = run("has-gps", "-r", "-l", tree)
        self.assertEqual(found.returncode, 0, found.stderr)
        self.assertEqual(found.stdout.count(b"\n"), 1, found.stdout[:200])
        self.assertTrue(found.stdout.endswith(f"/{name}/photo.jpg\n".encode()), found.stdout[-200:])
        checked = run("check", "-r", tree)
        self.assertEqual(checked.returncode, 1, checked.stderr)
        self.assertTrue([line for line in checked.stdout.splitlines() if json.loads(line).get("found")],
                        checked.stdout[-200:])

    def test_a_folder_of_a_hundred_thousand_entries_is_walked_whole(self):
        tree = self.folder("tree")
        fd = os.open(tree, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for i in range(99_999):
                os.close(os.open(f"{i:05}", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=fd))
        finally:
            os.close(fd)
        photo = self.copy(NIKON, "tree/50000.jpg")
        give_to_nobody(tree)
        result = run("has-gps", "-r", "-l", tree)
        self.assertEqual((result.returncode, text(result.stdout)), (0, f"{photo}\n"), result.stderr[-500:])

    def test_an_in_situ_write_that_fails_says_nothing_was_written(self):
        photo = self.copy(CANON, "photos/photo.jpg")
        give_to_nobody(self.dir / "photos")
        result = run("strip", "--in-place", "--exact", "--in-situ", "--mode", "gps", photo,
                     env=attacked(pwrite_errno=errno.ENOSPC))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("nothing was written", text(result.stderr))
        self.assertEqual(photo.read_bytes(), CANON.read_bytes())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
