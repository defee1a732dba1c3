// The engine through its C interface alone, as a host program meets it: the
// four ways in give one copy, the exact flag gives the library's bytes, the
// check sees what a copy leaves, and every failure is a status.
#include "support/scratch.h"
#include "velmora_exif.h"
#include "velmora_scrub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<unsigned char>;
using velmora_test::append;
using velmora_test::scratch;

// The folder comes from the build as a macro. The tests only read from it; whatever they write or
// edit goes into a scratch folder.
const fs::path DATA = VELMORA_TEST_DATA_DIR;
// Five JPEGs and one PNG. The read test tells the PNG by its suffix and expects "{}" for it, so a
// PNG added here must hold no EXIF block or that expectation fails.
const char *const PHOTOS[] = {"canon_eos_600d_gps_mm.jpg",       "nikon_d3100_gps.jpg",
                              "apple_iphone_xr_tiny_gps.jpg",    "no_exif_hopper.jpg",
                              "pixel_export_text_itxt_iccp.png", "privacy/nokia_n70_iptc_city.jpg"};
// The same numbers are handed to exif_strip as well, so these constants have to keep the values of
// the library's own modes.
const int MODES[] = {VELMORA_SCRUB_ALL, VELMORA_SCRUB_GPS, VELMORA_SCRUB_GPS_AND_DEVICE};

