/*
 * Finds what a QuickTime or MP4 file tells about its device, time and place, and plans byte
 * patches that remove it without moving a byte. A walker goes through the top-level boxes,
 * collecting facts, patches, media ranges and the tracks' tables, and only then judges fragments
 * and sample zeroing, because those need the whole picture. The patches keep the file's length, so
 * chunk offsets stay valid. One plan serves a copy or an in-place write, and it counts only when
 * marked readable, after its patches were sorted and found not to overlap.
 */
#include "video.h"

#include "boxes.h"
#include "video_names.h"
#include "video_tables.h"
#include "xmp_filter.h"

#include "velmora_exif.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace privacy {
namespace {

using velmora::byte_reader;
using velmora::byte_span;
using velmora::fault;
using velmora::fits;
using velmora::io_result;

// A uuid box is read as an XMP packet only when its 16-byte user type equals this.
constexpr std::array<std::uint8_t, 16> XMP_UUID = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                                                   0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};

// The deepest nesting walked: real files stay below ten.
constexpr int MAX_DEPTH = 16;
// A keys box longer than this is not read: real ones hold a few dozen names.
constexpr std::uint64_t MAX_KEYS_BOX = 1 << 20;
// The longest text value read for the check and the report.
constexpr std::uint64_t MAX_VALUE = 1024;
// Seconds from 1904, where QuickTime counts from, to 1970.
constexpr std::uint64_t QUICKTIME_EPOCH_OFFSET = 2082844800;

// Where the bytes after the size fields start: a free box keeps those.
std::uint64_t size_fields(const box &b)
{
    // A box starts with a 32-bit size and a type, 8 bytes; a large one adds a 64-bit size, which
    // makes 16. A uuid box's user type is not counted, so freeing such a box wipes that too.
    return b.large ? 16 : 8;
}

std::string text_of(byte_span bytes)
{
    std::string text;
    for (const std::uint8_t b : bytes) {
        // Text ends at the first NUL: "abc", 0, "def" gives "abc", and the padding behind a short
        // value is left out.
        if (b == 0)
            break;
        text += static_cast<char>(b);
    }
    return text;
}

// Where a timed track's samples lie.
struct track {
    std::uint32_t number = 0; // in the order of the file, from 1
    // Read from tkhd; fragments refer to tracks by it, not by their order.
    std::uint32_t id = 0;
    std::uint32_t handler = 0;
    std::uint32_t entry = 0;    // the first sample entry's type
    bool location_keys = false; // its sample entry names a location key
    sample_tables tables;
};

// A track as the cross-check needs it: its tables, and whether its samples go.
struct walked_track {
    std::uint32_t id;
    sample_tables tables;
    bool zeroed;
};

// A track made to carry positions: a fact only while a sample holds a byte.
struct timed_positions {
    std::uint32_t id;
    std::string where;
    // Of the trak box, as the samples themselves may be spread over many places.
    std::uint64_t offset;
    bool zeroed;
    bool held = false;
};

// One walker makes one plan: its lists fill as boxes are met and are not reset, so a second walk
// on the same object would count everything twice. The walk_ and scan_ methods return false for
// damage or a failed read, and their callers pass that up to walk, which marks the plan
// unreadable. With a null info, findings go only into the plan.
class walker {
  public:
    walker(byte_reader &file, int mode, video_plan &plan, velmora::exif_info *info)
        : file_(file), mode_(mode), plan_(plan), info_(info)
    {
    }

    bool walk();

  private:
    // False in check mode whatever the kind, so a check reports facts and plans no patch.
    bool removes(fact_kind what) const { return mode_ != CHECK_ONLY && mode_removes(mode_, what); }
    bool strips_all() const { return mode_ == EXIF_STRIP_ALL; }

    std::optional<byte_span> read(std::uint64_t pos, std::uint64_t n);
    std::optional<std::uint32_t> u32(std::uint64_t pos);
    std::optional<std::uint64_t> u64(std::uint64_t pos);
    std::optional<box> next(std::uint64_t pos, std::uint64_t end);
    bool fail();

    void patch(std::uint64_t offset, std::vector<std::uint8_t> bytes);
    void zero(std::uint64_t offset, std::uint64_t length);
    void free_box(const box &b);
    void add(std::string where, fact_kind what, std::uint64_t offset, std::string value = {});

    bool read_fragment_defaults(const box &moov);
    bool walk_moov(const box &moov, int depth);
    bool walk_track(const box &trak, int depth);
    bool scan_track(const box &parent, track &t, std::string_view where, int depth);
    bool walk_udta(const box &udta, std::string_view where, int depth);
    bool walk_meta(const box &meta, std::string_view where, int depth);
    bool walk_ilst(const box &ilst, std::uint32_t handler, const std::vector<std::string> &keys,
                   std::string_view where);
    bool read_keys(const box &keys, std::vector<std::string> &names);
    bool walk_xmp(const box &b, std::uint64_t start, std::string_view where);
    bool rewrite_xmp(const box &b, std::uint64_t start, const std::string &packet);
    bool clear_times(const box &b);
    bool note_movie_time(const box &mvhd);
    bool read_sample_entry(const box &stsd, track &t);
    bool finish_track(const box &trak, const track &t, std::size_t first_patch);
    bool mentions_position(std::uint64_t offset, std::uint64_t length);
    bool holds_a_byte(std::uint64_t offset, std::uint64_t length);
    bool found_samples(std::uint32_t id, std::uint64_t offset, std::uint64_t length);
    bool keep_samples_in_media();
    bool spare_other_tracks();

    std::optional<std::string> qt_string(const box &b);
    void note_text(std::uint32_t type, const std::string &key, const std::string &value);

