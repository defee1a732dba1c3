"""Writing one stripped copy into a directory the way the velmora-exif tool
does: a private temporary file beside the copy, created relative to a
descriptor of the directory, filled by the library through that descriptor,
synced, then renamed by the directory descriptor. Nothing is reopened by
name, and an existing copy is replaced only when asked.
"""
from __future__ import annotations

import ctypes
import errno
import os
import secrets
import stat
import string
from typing import Optional

from . import Mode, _encode, _load

TEMP_PREFIX = ".velmora-"
TEMP_SUFFIX = ".tmp"
TEMP_LETTERS = string.ascii_letters + string.digits
TEMP_RANDOM_LENGTH = 10
COPY_PERMISSION_BITS = 0o777
LIMIT = 64 * 1024 * 1024
RENAME_NOREPLACE = 1

_libc: Optional[ctypes.CDLL] = None


class CopyError(Exception):
    """One copy failed; the message is the cause, as a person reads it."""


def is_temp_name(name: str) -> bool:
    return (name.startswith(TEMP_PREFIX) and name.endswith(TEMP_SUFFIX)
            and len(name) == len(TEMP_PREFIX) + TEMP_RANDOM_LENGTH + len(TEMP_SUFFIX))


def _rename_noreplace(directory: int, old: str, new: str) -> None:
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    renameat2 = getattr(_libc, "renameat2", None)
    if renameat2 is not None:
        if renameat2(directory, os.fsencode(old), directory, os.fsencode(new), RENAME_NOREPLACE) == 0:
            return
        code = ctypes.get_errno()
        if code not in (errno.EINVAL, errno.ENOSYS):
            raise OSError(code, os.strerror(code), new)
    # A file system without the flag: a hard link refuses an existing name too.
    os.link(old, new, src_dir_fd=directory, dst_dir_fd=directory, follow_symlinks=False)
    os.unlink(old, dir_fd=directory)


def _still_ours(directory: int, name: str, fd: int) -> bool:
    try:
        now = os.stat(name, dir_fd=directory, follow_symlinks=False)
    except OSError:
        return False
    ours = os.fstat(fd)
    return (now.st_dev, now.st_ino) == (ours.st_dev, ours.st_ino)


def _create_temp(directory: int) -> "tuple[int, str]":
    flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    for _ in range(100):
        name = TEMP_PREFIX + "".join(secrets.choice(TEMP_LETTERS) for _ in range(TEMP_RANDOM_LENGTH)) + TEMP_SUFFIX
        try:
            return os.open(name, flags, 0o600, dir_fd=directory), name
        except FileExistsError:
            continue
    raise CopyError("cannot create a temporary file: every name tried was taken")


def why_not_strippable(source: bytes) -> str:
    """The likely cause of a failed strip, judged from the source afterwards."""
    try:
        status = os.stat(source)
    except OSError as error:
        return error.strerror or str(error)
    if not stat.S_ISREG(status.st_mode):
        return "not a regular file"
    if status.st_size > LIMIT:
        return "larger than 64 MiB"
    if _load().exif_supported(source) != 1:
        return "not a JPEG or PNG file"
    return "damaged, or changed while it was read"


def strip_into(source: bytes, directory: int, name: str, mode: Mode, force: bool, umask: int) -> int:
    """Strips `source` into `name` in the open `directory`; the copy's size.

    The copy gets the source's permission bits less `umask`, as the tool's
    copies do, and is on disk before it takes the name. Raises CopyError with
    the cause; nothing is then left behind.
    """
    source = _encode(source)
    if not force:
        try:
            os.stat(name, dir_fd=directory, follow_symlinks=False)
            raise CopyError("the copy exists (--force replaces it)")
        except FileNotFoundError:
            pass
    fd, temp = _create_temp(directory)
    try:
        # The library writes through our descriptor, never through a name.
        if _load().exif_strip(source, b"/proc/self/fd/%d" % fd, int(mode)) != 0:
            raise CopyError(why_not_strippable(source))
        os.fchmod(fd, os.stat(source).st_mode & COPY_PERMISSION_BITS & ~umask)
        os.fsync(fd)
        size = os.fstat(fd).st_size
        # Another user of the directory may have put something else at our name.
        if not _still_ours(directory, temp, fd):
            raise CopyError("the temporary file was moved away")
        try:
            if force:
                os.rename(temp, name, src_dir_fd=directory, dst_dir_fd=directory)
            else:
                _rename_noreplace(directory, temp, name)
        except FileExistsError:
            raise CopyError("the copy exists (--force replaces it)") from None
        temp = ""
        return size
    except OSError as error:
        raise CopyError(error.strerror or str(error)) from None
    finally:
        if temp and _still_ours(directory, temp, fd):
            os.unlink(temp, dir_fd=directory)
        os.close(fd)
