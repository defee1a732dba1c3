// The folders a walk enters, each opened below the folder it lies in and
// never through a link, and their entries sorted; subfolders are opened and
// read ahead of the walk on threads of their own.
#pragma once

#include "file_io.h"

#include <compare>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace tool {

// After a directory's name in its sort key, so that it sorts where its
// paths do among its neighbours'.
inline constexpr char DIRECTORY_MARK = '/';

struct file_id {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const file_id &) const = default;
};

file_id id_of(const struct stat &status);

// An open folder: every file found in it is opened, and every copy made in
// it is named, through this descriptor, whatever happens to its path.
struct folder {
    velmora::file_descriptor fd;
    file_id id;
};
using folder_ref = std::shared_ptr<const folder>;

// An entry of a directory: its sort key, kept in one block of names per
// directory, and the inode the directory names.
struct listed_entry {
    std::size_t start;
    std::size_t length;
    bool link;
    ino_t inode;
};

// A directory's regular files, directories and symbolic links, sorted; our
// temporary files are left out.
struct listing {
    std::string names;
    std::vector<listed_entry> entries;
    int error = 0; // why the directory could not be opened or read to its end

    std::string_view key(const listed_entry &entry) const
    {
        return std::string_view(names).substr(entry.start, entry.length);
    }
    std::string_view name(const listed_entry &entry) const
    {
        const std::string_view k = key(entry);
        return k.back() == DIRECTORY_MARK ? k.substr(0, k.size() - 1) : k;
    }
};

// Errors of a walk beside the system's: an entry that is no longer what the
// listing of its folder named.
inline constexpr int REPLACED_ENTRY = -1;
inline constexpr int REPLACED_BY_LINK = -2;

// The text for a walk's error: the system's, or one of the above.
std::string walk_error_text(int error);

// The path of `name` in the directory `directory`, joined as a path's / joins.
std::string joined(const std::string &directory, std::string_view name);

// A folder as the walk enters it: open, or null with the reason in
// `listed.error`.
struct entered_folder {
    folder_ref opened;
    listing listed;
};

// The folder the user named, opened by its name (links followed), and listed.
entered_folder enter_named(const std::string &path);

// The entry `name` of `parent`, opened as a folder without following a link,
// checked to be the inode `inode` that the listing named, and listed.
entered_folder enter_below(const folder &parent, const std::string &name, ino_t inode);

// A subfolder to enter: `path` says which, for messages and to find it.
struct folder_request {
    std::string path;
    folder_ref parent;
    std::string name;
    ino_t inode = 0;
};

// Folders entered on threads of their own, ahead of the walk that asks.
class lister {
  public:
    explicit lister(unsigned threads);
    ~lister();
    lister(const lister &) = delete;
    lister &operator=(const lister &) = delete;

    // Starts entering the folder.
    void ask(folder_request request);
    // The folder entered: the one asked for, waiting until it is done, or
    // one entered here.
    entered_folder take(const folder_request &request);

  private:
    struct job {
        folder_request request;
        bool started = false;
        bool done = false;
        entered_folder result;
    };
    void serve();
    void stop();

    std::mutex lock_;
    std::condition_variable asked_;
    std::condition_variable finished_;
    std::list<job> jobs_; // in the order asked; a job stays where it is
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
};

} // namespace tool
