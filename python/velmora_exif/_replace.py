"""Writing one stripped copy into a directory the way the velmora-exif tool
does, so that a co-user of the directories cannot turn it to another file:
the source is held by a descriptor and checked before the library reads it
through that descriptor; the library writes into an anonymous memory file;
the package moves the copy into a private temporary file created relative to
a descriptor of the directory, syncs it (or leaves that to one sync of the
file system by the caller), then renames it by that descriptor.
Nothing is reopened by name, nothing but a regular file is ever replaced, and
a regular file only when asked or when it is the source's own file.
:func:`velmora_exif.strip` comes here through :func:`strip_path`.
"""
from __future__ import annotations

import ctypes
import errno
import os
import stat
from typing import Optional, Tuple, Union

from . import Mode, Path, _load

TEMP_PREFIX = ".velmora-"
TEMP_SUFFIX = ".tmp"
# The tool's alphabet: it removes and skips only names made of these.
TEMP_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789"
TEMP_RANDOM_LENGTH = 10
TEMP_NAME_ATTEMPTS = 100
TEMP_MODE = 0o600
COPY_PERMISSION_BITS = 0o777
LIMIT = 64 * 1024 * 1024
RENAME_NOREPLACE = 1
SYNC_FILE_RANGE_WRITE = 2

SOURCE = "source"
DESTINATION = "destination"
EXISTS = "already exists (--force replaces it)"
EXISTS_PYTHON = "already exists (replace=True replaces it)"
# Kept from the file a same-file strip replaces, as the library keeps them.
KEPT_MODE_BITS = 0o7777
ACCESS_ACL = "system.posix_acl_access"
# What the process's umask is taken to be where it cannot be read.
UNKNOWN_UMASK = 0o077

# Held, never read by us: the library reads the file through /proc/self/fd,
# and opening a pipe or a device even for a look may block or act.
SOURCE_FLAGS = os.O_PATH | os.O_CLOEXEC
FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# The folder a path names, as the user gave it: held only to create and rename
# in, so a folder one may write and enter but not list serves too.
NAMED_FOLDER_FLAGS = os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC

_libc: Optional[ctypes.CDLL] = None


class CopyError(Exception):
    """One copy failed. `side` is SOURCE or DESTINATION; the message is the
    cause as a person reads it; `where`, when set, is the path that failed
    when it is not the source or the copy itself (a folder on the way)."""

    def __init__(self, side: str, message: str, where: str = "", in_folder: bool = False) -> None:
        super().__init__(message)
        self.side = side
        self.message = message
        self.where = where
        #: No file could be made in the copy's folder: the folder is at fault.
        self.in_folder = in_folder


def is_temp_name(name: str) -> bool:
    """Whether a directory entry's name is one of the tool's temporary files."""
    letters = name[len(TEMP_PREFIX):-len(TEMP_SUFFIX)]
    return (name.startswith(TEMP_PREFIX) and name.endswith(TEMP_SUFFIX)
            and len(letters) == TEMP_RANDOM_LENGTH and all(c in TEMP_ALPHABET for c in letters))


def temp_name() -> str:
    noise = os.urandom(TEMP_RANDOM_LENGTH)
    return TEMP_PREFIX + "".join(TEMP_ALPHABET[b % len(TEMP_ALPHABET)] for b in noise) + TEMP_SUFFIX


def is_plain_name(name: str) -> bool:
    """Whether `name` is one entry of a folder, as a copy's name or a folder on its way must be."""
    return name not in ("", ".", "..") and "/" not in name and not unusable(name)


def unusable(path: Path) -> str:
    """Why the system cannot be given `path`, or "" when it can."""
    try:
        encoded = os.fsencode(path)
    except UnicodeEncodeError:
        return "not a name the system takes"
    return "the name holds a NUL byte" if b"\0" in encoded else ""


def reason(error: OSError, nofollow: bool = False) -> str:
    """The system's reason; `nofollow` where the call refused to follow a link."""
    if nofollow and error.errno == errno.ELOOP:
        return "a symbolic link, never followed"
    return error.strerror or str(error)


