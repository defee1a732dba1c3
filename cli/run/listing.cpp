/*
 * Opens folders, checks that they are the ones expected, and reads their entries in sorted order,
 * ahead of time on worker threads where it can. A folder named by the user and one below another
 * folder end in the same step, which reports failure as an error number in the result. The walk
 * queues requests; a worker marks a job started under the lock, enters the folder without the
 * lock, then stores the result. Taking a folder removes its job, and does the work on the caller's
 * thread if no worker has begun it.
 */
#include "listing.h"

#include "safe_replace.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tool {
namespace {

enum class entry_kind { file, directory, link, other };

// An entry's kind as its directory gives it, or by a look at it where it
// does not.
entry_kind kind_of(const struct dirent &entry, int directory)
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
    // Without following, so that a link counts as a link and not as its target. An entry gone
    // since it was read becomes `other`, which the listing drops.
    if (::fstatat(directory, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return entry_kind::other;
    return S_ISREG(status.st_mode)   ? entry_kind::file
           : S_ISDIR(status.st_mode) ? entry_kind::directory
           : S_ISLNK(status.st_mode) ? entry_kind::link
                                     : entry_kind::other;
}

struct directory_closer {
    void operator()(DIR *directory) const { ::closedir(directory); }
};

// O_DIRECTORY makes opening anything else fail with ENOTDIR, which enter_below looks for.
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Types come from the directory: a walk visits many files and stats none.
listing list_directory(int fd)
{
    listing listed;
    // Entries hold offsets because `names` may move as it grows. A file "a.c" and then a folder
    // "lib" give "a.clib/", with the folder at start 3, length 4.
    const auto add = [&listed](std::string_view name, bool directory, bool link, ino_t inode) {
        const std::size_t start = listed.names.size();
        listed.names.append(name);
        if (directory)
            listed.names.push_back(DIRECTORY_MARK);
        listed.entries.push_back({start, listed.names.size() - start, link, inode});
    };
    // A listing of its own, so that the folder's descriptor keeps no position.
    const int own = ::openat(fd, ".", FOLDER_FLAGS);
    const std::unique_ptr<DIR, directory_closer> directory(own >= 0 ? ::fdopendir(own) : nullptr);
    // Read before the close below, which may change errno. Once fdopendir succeeds, the stream
    // owns `own` and closes it.
    listed.error = directory ? 0 : errno;
    if (!directory && own >= 0)
        ::close(own);
    while (directory) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call. Entries read before a failure are kept.
        errno = 0;
        const struct dirent *entry = ::readdir(directory.get());
        if (entry == nullptr) {
            listed.error = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || velmora::is_temp_name(name))
            continue;
        switch (kind_of(*entry, fd)) {
        case entry_kind::file:
            add(name, false, false, entry->d_ino);
            break;
        case entry_kind::directory:
            add(name, true, false, entry->d_ino);
            break;
        case entry_kind::link:
            add(name, false, true, entry->d_ino);
            break;
        case entry_kind::other:
            break;
        }
    }
    // With its mark, folder "a" sorts as "a/", after "a.c" because '.' is below '/', just as "a/x"
    // sorts after "a.c". Without it the folder would come first.
    std::sort(
        listed.entries.begin(), listed.entries.end(),
        [&listed](const listed_entry &a, const listed_entry &b) { return listed.key(a) < listed.key(b); });
    return listed;
}

entered_folder entered_from(velmora::file_descriptor fd, ino_t expected, const file_id *parent)
{
    entered_folder entered;
    struct stat status {};
    // For a failed open, errno is still the one the caller's open left, so nothing that may change
    // it can come in between.
    if (!fd || ::fstat(fd.get(), &status) != 0) {
        entered.listed.error = errno;
        return entered;
    }
    const file_id id = id_of(status);
    // A folder on another device is a mount point, which its folder's entry
    // names by the inode below it.
    if (parent != nullptr && id.device == parent->device && id.inode != expected) {
        entered.listed.error = REPLACED_ENTRY;
        return entered;
    }
    entered.listed = list_directory(fd.get());
    // The descriptor is moved only after the listing has used it. A folder whose reading failed is
    // still returned open, with the error set beside the entries read.
    entered.opened = std::make_shared<const folder>(folder{std::move(fd), id});
    return entered;
}

} // namespace

