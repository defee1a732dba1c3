// HEIF, AVIF and JPEG XL through the engine's C interface, judged by readers
// not ours: exiftool finds nothing a mode removes and no new warning, and the
// format's own decoder draws the same pixels before and after.
#include "support.h"
#include "support/scratch.h"
#include "velmora_scrub.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<unsigned char>;
using formats_test::gps_answer;
using formats_test::report;
using velmora_test::append;
using velmora_test::scratch;

// The tests loop over these three. The helpers below treat GPS as the narrow mode: it takes
// positions and leaves the camera, while the other two also remove device data.
const int MODES[] = {VELMORA_SCRUB_ALL, VELMORA_SCRUB_GPS, VELMORA_SCRUB_GPS_AND_DEVICE};
const fs::path DATA = VELMORA_TEST_DATA_DIR;

// ---- files and commands

bytes read_all(const fs::path &path)
{
    // A file that cannot be opened gives an empty vector and no error, so a test that depends on a
    // fixture has to check for content itself.
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path &path, const bytes &data)
{
    // Truncating matters because the tests reuse names such as copy.heic from mode to mode; a
    // shorter copy must not keep the tail of a longer one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Single quotes keep spaces and dollar signs from the shell. They do not cover a path that itself
// holds a single quote, so scratch and fixture paths must be free of them.
std::string quoted(const fs::path &path)
{
    return "'" + path.string() + "'";
}

// The command's standard output, and whether it exited with 0.
std::pair<std::string, bool> run(const std::string &command)
{
    // The shell runs the command, so redirections work; standard error is captured just where the
    // command says 2>&1. The pipe is read to its end before pclose, which then yields the exit
    // status.
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {"", false};
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    // pclose returns a wait status, not an exit code: WIFEXITED must hold before WEXITSTATUS means
    // anything.
    const int status = ::pclose(pipe);
    return {out, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// The shell is asked for the name without starting the tool, and the exit status is the answer.
// Tests use it to skip what the machine lacks.
bool installed(const std::string &tool)
{
    return run("command -v " + tool + " >/dev/null 2>&1").second;
}

// ---- the engine

int scrub(const bytes &source, int mode, bytes &copy)
{
    // Emptied first, since callers pass the same vector for one mode after another. The engine
    // gets append as its output function, with the address of copy as context.
    copy.clear();
    return velmora_scrub_memory(source.data(), source.size(), mode, 0, append, &copy, nullptr);
}

struct finding {
    int kind;
    std::string where;
    std::uint64_t offset;
};

int check(const bytes &data, std::vector<finding> &found)
{
    found.clear();
    // A lambda without captures converts to the plain function pointer that a C interface takes,
    // so the vector travels through the context pointer instead. Copying the place into a
    // std::string keeps the text after the callback has returned.
    const auto each = [](void *context, const velmora_finding *f) {
        static_cast<std::vector<finding> *>(context)->push_back({f->kind, f->where, f->offset});
        return 0;
    };
    return velmora_scrub_check_memory(data.data(), data.size(), each, &found, nullptr);
}

// Several findings may share one place; the set folds them, as the tests ask for membership and
// not for order or number.
std::set<std::string> places(const std::vector<finding> &found)
{
    std::set<std::string> out;
    for (const finding &f : found)
        out.insert(f.where);
    return out;
}

// Modes other than GPS remove findings of whatever kind. GPS is limited to positions, places and
// unverified parts, so a leftover .exif.make finding is accepted there and fails the other two
// modes.
bool removes(int mode, int kind)
{
    return mode != VELMORA_SCRUB_GPS || kind == VELMORA_FINDING_POSITION || kind == VELMORA_FINDING_PLACE ||
           kind == VELMORA_FINDING_UNVERIFIED;
}

// What our own check still finds in a copy that `mode` should have removed.
std::vector<std::string> left_by_check(const bytes &copy, int mode)
{
    std::vector<finding> found;
    std::vector<std::string> out;
    // A failed check returns a made-up entry, because callers compare the result with an empty
    // list and an empty answer would pass for success.
    if (check(copy, found) != VELMORA_SCRUB_OK)
        return {"the copy cannot be checked"};
    for (const finding &f : found) {
        if (removes(mode, f.kind))
            out.push_back(f.where);
    }
    return out;
}

// ---- the readers not ours

struct exiftool_view {
    std::vector<std::array<std::string, 3>> tags; // "Family0:Family1", name, value
    std::set<std::string> warnings;
};

exiftool_view exiftool(const fs::path &path)
{
    exiftool_view view;
    // Naming tags limits what exiftool lists: the warnings come from a run of their own.
    const std::string out = run("exiftool -a -G0:1 -n -ee -u -S " + quoted(path) + " 2>&1").first +
                            run("exiftool -validate -warning -a -G0:1 -S " + quoted(path) + " 2>&1").first;
    static const std::regex line(R"(^\[([^\]]*)\]\s+(\S+): (.*)$)");
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, line))
            continue;
        // Warnings go into a set apart from the tags, so that those of a copy can be set against
        // those of its original.
        if (m[2] == "Warning")
            view.warnings.insert(m[3]);
        else
            view.tags.push_back({m[1], m[2], m[3]});
    }
    return view;
}

bool is_position(const std::array<std::string, 3> &tag)
{
    // regex_match must cover the whole name: Location and LocationShownCity match, LocationName
    // does not. GPS, in contrast, is looked for anywhere in the name, which catches XMP tags
    // outside a GPS group.
    static const std::regex place("City|Country|State|Province-State|Sub-location|Location|CountryCode|"
                                  "LocationCreated.*|LocationShown.*");
    const std::string &group = tag[0];
    const std::string &name = tag[1];
    return group.ends_with(":GPS") || name.find("GPS") != std::string::npos || std::regex_match(name, place);
}

bool is_device(const std::array<std::string, 3> &tag)
{
    // Serial is matched as a part of the name, so SerialNumber and LensSerialNumber both count.
    // Maker notes count by their group, whatever the tag is called.
    static const std::set<std::string> names = {"Make",        "Model",           "Software",
                                                "CreatorTool", "CameraOwnerName", "OwnerName"};
    return tag[0].starts_with("MakerNotes:") || names.contains(tag[1]) ||
           tag[1].find("Serial") != std::string::npos;
}

// The part of the group before the colon decides, so EXIF:IFD0 and EXIF:GPS both count. leaks
// applies this test under the ALL mode alone.
bool is_metadata(const std::array<std::string, 3> &tag)
{
    return tag[0].starts_with("EXIF:") || tag[0].starts_with("XMP:") || tag[0].starts_with("MakerNotes:") ||
           tag[0].starts_with("IPTC:") || tag[0].starts_with("Photoshop:");
}

// The tags exiftool still reads in a copy made in `mode` and should not.
std::vector<std::string> leaks(const exiftool_view &view, int mode)
{
    std::vector<std::string> out;
    for (const auto &tag : view.tags) {
        // These groups hold what exiftool works out itself or reads from the file's outer
        // properties, not metadata stored in the copy.
        if (tag[0].starts_with("Composite:") || tag[0].starts_with("File:") ||
            tag[0].starts_with("System:") || tag[0].starts_with("ExifTool:"))
            continue;
        // The conditions widen with the mode: a position is a leak in each, device data outside
        // GPS, and metadata in general under ALL. A Make in EXIF:IFD0 is therefore accepted for
        // GPS and reported for the other two.
        const bool gone = is_position(tag) || (mode != VELMORA_SCRUB_GPS && is_device(tag)) ||
                          (mode == VELMORA_SCRUB_ALL && is_metadata(tag));
        // The value is cut to 40 characters to keep a failure message readable when a tag holds a
        // long text.
        if (gone)
            out.push_back(tag[0] + ":" + tag[1] + "=" + tag[2].substr(0, 40));
    }
    return out;
}

bool holds_tag(const exiftool_view &view, const std::string &name, const std::string &value)
{
    // Name and value must match exactly, but the group is not looked at, so a Make is found in
    // EXIF as well as in XMP.
    return std::any_of(view.tags.begin(), view.tags.end(),
                       [&](const auto &tag) { return tag[1] == name && tag[2] == value; });
}

