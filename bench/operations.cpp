/*
 * Holds the table that ties each operation's id to the function that runs it; find_operation
 * searches that same table in its order. Building with VELMORA_BENCH_WITH_PEERS adds the peer rows
 * and makes prepare_operations set up exiv2; without it that call does nothing.
 */
#include "operations.h"

#include <cstring>

namespace bench {

const std::vector<operation> &operations()
{
    // Built on the first call and kept until the program ends, so pointers from find_operation
    // into it stay valid.
    static const std::vector<operation> all = {
        {"read_whole", "read whole file", operation_kind::floor, read_whole},
        {"read_head", "read first 128 KiB", operation_kind::floor, read_head},
        {"copy_plain", "read + write copy", operation_kind::floor, copy_plain},
        {"copy_kernel", "kernel copy", operation_kind::floor, copy_kernel},
#ifdef VELMORA_BENCH_WITH_PEERS
        {"libexif", "libexif", operation_kind::peer, libexif_fields},
        {"exiv2", "exiv2", operation_kind::peer, exiv2_fields},
#endif
        {"exif_read", "exif_read", operation_kind::library, velmora_read},
        {"exif_has_gps", "exif_has_gps", operation_kind::library, velmora_has_gps},
        {"exif_strip_all", "exif_strip mode 0", operation_kind::library, velmora_strip_all},
        {"exif_strip_gps", "exif_strip mode 1", operation_kind::library, velmora_strip_gps},
        {"exif_strip_device", "exif_strip mode 2", operation_kind::library, velmora_strip_device},
    };
    return all;
}

const operation *find_operation(const char *id)
{
    for (const auto &op : operations())
        if (std::strcmp(op.id, id) == 0)
            return &op;
    // An id has to match exactly; callers check for this null.
    return nullptr;
}

bool have_peers()
{
#ifdef VELMORA_BENCH_WITH_PEERS
    return true;
#else
    return false;
#endif
}

void prepare_operations()
{
#ifdef VELMORA_BENCH_WITH_PEERS
    prepare_exiv2();
#endif
}

} // namespace bench