file_id id_of(const struct stat &status)
{
    return {status.st_dev, status.st_ino};
}

std::string walk_error_text(int error)
{
    // The walk's own codes are negative, so they cannot meet an errno value, which is positive.
    switch (error) {
    case REPLACED_ENTRY:
        return "replaced by another file after its folder was listed";
    case REPLACED_BY_LINK:
        return "replaced by a symbolic link after its folder was listed";
    default:
        return std::generic_category().message(error);
    }
}

std::string joined(const std::string &directory, std::string_view name)
{
    std::string path = directory;
    // "a" and "b" give "a/b", "/" and "b" give "/b"; an empty directory adds no slash, which would
    // make the path absolute.
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path.append(name);
}

entered_folder enter_named(const std::string &path)
{
    // No parent, so the inode check is skipped: no listing named this folder.
    return entered_from(velmora::file_descriptor{::open(path.c_str(), FOLDER_FLAGS)}, 0, nullptr);
}

entered_folder enter_below(const folder &parent, const std::string &name, ino_t inode)
{
    velmora::file_descriptor fd{::openat(parent.fd.get(), name.c_str(), FOLDER_FLAGS | O_NOFOLLOW)};
    // A link opened with both O_DIRECTORY and O_NOFOLLOW may fail with ENOTDIR, as a plain file
    // does, so a second look has to tell them apart.
    if (!fd && (errno == ELOOP || errno == ENOTDIR)) {
        // What the listing named a folder is a link or a file now.
        const int error = errno;
        struct stat now {};
        entered_folder replaced;
        const bool link =
            ::fstatat(parent.fd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(now.st_mode);
        replaced.listed.error = link ? REPLACED_BY_LINK : error == ENOTDIR ? REPLACED_ENTRY : error;
        return replaced;
    }
    return entered_from(std::move(fd), inode, &parent.id);
}

namespace {

// A listing that could not be made at all, for want of memory.
listing failed_listing()
{
    listing failed;
    failed.error = ENOMEM;
    return failed;
}

// Used by the workers and by take() alike. An exception leaving a thread's function would end the
// program, so it becomes a result with an error instead.
entered_folder guarded_entry(const folder_request &request)
{
    try {
        return enter_below(*request.parent, request.name, request.inode);
    } catch (const std::exception &) {
        return entered_folder{nullptr, failed_listing()};
    }
}

} // namespace

lister::lister(unsigned threads)
{
    // Fewer threads, or none, where no more can be made: what is not listed
    // ahead is listed when the walk takes it.
    try {
        // A thread may use the lock and the queue at once; threads_ is the last member, so the
        // others are already constructed.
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
        // Set under the lock, so that a worker about to sleep cannot miss the wake-up. Jobs under
        // way are finished before the join returns; those not started are dropped.
        const std::lock_guard<std::mutex> held(lock_);
        stopping_ = true;
    }
    asked_.notify_all();
    threads_.clear(); // joins
}

void lister::ask(folder_request request)
{
    {
        const std::lock_guard<std::mutex> held(lock_);
        jobs_.push_back({std::move(request), false, false, {}});
    }
    asked_.notify_one();
}

entered_folder lister::take(const folder_request &request)
{
    std::unique_lock<std::mutex> held(lock_);
    const auto found = std::find_if(jobs_.begin(), jobs_.end(),
                                    [&](const job &j) { return j.request.path == request.path; });
    if (found == jobs_.end()) {
        held.unlock();
        return guarded_entry(request);
    }
    if (!found->started) {
        // Not begun yet: made here rather than waited for.
        jobs_.erase(found);
        held.unlock();
        return guarded_entry(request);
    }
    // `found` stays valid while the wait lets go of the lock: other jobs can come and go in a list
    // without moving this one.
    finished_.wait(held, [&] { return found->done; });
    entered_folder result = std::move(found->result);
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
        // The reference is used without the lock below. That holds because take() erases a job
        // only when it is not started or is done.
        job &work = *next();
        work.started = true;
        held.unlock();
        entered_folder result = guarded_entry(work.request);
        held.lock();
        work.result = std::move(result);
        work.done = true;
        // Wakes all, since each waiting caller checks its own job and a single wake-up could reach
        // the wrong one.
        finished_.notify_all();
    }
}

} // namespace tool