bool exiftool_finds_position(const exiftool_view &view)
{
    return std::any_of(view.tags.begin(), view.tags.end(), [](const auto &tag) {
        // GPSVersionID lies in the GPS group but states a format version, so a file with that tag
        // alone has no position. leaks makes no such exception.
        return !tag[0].starts_with("Composite:") && is_position(tag) && tag[1] != "GPSVersionID";
    });
}

// The decoder of the file's format, by its extension.
std::string decoder_of(const fs::path &path)
{
    // The extension alone decides, which is why copies are written with the extension of their
    // source. An unknown one gives an empty name, and pixels then returns nothing.
    const std::string ext = path.extension().string();
    if (ext == ".heic" || ext == ".heif")
        return "heif-convert";
    if (ext == ".avif")
        return "avifdec";
    if (ext == ".jxl")
        return "djxl";
    return "";
}

// The pixels the format's own decoder draws, alpha included, or nothing when
// it cannot decode the file.
std::optional<std::string> pixels(const fs::path &path, const scratch &dir)
{
    const fs::path png = dir / "decoded.png";
    // The PNG of an earlier call is removed first; otherwise a decoder that fails quietly would
    // leave the old picture to be compared. For the same reason an exit status of 0 is not enough
    // below: the file must exist.
    fs::remove(png);
    const std::string decoder = decoder_of(path);
    if (decoder.empty() ||
        !run(decoder + " " + quoted(path) + " " + quoted(png) + " >/dev/null 2>&1").second ||
        !fs::exists(png))
        return std::nullopt;
    // The form with alpha is tried first. If pngtopam refuses it, the plain form is used; an
    // original and its copies go through the same choice, so their outputs stay comparable.
    const auto [out, ok] = run("pngtopam -alphapam " + quoted(png) + " 2>/dev/null");
    if (ok)
        return out;
    const auto [plain, decoded] = run("pngtopam " + quoted(png) + " 2>/dev/null");
    return decoded ? std::optional(plain) : std::nullopt;
}

bool readers_installed(const fs::path &path)
{
    return installed("exiftool") && installed("pngtopam") && installed(decoder_of(path));
}

// What the readers not ours make of an original, read once for its copies.
struct reading {
    exiftool_view view;
    std::optional<std::string> drawn;
};

reading read_original(const fs::path &source, const scratch &dir)
{
    // The drawn pixels are held in memory, so later calls may overwrite decoded.png without
    // touching the reference.
    return {exiftool(source), pixels(source, dir)};
}

// The copy of `source` made in `mode` holds nothing exiftool reads that the
// mode removes, no warning the original did not have, and decodes to the
// original's pixels.
void expect_private_copy(const fs::path &source, const reading &before, const bytes &copy, int mode,
                         const scratch &dir)
{
    const fs::path path = dir / ("copy" + source.extension().string());
    write_all(path, copy);
    const exiftool_view after = exiftool(path);
    EXPECT_EQ(leaks(after, mode), std::vector<std::string>{});
    std::vector<std::string> fresh;
    // set_difference needs sorted ranges, which std::set provides. Warnings that went away are
    // fine; what ends up in fresh exists in the copy alone.
    std::set_difference(after.warnings.begin(), after.warnings.end(), before.view.warnings.begin(),
                        before.view.warnings.end(), std::back_inserter(fresh));
    EXPECT_EQ(fresh, std::vector<std::string>{});
    // An original that its decoder cannot draw gives nothing to compare, so the pixel check is
    // left out and the metadata checks above still stand.
    if (before.drawn) {
        const auto redrawn = pixels(path, dir);
        ASSERT_TRUE(redrawn.has_value()) << "the copy no longer decodes";
        // The comparison sits inside EXPECT_TRUE so that a mismatch does not print two whole
        // images. Note that the ASSERT above leaves this helper, not the calling test.
        EXPECT_TRUE(*before.drawn == *redrawn) << "the copy decodes to other pixels";
    }
}

// ---- box building

bytes be(std::uint64_t value, int size)
{
    // Writes the low bytes of the value, highest first: be(0x8825, 2) gives 88 25 and be(42, 4)
    // gives 00 00 00 2A. Higher bits are dropped without notice.
    bytes out;
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
    return out;
}

