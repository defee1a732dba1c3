#include "commands.h"

#include "exif.h"
#include "files.h"
#include "gps_probe.h"
#include "inputs.h"
#include "json.h"
#include "json_quote.h"
#include "runner.h"
#include "strip.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace tool {
namespace {

constexpr char NOT_JPEG[] = "no JPEG signature";
constexpr char NOT_JPEG_OR_PNG[] = "neither JPEG nor PNG signature";

// Beside the permission bits, copies keep nothing of the source's mode.
constexpr mode_t COPY_PERMISSION_BITS = 0777;

// exif_read answers in one buffer that its next call overwrites: the calls
// are serialised and the text copied before the next may start.
std::string read_report(velmora::byte_reader &file)
{
    static std::mutex lock;
    const std::lock_guard<std::mutex> held(lock);
    return velmora::read_exif_report(file);
}

outcome failure(std::string message)
{
    return outcome{result::failed, {}, std::move(message)};
}

// The source opened as the library opens it, and a JPEG file: nothing, and
// the reason in `reason`, otherwise.
std::optional<velmora::byte_reader> open_jpeg(const std::string &path, std::string &reason)
{
    velmora::io_result why;
    auto file = velmora::byte_reader::open(path.c_str(), &why);
    if (file) {
        const auto head = velmora::read_signature_bytes(*file);
        if (!head)
            why = file->read_failure();
        else if (!velmora::has_jpeg_signature(*head))
            why = {velmora::fault::unrecognised, 0};
        else
            return file;
    }
    reason = source_reason(why, false);
    return std::nullopt;
}

// The umask, which copies narrow the source's permission bits by, as cp does.
mode_t current_umask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// One file named alone gets the bare answer; otherwise each line names its file.
bool lists_files(const file_command &command, const std::vector<input> &inputs)
{
    return command.files.size() != 1 || inputs.size() != 1 || inputs.front().walked;
}

std::string answer_line(const input &file, bool yes, bool listing)
{
    const char *answer = yes ? "yes" : "no";
    return listing ? file.path + ": " + answer + "\n" : std::string(answer) + "\n";
}

outcome read_one(const input &file, bool listing)
{
    std::string reason;
    std::string report;
    velmora::io_result why;
    auto reader = velmora::byte_reader::open(file.path.c_str(), &why);
    if (!reader) {
        report = velmora::JSON_ERROR_CANNOT_OPEN;
        reason = source_reason(why, false);
    } else {
        report = read_report(*reader);
        if (report == velmora::JSON_ERROR_NOT_JPEG)
            reason = source_reason({velmora::fault::unrecognised, 0}, false);
        else if (report == velmora::JSON_ERROR_CANNOT_OPEN)
            reason = source_reason(reader->read_failure(), false);
        else if (report == velmora::JSON_ERROR_INVALID_EXIF)
            reason = "invalid EXIF data";
    }
    outcome out;
    out.output =
        listing ? "{\"path\":" + json_quote(file.path) + ",\"result\":" + report + "}\n" : report + "\n";
    if (!reason.empty()) {
        out.state = result::failed;
        out.message = file.path + ": " + reason;
    }
    return out;
}

outcome has_gps_one(const input &file, bool listing)
{
    std::string reason;
    auto reader = open_jpeg(file.path, reason);
    const int answer = reader ? velmora::jpeg_has_gps(*reader) : -1;
    if (answer < 0)
        return failure(file.path + ": " + (reader ? source_reason(reader->read_failure(), false) : reason));
    return outcome{result::done, answer_line(file, answer == 1, listing), {}};
}

outcome supported_one(const input &file, bool listing)
{
    const bool yes = exif_supported(file.path.c_str()) == 1;
    if (!yes) {
        // The library answers 0 for a file it cannot open, too.
        if (std::string reason = why_unreadable(file.path); !reason.empty())
            return failure(file.path + ": " + reason);
    }
    return outcome{result::done, answer_line(file, yes, listing), {}};
}

outcome strip_one(const std::string &source, const std::string &destination, int mode,
                  const privacy::strip_extras &extras, mode_t umask)
{
    velmora::io_result done;
    auto file = velmora::byte_reader::open(source.c_str(), &done);
    velmora::container kind{};
    struct stat status {};
    std::vector<std::string> notes;
    if (file && (done = velmora::recognise_container(*file, kind)) && file->status(status)) {
        const auto write = [&](int fd) {
            return privacy::write_private_copy(*file, kind, mode, extras, fd, notes);
        };
        done = write_copy(destination, status.st_mode & COPY_PERMISSION_BITS & ~umask, write);
    }
    if (!done)
        return failure(copy_failure(done, source, destination));
    return outcome{result::done, {}, notes.empty() ? std::string() : source + ": " + notes.front()};
}

bool fits_filter(const input &file, bool png_accepted)
{
    const signature found = file_signature(file.path);
    return found == signature::jpeg || (png_accepted && found == signature::png);
}

// Runs `work` over the inputs; walked files without an accepted signature are
// skipped, arguments that cannot be used fail.
int run_inputs(const std::vector<input> &inputs, const run_options &options, bool png_accepted,
               const std::function<outcome(std::size_t)> &work)
{
    const auto each = [&](std::size_t index) {
        const input &file = inputs[index];
        if (!file.error.empty())
            return failure(file.error);
        if (file.link)
            return outcome{result::skipped_link, {}, {}};
        if (file.walked && !fits_filter(file, png_accepted))
            return outcome{result::skipped, {}, {}};
        return work(index);
    };
    return exit_status(run_each(inputs.size(), each, options));
}

// Where --output-dir puts each input, below `directory` as it lay below its
// argument. Two inputs that would meet at one destination: the later fails.
std::vector<std::string> output_paths(std::vector<input> &inputs, const fs::path &directory)
{
    std::vector<std::string> paths;
    std::map<std::string, std::string> taken;
    for (input &file : inputs) {
        paths.push_back((directory / file.relative).lexically_normal().string());
        const auto [first, fresh] = taken.emplace(paths.back(), file.path);
        if (!fresh && file.error.empty())
            file.error = file.path + ": " + paths.back() + " is already the destination of " + first->second;
    }
    return paths;
}

std::string make_parent_directories(const std::string &path)
{
    const fs::path parent = fs::path(path).parent_path();
    std::error_code error;
    if (parent.empty() || fs::create_directories(parent, error) || fs::is_directory(parent))
        return {};
    return parent.string() + ": cannot create directory: " + error.message();
}

} // namespace