// A file that cannot be opened gives an empty vector and no error, so a missing photo shows only
// in a later assertion.
bytes read_all(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is flushed and closed when it goes out of scope, so the bytes are in the file before
// a caller opens it by name or descriptor. An existing file is cut first, which lets the loops
// reuse one name.
void write_all(const fs::path &path, const bytes &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Gives the copy that the other ways in are compared with. The engine hands its pieces to append,
// which gets &copy as its context. A failure is recorded without ending the test, and whatever had
// arrived by then is returned.
bytes scrub_memory(const bytes &source, int mode, unsigned flags)
{
    bytes copy;
    velmora_scrub_error error{};
    EXPECT_EQ(velmora_scrub_memory(source.data(), source.size(), mode, flags, append, &copy, &error),
              VELMORA_SCRUB_OK)
        << velmora_scrub_strerror(error.status);
    return copy;
}

// Returns the findings in the order the engine reports them and adds their places to `where` at
// the same indexes. `where` is not cleared first, so callers pass an empty vector.
std::vector<velmora_finding> check_memory(const bytes &data, std::vector<std::string> &where)
{
    struct collected {
        std::vector<velmora_finding> found;
        // A reference, so the callback fills the caller's vector directly, while `found` belongs
        // to this struct and is returned at the end.
        std::vector<std::string> &where;
    } out{{}, where};
    // It captures nothing, as only such a lambda converts to the C function pointer the engine
    // takes; its state travels through `context`.
    const auto each = [](void *context, const velmora_finding *finding) {
        auto &c = *static_cast<collected *>(context);
        c.found.push_back(*finding);
        // The place is copied into a string of its own, so that comparing it after the call does
        // not depend on how long the engine keeps the text.
        c.where.emplace_back(finding->where);
        return 0;
    };
    EXPECT_EQ(velmora_scrub_check_memory(data.data(), data.size(), each, &out, nullptr), VELMORA_SCRUB_OK);
    return out.found;
}

bool holds(const std::vector<velmora_finding> &found, int kind)
{
    for (const velmora_finding &f : found) {
        if (f.kind == kind)
            return true;
    }
    return false;
}

// The memory copy is the yardstick: buffer, descriptor and path must each give the same bytes.
// With 6 photos, 3 modes and 3 flag values this makes 54 rounds, all in one scratch folder, so
// each round has to cope with the output files of the round before.
TEST(Scrub, EveryWayInGivesTheSameCopyAndExactIsTheLibrarysCopy)
{
    scratch s;
    for (const char *name : PHOTOS) {
        const fs::path photo = DATA / name;
        const bytes source = read_all(photo);
        for (const int mode : MODES) {
            for (const unsigned flags :
                 {0u, unsigned(VELMORA_SCRUB_EXACT), unsigned(VELMORA_SCRUB_DROP_ORIENTATION)}) {
                SCOPED_TRACE(std::string(name) + " mode " + std::to_string(mode) + " flags " +
                             std::to_string(flags));
                const bytes copy = scrub_memory(source, mode, flags);
                // Without this, ways in that all gave nothing would compare as equal and the round
                // would pass.
                ASSERT_FALSE(copy.empty());

                // Exactly the size of the copy, with no room to spare: a call that asked for more
                // than it writes would fail here.
                std::vector<unsigned char> buffer(copy.size());
                size_t written = 0;
                ASSERT_EQ(velmora_scrub_buffer(source.data(), source.size(), mode, flags, buffer.data(),
                                               buffer.size(), &written, nullptr),
                          VELMORA_SCRUB_OK);
                EXPECT_EQ(written, copy.size());
                EXPECT_TRUE(buffer == copy) << "buffer";

                const fs::path by_fd = s.dir / "fd.out";
                const int in = ::open(photo.c_str(), O_RDONLY | O_CLOEXEC);
                // O_TRUNC matters because the name is reused: a copy shorter than the previous
                // round's would otherwise keep the tail of the longer one.
                const int out = ::open(by_fd.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                ASSERT_EQ(velmora_scrub_fd(in, out, mode, flags, nullptr), VELMORA_SCRUB_OK);
                // The descriptor was opened just above and so stood at 0; a call that read through
                // the shared file position would leave it further on.
                EXPECT_EQ(::lseek(in, 0, SEEK_CUR), 0) << "the source's position moved";
                ::close(in);
                ::close(out);
                EXPECT_TRUE(read_all(by_fd) == copy) << "descriptor";

                const fs::path by_name = s.dir / "file.out";
                // The call below passes no VELMORA_SCRUB_REPLACE, so a file left by the previous
                // round would make it answer VELMORA_SCRUB_E_EXISTS.
                fs::remove(by_name);
                ASSERT_EQ(velmora_scrub_file(photo.c_str(), by_name.c_str(), mode, flags, nullptr),
                          VELMORA_SCRUB_OK);
                EXPECT_TRUE(read_all(by_name) == copy) << "path";

                // Only this flag promises the library's bytes. The two other flag values are
                // compared among the engine's own ways in and never with exif_strip.
                if (flags == VELMORA_SCRUB_EXACT) {
                    const fs::path library = s.dir / "library.out";
                    ASSERT_EQ(exif_strip(photo.c_str(), library.c_str(), mode), 0);
                    EXPECT_TRUE(read_all(library) == copy) << "the library's copy";
                }
            }
        }
    }
}

TEST(Scrub, TheCheckFindsWhatEachModeRemovesNoLongerInTheCopy)
{
    const bytes source = read_all(DATA / "canon_eos_600d_gps_mm.jpg");
    std::vector<std::string> where;
    const std::vector<velmora_finding> before = check_memory(source, where);
    // These two make sure the photo has something to lose. Without them the checks on the copies
    // could pass for a photo that never held a position or a device.
    ASSERT_TRUE(holds(before, VELMORA_FINDING_POSITION));
    ASSERT_TRUE(holds(before, VELMORA_FINDING_DEVICE));
    // `gone` lists the kinds that must be absent from a copy made in `mode`. Kinds left out of it
    // are not checked at all: the gps case says nothing about whether the device is still found.
    struct expectation {
        int mode;
        std::set<int> gone;
    };
    // The sets grow with the mode. Only VELMORA_SCRUB_ALL also promises that no
    // VELMORA_FINDING_UNVERIFIED is left.
    const expectation cases[] = {
        {VELMORA_SCRUB_GPS, {VELMORA_FINDING_POSITION, VELMORA_FINDING_PLACE}},
        {VELMORA_SCRUB_GPS_AND_DEVICE,
         {VELMORA_FINDING_POSITION, VELMORA_FINDING_PLACE, VELMORA_FINDING_DEVICE, VELMORA_FINDING_SERIAL}},
        {VELMORA_SCRUB_ALL,
         {VELMORA_FINDING_POSITION, VELMORA_FINDING_PLACE, VELMORA_FINDING_DEVICE, VELMORA_FINDING_SERIAL,
          VELMORA_FINDING_UNVERIFIED}},
    };
    for (const expectation &c : cases) {
        std::vector<std::string> left;
        const std::vector<velmora_finding> after = check_memory(scrub_memory(source, c.mode, 0), left);
        for (const int kind : c.gone)
            EXPECT_FALSE(holds(after, kind)) << "mode " << c.mode << " kind " << kind;
    }
    // The same findings through a descriptor and a path.
    std::vector<std::string> by_path;
    const auto each = [](void *context, const velmora_finding *finding) {
        static_cast<std::vector<std::string> *>(context)->emplace_back(finding->where);
        return 0;
    };
    ASSERT_EQ(velmora_scrub_check_file((DATA / "canon_eos_600d_gps_mm.jpg").c_str(), each, &by_path, nullptr),
              VELMORA_SCRUB_OK);
    // Comparing whole vectors asks for the same places, equally many and in the same order, as the
    // check of the bytes in memory gave.
    EXPECT_EQ(by_path, where);
}

// One error record serves all the calls, so each call has to set it afresh: a status left by the
// call before would show as a mismatch in `status`.
TEST(Scrub, EveryFailureIsAStatusWithItsCause)
{
    scratch s;
    const bytes photo = read_all(DATA / "nikon_d3100_gps.jpg");
    const bytes text = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'h', 'o', 't', 'o'};
    // The start still marks it as a JPEG, so the expected answer is damaged data and not an
    // unknown format, which is what `text` stands for.
    bytes truncated(photo.begin(), photo.begin() + 40);
    bytes sink;
    velmora_scrub_error error{};
    // Passes the returned status on only if the error record holds the same one. Otherwise it
    // gives a number that matches no expected code: a returned 2 beside a recorded 0 becomes
    // -1002. The call is the lambda's argument and so has filled `error` before the body reads it.
    const auto status = [&](int got) { return got == error.status ? got : -1000 - got; };

    // A null pointer with a length is a wrong argument, whereas the valid pointer with length 0
    // further down is an empty source. The two must stay distinct statuses.
    EXPECT_EQ(status(velmora_scrub_memory(nullptr, 5, 0, 0, append, &sink, &error)),
              VELMORA_SCRUB_E_ARGUMENT);
    EXPECT_EQ(status(velmora_scrub_memory(photo.data(), photo.size(), 3, 0, append, &sink, &error)),
              VELMORA_SCRUB_E_ARGUMENT);
    EXPECT_EQ(status(velmora_scrub_memory(photo.data(), photo.size(), 0, 1u << 30, append, &sink, &error)),
              VELMORA_SCRUB_E_ARGUMENT);
    EXPECT_EQ(status(velmora_scrub_memory(photo.data(), 0, 0, 0, append, &sink, &error)),
              VELMORA_SCRUB_E_EMPTY);
    EXPECT_EQ(status(velmora_scrub_memory(text.data(), text.size(), 0, 0, append, &sink, &error)),
              VELMORA_SCRUB_E_UNRECOGNISED);
    EXPECT_EQ(status(velmora_scrub_memory(truncated.data(), truncated.size(), 1, 0, append, &sink, &error)),
              VELMORA_SCRUB_E_MALFORMED);
    // A nonzero return from the writer ends the copy, and the caller learns that its own writer
    // was the cause.
    const auto refuse = [](void *, const unsigned char *, size_t) { return 1; };
    EXPECT_EQ(status(velmora_scrub_memory(photo.data(), photo.size(), 0, 0, refuse, nullptr, &error)),
              VELMORA_SCRUB_E_WRITER);

    size_t needed = 0;
    unsigned char small[16];
    EXPECT_EQ(
        status(velmora_scrub_buffer(photo.data(), photo.size(), 1, 0, small, sizeof small, &needed, &error)),
        VELMORA_SCRUB_E_BUFFER);
    // Although 16 bytes are too few, `needed` holds the size of the whole copy, so a caller can
    // allocate that much and call again.
    EXPECT_EQ(needed, scrub_memory(photo, 1, 0).size());

    const fs::path missing = s.dir / "missing.jpg";
    EXPECT_EQ(status(velmora_scrub_file(missing.c_str(), (s.dir / "x").c_str(), 0, 0, &error)),
              VELMORA_SCRUB_E_SOURCE);
    // The status says only that the source failed; the system's errno says why.
    EXPECT_EQ(error.system_error, ENOENT);
    EXPECT_EQ(status(velmora_scrub_file(s.dir.c_str(), (s.dir / "x").c_str(), 0, 0, &error)),
              VELMORA_SCRUB_E_NOT_REGULAR);

    // An existing destination is kept without the flag; with it, a link there
    // is replaced, not followed.
    const fs::path source = s.dir / "photo.jpg";
    write_all(source, photo);
    const fs::path kept = s.dir / "kept.jpg";
    write_all(kept, text);
    EXPECT_EQ(status(velmora_scrub_file(source.c_str(), kept.c_str(), 0, 0, &error)), VELMORA_SCRUB_E_EXISTS);
    EXPECT_TRUE(read_all(kept) == text);
    const fs::path link = s.dir / "link.jpg";
    fs::create_symlink(kept, link);
    // The link points at kept.jpg. Following it would overwrite the text there, which the next
    // check would show.
    EXPECT_EQ(velmora_scrub_file(source.c_str(), link.c_str(), 0, VELMORA_SCRUB_REPLACE, &error),
              VELMORA_SCRUB_OK);
    EXPECT_TRUE(read_all(kept) == text);
    // symlink_status looks at the name itself. A plain status would follow a surviving link to
    // kept.jpg and find a regular file either way.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
    EXPECT_TRUE(read_all(link) == scrub_memory(photo, 0, 0));

    // The same path replaces the file itself.
    ASSERT_EQ(velmora_scrub_file(source.c_str(), source.c_str(), 1, 0, &error), VELMORA_SCRUB_OK);
    // The flags were 0: naming the source as its own destination needs no VELMORA_SCRUB_REPLACE,
    // unlike kept.jpg above. The expected copy is made from the bytes in memory, because the file
    // no longer holds them.
    EXPECT_TRUE(read_all(source) == scrub_memory(photo, 1, 0));

    std::set<std::string> texts;
    for (int code = VELMORA_SCRUB_OK; code <= VELMORA_SCRUB_E_WRITER; ++code)
        texts.insert(velmora_scrub_strerror(code));
    // A set drops duplicates, so the size is right only if no two codes share a text. It also
    // relies on the codes counting up from 0: a last code of 9 would need 10 texts. Codes above
    // VELMORA_SCRUB_E_WRITER are not covered by the loop.
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(VELMORA_SCRUB_E_WRITER + 1))
        << "each status its own text";
    EXPECT_STREQ(velmora_scrub_version(), exif_version());
}

} // namespace

