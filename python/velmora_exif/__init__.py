"""Read and remove the EXIF metadata of JPEG and PNG files.

The functions call the installed ``libvelmora-exif.so.1``, found through the
loader's usual paths (``LD_LIBRARY_PATH``, the loader cache, ``/usr/lib``), or
the file that ``VELMORA_EXIF_LIBRARY`` names. It is loaded at the first call.

Paths may be ``str``, ``bytes`` or any ``os.PathLike``; they reach the library
as ``os.fsencode`` makes them. Every function may be called from any number of
threads: the library's calls run without the GIL, and :func:`read`, whose
result lives in one buffer of the library, is serialised by the package.

Texts in a report are the file's bytes as the library copies them, without
validation. :func:`read` decodes them as UTF-8 with ``surrogateescape``: it
never fails on them, and ``text.encode("utf-8", "surrogateescape")`` gives the
file's bytes back.
"""
from __future__ import annotations

import ctypes
import enum
import json
import os
import threading
from typing import Any, Dict, Optional, Union

__all__ = [
    "CannotOpenFileError",
    "InvalidExifError",
    "LibraryNotFoundError",
    "Mode",
    "NotJpegError",
    "NotReadableError",
    "StripError",
    "VelmoraError",
    "has_gps",
    "library_path",
    "read",
    "strip",
    "supported",
    "version",
]

#: What a path may be.
Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

LIBRARY_NAME = "libvelmora-exif.so.1"
LIBRARY_VARIABLE = "VELMORA_EXIF_LIBRARY"


class Mode(enum.IntEnum):
    """What :func:`strip` leaves out of a JPEG copy; a PNG copy is the same in every mode."""

    ALL = 0  #: every EXIF segment
    GPS = 1  #: the GPS pointer of the main directory, blanked
    GPS_AND_DEVICE = 2  #: the GPS pointer and the Make, Model and Software entries, blanked


class VelmoraError(Exception):
    """A call of the library failed on a file; ``path`` is the file, as given."""

    def __init__(self, message: str, path: Optional[Path] = None) -> None:
        super().__init__(message if path is None else f"{os.fsdecode(path)}: {message}")
        self.message = message
        self.path = path


class LibraryNotFoundError(VelmoraError):
    """The shared library could not be loaded."""


class CannotOpenFileError(VelmoraError):
    """:func:`read`: the file cannot be opened or loaded (missing, not a regular file, above 64 MiB)."""


class NotJpegError(VelmoraError):
    """:func:`read`: the file is not a JPEG file."""


class InvalidExifError(VelmoraError):
    """:func:`read`: the file's EXIF data has a header that cannot be read."""


class NotReadableError(VelmoraError):
    """:func:`has_gps`: the file cannot be loaded, or is not a JPEG file."""


class StripError(VelmoraError):
    """:func:`strip`: the source or the destination cannot be used, or the copy broke off.

    ``destination`` is the destination path, as given; ``side`` is
    ``"source"`` or ``"destination"``, the file at fault, and ``cause`` says
    why (``"not a JPEG or PNG file"``, ``"already exists (replace=True
    replaces it)"``, a folder's path and the system's reason, ...). Nothing
    is left behind, and the destination is as it was.
    """

    def __init__(self, message: str, path: Path, destination: Path, side: str = "", cause: str = "") -> None:
        super().__init__(message, path)
        self.destination = destination
        self.side = side
        self.cause = cause or message


# The error objects of exif_read, by their text.
READ_ERRORS = {
    "cannot open file": CannotOpenFileError,
    "not a JPEG file": NotJpegError,
    "invalid EXIF data": InvalidExifError,
}

_load_lock = threading.Lock()
# exif_read answers in one static buffer: one call at a time, and the text is
# copied out before the next may start.
_read_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None
_library_path: Optional[str] = None


def _load() -> ctypes.CDLL:
    global _library, _library_path
    if _library is not None:
        return _library
    with _load_lock:
        if _library is None:
            name = os.environ.get(LIBRARY_VARIABLE) or LIBRARY_NAME
            try:
                lib = ctypes.CDLL(name)
            except OSError as error:
                raise LibraryNotFoundError(f"cannot load {name} ({error}); install libvelmora-exif1 "
                                           f"or set {LIBRARY_VARIABLE}") from None
            # Kept as an address: the text is the library's, and copied at once.
            lib.exif_version.argtypes = []
            lib.exif_version.restype = ctypes.c_void_p
            lib.exif_read.argtypes = [ctypes.c_char_p]
            lib.exif_read.restype = ctypes.c_void_p
            for probe in (lib.exif_supported, lib.exif_has_gps):
                probe.argtypes = [ctypes.c_char_p]
                probe.restype = ctypes.c_int
            lib.exif_strip.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
            lib.exif_strip.restype = ctypes.c_int
            _library_path = _loaded_file(lib) or name
            _library = lib
    return _library