int run_read(const file_command &command)
{
    const std::vector<input> inputs =
        collect_inputs(command.files, command.recursive, command.follow_symlinks, {});
    const bool listing = lists_files(command, inputs);
    return run_inputs(inputs, {1, command.quiet, "read", NOT_JPEG}, false,
                      [&](std::size_t i) { return read_one(inputs[i], listing); });
}

int run_has_gps(const file_command &command)
{
    const std::vector<input> inputs =
        collect_inputs(command.files, command.recursive, command.follow_symlinks, {});
    const bool listing = lists_files(command, inputs);
    return run_inputs(inputs, {command.jobs, command.quiet, "checked", NOT_JPEG}, false,
                      [&](std::size_t i) { return has_gps_one(inputs[i], listing); });
}

int run_supported(const file_command &command)
{
    const std::vector<input> inputs = collect_inputs(command.files, false, false, {});
    const bool listing = lists_files(command, inputs);
    return run_inputs(inputs, {command.jobs, command.quiet, "checked", ""}, true,
                      [&](std::size_t i) { return supported_one(inputs[i], listing); });
}

int run_strip(const strip_command &command)
{
    const run_options options{command.jobs, command.quiet, "stripped", NOT_JPEG_OR_PNG};
    const mode_t umask = current_umask();
    if (!command.in_place && command.output_dir.empty()) {
        const std::vector<input> source = collect_inputs({command.files.at(0)}, false, false, {});
        const std::string &destination = command.files.at(1);
        return run_inputs(source, options, true, [&](std::size_t) {
            return strip_one(source.front().path, destination, command.mode, command.extras, umask);
        });
    }

    const fs::path directory = command.output_dir;
    if (!command.in_place) {
        std::error_code error;
        fs::create_directories(directory, error);
        if (!fs::is_directory(directory)) {
            std::fprintf(stderr, "velmora-exif: %s: cannot create directory: %s\n",
                         command.output_dir.c_str(), error ? error.message().c_str() : "not a directory");
            return 1;
        }
    }
    std::vector<input> inputs =
        collect_inputs(command.files, command.recursive, command.follow_symlinks, directory);
    const std::vector<std::string> destinations =
        command.in_place ? std::vector<std::string>{} : output_paths(inputs, directory);
    return run_inputs(inputs, options, true, [&](std::size_t i) {
        const std::string &destination = command.in_place ? inputs[i].path : destinations[i];
        if (std::string problem = make_parent_directories(destination); !problem.empty())
            return failure(problem);
        return strip_one(inputs[i].path, destination, command.mode, command.extras, umask);
    });
}

} // namespace tool
