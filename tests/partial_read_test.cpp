// Reading files piece by piece and copying their bulk in the kernel must give
// exactly what the same calls give over the whole file loaded into memory.
#include "support/builder.h"
#include "corpus.h"
#include "exif.h"
#include "file_copy.h"
#include "file_io.h"
#include "gps_probe.h"
#include "json.h"
#include "strip.h"
#include "velmora_exif.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace build;
using velmora::byte_reader;
using velmora::copy_method;
using velmora::READ_WINDOW_SIZE;
namespace fs = std::filesystem;

namespace {

// The order matters: through_whole_file takes the entry at index 1 as the result of EXIF_STRIP_GPS
// when it works out the in-place answer.
constexpr int MODES[] = {EXIF_STRIP_ALL, EXIF_STRIP_GPS, EXIF_STRIP_GPS_AND_DEVICE};
// The fallback tests run through all three, so each method is also tried as the first choice and
// not only as what another one falls back to.
constexpr copy_method COPY_METHODS[] = {copy_method::copy_file_range, copy_method::sendfile,
                                        copy_method::buffer};

const char *method_name(copy_method method)
{
    switch (method) {
    case copy_method::copy_file_range:
        return "copy_file_range";
    case copy_method::sendfile:
        return "sendfile";
    case copy_method::buffer:
        return "buffer";
    }
    return "?";
}

// Bytes that differ from their neighbours and from any shifted copy of them.
bytes pattern(std::size_t n, std::uint32_t seed = 1)
{
    // The sequence of mt19937 for a given seed is laid down by the standard, so a pattern is the
    // same on each run and a failure can be repeated.
    std::mt19937 random(seed);
    bytes out(n);
    for (auto &b : out)
        b = static_cast<std::uint8_t>(random());
    return out;
}

bytes slice(const bytes &b, std::uint64_t pos, std::uint64_t n)
{
    // The range must lie inside `b`; there is no check, and iterators past the end would be
    // undefined behaviour.
    return bytes(b.begin() + static_cast<std::ptrdiff_t>(pos),
                 b.begin() + static_cast<std::ptrdiff_t>(pos + n));
}

bytes as_bytes(velmora::byte_span s)
{
    // Copies the viewed bytes into a container that can be compared with == against a slice.
    return bytes(s.begin(), s.end());
}

// An APPn segment of `length` bytes in all, filled with a pattern.
bytes filler_segment(std::uint8_t code, std::uint16_t payload)
{
    // The segment takes `payload` + 4 bytes in the file, for its marker and length field. A
    // payload may be at most 65533, as the length counts its own 2 bytes. The size also serves as
    // the seed, so two segments of one size are identical.
    return segment(code, pattern(payload, payload));
}

// APP2 segments that take exactly `total` bytes, at least 4.
bytes fillers(std::uint64_t total)
{
    constexpr std::uint64_t LARGEST = 4 + 65533;
    bytes out;
    while (total > 0) {
        // Leave at least a whole segment's header for the last one.
        std::uint64_t take = std::min(total, LARGEST);
        // A rest of 1 to 3 bytes could not be written as a segment. For a total of 65540 the
        // largest segment would leave 3, so it gives up 4 bytes: 65533 now and 7 in the next
        // round.
        if (total - take > 0 && total - take < 4)
            take -= 4;
        out += filler_segment(0xE2, static_cast<std::uint16_t>(take - 4));
        total -= take;
    }
    return out;
}

// The index of the first EXIF APP1 marker, or the size when there is none.
std::size_t exif_marker(const bytes &file)
{
    // Looks at raw bytes from behind SOI on and does not walk the segments. That is enough to
    // place cuts in test files, but bytes inside another segment could match too. The bound keeps
    // the header and the six identifier bytes within the file.
    for (std::size_t i = 2; i + 10 <= file.size(); ++i)
        if (file[i] == 0xFF && file[i + 1] == 0xE1 && file[i + 4] == 'E' && file[i + 5] == 'x')
            return i;
    return file.size();
}

// Every answer of the calls that read files, for one file.
struct answers {
    // One result and one copy for each entry of MODES, in the same order. A copy is empty when no
    // output file was left.
    std::string report;
    int gps = 0;
    std::vector<int> results;
    std::vector<bytes> copies;
    int in_place_result = 0;
    bytes in_place_copy;
};

answers through_exports(const std::string &path, const temp_dir &dir)
{
    answers a;
    // Kept as a std::string at once, because the text of exif_read lives in a buffer that the next
    // call writes over.
    a.report = exif_read(path.c_str());
    a.gps = exif_has_gps(path.c_str());
    for (int mode : MODES) {
        const std::string out = dir.file("file-" + std::to_string(mode));
        // An output left from before would be taken for the work of this call; once it is removed,
        // the file exists only if the strip made it.
        fs::remove(out);
        a.results.push_back(exif_strip(path.c_str(), out.c_str(), mode));
        a.copies.push_back(fs::exists(out) ? read_all(out) : bytes{});
    }
    // Works on a duplicate, since the file at `path` is still needed unchanged for the pass over
    // memory.
    const std::string in_place = dir.file("in-place");
    fs::copy_file(path, in_place, fs::copy_options::overwrite_existing);
    a.in_place_result = exif_strip(in_place.c_str(), in_place.c_str(), EXIF_STRIP_GPS);
    a.in_place_copy = read_all(in_place);
    return a;
}

// The same calls over the whole file loaded into memory first.
answers through_whole_file(const std::string &path, const temp_dir &dir)
{
    answers a;
    const auto loaded = velmora::read_file(path.c_str());
    if (!loaded) {
        // What the exported calls answer for a file that cannot be loaded: the error report, -1
        // throughout, no output, and the file itself untouched by the in-place strip.
        a.report = R"({"error":"cannot open file"})";
        a.gps = -1;
        a.results.assign(std::size(MODES), -1);
        a.copies.assign(std::size(MODES), bytes{});
        a.in_place_result = -1;
        a.in_place_copy = read_all(path);
        return a;
    }
    // The reader is given a span of the loaded bytes, which owns nothing, so `loaded` has to stay
    // in scope until the last call below.
    byte_reader whole(loaded->bytes());
    // The report in a buffer of its own, as the tool makes it on many threads.
    a.report = velmora::exif_report_text(whole);
    a.gps = velmora::jpeg_has_gps(whole);
    for (int mode : MODES) {
        const std::string out = dir.file("memory-" + std::to_string(mode));
        fs::remove(out);
        // Turns the outcome into the 0 and -1 of exif_strip, so that both sides can be compared
        // directly.
        a.results.push_back(velmora::strip_to_path(whole, out.c_str(), mode) ? 0 : -1);
        a.copies.push_back(fs::exists(out) ? read_all(out) : bytes{});
    }
    // Under EXIF_STRIP_GPS a successful copy replaces the file; a failed one
    // leaves it as it was.
    a.in_place_result = a.results[1];
    a.in_place_copy = a.results[1] == 0 ? a.copies[1] : read_all(path);
    return a;
}

void expect_same_answers(const std::string &path, const std::string &label)
{
    // A directory of its own for the outputs; the input usually lies in the caller's and keeps its
    // name there.
    temp_dir dir;
    const answers file = through_exports(path, dir);
    const answers memory = through_whole_file(path, dir);
    EXPECT_EQ(file.report, memory.report) << label;
    EXPECT_EQ(file.gps, memory.gps) << label;
    for (std::size_t m = 0; m < std::size(MODES); ++m) {
        EXPECT_EQ(file.results[m], memory.results[m]) << label << ", mode " << MODES[m];
        // EXPECT_TRUE on purpose: EXPECT_EQ would print both files in full, while `difference`
        // describes where they part.
        EXPECT_TRUE(file.copies[m] == memory.copies[m])
            << label << ", mode " << MODES[m] << ": " << difference(file.copies[m], memory.copies[m]);
    }
    EXPECT_EQ(file.in_place_result, memory.in_place_result) << label << ", in place";
    EXPECT_TRUE(file.in_place_copy == memory.in_place_copy)
        << label << ", in place: " << difference(file.in_place_copy, memory.in_place_copy);
}

// Variants of a file that move its structure across the reader's window and
// read-ahead boundaries, cut it short, or damage the bytes the walks read.
std::vector<std::pair<std::string, bytes>> variants(const bytes &original, std::uint32_t seed)
{
    std::vector<std::pair<std::string, bytes>> out;
    // Goes first and unchanged, and is the only variant for a file of under 4 bytes, which is too
    // short to cut in quarters or to look for a marker.
    out.emplace_back("as it is", original);
    if (original.size() < 4)
        return out;

    const bool jpeg = original[0] == 0xFF && original[1] == 0xD8;
    if (jpeg) {
        // Splits behind SOI, so that filler segments can be put in while the file still starts as
        // a JPEG.
        const bytes head(original.begin(), original.begin() + 2);
        const bytes rest(original.begin() + 2, original.end());
        // One segment pushes the EXIF segment past the first read; three push
        // it past several whole windows.
        out.emplace_back("behind a 20 KB APP2", head + filler_segment(0xE2, 20000) + rest);
        out.emplace_back("behind three 64 KB APP2", head + filler_segment(0xE2, 65533) +
                                                        filler_segment(0xE2, 65533) +
                                                        filler_segment(0xE2, 65533) + rest);
        const std::size_t exif = exif_marker(original);
        // False when there is no EXIF segment, as exif_marker then returns the size; it also
        // guards the two length bytes read next.
        if (exif + 4 <= original.size()) {
            // The length counts its own two bytes but not the marker's, hence the 2.
            const std::size_t end = exif + 2 + (std::size_t{original[exif + 2]} << 8 | original[exif + 3]);
            // In turn: between the two bytes of the length, two bytes into the TIFF block, one
            // byte short of the segment's end, exactly at its end, and one byte into whatever
            // follows.
            for (std::size_t cut : {exif + 3, exif + 12, end - 1, end, end + 1})
                if (cut > 0 && cut < original.size())
                    out.emplace_back("cut at " + std::to_string(cut), slice(original, 0, cut));
        }
    }
    for (int part = 1; part < 4; ++part) {
        const std::size_t cut = original.size() * part / 4;
        out.emplace_back("cut at " + std::to_string(cut), slice(original, 0, cut));
    }

    std::mt19937 random(seed);
    // The damage stays within the first 4096 bytes, where the walks read headers; spread over a
    // large photo it would mostly hit image data that is only copied.
    const std::size_t reach = std::min<std::size_t>(original.size(), 4096);
    for (int i = 0; i < 6; ++i) {
        bytes damaged = original;
        // Up to four bytes change, as a position can come up twice and a random byte can equal the
        // old one. The rounds share one generator, so repeating round 3 means running rounds 0 to
        // 2 first.
        for (int flips = 0; flips < 4; ++flips) {
            const std::size_t at = random() % reach;
            damaged[at] = static_cast<std::uint8_t>(random());
        }
        out.emplace_back("damaged, seed " + std::to_string(seed) + " round " + std::to_string(i), damaged);
    }
    return out;
}

void expect_same_answers_for_variants(const fs::path &file)
{
    temp_dir dir;
    const bytes original = read_all(file.string());
    std::uint32_t seed = 0;
    // The seed comes from the file's name, not from its place in the directory, so the damage to a
    // sample stays the same when others are added. The sum wraps at 32 bits, which is well defined
    // for unsigned numbers.
    for (char c : file.filename().string())
        seed = seed * 31 + static_cast<unsigned char>(c);
    // The variants take turns under the one name "input"; each is compared completely before the
    // next overwrites it.
    for (const auto &[name, content] : variants(original, seed))
        expect_same_answers(dir.write("input", content), file.filename().string() + ", " + name);
}

std::vector<fs::path> sample_files()
{
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(fs::path(VELMORA_TEST_DATA_DIR)))
        if (entry.path().extension() == ".jpg" || entry.path().extension() == ".png")
            files.push_back(entry.path());
    // A directory_iterator gives its entries in no particular order, so sorting is what makes the
    // runs alike.
    std::sort(files.begin(), files.end());
    return files;
}