    // The file and the plan are held by reference, so both must outlive the walker.
    byte_reader &file_;
    int mode_;
    video_plan &plan_;
    velmora::exif_info *info_;
    int suppressed_ = 0; // inside a box removed whole: its parts take no patch of their own
    std::uint32_t tracks_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> media_; // payloads of mdat boxes
    std::vector<video_patch> samples_;                           // timed positions to zero
    std::vector<box> fragments_;
    // Ids whose samples get zeroed; complete only once the movie box is walked, which is why
    // fragments wait until then.
    std::vector<std::uint32_t> zeroed_tracks_;
    std::vector<walked_track> walked_; // every track of the movie box, for the cross-check
    std::vector<timed_positions> timed_;
    // From trex boxes: the sample size a fragment falls back on when it states none.
    std::vector<fragment_defaults> defaults_;
    std::string movie_time_; // the movie header's creation time, when no text gives the date
    bool fragmented_ = false;
};

std::optional<byte_span> walker::read(std::uint64_t pos, std::uint64_t n)
{
    return file_.bytes(pos, n);
}

std::optional<std::uint32_t> walker::u32(std::uint64_t pos)
{
    return read_u32_at(file_, pos);
}

std::optional<std::uint64_t> walker::u64(std::uint64_t pos)
{
    return read_u64_at(file_, pos);
}

std::optional<box> walker::next(std::uint64_t pos, std::uint64_t end)
{
    return read_box_at(file_, pos, end);
}

bool walker::fail()
{
    plan_.readable = false;
    return false;
}

void walker::patch(std::uint64_t offset, std::vector<std::uint8_t> bytes)
{
    // Inside a box that is freed whole the patch is dropped: the outer patch already covers those
    // bytes, and a second one would overlap it, which walk refuses.
    if (suppressed_ == 0 && mode_ != CHECK_ONLY && !bytes.empty()) {
        const std::uint64_t n = bytes.size();
        plan_.patches.push_back({offset, n, std::move(bytes)});
    }
}

void walker::zero(std::uint64_t offset, std::uint64_t length)
{
    // A patch without bytes means zeroes over its length, so a long run costs no memory; both
    // writers tell the two kinds apart by whether bytes is empty. A length of 0 is dropped, which
    // covers a freed box that is all header.
    if (suppressed_ == 0 && mode_ != CHECK_ONLY && length > 0)
        plan_.patches.push_back({offset, length, {}});
}

// The box becomes a `free` box of its size, its size field kept as it is.
void walker::free_box(const box &b)
{
    // The type sits at offset 4 in both header forms. A box at 100 with size 50 gets `free` at 104
    // to 107 and zeroes from 108 on for 42 bytes, so its neighbours keep their places.
    patch(b.offset + 4, {'f', 'r', 'e', 'e'});
    zero(b.offset + size_fields(b), b.size - size_fields(b));
}

void walker::add(std::string where, fact_kind what, std::uint64_t offset, std::string value)
{
    plan_.facts.push_back({std::move(where), what, offset, std::move(value)});
}

bool walker::walk()
{
    const std::uint64_t size = file_.size();
    std::uint64_t pos = 0;
    while (pos < size) {
        // A box that cannot be read ends the walk: without its size there is no way to find the
        // next one.
        const auto b = next(pos, size);
        if (!b)
            return fail();
        bool ok = true;
        switch (code(*b)) {
        case fourcc("moov"):
            ok = walk_moov(*b, 1);
            break;
        case fourcc("moof"):
            // Kept for later: a fragment's runs mean nothing until the tracks and their defaults
            // are known, wherever the movie box stands.
            fragments_.push_back(*b);
            break;
        case fourcc("mdat"):
            media_.emplace_back(b->payload_offset(), b->end());
            break;
        case fourcc("meta"):
            ok = walk_meta(*b, "meta", 1);
            break;
        case fourcc("udta"):
            ok = walk_udta(*b, "udta", 1);
            break;
        case fourcc("uuid"):
            if (b->user_type == XMP_UUID)
                ok = walk_xmp(*b, b->payload_offset(), "uuid.");
            break;
        default:
            break;
        }
        if (!ok)
            return fail();
        pos = b->end();
    }
    // Samples in fragments join the same lists as those from chunk tables, so the checks below see
    // both.
    for (const box &moof : fragments_) {
        if (!for_each_fragment_run(file_, moof, defaults_,
                                   [&](std::uint32_t id, std::uint64_t offset, std::uint64_t length) {
                                       found_samples(id, offset, length);
                                   }))
            return fail();
    }
    // Reported only now, since a track's first nonzero byte may lie in a fragment. A track whose
    // samples are already all zero gives no fact.
    for (const timed_positions &t : timed_) {
        if (t.held)
            add(t.where, fact_kind::position, t.offset);
    }
    // Both checks look at samples_ alone, so they run before it is merged with the patches made
    // for boxes.
    if (!keep_samples_in_media() || !spare_other_tracks())
        return fail();
    plan_.patches.insert(plan_.patches.end(), samples_.begin(), samples_.end());
    std::sort(plan_.patches.begin(), plan_.patches.end(),
              [](const video_patch &a, const video_patch &b) { return a.offset < b.offset; });
    // Neighbours must not overlap: a patch at 100 of length 20 followed by one at 110 gives 20 >
    // 10 and refuses the plan. write_video_copy depends on this, because its p.offset - pos is
    // unsigned and would wrap. The sort above keeps the subtraction here from wrapping.
    for (std::size_t i = 1; i < plan_.patches.size(); ++i) {
        const video_patch &before = plan_.patches[i - 1];
        if (before.length > plan_.patches[i].offset - before.offset)
            return fail();
    }
    // The header's time is a fallback, put in after the walk so that a date given as text wins
    // wherever it stands in the file.
    if (info_ != nullptr && !info_->has_datetime && !movie_time_.empty())
        note_text(qt("day"), {}, movie_time_);
    // Stable, so that facts at one offset stay in the order in which they were found.
    std::stable_sort(plan_.facts.begin(), plan_.facts.end(),
                     [](const fact &a, const fact &b) { return a.offset < b.offset; });
    plan_.readable = true;
    return true;
}

// Zeroing may only reach sample data: a table that points into the boxes is
// damage, and the copy is refused rather than made with a position kept.
bool walker::keep_samples_in_media()
{
    for (const video_patch &p : samples_) {
        // The whole range must lie in one mdat payload; one that starts inside and runs over the
        // end is refused as well.
        const bool inside = std::any_of(media_.begin(), media_.end(), [&](const auto &m) {
            return p.offset >= m.first && fits(m.second, p.offset, p.length);
        });
        if (!inside)
            return false;
    }
    return true;
}