bytes text(std::string_view s)
{
    return {s.begin(), s.end()};
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The size field counts its own 8 header bytes: a payload of 6 bytes gives 14. It is 32 bits wide
// here, so the 64-bit and open-ended forms of mdat are put together by hand in heif_with_exif.
bytes box(std::string_view type, const bytes &payload)
{
    return cat({be(8 + payload.size(), 4), text(type), payload});
}

bytes full_box(std::string_view type, int version, const bytes &payload)
{
    // One version byte and three flag bytes follow the type; the shift by 24 writes version 2 as
    // 02 00 00 00, with the flags at zero. The fields of a full box therefore start 12 bytes in.
    return box(type, cat({be(static_cast<std::uint64_t>(version) << 24, 4), payload}));
}

// A big-endian TIFF block: IFD0 with a Make and a GPS pointer, the GPS
// directory with a latitude.
bytes gps_tiff()
{
    const bytes make = text("VelmoraCam");
    // Offsets count from the MM. Header 8, entry count 2, two entries of 12 and a 4-byte link put
    // the make at 38; its 10 letters and two zero bytes put the GPS directory at 50, and the
    // rationals follow at 80, for 104 bytes in all. A change to the entries or to the make has to
    // keep these sums in step.
    const std::uint64_t make_at = 8 + 2 + 2 * 12 + 4;
    const std::uint64_t gps_at = make_at + make.size() + 2;
    const std::uint64_t rationals_at = gps_at + 2 + 2 * 12 + 4;
    // The Make count is 11, the letters and one zero; the second zero keeps the next directory on
    // an even offset. The latitude is 51 degrees, 30 minutes and 7 seconds, that is 51.50194,
    // which the tests look for by its start, 51.5.
    return cat({text("MM"),
                be(42, 2),
                be(8, 4),
                be(2, 2),
                be(0x010F, 2),
                be(2, 2),
                be(make.size() + 1, 4),
                be(make_at, 4),
                be(0x8825, 2),
                be(4, 2),
                be(1, 4),
                be(gps_at, 4),
                be(0, 4),
                make,
                bytes{0, 0},
                be(2, 2),
                be(1, 2),
                be(2, 2),
                be(2, 4),
                text("N"),
                bytes{0, 0, 0},
                be(2, 2),
                be(5, 2),
                be(3, 4),
                be(rationals_at, 4),
                be(0, 4),
                be(51, 4),
                be(1, 4),
                be(30, 4),
                be(1, 4),
                be(7, 4),
                be(1, 4)});
}

bytes exif_payload()
{
    // The item opens with a 4-byte offset to the TIFF header, and 0 means that the header follows
    // at once. The payload comes to 4 + 104 = 108 bytes.
    return cat({be(0, 4), gps_tiff()});
}

// The latitude's rationals: what must not outlive a scrub.
const bytes LATITUDE = cat({be(51, 4), be(1, 4), be(30, 4), be(1, 4), be(7, 4), be(1, 4)});

bool contains(const bytes &haystack, const bytes &needle)
{
    // The raw bytes are searched with no parser involved, so data that a reader would skip over is
    // still found.
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Where an EXIF item's bytes lie, and how `iloc` says so.
enum class layout {
    // One extent in mdat. large_mdat and mdat_to_end use the same iloc and differ in the header of
    // the mdat box.
    mdat,
    two_extents,
    idat,
    wide_fields,
    large_mdat,
    mdat_to_end,
    length_to_end,
    same_extent_twice,
    from_item
};

// Cases fill this in by position: {layout::mdat, 0, 0, -8} is the plain layout with an extent that
// starts 8 bytes too early. The defaults describe a well-formed file.
struct heif_shape {
    layout where = layout::mdat;
    int protection = 0;
    std::uint32_t tiff_offset = 0;
    std::int64_t extent_shift = 0; // added to the extents' offsets
};

bytes iloc_box(const heif_shape &shape, std::uint64_t at, std::uint64_t length)
{
    const bytes id = be(2, 2);
    // A negative shift wraps round in unsigned arithmetic and comes out right once added: -8 turns
    // 203 into 195. In the sizing pass at is 0 and the sum has no meaning, but the field keeps its
    // width.
    at += static_cast<std::uint64_t>(shape.extent_shift);
    switch (shape.where) {
    case layout::idat:
        // The bytes 44 00 declare 4-byte offsets and lengths and no base offset. Construction
        // method 1 counts the offset from the start of the idat content, so it is 0 wherever that
        // box lands.
        return full_box(
            "iloc", 1,
            cat({bytes{0x44, 0x00}, be(1, 2), id, be(1, 2), be(0, 2), be(1, 2), be(0, 4), be(length, 4)}));
    case layout::two_extents: {
        // Taking the second length as length - half keeps an odd byte: 108 splits into 54 and 54,
        // while 109 would give 54 and 55.
        const std::uint64_t half = length / 2;
        return full_box("iloc", 0,
                        cat({bytes{0x44, 0x00}, be(1, 2), id, be(0, 2), be(2, 2), be(at, 4), be(half, 4),
                             be(at + half, 4), be(length - half, 4)}));
    }
    case layout::same_extent_twice:
        // Both extents name the same bytes, so the item reads as its payload twice over, and
        // blanking it reaches the same place twice.
        return full_box("iloc", 0,
                        cat({bytes{0x44, 0x00}, be(1, 2), id, be(0, 2), be(2, 2), be(at, 4), be(length, 4),
                             be(at, 4), be(length, 4)}));
    case layout::wide_fields: {
        // Version 2, 8-byte offsets, lengths and base offset.
        const std::uint64_t base = at >= 10 ? at - 10 : 0;
        // Version 2 also widens the item count and id to 4 bytes. The place is split between base
        // and extent: in the test file 225 becomes base 215 plus offset 10, so a reader that
        // ignores the base lands on byte 10.
        return full_box("iloc", 2,
                        cat({bytes{0x88, 0x80}, be(1, 4), be(2, 4), be(0, 2), be(0, 2), be(base, 8), be(1, 2),
                             be(at - base, 8), be(length, 8)}));
    }
    case layout::from_item:
        // Construction method 2: the bytes of another item, which is not read.
        return full_box(
            "iloc", 1,
            cat({bytes{0x44, 0x00}, be(1, 2), id, be(2, 2), be(0, 2), be(1, 2), be(0, 4), be(length, 4)}));
    // The payload is the last thing in the file in this layout, so the rest of the file is exactly
    // the item.
    case layout::length_to_end:
        // A length of 0: the rest of the file.
        return full_box("iloc", 0,
                        cat({bytes{0x44, 0x00}, be(1, 2), id, be(0, 2), be(1, 2), be(at, 4), be(0, 4)}));
    case layout::mdat:
    case layout::large_mdat:
    case layout::mdat_to_end:
        break;
    }
    return full_box("iloc", 0,
                    cat({bytes{0x44, 0x00}, be(1, 2), id, be(0, 2), be(1, 2), be(at, 4), be(length, 4)}));
}

// A HEIF file whose primary item (1) has an EXIF item (2) describing it.
bytes heif_with_exif(const heif_shape &shape, const bytes &payload)
{
    // ftyp takes 24 bytes: 8 of header, 4 for the brand, 4 for the version and 8 for two
    // compatible brands. The cases that cut or patch a file at byte 24 count on this.
    const bytes ftyp = box("ftyp", cat({text("heic"), be(0, 4), text("mif1heic")}));
    const bytes hdlr = full_box("hdlr", 0, cat({be(0, 4), text("pict"), bytes(13, 0)}));
    const bytes pitm = full_box("pitm", 0, be(1, 2));
    const bytes iinf =
        full_box("iinf", 0,
                 cat({be(2, 2), full_box("infe", 2, cat({be(1, 2), be(0, 2), text("hvc1"), bytes{0}})),
                      full_box("infe", 2,
                               cat({be(2, 2), be(static_cast<std::uint64_t>(shape.protection), 2),
                                    text("Exif"), bytes{0}}))}));
    // The reference runs from item 2 to item 1: source id, number of targets, target id.
    const bytes iref = full_box("iref", 0, box("cdsc", cat({be(2, 2), be(1, 2), be(1, 2)})));
    const bool in_idat = shape.where == layout::idat;
    // iloc holds a file offset that depends on the size of meta, and iloc is itself inside meta.
    // So meta is built once with 0 to learn its size and again with the real offset; fixed-width
    // fields make both sizes equal.
    const auto meta_at = [&](std::uint64_t at) {
        bytes parts = cat({hdlr, pitm, iloc_box(shape, at, payload.size()), iinf, iref});
        if (in_idat)
            parts = cat({parts, box("idat", payload)});
        return full_box("meta", 0, parts);
    };
    const std::uint64_t mdat_header = shape.where == layout::large_mdat ? 16 : 8;
    // For the plain layout this is 24 + 171 + 8 = 203, the first byte after the mdat header.
    const bytes meta = meta_at(ftyp.size() + meta_at(0).size() + mdat_header);
    // With idat the payload already lies in meta, and mdat stays behind as an empty box.
    const bytes data = in_idat ? bytes{} : payload;
    bytes mdat;
    // A 32-bit size of 1 announces a 64-bit size after the type, and a size of 0 a box that runs
    // to the end of the file.
    if (shape.where == layout::large_mdat)
        mdat = cat({be(1, 4), text("mdat"), be(16 + data.size(), 8), data});
    else if (shape.where == layout::mdat_to_end)
        mdat = cat({be(0, 4), text("mdat"), data});
    else
        mdat = box("mdat", data);
    return cat({ftyp, meta, mdat});
}

// A HEIF file whose primary item is a JPEG image, placed in `mdat` at the
// returned offset.
std::pair<bytes, std::size_t> heif_with_jpeg(const bytes &jpeg)
{
    const bytes ftyp = box("ftyp", cat({text("heic"), be(0, 4), text("mif1heic")}));
    const bytes hdlr = full_box("hdlr", 0, cat({be(0, 4), text("pict"), bytes(13, 0)}));
    const bytes pitm = full_box("pitm", 0, be(1, 2));
    const bytes iinf = full_box(
        "iinf", 0, cat({be(1, 2), full_box("infe", 2, cat({be(1, 2), be(0, 2), text("jpeg"), bytes{0}}))}));
    const auto meta_at = [&](std::uint64_t at) {
        const bytes iloc = full_box(
            "iloc", 0,
            cat({bytes{0x44, 0x00}, be(1, 2), be(1, 2), be(0, 2), be(1, 2), be(at, 4), be(jpeg.size(), 4)}));
        return full_box("meta", 0, cat({hdlr, pitm, iloc, iinf}));
    };
    // The same two-pass sizing as in heif_with_exif, here 24 + 124 + 8 = 156. The offset is
    // returned so that a test can cut the JPEG back out of a copy.
    const std::size_t at = ftyp.size() + meta_at(0).size() + 8;
    return {cat({ftyp, meta_at(at), box("mdat", jpeg)}), at};
}

const bytes JXL_SIGNATURE = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};

bytes brotli(const bytes &data)
{
    // size goes in as the room in out and comes back as the length written, so out is cut to it
    // afterwards.
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    bytes out(size);
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                      data.size(), data.data(), &size, out.data()));
    out.resize(size);
    return out;
}

bytes brob(std::string_view inner, const bytes &payload)
{
    // A brob box holds the type of the box it stands for, uncompressed, and then that box's
    // payload as a brotli stream.
    return box("brob", cat({text(inner), brotli(payload)}));
}

// A JPEG XL container with `boxes` after its signature and `ftyp`, and a
// codestream that holds no image a decoder would draw.
bytes jxl_with(std::initializer_list<bytes> boxes)
{
    // The 12 bytes of signature and 20 of ftyp put the first of the given boxes at 32, the offset
    // that the oversized JPEG XL case patches.
    bytes out = cat({JXL_SIGNATURE, box("ftyp", cat({text("jxl "), be(0, 4), text("jxl ")}))});
    for (const bytes &b : boxes)
        out = cat({out, b});
    return cat({out, box("jxlc", bytes{0xFF, 0x0A, 0, 0})});
}