int open_or_fail(const std::string &path, int flags)
{
    const int fd = ::open(path.c_str(), flags, 0644);
    // Adds a failure but does not end the test, as a fatal assertion cannot be used in a function
    // that returns a value. The caller then goes on with -1, on which the later calls fail too.
    if (fd < 0)
        ADD_FAILURE() << "cannot open " << path;
    return fd;
}

} // namespace

TEST(ByteReader, HandsOutEveryPieceOfAFileLargerThanItsWindow)
{
    temp_dir dir;
    // The odd 123 bytes keep the end of the file off a multiple of the window.
    const bytes content = pattern(5 * READ_WINDOW_SIZE + 123);
    auto reader = byte_reader::open(dir.write("f", content).c_str());
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->size(), content.size());
    const std::uint64_t size = content.size();
    // The order is part of the test, since what the reader holds when a piece is asked for depends
    // on the requests before it. The last entry asks for no bytes at the very end, which is
    // allowed.
    const std::pair<std::uint64_t, std::uint64_t> pieces[] = {
        {0, 4},
        {2, READ_WINDOW_SIZE},
        {READ_WINDOW_SIZE - 2, 4},  // across the end of the last read
        {READ_WINDOW_SIZE + 10, 6}, // inside the next
        {1, 3},                     // back before it
        {3 * READ_WINDOW_SIZE, READ_WINDOW_SIZE},
        {size - READ_WINDOW_SIZE, READ_WINDOW_SIZE},
        {size - 1, 1},
        {size, 0},
    };
    for (const auto &[pos, n] : pieces) {
        const auto piece = reader->bytes(pos, n);
        ASSERT_TRUE(piece) << pos << " + " << n;
        EXPECT_TRUE(as_bytes(*piece) == slice(content, pos, n)) << pos << " + " << n;
    }
    // One byte too many: three are left from this position.
    EXPECT_FALSE(reader->bytes(size - 3, 4));
    // Position and length add up to 1 once the sum wraps, so a check that only compared the sum
    // with the size would let this through.
    EXPECT_FALSE(reader->bytes(~std::uint64_t{0}, 2));
    // The file does have these bytes; the request fails because a piece must fit the window.
    EXPECT_FALSE(reader->bytes(0, READ_WINDOW_SIZE + 1)) << "larger than the window";
}