// Nor may it reach another track's samples: a table that sends a timed
// track into the picture or the sound is damage too, and the scrub is
// refused rather than made with media zeroed. A track whose tables cannot be
// walked cannot be told apart, and refuses it as well.
bool walker::spare_other_tracks()
{
    if (samples_.empty())
        return true;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> zeroed; // [start, end), sorted, disjoint
    std::vector<video_patch> sorted = samples_;
    std::sort(sorted.begin(), sorted.end(),
              [](const video_patch &a, const video_patch &b) { return a.offset < b.offset; });
    for (const video_patch &p : sorted) {
        // A length that would pass the end of the file is cut there, which also keeps the sum from
        // overflowing.
        const std::uint64_t end = fits(file_.size(), p.offset, p.length) ? p.offset + p.length : file_.size();
        // Touching ranges are joined as well as overlapping ones: [100, 200) and [200, 250) become
        // [100, 250). What remains has rising starts and ends, which the binary search below
        // needs.
        if (!zeroed.empty() && p.offset <= zeroed.back().second)
            zeroed.back().second = std::max(zeroed.back().second, end);
        else
            zeroed.emplace_back(p.offset, end);
    }
    const auto clashes = [&](std::uint64_t offset, std::uint64_t length) {
        if (length == 0)
            return false;
        const std::uint64_t end = fits(file_.size(), offset, length) ? offset + length : file_.size();
        // The first range that ends after offset is the only one to test, as later ones start
        // further on. With [100, 200) and [300, 400), a chunk from 200 to 300 finds the second,
        // whose start 300 is not below 300: no clash. A chunk from 150 to 160 finds the first and
        // clashes.
        const auto after =
            std::upper_bound(zeroed.begin(), zeroed.end(), offset,
                             [](std::uint64_t at, const auto &range) { return at < range.second; });
        return after != zeroed.end() && after->first < end;
    };
    for (const walked_track &t : walked_) {
        if (t.zeroed)
            continue;
        // The fragments name tracks by id: one id for a kept and a zeroed track is no answer.
        if ((fragmented_ || !fragments_.empty()) &&
            std::find(zeroed_tracks_.begin(), zeroed_tracks_.end(), t.id) != zeroed_tracks_.end())
            return false;
        bool clash = false;
        if (!for_each_chunk(file_, t.tables,
                            [&](std::uint64_t offset, std::uint64_t length) {
                                clash = clashes(offset, length);
                                return !clash;
                            }) ||
            clash)
            return false;
    }
    bool clash = false;
    for (const box &moof : fragments_) {
        if (!for_each_fragment_run(file_, moof, defaults_,
                                   [&](std::uint32_t id, std::uint64_t offset, std::uint64_t length) {
                                       // A run whose id belongs to no zeroed track counts as kept,
                                       // even when the movie box has no track of that id.
                                       const bool kept =
                                           std::find(zeroed_tracks_.begin(), zeroed_tracks_.end(), id) ==
                                           zeroed_tracks_.end();
                                       clash = clash || (kept && clashes(offset, length));
                                   }) ||
            clash)
            return false;
    }
    return true;
}

// The defaults of fragmented tracks, read before the tracks: a track whose
// samples lie in fragments keeps its box, or the fragments name no track.
bool walker::read_fragment_defaults(const box &moov)
{
    // An mvex box may follow the trak boxes, hence a pass of its own over the movie box before
    // walk_moov starts on them.
    for (std::uint64_t pos = moov.payload_offset(); pos < moov.end();) {
        const auto b = next(pos, moov.end());
        if (!b)
            return false;
        pos = b->end();
        if (code(*b) != fourcc("mvex"))
            continue;
        fragmented_ = true;
        for (std::uint64_t at = b->payload_offset(); at < b->end();) {
            const auto trex = next(at, b->end());
            if (!trex)
                return false;
            if (code(*trex) == fourcc("trex")) {
                // After version and flags come the track id at 4, a description index and a
                // duration, then the default sample size at 16.
                const auto id = u32(trex->payload_offset() + 4);
                const auto size = u32(trex->payload_offset() + 16);
                if (!id || !size)
                    return false;
                defaults_.push_back({*id, *size});
            }
            at = trex->end();
        }
    }
    return true;
}

bool walker::walk_moov(const box &moov, int depth)
{
    if (!read_fragment_defaults(moov))
        return false;
    for (std::uint64_t pos = moov.payload_offset(); pos < moov.end();) {
        const auto b = next(pos, moov.end());
        if (!b)
            return false;
        bool ok = true;
        switch (code(*b)) {
        case fourcc("mvhd"):
            ok = note_movie_time(*b) && clear_times(*b);
            break;
        case fourcc("trak"):
            ok = walk_track(*b, depth + 1);
            break;
        case fourcc("udta"):
            ok = walk_udta(*b, "moov.udta", depth + 1);
            break;
        case fourcc("meta"):
            ok = walk_meta(*b, "moov.meta", depth + 1);
            break;
        case fourcc("uuid"):
            if (b->user_type == XMP_UUID)
                ok = walk_xmp(*b, b->payload_offset(), "moov.uuid.");
            break;
        default:
            break;
        }
        if (!ok)
            return false;
        pos = b->end();
    }
    return true;
}

