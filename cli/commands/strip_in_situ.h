// strip --in-situ: a JPEG file whose library copy under the gps modes keeps
// its length is given that copy by zeroing bytes where they lie, the file
// keeping its inode, owner, permissions, ACLs and attributes.
#pragma once

#include "run/inputs.h"
#include "run/runner.h"

#include <string>

namespace tool {

struct in_situ_settings {
    int mode = 0;
    bool force = false; // files with other hard links are edited for all their names
    bool preserve_time = false;
};

enum class in_situ_result {
    written, // the file now holds exif_strip's copy, synced
    copy,    // the file needs the ordinary replacement: nothing was written
    failed,  // `out` says why; any prefix of the zeroing may have reached the file
};

// Opens the file once (a walked one through its folder, never through a
// link, and only while it is the file its folder's listing named) and zeroes what the library's copy zeroes:
// values and directories first, the GPS pointers last, then fsync. Declines (copy) for files that are not
// regular, are set-user-ID or set-group-ID, carry file capabilities, are held open by another process when a
// write lease would tell, or whose copy would not keep their length.
in_situ_result strip_in_situ(const input &file, const in_situ_settings &settings, outcome &out);

} // namespace tool
