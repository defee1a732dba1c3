/*
 * Makes the byte strings that the tests use as JPEG, PNG and TIFF input, and gives them temporary
 * files and readable failure messages. Small pieces such as be16 and text are joined with
 * operator+ into segments and chunks that work out their own lengths, and jpeg, png and mpf_file
 * join those into files. TIFF blocks come from the tiff class, which writes the directories first
 * and the larger values behind them, in the byte order the object holds. Some builders take
 * lengths, counts or offsets as given, so that a test can make input that contradicts itself.
 */
#include "builder.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace build {

// Taking a by value lets a chain such as x + y + z copy x once and then append to the same buffer.
bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// a and b must be different objects, since insert may not take its range from the container it is
// growing.
bytes &operator+=(bytes &a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// No terminator is added; callers append bytes{0} where the format wants one.
bytes text(std::string_view s)
{
    return bytes(s.begin(), s.end());
}

bytes be16(std::uint16_t v)
{
    return {std::uint8_t(v >> 8), std::uint8_t(v)};
}

bytes be32(std::uint32_t v)
{
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

bytes marker(std::uint8_t code)
{
    return {0xFF, code};
}

// The length is not checked against the payload, so tests can write impossible values such as 0 or
// 1.
bytes segment_with_length(std::uint8_t code, std::uint16_t length, const bytes &payload)
{
    return marker(code) + be16(length) + payload;
}

bytes segment(std::uint8_t code, const bytes &payload)
{
    // The length field counts its own two bytes but not the marker, so "abc" gives 5 and the
    // longest payload is 65533 bytes. Anything longer throws here, as the cast below would wrap.
    if (payload.size() + 2 > 0xFFFF)
        throw std::length_error("segment payload too long");
    return segment_with_length(code, static_cast<std::uint16_t>(payload.size() + 2), payload);
}

bytes exif_payload(const bytes &tiff)
{
    return text("Exif") + bytes{0, 0} + tiff;
}

// The six identifier bytes leave room for a TIFF block of at most 65527 bytes.
bytes exif_app1(const bytes &tiff)
{
    return segment(0xE1, exif_payload(tiff));
}

bytes app0_jfif()
{
    return segment(0xE0, text("JFIF") + bytes{0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
}

bytes xmp_app1(std::string_view packet)
{
    return segment(0xE1, text("http://ns.adobe.com/xap/1.0/") + bytes{0} + text(packet));
}

std::string xmp_packet(std::string_view attributes, std::string_view elements)
{
    return std::string(
               "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
               "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
               "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" ") +
           std::string(attributes) + ">" + std::string(elements) +
           "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

// The value must fit the 16-bit length field, because the cast drops higher bits without an error.
bytes iptc_dataset(std::uint8_t record, std::uint8_t dataset, std::string_view value)
{
    return bytes{0x1C, record, dataset} + be16(static_cast<std::uint16_t>(value.size())) + text(value);
}

bytes photoshop_resource(std::uint16_t id, const bytes &data)
{
    // The two zero bytes are an empty, padded name. The size field holds the unpadded length:
    // three bytes of data give size 3 but take four bytes, which keeps the next resource at an
    // even distance.
    bytes out = text("8BIM") + be16(id) + bytes{0, 0} + be32(static_cast<std::uint32_t>(data.size())) + data;
    if (data.size() % 2 != 0)
        out.push_back(0);
    return out;
}

bytes photoshop_app13(std::initializer_list<bytes> resources)
{
    bytes payload = text("Photoshop 3.0") + bytes{0};
    for (const bytes &r : resources)
        payload += r;
    return segment(0xED, payload);
}

bytes mpf_file(std::initializer_list<bytes> parts, const bytes &second)
{
    // MPF block: big-endian header, IFD0 with MPFVersion, NumberOfImages and
    // MPEntry, then the two 16-byte entries.
    constexpr std::uint32_t entries_at = 8 + 2 + 3 * 12 + 4;
    // Both arguments go into fixed-width fields, so block(0, 0) is as long as the final block.
    // That lets the main image's size be measured before it is known: the block is 4 + 50 + 32 =
    // 86 bytes and its segment 90.
    const auto block = [&](std::uint32_t main_size, std::uint32_t second_offset) {
        return text("MPF") + bytes{0} + text("MM") + be16(42) + be32(8) + be16(3) + be16(0xB000) + be16(7) +
               be32(4) + text("0100") + be16(0xB001) + be16(4) + be32(1) + be32(2) + be16(0xB002) + be16(7) +
               be32(32) + be32(entries_at) + be32(0) + be32(0x20030000) + be32(main_size) + be32(0) +
               be32(0) + be32(0x00020002) + be32(static_cast<std::uint32_t>(second.size())) +
               be32(second_offset) + be32(0);
    };
    bytes rest;
    for (const bytes &p : parts)
        rest += p;
    const std::size_t main_size = SOI.size() + segment(0xE2, block(0, 0)).size() + rest.size();
    // Offsets count from the MPF block's TIFF header: 8 bytes into the segment after SOI.
    const auto offset = static_cast<std::uint32_t>(main_size - (SOI.size() + 8));
    return SOI + segment(0xE2, block(static_cast<std::uint32_t>(main_size), offset)) + rest + second;
}

bytes scan()
{
    // FF 00 in the scan data is a stuffed FF byte and not a marker, so a reader must not stop
    // there.
    return segment(0xDA, {1, 1, 0, 0, 0x3F, 0}) + bytes{0x12, 0x34, 0xFF, 0x00, 0x56} + EOI;
}

bytes jpeg(std::initializer_list<bytes> parts)
{
    bytes out = SOI;
    for (const auto &p : parts)
        out += p;
    return out;
}

// With scan_bytes at 0 the file ends in the short scan with its EOI. Otherwise it ends in that
// many filler bytes, with no FF among them and no EOI, which lets a test choose the file size.
bytes gps_jpeg(std::size_t scan_bytes)
{
    constexpr std::uint16_t make = 0x010F, gps_pointer = 0x8825, latitude = 0x0002;
    const tiff t(order::big);
    return jpeg({app0_jfif(),
                 exif_app1(t.build({{t.ascii(make, "Nikon"), t.pointer(gps_pointer, 1)},
                                    {t.rationals(latitude, {{48, 1}, {51, 1}, {24, 1}})}})),
                 scan_bytes == 0 ? scan() : segment(0xDA, {1, 1, 0, 0, 0x3F, 0}) + bytes(scan_bytes, 0x11)});
}

bytes png_signature()
{
    return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
}

namespace {

std::uint32_t crc32(const bytes &data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : data) {
        crc ^= b;
        // The low bit becomes a mask: 0 - 1 is all ones and applies the polynomial, 0 - 0 leaves
        // only the shift.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

} // namespace

// The length counts the data alone, while the CRC covers type and data. An empty chunk is thus 12
// bytes.
bytes png_chunk(std::string_view type, const bytes &data)
{
    const bytes typed = text(type) + data;
    return be32(static_cast<std::uint32_t>(data.size())) + typed + be32(crc32(typed));
}

bytes png(std::initializer_list<bytes> chunks)
{
    bytes out = png_signature();
    for (const auto &c : chunks)
        out += c;
    return out;
}

bytes tiff::u16(std::uint16_t v) const
{
    return order_ == order::big ? be16(v) : bytes{std::uint8_t(v), std::uint8_t(v >> 8)};
}

bytes tiff::u32(std::uint32_t v) const
{
    if (order_ == order::big)
        return be32(v);
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

bytes tiff::rational(std::uint32_t numerator, std::uint32_t denominator) const
{
    return u32(numerator) + u32(denominator);
}

bytes tiff::header(std::uint32_t ifd0_offset) const
{
    return header(order_ == order::big ? "MM" : "II", 42, ifd0_offset);
}

// The mark is written as given but the numbers follow order_, so the two can disagree: a
// big-endian object with mark "II" still writes 42 as 00 2A.
bytes tiff::header(std::string_view mark, std::uint16_t magic, std::uint32_t ifd0_offset) const
{
    return text(mark.substr(0, 2)) + u16(magic) + u32(ifd0_offset);
}

// The count includes the terminating zero, so "EOS" has count 4 and stays in its entry, while
// "Canon" has 6 and is stored behind the directories.
entry tiff::ascii(std::uint16_t tag, std::string_view s) const
{
    return {tag, 2, static_cast<std::uint32_t>(s.size() + 1), text(s) + bytes{0}, {}, {}};
}

entry tiff::byte_entry(std::uint16_t tag, std::uint8_t v) const
{
    return {tag, 1, 1, {v}, {}, {}};
}

entry tiff::short_entry(std::uint16_t tag, std::uint16_t v) const
{
    return {tag, 3, 1, u16(v), {}, {}};
}

entry tiff::long_entry(std::uint16_t tag, std::uint32_t v) const
{
    return {tag, 4, 1, u32(v), {}, {}};
}

// The count is in pairs, not bytes. One pair is already eight bytes, so build stores it outside
// the entry.
entry tiff::rationals(std::uint16_t tag,
                      std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> values) const
{
    entry e{tag, 5, static_cast<std::uint32_t>(values.size()), {}, {}, {}};
    for (auto [n, d] : values)
        e.data += rational(n, d);
    return e;
}

// The field is written as it stands and no value is stored for it, so type, count and offset may
// point anywhere.
entry tiff::raw(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t field) const
{
    return {tag, type, count, {}, field, {}};
}

// Keeps a directory index that build turns into an offset, so an entry can refer to a directory
// that comes later.
entry tiff::pointer(std::uint16_t tag, std::size_t directory_index) const
{
    return {tag, 4, 1, {}, {}, directory_index};
}

namespace {

std::uint64_t directory_size(const directory &d)
{
    return 2 + 12 * d.size() + 4;
}

} // namespace

// An index equal to dirs.size() gives the end of the last directory, where the values start.
// Directories of one and two entries begin at 8 and 26, and the values at 56.
std::uint32_t tiff::directory_offset(const std::vector<directory> &dirs, std::size_t index) const
{
    std::uint64_t offset = 8;
    for (std::size_t i = 0; i < index; ++i)
        offset += directory_size(dirs.at(i));
    return static_cast<std::uint32_t>(offset);
}

bytes tiff::build(const std::vector<directory> &dirs) const
{
    bytes out = header(8);
    bytes values;
    const std::uint32_t values_start = directory_offset(dirs, dirs.size());
    for (const auto &dir : dirs) {
        out += u16(static_cast<std::uint16_t>(dir.size()));
        for (const auto &e : dir) {
            out += u16(e.tag) + u16(e.type) + u32(e.count);
            // A raw field takes precedence over a target, and a target over data.
            if (e.field) {
                out += u32(*e.field);
            } else if (e.target) {
                out += u32(directory_offset(dirs, *e.target));
            } else if (e.data.size() <= 4) {
                // Short values stand at the start of the field and are filled up with zeros, in
                // either byte order.
                bytes field = e.data;
                field.resize(4, 0);
                out += field;
            } else {
                // The offset has to be taken before the data is appended, while values.size() is
                // still where this value will begin.
                out += u32(static_cast<std::uint32_t>(values_start + values.size()));
                values += e.data;
            }
        }
        // Each link to a next directory is zero, so further directories are reached through
        // pointer entries alone.
        out += u32(0);
    }
    return out + values;
}

temp_dir::temp_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so path_ can be set only afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir()
{
    // With the error_code overload a failed removal is ignored instead of throwing from the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// An existing file of that name is replaced, so a test can reuse one name in a loop.
std::string temp_dir::write(const std::string &name, const bytes &content) const
{
    const std::string p = file(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + p);
    return p;
}

// A file that cannot be opened throws, while an empty one gives empty bytes.
bytes read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string hex(const bytes &b)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i)
            s += ' ';
        // Up to 72 bytes are shown in full; 73 or more are cut to 64 and the total.
        if (i == 64 && b.size() > 72) {
            s += "... (" + std::to_string(b.size()) + " bytes)";
            break;
        }
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

std::string difference(const bytes &got, const bytes &expected)
{
    // The four-iterator form stops at the shorter end, so when one string is a prefix of the other
    // the position is the shorter size and that side shows no bytes.
    const auto [g, e] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    const auto show = [](auto from, auto to) { return hex(bytes(from, std::min(to, from + 16))); };
    return "first difference at byte " + std::to_string(g - got.begin()) + " (sizes " +
           std::to_string(got.size()) + " and " + std::to_string(expected.size()) + "): got " +
           show(g, got.end()) + ", expected " + show(e, expected.end());
}

std::vector<std::string> names_in(const std::filesystem::path &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // directory_iterator has no fixed order, so sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace build