// A JPEG of the given segments (marker, payload) before a small scan.
bytes jpeg_of(const std::vector<std::pair<unsigned char, bytes>> &segments)
{
    // Starts with the SOI marker. With no segments the result is the smallest photo used here:
    // these two bytes and the eight of the scan below.
    bytes out = {0xFF, 0xD8};
    for (const auto &[marker, payload] : segments) {
        // A JPEG segment length counts its own two bytes but not the marker. A payload of 14 bytes
        // gives 16, written as 00 10. The field has 16 bits, so a payload may hold at most 65533
        // bytes.
        const std::size_t length = payload.size() + 2;
        out.insert(out.end(), {0xFF, marker, static_cast<unsigned char>(length >> 8),
                               static_cast<unsigned char>(length & 0xFF)});
        out.insert(out.end(), payload.begin(), payload.end());
    }
    // A scan header of length 2, which is the length field alone, then two bytes of scan data and
    // the EOI marker. That is enough for the engine to find a scan, though not a picture that
    // would decode.
    out.insert(out.end(), {0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34, 0xFF, 0xD9});
    return out;
}

// The view carries its length, so NUL bytes survive if the caller builds it with an explicit
// count. From a plain literal it would end at the first NUL, and "Exif\0\0" would lose its last
// two bytes.
bytes text_bytes(std::string_view text)
{
    return bytes(text.begin(), text.end());
}