// ---- generated photos

struct encoder_case {
    const char *name;
    const char *extension;
    const char *encode; // the command, %s the PNG and %s the output
};

// A small PNG of a pattern: something for the encoders to draw.
bool make_png(const scratch &dir, const fs::path &png)
{
    // The header announces 24 by 16 pixels with samples up to 255. The factors keep them inside a
    // byte: 23 * 10 = 230, 15 * 15 = 225, and x ^ y reaches 31, which gives 248.
    bytes ppm = text("P6\n24 16\n255\n");
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 24; ++x)
            ppm.insert(ppm.end(), {static_cast<unsigned char>(x * 10), static_cast<unsigned char>(y * 15),
                                   static_cast<unsigned char>((x ^ y) * 8)});
    write_all(dir / "pattern.ppm", ppm);
    return run("pnmtopng " + quoted(dir / "pattern.ppm") + " > " + quoted(png) + " 2>/dev/null").second;
}

// The position goes into both EXIF and XMP, so a scrub that misses one of them still fails. The
// string ends with a space because the quoted path is joined straight on.
const char *const EXIFTOOL_WRITE =
    "exiftool -q -q -overwrite_original -GPSLatitude=51.5 -GPSLatitudeRef=N "
    "-GPSLongitude=0.12 -GPSLongitudeRef=W -Make=VelmoraCam -Model=V1 "
    "-Software=VelmoraShop -XMP-exif:GPSLatitude=51,30.0N -XMP-photoshop:City=Oslo "
    "-XMP-aux:SerialNumber=SN12345 ";

TEST(BoxedFormats, GeneratedPhotosComeOutCleanWithTheirPixelsInEveryMode)
{
    // The extension given here also picks the decoder and the prefix of the expected finding
    // names.
    const encoder_case cases[] = {
        {"heif-enc", ".heic", "heif-enc -q 60 %s -o %s"},
        {"avifenc", ".avif", "avifenc -s 10 %s %s"},
        {"cjxl", ".jxl", "cjxl --container=1 %s %s"},
    };
    const scratch dir;
    const fs::path png = dir / "pattern.png";
    if (!installed("pnmtopng") || !installed("exiftool") || !make_png(dir, png))
        GTEST_SKIP() << "netpbm or exiftool missing: scripts/install-deps.sh --tests installs them";
    int ran = 0;
    for (const encoder_case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path photo = dir / (std::string("photo") + c.extension);
        std::string command(512, '\0');
        // snprintf returns the length of the text, and the resize cuts off the unused zero bytes.
        // The finished command has to fit in the 512 bytes, terminator included.
        command.resize(static_cast<std::size_t>(std::snprintf(command.data(), command.size(), c.encode,
                                                              quoted(png).c_str(), quoted(photo).c_str())));
        // A missing encoder or decoder leaves out this format and not the whole test; ran counts
        // the formats that got through.
        if (!installed(c.name) || !readers_installed(photo))
            continue;
        ASSERT_TRUE(run(command + " >/dev/null 2>&1").second) << command;
        ASSERT_TRUE(run(EXIFTOOL_WRITE + quoted(photo)).second);
        const bytes original = read_all(photo);
        const reading before = read_original(photo, dir);
        // A clean copy proves nothing unless exiftool sees the position in the original and the
        // decoder can draw it, so both are required first.
        ASSERT_TRUE(exiftool_finds_position(before.view));
        ASSERT_TRUE(before.drawn.has_value());
        std::vector<finding> found;
        ASSERT_EQ(check(original, found), VELMORA_SCRUB_OK);
        const std::set<std::string> where = places(found);
        // Findings in a .heic file are named heif, the others after the extension without its dot,
        // as in avif.exif.gps.
        const std::string prefix =
            std::string(c.extension) == ".heic" ? "heif" : std::string(c.extension + 1);
        for (const char *part : {".exif.gps", ".exif.make", ".xmp:exif:GPSLatitude", ".xmp:photoshop:City",
                                 ".xmp:aux:SerialNumber"})
            EXPECT_TRUE(where.contains(prefix + part)) << prefix + part;
        for (const int mode : MODES) {
            SCOPED_TRACE("mode " + std::to_string(mode));
            bytes copy;
            ASSERT_EQ(scrub(original, mode, copy), VELMORA_SCRUB_OK);
            expect_private_copy(photo, before, copy, mode, dir);
            EXPECT_EQ(left_by_check(copy, mode), std::vector<std::string>{});
            // Under gps alone the camera stays.
            write_all(dir / ("kept" + std::string(c.extension)), copy);
            // Make must survive under GPS and vanish in the other modes, so a scrub that strips
            // too much fails as well as one that strips too little.
            EXPECT_EQ(holds_tag(exiftool(dir / ("kept" + std::string(c.extension))), "Make", "VelmoraCam"),
                      mode == VELMORA_SCRUB_GPS);
            // HEIF and AVIF are rewritten in place: every offset stays.
            if (prefix != "jxl") {
                EXPECT_EQ(copy.size(), original.size());
            }
        }
        ++ran;
    }
    // If no format was tried, the loop has checked nothing, and a skip says so where a pass would
    // mislead.
    if (ran == 0)
        GTEST_SKIP() << "no encoder and decoder pair installed (libheif-examples, libavif-bin, libjxl-tools)";
}

TEST(BoxedFormats, ABareJxlCodestreamIsCopiedAsItIsAndChecksClean)
{
    const scratch dir;
    const fs::path png = dir / "pattern.png";
    if (!installed("cjxl") || !installed("pnmtopng") || !make_png(dir, png))
        GTEST_SKIP() << "cjxl or netpbm missing";
    ASSERT_TRUE(run("cjxl --container=0 " + quoted(png) + " " + quoted(dir / "bare.jxl") + " >/dev/null 2>&1")
                    .second);
    const bytes bare = read_all(dir / "bare.jxl");
    ASSERT_GE(bare.size(), 2U);
    // A bare codestream starts with FF 0A. This confirms that cjxl really wrote one and not a box
    // container, which would be a different test.
    ASSERT_EQ(bare[0], 0xFF);
    ASSERT_EQ(bare[1], 0x0A);
    std::vector<finding> found;
    EXPECT_EQ(check(bare, found), VELMORA_SCRUB_OK);
    EXPECT_TRUE(found.empty());
    for (const int mode : MODES) {
        bytes copy;
        ASSERT_EQ(scrub(bare, mode, copy), VELMORA_SCRUB_OK);
        // Byte equality is the whole claim: with nothing found there is nothing to remove, so
        // nothing may change, whatever the mode.
        EXPECT_EQ(copy, bare);
    }
}

TEST(BoxedFormats, AJpegTranscodedToJxlLosesTheReconstructionDataThatHidesItsIptcPlaces)
{
    const scratch dir;
    const fs::path jpeg = DATA / "privacy/nokia_n70_iptc_city.jpg";
    const fs::path photo = dir / "transcoded.jxl";
    if (!installed("cjxl") || !installed("djpeg") || !readers_installed(photo))
        GTEST_SKIP() << "libjxl-tools, libjpeg-turbo-progs, exiftool or netpbm missing";
    // cjxl stores data from which djxl can rebuild the source JPEG, its metadata included. The
    // steps below show that the place really comes back before the scrub is judged.
    ASSERT_TRUE(run("cjxl " + quoted(jpeg) + " " + quoted(photo) + " >/dev/null 2>&1").second);
    const bytes original = read_all(photo);
    // exiftool reads no place in the JPEG XL file, yet the JPEG it rebuilds has one.
    const fs::path rebuilt = dir / "rebuilt.jpg";
    ASSERT_TRUE(run("djxl " + quoted(photo) + " " + quoted(rebuilt) + " >/dev/null 2>&1").second);
    ASSERT_TRUE(holds_tag(exiftool(rebuilt), "City", "Budapest"));
    std::vector<finding> found;
    ASSERT_EQ(check(original, found), VELMORA_SCRUB_OK);
    // An empty result would call the file clean although the City tag can be got back from it, so
    // the check has to admit a part that it could not verify.
    EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                            [](const finding &f) { return f.kind == VELMORA_FINDING_UNVERIFIED; }));
    const reading before = read_original(photo, dir);
    for (const int mode : MODES) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        bytes copy;
        ASSERT_EQ(scrub(original, mode, copy), VELMORA_SCRUB_OK);
        expect_private_copy(photo, before, copy, mode, dir);
        write_all(dir / "scrubbed.jxl", copy);
        // Removed so that the file judged is the one made from this copy. djxl must still write a
        // JPEG from the scrubbed file, and that JPEG is then held to the mode.
        fs::remove(rebuilt);
        ASSERT_TRUE(
            run("djxl " + quoted(dir / "scrubbed.jxl") + " " + quoted(rebuilt) + " >/dev/null 2>&1").second);
        EXPECT_EQ(leaks(exiftool(rebuilt), mode), std::vector<std::string>{});
    }
}

