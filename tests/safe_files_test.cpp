// The file layer against what a busy folder or a hostile co-user does: pipes
// in place of files, names swapped for links at the worst moment, sources
// rewritten during the copy, descriptors that a forking host would inherit,
// and the attributes an in-place strip must not lose.
#include "file_copy.h"
#include "interpose.h"
#include "safe_replace.h"
#include "support/builder.h"
#include "support/expected_copy.h"
#include "tiff.h"
#include "velmora_exif.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace build;
namespace fs = std::filesystem;

namespace {

constexpr auto PATIENCE = std::chrono::seconds(10);
constexpr char USER_ATTRIBUTE[] = "user.velmora.test";
const bytes ATTRIBUTE_VALUE = text("kept");

// Large enough that the scan data goes from file to file in the kernel.
const bytes &large_jpeg()
{
    static const bytes photo = gps_jpeg(300 << 10);
    return photo;
}

struct stat status_of(const std::string &path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// Runs `body` in a child process; its exit status, or nothing when it did
// not end within PATIENCE (it is then killed).
std::optional<int> in_child(const std::function<bool()> &body)
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(body() ? 0 : 1);
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::set<int> open_descriptors()
{
    std::set<int> fds;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd"))
        fds.insert(std::stoi(entry.path().filename().string()));
    return fds;
}

// The descriptors beyond `before` that a child process would inherit.
std::set<int> inheritable(const std::set<int> &before)
{
    std::set<int> found;
    for (int fd : open_descriptors()) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (!before.contains(fd) && flags >= 0 && (flags & FD_CLOEXEC) == 0)
            found.insert(fd);
    }
    return found;
}

std::string descriptor_target(int fd)
{
    std::error_code error;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

struct user {
    uid_t uid;
    gid_t gid;
};

std::optional<user> nobody()
{
    const passwd *entry = ::getpwnam("nobody");
    if (entry == nullptr)
        return std::nullopt;
    return user{entry->pw_uid, entry->pw_gid};
}

// Leaves root for `who` in a child process, for good.
bool become(const user &who)
{
    return ::setgroups(0, nullptr) == 0 && ::setgid(who.gid) == 0 && ::setuid(who.uid) == 0;
}

bool set_user_attribute(const std::string &path)
{
    return ::setxattr(path.c_str(), USER_ATTRIBUTE, ATTRIBUTE_VALUE.data(), ATTRIBUTE_VALUE.size(), 0) == 0;
}

bytes user_attribute(const std::string &path)
{
    bytes value(64);
    const ssize_t got = ::getxattr(path.c_str(), USER_ATTRIBUTE, value.data(), value.size());
    value.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return value;
}

// The text of a shell command's standard output; nothing when it failed.
std::optional<std::string> command_output(const std::string &command)
{
    std::FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return std::nullopt;
    std::string out;
    char block[256];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;)
        out.append(block, n);
    return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

std::string quoted(const std::string &path)
{
    return "'" + path + "'";
}

struct interposed {
    interposed() = default;
    interposed(const interposed &) = delete;
    interposed &operator=(const interposed &) = delete;
    ~interposed() { interpose::reset(); }
};

} // namespace

TEST(SafeFiles, NoCallWaitsForAPipeWithoutItsOtherEnd)
{
    temp_dir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string source = dir.write("in.jpg", gps_jpeg());
    const std::string out = dir.file("out.jpg");
    const auto answered = in_child([&] {
        return exif_supported(fifo.c_str()) == 0 &&
               std::string(exif_read(fifo.c_str())) == R"({"error":"cannot open file"})" &&
               exif_has_gps(fifo.c_str()) == -1 &&
               exif_strip(fifo.c_str(), out.c_str(), EXIF_STRIP_ALL) == -1 &&
               exif_strip(source.c_str(), fifo.c_str(), EXIF_STRIP_ALL) == -1;
    });
    ASSERT_TRUE(answered) << "a call waited for the pipe";
    EXPECT_EQ(*answered, 0) << "a pipe was taken for a file";
    EXPECT_FALSE(fs::exists(out));
}

TEST(SafeFiles, SupportedAnswersFromWhatAPipeHoldsAtOnce)
{
    temp_dir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(in_child([&] { return exif_supported(fifo.c_str()) == 0; }), std::optional(0)) << "empty pipe";
    ASSERT_EQ(::write(writer, SOI.data(), SOI.size()), 2);
    EXPECT_EQ(in_child([&] { return exif_supported(fifo.c_str()) == 1; }), std::optional(0))
        << "two bytes of eight";
    ::close(writer);
}

TEST(SafeFiles, WritesACopyIntoAPipeThatHasAReader)
{
    temp_dir dir;
    const std::string source = dir.write("in.jpg", large_jpeg());
    const bytes expected = expected_copy(source, EXIF_STRIP_GPS);
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reading end first, without waiting for a writer; then it blocks.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fcntl(fd, F_SETFL, 0), 0);
    // A writing end of our own until the call is over: without it the reader
    // could meet the end of the pipe before the call opens it, and the call
    // would then wait for ever on a full pipe.
    const int held = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(held, 0);
    bytes got;
    std::thread reader([&] {
        std::uint8_t block[4096];
        for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;)
            got.insert(got.end(), block, block + n);
    });
    const int result = exif_strip(source.c_str(), fifo.c_str(), EXIF_STRIP_GPS);
    ::close(held);
    reader.join();
    ::close(fd);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(got == expected) << difference(got, expected);
}

