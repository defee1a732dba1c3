// WebP through the engine's C interface, judged by libwebp's own tools
// (dwebp draws the pixels, webpinfo checks the chunks and the VP8X flags)
// and by exiftool; fixtures are made here with cwebp, img2webp and webpmux,
// their metadata written by exiftool.
#include "support.h"

#include "velmora_scrub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace formats_test;

namespace {

// Every fixture passes through one or more of these programs: cjpeg makes the JPEG that exiftool
// fills with tags, cwebp and img2webp encode, webpmux inserts the metadata, and dwebp and webpinfo
// judge the copies. A single missing tool therefore skips a test instead of failing it halfway
// through.
bool webp_tools()
{
    return installed({"cwebp", "dwebp", "img2webp", "webpmux", "webpinfo", "exiftool", "cjpeg"});
}

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and let the test body run on. The do-while makes it one statement that
// takes a semicolon.
#define REQUIRE_WEBP_TOOLS()                                                                                 \
    do {                                                                                                     \
        if (!webp_tools())                                                                                   \
            GTEST_SKIP() << "needs webp, libjpeg-turbo-progs and exiftool: scripts/install-deps.sh --tests"; \
    } while (0)

// The metadata a camera writes, as exiftool writes it into a JPEG made for
// the purpose, taken out again as the EXIF block and the XMP packet.
struct metadata {
    // The bare TIFF block, starting at its byte order mark; the JPEG identifier is not part of it,
    // so the test that wants one puts it in front itself.
    bytes exif;
    bytes xmp;
};

// The orientation is part of the JPEG's name, so calls with 6 and with 1 in the same scratch
// directory keep separate files. Location and maker go into both EXIF and XMP, which gives a scrub
// something to remove from each block.
metadata camera_metadata(const scratch &s, int orientation)
{
    const fs::path jpeg = s.dir / ("camera-" + std::to_string(orientation) + ".jpg");
    const fs::path pnm = s.put("camera.ppm", pattern_image(8, 8, false, 1));
    // The `#` after Orientation makes exiftool take the raw number; without it the value would be
    // looked up as a description such as "Rotate 90 CW". `-overwrite_original` stops exiftool from
    // leaving a backup beside the JPEG.
    const auto [out, ok] =
        run("cjpeg " + quoted(pnm) + " > " + quoted(jpeg) + " && exiftool -q -overwrite_original " +
            "-GPSLatitude=48.8584 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E " +
            "-Make=Velmora -Model=TestCam -Software=Tool -SerialNumber=SN4242 -OwnerName=Someone " +
            "-Orientation#=" + std::to_string(orientation) + " -XMP-exif:GPSLatitude=48.8584N " +
            "-XMP-photoshop:City=Paris -XMP-tiff:Make=Velmora -XMP-dc:Title=Tower " + quoted(jpeg) + " 2>&1");
    EXPECT_TRUE(ok) << out;
    // Asks exiftool for one whole block in binary form and copies its output into bytes, so the
    // result can be handed to webpmux unchanged.
    const auto block = [&](const char *what) {
        const std::string b = run("exiftool -b -" + std::string(what) + " " + quoted(jpeg)).first;
        return bytes(b.begin(), b.end());
    };
    return {block("EXIF"), block("XMP")};
}

// `name` gives both the input and the output file, so two images in one scratch directory need
// different names. `options` picks the coding: `-lossless` or a lossy quality.
bytes encoded(const scratch &s, const std::string &name, const bytes &pnm, const std::string &options)
{
    const fs::path in = s.put(name + ".pnm", pnm);
    const fs::path out = s.dir / (name + ".webp");
    const auto [text, ok] =
        run("cwebp -quiet " + options + " " + quoted(in) + " -o " + quoted(out) + " 2>&1");
    // EXPECT and not ASSERT, because gtest's fatal assertions work only in functions that return
    // void. After a failure the helper goes on to read the output file.
    EXPECT_TRUE(ok) << text;
    return read_file(out);
}

// Three 12x10 frames, each with its own pattern number and its own `-d 100`, which sets the
// duration in milliseconds of the image after it.
bytes animated(const scratch &s)
{
    std::string frames;
    for (int i = 0; i < 3; ++i)
        frames +=
            " -d 100 " + quoted(s.put("frame" + std::to_string(i) + ".ppm", pattern_image(12, 10, false, i)));
    const fs::path out = s.dir / "animated.webp";
    const auto [text, ok] = run("img2webp -lossless" + frames + " -o " + quoted(out) + " 2>&1");
    EXPECT_TRUE(ok) << text;
    return read_file(out);
}

// `webp` with an EXIF chunk holding `exif` and an XMP chunk holding `xmp`
// where they are not empty, as webpmux writes them.
bytes with_metadata(const scratch &s, const bytes &webp, const bytes &exif, const bytes &xmp)
{
    // `at` is the newest file in the chain. With both blocks present, plain.webp becomes
    // with-exif.webp, and that becomes with-xmp.webp, so the second step keeps what the first one
    // added. With both empty the bytes come back as they went in.
    fs::path at = s.put("plain.webp", webp);
    for (const auto &[what, payload] : {std::pair{"exif", exif}, std::pair{"xmp", xmp}}) {
        if (payload.empty())
            continue;
        const fs::path block = s.put(std::string(what) + ".bin", payload);
        const fs::path next = s.dir / (std::string("with-") + what + ".webp");
        const auto [text, ok] = run("webpmux -set " + std::string(what) + " " + quoted(block) + " " +
                                    quoted(at) + " -o " + quoted(next) + " 2>&1");
        EXPECT_TRUE(ok) << text;
        at = next;
    }
    return read_file(at);
}

// Overwrites four bytes in place, lowest first: 0x01020304 is stored as 04 03 02 01. The vector is
// not grown, so at + 4 must not exceed its size.
void put_le32(bytes &b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}

// The caller must know that four bytes exist at `at`. The top byte is made unsigned before its
// shift, since 0x80 or more shifted by 24 as an int would run into the sign bit.
std::uint32_t le32(const bytes &b, std::size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A chunk added at the end of the RIFF file, its size fixed.
bytes with_chunk(bytes webp, const std::string &fourcc, const bytes &payload)
{
    // Appending works because `webp` is a private copy that must already end on an even offset
    // with its RIFF data. For "ZZZZ" holding "owner" the file grows by 14 bytes: 8 of header, 5 of
    // payload and 1 of padding.
    webp.insert(webp.end(), fourcc.begin(), fourcc.end());
    webp.resize(webp.size() + 4);
    put_le32(webp, webp.size() - 4, static_cast<std::uint32_t>(payload.size()));
    webp.insert(webp.end(), payload.begin(), payload.end());
    // The padding byte keeps the next chunk on an even offset. It is left out of the chunk's own
    // size field, which stays 5 for five bytes, but counts in the RIFF size set below.
    if (payload.size() % 2 != 0)
        webp.push_back(0);
    put_le32(webp, 4, static_cast<std::uint32_t>(webp.size() - 8));
    return webp;
}

// Walks the top level only, so chunks inside an animation frame are not listed. It starts at 12,
// after "RIFF", the size and "WEBP", and steps over header, payload and padding: a size of 3 moves
// it by 12. The end is that of the buffer and not the RIFF size, so bytes after the RIFF file
// would be read as chunks too.
std::vector<std::string> chunk_names(const bytes &webp)
{
    std::vector<std::string> names;
    for (std::size_t p = 12; p + 8 <= webp.size();) {
        names.emplace_back(webp.begin() + static_cast<std::ptrdiff_t>(p),
                           webp.begin() + static_cast<std::ptrdiff_t>(p + 4));
        const std::uint32_t size = le32(webp, p + 4);
        p += 8 + size + (size & 1);
    }
    return names;
}

// Only the exit status counts. Each call writes info.webp anew, so the file holds just the latest
// copy.
bool passes_webpinfo(const scratch &s, const bytes &webp)
{
    return run("webpinfo -quiet " + quoted(s.put("info.webp", webp)) + " >/dev/null 2>&1").second;
}

TEST(Webp, GeneratedPhotosComeOutCleanInEveryModeWithTheSamePixelsAndValidChunks)
{
    REQUIRE_WEBP_TOOLS();
    scratch s;
    // Orientation 6 has to survive a scrub, while 1 is the upright default and may go with the
    // rest; the tag checks at the end of the test compare the two.
    const metadata turned = camera_metadata(s, 6);
    const metadata upright = camera_metadata(s, 1);
    // The literal spells out one NUL and the compiler adds the terminator; std::end on the array
    // takes in both, which gives the six bytes wanted.
    bytes prefixed(std::begin("Exif\0"), std::end("Exif\0")); // "Exif" and two NULs
    prefixed.insert(prefixed.end(), upright.exif.begin(), upright.exif.end());
    const bytes lossy = encoded(s, "lossy", pattern_image(16, 16, false, 0), "-q 80");
    const bytes lossless_alpha = encoded(s, "alpha", pattern_image(16, 16, true, 2), "-lossless");
    const bytes lossy_alpha = encoded(s, "lossy-alpha", pattern_image(16, 16, true, 3), "-q 70");
    const std::vector<photo> photos = {
        {"lossy-exif-xmp-turned", with_metadata(s, lossy, turned.exif, turned.xmp)},
        {"lossless-alpha-exif", with_metadata(s, lossless_alpha, upright.exif, {})},
        {"lossy-alpha-xmp", with_metadata(s, lossy_alpha, {}, turned.xmp)},
        {"exif-with-its-jpeg-identifier", with_metadata(s, lossy, prefixed, {})},
        {"animated-exif-xmp", with_metadata(s, animated(s), turned.exif, turned.xmp)},
        {"unknown-chunk",
         with_chunk(with_metadata(s, lossy, upright.exif, {}), "ZZZZ", {'o', 'w', 'n', 'e', 'r'})},
        {"plain", lossy},
    };
    // The copies are looked up by label, a slash and the mode number, with "-drop" added where the
    // orientation was to go as well.
    const auto copies = judge(photos, webp_pixels);
    for (const auto &[label, copy] : copies) {
        EXPECT_TRUE(passes_webpinfo(s, copy)) << label << ": webpinfo refuses the copy";
        EXPECT_EQ(le32(copy, 4), copy.size() - 8) << label << ": the RIFF size";
    }
    // Under all the orientation alone stays, unless the caller drops it too.
    const auto orientation = exiftool_tags({s.put("turned.webp", copies.at("lossy-exif-xmp-turned/0")),
                                            s.put("dropped.webp", copies.at("lossy-exif-xmp-turned/0-drop")),
                                            s.put("upright.webp", copies.at("lossless-alpha-exif/0"))});
    // exiftool also reports groups that describe the file and its image; the filter on EXIF leaves
    // only what was read from the EXIF block, so an empty list means that no tag of it survived.
    const auto exif_tags = [&](const std::string &name) {
        std::vector<std::string> found;
        for (const tag &t : orientation.at((s.dir / name).string()))
            if (t.group.starts_with("EXIF"))
                found.push_back(t.group + ":" + t.name + "=" + t.value);
        return found;
    };
    EXPECT_EQ(exif_tags("turned.webp"), std::vector<std::string>{"EXIF:IFD0:Orientation=6"});
    EXPECT_EQ(exif_tags("dropped.webp"), std::vector<std::string>{});
    EXPECT_EQ(exif_tags("upright.webp"), std::vector<std::string>{});
    // The fourcc of the lossy image data is "VP8" and a space, and XMP is padded the same way.
    // VP8X stays in the copy even when its last metadata chunk is gone.
    EXPECT_EQ(chunk_names(copies.at("lossy-exif-xmp-turned/0")),
              (std::vector<std::string>{"VP8X", "VP8 ", "EXIF"}));
    EXPECT_EQ(chunk_names(copies.at("lossy-exif-xmp-turned/0-drop")),
              (std::vector<std::string>{"VP8X", "VP8 "}));
    // The same-sized EXIF block and the filtered packet stay under gps.
    EXPECT_EQ(chunk_names(copies.at("lossy-exif-xmp-turned/1")),
              (std::vector<std::string>{"VP8X", "VP8 ", "EXIF", "XMP "}));
}

TEST(Webp, UnknownChunksAndTrailingBytesStayUnderGpsOnlyAndAreReportedUnverified)
{
    REQUIRE_WEBP_TOOLS();
    scratch s;
    // The EXIF block carries a position, so the gps scrub has real work to do beside the unknown
    // bytes.
    const bytes lossy = encoded(s, "lossy", pattern_image(8, 8, false, 0), "-q 80");
    const bytes vp8x = with_metadata(s, lossy, camera_metadata(s, 1).exif, {});
    bytes trailing = vp8x;
    // These bytes are added without touching the RIFF size, which puts them outside the RIFF file
    // while they are still in the buffer.
    for (const char c : std::string("after the end"))
        trailing.push_back(static_cast<unsigned char>(c));
    const struct {
        const char *name;
        bytes file;
        const char *where;
        // For the unknown chunk that is 12 bytes over `vp8x`: 8 of header, 3 of payload and 1 of
        // padding. The sums hold only because the gps scrub leaves the EXIF block at its old
        // length.
        std::size_t kept_size; // the copy's size under gps
    } cases[] = {
        {"unknown chunk", with_chunk(vp8x, "ZZZZ", {1, 2, 3}), "webp.chunk.ZZZZ", vp8x.size() + 12},
        {"bytes after the RIFF file", trailing, "webp.trailer", trailing.size()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const checked found = check(c.file);
        ASSERT_EQ(found.status, VELMORA_SCRUB_OK);
        const auto named = std::find_if(found.found.begin(), found.found.end(),
                                        [&](const finding &f) { return f.where == c.where; });
        // Fatal, since the next line dereferences the iterator.
        ASSERT_NE(named, found.found.end());
        EXPECT_EQ(named->kind, VELMORA_FINDING_UNVERIFIED);
        const scrubbed gps = scrub(c.file, VELMORA_SCRUB_GPS);
        ASSERT_EQ(gps.status, VELMORA_SCRUB_OK);
        EXPECT_EQ(gps.copy.size(), c.kept_size);
        for (const int mode : {VELMORA_SCRUB_ALL, VELMORA_SCRUB_GPS_AND_DEVICE}) {
            const scrubbed gone = scrub(c.file, mode);
            ASSERT_EQ(gone.status, VELMORA_SCRUB_OK);
            const checked after = check(gone.copy);
            EXPECT_FALSE(holds_kind(after, VELMORA_FINDING_UNVERIFIED)) << "mode " << mode;
            // For the trailer case this shows that the extra bytes are gone: had they stayed, the
            // buffer would be longer than the RIFF size plus 8.
            EXPECT_EQ(le32(gone.copy, 4), gone.copy.size() - 8) << "mode " << mode;
            EXPECT_TRUE(passes_webpinfo(s, gone.copy)) << "mode " << mode;
        }
    }
}

// A RIFF file of `chunks`, each a fourcc and its payload, padded; `riff_size`
// when given replaces the true size.
bytes riff(std::initializer_list<std::pair<std::string, bytes>> chunks, std::int64_t riff_size = -1)
{
    // The size starts as zero and is filled in last, when the length is known. Without chunks the
    // result is 12 bytes with a RIFF size of 4, which covers just "WEBP"; a `riff_size` of 2 is
    // therefore too small even for that.
    bytes out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
    for (const auto &[fourcc, payload] : chunks) {
        out.insert(out.end(), fourcc.begin(), fourcc.end());
        out.resize(out.size() + 4);
        put_le32(out, out.size() - 4, static_cast<std::uint32_t>(payload.size()));
        out.insert(out.end(), payload.begin(), payload.end());
        if (payload.size() % 2 != 0)
            out.push_back(0);
    }
    put_le32(out, 4,
             riff_size >= 0 ? static_cast<std::uint32_t>(riff_size)
                            : static_cast<std::uint32_t>(out.size() - 8));
    return out;
}

TEST(Webp, HostileShapesGetADefinedResultInTheCheckAndEveryMode)
{
    const bytes vp8x = {0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0}; // EXIF announced, a 1x1 canvas
    // A little-endian TIFF header whose IFD0 offset, 0x7FFFFFFF, lies far beyond the eight bytes
    // of the block.
    const bytes bad_tiff = {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    // The EXIF chunk claims 0xFFFFFFFF bytes and has two. In 32 bits, 8 plus that size wraps round
    // to 7, so a bounds check done in that width would let it pass. The RIFF size is set right
    // again, so that the chunk size is the only thing wrong.
    bytes huge_chunk = riff({{"VP8X", vp8x}});
    huge_chunk.insert(huge_chunk.end(), {'E', 'X', 'I', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'I', 'I'});
    put_le32(huge_chunk, 4, static_cast<std::uint32_t>(huge_chunk.size() - 8));
    // Takes away the padding after the three bytes and corrects the RIFF size to match. The file
    // ends exactly with the payload, which is accepted.
    bytes unpadded_last = riff({{"VP8X", vp8x}, {"ZZZZ", {1, 2, 3}}});
    unpadded_last.pop_back();
    put_le32(unpadded_last, 4, static_cast<std::uint32_t>(unpadded_last.size() - 8));
    // Sixteen bytes is the fixed part of an ANMF payload, ahead of the frame's own chunks. The
    // VP8L chunk put after it claims 64 bytes where the frame has none left.
    bytes frame_header(16, 0);
    bytes frame_past_end = frame_header;
    frame_past_end.insert(frame_past_end.end(), {'V', 'P', '8', 'L', 0x40, 0, 0, 0});
    const struct {
        const char *name;
        bytes file;
        int status; // of the check and of every scrub
    } cases[] = {
        {"RIFF size past the end", riff({{"VP8X", vp8x}}, 1000), VELMORA_SCRUB_E_MALFORMED},
        {"RIFF size too small for WEBP", riff({}, 2), VELMORA_SCRUB_E_MALFORMED},
        {"only the RIFF header", riff({}), VELMORA_SCRUB_OK},
        {"chunk size past the end", huge_chunk, VELMORA_SCRUB_E_MALFORMED},
        {"cut inside a chunk header",
         [] {
             // Three bytes of a chunk header that needs eight, with the RIFF size covering them,
             // so they count as a broken chunk and not as a trailer.
             bytes b = riff({{"VP8X", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}});
             b.insert(b.end(), {'E', 'X', 'I'});
             put_le32(b, 4, static_cast<std::uint32_t>(b.size() - 8));
             return b;
         }(),
         VELMORA_SCRUB_E_MALFORMED},
        {"zero-sized chunks", riff({{"VP8X", vp8x}, {"EXIF", {}}, {"XMP ", {}}, {"ZZZZ", {}}}),
         VELMORA_SCRUB_OK},
        {"EXIF that is no TIFF block", riff({{"VP8X", vp8x}, {"EXIF", bad_tiff}}), VELMORA_SCRUB_OK},
        {"last odd chunk without its padding", unpadded_last, VELMORA_SCRUB_OK},
        {"VP8X shorter than its flags", riff({{"VP8X", {}}}), VELMORA_SCRUB_OK},
        {"frame shorter than its header", riff({{"VP8X", vp8x}, {"ANMF", {1, 2, 3}}}),
         VELMORA_SCRUB_E_MALFORMED},
        {"frame whose chunk runs past it", riff({{"VP8X", vp8x}, {"ANMF", frame_past_end}}),
         VELMORA_SCRUB_E_MALFORMED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const checked found = check(c.file);
        EXPECT_EQ(found.status, c.status) << velmora_scrub_strerror(found.status);
        for (const int mode : MODES) {
            const scrubbed copy = scrub(c.file, mode);
            EXPECT_EQ(copy.status, c.status) << "mode " << mode;
            if (copy.status != VELMORA_SCRUB_OK)
                continue;
            EXPECT_EQ(le32(copy.copy, 4), copy.copy.size() - 8) << "mode " << mode;
            const checked after = check(copy.copy);
            EXPECT_EQ(after.status, VELMORA_SCRUB_OK) << "mode " << mode;
            // Under gps an unverified chunk such as ZZZZ may stay and be reported again; after the
            // other modes nothing at all may be found.
            if (mode != VELMORA_SCRUB_GPS) {
                // The text after << is evaluated only when the expectation fails, so front() is
                // never called on an empty list.
                EXPECT_TRUE(after.found.empty()) << "mode " << mode << ": " << after.found.front().where;
            }
        }
    }
    // An EXIF chunk that cannot be read is unverified, and goes in every mode.
    const checked unread = check(riff({{"VP8X", vp8x}, {"EXIF", bad_tiff}}));
    ASSERT_EQ(unread.found.size(), 1u);
    EXPECT_EQ(unread.found[0].kind, VELMORA_FINDING_UNVERIFIED);
    EXPECT_EQ(unread.found[0].where, "webp.exif");
}

} // namespace