// A descriptor of a private file holding `data`, at its end.
int descriptor_of(const scratch &s, const char *name, const bytes &data)
{
    const fs::path path = s.dir / name;
    write_all(path, data);
    // Open for reading and writing, because callers use it as a source, as a destination and for
    // changes in place. The caller closes it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ::lseek(fd, 0, SEEK_END);
    // Standing at the end, a plain read would get nothing from a file with content. Calls that
    // still see the whole file therefore show that they do not start from the current position.
    return fd;
}

// Both are kept because a read that fails still delivers a text: the JSON error message comes
// along with a status other than VELMORA_SCRUB_OK.
struct read_answer {
    int status;
    std::string text;
};

// The text may come in several pieces, so it is joined in the order of arrival. Returning 0
// accepts the piece.
int append_text(void *context, const unsigned char *piece, size_t length)
{
    static_cast<std::string *>(context)->append(reinterpret_cast<const char *>(piece), length);
    return 0;
}

read_answer read_memory(const bytes &data)
{
    std::string text;
    const int status = velmora_scrub_read_memory(data.data(), data.size(), append_text, &text, nullptr);
    return {status, text};
}

read_answer read_fd(int fd)
{
    std::string text;
    const int status = velmora_scrub_read_fd(fd, append_text, &text, nullptr);
    return {status, text};
}

// The library's JSON for each file is the expected text, and the expected status is derived from
// that text, so the engine's statuses are held to the library's messages and not to a second
// table.
TEST(Scrub, ReadAndGpsTestGiveTheLibrarysAnswersFromBytesAndDescriptors)
{
    scratch s;
    std::vector<std::pair<std::string, bytes>> inputs;
    for (const char *name : PHOTOS)
        inputs.emplace_back(name, read_all(DATA / name));
    const bytes photo = read_all(DATA / "nikon_d3100_gps.jpg");
    inputs.emplace_back("truncated in its EXIF", bytes(photo.begin(), photo.begin() + 40));
    // An EXIF segment whose block has no TIFF header.
    bytes bad_exif = text_bytes(std::string_view("Exif\0\0QQ\0\x2a\0\0\0\x08", 14));
    // The 14 bytes are the six of the EXIF identifier and eight where a TIFF header belongs. They
    // start with QQ, and TIFF knows only II and MM as byte orders.
    inputs.emplace_back("no TIFF header", jpeg_of({{0xE1, bad_exif}}));
    inputs.emplace_back("text", text_bytes("not a photo"));
    for (const auto &[name, data] : inputs) {
        SCOPED_TRACE(name);
        const fs::path path = s.dir / "input";
        write_all(path, data);
        // A PNG without eXIf: the engine reads it, the library refuses it.
        const bool png = name.ends_with(".png");
        // "{}" is the answer for a photo without EXIF, which is what the engine must say of the
        // PNG.
        const std::string expected = png ? "{}" : exif_read(path.c_str());
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const read_answer from_memory = read_memory(data);
        const read_answer from_fd = read_fd(fd);
        EXPECT_EQ(from_memory.text, expected);
        EXPECT_EQ(from_fd.text, expected);
        EXPECT_EQ(from_memory.status, from_fd.status);
        // Two error texts have a status of their own; any other text, "{}" included, must come
        // with VELMORA_SCRUB_OK.
        const int wanted_status = expected == R"({"error":"not a JPEG file"})" ? VELMORA_SCRUB_E_UNRECOGNISED
                                  : expected == R"({"error":"invalid EXIF data"})" ? VELMORA_SCRUB_E_EXIF
                                                                                   : VELMORA_SCRUB_OK;
        EXPECT_EQ(from_fd.status, wanted_status);

        // Neither 0 nor 1, so an answer the call never wrote cannot pass for a real one.
        int from_bytes = -1;
        int from_descriptor = -1;
        const int gps_status = velmora_scrub_has_gps_memory(data.data(), data.size(), &from_bytes, nullptr);
        EXPECT_EQ(velmora_scrub_has_gps_fd(fd, &from_descriptor, nullptr), gps_status);
        const int library = png ? 0 : exif_has_gps(path.c_str());
        // The library has one negative answer for its failures, while the engine tells them apart.
        // So only "not OK" is asked here, besides the two engine calls agreeing on the status.
        if (library < 0) {
            EXPECT_NE(gps_status, VELMORA_SCRUB_OK);
        } else {
            EXPECT_EQ(gps_status, VELMORA_SCRUB_OK);
            EXPECT_EQ(from_bytes, library);
            EXPECT_EQ(from_descriptor, library);
        }
        ::close(fd);
    }

    // A file that cannot be read gives exif_read's text and the cause.
    velmora_scrub_error error{};
    std::string text;
    // A folder can be opened for reading but is no regular file, so the call gets a valid
    // descriptor and has to refuse what lies behind it.
    const int dir = ::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(velmora_scrub_read_fd(dir, append_text, &text, &error), VELMORA_SCRUB_E_NOT_REGULAR);
    EXPECT_EQ(text, R"({"error":"cannot open file"})");
    ::close(dir);
}

