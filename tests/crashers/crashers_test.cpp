// Every input that once broke a walk, or was made to, run through both
// libraries' exports and the tool: each call gives the outcome MANIFEST.tsv
// names for it, and none crashes, hangs or reads outside the file (the
// sanitizer build says so). VELMORA_CRASHERS_PRINT=1 prints the rows the
// calls give instead, for a new file's line.
#include "support/scratch.h"
#include "velmora_exif.h"
#include "velmora_scrub.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this. tool_status passes it on, so the tool runs with
// the test's own environment.
extern char **environ;

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<unsigned char>;
using velmora_test::append;
using velmora_test::scratch;

const fs::path CRASHERS = VELMORA_CRASHERS_DIR;
const char *const TOOL = VELMORA_TOOL_PATH;

// The calls, in the manifest's column order.
const std::vector<std::string> CALLS = {"read",      "has-gps",    "strip-all",   "strip-gps",
                                        "scrub-all", "scrub-gps",  "engine-read", "check",
                                        "tool-read", "tool-check", "tool-strip"};

// A path that cannot be opened gives an empty vector, because the iterator of a failed stream
// equals the end iterator at once.
bytes read_all(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

// A status outside the table is spelled with its number, as "status-" and the value, so a mismatch
// in the manifest still shows what came back.
std::string status_name(int status)
{
    static const std::map<int, std::string> NAMES = {
        {VELMORA_SCRUB_OK, "ok"},
        {VELMORA_SCRUB_E_EMPTY, "empty"},
        {VELMORA_SCRUB_E_TOO_LARGE, "too-large"},
        {VELMORA_SCRUB_E_UNRECOGNISED, "unrecognised"},
        {VELMORA_SCRUB_E_MALFORMED, "malformed"},
        {VELMORA_SCRUB_E_EXIF, "invalid-exif"},
    };
    const auto found = NAMES.find(status);
    return found != NAMES.end() ? found->second : "status-" + std::to_string(status);
}

// The report is compared as a whole string, and the fields of a report with content are not pinned
// here. A new error text needs its own branch, or it would be filed under "facts".
std::string report_name(const std::string &report)
{
    if (report == R"({"error":"not a JPEG file"})")
        return "not-jpeg";
    if (report == R"({"error":"invalid EXIF data"})")
        return "invalid-exif";
    if (report == R"({"error":"cannot open file"})")
        return "cannot-open";
    return report == "{}" ? "empty" : "facts";
}

// The tool's exit status for `args`, its output thrown away.
int tool_status(std::vector<std::string> args)
{
    args.insert(args.begin(), TOOL);
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    // The exec family needs a null pointer at the end. The pointers before it lead into the
    // strings of `args`, which must not change until the spawn is done.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With an empty standard input, a tool that reads it gets end of file at once instead of
    // waiting on the terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, TOOL, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number. The -1 given here lies outside the 0 to 255 of an exit
    // status, so a failed start cannot pass for a result of the tool.
    if (spawned != 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait, so it is repeated; `status` holds nothing to decode until
    // waitpid succeeds.
    while (::waitpid(child, &status, 0) < 0) {
    }
    // Death by signal is shifted by 128, as shells do: a SIGSEGV, 11 on Linux, becomes 139.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What each call gives for the file at `path`.
std::map<std::string, std::string> outcomes(const fs::path &path)
{
    std::map<std::string, std::string> got;
    const bytes data = read_all(path);
    scratch s;
    const fs::path copy = s.dir / "copy";
    // Kept whole as well as by name, because the engine's report is compared with it further down.
    const std::string report = exif_read(path.c_str());
    got["read"] = report_name(report);
    got["has-gps"] = std::to_string(exif_has_gps(path.c_str()));
    got["strip-all"] = std::to_string(exif_strip(path.c_str(), copy.c_str(), EXIF_STRIP_ALL));
    // Each strip starts with the output name free, so a copy left by the call before cannot affect
    // it. Removing a file that was not made is no error.
    fs::remove(copy);
    got["strip-gps"] = std::to_string(exif_strip(path.c_str(), copy.c_str(), EXIF_STRIP_GPS));
    fs::remove(copy);
    for (const auto &[call, mode] :
         {std::pair{"scrub-all", VELMORA_SCRUB_ALL}, {"scrub-gps", VELMORA_SCRUB_GPS}}) {
        // Declared inside the loop so that each mode starts with an empty buffer.
        bytes out;
        const int status = velmora_scrub_memory(data.data(), data.size(), mode, 0, append, &out, nullptr);
        got[call] = status_name(status);
        // A copy the engine made can be walked again.
        const auto none = [](void *, const velmora_finding *) { return 0; };
        if (status == VELMORA_SCRUB_OK) {
            EXPECT_EQ(velmora_scrub_check_memory(out.data(), out.size(), none, nullptr, nullptr),
                      VELMORA_SCRUB_OK)
                << call << "'s copy cannot be checked";
        }
    }
    bytes text;
    got["engine-read"] =
        status_name(velmora_scrub_read_memory(data.data(), data.size(), append, &text, nullptr));
    // The engine reads a PNG's eXIf, which the library refuses.
    const char *format = velmora_scrub_format(data.data(), data.size());
    // The null test comes first, since a string_view must not be built from a null pointer. Data
    // without a recognised format is still compared.
    if (format == nullptr || std::string_view(format) != "png") {
        EXPECT_EQ(std::string(text.begin(), text.end()), report) << "the engine's report is not exif_read's";
    }
    const auto none = [](void *, const velmora_finding *) { return 0; };
    got["check"] = status_name(velmora_scrub_check_memory(data.data(), data.size(), none, nullptr, nullptr));
    got["tool-read"] = std::to_string(tool_status({"read", path}));
    got["tool-check"] = std::to_string(tool_status({"check", path}));
    got["tool-strip"] = std::to_string(tool_status({"strip", "-o", copy, path}));
    return got;
}

// An empty field between two tabs is kept, but a tab at the end of the line adds none: "a\t\tb"
// gives three fields and "a\t" one. A row with an empty last column thus fails the size check.
std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, '\t');)
        fields.push_back(field);
    return fields;
}

