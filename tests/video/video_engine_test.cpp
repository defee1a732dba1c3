// The engine's video walk on its own: hostile box shapes get a defined
// answer, timed positions are found where their tables put them, and a large
// sparse file is checked, copied and scrubbed in place with the heap that the
// test itself counts staying small.
#include "scrub/video.h"

#include "file_io.h"
#include "output_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Every allocation of the test binary, counted: the peak of what is held.
std::atomic<std::size_t> g_held{0};
// The high-water mark of g_held. A test sets it to the current g_held before its measured part, so
// that earlier peaks do not count. Both counters are constant-initialised, which matters because
// the file's global byte vectors already allocate during start-up.
std::atomic<std::size_t> g_peak{0};

void note_allocation(std::size_t n)
{
    // fetch_add returns the value from before the addition, so n is added again to get this
    // thread's view of the total.
    const std::size_t now = g_held.fetch_add(n) + n;
    std::size_t peak = g_peak.load();
    // A failed exchange loads the current peak into `peak`, so the loop needs no body. It ends
    // once this total is stored or another thread has recorded one at least as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

} // namespace

// Each block carries its size in front, so that delete can count it back.
void *operator new(std::size_t n)
{
    // The header is as wide as the strictest ordinary alignment, not just a size_t, so the address
    // handed out stays aligned as malloc's own was.
    void *p = std::malloc(n + alignof(std::max_align_t));
    if (p == nullptr)
        throw std::bad_alloc();
    *static_cast<std::size_t *>(p) = n;
    note_allocation(n);
    return static_cast<char *>(p) + alignof(std::max_align_t);
}

void *operator new[](std::size_t n)
{
    return operator new(n);
}

void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    // Goes through the throwing form so that the block gets the same size header, then turns the
    // exception into the null that nothrow callers expect.
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}

void *operator new[](std::size_t n, const std::nothrow_t &) noexcept
{
    return operator new(n, std::nothrow);
}

void operator delete(void *p) noexcept
{
    if (p == nullptr)
        return;
    // Steps back to the address malloc returned, where the size lies. This works only for blocks
    // made by the operators above, which is why the new and delete forms are replaced together.
    char *block = static_cast<char *>(p) - alignof(std::max_align_t);
    g_held.fetch_sub(*reinterpret_cast<std::size_t *>(block));
    std::free(block);
}

void operator delete[](void *p) noexcept
{
    operator delete(p);
}

// The size passed by the compiler is not needed, since the block's header holds it.
void operator delete(void *p, std::size_t) noexcept
{
    operator delete(p);
}

void operator delete[](void *p, std::size_t) noexcept
{
    operator delete(p);
}

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