TEST(SafeFiles, NoDescriptorOfACallIsInheritedByAChildProcess)
{
    temp_dir dir;
    const std::string source = dir.write("in.jpg", large_jpeg());
    const std::string same = dir.write("same.jpg", large_jpeg());
    const std::string small = dir.write("small.jpg", gps_jpeg());
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const interposed guard;
    const std::set<int> before = open_descriptors();
    std::set<std::string> leaked;
    interpose::before_each_write([&](int) {
        for (int fd : inheritable(before))
            leaked.insert(descriptor_target(fd));
    });
    EXPECT_EQ(exif_strip(source.c_str(), dir.file("out.jpg").c_str(), EXIF_STRIP_ALL), 0);
    EXPECT_EQ(exif_strip(same.c_str(), same.c_str(), EXIF_STRIP_GPS), 0);
    EXPECT_EQ(exif_strip(small.c_str(), dir.file("small-out.jpg").c_str(), EXIF_STRIP_GPS), 0);
    EXPECT_EQ(exif_strip(small.c_str(), small.c_str(), EXIF_STRIP_GPS), 0);
    interpose::reset();
    EXPECT_TRUE(leaked.empty()) << "inherited: " << *leaked.begin();

    // exif_supported's one read, on a pipe that has a writer but fewer bytes
    // than a signature: a blocking read would hold the file open meanwhile.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, SOI.data(), SOI.size()), 2);
    std::atomic<bool> done{false};
    std::thread call([&] {
        EXPECT_EQ(exif_supported(fifo.c_str()), 1);
        done = true;
    });
    bool inherited = false;
    const std::set<int> with_writer = open_descriptors();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done && !inherited && std::chrono::steady_clock::now() < deadline) {
        for (int fd : inheritable(with_writer))
            inherited = inherited || descriptor_target(fd).find("fifo") != std::string::npos;
    }
    const bytes rest(6, 0);
    ASSERT_EQ(::write(writer, rest.data(), rest.size()), 6); // lets a blocked read go on
    call.join();
    ::close(writer);
    EXPECT_FALSE(inherited) << "exif_supported's descriptor";
}