TEST(ByteReader, ReadsTheWholeFileWhereverItsWindowLies)
{
    temp_dir dir;
    const bytes content = pattern(3 * READ_WINDOW_SIZE + 17);
    const std::string path = dir.write("f", content);
    // Nothing read yet, the window at the start, the window further on.
    const std::pair<std::uint64_t, std::uint64_t> first_reads[] = {{0, 0}, {0, 8}, {READ_WINDOW_SIZE + 5, 9}};
    for (const auto &[pos, n] : first_reads) {
        auto reader = byte_reader::open(path.c_str());
        ASSERT_TRUE(reader);
        // The pair 0, 0 stands for a reader that has not been asked for anything, so the call is
        // left out altogether.
        if (n != 0) {
            ASSERT_TRUE(reader->bytes(pos, n));
        }
        bytes whole(content.size());
        EXPECT_TRUE(reader->read_whole(whole.data())) << pos;
        EXPECT_TRUE(whole == content) << pos;
    }
    // A reader over memory must give the same result through the same call, with no file behind
    // it.
    byte_reader in_memory(velmora::byte_span{content.data(), content.size()});
    bytes whole(content.size());
    EXPECT_TRUE(in_memory.read_whole(whole.data()));
    EXPECT_TRUE(whole == content);

    auto reader = byte_reader::open(path.c_str());
    ASSERT_TRUE(reader);
    // The cut comes after the open, so the reader still goes by the longer size and meets the end
    // too early.
    fs::resize_file(path, READ_WINDOW_SIZE);
    bytes cut(content.size());
    const velmora::io_result read = reader->read_whole(cut.data());
    EXPECT_FALSE(read) << "the file is shorter than when it was opened";
    EXPECT_EQ(read.what, velmora::fault::changed);
    EXPECT_EQ(reader->read_failure().what, velmora::fault::changed) << "kept as the reader's failure";
}

