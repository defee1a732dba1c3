"""The scrub engine, ``libvelmora-scrub.so.1``: copies without the positions,
places, devices and serial numbers a photo holds, as the velmora-exif tool
writes them, and the list of what a photo still holds.

The engine is found as ``VELMORA_SCRUB_LIBRARY`` names it, else beside the
loaded ``libvelmora-exif.so.1``, else through the loader's usual paths. Its
calls run without the GIL (ctypes lets it go around each foreign call), so
threads scrub at once.
"""
from __future__ import annotations

import ctypes
import enum
import os
import stat
import threading
from dataclasses import dataclass
from typing import IO, List, Optional, Union

from . import LibraryNotFoundError, Mode, Path, VelmoraError, _encode, library_path

LIBRARY_NAME = "libvelmora-scrub.so.1"
LIBRARY_VARIABLE = "VELMORA_SCRUB_LIBRARY"

EXACT = 1 << 0
DROP_ORIENTATION = 1 << 1
REPLACE = 1 << 2
SOURCE_UNREADABLE = 2
NOT_REGULAR = 3
DESTINATION_UNWRITABLE = 9
EXISTS = 10
BUFFER_TOO_SMALL = 11
# Room beyond the source for a copy that comes out longer (a fresh minimal
# orientation record): one retry at the size the engine asks for otherwise.
SLACK = 4096

#: What scrub and check take as their source.
Source = Union[Path, bytes, bytearray, memoryview, IO[bytes]]


class FindingKind(enum.IntEnum):
    """What a finding says a photo holds."""

    POSITION = 0  #: coordinates, and whatever GPS data holds
    PLACE = 1  #: names of places
    DEVICE = 2  #: make, model, software of the camera
    SERIAL = 3  #: serial numbers, owner names, maker notes
    UNVERIFIED = 4  #: metadata that could not be read, so may hold any of them


@dataclass(frozen=True)
class Finding:
    """One thing a photo holds, and where: ``"exif.gps"``, ``"xmp:exif:GPSLatitude"``."""

    kind: FindingKind
    where: str
    offset: int = 0  #: the byte offset in the file where it starts, 0 when not known
    value: str = ""  #: what it says, where it is short and readable


class ScrubError(VelmoraError):
    """The engine refused or could not finish; ``status`` is its code, ``cause``
    its words (with the system's reason where there is one)."""

    def __init__(self, cause: str, status: int, path: Optional[Path] = None) -> None:
        super().__init__(cause, path)
        self.status = status
        self.cause = cause


class _Error(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int), ("system_error", ctypes.c_int)]


class _Finding(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("where", ctypes.c_char_p), ("offset", ctypes.c_uint64),
                ("value", ctypes.c_char_p)]


_FINDING_READER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_Finding))

_lock = threading.Lock()
_engine: Optional[ctypes.CDLL] = None


def _candidates() -> List[str]:
    named = os.environ.get(LIBRARY_VARIABLE)
    if named:
        return [named]
    beside = []
    try:
        beside = [os.path.join(os.path.dirname(library_path()), LIBRARY_NAME)]
    except VelmoraError:
        pass
    return [path for path in beside if os.path.exists(path)] + [LIBRARY_NAME]


