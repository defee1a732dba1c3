// Stripping real files: the copy loses its GPS pointer, keeps its length
// under the blanking modes and decodes to the same pixels as the source.
#include "support/builder.h"
#include "corpus.h"
#include "file_io.h"
#include "jpeg_scan.h"
#include "tiff.h"
#include "velmora_exif.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace build;
namespace fs = std::filesystem;

namespace {

const std::set<std::string> PNG_METADATA_CHUNKS = {"eXIf", "tEXt", "iTXt", "zTXt"};
constexpr int MODES[] = {EXIF_STRIP_ALL, EXIF_STRIP_GPS, EXIF_STRIP_GPS_AND_DEVICE};

bool on_path(const std::string &tool)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        if (::access((dirs.substr(start, end - start) + "/" + tool).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// The decoder's exit status and a digest of what it wrote to its standard
// output: decoded photos run to tens of megabytes.
struct decoded {
    int status;
    std::uint64_t size;
    std::uint64_t digest;
    bool operator==(const decoded &) const = default;
};

decoded decode(std::vector<std::string> argv, const std::string &image)
{
    argv.push_back(image);
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        return {-1, 0, 0};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const bool spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    // Whole blocks, so that the digest does not depend on how the pipe
    // splits the stream.
    decoded out{-1, 0, 0};
    std::vector<char> block(1 << 16);
    for (bool open = true; open;) {
        std::size_t filled = 0;
        while (filled < block.size()) {
            const ssize_t got = ::read(pipe_ends[0], block.data() + filled, block.size() - filled);
            if (got <= 0) {
                open = false;
                break;
            }
            filled += static_cast<std::size_t>(got);
        }
        out.digest = out.digest * 31 + std::hash<std::string_view>{}({block.data(), filled});
        out.size += filled;
    }
    ::close(pipe_ends[0]);
    if (spawned)
        ::waitpid(pid, &out.status, 0);
    return out;
}

std::vector<std::string> decoder_for(const bytes &image)
{
    if (velmora::has_jpeg_signature(image))
        return {"djpeg"};
    return {"pngtopam", "-alphapam"};
}

// The types of the whole chunks after the signature.
std::vector<std::string> png_chunk_types(const bytes &png)
{
    std::vector<std::string> types;
    for (std::uint64_t pos = 8; velmora::fits(png.size(), pos, 12);) {
        const std::uint64_t size = 12 + std::uint64_t{velmora::read_be32(png, pos)};
        if (!velmora::fits(png.size(), pos, size))
            break;
        types.emplace_back(png.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                           png.begin() + static_cast<std::ptrdiff_t>(pos + 8));
        pos += size;
    }
    return types;
}

// The GPS directory that the source's first EXIF segment points to, as it
// stands in the copy: all zero once stripped. Empty when there is none.
bytes gps_directory_in_copy(const bytes &source, const bytes &copy)
{
    using namespace velmora;
    const auto block = jpeg_find_exif(source);
    const auto copied = jpeg_find_exif(copy);
    if (!block || !copied || copied->data() - copy.data() != block->data() - source.data())
        return {};
    const auto header = read_tiff_header(*block, byte_order_rule::lenient);
    const auto ifd0 = header ? read_ifd(*block, header->ifd0_offset, header->big_endian) : std::nullopt;
    for (std::uint64_t i = 0; ifd0 && i < ifd0->count; ++i) {
        const auto entry = decode_ifd_entry(ifd_entry(*block, *ifd0, i), header->big_endian);
        const auto gps =
            entry.tag == TAG_GPS_POINTER ? read_ifd(*block, entry.value, header->big_endian) : std::nullopt;
        if (gps && gps->count > 0) {
            const auto first = copied->begin() + static_cast<std::ptrdiff_t>(gps->offset);
            return bytes(first,
                         first + static_cast<std::ptrdiff_t>(IFD_COUNT_SIZE + IFD_ENTRY_SIZE * gps->count));
        }
    }
    return {};
}

// Strips `path` under every mode and checks the copy. With an expected
// result, a result of 0 means the pass reached the scan; without one, it
// may also have ended at EOI or dropped a single last byte.
void check_round_trip(const fs::path &path, std::optional<int> expected_result)
{
    SCOPED_TRACE(path.string());
    const bytes source = read_all(path);
    const bool jpeg = velmora::has_jpeg_signature(source);
    const bool png = !jpeg && velmora::has_png_signature(source);
    temp_dir dir;
    std::optional<decoded> source_pixels;
    for (int mode : MODES) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const std::string out = dir.file("copy");
        fs::remove(out);
        const int result = exif_strip(path.c_str(), out.c_str(), mode);
        if (!jpeg && !png) {
            EXPECT_EQ(result, -1);
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        if (expected_result) {
            EXPECT_EQ(result, *expected_result);
        } else {
            EXPECT_TRUE(result == 0 || result == -1) << result;
        }
        const bytes copy = read_all(out);
        if (jpeg) {
            EXPECT_EQ(exif_has_gps(out.c_str()), 0);
            if (mode != EXIF_STRIP_ALL) {
                // Blanking only zeroes bytes; the pass may end early.
                ASSERT_LE(copy.size(), source.size());
                std::size_t i = 0;
                while (i < copy.size() && (copy[i] == source[i] || copy[i] == 0))
                    ++i;
                EXPECT_EQ(i, copy.size()) << "the copy differs from the source by more than zeroes";
                const bool ends_at_eoi = copy.size() >= 4 && copy.end()[-2] == 0xFF && copy.end()[-1] == 0xD9;
                if (result == 0 && expected_result) {
                    EXPECT_EQ(copy.size(), source.size());
                } else if (result == 0) {
                    EXPECT_TRUE(copy.size() + 1 >= source.size() || ends_at_eoi)
                        << copy.size() << " of " << source.size() << " bytes";
                }
                const bytes gps = gps_directory_in_copy(source, copy);
                EXPECT_TRUE(std::all_of(gps.begin(), gps.end(), [](std::uint8_t b) { return b == 0; }))
                    << "GPS directory left: " << hex(gps);
            }
        } else {
            for (const auto &type : png_chunk_types(copy))
                EXPECT_EQ(PNG_METADATA_CHUNKS.count(type), 0u) << type;
        }
        if (result != 0)
            continue;
        if (!source_pixels)
            source_pixels = decode(decoder_for(source), path.string());
        EXPECT_EQ(decode(decoder_for(source), out), *source_pixels)
            << "decoder status of the source " << source_pixels->status;
    }
}

void require_decoders()
{
    for (const char *tool : {"djpeg", "pngtopam"}) {
        if (!on_path(tool))
            GTEST_SKIP() << tool << " not installed";
    }
}

std::vector<fs::path> sample_files()
{
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(VELMORA_TEST_DATA_DIR)) {
        const auto ext = e.path().extension();
        if (ext == ".jpg" || ext == ".png")
            files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

TEST(StripRoundTrip, SamplesLoseTheirGpsAndKeepTheirPixels)
{
    require_decoders();
    const auto files = sample_files();
    ASSERT_FALSE(files.empty());
    for (const auto &file : files)
        check_round_trip(file, 0);
}

// The one camera file whose segments break off before the scan, as the
// peer's marker walk notes.
int expected_result(const fs::path &file)
{
    const auto &notes =
        corpus::oracle().at(corpus::key(file)).at("info").value("notes", nlohmann::json::array());
    return std::find(notes.begin(), notes.end(), "marker walk: truncated") == notes.end() ? 0 : -1;
}

TEST(CorpusStrip, JpegsLoseTheirGpsAndKeepTheirLengthAndPixels)
{
    REQUIRE_CORPUS();
    require_decoders();
    for (const auto &file : corpus::files("jpeg"))
        check_round_trip(file, expected_result(file));
}

TEST(CorpusStrip, PngsLoseExactlyTheirMetadataChunksAndKeepTheirPixels)
{
    REQUIRE_CORPUS();
    require_decoders();
    std::ifstream in(corpus::root() / "png_chunks.json");
    const auto listed = nlohmann::json::parse(in);
    for (const auto &file : corpus::files("png")) {
        check_round_trip(file, 0);
        std::vector<std::string> expected;
        for (const auto &type : listed.at(corpus::key(file)).at("chunks"))
            if (PNG_METADATA_CHUNKS.count(type.get<std::string>()) == 0)
                expected.push_back(type.get<std::string>());
        temp_dir dir;
        const std::string out = dir.file("copy.png");
        ASSERT_EQ(exif_strip(file.c_str(), out.c_str(), EXIF_STRIP_ALL), 0) << file;
        EXPECT_EQ(png_chunk_types(read_all(out)), expected) << file;
    }
}

// Damaged files get a result, and whatever copy they leave has no GPS
// pointer and decodes as the source does.
TEST(CorpusStrip, MalformedFilesGetAResultAndASafeCopy)
{
    REQUIRE_CORPUS();
    require_decoders();
    for (const auto &file : corpus::files("malformed"))
        check_round_trip(file, std::nullopt);
}
