// The timed operations, each over one file: the floors that any reader pays,
// the peer libraries, and this library's calls.
#pragma once

#include <vector>

namespace bench {

// Returns something derived from the work, so that none of it is optimised
// away; a negative value is a failure. `destination` is where a copying
// operation writes; the others ignore it.
using operation_fn = long (*)(const char *source, const char *destination);

enum class operation_kind { floor, peer, library };

struct operation {
    const char *id;    // benchmark name and command-line name
    const char *label; // table heading
    operation_kind kind;
    operation_fn run;
};

// Floors.
long read_whole(const char *source, const char *destination);
long read_head(const char *source, const char *destination);
long copy_plain(const char *source, const char *destination);
long copy_kernel(const char *source, const char *destination);
// copy_plain with the two status calls that a safe copy adds: of the
// destination once open (is it the source?) and of the source once copied
// (did it change meanwhile?). Beside the floors, not one of the operations.
long copy_plain_checked(const char *source, const char *destination);

// Peers, when built with them: each extracts the fields that exif_read
// reports and returns how many it found.
void prepare_exiv2();
long libexif_fields(const char *source, const char *destination);
long exiv2_fields(const char *source, const char *destination);

// This library.
long velmora_read(const char *source, const char *destination);
long velmora_has_gps(const char *source, const char *destination);
long velmora_strip_all(const char *source, const char *destination);
long velmora_strip_gps(const char *source, const char *destination);
long velmora_strip_device(const char *source, const char *destination);
// The number of keys in a report of exif_read, outside the timed calls.
long velmora_report_fields(const char *source);

// Every operation, in table order; the peers only when built with them.
const std::vector<operation> &operations();
bool have_peers();
void prepare_operations();
const operation *find_operation(const char *id);

} // namespace bench