def _load_engine() -> ctypes.CDLL:
    global _engine
    if _engine is not None:
        return _engine
    with _lock:
        if _engine is None:
            error: Optional[OSError] = None
            for name in _candidates():
                try:
                    lib = ctypes.CDLL(name)
                    break
                except OSError as failed:
                    error = failed
            else:
                raise LibraryNotFoundError(f"cannot load {LIBRARY_NAME} ({error}); install libvelmora-scrub1 "
                                           f"or set {LIBRARY_VARIABLE}")
            lib.velmora_scrub_strerror.argtypes = [ctypes.c_int]
            lib.velmora_scrub_strerror.restype = ctypes.c_char_p
            lib.velmora_scrub_buffer.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_uint,
                                                 ctypes.c_void_p, ctypes.c_size_t,
                                                 ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(_Error)]
            lib.velmora_scrub_fd.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                             ctypes.POINTER(_Error)]
            lib.velmora_scrub_file.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_uint,
                                               ctypes.POINTER(_Error)]
            lib.velmora_scrub_check_memory.argtypes = [ctypes.c_void_p, ctypes.c_size_t, _FINDING_READER,
                                                       ctypes.c_void_p, ctypes.POINTER(_Error)]
            for name in ("velmora_scrub_buffer", "velmora_scrub_fd", "velmora_scrub_file",
                         "velmora_scrub_check_memory"):
                getattr(lib, name).restype = ctypes.c_int
            _engine = lib
    return _engine


def _failure(lib: ctypes.CDLL, error: _Error, path: Optional[Path]) -> ScrubError:
    cause = lib.velmora_scrub_strerror(error.status).decode("ascii")
    if error.system_error:
        cause += f": {os.strerror(error.system_error)}"
    return ScrubError(cause, error.status, path)


def engine_scrub_fd(source: int, destination: int, mode: int) -> str:
    """The engine's copy of the open `source` written to `destination`: "" when
    done, else the cause. For the package's own copies into folders."""
    lib = _load_engine()
    error = _Error()
    if lib.velmora_scrub_fd(source, destination, mode, 0, ctypes.byref(error)) == 0:
        return ""
    return str(_failure(lib, error, None))


def _flags(exact: bool, drop_orientation: bool) -> int:
    return (EXACT if exact else 0) | (DROP_ORIENTATION if drop_orientation else 0)


SIGNATURES = (b"\xff\xd8", b"\x89PNG\r\n\x1a\n")


def _is_path(source: object) -> bool:
    """Paths are str and os.PathLike, and bytes that do not begin as a photo does."""
    return isinstance(source, (str, os.PathLike)) or (isinstance(source, bytes) and not source.startswith(SIGNATURES))


def _bytes_of(source: Source) -> Union[bytes, bytearray, memoryview]:
    if isinstance(source, (bytearray, memoryview)) or (isinstance(source, bytes) and not _is_path(source)):
        return source
    if hasattr(source, "read"):
        return source.read()  # type: ignore[union-attr]
    # Never waits on a pipe, and a pipe or a device is refused as the engine refuses it.
    try:
        fd = os.open(_encode(source), os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOCTTY)  # type: ignore[arg-type]
    except OSError as error:
        raise ScrubError(f"cannot read the source: {error.strerror}", SOURCE_UNREADABLE, source) from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ScrubError("not a regular file", NOT_REGULAR, source)
        chunks = []
        while chunk := os.read(fd, 1 << 20):
            chunks.append(chunk)
        return b"".join(chunks)
    finally:
        os.close(fd)


def _in_memory(data: Union[bytes, bytearray, memoryview]):
    """A ctypes view of `data` without a copy where Python allows one, and its length."""
    if isinstance(data, bytes):
        return ctypes.c_char_p(data), len(data), data
    view = memoryview(data).cast("B")
    if view.readonly:
        # bytes hand ctypes their own storage; others are copied once.
        held = bytes(view)
        return ctypes.c_char_p(held), len(held), held
    array = (ctypes.c_char * len(view)).from_buffer(view)
    return array, len(view), array