TEST(ExifReportText, LeavesTheSharedResultBufferAlone)
{
    const std::string path = (fs::path(VELMORA_TEST_DATA_DIR) / "canon_eos_600d_gps_mm.jpg").string();
    const std::string expected = exif_read(path.c_str());
    // Puts a different text into the shared buffer and keeps a copy. With the photo's report still
    // in there, an exif_report_text that wrote to the buffer would store the same text and go
    // unnoticed.
    const std::string before = exif_read(nullptr);
    auto reader = byte_reader::open(path.c_str());
    ASSERT_TRUE(reader);
    EXPECT_EQ(velmora::exif_report_text(*reader), expected);
    EXPECT_STREQ(velmora::g_json_buf, before.c_str()) << "the text of the last exif_read stays";
}

TEST(ByteReader, OpensByTheLoadingRules)
{
    temp_dir dir;
    EXPECT_FALSE(byte_reader::open(nullptr));
    EXPECT_FALSE(byte_reader::open(dir.file("missing").c_str()));
    EXPECT_FALSE(byte_reader::open(dir.write("empty", {}).c_str()));
    EXPECT_FALSE(byte_reader::open(dir.path().c_str())) << "a directory";

    const std::string at_limit = dir.file("at-limit");
    const std::string above = dir.file("above");
    // Extending by resize_file writes no data, so on a file system with sparse files these two
    // large files take hardly any room. The pair marks the limit: exactly that size opens, one
    // byte more does not.
    fs::resize_file(dir.write("at-limit", {0xFF, 0xD8}), velmora::FILE_SIZE_LIMIT);
    fs::resize_file(dir.write("above", {0xFF, 0xD8}), velmora::FILE_SIZE_LIMIT + 1);
    EXPECT_TRUE(byte_reader::open(at_limit.c_str()));
    EXPECT_FALSE(byte_reader::open(above.c_str()));
}

