#include "commands.h"

#include "copy_facts.h"
#include "dry_run.h"
#include "run/engine.h"
#include "run/files.h"
#include "run/inputs.h"
#include "run/json_lines.h"
#include "run/run_inputs.h"
#include "run/runner.h"
#include "run/sources.h"
#include "strip_in_situ.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace tool {
namespace {

constexpr char NOT_JPEG_OR_PNG[] = "neither JPEG nor PNG signature";
constexpr char NOT_A_PHOTO[] = "not a photo format velmora-exif reads";
// exif_read's answer for a file it cannot open.
constexpr char REPORT_CANNOT_OPEN[] = R"({"error":"cannot open file"})";

// Beside the permission bits, copies keep nothing of the source's mode.
constexpr mode_t COPY_PERMISSION_BITS = 0777;
// A copy of standard input is a new file as a shell's redirection makes it.
constexpr mode_t NEW_FILE_BITS = 0666;

// Files read at once, so that a cold disk has that many reads in flight;
// each report is made in a buffer of its own, as exif_read would make it.
constexpr unsigned READ_AHEAD_FILES = 16;

outcome failure(std::string message)
{
    return outcome{result::failed, {}, std::move(message)};
}

// The umask, which copies narrow the source's permission bits by, as cp does.
mode_t current_umask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

outcome read_one(opened_input &source, bool raw)
{
    const input &file = source.file;
    std::string reason;
    std::string report;
    if (!source.reader) {
        report = REPORT_CANNOT_OPEN;
        reason = source_reason(source.why, false);
    } else {
        velmora_scrub_error error{};
        const int status = engine_read(*source.reader, report, error);
        if (status == VELMORA_SCRUB_E_UNRECOGNISED && file.walked)
            return outcome{result::skipped, {}, {}};
        if (status == VELMORA_SCRUB_E_EXIF)
            reason = "invalid EXIF data";
        else if (status != VELMORA_SCRUB_OK)
            reason = source_reason(engine_result(error), false);
    }
    report = valid_utf8(report);
    outcome out;
    out.output = raw ? report + "\n" : path_line(file.path, report);
    if (!reason.empty()) {
        out.state = result::failed;
        out.message = file.path + ": " + reason;
    }
    return out;
}

std::string gps_answer(const input &file, bool yes, gps_output output, bool listing)
{
    switch (output) {
    case gps_output::json:
        return path_line(file.path, yes ? "true" : "false");
    case gps_output::names:
        return yes ? file.path + "\n" : std::string();
    case gps_output::nul_names:
        return yes ? file.path + std::string(1, '\0') : std::string();
    case gps_output::answer:
        break;
    }
    const char *answer = yes ? "yes" : "no";
    return listing ? file.path + ": " + answer + "\n" : std::string(answer) + "\n";
}

// With `quiet`, only the answer: no line is made, as none is printed.
outcome has_gps_one(opened_input &source, gps_output output, bool listing, bool quiet)
{
    const input &file = source.file;
    int answer = 0;
    velmora_scrub_error error{};
    const int status = source.reader ? engine_has_gps(*source.reader, answer, error) : VELMORA_SCRUB_E_SOURCE;
    if (status == VELMORA_SCRUB_E_UNRECOGNISED && file.walked)
        return outcome{result::skipped, {}, {}};
    if (status != VELMORA_SCRUB_OK) {
        const std::string reason = source_reason(source.reader ? engine_result(error) : source.why, false);
        outcome out = failure(file.path + ": " + reason);
        if (output == gps_output::json && !quiet)
            out.output = path_line(file.path, "{\"error\":" + json_quote(reason) + "}");
        return out;
    }
    outcome out{result::done, quiet ? std::string() : gps_answer(file, answer == 1, output, listing), {}};
    out.matched = answer == 1;
    return out;
}

outcome supported_one(const input &file, bool listing)
{
    const bool yes = exif_supported(file.path.c_str()) == 1;
    if (!yes) {
        // The library answers 0 for a file it cannot open, too.
        if (std::string reason = why_unreadable(file.path); !reason.empty())
            return failure(file.path + ": " + reason);
    }
    const char *answer = yes ? "yes" : "no";
    return outcome{result::done, listing ? file.path + ": " + answer + "\n" : std::string(answer) + "\n", {}};
}

// What every copy of a strip run shares.
struct strip_settings {
    int mode = EXIF_STRIP_ALL;
    bool replace = false; // existing destination files may be replaced
    bool preserve_time = false;
    mode_t umask = 0;
    copy_extras extras;
    // New copies are made durable together at the end; null under --in-place,
    // where each replacement is synced before it takes the original's name.
    velmora::sync_set *later = nullptr;
};

// The library's copy takes JPEG and PNG files, the engine's every format it
// reads.
velmora::io_result recognise_for_copy(velmora::byte_reader &file, bool exact, bool &jpeg, const char *&other)
{
    if (exact)
        return recognise_jpeg_or_png(file, jpeg);
    const char *format = engine_format(file);
    if (format == nullptr)
        return file.read_failure() ? velmora::io_result{velmora::fault::unrecognised, 0}
                                   : file.read_failure();
    jpeg = std::string_view(format) == "jpeg";
    other = !jpeg && std::string_view(format) != "png" ? format : nullptr;
    return {};
}

// Where a copy goes: `write` given the copy's options and its content.
using destination_writer =
    std::function<velmora::io_result(const copy_options &, velmora::copy_writer write)>;

outcome strip_one(opened_input &opened, const std::string &destination, const strip_settings &settings,
                  const destination_writer &put)
{
    const input &source = opened.file;
    velmora::io_result done = opened.why;
    auto &file = opened.reader;
    bool jpeg = false;
    const char *other = nullptr; // the engine's name of a format beside JPEG and PNG
    outcome out;
    if (file && (done = recognise_for_copy(*file, settings.extras.exact, jpeg, other))) {
        struct stat status {};
        const bool named = file->status(status);
        const struct timespec times[2] = {status.st_atim, status.st_mtim};
        const copy_options options{
            (named ? status.st_mode & COPY_PERMISSION_BITS : NEW_FILE_BITS) & ~settings.umask,
            settings.replace, settings.preserve_time && named ? times : nullptr, settings.later};
        out.rotated = copy_rotates(*file, jpeg, settings.mode, settings.extras);
        std::vector<std::string> notes;
        int engine_status = VELMORA_SCRUB_OK;
        const auto write = [&](int fd) {
            velmora_scrub_error error{};
            engine_status = engine_copy(*file, fd, settings.mode, copy_flags(settings.extras), notes, error);
            return engine_result(error);
        };
        done = put(options, write);
        if (!notes.empty())
            out.message = source.path + ": " + notes.front();
        if (engine_status == VELMORA_SCRUB_E_MPF)
            return failure(source.path + ": " + MPF_DAMAGED);
        if (engine_status == VELMORA_SCRUB_E_MALFORMED && other != nullptr)
            return failure(source.path + ": damaged " + other + " data, the copy broke off");
    }
    return done ? out : failure(copy_failure(done, source.path, destination));
}

// -o names a file: a folder there, or a name that ends in a slash, is
// pointed to --output-dir. Empty when the name may be a file.
std::string folder_named_by_output(const std::string &destination)
{
    constexpr char OUTPUT_DIR_HINT[] = "-o names the copy's file, --output-dir DIR a folder for copies";
    struct stat status {};
    if (destination == "-" || destination.empty())
        return {};
    if (::stat(destination.c_str(), &status) == 0)
        return S_ISDIR(status.st_mode) ? destination + ": is a directory; " + OUTPUT_DIR_HINT : std::string();
    if (destination.back() == '/')
        return destination + ": no such directory; " + OUTPUT_DIR_HINT;
    return {};
}

// A copy to the path the user named.
outcome strip_to(opened_input &opened, const std::string &destination, const strip_settings &settings)
{
    if (std::string folder = folder_named_by_output(destination); !folder.empty())
        return failure(std::move(folder));
    return strip_one(opened, destination, settings,
                     [&](const copy_options &options, velmora::copy_writer write) {
                         return write_copy(destination, options, write);
                     });
}

// The source replaced by its copy, where it was found.
outcome strip_over(opened_input &opened, const strip_settings &settings)
{
    const int source = opened.reader ? opened.reader->descriptor() : -1;
    return strip_one(opened, opened.file.path, settings,
                     [&](const copy_options &options, velmora::copy_writer write) {
                         return replace_source(opened.file, source, options, write);
                     });
}

// Gives each input its place below `directory`, as it lay below its
// argument. Two inputs that would meet at one destination: the later fails.
std::function<void(input &)> place_copies(const fs::path &directory)
{
    auto taken = std::make_shared<std::unordered_map<std::string, std::string>>();
    return [directory, taken](input &file) {
        file.destination = (directory / relative_path(file)).lexically_normal().string();
        const auto [first, fresh] = taken->emplace(file.destination, file.path);
        if (!fresh && file.error.empty())
            file.error =
                file.path + ": " + file.destination + " is already the destination of " + first->second;
    };
}

// Says how many copies lost the Orientation that turns them.
void note_rotation(const run_totals &totals, bool quiet, bool dry_run)
{
    if (totals.rotated == 0 || quiet)
        return;
    const bool one = totals.rotated == 1;
    std::fprintf(stderr,
                 "velmora-exif: %zu %s %s display rotated: --mode all %s an Orientation other than 1; "
                 "--mode gps-device keeps it\n",
                 totals.rotated, one ? "copy" : "copies", dry_run ? "would" : "will",
                 dry_run ? "would remove" : "removed");
}

// The run's step that makes the copies written without fsync durable.
std::function<std::string()> sync_copies(velmora::sync_set &later)
{
    return [&later] {
        const velmora::io_result synced = later.sync_all();
        return synced ? std::string()
                      : "cannot make the copies durable: " + std::generic_category().message(synced.error);
    };
}

// A copy into the output folder, at the input's place below it.
outcome strip_below(opened_input &opened, output_tree &out, const strip_settings &settings)
{
    const input &file = opened.file;
    const std::string_view relative = relative_path(file);
    const std::size_t slash = relative.rfind('/');
    std::string problem;
    const folder_ref directory = out.folder_for(
        slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash), problem);
    if (!directory)
        return failure(problem);
    const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    return strip_one(opened, file.destination, settings,
                     [&](const copy_options &options, velmora::copy_writer write) {
                         return write_copy_at(*directory, name, options, write);
                     });
}