struct item_case {
    const char *name;
    heif_shape shape;
};

TEST(BoxedFormats, AnExifItemIsFoundAndBlankedWhereverItsExtentsLie)
{
    // The shapes differ in where the payload lies and how iloc states it, while the payload is the
    // same. That is why the expected places, report and GPS answer are the same for all of them.
    const item_case cases[] = {
        {"one extent in mdat", {layout::mdat}},
        {"two extents", {layout::two_extents}},
        {"in idat", {layout::idat}},
        {"8-byte fields and a base offset", {layout::wide_fields}},
        {"behind a 64-bit mdat size", {layout::large_mdat}},
        {"in an mdat that runs to the end", {layout::mdat_to_end}},
        {"with a length of 0, to the end of the file", {layout::length_to_end}},
    };
    const scratch dir;
    // What read says of the item in one extent, it says wherever the item lies.
    const auto single = report(heif_with_exif({layout::mdat}, exif_payload()));
    // The single-extent file is pinned down first, since the others are compared with its report
    // and could otherwise agree on a shared failure.
    ASSERT_EQ(single.first, VELMORA_SCRUB_OK);
    ASSERT_NE(single.second.find("\"make\":\"VelmoraCam\",\"gps_lat\":51.5"), std::string::npos)
        << single.second;
    for (const item_case &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes file = heif_with_exif(c.shape, exif_payload());
        std::vector<finding> found;
        ASSERT_EQ(check(file, found), VELMORA_SCRUB_OK);
        const std::set<std::string> where = places(found);
        EXPECT_TRUE(where.contains("heif.exif.gps"));
        EXPECT_TRUE(where.contains("heif.exif.make"));
        EXPECT_EQ(report(file), single);
        EXPECT_EQ(gps_answer(file), 1);
        // An offset has to point into the file, also when the item was joined from extents or lies
        // in idat.
        for (const finding &f : found)
            EXPECT_LT(f.offset, file.size()) << f.where;
        write_all(dir / "item.heic", file);
        // exiftool reads no EXIF item in idat, nor one whose length is 0: the
        // bytes of the copy judge those.
        const bool exiftool_reads =
            installed("exiftool") && c.shape.where != layout::idat && c.shape.where != layout::length_to_end;
        if (exiftool_reads) {
            EXPECT_TRUE(exiftool_finds_position(exiftool(dir / "item.heic")));
        }
        for (const int mode : MODES) {
            SCOPED_TRACE("mode " + std::to_string(mode));
            bytes copy;
            ASSERT_EQ(scrub(file, mode, copy), VELMORA_SCRUB_OK);
            // Blanking leaves the size alone: iloc holds absolute offsets, which would go wrong if
            // bytes in front of the data were taken out.
            ASSERT_EQ(copy.size(), file.size());
            EXPECT_FALSE(contains(copy, LATITUDE));
            // The make is plain text in the file, so its bytes show whether the mode kept the
            // camera even where exiftool cannot read the item.
            EXPECT_EQ(contains(copy, text("VelmoraCam")), mode == VELMORA_SCRUB_GPS);
            EXPECT_EQ(left_by_check(copy, mode), std::vector<std::string>{});
            if (exiftool_reads) {
                write_all(dir / "copy.heic", copy);
                EXPECT_EQ(leaks(exiftool(dir / "copy.heic"), mode), std::vector<std::string>{});
            }
        }
    }
}

std::uint64_t read_be(const bytes &b, std::size_t at, std::size_t size)
{
    // A size of 0 gives 0, which suits an iloc field declared with no width. The .at call throws
    // if the read passes the end.
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i)
        v = v << 8 | b.at(at + i);
    return v;
}

// The child boxes of [start, end) of a file with 32-bit box sizes: type and offset.
std::vector<std::pair<std::string, std::size_t>> children(const bytes &file, std::size_t start,
                                                          std::size_t end)
{
    std::vector<std::pair<std::string, std::size_t>> out;
    // The step is the box's own size, header included. Sizes 0 and 1, which mean to the end of the
    // file and a 64-bit size, are not understood here, so the input must not use them.
    for (std::size_t at = start; at + 8 <= end; at += read_be(file, at, 4))
        out.emplace_back(std::string(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                     file.begin() + static_cast<std::ptrdiff_t>(at + 8)),
                         at);
    return out;
}