// The standard output of a shell command.
std::string output_of(const std::string &command)
{
    // Stays empty when the command cannot be started or prints nothing. The exit status is not
    // looked at, so callers judge by the text alone.
    std::string out;
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// The HostComputer that exiftool reads in a file, in any directory: a device
// name, which every EXIF block loses with the device and keeps under gps.
std::string host_computer(const fs::path &path)
{
    // The option -a keeps repeated tags and -G1 puts the group before each, so a value held in two
    // directories gives two lines. For a single file the output does not name the file, which lets
    // the answers for source and copy be compared directly.
    return output_of("exiftool -a -G1 -n -s -HostComputer '" + path.string() + "' 2>/dev/null");
}

TEST(Scrub, TheHostComputerOfAnyExifBlockGoesWithTheDeviceAndStaysUnderGps)
{
    if (output_of("command -v exiftool").empty())
        GTEST_SKIP() << "exiftool missing: scripts/install-deps.sh --tests installs it";
    scratch s;
    for (const char *name : {"canon_eos_600d_gps_mm.jpg", "boxes/generated_gps.heic"}) {
        SCOPED_TRACE(name);
        // Only the last part of the name is kept, since the scratch folder has no "boxes" folder.
        // The copy is needed because exiftool edits the file in place.
        const fs::path source = s.dir / fs::path(name).filename();
        fs::copy_file(DATA / name, source);
        output_of("exiftool -q -q -overwrite_original -HostComputer='iPhone XR' '" + source.string() + "'");
        const std::string before = host_computer(source);
        // If exiftool had not written the tag, the empty answer expected for the device mode would
        // prove nothing.
        ASSERT_NE(before.find("iPhone XR"), std::string::npos) << before;
        std::vector<std::string> where;
        EXPECT_TRUE(holds(check_memory(read_all(source), where), VELMORA_FINDING_DEVICE));
        // Only the end of the place is compared, so what stands before it may differ between the
        // JPEG and the HEIC.
        EXPECT_TRUE(std::any_of(where.begin(), where.end(),
                                [](const std::string &w) { return w.ends_with("exif.host_computer"); }));
        for (const int mode : {VELMORA_SCRUB_GPS, VELMORA_SCRUB_GPS_AND_DEVICE}) {
            const fs::path copy = s.dir / ("copy-" + std::to_string(mode) + source.extension().string());
            write_all(copy, scrub_memory(read_all(source), mode, 0));
            // Under gps the whole output must equal that of the source, so a tag lost from one
            // directory but kept in another would fail. With the device removed nothing may be
            // printed.
            EXPECT_EQ(host_computer(copy), mode == VELMORA_SCRUB_GPS ? before : "") << "mode " << mode;
        }
    }
}

// The descriptor calls read the caller's own descriptor: whether they answer
// or refuse the file, it stays open and keeps its position.
TEST(Scrub, DescriptorCallsLeaveTheCallersDescriptorOpenWhereItWas)
{
    scratch s;
    const fs::path empty = s.dir / "empty";
    write_all(empty, {});
    const int copy_to = ::open((s.dir / "copy").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // The photo and the text stand at their end, the empty file and the folder at 0. With the five
    // calls below this makes 20 pairs, some answered and some refused.
    const std::vector<std::pair<std::string, int>> sources = {
        {"a photo", descriptor_of(s, "photo.jpg", read_all(DATA / "nikon_d3100_gps.jpg"))},
        {"text", descriptor_of(s, "text", text_bytes("not a photo"))},
        {"an empty file", ::open(empty.c_str(), O_RDONLY | O_CLOEXEC)},
        {"a folder", ::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)},
    };
    const auto no_finding = [](void *, const velmora_finding *) { return 0; };
    // The statuses are ignored on purpose: many of these pairs are meant to fail, and only the
    // state of the descriptor afterwards counts.
    const std::vector<std::pair<std::string, std::function<void(int)>>> calls = {
        {"read", [](int fd) { read_fd(fd); }},
        {"has-gps",
         [](int fd) {
             int answer = 0;
             velmora_scrub_has_gps_fd(fd, &answer, nullptr);
         }},
        {"check", [&](int fd) { velmora_scrub_check_fd(fd, no_finding, nullptr, nullptr); }},
        {"inspect", [&](int fd) { velmora_scrub_inspect_fd(fd, no_finding, nullptr, nullptr); }},
        {"copy", [&](int fd) { velmora_scrub_fd(fd, copy_to, VELMORA_SCRUB_GPS, 0, nullptr); }},
    };
    for (const auto &[source, fd] : sources) {
        ASSERT_GE(fd, 0) << source;
        // Taken once per source, before the first call, so a shift made by one call is still seen
        // after the ones that follow.
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        for (const auto &[call, run] : calls) {
            run(fd);
            // F_GETFD changes nothing and fails once the number is no longer an open descriptor,
            // which makes it a plain test for that.
            EXPECT_NE(::fcntl(fd, F_GETFD), -1) << call << " of " << source << " closed the descriptor";
            EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), at) << call << " of " << source << " moved the position";
        }
        ::close(fd);
    }
    ::close(copy_to);
}