// Whoever may write the destination's directory replaces it by a link to
// the source right after the call first looks at it.
TEST(SafeFiles, ADestinationTurnedIntoALinkToTheSourceNeverTruncatesTheSource)
{
    for (const bool existing : {true, false}) {
        temp_dir dir;
        const std::string source = dir.write("in.jpg", large_jpeg());
        const std::string destination = dir.file("out.jpg");
        if (existing)
            dir.write("out.jpg", text("old copy"));
        const interposed guard;
        bool swapped = false;
        interpose::after_looking_at(destination, [&] {
            fs::remove(destination);
            fs::create_symlink(source, destination);
            swapped = true;
        });
        exif_strip(source.c_str(), destination.c_str(), EXIF_STRIP_ALL);
        interpose::reset();
        EXPECT_TRUE(swapped) << "the link was never planted";
        EXPECT_TRUE(read_all(source) == large_jpeg()) << (existing ? "existing" : "new") << " destination";
    }
}

// Whoever may write the folder above swaps the source's folder for a link to
// another folder holding a file of the same name, right after the call
// first reaches the folder or the file: a strip onto the source's own path
// must not take the other file for a distinct destination and write it.
TEST(SafeFiles, AStripOntoItsOwnPathNeverWritesThroughASwappedFolder)
{
    for (const int mode : {EXIF_STRIP_ALL, EXIF_STRIP_GPS}) {
        temp_dir dir;
        fs::create_directories(dir.file("sub"));
        fs::create_directories(dir.file("elsewhere"));
        const std::string photo = dir.write("sub/photo.jpg", large_jpeg());
        const bytes other = gps_jpeg(1000);
        const std::string victim = dir.write("elsewhere/photo.jpg", other);
        const interposed guard;
        bool swapped = false;
        interpose::after_looking_at_any({dir.file("sub"), photo}, [&] {
            fs::rename(dir.file("sub"), dir.file("moved"));
            fs::create_directory_symlink(dir.file("elsewhere"), dir.file("sub"));
            swapped = true;
        });
        const int result = exif_strip(photo.c_str(), photo.c_str(), mode);
        interpose::reset();
        EXPECT_TRUE(swapped) << "the folder was never swapped";
        EXPECT_TRUE(read_all(victim) == other) << "mode " << mode << ": the other folder's file was written";
        const bytes moved = read_all(dir.file("moved/photo.jpg"));
        if (result == 0)
            EXPECT_TRUE(moved == expected_copy(dir.write("expected.jpg", large_jpeg()), mode)) << mode;
        else
            EXPECT_TRUE(moved == large_jpeg()) << mode;
    }
}

TEST(SafeFiles, ASourceRewrittenDuringTheCopyFailsAndLeavesNoCopy)
{
    enum class target { fresh, existing, same_file };
    for (const target where : {target::fresh, target::existing, target::same_file}) {
        const bool same_file = where == target::same_file;
        temp_dir dir;
        const std::string source = dir.write("in.jpg", large_jpeg());
        // Longer than the copy: none of it may stay either.
        if (where == target::existing)
            dir.write("out.jpg", bytes(large_jpeg().size() + 5000, 0x77));
        // Its times lie in the past, so that the rewrite shows whatever the
        // clock's grain.
        const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), past, 0), 0);
        const std::string destination = same_file ? source : dir.file("out.jpg");
        bytes rewritten = large_jpeg();
        std::fill(rewritten.end() - 1000, rewritten.end(), 0x47);
        const interposed guard;
        interpose::after_next_read([&] {
            const int fd = ::open(source.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, rewritten.data() + rewritten.size() - 1000, 1000,
                               static_cast<off_t>(rewritten.size() - 1000)),
                      1000);
            ::close(fd);
        });
        EXPECT_EQ(exif_strip(source.c_str(), destination.c_str(), EXIF_STRIP_ALL), -1)
            << static_cast<int>(where);
        interpose::reset();
        if (same_file) {
            EXPECT_TRUE(read_all(source) == rewritten) << "the file was replaced";
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"in.jpg"});
        } else {
            EXPECT_EQ(fs::file_size(destination), 0u)
                << "a copy of a changing file stayed, " << static_cast<int>(where);
        }
    }
}