// The HEIF file with its `iloc` written again (version 1, 4-byte fields) and
// its EXIF item's one extent split into two, the data where it was: what an
// encoder writing the item in pieces would make.
bytes with_exif_in_two_extents(const bytes &file)
{
    const auto top = children(file, 0, file.size());
    const auto meta = std::find_if(top.begin(), top.end(), [](const auto &b) { return b.first == "meta"; });
    EXPECT_NE(meta, top.end());
    const std::size_t meta_at = meta->second;
    // meta is a full box, so its children start after 12 bytes and not after 8.
    const auto parts = children(file, meta_at + 12, meta_at + read_be(file, meta_at, 4));
    std::size_t iloc = 0;
    std::uint64_t exif_id = 0;
    for (const auto &[type, at] : parts) {
        if (type == "iloc")
            iloc = at;
        if (type != "iinf")
            continue;
        // An iinf of version 0 counts its entries in 2 bytes, later versions in 4; the entries
        // start right after the count.
        const std::size_t count_size = file.at(at + 8) == 0 ? 2 : 4;
        for (const auto &[entry, entry_at] :
             children(file, at + 12 + count_size, at + read_be(file, at, 4))) {
            // In a version 2 infe the id is at 12, the protection index at 14 and the type at 16.
            // Entries of other versions are passed over, and if no EXIF item turns up, exif_id
            // stays 0 and the expectation below fails.
            const bool v2 = entry == "infe" && file.at(entry_at + 8) == 2;
            if (v2 && std::string(file.begin() + static_cast<std::ptrdiff_t>(entry_at + 16),
                                  file.begin() + static_cast<std::ptrdiff_t>(entry_at + 20)) == "Exif")
                exif_id = read_be(file, entry_at + 12, 2);
        }
    }
    EXPECT_NE(iloc, 0U);
    EXPECT_NE(exif_id, 0U);
    const std::uint64_t version = file.at(iloc + 8);
    std::size_t at = iloc + 12;
    // Two packed bytes give the field widths, a nibble each: 44 40 reads as offset 4, length 4,
    // base 4 and index 0. In version 0 the last nibble is reserved, so it is not read as a width.
    const std::size_t offset_size = file.at(at) >> 4;
    const std::size_t length_size = file.at(at) & 0xF;
    const std::size_t base_size = file.at(at + 1) >> 4;
    const std::size_t index_size = version >= 1 ? file.at(at + 1) & 0xF : 0;
    at += 2;
    const std::size_t id_size = version < 2 ? 2 : 4;
    const std::uint64_t count = read_be(file, at, id_size);
    at += id_size;
    struct entry {
        std::uint64_t id, method, reference, base;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    };
    std::vector<entry> entries;
    for (std::uint64_t n = 0; n < count; ++n) {
        entry e{read_be(file, at, id_size), 0, 0, 0, {}};
        at += id_size;
        // The comma keeps the advance under the same if: version 0 has no method field, so nothing
        // may be skipped there.
        if (version >= 1)
            e.method = read_be(file, at, 2) & 0xF, at += 2;
        e.reference = read_be(file, at, 2);
        e.base = read_be(file, at + 2, base_size);
        const std::uint64_t extents = read_be(file, at + 2 + base_size, 2);
        at += 2 + base_size + 2;
        for (std::uint64_t x = 0; x < extents; ++x) {
            // The extent index is stepped over and not kept; the new box declares a width of 0 for
            // it.
            at += index_size;
            e.extents.emplace_back(read_be(file, at, offset_size),
                                   read_be(file, at + offset_size, length_size));
            at += offset_size + length_size;
        }
        if (e.id == exif_id) {
            EXPECT_EQ(e.extents.size(), 1U);
            // Halving moves no data: 101 bytes at 1000 become 50 at 1000 and 51 at 1050. The pair
            // is taken by value, because the next line replaces the list it came from.
            const auto [offset, length] = e.extents.front();
            e.extents = {{offset, length / 2}, {offset + length / 2, length - length / 2}};
        }
        entries.push_back(e);
    }
    // Filling the box needs shift, and shift follows from the size of the filled box. As the
    // fields are 4 bytes wide whatever their value, a first call with 0 gives the right size and a
    // second one the right content.
    const auto written = [&](std::uint64_t shift) {
        bytes fields = cat({bytes{0x44, 0x40}, be(entries.size(), 2)});
        for (const entry &e : entries) {
            // Data in the file lies after `meta`, which grows by `shift`.
            const std::uint64_t base = e.method == 0 ? e.base + shift : e.base;
            fields = cat({fields, be(e.id, 2), be(e.method, 2), be(e.reference, 2), be(base, 4),
                          be(e.extents.size(), 2)});
            for (const auto &[offset, length] : e.extents)
                fields = cat({fields, be(offset, 4), be(length, 4)});
        }
        return full_box("iloc", 1, fields);
    };
    const std::size_t old_size = read_be(file, iloc, 4);
    const std::uint64_t shift = written(0).size() - old_size;
    bytes out = cat({bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(iloc)), written(shift),
                     bytes(file.begin() + static_cast<std::ptrdiff_t>(iloc + old_size), file.end())});
    // meta contains iloc and grows with it, so its size field is raised by the same amount. That
    // field lies in front of iloc and is therefore still at its old offset in out.
    const bytes meta_size = be(read_be(file, meta_at, 4) + shift, 4);
    std::copy(meta_size.begin(), meta_size.end(), out.begin() + static_cast<std::ptrdiff_t>(meta_at));
    return out;
}

TEST(BoxedFormats, ReadAndHasGpsJoinTheExtentsOfAnExifItemWrittenInPieces)
{
    const bytes original = read_all(DATA / "boxes/generated_gps.heic");
    ASSERT_FALSE(original.empty());
    const bytes split = with_exif_in_two_extents(original);
    const auto before = report(original);
    ASSERT_EQ(before.first, VELMORA_SCRUB_OK);
    ASSERT_NE(before.second.find("\"gps_lat\":51.5"), std::string::npos) << before.second;
    // Neither half is a whole TIFF block, so equal reports show that the extents were joined
    // before parsing.
    EXPECT_EQ(report(split), before);
    EXPECT_EQ(gps_answer(split), 1);
    std::vector<finding> found;
    ASSERT_EQ(check(split, found), VELMORA_SCRUB_OK);
    EXPECT_TRUE(places(found).contains("heif.exif.gps"));
    // The expectations above have already run and still count; the skip marks just the outside
    // judgement as not made.
    if (!installed("exiftool"))
        GTEST_SKIP() << "exiftool missing: the fixture was not judged by a reader not ours";
    // exiftool reads the same EXIF from both, so the fixture is a sound file.
    const scratch dir;
    write_all(dir / "one.heic", original);
    write_all(dir / "two.heic", split);
    const auto exif_tags = [](const exiftool_view &view) {
        std::vector<std::array<std::string, 3>> out;
        std::copy_if(view.tags.begin(), view.tags.end(), std::back_inserter(out),
                     [](const auto &tag) { return tag[0].starts_with("EXIF:"); });
        return out;
    };
    const auto one = exif_tags(exiftool(dir / "one.heic"));
    // The braces build a view with these tags and no warnings. It confirms that the comparison
    // below is not between two empty lists.
    EXPECT_TRUE(exiftool_finds_position({one, {}}));
    EXPECT_EQ(exif_tags(exiftool(dir / "two.heic")), one);
}

TEST(BoxedFormats, AJpegImageItemLosesItsOwnMetadataAndKeepsItsPixels)
{
    const fs::path source = DATA / "canon_eos_600d_gps_mm.jpg";
    const bytes jpeg = read_all(source);
    const auto [file, at] = heif_with_jpeg(jpeg);
    std::vector<finding> found;
    ASSERT_EQ(check(file, found), VELMORA_SCRUB_OK);
    const std::set<std::string> where = places(found);
    EXPECT_TRUE(where.contains("heif.item1.jpeg.exif.gps"));
    EXPECT_TRUE(where.contains("heif.item1.jpeg.exif.make"));
    const scratch dir;
    const bool readers = installed("exiftool") && installed("djpeg");
    // The reference is the decoding of the source JPEG itself, since the item is that file byte
    // for byte.
    const std::string drawn = readers ? run("djpeg -pnm " + quoted(source)).first : "";
    for (const int mode : MODES) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        bytes copy;
        ASSERT_EQ(scrub(file, mode, copy), VELMORA_SCRUB_OK);
        // Equal size is also what lets the item be cut out below at the offset known from the
        // source.
        ASSERT_EQ(copy.size(), file.size());
        EXPECT_EQ(left_by_check(copy, mode), std::vector<std::string>{});
        if (!readers)
            continue;
        // The item as a JPEG file of its own, as a reader of the HEIF file takes it.
        const fs::path item = dir / "item.jpg";
        write_all(item, bytes(copy.begin() + static_cast<std::ptrdiff_t>(at),
                              copy.begin() + static_cast<std::ptrdiff_t>(at + jpeg.size())));
        EXPECT_EQ(leaks(exiftool(item), mode), std::vector<std::string>{});
        EXPECT_TRUE(run("djpeg -pnm " + quoted(item)).first == drawn) << "the item decodes to other pixels";
    }
    if (!readers)
        GTEST_SKIP() << "exiftool or djpeg missing: the copies were judged by the check alone";
}

TEST(BoxedFormats, ASequencesUserDataIsUnreadAndBecomesFreeSpace)
{
    // An image sequence whose movie box carries a QuickTime position.
    const bytes position = text("+51.5000-000.1200/");
    // The text has 18 characters, so its length field is 00 12, and another 2-byte field follows
    // before the text. In the type literal the escape ends at A9 because x is no hex digit, which
    // leaves the four bytes a box type needs.
    const bytes udta = box("udta", box("\xA9xyz", cat({be(position.size(), 2), be(0x15C7, 2), position})));
    const bytes file =
        cat({box("ftyp", cat({text("avis"), be(0, 4), text("avismsf1")})),
             box("moov", cat({full_box("mvhd", 0, bytes(96, 0)), udta})), box("mdat", bytes(16, 0))});
    std::vector<finding> found;
    ASSERT_EQ(check(file, found), VELMORA_SCRUB_OK);
    EXPECT_TRUE(places(found).contains("avif.box.udta"));
    const scratch dir;
    if (installed("exiftool")) {
        write_all(dir / "sequence.avif", file);
        // Without this, exiftool's silence about the copies could just mean that it does not look
        // into the box.
        ASSERT_TRUE(exiftool_finds_position(exiftool(dir / "sequence.avif")));
    }
    for (const int mode : MODES) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        bytes copy;
        ASSERT_EQ(scrub(file, mode, copy), VELMORA_SCRUB_OK);
        ASSERT_EQ(copy.size(), file.size());
        // Renaming the box to free space without clearing its content would fail here, as the raw
        // text is searched for.
        EXPECT_FALSE(contains(copy, position));
        EXPECT_EQ(left_by_check(copy, mode), std::vector<std::string>{});
        if (installed("exiftool")) {
            write_all(dir / "copy.avif", copy);
            EXPECT_EQ(leaks(exiftool(dir / "copy.avif"), mode), std::vector<std::string>{});
        }
    }
}