bool walker::note_movie_time(const box &mvhd)
{
    // The movie time is not a fact of the plan, so without an info there is nothing to note.
    if (info_ == nullptr)
        return true;
    const auto version = read(mvhd.payload_offset(), 1);
    if (!version)
        return false;
    // Version 1 has 64-bit times and version 0 has 32-bit ones; both start after the 4 bytes of
    // version and flags.
    const auto seconds = (*version)[0] == 1 ? u64(mvhd.payload_offset() + 4)
                                            : std::optional<std::uint64_t>(u32(mvhd.payload_offset() + 4));
    if (!seconds)
        return false;
    // Seconds since 1904; none before 1970 is a real recording.
    if (*seconds <= QUICKTIME_EPOCH_OFFSET || *seconds - QUICKTIME_EPOCH_OFFSET > std::uint64_t{1} << 40)
        return true;
    // 3786912000 minus 2082844800 is 1704067200, written below as 2024:01:01 00:00:00 in UTC, the
    // form Exif uses. The bound of 2^40 seconds checked above keeps the year to five digits, so
    // the text fits its buffer.
    const auto unix_time = static_cast<std::time_t>(*seconds - QUICKTIME_EPOCH_OFFSET);
    std::tm parts{};
    if (::gmtime_r(&unix_time, &parts) == nullptr)
        return true;
    char text[32];
    if (std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &parts) > 0)
        movie_time_ = text;
    return true;
}

// Creation and modification times go under mode all: playback needs neither.
bool walker::clear_times(const box &b)
{
    if (!strips_all())
        return true;
    const auto version = read(b.payload_offset(), 1);
    if (!version)
        return false;
    // Two times stand in a row, 8 bytes together in version 0 and 16 in version 1. What follows
    // them in the box is left as it is.
    const std::uint64_t width = (*version)[0] == 1 ? 8 : 4;
    if (!fits(b.end(), b.payload_offset() + 4, 2 * width))
        return false;
    zero(b.payload_offset() + 4, 2 * width);
    return true;
}

bool walker::walk_track(const box &trak, int depth)
{
    track t;
    t.number = ++tracks_;
    const std::string where = "trak" + std::to_string(t.number);
    // Remembered before the parts are scanned, so that finish_track can take back the patches made
    // inside this track if the whole box goes.
    const std::size_t first_patch = plan_.patches.size();
    return scan_track(trak, t, where, depth) && finish_track(trak, t, first_patch);
}

bool walker::scan_track(const box &parent, track &t, std::string_view where, int depth)
{
    // The limit bounds the recursion, and passing it fails the walk instead of leaving a part
    // unread in silence.
    if (depth > MAX_DEPTH)
        return false;
    for (std::uint64_t pos = parent.payload_offset() + (code(parent) == fourcc("stsd") ? 8 : 0);
         pos < parent.end();) {
        const auto b = next(pos, parent.end());
        if (!b)
            return false;
        bool ok = true;
        switch (code(*b)) {
        case fourcc("tkhd"): {
            const auto version = read(b->payload_offset(), 1);
            if (!version)
                return false;
            // Two times come before the id: 4 + 4 + 4 is 12 in version 0, 4 + 8 + 8 is 20 in
            // version 1.
            const auto id = u32(b->payload_offset() + ((*version)[0] == 1 ? 20 : 12));
            if (!id)
                return false;
            t.id = *id;
            ok = clear_times(*b);
            break;
        }
        case fourcc("mdhd"):
            ok = clear_times(*b);
            break;
        case fourcc("hdlr"): {
            const auto handler = u32(b->payload_offset() + 8);
            if (!handler)
                return false;
            // The first one wins: in QuickTime files minf can carry a second hdlr, for data
            // handling, that says nothing about the kind of media.
            if (t.handler == 0)
                t.handler = *handler;
            break;
        }
        case fourcc("mdia"):
        case fourcc("minf"):
        case fourcc("stbl"):
            ok = scan_track(*b, t, where, depth + 1);
            break;
        case fourcc("stsd"):
            ok = read_sample_entry(*b, t);
            break;
        case fourcc("stsz"):
            // The tables are only noted here and read in finish_track, because the chunk walk
            // needs them together and they may come in any order.
            t.tables.stsz = *b;
            break;
        case fourcc("stco"):
        case fourcc("co64"):
            t.tables.stco = *b;
            break;
        case fourcc("stsc"):
            t.tables.stsc = *b;
            break;
        case fourcc("udta"):
            ok = walk_udta(*b, std::string(where) + ".udta", depth + 1);
            break;
        case fourcc("meta"):
            ok = walk_meta(*b, std::string(where) + ".meta", depth + 1);
            break;
        case fourcc("uuid"):
            if (b->user_type == XMP_UUID)
                ok = walk_xmp(*b, b->payload_offset(), std::string(where) + ".uuid.");
            break;
        default:
            break;
        }
        if (!ok)
            return false;
        pos = b->end();
    }
    return true;
}

bool walker::read_sample_entry(const box &stsd, track &t)
{
    // Entries start after version, flags and a count. A table without entries ends right there, at
    // a size of 16 with an ordinary header, and leaves t.entry at 0; any other failure to read one
    // is damage.
    const auto entry = next(stsd.payload_offset() + 8, stsd.end());
    if (!entry)
        return stsd.size == stsd.payload_offset() + 8 - stsd.offset; // no entry at all
    t.entry = code(*entry);
    if (code(*entry) != fourcc("mebx"))
        return true;
    // The key names of a metadata entry: a location key means positions.
    const std::uint64_t n = std::min<std::uint64_t>(entry->size, velmora::READ_WINDOW_SIZE);
    const auto bytes = read(entry->offset, n);
    if (!bytes)
        return false;
    const std::string_view text(reinterpret_cast<const char *>(bytes->data()), bytes->size());
    // An entry longer than the part read counts as naming a location, since the rest could hold
    // one.
    t.location_keys = contains(text, "location") || entry->size > n;
    return true;
}