TEST(ByteReader, FailsWhereTheFileHasShrunkSinceItWasOpened)
{
    temp_dir dir;
    const bytes content = pattern(4 * READ_WINDOW_SIZE);
    const std::string path = dir.write("f", content);
    auto reader = byte_reader::open(path.c_str());
    ASSERT_TRUE(reader);
    // Nothing has been read yet, so the two requests below must go to the shortened file: the
    // first lies in the window's length that is left, the second beyond it.
    fs::resize_file(path, READ_WINDOW_SIZE);
    EXPECT_TRUE(reader->bytes(0, 4)) << "still there";
    EXPECT_FALSE(reader->bytes(2 * READ_WINDOW_SIZE, 4));
    EXPECT_EQ(reader->size(), content.size()) << "the size it was opened with";
}

TEST(PartialReads, EveryCallFailsCleanlyOnAFileCutShortWhileOpen)
{
    temp_dir dir;
    // A photo whose scan data is too large for the window, so that the strip
    // reads it last, in the kernel.
    const bytes photo = read_all(std::string(VELMORA_TEST_DATA_DIR) + "/canon_eos_600d_gps_mm.jpg") +
                        pattern(3 * READ_WINDOW_SIZE);
    const std::string path = dir.write("photo.jpg", photo);

    // Gives the file its full length, opens it and only then cuts it to `keep` bytes, so the
    // reader's size is larger than the file. The reader is moved out of the optional that held it.
    const auto opened = [&](std::uint64_t keep) {
        fs::resize_file(path, photo.size());
        auto reader = byte_reader::open(path.c_str());
        EXPECT_TRUE(reader);
        fs::resize_file(path, keep);
        return std::move(*reader);
    };
    {
        auto reader = opened(1);
        EXPECT_STREQ(velmora::read_exif_report(reader), R"({"error":"cannot open file"})");
    }
    {
        auto reader = opened(1);
        EXPECT_EQ(velmora::jpeg_has_gps(reader), -1);
    }
    for (int mode : MODES) {
        auto reader = opened(photo.size() - READ_WINDOW_SIZE);
        EXPECT_FALSE(velmora::strip_to_path(reader, dir.file("out").c_str(), mode)) << mode;
    }
    // Onto itself: the cut-short file stays as it is.
    auto reader = opened(photo.size() - READ_WINDOW_SIZE);
    EXPECT_FALSE(velmora::strip_to_path(reader, path.c_str(), EXIF_STRIP_GPS));
    // The size that opened() left, so no other output has taken the file's place.
    EXPECT_EQ(fs::file_size(path), photo.size() - READ_WINDOW_SIZE);
}