struct hostile_case {
    const char *name;
    bytes file;
    int check_status;
    int scrub_status;
};

bytes with_box_size(bytes file, std::size_t at, std::uint32_t size)
{
    // Overwrites the four size bytes at the front of the box. file is passed by value, so the
    // caller's bytes stay as they were and one base file serves several cases.
    const bytes field = be(size, 4);
    std::copy(field.begin(), field.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
    return file;
}

// Where the `iloc` box of `file` starts its fields (after its full-box header).
std::size_t iloc_fields(const bytes &file)
{
    const bytes type = text("iloc");
    // Takes the first occurrence of the four letters, then steps over them and over the version
    // and flags. The file must contain an iloc box, or the result points past its end.
    return static_cast<std::size_t>(std::search(file.begin(), file.end(), type.begin(), type.end()) -
                                    file.begin()) +
           4 + 4;
}

// The file with its `iloc` claiming `count` entries.
bytes iloc_claims(bytes file, std::uint16_t count)
{
    // The count follows the two bytes of field widths and is 2 bytes wide in the version 0 box
    // that the caller passes.
    const std::size_t at = iloc_fields(file) + 2;
    file[at] = static_cast<unsigned char>(count >> 8);
    file[at + 1] = static_cast<unsigned char>(count & 0xFF);
    return file;
}

// The file with its `iloc` offset and length sizes replaced.
bytes iloc_sizes(bytes file, unsigned char sizes)
{
    // The high nibble is the width of offsets, the low one that of lengths: 0x24 asks for 2-byte
    // offsets, where the format allows 0, 4 or 8.
    file[iloc_fields(file)] = sizes;
    return file;
}

TEST(BoxedFormats, HostileShapesGetADefinedResultAndNoCopyKeepsWhatItsModeRemoves)
{
    // With 24 bytes of ftyp and 171 of meta, the 108-byte payload lies at 203. A shift of -8 puts
    // the extent on the mdat header at 195; -120 puts it at 83, where iloc begins, from where it
    // runs over the item list and into iref.
    const bytes heif = heif_with_exif({}, exif_payload());
    const std::size_t meta_at = 24; // after ftyp
    // 65 MiB of zeros shrink to a very small box under brotli, so the case is about the size after
    // inflating and not about the size of the file.
    const bytes bomb(65u << 20, 0);
    // Shapes that cannot be walked fail both calls. Those that can be walked but whose EXIF item
    // cannot be cleared pass the check and fail the scrub. The rest are odd but workable, and both
    // succeed. The literal of the odd box type is split because a and b are hex digits and would
    // otherwise join the escape before them.
    const hostile_case cases[] = {
        {"a box past the end", with_box_size(heif, meta_at, 0x7FFFFFF0), VELMORA_SCRUB_E_MALFORMED,
         VELMORA_SCRUB_E_MALFORMED},
        {"a box shorter than its header", with_box_size(heif, meta_at, 4), VELMORA_SCRUB_E_MALFORMED,
         VELMORA_SCRUB_E_MALFORMED},
        {"a 64-bit size past the end",
         cat({bytes(heif.begin(), heif.begin() + 24), be(1, 4), text("free"), be(UINT64_MAX, 8)}),
         VELMORA_SCRUB_E_MALFORMED, VELMORA_SCRUB_E_MALFORMED},
        {"a 64-bit size below its header",
         cat({bytes(heif.begin(), heif.begin() + 24), be(1, 4), text("free"), be(8, 8)}),
         VELMORA_SCRUB_E_MALFORMED, VELMORA_SCRUB_E_MALFORMED},
        {"an EXIF extent past the end", heif_with_exif({layout::mdat, 0, 0, 1u << 20}, exif_payload()),
         VELMORA_SCRUB_OK, VELMORA_SCRUB_E_MALFORMED},
        {"an EXIF item lying on the header of mdat", heif_with_exif({layout::mdat, 0, 0, -8}, exif_payload()),
         VELMORA_SCRUB_OK, VELMORA_SCRUB_E_MALFORMED},
        {"an EXIF item inside the item list", heif_with_exif({layout::mdat, 0, 0, -120}, exif_payload()),
         VELMORA_SCRUB_OK, VELMORA_SCRUB_E_MALFORMED},
        {"a box of a type that is no text",
         cat({heif, box(std::string_view("\xFF\x01"
                                         "ab",
                                         4),
                        bytes(4, 0))}),
         VELMORA_SCRUB_OK, VELMORA_SCRUB_OK},
        {"a TIFF offset past the item",
         heif_with_exif({layout::mdat, 0, 0, 0}, cat({be(9999, 4), gps_tiff()})), VELMORA_SCRUB_OK,
         VELMORA_SCRUB_OK},
        {"more iloc entries than its box holds", iloc_claims(heif, 0xFFFF), VELMORA_SCRUB_E_MALFORMED,
         VELMORA_SCRUB_E_MALFORMED},
        {"an iloc field of 2 bytes", iloc_sizes(heif, 0x24), VELMORA_SCRUB_E_MALFORMED,
         VELMORA_SCRUB_E_MALFORMED},
        {"an EXIF item made of another item's bytes", heif_with_exif({layout::from_item}, exif_payload()),
         VELMORA_SCRUB_OK, VELMORA_SCRUB_E_MALFORMED},
        {"a protected EXIF item", heif_with_exif({layout::mdat, 1}, exif_payload()), VELMORA_SCRUB_OK,
         VELMORA_SCRUB_E_MALFORMED},
        {"one extent named twice", heif_with_exif({layout::same_extent_twice}, exif_payload()),
         VELMORA_SCRUB_OK, VELMORA_SCRUB_OK},
        {"an unread box before the data",
         cat({bytes(heif.begin(), heif.begin() + 24), box("uuid", bytes(20, 7))}), VELMORA_SCRUB_OK,
         VELMORA_SCRUB_OK},
        {"a JPEG XL box past the end", with_box_size(jxl_with({box("Exif", exif_payload())}), 32, 0x7FFFFFF0),
         VELMORA_SCRUB_E_MALFORMED, VELMORA_SCRUB_E_MALFORMED},
        {"an EXIF box running to the end", cat({jxl_with({}), be(0, 4), text("Exif"), exif_payload()}),
         VELMORA_SCRUB_OK, VELMORA_SCRUB_OK},
        {"a compressed box that is not brotli", jxl_with({box("brob", cat({text("Exif"), bytes(40, 0xA5)}))}),
         VELMORA_SCRUB_OK, VELMORA_SCRUB_OK},
        {"a compressed box that inflates past the limit", jxl_with({brob("xml ", bomb)}), VELMORA_SCRUB_OK,
         VELMORA_SCRUB_OK},
        {"a compressed box without its type", jxl_with({box("brob", bytes{'E', 'x'})}), VELMORA_SCRUB_OK,
         VELMORA_SCRUB_OK},
        {"a JUMBF box", jxl_with({box("jumb", box("jumd", bytes(20, 1)))}), VELMORA_SCRUB_OK,
         VELMORA_SCRUB_OK},
    };
    for (const hostile_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<finding> found;
        EXPECT_EQ(check(c.file, found), c.check_status);
        // What the scrub refuses, the check never calls clean.
        if (c.check_status == VELMORA_SCRUB_OK && c.scrub_status != VELMORA_SCRUB_OK) {
            EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                                    [](const finding &f) { return f.kind == VELMORA_FINDING_UNVERIFIED; }));
        }
        for (const finding &f : found) {
            // Box types come from the file and can end up in the names of findings, so bytes such
            // as FF 01 must have been turned into something printable by then.
            EXPECT_TRUE(std::all_of(f.where.begin(), f.where.end(), [](char ch) {
                return ch >= ' ' && ch <= '~';
            })) << f.where;
        }
        for (const int mode : MODES) {
            SCOPED_TRACE("mode " + std::to_string(mode));
            bytes copy;
            // After a refusal the bytes in copy are not judged; the status is the result.
            EXPECT_EQ(scrub(c.file, mode, copy), c.scrub_status);
            if (c.scrub_status != VELMORA_SCRUB_OK)
                continue;
            // A copy walks as its source did: it scrubs again.
            bytes again;
            EXPECT_EQ(scrub(copy, mode, again), VELMORA_SCRUB_OK);
            EXPECT_FALSE(contains(copy, LATITUDE));
            EXPECT_EQ(left_by_check(copy, mode), std::vector<std::string>{});
        }
    }
}