bool walker::finish_track(const box &trak, const track &t, std::size_t first_patch)
{
    // A mebx track carries positions only if its keys name a location. Other metadata is judged by
    // its entry type or a plain `meta` handler; metadata of neither sort goes only under
    // strip-all. Text tracks are judged by what their samples say, and a track that is neither
    // metadata nor text is kept.
    const bool metadata =
        is_metadata_handler(t.handler) || is_position_entry(t.entry) || t.entry == fourcc("mebx");
    bool positions = false;
    if (metadata) {
        positions = t.entry == fourcc("mebx") ? t.location_keys
                                              : is_position_entry(t.entry) || t.handler == fourcc("meta");
    } else if (is_text_handler(t.handler)) {
        bool found = false;
        // Returning false once a mention is found spares reading the rest of a long track.
        if (!for_each_chunk(file_, t.tables, [&](std::uint64_t offset, std::uint64_t length) {
                found = found || mentions_position(offset, length);
                return !found;
            }))
            return false;
        positions = found;
    }
    const std::string where = "trak" + std::to_string(t.number);
    const bool zero_samples = positions ? removes(fact_kind::position) : metadata && strips_all();
    if (positions)
        timed_.push_back({t.id, where + ".samples." + type_name(t.entry), trak.offset, zero_samples});
    if (zero_samples && strips_all() && !fragmented_) {
        // The track goes whole, and the patches of its parts with it.
        plan_.patches.erase(plan_.patches.begin() + static_cast<std::ptrdiff_t>(first_patch),
                            plan_.patches.end());
        free_box(trak);
    }
    // This list and timed_ must be filled before the chunks are walked: found_samples looks the id
    // up in both to learn what to do with a sample.
    if (zero_samples)
        zeroed_tracks_.push_back(t.id);
    walked_.push_back({t.id, t.tables, zero_samples});
    if (!positions && !zero_samples)
        return true;
    return for_each_chunk(file_, t.tables, [&](std::uint64_t offset, std::uint64_t length) {
        return found_samples(t.id, offset, length);
    });
}

// The samples of track `id` at offset: zeroed when the track's are, and
// looked at for a byte when it carries positions.
bool walker::found_samples(std::uint32_t id, std::uint64_t offset, std::uint64_t length)
{
    if (std::find(zeroed_tracks_.begin(), zeroed_tracks_.end(), id) != zeroed_tracks_.end() &&
        suppressed_ == 0)
        samples_.push_back({offset, length, {}});
    for (timed_positions &t : timed_) {
        if (t.id == id && !t.held)
            t.held = holds_a_byte(offset, length);
    }
    // True whatever was found, so that a walk over chunks goes on to the last one.
    return true;
}

bool walker::holds_a_byte(std::uint64_t offset, std::uint64_t length)
{
    constexpr std::uint64_t STEP = 32 << 10;
    // A length of 70000 is read as 32768, 32768 and 4464 bytes, and the first block with a nonzero
    // byte ends the search.
    for (std::uint64_t at = 0; at < length; at += STEP) {
        const auto bytes = read(offset + at, std::min(STEP, length - at));
        // What cannot be read is no proof of zeroes.
        if (!bytes || std::any_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b != 0; }))
            return true;
    }
    return false;
}

// Whether a text track's samples speak of positions, as the subtitles of
// drones and action cameras do.
bool walker::mentions_position(std::uint64_t offset, std::uint64_t length)
{
    constexpr std::uint64_t STEP = 4096;
    for (std::uint64_t at = 0; at < length; at += STEP) {
        // Each block is read 16 bytes past its end so that a word across the border is seen whole:
        // "longitude" starting at 4090 ends at 4098, still inside the first read.
        const auto bytes = read(offset + at, std::min(STEP + 16, length - at));
        if (!bytes)
            return false;
        const std::string text = lower({reinterpret_cast<const char *>(bytes->data()), bytes->size()});
        if (contains(text, "gps") || contains(text, "latitude") || contains(text, "longitude"))
            return true;
    }
    return false;
}

// The first text of a QuickTime user data string: a length, a language, the text.
std::optional<std::string> walker::qt_string(const box &b)
{
    const std::uint64_t n = std::min<std::uint64_t>(b.end() - b.payload_offset(), MAX_VALUE);
    const auto bytes = read(b.payload_offset(), n);
    if (!bytes)
        return std::nullopt;
    // The length counts the text alone; the 2-byte language lies between them. A length of 0, or
    // one that passes the bytes read, does not fit this layout, and the payload is then taken as
    // plain text up to its first NUL.
    if (n >= 4) {
        const std::uint64_t length = velmora::read_be16(*bytes, 0);
        if (length > 0 && fits(n, 4, length))
            return text_of(bytes->subspan(4, length));
    }
    return text_of(*bytes);
}

void walker::note_text(std::uint32_t type, const std::string &key, const std::string &value)
{
    if (info_ == nullptr)
        return;
    // The first value met is kept and later ones are ignored. It is cut to the field's capacity
    // less one, which leaves room for the closing NUL.
    const auto put = [&](char *to, std::size_t capacity, int &has) {
        if (has)
            return;
        has = 1;
        const std::size_t n = std::min(value.size(), capacity - 1);
        std::memcpy(to, value.data(), n);
        to[n] = '\0';
    };
    const std::string name = lower(key);
    if (type == qt("mak") || name == "com.apple.quicktime.make")
        put(info_->make, sizeof info_->make, info_->has_make);
    else if (type == qt("mod") || name == "com.apple.quicktime.model")
        put(info_->model, sizeof info_->model, info_->has_model);
    else if (type == qt("swr") || name == "com.apple.quicktime.software")
        put(info_->software, sizeof info_->software, info_->has_software);
    else if (type == qt("day") || name == "com.apple.quicktime.creationdate")
        put(info_->datetime, sizeof info_->datetime, info_->has_datetime);
    else if ((type == qt("xyz") || name == "com.apple.quicktime.location.iso6709") && !info_->has_gps) {
        double lat = 0;
        double lon = 0;
        // A text that does not parse leaves has_gps unset, so a later location can still fill it.
        // The sign stays in the number and is given as a letter too: S or W below zero.
        if (parse_iso6709(value, lat, lon)) {
            info_->has_gps = 1;
            info_->gps_lat = lat;
            info_->gps_lon = lon;
            info_->gps_lat_ref = lat < 0 ? 'S' : 'N';
            info_->gps_lon_ref = lon < 0 ? 'W' : 'E';
        }
    }
}