def why_not_entered(error: OSError, directory: int, name: str) -> str:
    """Why the folder `name` in `directory` could not be opened with FOLDER_FLAGS."""
    if error.errno in (errno.ENOTDIR, errno.ELOOP):
        try:
            if stat.S_ISLNK(os.stat(name, dir_fd=directory, follow_symlinks=False).st_mode):
                return "a symbolic link, never followed"
        except OSError:
            pass
    return reason(error, True)


def kind(status: os.stat_result) -> str:
    """Why a file that is not a regular file is refused."""
    if stat.S_ISDIR(status.st_mode):
        return "is a directory"
    if stat.S_ISLNK(status.st_mode):
        return "a symbolic link, never followed"
    return "not a regular file"


def same_file(status: os.stat_result, listed: Tuple[int, int], same_device_numbers: bool) -> bool:
    """Whether `status` is the file listed as (device, inode). Another host may
    number the devices of a shared file system otherwise: its inode must match."""
    return status.st_ino == listed[1] and (not same_device_numbers or status.st_dev == listed[0])


def open_source(path: Path, directory: Optional[int] = None, listed: Optional[Tuple[int, int]] = None,
                same_device_numbers: bool = True) -> int:
    """A descriptor of the regular file `path`: relative to `directory` and
    never through a link when it is given, else by the name as the user gave
    it; when `listed`, the very file that a listing saw there."""
    flags = SOURCE_FLAGS | (os.O_NOFOLLOW if directory is not None else 0)
    try:
        fd = os.open(path, flags, dir_fd=directory)
    except ValueError:
        raise CopyError(SOURCE, unusable(path) or "not a name the system takes") from None
    except OSError as error:
        raise CopyError(SOURCE, reason(error, directory is not None)) from None
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise CopyError(SOURCE, kind(status))
        if listed is not None and not same_file(status, listed, same_device_numbers):
            raise CopyError(SOURCE, "replaced since it was listed")
    except BaseException:
        os.close(fd)
        raise
    return fd


def _proc(fd: int) -> bytes:
    return b"/proc/self/fd/%d" % fd


def _rename_noreplace(directory: int, old: str, new: str) -> None:
    renameat2 = getattr(_c_library(), "renameat2", None)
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


def _check_copy_name(directory: int, name: str, force: bool) -> None:
    """Refuses what stands at the copy's name: anything but a regular file,
    and a regular file unless `force`. A rename replaces the entry; it never
    writes into nor follows what was there."""
    try:
        status = os.stat(name, dir_fd=directory, follow_symlinks=False)
    except FileNotFoundError:
        return
    except OSError as error:
        raise CopyError(DESTINATION, reason(error)) from None
    if not stat.S_ISREG(status.st_mode):
        raise CopyError(DESTINATION, kind(status))
    if not force:
        raise CopyError(DESTINATION, EXISTS)


def _create_temp(directory: int) -> "tuple[int, str]":
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    for _ in range(TEMP_NAME_ATTEMPTS):
        name = temp_name()
        try:
            return os.open(name, flags, TEMP_MODE, dir_fd=directory), name
        except FileExistsError:
            continue
        except OSError as error:
            raise CopyError(DESTINATION, reason(error), in_folder=True) from None
    raise CopyError(DESTINATION, "cannot create a temporary file: every name tried was taken", in_folder=True)


def _send(source: int, destination: int, size: int) -> None:
    offset = 0
    while offset < size:
        sent = os.sendfile(destination, source, offset, size - offset)
        if sent == 0:
            raise OSError(errno.EIO, "the copy ended early")
        offset += sent


def why_not_strippable(source: int) -> str:
    """The likely cause of a failed strip, judged from the source's descriptor afterwards."""
    # A regular file, so opening it to see whether we may read it does nothing more.
    try:
        os.close(os.open(_proc(source), os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC))
    except OSError as error:
        return reason(error)
    status = os.fstat(source)
    if status.st_size == 0:
        return "empty file"
    if status.st_size > LIMIT:
        return "larger than 64 MiB"
    if _load().exif_supported(_proc(source)) != 1:
        return "not a JPEG or PNG file"
    return "damaged, or changed while it was read"