// The CRC-32 that PNG uses, worked out bit by bit with the reflected polynomial. In the inner step
// 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is mixed
// in only for a set bit. The four bytes of "IEND" give AE426082, the checksum that ends ordinary
// PNG files.
std::uint32_t png_crc(const bytes &data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// Highest byte first, as PNG stores its numbers: 300 becomes 00 00 01 2C.
void put_be32(bytes &out, std::uint32_t v)
{
    for (const int shift : {24, 16, 8, 0})
        out.push_back(static_cast<unsigned char>(v >> shift));
}

bytes png_chunk(std::string_view type, const bytes &data)
{
    bytes typed = text_bytes(type);
    typed.insert(typed.end(), data.begin(), data.end());
    bytes out;
    // The length counts the data alone, while the checksum further down covers the type and the
    // data. A chunk therefore takes 12 bytes more than its data.
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), typed.begin(), typed.end());
    put_be32(out, png_crc(typed));
    return out;
}

// The TIFF block of a JPEG's first EXIF segment.
bytes tiff_block_of(const bytes &jpeg)
{
    const bytes id = text_bytes(std::string_view("Exif\0\0", 6));
    const auto at = std::search(jpeg.begin(), jpeg.end(), id.begin(), id.end());
    EXPECT_NE(at, jpeg.end());
    const std::size_t start = static_cast<std::size_t>(at - jpeg.begin());
    // The two bytes before the identifier are the segment's length, which counts itself, so the
    // segment ends at start - 2 + length. With the identifier at 6 and a length of 16 the end is
    // 20, and the block is the 8 bytes from 12 on. The JPEG must hold an EXIF segment.
    const std::size_t length = std::size_t{jpeg.at(start - 2)} << 8 | jpeg.at(start - 1);
    return bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(start + id.size()),
                 jpeg.begin() + static_cast<std::ptrdiff_t>(start - 2 + length));
}

// The library does not read PNG, so its answers come from a twin: a JPEG with the same EXIF block,
// or with none where the PNG's block must not count.
TEST(Scrub, ReadAndGpsTestOfAPngGiveTheLibrarysAnswersForItsExifBlock)
{
    scratch s;
    const bytes source = read_all(DATA / "pngsuite_ct1n0g04_text.png");
    const bytes idat = text_bytes("IDAT");
    // The search finds the chunk's type, and the chunk begins with its length four bytes earlier.
    // Inserting at the type itself would split the IDAT chunk.
    const auto before_idat = std::search(source.begin(), source.end(), idat.begin(), idat.end()) - 4;
    const auto with = [&](const bytes &chunk, bool after_end = false) {
        // With `after_end` the chunk goes behind the whole source and so behind IEND, where a PNG
        // has already ended.
        bytes out = after_end ? source : bytes(source.begin(), before_idat);
        out.insert(out.end(), chunk.begin(), chunk.end());
        if (!after_end)
            out.insert(out.end(), before_idat, source.end());
        return out;
    };
    const bytes tiff = tiff_block_of(read_all(DATA / "nikon_d3100_gps.jpg"));
    bytes identified = text_bytes(std::string_view("Exif\0\0", 6));
    identified.insert(identified.end(), tiff.begin(), tiff.end());
    const bytes no_header = text_bytes(std::string_view("QQ\0\x2a\0\0\0\x08", 8));
    const bytes no_exif_jpeg = jpeg_of({});
    const struct {
        const char *name;
        bytes png;
        bytes twin; // a JPEG that holds the same EXIF block
    } cases[] = {
        {"eXIf before IDAT", with(png_chunk("eXIf", tiff)), jpeg_of({{0xE1, identified}})},
        {"eXIf with an identifier", with(png_chunk("eXIf", identified)), jpeg_of({{0xE1, identified}})},
        {"eXIf with no TIFF header", with(png_chunk("eXIf", no_header)),
         jpeg_of({{0xE1, text_bytes(std::string_view("Exif\0\0QQ\0\x2a\0\0\0\x08", 14))}})},
        {"eXIf after IEND", with(png_chunk("eXIf", tiff), true), no_exif_jpeg},
        {"no eXIf", source, no_exif_jpeg},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path twin = s.dir / "twin.jpg";
        const fs::path path = s.dir / "photo.png";
        write_all(twin, c.twin);
        write_all(path, c.png);
        const std::string expected = exif_read(twin.c_str());
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const read_answer from_memory = read_memory(c.png);
        const read_answer from_fd = read_fd(fd);
        EXPECT_EQ(from_memory.text, expected);
        EXPECT_EQ(from_fd.text, expected);
        EXPECT_EQ(from_memory.status,
                  expected == R"({"error":"invalid EXIF data"})" ? VELMORA_SCRUB_E_EXIF : VELMORA_SCRUB_OK);
        EXPECT_EQ(from_fd.status, from_memory.status);
        int from_bytes = -1;
        int from_descriptor = -1;
        EXPECT_EQ(velmora_scrub_has_gps_memory(c.png.data(), c.png.size(), &from_bytes, nullptr),
                  VELMORA_SCRUB_OK);
        EXPECT_EQ(velmora_scrub_has_gps_fd(fd, &from_descriptor, nullptr), VELMORA_SCRUB_OK);
        // A negative answer from the library counts as 0 here: for a PNG whose EXIF block cannot
        // be read the engine still answers VELMORA_SCRUB_OK and "no GPS". The JPEG test above asks
        // for a failing status in that situation.
        EXPECT_EQ(from_bytes, std::max(exif_has_gps(twin.c_str()), 0));
        EXPECT_EQ(from_descriptor, from_bytes);
        ::close(fd);
    }
}

