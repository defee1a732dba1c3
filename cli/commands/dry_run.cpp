#include "dry_run.h"

#include "copy_facts.h"
#include "run/files.h"
#include "scrub/file_check.h"
#include "scrub/private_copy.h"
#include "strip.h"
#include "velmora_exif.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include <sys/mman.h>
#include <sys/stat.h>

namespace tool {
namespace {

// The copy that the strip would write, in memory only: the library's, or
// the tool's own unless `extras` asks for the library's alone.
struct copy_in_memory {
    velmora::file_descriptor memory;
    std::uint64_t size = 0;
};

velmora::io_result write_in_memory(velmora::byte_reader &file, velmora::container kind, int mode,
                                   const privacy::strip_extras &extras, copy_in_memory &copy)
{
    copy.memory = velmora::file_descriptor{::memfd_create("velmora-dry-run", MFD_CLOEXEC)};
    if (!copy.memory)
        return velmora::unwritable_error(errno);
    std::vector<std::string> notes;
    const velmora::io_result written =
        extras.exact ? velmora::write_stripped(file, kind, mode, copy.memory.get())
                     : privacy::write_private_copy(file, kind, mode, extras, copy.memory.get(), notes);
    if (!written)
        return written;
    struct stat status {};
    if (::fstat(copy.memory.get(), &status) != 0)
        return velmora::destination_error(errno);
    copy.size = static_cast<std::uint64_t>(status.st_size);
    return {};
}

// Where the source tells something that its copy no longer does, as the
// check names the places: "exif.gps, xmp:exif:GPSLatitude".
std::string lost_places(velmora::byte_span source, const copy_in_memory &copy)
{
    const auto before = privacy::check_bytes(source);
    if (!before)
        return {};
    std::set<std::string> kept;
    void *mapped = copy.size == 0 ? MAP_FAILED
                                  : ::mmap(nullptr, copy.size, PROT_READ, MAP_PRIVATE, copy.memory.get(), 0);
    if (mapped != MAP_FAILED) {
        if (const auto after = privacy::check_bytes({static_cast<const std::uint8_t *>(mapped), copy.size}))
            for (const privacy::fact &f : *after)
                kept.insert(f.where);
        ::munmap(mapped, copy.size);
    }
    std::string list;
    std::set<std::string> named;
    for (const privacy::fact &f : *before) {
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

outcome dry_run_one(const input &source, int mode, const privacy::strip_extras &extras,
                    const standard_input &in)
{
    // The tool's copy is judged by check, over the whole source: a named file
    // is read once, and its copy made from those bytes.
    std::optional<velmora::loaded_file> loaded;
    velmora::io_result done;
    auto file = open_source(source, in, done);
    if (file && !extras.exact && !source.standard_input) {
        loaded = load_whole(*file);
        if (!loaded)
            done = file->read_failure();
        file = loaded ? std::optional<velmora::byte_reader>(std::in_place, loaded->bytes()) : std::nullopt;
    }
    const velmora::byte_span whole = loaded ? loaded->bytes() : velmora::byte_span{in.bytes};
    velmora::container kind{};
    copy_in_memory copy;
    if (!file || !(done = velmora::recognise_container(*file, kind)) ||
        !(done = write_in_memory(*file, kind, mode, extras, copy)))
        return outcome{result::failed, {}, copy_failure(done, source.path, "the copy in memory")};
    const std::uint64_t lost_bytes = file->size() - std::min(copy.size, file->size());
    std::string lost;
    outcome out;
    out.rotated = copy_rotates(*file, kind, mode, extras);
    if (!extras.exact) {
        const std::string places = lost_places(whole, copy);
        if (!places.empty())
            lost = places;
        else if (lost_bytes != 0)
            lost = byte_count(lost_bytes) + " of metadata";
    } else if (kind == velmora::container::png) {
        if (lost_bytes != 0)
            lost = byte_count(lost_bytes) + " of eXIf and text chunks";
    } else {
        const std::optional<velmora::exif_info> facts = read_facts(*file);
        const std::string named = facts ? lost_facts(*facts, mode) : std::string();
        if (mode == EXIF_STRIP_ALL && lost_bytes != 0)
            lost = byte_count(lost_bytes) + " of EXIF data" + (named.empty() ? "" : ": " + named);
        else if (mode != EXIF_STRIP_ALL)
            lost = named;
    }
    out.output = source.path + (lost.empty() ? ": nothing to remove\n" : ": would lose " + lost + "\n");
    return out;
}

} // namespace tool
