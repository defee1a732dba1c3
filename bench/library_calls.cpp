// This library's calls, through its public interface.
#include "operations.h"

#include <velmora_exif.h>

#include <cstring>

namespace bench {

long velmora_read(const char *source, const char *)
{
    // The result is just the report's second character, widened to long.
    return exif_read(source)[1];
}

long velmora_has_gps(const char *source, const char *)
{
    return exif_has_gps(source);
}

long velmora_strip_all(const char *source, const char *destination)
{
    return exif_strip(source, destination, EXIF_STRIP_ALL);
}

long velmora_strip_gps(const char *source, const char *destination)
{
    return exif_strip(source, destination, EXIF_STRIP_GPS);
}

long velmora_strip_device(const char *source, const char *destination)
{
    return exif_strip(source, destination, EXIF_STRIP_GPS_AND_DEVICE);
}

// Counts one key per colon outside strings, at any depth: {"a":{"b":"1:2"}} gives 2. An error
// report gives -1, which count_fields raises to 0.
long velmora_report_fields(const char *source)
{
    static constexpr char ERROR_START[] = "{\"error\"";
    const char *report = exif_read(source);
    // Leaving out the terminating NUL makes this a prefix match on 8 characters.
    if (std::strncmp(report, ERROR_START, sizeof ERROR_START - 1) == 0)
        return -1;
    long keys = 0;
    bool in_string = false;
    for (const char *c = report; *c != 0; ++c) {
        // Steps over the escaped character, so \" does not end the string; the NUL check keeps the
        // loop from running past the terminator.
        if (in_string && *c == '\\' && c[1] != 0)
            ++c;
        else if (*c == '"')
            in_string = !in_string;
        else if (!in_string && *c == ':')
            ++keys;
    }
    return keys;
}

} // namespace bench