TEST(SafeFiles, ReplacesAFileWhoseNameIsAsLongAsTheSystemAllows)
{
    temp_dir dir;
    for (std::size_t length : {200u, 247u, 248u, 251u, 255u}) {
        const std::string name = std::string(length - 4, 'n') + ".jpg";
        const std::string path = dir.write(name, gps_jpeg());
        const bytes expected = expected_copy(path, EXIF_STRIP_ALL);
        EXPECT_EQ(exif_strip(path.c_str(), path.c_str(), EXIF_STRIP_ALL), 0) << length;
        EXPECT_TRUE(read_all(path) == expected) << length;
        fs::remove(path);
    }
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// The temporary file of a same-file strip is the caller's alone while it is
// written: mode 0600, whatever the original's bits.
TEST(SafeFiles, TheTemporaryFileIsPrivateWhileItIsWritten)
{
    // A small file goes out in one write from memory, a large one partly
    // from file to file.
    for (const bytes &content : {gps_jpeg(), large_jpeg()}) {
        temp_dir dir;
        const std::string path = dir.write("photo.jpg", content);
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        const ino_t original = status_of(path).st_ino;
        const interposed guard;
        std::optional<mode_t> first_write;
        interpose::before_each_write([&](int fd) {
            struct stat status {};
            if (!first_write && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                status.st_ino != original && descriptor_target(fd).starts_with(dir.path().string()))
                first_write = status.st_mode & 07777;
        });
        EXPECT_EQ(exif_strip(path.c_str(), path.c_str(), EXIF_STRIP_ALL), 0);
        interpose::reset();
        EXPECT_EQ(first_write, std::optional(velmora::TEMP_MODE)) << content.size() << " bytes";
        EXPECT_EQ(status_of(path).st_mode & 07777, 0644u);
    }
}

// A new file: nothing shows in its directory until it is whole under its
// name, and a file that takes the name meanwhile is kept; so too where the
// copy cannot be linked and goes through a named file.
TEST(SafeFiles, ANewFileAppearsOnlyWholeAndNeverOverAnother)
{
    const bytes content = gps_jpeg();
    for (const int link_error : {0, ENOENT}) {
        for (const bool planted : {false, true}) {
            temp_dir dir;
            const std::string path = (dir.path() / "copy.jpg").string();
            const interposed guard;
            interpose::fail_links(link_error);
            std::optional<std::vector<std::string>> seen;
            const velmora::io_result made = velmora::create_file(path.c_str(), 0640, [&](int fd) {
                seen = names_in(dir.path());
                if (planted)
                    dir.write("copy.jpg", text("planted\n"));
                return velmora::write_all(fd, content.data(), content.size());
            });
            interpose::reset();
            const std::string where = "links failing with " + std::to_string(link_error) +
                                      (planted ? ", name taken meanwhile" : "");
            EXPECT_EQ(seen, std::optional(std::vector<std::string>{})) << where;
            if (planted) {
                EXPECT_EQ(made.error, EEXIST) << where;
                EXPECT_TRUE(read_all(path) == text("planted\n")) << where;
            } else {
                EXPECT_TRUE(made) << where;
                EXPECT_TRUE(read_all(path) == content) << where;
                EXPECT_EQ(status_of(path).st_mode & 07777, 0640u) << where;
            }
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"copy.jpg"}) << where;
        }
    }
}

