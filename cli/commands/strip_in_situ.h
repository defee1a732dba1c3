// strip --in-situ: a file whose copy keeps its length is given that copy by
// writing only the bytes that change where they lie, the file keeping its
// inode, owner, permissions, ACLs and attributes. With --exact a JPEG file
// gets the library's copy under the gps modes; without it, the engine's
// other formats (HEIF, AVIF, JPEG XL, WebP, TIFF, videos) get the engine's
// copy under any mode.
#pragma once

#include "run/inputs.h"
#include "run/runner.h"

#include <string>

namespace tool {

struct in_situ_settings {
    int mode = 0;
    bool exact = false; // JPEG and PNG files take the library's copy; others are not taken
    bool force = false; // files with other hard links are edited for all their names
    bool preserve_time = false;
};

enum class in_situ_result {
    written, // the file now holds the copy, synced
    copy,    // a JPEG or PNG file that needs the ordinary replacement: nothing was written
    failed,  // `out` says why; nothing was written unless it says so
};

// Opens the file once (a walked one through its folder, never through a
// link, and only while it is the file its folder's listing named), has the engine write the changed bytes,
// then fsync. Declines files that are not regular, are set-user-ID or set-group-ID, carry file
// capabilities, are held open by another process when a write lease would tell, or whose copy would not
// keep their length: a JPEG or PNG file then goes by copy, any other is left as it was and fails.
in_situ_result strip_in_situ(const input &file, const in_situ_settings &settings, outcome &out);

} // namespace tool