bool walker::walk_udta(const box &udta, std::string_view where, int depth)
{
    if (depth > MAX_DEPTH)
        return false;
    // The order matters: the box is freed while patches still count, then the counter turns off
    // those of its parts, whose facts are still reported. It is a counter and not a flag because a
    // meta inside this box raises it again.
    if (strips_all()) {
        free_box(udta);
        ++suppressed_;
    }
    bool ok = true;
    for (std::uint64_t pos = udta.payload_offset(); ok && pos + 4 <= udta.end();) {
        // A user data list may end in a 32-bit zero.
        const auto b = next(pos, udta.end());
        if (!b) {
            const auto last = u32(pos);
            // The closing zero is shorter than a box header, so reading it as a box fails without
            // harm; with a header's length or more left, the same failure is damage.
            ok = last && *last == 0 && udta.end() - pos < BOX_HEADER_SIZE;
            break;
        }
        pos = b->end();
        const std::string name = std::string(where) + "." + type_name(code(*b));
        if (code(*b) == fourcc("meta")) {
            ok = walk_meta(*b, name, depth + 1);
            continue;
        }
        if (code(*b) == fourcc("XMP_")) {
            ok = walk_xmp(*b, b->payload_offset(), name + ".");
            continue;
        }
        const auto kind = user_data_kind(code(*b));
        std::string value;
        if (code(*b) == fourcc("loci")) {
            // Language, name, role, then longitude, latitude, altitude in 16.16.
            const auto head =
                read(b->payload_offset(), std::min<std::uint64_t>(b->end() - b->payload_offset(), MAX_VALUE));
            if (!head)
                return false;
            // q starts after 4 bytes of version and flags and 2 of language, runs to the NUL that
            // ends the name, then steps over it and the role. With an empty name it goes from 6 to
            // 8, so longitude is at 8 and latitude at 12. A stored 0x00028000 is 2.5.
            std::uint64_t q = 6;
            while (q < head->size() && (*head)[q] != 0)
                ++q;
            q += 2;
            // All three numbers must be there, although the altitude is not used; otherwise the
            // value stays empty.
            if (fits(head->size(), q, 12)) {
                const double lon = fixed_16_16(velmora::read_be32(*head, q));
                const double lat = fixed_16_16(velmora::read_be32(*head, q + 4));
                char text[64];
                std::snprintf(text, sizeof text, "%.5f %.5f", lat, lon);
                value = text;
                if (info_ != nullptr && !info_->has_gps) {
                    info_->has_gps = 1;
                    info_->gps_lat = lat;
                    info_->gps_lon = lon;
                    info_->gps_lat_ref = lat < 0 ? 'S' : 'N';
                    info_->gps_lon_ref = lon < 0 ? 'W' : 'E';
                }
            }
        } else if ((code(*b) >> 24) == 0xA9) {
            // Types that begin with byte A9 are QuickTime's text entries. Their text is offered to
            // the info even when the type is no kind of fact.
            const auto text = qt_string(*b);
            if (!text)
                return false;
            value = *text;
            note_text(code(*b), {}, value);
        }
        if (!kind)
            continue;
        // The fact is added whatever the mode; the mode decides only whether the box goes.
        add(name, *kind, b->offset, value);
        if (removes(*kind))
            free_box(*b);
    }
    if (strips_all())
        --suppressed_;
    return ok;
}

bool walker::read_keys(const box &keys, std::vector<std::string> &names)
{
    if (keys.size > MAX_KEYS_BOX)
        return false;
    const auto count = u32(keys.payload_offset() + 4);
    if (!count)
        return false;
    std::uint64_t pos = keys.payload_offset() + 8;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto size = u32(pos);
        // An entry's size counts its own 8 bytes of size and namespace, so the 24 letters of
        // com.apple.quicktime.make give 32. A size below 8 would make the subtraction below wrap.
        if (!size || *size < 8 || !fits(keys.end(), pos, *size))
            return false;
        const std::uint64_t n = std::min<std::uint64_t>(*size - 8, MAX_VALUE);
        const auto name = read(pos + 8, n);
        if (!name)
            return false;
        names.emplace_back(reinterpret_cast<const char *>(name->data()), name->size());
        // Moves by the stated size, not by the part read: a name cut at MAX_VALUE must not put the
        // next entry out of step.
        pos += *size;
    }
    return true;
}

bool walker::walk_meta(const box &meta, std::string_view where, int depth)
{
    if (depth > MAX_DEPTH)
        return false;
    // QuickTime's meta has no version and flags: its first child follows at once.
    const auto first_type =
        read(meta.payload_offset(), std::min<std::uint64_t>(meta.end() - meta.payload_offset(), 8));
    if (!first_type)
        return false;
    // In QuickTime's form bytes 4 to 7 are the type of the first child. In the ISO form they are
    // that child's size, behind 4 bytes of version and flags, so the children start 4 bytes later.
    const bool quicktime = velmora::holds_text_at(*first_type, 4, "hdlr");
    const std::uint64_t start = meta.payload_offset() + (quicktime ? 0 : 4);
    if (strips_all()) {
        free_box(meta);
        ++suppressed_;
    }
    std::uint32_t handler = 0;
    std::vector<std::string> keys;
    std::optional<box> ilst;
    bool keys_read = true;
    bool ok = true;
    for (std::uint64_t pos = start; ok && pos < meta.end();) {
        const auto b = next(pos, meta.end());
        if (!b) {
            ok = false;
            break;
        }
        pos = b->end();
        if (code(*b) == fourcc("hdlr")) {
            const auto h = u32(b->payload_offset() + 8);
            ok = h.has_value();
            handler = h.value_or(0);
        } else if (code(*b) == fourcc("keys")) {
            // A failure here does not end the walk: the names matter only to an ilst under the
            // mdta handler, which is settled after the loop.
            keys_read = read_keys(*b, keys);
        } else if (code(*b) == fourcc("ilst")) {
            // Walked after the loop, because its items need the handler and the keys, which may
            // follow it.
            ilst = *b;
        } else if (code(*b) == fourcc("uuid") && b->user_type == XMP_UUID) {
            ok = walk_xmp(*b, b->payload_offset(), std::string(where) + ".uuid.");
        }
    }
    if (ok && ilst) {
        if (!keys_read && handler == fourcc("mdta")) {
            // Values whose names cannot be read may be anything.
            add(std::string(where) + ".ilst", fact_kind::unchecked, ilst->offset);
            if (removes(fact_kind::unchecked))
                free_box(*ilst);
        } else {
            ok = walk_ilst(*ilst, handler, keys, where);
        }
    }
    if (strips_all())
        --suppressed_;
    return ok;
}

