// The commands of the tool, each over the files that its arguments name.
#pragma once

#include "velmora_exif.h"

#include "copy_facts.h"
#include "run/file_command.h"

#include <string>

namespace tool {

struct read_command : file_command {
    bool raw = false; // the library's text alone, without the path
};

enum class gps_output {
    answer,    // yes or no; "PATH: yes" when several files are named
    json,      // {"path":...,"result":true}
    names,     // the names of the files that have a GPS section, one a line
    nul_names, // the same, each ended by a NUL byte
};

struct has_gps_command : file_command {
    gps_output output = gps_output::answer;
};

struct strip_command : file_command {
    int mode = EXIF_STRIP_ALL;
    bool in_place = false;
    std::string output_dir;
    std::string output; // -o: the one copy's destination, "-" for standard output
    bool force = false; // existing destination files may be replaced
    bool preserve_time = false;
    bool dry_run = false; // tell what each copy would lose, write nothing
    // With --in-place and --exact: files whose copy keeps their length are
    // zeroed where they lie.
    bool in_situ = false;
    copy_extras extras;
};

// Each returns the exit status.
int run_read(const read_command &command);
int run_has_gps(const has_gps_command &command);
int run_supported(const file_command &command);
// `command` names its destination by -o, --output-dir or --in-place, or is a dry run.
int run_strip(const strip_command &command);

} // namespace tool
