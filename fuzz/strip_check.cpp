/*
 * Judges one exif_strip call by running it twice on the same input and comparing the outcome with
 * a copy built here from the oracles and the reference walk. check_strip drives it: both runs must
 * agree, then the result and the bytes must match expected_copy, which is empty where -1 is due.
 * The two memory files live across calls, so they are refilled before each use.
 */
#include "checks.h"
#include "harness.h"
#include "oracles.h"

#include "reference_walks.h"
#include "velmora_exif.h"

#include <string>

namespace fuzz {

namespace {

std::string describe(int result)
{
    return "result " + std::to_string(result);
}

// The source as the pass hands it on with every EXIF segment's block blanked
// by the reference walk: the copy under modes 1 and 2.
bytes reference_blanked_copy(velmora::byte_span file, const jpeg_pass &pass, int mode)
{
    // A piece marked exif must be at least this long, as the subtraction below is unsigned: a
    // 40-byte piece leaves a 30-byte block.
    constexpr std::uint64_t block_start = 10; // marker, length field, identifier
    bytes copy;
    for (const jpeg_piece &p : pass.pieces) {
        // Taken before the insert, since the piece's place in the copy need not equal p.pos. The
        // span over the copy is made after it, because growing the vector can move its bytes.
        const std::size_t at = copy.size();
        copy.insert(copy.end(), file.begin() + p.pos, file.begin() + p.pos + p.size);
        if (p.exif)
            reference::blank_exif_tiff_walk(file.subspan(p.pos + block_start, p.size - block_start),
                                            std::span(copy).subspan(at + block_start), mode);
    }
    return copy;
}

// The copy exif_strip must write, or nothing when it must answer -1.
std::optional<bytes> expected_copy(velmora::byte_span file, int mode)
{
    // Tested before the file's type, so an unknown mode expects -1 for a PNG too.
    if (mode != EXIF_STRIP_ALL && mode != EXIF_STRIP_GPS && mode != EXIF_STRIP_GPS_AND_DEVICE)
        return std::nullopt;
    if (starts_as_png(file))
        return png_copy(file);
    const auto pass = jpeg_strip_pass(file);
    if (!pass)
        return std::nullopt;
    return mode == EXIF_STRIP_ALL ? without_exif_pieces(file, *pass)
                                  : reference_blanked_copy(file, *pass, mode);
}

std::string first_difference(const bytes &got, const bytes &expected)
{
    // Where one copy is a prefix of the other, this stops at the shorter length: 5 bytes against 8
    // with the same start gives 5.
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at])
        ++at;
    return "first difference at byte " + std::to_string(at) + " of " + std::to_string(got.size()) +
           " (expected " + std::to_string(expected.size()) + " bytes)";
}

} // namespace

void check_strip(velmora::byte_span file, int mode)
{
    static const memory_file source("strip-source");
    static const memory_file copy("strip-copy");
    source.replace(file);

    // Emptied before each run, so that bytes left by an earlier one cannot pass for output.
    copy.replace({});
    const int first = exif_strip(source.path(), copy.path(), mode);
    const bytes first_copy = copy.contents();
    copy.replace({});
    const int second = exif_strip(source.path(), copy.path(), mode);
    const bytes second_copy = copy.contents();

    require(first == 0 || first == -1, "exif_strip answers 0 or -1", describe(first));
    require(first == second && first_copy == second_copy, "exif_strip gives the same copy twice",
            describe(first) + ", then " + describe(second));
    const auto expected = expected_copy(file, mode);
    require(first == (expected ? 0 : -1), "exif_strip succeeds exactly where the pass's rules let it",
            describe(first) + " in mode " + std::to_string(mode));
    if (!expected)
        return;
    // Comes before the full comparison, so that a changed length is reported as such.
    if ((mode == EXIF_STRIP_GPS || mode == EXIF_STRIP_GPS_AND_DEVICE) && strip_pass_reaches_scan(file))
        require(first_copy.size() == file.size(), "a copy that reached the scan keeps the source's length",
                std::to_string(file.size()) + " bytes became " + std::to_string(first_copy.size()));
    require(first_copy == *expected,
            mode == EXIF_STRIP_ALL || starts_as_png(file)
                ? "exif_strip leaves out exactly the EXIF segments or the PNG metadata chunks"
                : "exif_strip blanks what the reference walk blanks",
            first_difference(first_copy, *expected) + " in mode " + std::to_string(mode));
    if (!starts_as_jpeg(file))
        return;
    // The file still holds the second run's copy, already shown equal to the first.
    const int gps = exif_has_gps(copy.path());
    require(gps == 0, "exif_has_gps of a successful copy is 0", describe(gps));
}

} // namespace fuzz