bool walker::walk_ilst(const box &ilst, std::uint32_t handler, const std::vector<std::string> &keys,
                       std::string_view where)
{
    for (std::uint64_t pos = ilst.payload_offset(); pos < ilst.end();) {
        const auto item = next(pos, ilst.end());
        if (!item)
            return false;
        pos = item->end();
        std::string key;
        if (handler == fourcc("mdta")) {
            // Under mdta an item's type is an index that counts from 1: type 3 stands for keys[2].
            if (code(*item) == 0 || code(*item) > keys.size())
                continue;
            key = keys[code(*item) - 1];
        } else {
            key = type_name(code(*item));
        }
        std::string value;
        if (const auto data = next(item->payload_offset(), item->end());
            data && code(*data) == fourcc("data")) {
            // A data box holds a 32-bit type, a 32-bit locale, then the value. Type 1 in the low
            // 24 bits means UTF-8 text; a value of another type stays empty here, but its item can
            // still be a fact by its key.
            const auto kind = u32(data->payload_offset());
            const std::uint64_t n =
                std::min<std::uint64_t>(data->end() - data->payload_offset(), MAX_VALUE + 8);
            if (kind && (*kind & 0xFFFFFF) == 1 && n > 8) {
                const auto text = read(data->payload_offset() + 8, n - 8);
                if (!text)
                    return false;
                value.assign(reinterpret_cast<const char *>(text->data()), text->size());
            }
        }
        // The type is passed as 0 under mdta, where it is an index and not a code; such items are
        // matched by key name alone.
        note_text(handler == fourcc("mdta") ? 0 : code(*item), key, value);
        const auto kind = key_kind(handler, code(*item), key);
        if (!kind)
            continue;
        add(std::string(where) + ".ilst." + (handler == fourcc("mdta") ? key : type_name(code(*item))), *kind,
            item->offset, value);
        if (removes(*kind))
            free_box(*item);
    }
    return true;
}

bool walker::walk_xmp(const box &b, std::uint64_t start, std::string_view where)
{
    const std::uint64_t length = b.end() - start;
    // Too long to read in one piece, so its properties cannot be judged: the packet is reported as
    // unchecked, and the mode's rule for that kind decides whether the box goes.
    if (length > velmora::READ_WINDOW_SIZE) {
        add(std::string(where) + "xmp", fact_kind::unchecked, start);
        if (removes(fact_kind::unchecked))
            free_box(b);
        return true;
    }
    const auto packet = read(start, length);
    if (!packet)
        return false;
    // The first pass runs in check mode just to list facts, so the report does not depend on the
    // mode. Their offsets count from the packet's start and are moved to the file's below.
    const xmp_result found = filter_xmp(*packet, CHECK_ONLY);
    if (!found.parsed) {
        add(std::string(where) + "xmp", fact_kind::unchecked, start);
        if (removes(fact_kind::unchecked))
            free_box(b);
        return true;
    }
    for (const fact &f : found.facts)
        add(std::string(where) + f.where, f.what, start + f.offset, f.value);
    // Inside a box that is freed whole these bytes go anyway, so no second filtering is needed.
    if (mode_ == CHECK_ONLY || suppressed_ > 0)
        return true;
    if (strips_all()) {
        free_box(b);
        return true;
    }
    const xmp_result filtered = filter_xmp(*packet, mode_);
    if (!filtered.parsed) {
        free_box(b);
        return true;
    }
    // If the filtered packet cannot be put back in place, the whole box is freed, so that what the
    // mode removes does not stay.
    if (filtered.changed && !rewrite_xmp(b, start, filtered.packet))
        free_box(b);
    return true;
}

// The packet without what the mode removes, in the box's own bytes: the box
// shrinks to it and a `free` box takes the rest, or spaces pad it when the
// rest is too short for a box.
bool walker::rewrite_xmp(const box &b, std::uint64_t start, const std::string &packet)
{
    const std::uint64_t room = b.end() - start;
    // A large box has its real size in the 64-bit field, and a box that runs to the end of the
    // file states none, so the 32-bit patch below could shrink neither.
    if (packet.size() > room || b.large || b.to_end)
        return false;
    std::vector<std::uint8_t> bytes(packet.begin(), packet.end());
    const std::uint64_t rest = room - bytes.size();
    if (rest >= BOX_HEADER_SIZE) {
        // For a box of 1000 bytes with a 24-byte header, room is 976. A packet of 900 leaves a
        // rest of 76: the box shrinks to 924, a `free` box of 76 begins at start + 900, and its
        // last 68 bytes are zeroed. 924 + 76 is 1000 again, so what follows does not move.
        const std::uint64_t shrunk = b.size - rest;
        patch(b.offset, {static_cast<std::uint8_t>(shrunk >> 24), static_cast<std::uint8_t>(shrunk >> 16),
                         static_cast<std::uint8_t>(shrunk >> 8), static_cast<std::uint8_t>(shrunk)});
        bytes.insert(bytes.end(),
                     {static_cast<std::uint8_t>(rest >> 24), static_cast<std::uint8_t>(rest >> 16),
                      static_cast<std::uint8_t>(rest >> 8), static_cast<std::uint8_t>(rest), 'f', 'r', 'e',
                      'e'});
        patch(start, std::move(bytes));
        zero(start + packet.size() + BOX_HEADER_SIZE, rest - BOX_HEADER_SIZE);
    } else {
        // White space after the last element is allowed in XML, so the padded packet still parses.
        bytes.resize(room, ' ');
        patch(start, std::move(bytes));
    }
    return true;
}

} // namespace