TEST(SafeFiles, SameFileKeepsOwnerGroupModeAndExtendedAttributes)
{
    const auto who = nobody();
    if (::geteuid() != 0 || !who)
        GTEST_SKIP() << "needs root and the user nobody";
    temp_dir dir;
    const std::string path = dir.write("photo.jpg", gps_jpeg());
    const bytes expected = expected_copy(path, EXIF_STRIP_GPS);
    ASSERT_EQ(::chown(path.c_str(), who->uid, who->gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const bool attributes = set_user_attribute(path);
    const bool acl = command_output("setfacl -m u:daemon:r " + quoted(path) + " 2>/dev/null").has_value();
    const auto acl_before = command_output("getfacl -cp " + quoted(path));

    EXPECT_EQ(exif_strip(path.c_str(), path.c_str(), EXIF_STRIP_GPS), 0);
    EXPECT_TRUE(read_all(path) == expected);
    const struct stat after = status_of(path);
    EXPECT_EQ(after.st_uid, who->uid);
    EXPECT_EQ(after.st_gid, who->gid);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    if (attributes) {
        EXPECT_TRUE(user_attribute(path) == ATTRIBUTE_VALUE) << "user attribute lost";
    }
    if (acl) {
        EXPECT_EQ(command_output("getfacl -cp " + quoted(path)), acl_before) << "ACL changed";
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"photo.jpg"});
    if (!attributes || !acl)
        GTEST_SKIP() << "the file system here takes no user attributes or no ACLs";
}

// An unprivileged caller in a directory of its own: what it may set is kept,
// and an ACL whose group could not be kept fails the call, original intact.
TEST(SafeFiles, SameFileAsAnUnprivilegedUserKeepsWhatItMaySetAndWidensNothing)
{
    const auto who = nobody();
    if (::geteuid() != 0 || !who)
        GTEST_SKIP() << "needs root to become nobody";
    temp_dir dir;
    ASSERT_EQ(::chown(dir.path().c_str(), who->uid, who->gid), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    const std::string own = dir.write("own.jpg", gps_jpeg());
    const std::string foreign_group = dir.write("group.jpg", gps_jpeg());
    const bytes expected = expected_copy(own, EXIF_STRIP_ALL);
    ASSERT_EQ(::chown(own.c_str(), who->uid, who->gid), 0);
    ASSERT_EQ(::chmod(own.c_str(), 0604), 0);
    const bool attributes = set_user_attribute(own);
    // Readable by nobody, but in a group nobody is not in, with an ACL.
    ASSERT_EQ(::chown(foreign_group.c_str(), who->uid, 0), 0);
    ASSERT_EQ(::chmod(foreign_group.c_str(), 0640), 0);
    const bool acl =
        command_output("setfacl -m u:daemon:r " + quoted(foreign_group) + " 2>/dev/null").has_value();

    const auto result = in_child([&] {
        return become(*who) && exif_strip(own.c_str(), own.c_str(), EXIF_STRIP_ALL) == 0 &&
               (!acl || exif_strip(foreign_group.c_str(), foreign_group.c_str(), EXIF_STRIP_ALL) == -1);
    });
    EXPECT_EQ(result, std::optional(0));
    EXPECT_TRUE(read_all(own) == expected);
    EXPECT_EQ(status_of(own).st_mode & 07777, 0604u);
    EXPECT_EQ(status_of(own).st_uid, who->uid);
    if (attributes) {
        EXPECT_TRUE(user_attribute(own) == ATTRIBUTE_VALUE);
    }
    if (acl) {
        EXPECT_TRUE(read_all(foreign_group) == gps_jpeg()) << "the original was replaced";
        EXPECT_EQ(status_of(foreign_group).st_gid, 0u);
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"group.jpg", "own.jpg"}));
    if (!attributes || !acl)
        GTEST_SKIP() << "the file system here takes no user attributes or no ACLs";
}

TEST(SafeFiles, TemporaryNamesAreRecognised)
{
    EXPECT_TRUE(velmora::is_temp_name(".velmora-abcdefghij.tmp"));
    EXPECT_TRUE(velmora::is_temp_name(".velmora-0123456789.tmp"));
    for (const char *name : {"velmora-abcdefghij.tmp", ".velmora-abcdefghi.tmp", ".velmora-abcdefghij.jpg",
                             ".velmora-ABCDEFGHIJ.tmp", "photo.jpg", ""})
        EXPECT_FALSE(velmora::is_temp_name(name)) << name;
}
