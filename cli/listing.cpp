/*
 * Lists a directory into one sorted table of names, and runs such listings on worker threads
 * before a walk needs them. A lister keeps its jobs in a queue under one mutex: ask() adds a job,
 * a worker in serve() marks the first unstarted one and lists it with the lock released, and
 * take() collects the result. A job no worker has begun is taken back and listed on the caller's
 * own thread. Failures travel in the listing's error field, beside whatever entries were read
 * before them.
 */
#include "listing.h"

#include "safe_replace.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>

#include <dirent.h>
#include <sys/stat.h>

namespace tool {
namespace {

enum class entry_kind { file, directory, link, other };

// An entry's kind as its directory gives it, or by lstat where it does not.
entry_kind kind_of(const struct dirent &entry, const std::string &directory)
{
    switch (entry.d_type) {
    case DT_REG:
        return entry_kind::file;
    case DT_DIR:
        return entry_kind::directory;
    case DT_LNK:
        return entry_kind::link;
    case DT_UNKNOWN:
        break;
    default:
        return entry_kind::other;
    }
    struct stat status {};
    // lstat reports a link as a link, where stat would report its target. An entry that has
    // vanished by now counts as other, which list_directory skips without an error.
    if (::lstat(joined(directory, entry.d_name).c_str(), &status) != 0)
        return entry_kind::other;
    return S_ISREG(status.st_mode)   ? entry_kind::file
           : S_ISDIR(status.st_mode) ? entry_kind::directory
           : S_ISLNK(status.st_mode) ? entry_kind::link
                                     : entry_kind::other;
}

struct directory_closer {
    void operator()(DIR *directory) const { ::closedir(directory); }
};

} // namespace

std::string joined(const std::string &directory, std::string_view name)
{
    // "a" and "a/" both give "a/b", "/" gives "/b", and an empty directory gives the bare name.
    std::string path = directory;
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path.append(name);
}

// Types come from the directory: a walk visits many files and stats none.
listing list_directory(const std::string &path)
{
    listing listed;
    // Entries hold offsets, not pointers, because names may move as it grows. A file "a" and then
    // a directory "b" give the names "ab/" with the entries {0, 1} and {1, 2}.
    const auto add = [&listed](std::string_view name, bool directory, bool link) {
        const std::size_t start = listed.names.size();
        listed.names.append(name);
        if (directory)
            listed.names.push_back(DIRECTORY_MARK);
        listed.entries.push_back({start, listed.names.size() - start, link});
    };
    const std::unique_ptr<DIR, directory_closer> directory(::opendir(path.c_str()));
    listed.error = directory ? 0 : errno;
    while (directory) {
        // readdir returns null both at the end and on failure. Only an errno cleared beforehand
        // tells them apart: still 0 means the end.
        errno = 0;
        const struct dirent *entry = ::readdir(directory.get());
        if (entry == nullptr) {
            listed.error = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || velmora::is_temp_name(name))
            continue;
        switch (kind_of(*entry, path)) {
        case entry_kind::file:
            add(name, false, false);
            break;
        case entry_kind::directory:
            add(name, true, false);
            break;
        case entry_kind::link:
            add(name, false, true);
            break;
        case entry_kind::other:
            break;
        }
    }
    // With its mark a directory "a" sorts as "a/", after "a.txt", because '.' comes before '/' in
    // ASCII.
    std::sort(
        listed.entries.begin(), listed.entries.end(),
        [&listed](const listed_entry &a, const listed_entry &b) { return listed.key(a) < listed.key(b); });
    return listed;
}

namespace {

// A listing that could not be made at all, for want of memory.
listing failed_listing()
{
    listing failed;
    failed.error = ENOMEM;
    return failed;
}

listing guarded_listing(const std::string &path)
{
    try {
        return list_directory(path);
    } catch (const std::exception &) {
        return failed_listing();
    }
}

} // namespace

lister::lister(unsigned threads)
{
    // Fewer threads, or none, where no more can be made: what is not listed
    // ahead is listed when the walk takes it.
    try {
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error &) {
    }
}

lister::~lister()
{
    stop();
}

void lister::stop()
{
    {
        // Set under the lock, so that a worker between its test and its wait cannot miss the
        // wake-up. Jobs not yet started are dropped; a listing in progress is finished before the
        // join returns.
        const std::lock_guard<std::mutex> held(lock_);
        stopping_ = true;
    }
    asked_.notify_all();
    threads_.clear(); // joins
}

void lister::ask(std::string path)
{
    {
        const std::lock_guard<std::mutex> held(lock_);
        jobs_.push_back({std::move(path), false, false, {}});
    }
    asked_.notify_one();
}

listing lister::take(const std::string &path)
{
    std::unique_lock<std::mutex> held(lock_);
    const auto found = std::find_if(jobs_.begin(), jobs_.end(), [&](const job &j) { return j.path == path; });
    if (found == jobs_.end()) {
        held.unlock();
        return guarded_listing(path);
    }
    if (!found->started) {
        // Not begun yet: made here rather than waited for.
        jobs_.erase(found);
        held.unlock();
        return guarded_listing(path);
    }
    // The wait releases the lock, but `found` stays valid: other calls to ask and take do not move
    // or erase this list node.
    finished_.wait(held, [&] { return found->done; });
    listing result = std::move(found->result);
    jobs_.erase(found);
    return result;
}

void lister::serve()
{
    std::unique_lock<std::mutex> held(lock_);
    for (;;) {
        const auto next = [&] {
            return std::find_if(jobs_.begin(), jobs_.end(), [](const job &j) { return !j.started; });
        };
        asked_.wait(held, [&] { return stopping_ || next() != jobs_.end(); });
        if (stopping_)
            return;
        // The reference outlives the unlock below, since take() erases a started job only once it
        // is done. The result is written under the lock again.
        job &work = *next();
        work.started = true;
        held.unlock();
        listing result = guarded_listing(work.path);
        held.lock();
        work.result = std::move(result);
        work.done = true;
        finished_.notify_all();
    }
}

} // namespace tool