def scrub(source: Source, destination: Optional[Path] = None, mode: Union[Mode, int] = Mode.ALL,
          exact: bool = False, drop_orientation: bool = False, replace: bool = False) -> Optional[bytes]:
    """The copy of a JPEG or PNG photo without what `mode` removes, wherever the
    engine finds it (EXIF, XMP, IPTC, the images of a multi-picture file, maker
    records), byte for byte what ``velmora-exif strip`` writes; with `exact`,
    the library's own copy, as :func:`velmora_exif.strip` writes it.

    `source` is a path, the photo's bytes (``bytes``, ``bytearray``,
    ``memoryview``) or a binary file object. Without `destination` the copy is
    returned; with one, it is written there as a new file that appears only
    when whole, and an existing file there is refused unless `replace` (then
    replaced by the new file, never written into); the same path as a path
    `source` replaces that file itself, keeping its owner and permissions.
    A ``bytes`` source that begins with the JPEG or PNG signature is the
    photo's bytes, other ``bytes`` a path; ``memoryview(data)`` is always bytes.
    """
    lib = _load_engine()
    flags = _flags(exact, drop_orientation)
    error = _Error()
    if destination is not None and _is_path(source):
        flags |= REPLACE if replace else 0
        if lib.velmora_scrub_file(_encode(source), _encode(destination), int(mode), flags,  # type: ignore[arg-type]
                                  ctypes.byref(error)) != 0:
            raise _failure(lib, error, source)  # type: ignore[arg-type]
        return None
    data = _bytes_of(source)
    pointer, size, _keep = _in_memory(data)
    capacity = size + SLACK
    while True:
        out = ctypes.create_string_buffer(capacity)
        written = ctypes.c_size_t(0)
        status = lib.velmora_scrub_buffer(pointer, size, int(mode), flags, out, capacity, ctypes.byref(written),
                                          ctypes.byref(error))
        if status == BUFFER_TOO_SMALL and written.value > capacity:
            capacity = written.value
            continue
        if status != 0:
            raise _failure(lib, error, None if not _is_path(source) else source)  # type: ignore[arg-type]
        copy = ctypes.string_at(out, written.value)
        break
    if destination is None:
        return copy
    _write_new(destination, copy, replace)
    return None


def _write_new(destination: Path, copy: bytes, replace: bool) -> None:
    """`copy` as a new file at `destination`: a private temporary file beside
    it, never through a link, moved there only when whole."""
    from . import _replace

    folder, name = os.path.split(_encode(destination))
    directory = os.open(folder or b".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        try:
            fd, temp = _replace._create_temp(directory)
        except _replace.CopyError as error:
            raise ScrubError(f"cannot write the destination: {error.message}", DESTINATION_UNWRITABLE,
                             destination) from None
        try:
            view = memoryview(copy)
            while view:
                view = view[os.write(fd, view):]
            os.fchmod(fd, 0o666 & ~_replace.current_umask())
            os.fsync(fd)
        except BaseException:
            os.unlink(temp, dir_fd=directory)
            raise
        finally:
            os.close(fd)
        try:
            if replace:
                os.rename(temp, name, src_dir_fd=directory, dst_dir_fd=directory)
            else:
                _replace._rename_noreplace(directory, temp, os.fsdecode(name))
        except FileExistsError:
            os.unlink(temp, dir_fd=directory)
            raise ScrubError("the destination exists", EXISTS, destination) from None
    finally:
        os.close(directory)


def check(source: Source) -> List[Finding]:
    """Every position, place, device and serial number a JPEG or PNG photo
    still holds, in the order of the file; [] for a clean photo. `source` as
    for :func:`scrub`."""
    lib = _load_engine()
    data = _bytes_of(source)
    pointer, size, _keep = _in_memory(data)
    found: List[Finding] = []

    def each(_context: int, finding: "ctypes._Pointer[_Finding]") -> int:
        f = finding.contents
        found.append(Finding(FindingKind(f.kind), f.where.decode("utf-8", "surrogateescape"), f.offset,
                             (f.value or b"").decode("utf-8", "surrogateescape")))
        return 0

    error = _Error()
    if lib.velmora_scrub_check_memory(pointer, size, _FINDING_READER(each), None, ctypes.byref(error)) != 0:
        raise _failure(lib, error, source if _is_path(source) else None)  # type: ignore[arg-type]
    return found
