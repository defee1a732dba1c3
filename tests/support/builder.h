// Composes JPEG segments, EXIF APP1 payloads and TIFF directories, so that a
// test states its case as a few lines of data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace build {

using bytes = std::vector<std::uint8_t>;

bytes operator+(bytes a, const bytes &b);
bytes &operator+=(bytes &a, const bytes &b);

bytes text(std::string_view s); // the characters, no NUL

// Deterministic pseudo-random numbers for generated content and mutations.
struct xorshift {
    std::uint32_t state;
    std::uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};
bytes be16(std::uint16_t v);
bytes be32(std::uint32_t v);

// JPEG ---------------------------------------------------------------------
inline const bytes SOI = {0xFF, 0xD8};
inline const bytes EOI = {0xFF, 0xD9};

bytes marker(std::uint8_t code);                        // FF code
bytes segment(std::uint8_t code, const bytes &payload); // length field from payload
bytes segment_with_length(std::uint8_t code, std::uint16_t length, const bytes &payload);
bytes exif_payload(const bytes &tiff); // "Exif\0\0" + tiff
bytes exif_app1(const bytes &tiff);    // APP1 with the Exif identifier
bytes app0_jfif();
bytes scan(); // SOS segment, a few entropy-coded bytes with a stuffed FF 00, EOI
bytes jpeg(std::initializer_list<bytes> parts); // SOI followed by the parts
// A small JPEG whose EXIF segment holds a Make and a GPS latitude; with
// `scan_bytes`, a scan of that many bytes without an end, else scan().
bytes gps_jpeg(std::size_t scan_bytes = 0);

bytes xmp_app1(std::string_view packet); // APP1 with the XMP identifier
// An XMP packet, xpacket-wrapped, around one rdf:Description whose start tag
// carries `attributes` (namespace declarations included) and which holds
// `elements`.
std::string xmp_packet(std::string_view attributes, std::string_view elements);
bytes iptc_dataset(std::uint8_t record, std::uint8_t dataset, std::string_view value);
bytes photoshop_resource(std::uint16_t id, const bytes &data); // 8BIM, empty name, padded
bytes photoshop_app13(std::initializer_list<bytes> resources);
// A multi-picture file: SOI, an MPF APP2 segment indexing two images, the
// main image's `parts`, then `second` (a whole JPEG, SOI to EOI).
bytes mpf_file(std::initializer_list<bytes> parts, const bytes &second);

// PNG ----------------------------------------------------------------------
bytes png_signature();
bytes png_chunk(std::string_view type, const bytes &data); // CRC is computed
bytes png(std::initializer_list<bytes> chunks);            // signature + chunks

// TIFF ---------------------------------------------------------------------
enum class order { little, big };

struct entry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    bytes data;                         // inline when at most 4 bytes, else placed after the directories
    std::optional<std::uint32_t> field; // explicit value-or-offset field, overriding `data`
    std::optional<std::size_t> target;  // index of the directory this entry points at
};

using directory = std::vector<entry>;

class tiff {
  public:
    explicit tiff(order o) : order_(o) {}

    bytes u16(std::uint16_t v) const;
    bytes u32(std::uint32_t v) const;
    bytes rational(std::uint32_t numerator, std::uint32_t denominator) const;

    // A header with the given mark, 42 in this byte order and the IFD0 offset.
    bytes header(std::uint32_t ifd0_offset) const;
    bytes header(std::string_view mark, std::uint16_t magic, std::uint32_t ifd0_offset) const;

    entry ascii(std::uint16_t tag, std::string_view s) const; // count includes the NUL
    entry byte_entry(std::uint16_t tag, std::uint8_t v) const;
    entry short_entry(std::uint16_t tag, std::uint16_t v) const;
    entry long_entry(std::uint16_t tag, std::uint32_t v) const;
    entry rationals(std::uint16_t tag,
                    std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> values) const;
    entry raw(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t field) const;
    entry pointer(std::uint16_t tag, std::size_t directory_index) const; // LONG, offset filled in

    // Header, then the directories in order (the first is IFD0, each with a
    // zero link), then the out-of-line values.
    bytes build(const std::vector<directory> &dirs) const;

    // Where build() places directory `index`.
    std::uint32_t directory_offset(const std::vector<directory> &dirs, std::size_t index) const;

  private:
    order order_;
};

// Files --------------------------------------------------------------------

// A fresh directory under the system's temporary directory, removed with the
// object.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::string write(const std::string &name, const bytes &content) const;
    std::string file(const std::string &name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

bytes read_all(const std::string &path);
std::string hex(const bytes &b); // for failure messages
// Where two byte strings part, for failure messages.
std::string difference(const bytes &got, const bytes &expected);
// The names in a directory, sorted: what a call left behind.
std::vector<std::string> names_in(const std::filesystem::path &dir);

} // namespace build