TEST(Crashers, EveryInputGetsTheOutcomeItsManifestNames)
{
    std::ifstream manifest(CRASHERS / "MANIFEST.tsv");
    ASSERT_TRUE(manifest) << "no MANIFEST.tsv in " << CRASHERS;
    std::string line;
    std::getline(manifest, line);
    std::vector<std::string> header = split(line);
    ASSERT_EQ(header.size(), CALLS.size() + 1);
    // The names must match in order too, because the rows below are read by position: CALLS[i]
    // belongs to row[i + 1].
    EXPECT_EQ(std::vector<std::string>(header.begin() + 1, header.end()), CALLS);
    const bool print = std::getenv("VELMORA_CRASHERS_PRINT") != nullptr;
    std::map<std::string, bool> listed;
    while (std::getline(manifest, line)) {
        const std::vector<std::string> row = split(line);
        // This holds in print mode too, so the line of a new file needs all twelve fields, with
        // any filler for the eleven outcomes, before its real row can be printed.
        ASSERT_EQ(row.size(), header.size()) << line;
        listed[row[0]] = true;
        SCOPED_TRACE(row[0]);
        const std::map<std::string, std::string> got = outcomes(CRASHERS / row[0]);
        std::string printed = row[0];
        for (std::size_t i = 0; i < CALLS.size(); ++i) {
            printed += "\t" + got.at(CALLS[i]);
            if (!print) {
                EXPECT_EQ(got.at(CALLS[i]), row[i + 1]) << CALLS[i];
            }
        }
        if (print)
            std::cout << printed << "\n";
    }
    // Every kept input is in the manifest.
    for (const auto &entry : fs::directory_iterator(CRASHERS)) {
        const std::string name = entry.path().filename().string();
        const std::string ext = entry.path().extension().string();
        // Other files in the directory, such as the manifest itself, need no row.
        if (ext == ".jpg" || ext == ".png" || ext == ".bin" || ext == ".mpo") {
            EXPECT_TRUE(listed.count(name)) << name << " is not in MANIFEST.tsv";
        }
    }
}

} // namespace