TEST(FileCopy, EveryWayCopiesTheRangeToTheCurrentPosition)
{
    temp_dir dir;
    const bytes content = pattern(3 * READ_WINDOW_SIZE + 7);
    const std::string source = dir.write("source", content);
    const bytes before = text("already written");
    for (copy_method method : COPY_METHODS) {
        const std::string target = dir.write(std::string("to-") + method_name(method), before);
        const int in = open_or_fail(source, O_RDONLY);
        const int out = open_or_fail(target, O_WRONLY);
        // The position is set by hand instead of with O_APPEND, because copy_file_range refuses a
        // descriptor opened for appending.
        ASSERT_EQ(::lseek(out, 0, SEEK_END), static_cast<off_t>(before.size()));
        // Starts at 5 and not at 0, so a copy that ignored the source offset would give other
        // bytes.
        EXPECT_TRUE(velmora::copy_file_bytes(in, 5, content.size() - 5, out, method)) << method_name(method);
        ::close(in);
        ::close(out);
        EXPECT_TRUE(read_all(target) == before + slice(content, 5, content.size() - 5))
            << method_name(method);
    }
}

TEST(FileCopy, FallsBackWhereTheKernelCannotCopyToAPipe)
{
    temp_dir dir;
    const bytes content = pattern(200000);
    const std::string source = dir.write("source", content);
    for (copy_method method : COPY_METHODS) {
        // copy_file_range works only between regular files, so with that method the copy has to go
        // on in another way.
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
        // The pipe was enlarged just before because nobody reads until the copy has returned:
        // 200000 bytes do not fit the usual 64 KiB, and the write would block for ever.
        const int in = open_or_fail(source, O_RDONLY);
        EXPECT_TRUE(velmora::copy_file_bytes(in, 0, content.size(), ends[1], method)) << method_name(method);
        ::close(in);
        ::close(ends[1]);
        bytes got;
        std::uint8_t block[4096];
        // Ends when read returns 0, which a pipe does only once its write end is closed; that is
        // why the close comes before this loop.
        for (ssize_t n; (n = ::read(ends[0], block, sizeof block)) > 0;)
            got.insert(got.end(), block, block + n);
        ::close(ends[0]);
        EXPECT_TRUE(got == content) << method_name(method) << ": " << difference(got, content);
    }
}