def _loaded_file(lib: ctypes.CDLL) -> Optional[str]:
    """The file the loader took for `lib`, from this process's mappings."""
    address = ctypes.cast(lib.exif_version, ctypes.c_void_p).value or 0
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="surrogateescape") as maps:
            for line in maps:
                fields = line.split(maxsplit=5)
                low, _, high = fields[0].partition("-")
                if len(fields) == 6 and int(low, 16) <= address < int(high, 16):
                    return fields[5].strip()
    except OSError:
        pass
    return None


def library_path() -> str:
    """The file of the loaded library (loading it if needed)."""
    _load()
    assert _library_path is not None
    return _library_path


def _encode(path: Path) -> bytes:
    encoded = os.fsencode(path)
    # ctypes would pass the text only up to the first NUL: another file.
    if b"\0" in encoded:
        raise ValueError(f"path contains a NUL byte: {path!r}")
    return encoded


def version() -> str:
    """The library's version text, such as ``"1.0.0"``."""
    return ctypes.string_at(_load().exif_version()).decode("ascii")


def supported(path: Path) -> bool:
    """Whether the file begins with the JPEG or the PNG signature; False when it cannot be opened."""
    return _load().exif_supported(_encode(path)) == 1


def has_gps(path: Path) -> bool:
    """Whether the main directory of the JPEG file's EXIF data holds a GPS pointer.

    False when there is no usable EXIF data. Raises :class:`NotReadableError`
    when the file cannot be loaded or is not a JPEG file.
    """
    answer = _load().exif_has_gps(_encode(path))
    if answer < 0:
        raise NotReadableError("cannot be loaded, or not a JPEG file", path)
    return answer == 1


def _read_text(path: Path) -> bytes:
    """The library's report on the file, as the bytes of its JSON text, error objects included."""
    lib = _load()
    encoded = _encode(path)
    with _read_lock:
        return ctypes.string_at(lib.exif_read(encoded))


def read(path: Path) -> Dict[str, Any]:
    """The EXIF facts of a JPEG file, keyed as the library reports them.

    Keys, each only where the file supplies it: ``make``, ``model``,
    ``datetime``, ``software`` (str), ``gps_lat``, ``gps_lon``, ``gps_alt``
    (float), ``width``, ``height``, ``orientation`` (int). An empty dict when
    the file has no EXIF data to report. Raises :class:`CannotOpenFileError`,
    :class:`NotJpegError` or :class:`InvalidExifError` for the library's error
    objects.
    """
    report: Dict[str, Any] = json.loads(_read_text(path).decode("utf-8", "surrogateescape"))
    if "error" in report:
        message = str(report["error"])
        raise READ_ERRORS.get(message, VelmoraError)(message, path)
    return report


def strip(source: Path, destination: Path, mode: Union[Mode, int] = Mode.ALL, *, replace: bool = False) -> None:
    """Writes a copy of a JPEG or PNG file without metadata to `destination`.

    An existing `destination` is replaced only with ``replace=True``, and
    only when it is a regular file; a link, a folder or a FIFO there is never
    followed nor replaced. A destination that is the source's own file (the
    same path, or another name of it) is replaced without asking, keeping its
    owner, permission bits and extended attributes. The copy is written
    through a temporary file beside it, synced, and takes the name only when
    whole; a new copy gets the source's permission bits less the umask.
    Raises :class:`ValueError` for a mode that is not a :class:`Mode`, and
    :class:`StripError`, with its cause, when no copy was written.
    """
    mode = Mode(mode)
    encoded_source, encoded_destination = _encode(source), _encode(destination)
    _load()
    from . import _replace

    try:
        _replace.strip_path(encoded_source, encoded_destination, mode, replace)
    except _replace.CopyError as error:
        cause = f"folder {error.where}: {error.message}" if error.where else error.message
        message = cause
        if error.side == _replace.DESTINATION:
            message = f"cannot be stripped to {os.fsdecode(destination)}: {cause}"
        raise StripError(message, source, destination, error.side, cause) from None


# The scrub engine: imported last, as it builds on what is above.
from ._scrub import Finding, FindingKind, ScrubError, check, scrub  # noqa: E402

__all__ += ["Finding", "FindingKind", "ScrubError", "check", "scrub"]
