// Turning the file arguments of a command into the files it works on.
#pragma once

#include "listing.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

struct input {
    std::string path;
    // Where its copy lies below an output folder, as cp -r places it: the
    // file name for a file argument; for a file found by walking a
    // directory, the directory's own name and the path below it (see
    // relative_path).
    std::string relative;
    // Found by walking a directory: taken only when its signature fits.
    bool walked = false;
    // A symbolic link met by a walk that does not follow links: skipped.
    bool link = false;
    // Set when the argument cannot be used at all; the message names it.
    std::string error;
    // "-": the bytes of standard input.
    bool standard_input = false;
    // Where its copy goes, for a strip into an output directory.
    std::string destination{};
    // When not 0, `relative` is left empty: it is the path from here on.
    std::size_t relative_from = 0;
    // Found by a walk: the folder it lies in, its name there (the path from
    // `name_from` on) and the file the listing named (or the link's target,
    // for a link the walk follows). Let go once the input is done with, so
    // that a run keeps open only the folders it is still in.
    mutable folder_ref directory{};
    bool followed = false; // a link that the walk takes as the file it names
    std::size_t name_from = 0;
    file_id id{};

    std::string_view name() const { return std::string_view(path).substr(name_from); }
};

// Where the input lies below its argument.
inline std::string_view relative_path(const input &file)
{
    return file.relative_from != 0 ? std::string_view(file.path).substr(file.relative_from)
                                   : std::string_view(file.relative);
}

// An input that cannot be used: `reason` says why, after its path.
input failed_input(const std::string &path, const std::string &reason);

// The argument that stands for standard input.
inline constexpr char STANDARD_INPUT[] = "-";

class input_feed;

// Finds the inputs that the arguments stand for, in their order, a step at
// a time. With `recursive`, a directory argument stands for every regular
// file below it, sorted by path, without following symbolic links to
// directories, leaving out our temporary files and the directory `skip`
// (when it is not empty). Symbolic links are inputs to skip, or with
// `follow_links` the files they name; a link back to a directory the walk is
// in, and one that cannot be resolved while it is to be followed, are
// errors. A directory that cannot be read is an error, and the walk goes on
// beside it. Without `recursive`, a directory is an error. Arguments that are
// links are followed; "-" is standard input. Each directory argument is
// opened once, by its name; everything below it is reached through the
// descriptors of the folders it lies in.
class input_finder {
  public:
    // With `hint_walk`, a directory argument's error says that -r walks it.
    input_finder(std::vector<std::string> arguments, bool recursive, bool follow_links,
                 std::optional<file_id> skip, bool hint_walk = false);
    ~input_finder();
    input_finder(const input_finder &) = delete;
    input_finder &operator=(const input_finder &) = delete;

    // Appends the next inputs to `out`, at least one, or closes it once
    // every input is there. The walk reads one directory at a time, so the
    // first files can be worked on while it goes on.
    void step(input_feed &out);

  private:
    struct state;
    std::unique_ptr<state> state_;
};

} // namespace tool
