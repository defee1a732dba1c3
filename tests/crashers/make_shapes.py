#!/usr/bin/env python3
"""Writes the hostile shapes of this folder that were made rather than found:
each is a structure that once led, or could lead, a walk astray. Run it
from this folder; the files it writes are committed beside it."""
import struct
import zlib


def segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


SCAN = bytes([0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x12, 0x34, 0xFF, 0xD9])


def jpeg(*segments):
    return b"\xFF\xD8" + b"".join(segments) + SCAN


def ifd(entries, next_offset=0):
    """Big-endian IFD of (tag, type, count, value-or-offset) entries."""
    out = struct.pack(">H", len(entries))
    for tag, kind, count, value in entries:
        out += struct.pack(">HHII", tag, kind, count, value)
    return out + struct.pack(">I", next_offset)


def exif(tiff):
    return segment(0xE1, b"Exif\0\0" + tiff)


TIFF_HEADER = b"MM\0\x2a\0\0\0\x08"
LONG, ASCII = 4, 2
EXIF_POINTER, GPS_POINTER, SERIAL = 0x8769, 0x8825, 0xA431


def ifd_points_to_itself():
    # IFD0's next directory and its GPS pointer both lead back to IFD0.
    return jpeg(exif(TIFF_HEADER + ifd([(GPS_POINTER, LONG, 1, 8)], next_offset=8)))


def exif_pointer_twice():
    # Two Exif pointers in IFD0: the second directory holds a serial number.
    first = 8 + 2 + 2 * 12 + 4
    second = first + 2 + 12 + 4
    serial_at = second + 2 + 12 + 4
    tiff = TIFF_HEADER + ifd([(EXIF_POINTER, LONG, 1, first), (EXIF_POINTER, LONG, 1, second)])
    tiff += ifd([(0x9000, 7, 4, 0x30323330)])
    tiff += ifd([(SERIAL, ASCII, 8, serial_at)]) + b"SN12345\0"
    return jpeg(exif(tiff))


def gps_count_huge():
    # A GPS directory that claims 65535 entries in a block of a few bytes.
    tiff = TIFF_HEADER + ifd([(GPS_POINTER, LONG, 1, 26)]) + b"\xFF\xFF\0\1\0\2"
    return jpeg(exif(tiff))


def mpf_image_past_end():
    # A multi-picture index whose second image starts far past the file.
    entries = struct.pack(">IIIHH", 0x20030000, 1000, 0, 0, 0)
    entries += struct.pack(">IIIHH", 0, 5000, 0x7FFFFF00, 0, 0)
    index = b"MM\0\x2a\0\0\0\x08" + struct.pack(">H", 3)
    index += struct.pack(">HHI4s", 0xB000, 7, 4, b"0100")
    index += struct.pack(">HHII", 0xB001, LONG, 1, 2)
    index += struct.pack(">HHII", 0xB002, 7, len(entries), 8 + 2 + 3 * 12 + 4)
    index += struct.pack(">I", 0) + entries
    return jpeg(segment(0xE2, b"MPF\0" + index))


def xmp_unclosed():
    packet = b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF><exif:GPSLatitude>1,2N'
    return jpeg(segment(0xE1, b"http://ns.adobe.com/xap/1.0/\0" + packet))


def extended_xmp_offset_past_length():
    guid = b"0123456789ABCDEF0123456789ABCDEF"
    main = (b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
            b'<rdf:Description xmlns:xmpNote="http://ns.adobe.com/xmp/note/" xmpNote:HasExtendedXMP="' + guid +
            b'"/></rdf:RDF></x:xmpmeta>')
    part = b"http://ns.adobe.com/xmp/extension/\0" + guid + struct.pack(">II", 16, 0xFFFFFFF0) + b"<x:xmpmeta"
    return jpeg(segment(0xE1, b"http://ns.adobe.com/xap/1.0/\0" + main), segment(0xE1, part))


def photoshop_resource_past_end():
    resource = b"8BIM" + struct.pack(">H", 0x0404) + b"\0\0" + struct.pack(">I", 0xFFFFFFF0) + b"\x1c\x02\x5a"
    return jpeg(segment(0xED, b"Photoshop 3.0\0" + resource))


def segment_length_one():
    return b"\xFF\xD8\xFF\xE1\x00\x01" + SCAN


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_chunk_past_end():
    header = png_chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0))
    return b"\x89PNG\r\n\x1a\n" + header + struct.pack(">I", 0xFFFFFFF0) + b"eXIfMM\0\x2a"


SHAPES = {
    "ifd_points_to_itself.jpg": ifd_points_to_itself,
    "exif_pointer_twice.jpg": exif_pointer_twice,
    "gps_count_huge.jpg": gps_count_huge,
    "mpf_image_past_end.jpg": mpf_image_past_end,
    "xmp_unclosed.jpg": xmp_unclosed,
    "extended_xmp_offset_past_length.jpg": extended_xmp_offset_past_length,
    "photoshop_resource_past_end.jpg": photoshop_resource_past_end,
    "segment_length_one.jpg": segment_length_one,
    "png_chunk_past_end.png": png_chunk_past_end,
}

if __name__ == "__main__":
    for name, make in SHAPES.items():
        with open(name, "wb") as out:
            out.write(make())
