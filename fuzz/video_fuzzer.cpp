// The engine's video walk over any bytes, in the mode that a hash of the
// input chooses: the patches lie inside the file, in order and apart; the
// streamed copy is the file with them applied, of the same length; and the
// copy, walked again, holds nothing the mode removes.
#include "checks.h"
#include "file_io.h"
#include "harness.h"
#include "output_file.h"
#include "strip.h"
#include "velmora_exif.h"

#include "scrub/video.h"

#include <string>

namespace {

// Builds the scrubbed video by two routes and compares them: `patched` applies a plan's patches in
// memory, while `collected` gathers the pieces that write_video_copy streams through output_file.
// The entry point plans the input once for checking and once for its mode, then plans the finished
// copy again to look for leftovers. The sink is reached by address, so it must outlive the
// output_file.
struct collected {
    fuzz::bytes out;

    static velmora::io_result put(void *self, const iovec *pieces, std::size_t count)
    {
        auto &sink = *static_cast<collected *>(self);
        for (std::size_t i = 0; i < count; ++i) {
            const auto *p = static_cast<const std::uint8_t *>(pieces[i].iov_base);
            sink.out.insert(sink.out.end(), p, p + pieces[i].iov_len);
        }
        return {};
    }
};

fuzz::bytes patched(velmora::byte_span file, const privacy::video_plan &plan)
{
    fuzz::bytes copy(file.begin(), file.end());
    std::uint64_t end = 0;
    for (const privacy::video_patch &p : plan.patches) {
        // `end` is one past the previous patch, so touching patches pass: after offset 8 and
        // length 4 the next may start at 12, not 11.
        fuzz::require(p.offset >= end, "patches are in order and apart");
        // Must come before the loop below, which indexes `copy` unchecked.
        fuzz::require(velmora::fits(copy.size(), p.offset, p.length), "patches lie inside the file");
        fuzz::require(p.bytes.empty() || p.bytes.size() == p.length, "a patch's bytes are its length");
        // A patch without bytes blanks its range: length 3 writes three zeros.
        for (std::uint64_t i = 0; i < p.length; ++i)
            copy[p.offset + i] = p.bytes.empty() ? 0 : p.bytes[i];
        end = p.offset + p.length;
    }
    return copy;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto input = fuzz::split_strip_input({data, size});
    const int mode = velmora::is_valid_mode(input.mode) ? input.mode : EXIF_STRIP_ALL;
    velmora::byte_reader reader(input.file);
    const privacy::video_plan found = privacy::plan_video(reader, privacy::CHECK_ONLY);
    velmora::exif_info info{};
    fuzz::require(privacy::read_video_info(reader, info) == found.readable, "the report walks as the check");
    const privacy::video_plan plan = privacy::plan_video(reader, mode);
    // Input the scrub cannot walk ends here, after the report and the check have been compared.
    if (!plan.readable)
        return 0;
    fuzz::require(found.readable, "what the scrub walks the check walks");
    const fuzz::bytes copy = patched(input.file, plan);
    collected sink;
    velmora::output_file output({collected::put, &sink}, input.file.size());
    fuzz::require(static_cast<bool>(privacy::write_video_copy(reader, mode, output)), "the copy is written");
    // `patched` never resizes its copy, so equality also proves that the length is kept.
    fuzz::require(sink.out == copy, "the streamed copy is the file with its patches");
    velmora::byte_reader again({copy.data(), copy.size()});
    const privacy::video_plan left = privacy::plan_video(again, privacy::CHECK_ONLY);
    fuzz::require(left.readable, "the copy can be walked again");
    // Facts of kinds this mode does not remove may remain.
    for (const privacy::fact &f : left.facts)
        fuzz::require(!privacy::mode_removes(mode, f.what), "the copy holds nothing its mode removes",
                      f.where);
    return 0;
}