def _keep_owner_and_mode(original: os.stat_result, fd: int) -> bool:
    """The owner, group and permission bits of `original` onto `fd`, as far as
    we may set them; whether the group was kept. What cannot be kept narrows
    the bits: set-user-ID goes with the owner, the group's bits with the group."""
    now = os.fstat(fd)
    owner_kept, group_kept = now.st_uid == original.st_uid, now.st_gid == original.st_gid
    if not (owner_kept and group_kept):
        try:
            os.fchown(fd, original.st_uid, original.st_gid)
            owner_kept = group_kept = True
        except PermissionError:
            if not group_kept:
                try:
                    os.fchown(fd, -1, original.st_gid)
                    group_kept = True
                except PermissionError:
                    pass
    permissions = original.st_mode & KEPT_MODE_BITS
    if not owner_kept:
        permissions &= ~stat.S_ISUID
    if not group_kept:
        permissions &= ~(stat.S_ISGID | stat.S_IRWXG)
    os.fchmod(fd, permissions)
    return group_kept


def _keep_attributes(original: int, fd: int, group_kept: bool) -> None:
    """Every extended attribute (ACLs among them) of the file held by
    `original` onto `fd`. An access ACL is refused where the group could not
    be kept: its group entries would grant another group."""
    try:
        names = os.listxattr(_proc(original))
    except OSError as error:
        if error.errno in (errno.ENOTSUP, errno.ENOSYS):
            return
        raise
    for name in names:
        if name == ACCESS_ACL and not group_kept:
            raise OSError(errno.EPERM, os.strerror(errno.EPERM))
        os.setxattr(fd, name, os.getxattr(_proc(original), name))


def _place(copy: int, directory: int, name: str, permissions: int, force: bool,
           original: Optional[int] = None, sync: bool = True) -> None:
    """Puts the content of `copy` at `name` in `directory` through a temporary
    file, synced unless not `sync`. With `original`, the held file that
    stands at `name`, the copy takes its owner, bits and attributes, and
    replaces only that file."""
    fd, temp = _create_temp(directory)
    try:
        try:
            _send(copy, fd, os.fstat(copy).st_size)
            if original is None:
                os.fchmod(fd, permissions)
            else:
                _keep_attributes(original, fd, _keep_owner_and_mode(os.fstat(original), fd))
            if sync:
                os.fsync(fd)
            else:
                start_writeback(fd)
        except OSError as error:
            raise CopyError(DESTINATION, reason(error)) from None
        # Another user of the directory may have put something else at our name.
        if not _still_ours(directory, temp, fd):
            raise CopyError(DESTINATION, "the temporary file was moved away")
        if original is not None and not _still_ours(directory, name, original):
            raise CopyError(DESTINATION, "replaced while it was stripped")
        _check_copy_name(directory, name, force)
        try:
            if force:
                os.rename(temp, name, src_dir_fd=directory, dst_dir_fd=directory)
            else:
                _rename_noreplace(directory, temp, name)
        except FileExistsError:
            raise CopyError(DESTINATION, EXISTS) from None
        except OSError as error:
            raise CopyError(DESTINATION, reason(error)) from None
        temp = ""
    finally:
        if temp and _still_ours(directory, temp, fd):
            os.unlink(temp, dir_fd=directory)
        os.close(fd)


