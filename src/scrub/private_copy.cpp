/*
 * Routes a source to the copy that suits its container, and loads a source whole for callers that
 * need it in one piece. write_private_copy sends exact copies, and PNG outside mode all, to
 * write_stripped, other PNG files to png_copy_under_all and the rest to privacy_pass_jpeg. The
 * last two are followed by a flush and then a test that the source stayed unchanged, so the result
 * can be a failure after the bytes have gone out.
 */
#include "private_copy.h"

#include "jpeg_privacy.h"
#include "png_privacy.h"

#include "velmora_exif.h"

#include "output_file.h"

#include <cerrno>
#include <memory>
#include <new>

namespace privacy {

velmora::io_result load_whole(velmora::byte_reader &file, whole_source &source)
{
    // Without a descriptor `source.bytes` is what the reader itself returned and `block` stays
    // empty; otherwise it views `block`, which has to outlive it.
    if (file.descriptor() < 0) {
        const auto all = file.bytes(0, file.size());
        if (all)
            source.bytes = *all;
        return all ? velmora::io_result{} : velmora::io_result{velmora::fault::changed, 0};
    }
    const auto size = static_cast<std::size_t>(file.size());
    source.block = {std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[size]), size};
    if (!source.block.data)
        return velmora::source_error(ENOMEM);
    source.bytes = source.block.bytes();
    return file.read_whole(source.block.data.get());
}

velmora::io_result write_private_copy(velmora::byte_reader &file, velmora::container kind, int mode,
                                      const strip_extras &extras, velmora::output_file &output,
                                      std::vector<std::string> &notes)
{
    if (extras.exact || (kind == velmora::container::png && mode != EXIF_STRIP_ALL))
        return velmora::write_stripped(file, kind, mode, output);
    if (kind == velmora::container::png) {
        if (const velmora::io_result copied = png_copy_under_all(file, extras.drop_orientation, output);
            !copied)
            return copied;
        if (const velmora::io_result flushed = output.flush(); !flushed)
            return flushed;
        return file.unchanged() ? velmora::io_result{} : velmora::io_result{velmora::fault::changed, 0};
    }
    const jpeg_outcome copy = privacy_pass_jpeg(file, {mode, extras.drop_orientation}, &output);
    // An unreadable JPEG with no failure recorded is malformed; a recorded failure goes out as it
    // is.
    if (!copy.readable)
        return copy.failure ? velmora::io_result{velmora::fault::malformed, 0} : copy.failure;
    notes = copy.notes;
    if (const velmora::io_result flushed = output.flush(); !flushed)
        return flushed;
    return file.unchanged() ? velmora::io_result{} : velmora::io_result{velmora::fault::changed, 0};
}

velmora::io_result write_private_copy(velmora::byte_reader &file, velmora::container kind, int mode,
                                      const strip_extras &extras, int out, std::vector<std::string> &notes)
{
    // A buffer no larger than the file: a small copy goes out in one write.
    velmora::output_file output(out, file.size());
    return write_private_copy(file, kind, mode, extras, output, notes);
}

} // namespace privacy
