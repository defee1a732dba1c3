/*
 * Works out what a strip would remove from one file by making the copy in memory and comparing it
 * with the source. The source is opened, recognised as JPEG or PNG and, unless it is standard
 * input, loaded whole, so that the copy and the later questions use the same bytes. How the loss
 * is worded depends on the extras: places that the engine's findings no longer name, or, for an
 * exact copy, byte counts and the facts of the EXIF report.
 */
#include "dry_run.h"

#include "run/engine.h"
#include "run/files.h"

#include "velmora_exif.h"

#include <algorithm>
#include <set>

namespace tool {
namespace {

// Where the source tells something that its copy no longer does, as the
// check names the places: "exif.gps, xmp:exif:GPSLatitude".
std::string lost_places(velmora::byte_span source, const std::vector<std::uint8_t> &copy)
{
    // An empty answer also stands for a source whose findings cannot be read; the caller then
    // falls back on the byte count.
    std::vector<finding> before;
    velmora_scrub_error error{};
    if (engine_findings(source, before, error) != VELMORA_SCRUB_OK)
        return {};
    std::vector<finding> after;
    std::set<std::string> kept;
    if (engine_findings({copy.data(), copy.size()}, after, error) == VELMORA_SCRUB_OK)
        for (const finding &f : after)
            kept.insert(f.where);
    std::string list;
    std::set<std::string> named;
    for (const finding &f : before) {
        // A place is listed once however many findings share it, and not at all while the copy
        // still has a finding there.
        if (kept.count(f.where) == 0 && named.insert(f.where).second)
            list += (list.empty() ? "" : ", ") + f.where;
    }
    return list;
}

std::string byte_count(std::uint64_t bytes)
{
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

} // namespace

outcome dry_run_one(const input &source, int mode, const copy_extras &extras, const standard_input &in)
{
    // The copy is judged over the whole source: a named file is read once,
    // and its copy made from those bytes.
    std::optional<velmora::loaded_file> loaded;
    velmora::io_result done;
    auto file = open_source(source, in, done);
    bool jpeg = false;
    // The recognition result lands in `done` within the condition, so a refused format skips the
    // load and is reported below.
    if (file && (done = recognise_jpeg_or_png(*file, jpeg)) && !source.standard_input) {
        loaded = load_whole(*file);
        if (!loaded)
            done = file->read_failure();
        // The reader is rebuilt over the loaded bytes, which are declared before it and so outlive
        // it. A failed load empties it, hence its failure is fetched first.
        file = loaded ? std::optional<velmora::byte_reader>(std::in_place, loaded->bytes()) : std::nullopt;
    }
    const velmora::byte_span whole = loaded ? loaded->bytes() : velmora::byte_span{in.bytes};
    std::vector<std::uint8_t> copy;
    velmora_scrub_error error{};
    if (file && done && engine_copy(whole, mode, copy_flags(extras), copy, error) != VELMORA_SCRUB_OK) {
        if (error.status == VELMORA_SCRUB_E_MPF)
            return outcome{result::failed, {}, source.path + ": " + MPF_DAMAGED};
        done = engine_result(error);
    }
    if (!file || !done)
        return outcome{result::failed, {}, copy_failure(done, source.path, "the copy in memory")};
    // The min keeps the unsigned subtraction from wrapping when the copy is longer: 1000 bytes
    // against 940 gives 60, against 1010 gives 0.
    const std::uint64_t lost_bytes = whole.size() - std::min<std::uint64_t>(copy.size(), whole.size());
    std::string lost;
    outcome out;
    out.rotated = copy_rotates(*file, jpeg, mode, extras);
    if (!extras.exact) {
        const std::string places = lost_places(whole, copy);
        if (!places.empty())
            lost = places;
        else if (lost_bytes != 0)
            lost = byte_count(lost_bytes) + " of metadata";
    } else if (!jpeg) {
        if (lost_bytes != 0)
            lost = byte_count(lost_bytes) + " of eXIf and text chunks";
    } else {
        const std::optional<reported_facts> facts = read_facts(*file);
        const std::string named = facts ? lost_facts(*facts, mode) : std::string();
        // Under the other modes the size is not consulted, only the named facts. Under mode all, a
        // copy 800 bytes shorter may read "800 bytes of EXIF data: make, model".
        if (mode == EXIF_STRIP_ALL && lost_bytes != 0)
            lost = byte_count(lost_bytes) + " of EXIF data" + (named.empty() ? "" : ": " + named);
        else if (mode != EXIF_STRIP_ALL)
            lost = named;
    }
    out.output = source.path + (lost.empty() ? ": nothing to remove\n" : ": would lose " + lost + "\n");
    return out;
}

} // namespace tool