// The output folder a dry run's walk leaves out, as a run that writes would.
std::optional<file_id> dry_run_skip(const strip_command &command)
{
    struct stat status {};
    if (command.output_dir.empty() || ::stat(command.output_dir.c_str(), &status) != 0)
        return std::nullopt;
    return id_of(status);
}

int strip_into(const strip_command &command, const strip_settings &settings, run_options options)
{
    std::optional<output_tree> out;
    if (!command.in_place) {
        out.emplace(command.output_dir);
        if (!out->error().empty()) {
            std::fprintf(stderr, "velmora-exif: %s\n", out->error().c_str());
            return EXIT_FAILED;
        }
    }
    sources found(command, command.recursive, out ? std::optional<file_id>(out->id()) : std::nullopt,
                  out ? place_copies(command.output_dir) : std::function<void(input &)>{});
    options.summary = !found.named_alone();
    const auto copy = [&](opened_input &source) {
        return out ? strip_below(source, *out, settings) : strip_over(source, settings);
    };
    // A file zeroed in situ is opened for writing alone: a write lease
    // tells whether anyone else has it open.
    const auto in_situ = [&](const input &file) {
        outcome result;
        const in_situ_settings zeroing{settings.mode, settings.extras.exact, command.force,
                                       settings.preserve_time};
        if (strip_in_situ(file, zeroing, result) != in_situ_result::copy)
            return result;
        opened_input source = open_input(file, found.in);
        return copy(source);
    };
    const accepted kinds = settings.extras.exact ? accepted::jpeg_or_png : accepted::photo;
    const run_totals totals =
        command.in_situ ? run_named(found, options, kinds, in_situ) : run_opened(found, options, kinds, copy);
    note_rotation(totals, command.quiet, false);
    return exit_status(totals);
}

} // namespace

