#include "private_copy.h"

#include "jpeg_privacy.h"

#include "output_file.h"

#include <cerrno>
#include <memory>
#include <new>

namespace privacy {

velmora::io_result load_whole(velmora::byte_reader &file, whole_source &source)
{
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
    if (extras.exact || kind == velmora::container::png)
        return velmora::write_stripped(file, kind, mode, output);
    whole_source source;
    if (const velmora::io_result loaded = load_whole(file, source); !loaded)
        return loaded;
    const jpeg_outcome copy = privacy_pass_jpeg(source.bytes, {mode, extras.drop_orientation});
    if (!copy.readable)
        return {velmora::fault::malformed, 0};
    notes = copy.notes;
    // The copy's two pieces go out as they lie, in one system call.
    for (const velmora::byte_span piece : {velmora::byte_span(copy.bytes), copy.rest}) {
        if (piece.empty())
            continue;
        if (const velmora::io_result lent = output.lend(piece); !lent)
            return lent;
    }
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
