// STUB, for the web build only, until the engine's own read call is in the
// tree: the library's exif_read report of the bytes, handed to the writer.
// It is weak, so the engine's definition replaces it as soon as it is
// linked; this file goes then.
#include "velmora_scrub.h"

#include "exif.h"
#include "file_io.h"

#include <cstdint>
#include <new>
#include <string>

extern "C" int velmora_scrub_read_memory(const void *data, std::size_t size, velmora_scrub_writer write,
                                         void *context, velmora_scrub_error *error) noexcept;

extern "C" __attribute__((weak)) int velmora_scrub_read_memory(const void *data, std::size_t size,
                                                               velmora_scrub_writer write, void *context,
                                                               velmora_scrub_error *error) noexcept
{
    int status = VELMORA_SCRUB_OK;
    if (data == nullptr || write == nullptr) {
        status = VELMORA_SCRUB_E_ARGUMENT;
    } else if (size == 0) {
        status = VELMORA_SCRUB_E_EMPTY;
    } else {
        try {
            velmora::byte_reader file({static_cast<const std::uint8_t *>(data), size});
            const std::string report = velmora::exif_report_text(file, nullptr);
            if (write(context, reinterpret_cast<const unsigned char *>(report.data()), report.size()) != 0)
                status = VELMORA_SCRUB_E_WRITER;
        } catch (const std::bad_alloc &) {
            status = VELMORA_SCRUB_E_MEMORY;
        }
    }
    if (error != nullptr)
        *error = {status, 0};
    return status;
}
