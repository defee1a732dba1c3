// What the library must answer for a file, worked out here from the
// documented rules with code of our own: none of it calls the library's
// scanners, directory walks, decoders or JSON writer, so that a fault there
// cannot hide in the answer it is judged by.
#pragma once

#include "bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The tags the answers and the seeds are about, written out here rather
// than taken from the library.
constexpr std::uint16_t TAG_MAKE = 0x010F;
constexpr std::uint16_t TAG_MODEL = 0x0110;
constexpr std::uint16_t TAG_ORIENTATION = 0x0112;
constexpr std::uint16_t TAG_SOFTWARE = 0x0131;
constexpr std::uint16_t TAG_DATETIME = 0x0132;
constexpr std::uint16_t TAG_EXIF_POINTER = 0x8769;
constexpr std::uint16_t TAG_GPS_POINTER = 0x8825;
constexpr std::uint16_t TAG_WIDTH = 0xA002;
constexpr std::uint16_t TAG_HEIGHT = 0xA003;

// exif_has_gps of a file with these bytes: -1 when it cannot be loaded or is
// not a JPEG file, else whether IFD0 of the first EXIF segment's block has an
// entry tagged 0x8825, by the probe's own header and bounds rules.
int expected_has_gps(velmora::byte_span file);

// exif_read of a file with these bytes, as the text it must return.
std::string expected_report(velmora::byte_span file);

// Whether a report of exif_read holds the GPS field. Inside a JSON string
// every quote is escaped, so the key with its quotes and colon can only be a
// key.
bool report_has_gps_field(std::string_view report);

// A piece of the source that the JPEG strip pass hands on: the bytes at pos,
// kept as they are unless they are an EXIF APP1 segment.
struct jpeg_piece {
    std::uint64_t pos;
    std::uint64_t size;
    bool exif;
};

// The JPEG strip pass over a file: its pieces in order, and whether it ended
// at a start-of-scan marker. Nothing when the pass fails on the file's
// structure (exif_strip then answers -1).
struct jpeg_pass {
    std::vector<jpeg_piece> pieces;
    bool reaches_scan = false;
};

std::optional<jpeg_pass> jpeg_strip_pass(velmora::byte_span file);

inline bool strip_pass_reaches_scan(velmora::byte_span file)
{
    const auto pass = jpeg_strip_pass(file);
    return pass && pass->reaches_scan;
}

// The source with the EXIF pieces of the pass left out: the copy under
// EXIF_STRIP_ALL.
std::vector<std::uint8_t> without_exif_pieces(velmora::byte_span file, const jpeg_pass &pass);

// The PNG copy of a file that begins with the PNG signature: the whole chunks
// in order without eXIf, tEXt, iTXt and zTXt; a cut-off chunk and what
// follows the last whole one are left out. Empty for any other file.
std::vector<std::uint8_t> png_copy(velmora::byte_span file);

// What a deliberately plain reader finds of a photo's position, and with
// `devices` its camera's names and serials, in the places readers look: the
// APP1 and APP13 segments of the main image before its scan, and for IPTC
// Photoshop's IPTC resources and everything after the last EOI. It knows
// three shapes: a segment's "Exif\0\0" TIFF block with a
// GPS directory (or, with `devices`, make, model, serial or owner entries)
// in any directory its pointers reach, a property of an XMP packet (in an
// XMP or extended XMP segment, or among Photoshop's resources) whose
// name holds "GPS", "Latitude" or "Longitude" (or ends in "Make" or
// "Model", or holds "SerialNumber"), and an IPTC record (two datasets or more from a version
// dataset on) with a location dataset. Each find is "what@offset".
std::vector<std::string> plain_privacy_finds(velmora::byte_span file, bool devices);

// An image a multi-picture index names: where it starts in the file (0 for
// the first image, whose entry holds no offset) and its size.
struct plain_mpf_entry {
    std::uint64_t start;
    std::uint64_t size;
};

// The entries of the index in the main image's first MPF APP2 segment before
// its scan, in their order; nothing when there is none or it does not parse.
std::optional<std::vector<plain_mpf_entry>> plain_mpf_entries(velmora::byte_span file);

// What is wrong with the index of `copy`, the privacy copy of `source`, or an
// empty string when nothing is: where the source's index is sound (every
// image after the main one lies within the file past the main scan, starts
// as a JPEG, and overlaps no other), each of its entries in the copy must
// lie on the same image, the first scan's header and entropy-coded bytes
// those of the source.
std::string mpf_fault(velmora::byte_span source, velmora::byte_span copy);

} // namespace fuzz
