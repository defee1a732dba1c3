/*
 * Connects the tool's byte readers to the engine's C interface. A reader with a descriptor goes to
 * the engine's _fd call, and one without hands its bytes to the matching _memory call. Output
 * returns through callbacks whose context pointer is the caller's string, vector or sink. The
 * status is returned as it is, with details in a velmora_scrub_error that engine_result can turn
 * into the tool's own io_result.
 */
#include "engine.h"

#include "file_copy.h"

#include <cerrno>

namespace tool {
namespace {

using velmora::fault;
using velmora::io_result;

// The bytes of a reader that holds them all; the engine reads a file's
// descriptor itself.
velmora::byte_span bytes_of(velmora::byte_reader &file)
{
    const auto all = file.bytes(0, file.size());
    // A failed read gives an empty span, so the engine is called with no bytes.
    return all ? *all : velmora::byte_span{};
}

int append_text(void *context, const unsigned char *bytes, size_t length)
{
    static_cast<std::string *>(context)->append(reinterpret_cast<const char *>(bytes), length);
    return 0;
}

int append_bytes(void *context, const unsigned char *bytes, size_t length)
{
    auto &copy = *static_cast<std::vector<std::uint8_t> *>(context);
    copy.insert(copy.end(), bytes, bytes + length);
    return 0;
}

// A callback can return only an int, so the errno of a failed write is kept here for engine_copy
// to collect.
struct descriptor_sink {
    int fd;
    int error = 0;
};

int write_to_descriptor(void *context, const unsigned char *bytes, size_t length)
{
    auto &sink = *static_cast<descriptor_sink *>(context);
    const io_result written = velmora::write_all(sink.fd, bytes, length);
    sink.error = written.error;
    // Nonzero tells the engine that the writer failed.
    return written ? 0 : 1;
}

int add_finding(void *context, const velmora_finding *found)
{
    static_cast<std::vector<finding> *>(context)->push_back({found->kind, found->where});
    return 0;
}

void add_note(void *context, const char *text)
{
    static_cast<std::vector<std::string> *>(context)->emplace_back(text);
}

} // namespace

io_result engine_result(const velmora_scrub_error &error)
{
    // Statuses that call for the same message share a fault: three kinds of damage all become
    // malformed. For an existing destination and for lack of memory, the errno is supplied here.
    switch (error.status) {
    case VELMORA_SCRUB_OK:
        return {};
    case VELMORA_SCRUB_E_SOURCE:
        return velmora::source_error(error.system_error);
    case VELMORA_SCRUB_E_NOT_REGULAR:
        return {fault::not_regular, 0};
    case VELMORA_SCRUB_E_EMPTY:
        return {fault::empty, 0};
    case VELMORA_SCRUB_E_TOO_LARGE:
        return {fault::too_large, 0};
    case VELMORA_SCRUB_E_UNRECOGNISED:
        return {fault::unrecognised, 0};
    case VELMORA_SCRUB_E_MALFORMED:
    case VELMORA_SCRUB_E_EXIF:
    case VELMORA_SCRUB_E_MPF:
        return {fault::malformed, 0};
    case VELMORA_SCRUB_E_CHANGED:
        return {fault::changed, 0};
    case VELMORA_SCRUB_E_EXISTS:
        return velmora::unwritable_error(EEXIST);
    case VELMORA_SCRUB_E_MEMORY:
        return velmora::source_error(ENOMEM);
    default:
        break;
    }
    // Whatever is not listed above, VELMORA_SCRUB_E_WRITER included, counts as trouble with the
    // destination.
    return velmora::destination_error(error.system_error);
}

int engine_read(velmora::byte_reader &file, std::string &text, velmora_scrub_error &error)
{
    // The callback appends, so text left from an earlier file would otherwise stay in front of
    // this report.
    text.clear();
    // A negative descriptor means the reader has none; the functions below make the same choice.
    if (file.descriptor() >= 0)
        return velmora_scrub_read_fd(file.descriptor(), append_text, &text, &error);
    const velmora::byte_span bytes = bytes_of(file);
    return velmora_scrub_read_memory(bytes.data(), bytes.size(), append_text, &text, &error);
}

int engine_has_gps(velmora::byte_reader &file, int &answer, velmora_scrub_error &error)
{
    if (file.descriptor() >= 0)
        return velmora_scrub_has_gps_fd(file.descriptor(), &answer, &error);
    const velmora::byte_span bytes = bytes_of(file);
    return velmora_scrub_has_gps_memory(bytes.data(), bytes.size(), &answer, &error);
}

int engine_findings(velmora::byte_reader &file, std::vector<finding> &found, velmora_scrub_error &error)
{
    if (file.descriptor() >= 0)
        return velmora_scrub_inspect_fd(file.descriptor(), add_finding, &found, &error);
    return engine_findings(bytes_of(file), found, error);
}

int engine_findings(velmora::byte_span bytes, std::vector<finding> &found, velmora_scrub_error &error)
{
    return velmora_scrub_inspect_memory(bytes.data(), bytes.size(), add_finding, &found, &error);
}

int engine_copy(velmora::byte_reader &file, int out, int mode, unsigned flags,
                std::vector<std::string> &notes, velmora_scrub_error &error)
{
    // Notes are added to those already in the vector, which is not cleared here.
    const velmora_scrub_options options{mode, flags, add_note, &notes};
    if (file.descriptor() >= 0)
        return velmora_scrub_copy_fd(file.descriptor(), out, &options, &error);
    const velmora::byte_span bytes = bytes_of(file);
    descriptor_sink sink{out};
    const int status =
        velmora_scrub_copy_memory(bytes.data(), bytes.size(), &options, write_to_descriptor, &sink, &error);
    // On a full disk write_all fails with ENOSPC, which the sink kept. Copied here, it lets
    // engine_result name that cause.
    if (status == VELMORA_SCRUB_E_WRITER)
        error.system_error = sink.error;
    return status;
}

int engine_copy(velmora::byte_span bytes, int mode, unsigned flags, std::vector<std::uint8_t> &copy,
                velmora_scrub_error &error)
{
    const velmora_scrub_options options{mode, flags, nullptr, nullptr};
    // Cleared first because append_bytes adds at the end; the caller's vector then holds this copy
    // alone.
    copy.clear();
    return velmora_scrub_copy_memory(bytes.data(), bytes.size(), &options, append_bytes, &copy, &error);
}

const char *finding_kind_name(int kind)
{
    switch (kind) {
    case VELMORA_FINDING_POSITION:
        return "position";
    case VELMORA_FINDING_PLACE:
        return "place";
    case VELMORA_FINDING_DEVICE:
        return "device";
    case VELMORA_FINDING_SERIAL:
        return "serial";
    case VELMORA_FINDING_VENDOR:
        return "vendor";
    default:
        break;
    }
    // Also the answer for a kind this switch does not know.
    return "unchecked";
}

const char *engine_format(velmora::byte_reader &file)
{
    // Reads no more than the signature needs, and less from a shorter file. Null means the start
    // could not be read or the engine named no format.
    const auto head = file.bytes(0, std::min<std::uint64_t>(file.size(), VELMORA_SCRUB_SIGNATURE_SIZE));
    return head ? velmora_scrub_format(head->data(), head->size()) : nullptr;
}

} // namespace tool