TEST(Scrub, ACopyTellsThePartsItRemovedWholeAndNamesAMakersBlock)
{
    // An XMP packet that does not parse, and a maker's own APP segment.
    const bytes broken_xmp =
        text_bytes(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta><unclosed", 50));
    // The packet's 50 bytes are 28 of namespace, its NUL, 20 of unclosed XML and the NUL that ends
    // the literal. 0xE1 is APP1, where XMP lives, and 0xE7 is APP7.
    const bytes photo = jpeg_of({{0xE1, broken_xmp}, {0xE7, text_bytes("MAKER serial 1234")}});
    std::vector<std::string> notes;
    const auto note = [](void *context, const char *text) {
        static_cast<std::vector<std::string> *>(context)->emplace_back(text);
    };
    for (const int mode : MODES) {
        SCOPED_TRACE(mode);
        // The vector outlives the rounds, so notes of the previous mode would otherwise be counted
        // again.
        notes.clear();
        const velmora_scrub_options options{mode, 0, note, &notes};
        bytes copy;
        ASSERT_EQ(velmora_scrub_copy_memory(photo.data(), photo.size(), &options, append, &copy, nullptr),
                  VELMORA_SCRUB_OK);
        // Asking for notes must not change the copy: the call with options gives the same bytes as
        // the one without.
        EXPECT_TRUE(copy == scrub_memory(photo, mode, 0));
        // Only the modes that keep the rest of the metadata have something to tell about a part
        // lost whole; under VELMORA_SCRUB_ALL no note comes. The maker's segment gives no note in
        // any mode.
        EXPECT_EQ(notes, mode == VELMORA_SCRUB_ALL
                             ? std::vector<std::string>{}
                             : std::vector<std::string>{"XMP packet could not be parsed: removed whole"});

        scratch s;
        // The source stands at its end when the copy starts, and the complete copy is still
        // expected below.
        const int source = descriptor_of(s, "photo.jpg", photo);
        const int destination = descriptor_of(s, "copy.jpg", {});
        std::vector<std::string> fd_notes;
        const velmora_scrub_options fd_options{mode, 0, note, &fd_notes};
        ASSERT_EQ(velmora_scrub_copy_fd(source, destination, &fd_options, nullptr), VELMORA_SCRUB_OK);
        EXPECT_TRUE(read_all(s.dir / "copy.jpg") == copy);
        EXPECT_EQ(fd_notes, notes);
        ::close(source);
        ::close(destination);
    }

    // The check calls keep their kinds; inspect names the maker's block.
    const auto kinds = [&](bool inspect) {
        std::vector<std::pair<std::string, int>> found;
        const auto each = [](void *context, const velmora_finding *f) {
            static_cast<std::vector<std::pair<std::string, int>> *>(context)->emplace_back(f->where, f->kind);
            return 0;
        };
        const int status =
            inspect ? velmora_scrub_inspect_memory(photo.data(), photo.size(), each, &found, nullptr)
                    : velmora_scrub_check_memory(photo.data(), photo.size(), each, &found, nullptr);
        EXPECT_EQ(status, VELMORA_SCRUB_OK);
        return found;
    };
    const std::vector<std::pair<std::string, int>> checked = kinds(false);
    const std::vector<std::pair<std::string, int>> inspected = kinds(true);
    // Stops the test before checked[1] would be read from a shorter vector.
    ASSERT_EQ(checked.size(), 2u);
    EXPECT_EQ(checked[1], (std::pair<std::string, int>{"jpeg.app7", VELMORA_FINDING_UNVERIFIED}));
    // The two calls differ in the second finding alone: what check reports as unverified, inspect
    // names as a maker's block at the same place.
    EXPECT_EQ(inspected[0], checked[0]);
    EXPECT_EQ(inspected[1], (std::pair<std::string, int>{"jpeg.app7", VELMORA_FINDING_VENDOR}));

    // A second image whose first segment runs past its end: the calls since
    // 1.1 name the part, the first ones keep their status.
    bytes mpo = read_all(DATA / "privacy" / "nintendo_3ds_second_image.mpo");
    const bytes second_soi = {0xFF, 0xD8, 0xFF, 0xE1};
    // The search starts after the main image's own SOI, so that it cannot match at the very start
    // of the file.
    const auto second = std::search(mpo.begin() + 2, mpo.end(), second_soi.begin(), second_soi.end());
    ASSERT_NE(second, mpo.end());
    // Bytes 4 and 5 after the second SOI are the length of its first segment, which becomes FF F0,
    // or 65520. The main image is left as it was.
    second[4] = 0xFF;
    second[5] = 0xF0;
    const velmora_scrub_options options{VELMORA_SCRUB_GPS, 0, nullptr, nullptr};
    bytes copy;
    const auto none = [](void *, const velmora_finding *) { return 0; };
    EXPECT_EQ(velmora_scrub_copy_memory(mpo.data(), mpo.size(), &options, append, &copy, nullptr),
              VELMORA_SCRUB_E_MPF);
    EXPECT_EQ(velmora_scrub_inspect_memory(mpo.data(), mpo.size(), none, nullptr, nullptr),
              VELMORA_SCRUB_E_MPF);
    EXPECT_EQ(velmora_scrub_memory(mpo.data(), mpo.size(), VELMORA_SCRUB_GPS, 0, append, &copy, nullptr),
              VELMORA_SCRUB_E_MALFORMED);
    EXPECT_EQ(velmora_scrub_check_memory(mpo.data(), mpo.size(), none, nullptr, nullptr),
              VELMORA_SCRUB_E_MALFORMED);
    // A main image that breaks off stays damaged data.
    const bytes cut(mpo.begin(), mpo.begin() + 40);
    EXPECT_EQ(velmora_scrub_copy_memory(cut.data(), cut.size(), &options, append, &copy, nullptr),
              VELMORA_SCRUB_E_MALFORMED);
}

TEST(Scrub, InSituGivesTheLibrarysCopyWhereItKeepsTheLengthAndWritesNothingElsewhere)
{
    const bytes gps_photo = read_all(DATA / "canon_eos_600d_gps_mm.jpg");
    const bytes png = read_all(DATA / "pixel_export_text_itxt_iccp.png");
    // Only SOI and EOI: a JPEG by its markers, but without the scan that the call needs before it
    // changes anything.
    const bytes no_scan = {0xFF, 0xD8, 0xFF, 0xD9};
    struct case_ {
        const char *name;
        // A reference, so the photos above must outlive the table; it spares a copy of the large
        // one for each case.
        const bytes &data;
        int mode;
        int status;
    };
    // Both gps modes can overwrite within the file, while VELMORA_SCRUB_ALL takes segments out and
    // would shift what follows. A declined case is no damage to the file but a sign that the
    // caller needs an ordinary copy.
    const case_ cases[] = {
        {"gps", gps_photo, VELMORA_SCRUB_GPS, VELMORA_SCRUB_OK},
        {"gps and device", gps_photo, VELMORA_SCRUB_GPS_AND_DEVICE, VELMORA_SCRUB_OK},
        {"all moves bytes", gps_photo, VELMORA_SCRUB_ALL, VELMORA_SCRUB_E_DECLINED},
        {"png", png, VELMORA_SCRUB_GPS, VELMORA_SCRUB_E_DECLINED},
        {"no scan", no_scan, VELMORA_SCRUB_GPS, VELMORA_SCRUB_E_DECLINED},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        const fs::path source = s.dir / "source";
        // A second file with the same content, because exif_strip needs the original bytes after
        // the call has already changed "photo".
        write_all(source, c.data);
        const int fd = descriptor_of(s, "photo", c.data);
        // Starts at neither 0 nor 1, so both outcomes below show that the call really set it.
        int touched = -1;
        velmora_scrub_error error{};
        EXPECT_EQ(velmora_scrub_in_situ_fd(fd, c.mode, &touched, &error), c.status);
        EXPECT_EQ(error.status, c.status);
        ::close(fd);
        const bytes after = read_all(s.dir / "photo");
        if (c.status != VELMORA_SCRUB_OK) {
            // 0 tells the caller that the file is still as it was, so it may fall back to another
            // way of copying; the next line checks the bytes themselves.
            EXPECT_EQ(touched, 0);
            EXPECT_TRUE(after == c.data);
            continue;
        }
        EXPECT_EQ(touched, 1);
        const fs::path expected = s.dir / "expected";
        ASSERT_EQ(exif_strip(source.c_str(), expected.c_str(), c.mode), 0);
        // Whole files are compared, so a change of length or a stray write outside the metadata
        // would show as well.
        EXPECT_TRUE(after == read_all(expected));
    }
}