int run_read(const read_command &command)
{
    sources found(command, command.recursive);
    const run_options options{READ_AHEAD_FILES, command.quiet, !found.named_alone(), "read", NOT_A_PHOTO};
    return exit_status(run_opened(found, options, accepted::jpeg_by_work,
                                  [&](opened_input &source) { return read_one(source, command.raw); }));
}

int run_has_gps(const has_gps_command &command)
{
    sources found(command, command.recursive);
    const bool alone = found.named_alone();
    const run_options options{command.jobs, command.quiet, !alone, "checked", NOT_A_PHOTO};
    // As grep -q: the exit status is the answer.
    return match_status(run_opened(found, options, accepted::jpeg_by_work, [&](opened_input &source) {
        return has_gps_one(source, command.output, !alone, command.quiet);
    }));
}

int run_supported(const file_command &command)
{
    sources found(command, false);
    const bool alone = found.named_alone();
    const run_options options{command.jobs, command.quiet, !alone, "checked", ""};
    return exit_status(run_named(found, options, accepted::jpeg_or_png,
                                 [&](const input &file) { return supported_one(file, !alone); }));
}

int run_strip(const strip_command &command)
{
    velmora::sync_set later;
    const strip_settings settings{command.mode,          command.force || command.in_place,
                                  command.preserve_time, current_umask(),
                                  command.extras,        command.in_place ? nullptr : &later};
    if (command.dry_run) {
        sources found(command, command.recursive, dry_run_skip(command));
        const run_options options{command.jobs, command.quiet, !found.named_alone(), "checked",
                                  NOT_JPEG_OR_PNG};
        const run_totals totals = run_named(found, options, accepted::jpeg_or_png, [&](const input &file) {
            return dry_run_one(file, command.mode, command.extras, found.in);
        });
        note_rotation(totals, command.quiet, true);
        return exit_status(totals);
    }
    if (!command.output.empty()) {
        sources found(command, false);
        const run_options options{1, command.quiet, false, "stripped", NOT_JPEG_OR_PNG, sync_copies(later)};
        const run_totals totals =
            run_opened(found, options, command.extras.exact ? accepted::jpeg_or_png : accepted::photo,
                       [&](opened_input &source) { return strip_to(source, command.output, settings); });
        note_rotation(totals, command.quiet, false);
        return exit_status(totals);
    }
    return strip_into(command, settings,
                      {command.jobs, command.quiet, true, "stripped",
                       command.extras.exact ? NOT_JPEG_OR_PNG : NOT_A_PHOTO, sync_copies(later),
                       command.in_situ});
}

} // namespace tool