TEST(BoxedFormats, CompressedJxlMetadataIsReadAndStoredPlainWhenRewritten)
{
    // The packet holds one property, City, written as an attribute of rdf:Description, and the
    // finding is expected under that property's name.
    const bytes packet = text("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                              "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                              "xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' photoshop:City='Oslo'/>"
                              "</rdf:RDF></x:xmpmeta>");
    const bytes file = jxl_with({brob("Exif", exif_payload()), brob("xml ", packet)});
    std::vector<finding> found;
    ASSERT_EQ(check(file, found), VELMORA_SCRUB_OK);
    const std::set<std::string> where = places(found);
    EXPECT_TRUE(where.contains("jxl.brob.exif.gps"));
    EXPECT_TRUE(where.contains("jxl.brob.exif.make"));
    EXPECT_TRUE(where.contains("jxl.brob.xmp:photoshop:City"));
    // read and has-gps open the compressed EXIF box as they open a plain one.
    const bytes plain = jxl_with({box("Exif", exif_payload())});
    // Comparing with the plain container ties the two forms together, and the search for the make
    // rules out that both reports are merely empty.
    EXPECT_EQ(report(file), report(plain));
    EXPECT_NE(report(file).second.find("VelmoraCam"), std::string::npos) << report(file).second;
    EXPECT_EQ(gps_answer(file), 1);
    const scratch dir;
    for (const int mode : MODES) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        bytes copy;
        ASSERT_EQ(scrub(file, mode, copy), VELMORA_SCRUB_OK);
        // The byte searches below would miss data left inside a brotli stream. The check opens
        // such boxes, as the places above show, so it covers that gap.
        EXPECT_EQ(left_by_check(copy, mode), std::vector<std::string>{});
        EXPECT_FALSE(contains(copy, LATITUDE));
        EXPECT_FALSE(contains(copy, text("Oslo")));
        // The camera stays under gps, now in a plain EXIF box that any reader opens.
        EXPECT_EQ(contains(copy, text("VelmoraCam")), mode == VELMORA_SCRUB_GPS);
        if (installed("exiftool")) {
            write_all(dir / "copy.jxl", copy);
            const exiftool_view view = exiftool(dir / "copy.jxl");
            EXPECT_EQ(leaks(view, mode), std::vector<std::string>{});
            EXPECT_EQ(holds_tag(view, "Make", "VelmoraCam"), mode == VELMORA_SCRUB_GPS);
        }
    }
}

// ---- the shared corpus

#ifdef VELMORA_BOXES_CORPUS_DIR
const fs::path CORPUS = VELMORA_BOXES_CORPUS_DIR;
#else
// An empty path stands for no shared corpus: corpus_files then lists the test data alone, and a
// separate test reports the gap as a skip.
const fs::path CORPUS;
#endif

// The files of these formats in the shared corpus's folders and in the
// test data, as paths below CORPUS or DATA ("data/boxes/...").
std::vector<std::string> corpus_files()
{
    std::vector<std::string> out;
    const auto add = [&](const fs::path &root, const std::string &folder, const std::string &shown) {
        // With an error code a missing folder gives an empty range, where the other constructor
        // would throw while the list of tests is being built.
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(root / folder, error)) {
            const std::string ext = entry.path().extension().string();
            if (ext == ".heic" || ext == ".heif" || ext == ".avif" || ext == ".jxl" || ext == ".cr3")
                out.push_back(shown + folder + "/" + entry.path().filename().string());
        }
    };
    if (!CORPUS.empty()) {
        add(CORPUS, "heif", "");
        add(CORPUS, "other", "");
    }
    add(DATA, "boxes", "data/");
    // Directory order is not fixed; sorting gives the parameters the same order from run to run.
    std::sort(out.begin(), out.end());
    return out;
}

fs::path corpus_path(const std::string &name)
{
    // Undoes the label that corpus_files put on: data/boxes/x.heic loses its first 5 characters
    // and is looked up under DATA, other names under CORPUS.
    return name.starts_with("data/") ? DATA / name.substr(5) : CORPUS / name;
}

class BoxedCorpus : public testing::TestWithParam<std::string> {};

TEST_P(BoxedCorpus, ScrubsCleanWithItsPixelsOrGetsADefinedError)
{
    const fs::path path = corpus_path(GetParam());
    // A .cr3 file has no decoder here and is judged by status codes alone, so it runs even where
    // the tools are missing.
    if (!readers_installed(path) && path.extension() != ".cr3")
        GTEST_SKIP() << "exiftool, netpbm or the decoder of " << path << " missing";
    const bytes original = read_all(path);
    // The file name states an expectation: a stem that ends in _gps must scrub in each mode, while
    // other files may also be refused as malformed.
    const bool gps = path.stem().string().ends_with("_gps");
    std::vector<finding> found;
    const int checked = check(original, found);
    bytes copy;
    if (path.extension() == ".cr3") {
        // Built on the same boxes, but not a photo format the engine claims.
        EXPECT_EQ(checked, VELMORA_SCRUB_E_UNRECOGNISED);
        for (const int mode : MODES)
            EXPECT_EQ(scrub(original, mode, copy), VELMORA_SCRUB_E_UNRECOGNISED);
        return;
    }
    ASSERT_TRUE(checked == VELMORA_SCRUB_OK || checked == VELMORA_SCRUB_E_MALFORMED) << checked;
    // Never clean where exiftool reads a position.
    const scratch dir;
    const reading before = read_original(path, dir);
    // exiftool serves as the outside witness. A malformed result makes no claim about the content,
    // so just a successful check is held to this.
    if (checked == VELMORA_SCRUB_OK && exiftool_finds_position(before.view)) {
        EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const finding &f) {
            return f.kind == VELMORA_FINDING_POSITION || f.kind == VELMORA_FINDING_UNVERIFIED;
        }));
    }
    for (const int mode : MODES) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const int status = scrub(original, mode, copy);
        if (gps) {
            ASSERT_EQ(status, VELMORA_SCRUB_OK);
        }
        ASSERT_TRUE(status == VELMORA_SCRUB_OK || status == VELMORA_SCRUB_E_MALFORMED) << status;
        if (status == VELMORA_SCRUB_OK)
            expect_private_copy(path, before, copy, mode, dir);
    }
}

TEST(BoxedFormats, TheSharedCorpusRunsWhenPresent)
{
    // Makes the gap visible in the results; otherwise there would simply be fewer parameterised
    // tests.
    if (CORPUS.empty())
        GTEST_SKIP()
            << "no shared corpus (set VELMORA_CORPUS_DIR): its HEIF, AVIF and JPEG XL files were not run";
}

// gtest takes letters, digits and underscores in a parameter name, so
// data/boxes/generated_gps.heic becomes data_boxes_generated_gps_heic. Two files whose paths
// differ in punctuation alone would get the same name, which gtest refuses.
INSTANTIATE_TEST_SUITE_P(Files, BoxedCorpus, testing::ValuesIn(corpus_files()),
                         [](const testing::TestParamInfo<std::string> &info) {
                             std::string name = info.param;
                             // The cast to unsigned char is needed because isalnum is undefined
                             // for negative values, which a non-ASCII file name can hold where
                             // char is signed.
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
                             return name;
                         });

} // namespace