TEST(FileCopy, FailsOnAFullDeviceAndOnASourceShorterThanTheRange)
{
    temp_dir dir;
    const bytes content = pattern(100000);
    const std::string source = dir.write("source", content);
    // The device is particular to some systems, Linux among them; a write to it fails as on a full
    // disk. Elsewhere only the second half of the test runs.
    const bool have_full = fs::exists("/dev/full");
    for (copy_method method : COPY_METHODS) {
        const int in = open_or_fail(source, O_RDONLY);
        if (have_full) {
            const int full = open_or_fail("/dev/full", O_WRONLY);
            EXPECT_FALSE(velmora::copy_file_bytes(in, 0, content.size(), full, method))
                << method_name(method);
            ::close(full);
        }
        const int out =
            open_or_fail(dir.file(std::string("short-") + method_name(method)), O_WRONLY | O_CREAT);
        // The range begins at 10 and has the length of the whole file, so its last 10 bytes are
        // missing. Copying the 99990 that exist must not count as success.
        EXPECT_FALSE(velmora::copy_file_bytes(in, 10, content.size(), out, method)) << method_name(method);
        ::close(out);
        ::close(in);
    }
}

TEST(PartialReads, AgreeWithTheWholeFileOnTheSamplesAndTheirVariants)
{
    for (const auto &file : sample_files())
        expect_same_answers_for_variants(file);
}

TEST(PartialReads, AgreeWithTheWholeFileOnGeneratedFilesAroundTheWindow)
{
    temp_dir dir;
    const tiff t(order::big);
    // A maker text in the first directory and a pointer to a second one, which holds a southern
    // latitude of 10 degrees, 20 minutes and 30 seconds. So both the GPS modes and the device mode
    // have something to remove.
    const bytes small_exif =
        exif_app1(t.build({{t.ascii(0x010F, "Maker"), t.pointer(0x8825, 1)},
                           {t.rationals(2, {{10, 1}, {20, 1}, {30, 1}}), t.ascii(1, "S")}}));
    // Nearly the largest segment there is.
    const bytes large_exif = exif_app1(t.build(
        {{t.ascii(0x010F, "Maker"), t.pointer(0x8825, 1), entry{0x927C, 7, 65000, pattern(65000), {}, {}}},
         {t.rationals(2, {{10, 1}, {20, 1}, {30, 1}}), t.ascii(1, "S")}}));
    // The EXIF segment placed so that it starts or ends on either side of
    // the first read and of a window's length from the start.
    for (const bytes &exif : {small_exif, large_exif}) {
        for (std::uint64_t boundary : {std::uint64_t{16} << 10, READ_WINDOW_SIZE, 2 * READ_WINDOW_SIZE}) {
            // With an anchor of 0 the segment starts near the boundary, with its own size it ends
            // there.
            for (std::uint64_t anchor : {std::uint64_t{0}, std::uint64_t{exif.size()}}) {
                // Takes -6, -3, 0, 3 and 6, so that the boundary falls before, on and after the
                // edge of the segment.
                for (int shift = -6; shift <= 6; shift += 3) {
                    // Behind SOI and at least one filler segment.
                    if (boundary + 6 < anchor + 6 + 6)
                        continue;
                    // A negative shift becomes a huge unsigned number, and the addition wraps back
                    // to the intended value: 16384 - 0 with a shift of -6 gives 16378.
                    const std::uint64_t at = boundary - anchor + static_cast<std::uint64_t>(shift);
                    // SOI takes the first 2 bytes, so the fillers cover at - 2 and the EXIF marker
                    // lands exactly at `at`. The pattern behind the scan makes the rest of the
                    // file longer than a window.
                    const bytes file = jpeg({fillers(at - 2), exif, scan()}) + pattern(READ_WINDOW_SIZE);
                    expect_same_answers(dir.write("generated.jpg", file),
                                        "EXIF of " + std::to_string(exif.size()) + " bytes at " +
                                            std::to_string(at));
                }
            }
        }
    }
    // PNG chunks on either side of the window's size, kept and dropped.
    for (std::uint64_t n : {READ_WINDOW_SIZE - 12, READ_WINDOW_SIZE - 11, READ_WINDOW_SIZE + 5000}) {
        // A chunk adds 12 bytes to its data for length, type and checksum. The three sizes thus
        // give a chunk of exactly one window, one a single byte larger, and one whose data alone
        // exceeds the window.
        const bytes data = pattern(n, static_cast<std::uint32_t>(n));
        const bytes file =
            png({png_chunk("IHDR", pattern(13)), png_chunk("tEXt", data), png_chunk("IDAT", data),
                 png_chunk("IDAT", pattern(100)), png_chunk("IEND", {})});
        for (const auto &[name, content] : variants(file, static_cast<std::uint32_t>(n)))
            expect_same_answers(dir.write("generated.png", content),
                                "PNG with " + std::to_string(n) + "-byte chunks, " + name);
    }
    // Many small kept pieces in a row, broken now and then by a dropped one:
    // the copy gathers them into runs that cross many windows.
    bytes chunks = png_signature() + png_chunk("IHDR", pattern(13));
    bytes segments = SOI;
    for (std::uint32_t i = 0; i < 80; ++i) {
        // Sizes between 1000 and 9999 in an irregular order, 1000, 4797, 8594, 3391 and so on, so
        // the edges of the pieces drift against those of the windows.
        const std::size_t n = 1000 + i * 3797 % 9000;
        chunks += png_chunk("IDAT", pattern(n, i));
        segments += filler_segment(static_cast<std::uint8_t>(0xE2 + i % 3), static_cast<std::uint16_t>(n));
        // True for 5, 22, 39, 56 and 73, which leaves runs of different length at the two ends.
        if (i % 17 == 5) {
            chunks += png_chunk("tEXt", pattern(300, i));
            segments += small_exif;
        }
    }
    chunks += png_chunk("IEND", {});
    segments += scan();
    for (const auto &[name, content] : variants(chunks, 1))
        expect_same_answers(dir.write("generated.png", content), "PNG of many small chunks, " + name);
    for (const auto &[name, content] : variants(segments, 2))
        expect_same_answers(dir.write("generated.jpg", content), "JPEG of many small segments, " + name);
}