// Big-endian, as the box format wants it. The argument is 64 bits wide so that sizes and offsets
// pass without a cast, but only the low 32 bits are kept: 1 << 32 would come out as 0.
bytes be32(std::uint64_t v)
{
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

bytes be64(std::uint64_t v)
{
    bytes out = be32(v >> 32);
    const bytes low = be32(v & 0xFFFFFFFF);
    out.insert(out.end(), low.begin(), low.end());
    return out;
}

bytes text(std::string_view s)
{
    return bytes(s.begin(), s.end());
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A box of `type` ("\xA9xyz" for QuickTime's names) around `body`.
bytes box(std::string_view type, const bytes &body)
{
    // The size field counts its own 8-byte header. XYZ below has a body of 22 bytes (2 of length,
    // 2 of language, 18 of text), so its box says 30.
    return cat({be32(body.size() + 8), text(type), body});
}

// A QuickTime user data text: its length, a language, the text.
bytes qt_text(std::string_view s)
{
    return cat({{static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size()), 0x15, 0xC7},
                text(s)});
}

// This box takes 20 bytes (8 of header, 12 of body). In a file where mdat comes next with a plain
// header, the first media byte is therefore at 28, which the tests write as FTYP.size() + 8.
const bytes FTYP = box("ftyp", cat({text("qt  "), be32(0), text("qt  ")}));
const bytes XYZ = box("\xA9xyz", qt_text("+52.5200+013.4050/"));
const bytes MAKE = box("\xA9mak", qt_text("Acme"));
const bytes NAME = box("\xA9nam", qt_text("Holiday"));

// A track of one chunk of one sample of `size` bytes at `offset` in the
// file, of the handler and sample entry given.
bytes track_box(std::uint64_t offset, std::uint32_t size, std::uint32_t id, std::string_view handler,
                std::string_view entry)
{
    // Version and flags, two times, then the track id at byte 12 of the body; the 68 zero bytes
    // fill it up to the 84 that version 0 has.
    const bytes tkhd = box("tkhd", cat({be32(0), be32(0), be32(0), be32(id), bytes(68, 0)}));
    const bytes hdlr =
        box("hdlr", cat({be32(0), be32(0), text(handler), bytes(12, 0), text("GoPro MET"), {0}}));
    const bytes stsd = box("stsd", cat({be32(0), be32(1), box(entry, bytes(8, 0))}));
    // A nonzero size here holds for every sample, so no list of sizes follows. A size of 0
    // promises such a list, which this box lacks; one of the hostile shapes relies on that.
    const bytes stsz = box("stsz", cat({be32(0), be32(size), be32(1)}));
    // One run: from chunk 1 on, one sample per chunk, using sample description 1. With the single
    // offset in stco, the track's sample is exactly `size` bytes at `offset`.
    const bytes stsc = box("stsc", cat({be32(0), be32(1), be32(1), be32(1), be32(1)}));
    const bytes stco = box("stco", cat({be32(0), be32(1), be32(offset)}));
    const bytes stbl = box("stbl", cat({stsd, stsz, stsc, stco}));
    return box("trak", cat({tkhd, box("mdia", cat({hdlr, box("minf", stbl)}))}));
}

// The default id differs from video_track's, so that both tracks can stand in one movie without a
// clash. Passing the same id to both is how a test makes one.
bytes gpmd_track(std::uint64_t offset, std::uint32_t size, std::uint32_t id = 2)
{
    return track_box(offset, size, id, "meta", "gpmd");
}

bytes video_track(std::uint64_t offset, std::uint32_t size, std::uint32_t id = 1)
{
    return track_box(offset, size, id, "vide", "mp4v");
}

// Runs the walk over bytes in memory. Without a mode it only looks; modes 0, 1 and 2 also plan
// removals, and the tests below show what each one takes out.
privacy::video_plan plan_of(const bytes &file, int mode = privacy::CHECK_ONLY)
{
    velmora::byte_reader reader({file.data(), file.size()});
    return privacy::plan_video(reader, mode);
}

// Keeps the plan's order, which the tests compare exactly, and leaves out facts of other kinds
// such as the device.
std::vector<std::string> positions(const privacy::video_plan &plan)
{
    std::vector<std::string> where;
    for (const privacy::fact &f : plan.facts)
        if (f.what == privacy::fact_kind::position)
            where.push_back(f.where);
    return where;
}

// Maps one byte to one character, so text inside binary data can be searched for with find, zero
// bytes included.
std::string printable(const bytes &file)
{
    std::string out;
    for (const std::uint8_t b : file)
        out += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    return out;
}

TEST(VideoWalk, HostileShapesGetADefinedAnswer)
{
    // The size 16 is the 8-byte header plus 8 bytes of sample, which begin at offset 28 when this
    // follows FTYP.
    const bytes mdat_head = cat({be32(16), text("mdat"), text("GPS5....")});
    // `found` is compared only for readable shapes; the others leave it empty.
    struct shape {
        const char *name;
        bytes file;
        bool readable;
        std::vector<std::string> found;
    };
    const shape shapes[] = {
        {"plain user data", cat({FTYP, box("moov", box("udta", cat({XYZ, MAKE})))}), true, {"moov.udta.\xC2\xA9xyz"}},
        {"a box past the end", cat({FTYP, be32(4096), text("moov"), box("udta", XYZ)}), false, {}},
        {"a size below its header", cat({FTYP, be32(4), text("moov")}), false, {}},
        {"a 64-bit size past the end", cat({FTYP, be32(1), text("moov"), be64(1ull << 63)}), false, {}},
        {"a 64-bit size below its header", cat({FTYP, be32(1), text("moov"), be64(12)}), false, {}},
        {"a header cut short", cat({FTYP, bytes{0, 0, 0}}), false, {}},
        {"a user data list ending in a zero word", cat({FTYP, box("moov", box("udta", cat({XYZ, be32(0)})))}),
         true, {"moov.udta.\xC2\xA9xyz"}},
        {"a track nested past any real file",
         [] {
             // The size fields are all consistent here, so the 40 nested boxes are the one thing
             // the walk has to refuse.
             bytes inner = box("udta", XYZ);
             for (int i = 0; i < 40; ++i)
                 inner = box("mdia", inner);
             return cat({FTYP, box("moov", box("trak", inner))});
         }(),
         false, {}},
        {"a timed track whose samples lie in media", cat({FTYP, mdat_head, box("moov", gpmd_track(FTYP.size() + 8, 8))}),
         true, {"trak1.samples.gpmd"}},
        {"a timed track whose samples are all zero",
         cat({FTYP, be32(16), text("mdat"), bytes(8, 0), box("moov", gpmd_track(FTYP.size() + 8, 8))}), true, {}},
        {"a sample table pointing past the end", cat({FTYP, mdat_head, box("moov", gpmd_track(1ull << 31, 8))}),
         false, {}},
        {"a sample table with more sizes than its box holds",
         cat({FTYP, mdat_head,
              box("moov", [] {
                  bytes t = gpmd_track(FTYP.size() + 8, 0);
                  // The constant size 0 sends the walk to a table of one entry that is not there.
                  return t;
              }())}),
         false, {}},
    };
    for (const shape &s : shapes) {
        SCOPED_TRACE(s.name);
        const privacy::video_plan plan = plan_of(s.file);
        EXPECT_EQ(plan.readable, s.readable);
        if (s.readable) {
            EXPECT_EQ(positions(plan), s.found);
        }
        // A shape must be judged alike whether the walk only checks or plans a scrub. The next
        // test covers a case where the two answers differ on purpose.
        for (int mode : {0, 1, 2})
            EXPECT_EQ(plan_of(s.file, mode).readable, s.readable) << "mode " << mode;
    }
}

TEST(VideoWalk, SamplesPointingOutsideMediaRefuseTheScrubButStillCount)
{
    // The table sends the sample into the moov box itself: zeroing it would
    // break the file, keeping it would keep the position.
    const std::uint64_t moov_at = FTYP.size();
    // moov starts at 20, so the sample is at 28: the size and type of the trak box itself. Those
    // bytes are not all zero, so the check counts them as a position.
    const bytes file = cat({FTYP, box("moov", gpmd_track(moov_at + 8, 8))});
    EXPECT_TRUE(plan_of(file).readable);
    EXPECT_EQ(positions(plan_of(file)), std::vector<std::string>{"trak1.samples.gpmd"});
    for (int mode : {0, 1, 2})
        EXPECT_FALSE(plan_of(file, mode).readable) << "mode " << mode;
}

// Applies a plan's patches to a copy of the bytes.
bytes patched(bytes file, const privacy::video_plan &plan)
{
    // An empty `bytes` stands for `length` zeros; otherwise it supplies the bytes to write.
    // Patches overwrite in place, so the size and the offsets of everything else stay as they
    // were. Nothing here checks bounds: a patch must lie inside the file.
    for (const privacy::video_patch &p : plan.patches) {
        for (std::uint64_t i = 0; i < p.length; ++i)
            file[p.offset + i] = p.bytes.empty() ? 0 : p.bytes[i];
    }
    return file;
}

TEST(VideoWalk, ATimedTrackPointingIntoAnotherTracksSamplesIsRefusedAndNoMediaIsZeroed)
{
    // 8 bytes of picture, then 8 of positions; the hostile tables send the
    // timed track onto the picture, wholly or across its last bytes.
    const bytes mdat = cat({be32(24), text("mdat"), text("PICTURE."), text("GPS5 52.")});
    // Picture bytes are at 28 to 35 and positions at 36 to 43.
    const std::uint64_t picture = FTYP.size() + 8;
    const std::uint64_t gps = picture + 8;
    // The presence of mvex makes the movie a fragmented one. Its two trex entries give defaults
    // for track ids 1 and 2.
    const bytes mvex =
        box("mvex", cat({box("trex", cat({be32(0), be32(1), be32(1), be32(0), be32(8), be32(0)})),
                         box("trex", cat({be32(0), be32(2), be32(1), be32(0), be32(8), be32(0)}))}));
    struct shape {
        const char *name;
        bytes moov;
        bool readable;
    };
    // In the third shape the timed sample covers 32 to 39, so it takes the last four picture
    // bytes. The fourth repeats the second with the tracks swapped, as the answer must not depend
    // on their order. In the last the samples do not overlap; the shared id alone is the reason to
    // refuse.
    const shape shapes[] = {
        {"apart", box("moov", cat({video_track(picture, 8), gpmd_track(gps, 8)})), true},
        {"onto the picture", box("moov", cat({video_track(picture, 8), gpmd_track(picture, 8)})), false},
        {"across its end", box("moov", cat({video_track(picture, 8), gpmd_track(picture + 4, 8)})), false},
        {"the timed track first", box("moov", cat({gpmd_track(picture, 8), video_track(picture, 8)})), false},
        {"one id for both in a fragmented movie",
         box("moov", cat({mvex, video_track(picture, 8, 2), gpmd_track(gps, 8, 2)})), false},
    };
    for (const shape &s : shapes) {
        SCOPED_TRACE(s.name);
        const bytes file = cat({FTYP, mdat, s.moov});
        // The check still reads it: the position is there to be found.
        EXPECT_TRUE(plan_of(file).readable);
        for (int mode : {0, 1, 2}) {
            const privacy::video_plan plan = plan_of(file, mode);
            EXPECT_EQ(plan.readable, s.readable) << "mode " << mode;
            // The patches are applied even when the plan is refused, so a refused plan may not
            // carry one that touches the picture.
            const bytes copy = patched(file, plan);
            EXPECT_TRUE(std::equal(copy.begin() + static_cast<std::ptrdiff_t>(picture),
                                   copy.begin() + static_cast<std::ptrdiff_t>(picture + 8),
                                   file.begin() + static_cast<std::ptrdiff_t>(picture)))
                << "mode " << mode;
        }
    }
}

TEST(VideoWalk, EachModeRemovesItsOwnAndKeepsTheRestByteForByte)
{
    const bytes udta = box("udta", cat({XYZ, MAKE, NAME}));
    const bytes file = cat({FTYP, box("moov", udta)});
    // The offset is 20 + 8 + 8 = 36, past ftyp and the headers of moov and udta. XYZ takes 30
    // bytes and MAKE 16, which puts MAKE at 66 and NAME at 82.
    const std::uint64_t at = FTYP.size() + 8 + 8; // the first child of udta
    const std::uint64_t make_at = at + XYZ.size();
    const std::uint64_t name_at = make_at + MAKE.size();
    struct expectation {
        int mode;
        bool position_kept, make_kept, name_kept;
    };
    // Mode 1 takes the position, mode 2 the position and the maker, mode 0 the title as well.
    for (const expectation e : {expectation{1, false, true, true}, expectation{2, false, false, true},
                                expectation{0, false, false, false}}) {
        SCOPED_TRACE("mode " + std::to_string(e.mode));
        const privacy::video_plan plan = plan_of(file, e.mode);
        ASSERT_TRUE(plan.readable);
        const bytes copy = patched(file, plan);
        ASSERT_EQ(copy.size(), file.size());
        // Compares at the original offset, which is sound because a scrub overwrites in place and
        // moves nothing.
        const auto kept = [&](std::uint64_t offset, const bytes &part) {
            return std::equal(part.begin(), part.end(), copy.begin() + static_cast<std::ptrdiff_t>(offset));
        };
        EXPECT_EQ(kept(at, XYZ), e.position_kept);
        EXPECT_EQ(kept(make_at, MAKE), e.make_kept);
        EXPECT_EQ(kept(name_at, NAME), e.name_kept);
        // What goes becomes free boxes the walk passes over, holding no byte of it.
        const privacy::video_plan again = plan_of(copy);
        EXPECT_TRUE(again.readable);
        EXPECT_TRUE(positions(again).empty());
        // The raw bytes are searched too, since a walk that passes over free boxes would not
        // notice text left inside them.
        EXPECT_EQ(printable(copy).find("52.52"), std::string::npos);
    }
}

TEST(VideoWalk, UnderModeAllATimedTrackGoesAndItsSamplesAreZeroed)
{
    const bytes mdat = cat({be32(16), text("mdat"), text("GPS5 52.")});
    const std::uint64_t sample_at = FTYP.size() + 8;
    const bytes trak = gpmd_track(sample_at, 8);
    // A fragmented movie's fragments name the track, so its box must stay.
    const bytes mvex = box("mvex", box("trex", cat({be32(0), be32(2), be32(1), be32(0), be32(0), be32(0)})));
    struct shape {
        const char *name;
        bytes moov;
        const char *track_type;
    };
    // Both shapes must lose the sample bytes; they differ in what becomes of the track box. It
    // turns into a free box in the plain movie and keeps its type in the fragmented one.
    for (const shape &s : {shape{"plain", box("moov", trak), "free"},
                           shape{"fragmented", box("moov", cat({mvex, trak})), "trak"}}) {
        SCOPED_TRACE(s.name);
        const bytes file = cat({FTYP, mdat, s.moov});
        const privacy::video_plan plan = plan_of(file, 0);
        ASSERT_TRUE(plan.readable);
        const bytes copy = patched(file, plan);
        // The bracket is the length of whatever stands before trak inside moov: 0 in the plain
        // shape, the 40 bytes of mvex in the other. So trak starts at 44 or 84, with its type 4
        // bytes further on.
        const std::uint64_t trak_at = FTYP.size() + mdat.size() + 8 + (s.moov.size() - 8 - trak.size());
        EXPECT_EQ(std::string(copy.begin() + static_cast<std::ptrdiff_t>(trak_at + 4),
                              copy.begin() + static_cast<std::ptrdiff_t>(trak_at + 8)),
                  s.track_type);
        EXPECT_EQ(bytes(copy.begin() + static_cast<std::ptrdiff_t>(sample_at),
                        copy.begin() + static_cast<std::ptrdiff_t>(sample_at + 8)),
                  bytes(8, 0));
        EXPECT_TRUE(plan_of(copy).readable);
        // In the fragmented shape the track is still there to be walked, but samples of nothing
        // but zeros do not count as a position.
        EXPECT_TRUE(positions(plan_of(copy)).empty());
    }
}

TEST(VideoWalk, KeysNameTheirValuesByIndexAndBadIndexesAreSkipped)
{
    const auto key = [](std::string_view name) {
        return cat({be32(name.size() + 8), text("mdta"), text(name)});
    };
    // The index sits where a box normally has its type. The size is 8 for this header, 16 for the
    // data box's header and two words, and the value: "Acme One" gives 32.
    const auto item = [](std::uint32_t index, std::string_view value) {
        return cat(
            {be32(8 + 16 + value.size()), be32(index), box("data", cat({be32(1), be32(0), text(value)}))});
    };
    const bytes keys = box("keys", cat({be32(0), be32(2), key("com.apple.quicktime.location.ISO6709"),
                                        key("com.apple.quicktime.model")}));
    // Indexes count from 1, so with two keys both 0 and 7 name nothing. The valid item 2 comes
    // after them to show that a bad index is skipped and does not end the walk.
    const bytes ilst = box("ilst", cat({item(1, "+52.5200+013.4050/"), item(0, "index zero"),
                                        item(7, "past the keys"), item(2, "Acme One")}));
    // The children follow the meta header directly, without the version and flags word that the
    // ISO form of this box puts first.
    const bytes meta =
        box("meta", cat({box("hdlr", cat({be32(0), be32(0), text("mdta"), bytes(12, 0)})), keys, ilst}));
    const bytes file = cat({FTYP, box("moov", meta)});
    const privacy::video_plan plan = plan_of(file);
    ASSERT_TRUE(plan.readable);
    // Exactly two facts: the items with bad indexes must not leave one behind, whatever their
    // text.
    ASSERT_EQ(plan.facts.size(), 2u);
    EXPECT_EQ(plan.facts[0].where, "moov.meta.ilst.com.apple.quicktime.location.ISO6709");
    EXPECT_EQ(plan.facts[0].value, "+52.5200+013.4050/");
    EXPECT_EQ(plan.facts[1].what, privacy::fact_kind::device);
    // The report is read by a separate call with a reader of its own, and has to agree with the
    // facts of the plan.
    velmora::byte_reader reader({file.data(), file.size()});
    velmora::exif_info info{};
    ASSERT_TRUE(privacy::read_video_info(reader, info));
    EXPECT_TRUE(info.has_gps);
    EXPECT_NEAR(info.gps_lat, 52.52, 1e-9);
    EXPECT_NEAR(info.gps_lon, 13.405, 1e-9);
    EXPECT_STREQ(info.model, "Acme One");
}

// Owns a file on disk from construction to destruction. mkstemp creates it empty, so the tests
// open the path without O_CREAT. A copy of this struct would remove the same path a second time.
struct temporary_file {
    fs::path path;
    temporary_file()
    {
        // An array and not a pointer to a literal, because mkstemp writes the chosen name over the
        // X's.
        char name[] = "/tmp/velmora-video-XXXXXX";
        const int fd = ::mkstemp(name);
        ::close(fd);
        path = name;
    }
    ~temporary_file() { fs::remove(path); }
};

// A file of `media` bytes of mdat, sparse but for a timed GPS sample at its
// start, with the moov box last.
void write_sparse_video(const fs::path &path, std::uint64_t media)
{
    // A 32-bit size of 1 says that the real size follows as 64 bits, which makes the mdat header
    // 16 bytes long; hence media + 16 in the size and the sample at 20 + 16 = 36.
    const std::uint64_t mdat_at = FTYP.size();
    const bytes head = cat({FTYP, be32(1), text("mdat"), be64(media + 16), text("GPS5 52.52 13.40")});
    // Two positions to find, one in user data and one in the timed sample, so a scrub has work at
    // both ends of the file.
    const bytes moov = box("moov", cat({box("udta", XYZ), gpmd_track(mdat_at + 16, 16)}));
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    // ASSERT macros return from the function they stand in, so this helper must return void, and a
    // failure here does not by itself stop the calling test.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    // Writing here leaves a hole between the sample and moov, which takes no disk space where the
    // file system supports sparse files.
    const auto moov_at = static_cast<off_t>(mdat_at + 16 + media);
    ASSERT_EQ(::pwrite(fd, moov.data(), moov.size(), moov_at), static_cast<ssize_t>(moov.size()));
    ::close(fd);
}

// Far below any media size here: two windows, the output buffer, the plan.
constexpr std::size_t HEAP_LIMIT = 1 << 20;

TEST(VideoMemory, ALargeSparseVideoIsCheckedAndScrubbedInPlaceWithSmallHeap)
{
    temporary_file source;
    // 8 GiB puts moov beyond what a 32-bit offset can reach, while the sample near the start still
    // fits the 32-bit chunk table.
    write_sparse_video(source.path, 8ull << 30);
    int fd = ::open(source.path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The peak is lowered to what is held now, so that the difference tested below is just what
    // the check and the scrub add on top.
    g_peak = g_held.load();
    const std::size_t before = g_held.load();
    {
        // The reader gets a duplicate, so fd itself stays usable for the scrub. The last reader
        // below is given fd directly.
        auto reader = velmora::byte_reader::adopt(velmora::file_descriptor{::dup(fd)}, nullptr, nullptr,
                                                  privacy::STREAMED_SIZE_LIMIT);
        ASSERT_TRUE(reader);
        const privacy::video_plan plan = privacy::plan_video(*reader, privacy::CHECK_ONLY);
        ASSERT_TRUE(plan.readable);
        EXPECT_EQ(positions(plan), (std::vector<std::string>{"moov.udta.\xC2\xA9xyz", "trak1.samples.gpmd"}));
    }
    ASSERT_TRUE(privacy::scrub_video_in_place(fd, 1, true));
    EXPECT_LT(g_peak.load() - before, HEAP_LIMIT);
    auto reader = velmora::byte_reader::adopt(velmora::file_descriptor{fd}, nullptr, nullptr,
                                              privacy::STREAMED_SIZE_LIMIT);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(positions(privacy::plan_video(*reader, privacy::CHECK_ONLY)).empty());
}

TEST(VideoMemory, ACopyOfALargeVideoGoesThroughTheKernelWithSmallHeap)
{
    temporary_file source;
    temporary_file copy;
    // 256 MiB is 256 times HEAP_LIMIT, so a copy that held the media in memory could not pass.
    constexpr std::uint64_t media = 256ull << 20;
    write_sparse_video(source.path, media);
    g_peak = g_held.load();
    const std::size_t before = g_held.load();
    {
        auto reader = velmora::byte_reader::open(source.path.c_str(), nullptr, privacy::STREAMED_SIZE_LIMIT);
        ASSERT_TRUE(reader);
        const int out = ::open(copy.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(out, 0);
        velmora::output_file output(out, reader->size());
        EXPECT_TRUE(privacy::write_video_copy(*reader, 2, output));
        ::close(out);
    }
    EXPECT_LT(g_peak.load() - before, HEAP_LIMIT);
    // Equal sizes show that what was removed was overwritten and not cut out; the sample offsets
    // in the tables count from the start of the file and would go stale if bytes moved.
    EXPECT_EQ(fs::file_size(copy.path), fs::file_size(source.path));
    auto reader = velmora::byte_reader::open(copy.path.c_str(), nullptr, privacy::STREAMED_SIZE_LIMIT);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(positions(privacy::plan_video(*reader, privacy::CHECK_ONLY)).empty());
}

} // namespace

namespace {

// The version 0 layout: version and flags, created, modified, a time scale of 600 units a second,
// a duration of 0. With the 80 zero bytes the body has its full 100.
bytes mvhd(std::uint32_t created)
{
    return box("mvhd", cat({be32(0), be32(created), be32(created), be32(600), be32(0), bytes(80, 0)}));
}

// The struct starts zeroed, so fields the reader does not fill compare as empty. A failed read is
// reported but the info is still returned.
velmora::exif_info info_of(const bytes &file)
{
    velmora::byte_reader reader({file.data(), file.size()});
    velmora::exif_info info{};
    EXPECT_TRUE(privacy::read_video_info(reader, info));
    return info;
}

TEST(VideoReport, TheDateComesFromUserDataBeforeTheMovieHeader)
{
    // 2023-09-22 16:34:05 UTC, counted from 1904.
    constexpr std::uint32_t CREATED = 3778245245u;
    struct dated {
        const char *name;
        bytes moov;
        const char *datetime;
    };
    // Less the 2082844800 seconds from 1904 to 1970, CREATED is Unix time 1695400445. It is above
    // the signed 32-bit range, so it has to be read as unsigned. The user data date is expected
    // back as written, not in the colon form. Its box name is split in two literals because the d
    // of "day" would otherwise be read as part of the hex escape.
    const dated cases[] = {
        {"the movie header alone", box("moov", mvhd(CREATED)), "2023:09:22 16:34:05"},
        {"a user data date too",
         box("moov", cat({mvhd(CREATED), box("udta", box("\xA9"
                                                         "day",
                                                         qt_text("2024-01-02")))})),
         "2024-01-02"},
        {"a movie header of no time", box("moov", mvhd(0)), ""},
    };
    for (const dated &c : cases) {
        SCOPED_TRACE(c.name);
        const velmora::exif_info info = info_of(cat({FTYP, c.moov}));
        EXPECT_STREQ(info.datetime, c.datetime);
        // A creation time of 0 means that no date is known, so the flag must stay unset and not
        // announce a date in 1904.
        EXPECT_EQ(info.has_datetime, c.datetime[0] != '\0');
    }
}

TEST(VideoReport, PositionsComeFromUserDataInEitherForm)
{
    // Longitude comes before latitude, both as signed 16.16 fixed point. -0.0806 * 65536 is cut to
    // -5282, which reads back as about -0.0806. The cast through int32_t is needed because
    // converting a negative double straight to unsigned is undefined.
    const bytes loci =
        box("loci", cat({be32(0),
                         {0x15, 0xC7},
                         text("Home"),
                         {0},
                         {0},
                         be32(static_cast<std::uint32_t>(static_cast<std::int32_t>(-0.0806 * 65536))),
                         be32(static_cast<std::uint32_t>(51.4169 * 65536)),
                         be32(0),
                         text("earth"),
                         {0},
                         {0}}));
    const velmora::exif_info from_loci = info_of(cat({FTYP, box("moov", box("udta", loci))}));
    EXPECT_TRUE(from_loci.has_gps);
    // One fixed-point step is 1/65536, about 0.000015 degrees, so this form cannot meet the 1e-9
    // asked of the text form below.
    EXPECT_NEAR(from_loci.gps_lat, 51.4169, 1e-4);
    EXPECT_NEAR(from_loci.gps_lon, -0.0806, 1e-4);
    // The sign stays on the number and the letter is set as well; a western longitude has to show
    // in both.
    EXPECT_EQ(from_loci.gps_lon_ref, 'W');
    const velmora::exif_info from_xyz = info_of(cat({FTYP, box("moov", box("udta", cat({XYZ, MAKE})))}));
    EXPECT_TRUE(from_xyz.has_gps);
    EXPECT_NEAR(from_xyz.gps_lat, 52.52, 1e-9);
    EXPECT_STREQ(from_xyz.make, "Acme");
}

} // namespace
