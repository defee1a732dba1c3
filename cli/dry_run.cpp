/*
 * Measures what a strip would remove by writing the copy into an anonymous memory file and
 * comparing sizes. A source is opened, its container recognised and the trial copy made; the first
 * step to fail supplies the reported error. The size difference and, outside PNG, the facts read
 * from the source then make up one output line.
 */
#include "dry_run.h"

#include "facts.h"
#include "files.h"
#include "strip.h"
#include "velmora_exif.h"

#include <algorithm>
#include <cerrno>

#include <sys/mman.h>
#include <sys/stat.h>

namespace tool {
namespace {

// The size of the copy, written into memory only.
velmora::io_result stripped_size(velmora::byte_reader &file, velmora::container kind, int mode,
                                 std::uint64_t &size)
{
    const velmora::file_descriptor memory{::memfd_create("velmora-dry-run", MFD_CLOEXEC)};
    if (!memory)
        return velmora::unwritable_error(errno);
    if (const velmora::io_result written = velmora::write_stripped(file, kind, mode, memory.get()); !written)
        return written;
    struct stat status {};
    if (::fstat(memory.get(), &status) != 0)
        return velmora::destination_error(errno);
    size = static_cast<std::uint64_t>(status.st_size);
    return {};
}

} // namespace

outcome dry_run_one(const input &source, int mode, const standard_input &in)
{
    velmora::io_result done;
    auto file = open_source(source, in, done);
    velmora::container kind{};
    std::uint64_t size = 0;
    // Each step needs the one before it, so the chain stops at the first failure, whose reason
    // stays in `done` for the message.
    if (!file || !(done = velmora::recognise_container(*file, kind)) ||
        !(done = stripped_size(*file, kind, mode, size)))
        return outcome{result::failed, {}, copy_failure(done, source.path, "the copy in memory")};
    // Capped at the source's size so the unsigned subtraction cannot wrap: 1000 bytes against a
    // copy of 940 gives 60, against one of 1010 gives 0.
    const std::uint64_t lost_bytes = file->size() - std::min(size, file->size());
    std::string lost;
    outcome out;
    if (kind == velmora::container::png) {
        if (lost_bytes != 0)
            lost = std::to_string(lost_bytes) + " bytes of eXIf and text chunks";
    } else {
        const std::optional<velmora::exif_info> facts = read_facts(*file);
        const std::string named = facts ? lost_facts(*facts, mode) : std::string();
        out.rotated = facts && loses_rotation(*facts, mode);
        // Other modes ignore the byte count: with no fact named, they report nothing to remove.
        if (mode == EXIF_STRIP_ALL && lost_bytes != 0)
            lost = std::to_string(lost_bytes) + " bytes of EXIF data" + (named.empty() ? "" : ": " + named);
        else if (mode != EXIF_STRIP_ALL)
            lost = named;
    }
    out.output = source.path + (lost.empty() ? ": nothing to remove\n" : ": would lose " + lost + "\n");
    return out;
}

} // namespace tool