// The corpus is dealt out over shards so that the suite runs them on several
// cores; the sanitizer build takes minutes for the whole of it.
constexpr int CORPUS_SHARDS = 8;

// The parameter is the number of the shard, from 0 up to CORPUS_SHARDS - 1.
class PartialReadsOnTheCorpus : public testing::TestWithParam<int> {};

TEST_P(PartialReadsOnTheCorpus, AgreeWithTheWholeFileOnItsFilesAndTheirVariants)
{
    REQUIRE_CORPUS();
    int index = 0;
    // Counts on with each call, so it must be asked exactly once for each file. Shard 3 takes the
    // files 3, 11, 19 and so on. The shards cover the corpus without gaps or overlaps only as long
    // as each of them sees the files in the same order.
    const auto mine = [&] { return index++ % CORPUS_SHARDS == GetParam(); };
    for (const std::string folder : {"jpeg", "png"})
        for (const auto &file : corpus::files(folder))
            if (mine())
                expect_same_answers_for_variants(file);
    // The count continues from the folders above. These files are compared only as they are, with
    // no variants made of them.
    for (const auto &file : corpus::files("malformed"))
        if (mine())
            expect_same_answers(file.string(), corpus::key(file));
}

// Range leaves out its end, so this gives the shards 0 to 7. Using the same constant as the
// division above keeps a shard from being forgotten when the number changes.
INSTANTIATE_TEST_SUITE_P(Shards, PartialReadsOnTheCorpus, testing::Range(0, CORPUS_SHARDS));