def strip_into(source: Union[int, Path], directory: int, name: str, mode: Mode, force: bool, umask: int,
               itself: bool = False, sync: bool = True, exact: bool = True) -> int:
    """Strips `source` (a descriptor from :func:`open_source`, or a path) into
    `name` in the open `directory`; the copy's size.

    The copy gets the permission bits of the file read less `umask`, as the
    tool's copies do, and is on disk before it takes the name (without
    `sync`, the caller makes its file system durable later); with
    `itself`, `name` is the source's own file, and the copy replaces it
    keeping its owner, bits and attributes. With `exact` the copy is the
    library's (exif_strip), else the scrub engine's, as the tool writes it.
    Raises CopyError with the side and the cause; nothing is then left behind.
    """
    if not isinstance(source, int):
        held = open_source(source)
        try:
            return strip_into(held, directory, name, mode, force, umask, itself, sync, exact)
        finally:
            os.close(held)
    if not is_plain_name(name) or is_temp_name(name):
        raise CopyError(DESTINATION, "not a name for a copy")
    _check_copy_name(directory, name, force or itself)
    permissions = os.fstat(source).st_mode & COPY_PERMISSION_BITS & ~umask
    # The library writes to memory, so that a failure of the copy's file
    # system is ours to see and to blame on the destination.
    try:
        copy = os.memfd_create("velmora-copy", os.MFD_CLOEXEC)
    except OSError as error:
        raise CopyError(DESTINATION, reason(error)) from None
    try:
        if exact:
            if _load().exif_strip(_proc(source), _proc(copy), int(mode)) != 0:
                raise CopyError(SOURCE, why_not_strippable(source))
        else:
            _scrub_into(source, copy, mode)
        _place(copy, directory, name, permissions, force or itself, source if itself else None, sync)
        return os.fstat(copy).st_size
    finally:
        os.close(copy)


def _scrub_into(source: int, copy: int, mode: Mode) -> None:
    """The engine's copy of the held `source` into the memory file `copy`."""
    from ._scrub import engine_scrub_fd

    try:
        readable = os.open(_proc(source), os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError as error:
        raise CopyError(SOURCE, reason(error)) from None
    try:
        cause = engine_scrub_fd(readable, copy, int(mode))
    finally:
        os.close(readable)
    if cause:
        raise CopyError(SOURCE, cause)


def _c_library() -> ctypes.CDLL:
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
        _libc.sync_file_range.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint]
    return _libc


def start_writeback(fd: int) -> None:
    """Starts writing the file to disk without waiting, so that the one sync
    at the end waits for little, and each writer pays for its own copies'
    writeback instead of that sync alone. A failure shows at that sync."""
    _c_library().sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE)


def sync_file_system(fd: int) -> None:
    """Makes everything written to the file system of `fd` durable (syncfs)."""
    if _c_library().syncfs(fd) != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code))


def current_umask() -> int:
    """The process's umask, read without setting it: os.umask would change it
    for every thread until it is set back."""
    try:
        with open("/proc/self/status", "rb") as status:
            for line in status:
                if line.startswith(b"Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    return UNKNOWN_UMASK


def _is_at(directory: int, name: bytes, held: int) -> bool:
    """Whether the entry `name` of `directory` is the regular file held by `held`."""
    try:
        there = os.stat(name, dir_fd=directory, follow_symlinks=False)
    except OSError:
        return False
    ours = os.fstat(held)
    return stat.S_ISREG(there.st_mode) and (there.st_dev, there.st_ino) == (ours.st_dev, ours.st_ino)


def strip_path(source: bytes, destination: bytes, mode: Mode, replace: bool) -> int:
    """Strips the file `source` names into the path `destination`, as
    :func:`velmora_exif.strip` does; the copy's size.

    The source is opened by its name as given and held; the destination's
    folder likewise, and the copy is written into it by :func:`strip_into`.
    A destination that is the source's own file is replaced without
    `replace`. Raises CopyError, with `where` set to the folder when the
    folder is at fault.
    """
    held = open_source(source)
    try:
        parent, name = os.path.split(destination)
        folder_name = os.fsdecode(parent or b".")
        if not is_plain_name(os.fsdecode(name)):
            raise CopyError(DESTINATION, "not a name for a copy")
        try:
            folder = os.open(parent or b".", NAMED_FOLDER_FLAGS)
        except OSError as error:
            raise CopyError(DESTINATION, reason(error), folder_name, True) from None
        try:
            itself = _is_at(folder, name, held)
            return strip_into(held, folder, os.fsdecode(name), mode, replace, current_umask(), itself)
        except CopyError as error:
            if error.in_folder:
                raise CopyError(DESTINATION, error.message, folder_name, True) from None
            if error.message == EXISTS:
                raise CopyError(DESTINATION, EXISTS_PYTHON) from None
            raise
        finally:
            os.close(folder)
    finally:
        os.close(held)
