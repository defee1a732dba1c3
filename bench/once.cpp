// Runs one operation of the benchmark once, between two getppid() calls, so
// that a system call trace can tell that call's own calls apart:
//
//   velmora-bench-once OPERATION SOURCE DESTINATION
//   strace -o trace velmora-bench-once exif_strip_gps photo.jpg /dev/shm/out.jpg
//   awk '/getppid/ { n++; next } n == 1' trace
//
// The operation runs once before, so that loading and first-use allocations
// stay out of the marked call.
#include "operations.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>

int main(int argc, char **argv)
{
    // The copy with a safe copy's two status calls is a floor of its own,
    // not in the benchmark's table.
    const bench::operation checked_copy{"copy_plain_checked", "read + write copy, two status calls",
                                        bench::operation_kind::floor, bench::copy_plain_checked};
    const bool checked = argc == 4 && std::string_view(argv[1]) == checked_copy.id;
    const bench::operation *op = checked     ? &checked_copy
                                 : argc == 4 ? bench::find_operation(argv[1])
                                             : nullptr;
    if (op == nullptr) {
        std::fprintf(stderr, "usage: %s OPERATION SOURCE DESTINATION\noperations:", argv[0]);
        for (const auto &each : bench::operations())
            std::fprintf(stderr, " %s", each.id);
        std::fprintf(stderr, " %s", checked_copy.id);
        std::fputs("\n", stderr);
        return 2;
    }
    bench::prepare_operations();
    op->run(argv[2], argv[3]);
    getppid();
    const long result = op->run(argv[2], argv[3]);
    getppid();
    return result < 0 ? 1 : 0;
}