bool is_video(byte_span head)
{
    // The size, the type and the major brand take 4 bytes each.
    if (head.size() < 12)
        return false;
    const std::uint32_t type = velmora::read_be32(head, 4);
    if (type == fourcc("ftyp")) {
        const std::uint32_t size = velmora::read_be32(head, 0);
        const std::uint32_t major = velmora::read_be32(head, 8);
        if (is_video_brand(major))
            return true;
        // The major brand has the last word here: a photo that lists a video brand as compatible
        // is still no video.
        if (is_photo_brand(major))
            return false;
        // Compatible brands decide when the major one is of neither kind.
        for (std::uint64_t at = 16; at + 4 <= std::min<std::uint64_t>(size, head.size()); at += 4) {
            // These brands start at 16, after the minor version. A ftyp of 24 bytes offers those
            // at 16 and 20; bytes past its size belong to the next box.
            if (is_video_brand(velmora::read_be32(head, at)))
                return true;
        }
        return false;
    }
    // Old QuickTime files start with their boxes.
    return type == fourcc("moov") || type == fourcc("mdat") || type == fourcc("wide") ||
           (type == fourcc("free") && velmora::read_be32(head, 0) >= 8) || type == fourcc("skip");
}

video_plan plan_video(byte_reader &file, int mode)
{
    video_plan plan;
    // The result of walk can be dropped because plan.readable says the same.
    walker(file, mode, plan, nullptr).walk();
    return plan;
}

namespace {

// One block of zeroes serves runs of any length, which are written piece by piece.
constexpr std::uint64_t ZERO_BLOCK = 64 << 10;
const std::uint8_t ZEROES[ZERO_BLOCK] = {};

// A walk that stopped on a failed read tells that read's cause.
io_result failure_of(byte_reader &file)
{
    // An io_result tests true when nothing went wrong, so without a failed read it is the boxes
    // that were malformed.
    const io_result read = file.read_failure();
    return read ? io_result{fault::malformed, 0} : read;
}

} // namespace

io_result write_video_copy(byte_reader &file, int mode, velmora::output_file &output)
{
    const video_plan plan = plan_video(file, mode);
    if (!plan.readable)
        return failure_of(file);
    std::uint64_t pos = 0;
    for (const video_patch &p : plan.patches) {
        // The stretch before a patch goes over unchanged. Patches are sorted and disjoint, so
        // p.offset is never below pos, and for two that touch the length is 0.
        if (const io_result copied = file.copy_to(output, pos, p.offset - pos); !copied)
            return copied;
        if (!p.bytes.empty()) {
            if (const io_result written = output.write(p.bytes); !written)
                return written;
        } else {
            for (std::uint64_t done = 0; done < p.length;) {
                const std::uint64_t n = std::min(ZERO_BLOCK, p.length - done);
                if (const io_result written = output.write({ZEROES, n}); !written)
                    return written;
                done += n;
            }
        }
        pos = p.offset + p.length;
    }
    if (const io_result copied = file.copy_to(output, pos, file.size() - pos); !copied)
        return copied;
    if (const io_result flushed = output.flush(); !flushed)
        return flushed;
    // Checked last, because the plan and the copy read the file at different times, and a change
    // between them could put patches in the wrong places.
    return file.unchanged() ? io_result{} : io_result{fault::changed, 0};
}

namespace {

io_result write_at(int fd, const std::uint8_t *bytes, std::uint64_t n, std::uint64_t offset)
{
    while (n > 0) {
        // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. It
        // names its own offset and leaves alone the file position, which fd shares with the
        // duplicate made for the reader.
        const ssize_t done = ::pwrite(fd, bytes, n, static_cast<off_t>(offset));
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return velmora::destination_error(errno);
        }
        bytes += done;
        n -= static_cast<std::uint64_t>(done);
        offset += static_cast<std::uint64_t>(done);
    }
    return {};
}

} // namespace

io_result scrub_video_in_place(int fd, int mode, bool sync, bool *touched, const struct stat *since)
{
    // The reader takes over the descriptor it is given, so it gets a duplicate and the caller's fd
    // stays open.
    velmora::file_descriptor own{::fcntl(fd, F_DUPFD_CLOEXEC, 0)};
    if (!own)
        return velmora::source_error(errno);
    io_result why;
    auto file = byte_reader::adopt(std::move(own), &why, nullptr, STREAMED_SIZE_LIMIT);
    if (!file)
        return why;
    const video_plan plan = plan_video(*file, mode);
    if (!plan.readable)
        return failure_of(*file);
    // The plan is complete before the first write, so a file that cannot be walked is left
    // untouched. This comparison has to come before the writes too, as they change the file's
    // times.
    if (!file->unchanged())
        return {fault::changed, 0};
    // With `since` given, the writes are tied to the file it describes: device, inode, size and
    // both times, down to the nanosecond, must still be the same.
    struct stat now {};
    if (since != nullptr &&
        (::fstat(fd, &now) != 0 || now.st_dev != since->st_dev || now.st_ino != since->st_ino ||
         now.st_size != since->st_size || now.st_mtim.tv_sec != since->st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != since->st_mtim.tv_nsec || now.st_ctim.tv_sec != since->st_ctim.tv_sec ||
         now.st_ctim.tv_nsec != since->st_ctim.tv_nsec))
        return {fault::changed, 0};
    for (const video_patch &p : plan.patches) {
        for (std::uint64_t done = 0; done < p.length;) {
            // A patch with bytes is written in one piece, so its loop runs once; zeroes go in
            // blocks. A run of 150000 takes 65536, 65536 and 18928.
            const std::uint64_t n = p.bytes.empty() ? std::min(ZERO_BLOCK, p.length - done) : p.length;
            const std::uint8_t *from = p.bytes.empty() ? ZEROES : p.bytes.data();
            if (const io_result written = write_at(fd, from, n, p.offset + done); !written)
                return written;
            if (touched != nullptr)
                *touched = true;
            done += n;
        }
    }
    // Without patches nothing was written, so there is nothing to sync.
    if (sync && !plan.patches.empty() && ::fsync(fd) != 0)
        return velmora::destination_error(errno);
    return {};
}

bool read_video_info(byte_reader &file, velmora::exif_info &info)
{
    // Cleared first, so that nothing from an earlier file stays. When the result is false, it may
    // still hold what was found before the walk stopped.
    info = {};
    video_plan plan;
    if (!walker(file, CHECK_ONLY, plan, &info).walk())
        return false;
    return true;
}

} // namespace privacy
