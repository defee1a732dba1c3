// The entries of the directories a walk enters, each directory's sorted,
// read ahead of the walk on threads of their own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tool {

// After a directory's name in its sort key, so that it sorts where its
// paths do among its neighbours'.
inline constexpr char DIRECTORY_MARK = '/';

// An entry of a directory: its sort key, kept in one block of names per
// directory.
struct listed_entry {
    std::size_t start;
    std::size_t length;
    bool link;
};

// A directory's regular files, directories and symbolic links, sorted; our
// temporary files are left out.
struct listing {
    std::string names;
    std::vector<listed_entry> entries;
    int error = 0; // why the directory could not be read to its end

    std::string_view key(const listed_entry &entry) const
    {
        return std::string_view(names).substr(entry.start, entry.length);
    }
};

// The path of `name` in the directory `directory`, joined as a path's / joins.
std::string joined(const std::string &directory, std::string_view name);

listing list_directory(const std::string &path);

// Directories listed on threads of their own, ahead of the walk that asks.
class lister {
  public:
    explicit lister(unsigned threads);
    ~lister();
    lister(const lister &) = delete;
    lister &operator=(const lister &) = delete;

    // Starts listing `path`.
    void ask(std::string path);
    // The listing of `path`: the one asked for, waiting until it is done, or
    // one made here.
    listing take(const std::string &path);

  private:
    struct job {
        std::string path;
        bool started = false;
        bool done = false;
        listing result;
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
