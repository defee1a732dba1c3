/*
 * Turns parsed commands into runs over many files and into an exit status. A run first gathers its
 * inputs, then hands run_inputs a small worker that deals with one input by index and returns an
 * outcome; the totals that come back decide the exit status. Workers share the gathered inputs,
 * the bytes of standard input and the strip settings, which are complete before the run starts and
 * only read during it. Stripping has three routes: a dry run that writes nothing, a single named
 * output, and strip_into for replacement in place or an output directory.
 */
#include "commands.h"

#include "dry_run.h"
#include "exif.h"
#include "facts.h"
#include "files.h"
#include "gps_probe.h"
#include "inputs.h"
#include "json.h"
#include "json_lines.h"
#include "runner.h"
#include "sources.h"
#include "strip.h"
#include "strip_in_situ.h"

#include <algorithm>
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

// Pairs with the png_accepted argument of run_inputs: reading and the GPS check pass false and
// give this text, strip runs pass true and give the next one.
constexpr char NOT_JPEG[] = "no JPEG signature";
constexpr char NOT_JPEG_OR_PNG[] = "neither JPEG nor PNG signature";

// Beside the permission bits, copies keep nothing of the source's mode.
constexpr mode_t COPY_PERMISSION_BITS = 0777;
// A copy of standard input is a new file as a shell's redirection makes it.
constexpr mode_t NEW_FILE_BITS = 0666;

// A command's inputs, and the bytes of standard input when "-" is one.
struct sources {
    std::vector<input> inputs;
    standard_input in;
};

// `skip` goes to collect_inputs: strip runs pass their output directory, the other callers an
// empty path.
sources gather(const file_command &command, bool recursive, const fs::path &skip)
{
    sources found{collect_inputs(command.files, recursive, command.follow_symlinks, skip), {}};
    // A flag and not a count, so standard input is read once even when it is named twice; a second
    // read would find the stream at its end.
    const bool reads_stdin = std::any_of(found.inputs.begin(), found.inputs.end(),
                                         [](const input &file) { return file.standard_input; });
    if (reads_stdin)
        found.in = read_standard_input();
    return found;
}

// One file named alone gets the bare answer and no summary.
bool named_alone(const file_command &command, const std::vector<input> &inputs)
{
    // All three tests are needed: a directory argument that holds a single photo also gives one
    // file and one input, but that input was walked, so it gets the listing form.
    return command.files.size() == 1 && inputs.size() == 1 && !inputs.front().walked;
}

// Files whose first bytes are read at once while one report is made, so
// that a cold disk has that many reads in flight.
constexpr unsigned READ_AHEAD_FILES = 16;

// exif_read answers in one buffer that its next call overwrites: the calls
// are serialised and the text copied before the next may start. The file's
// first window, which usually holds its whole EXIF segment, is read before
// the turn comes.
std::string read_report(velmora::byte_reader &file)
{
    velmora::read_signature_bytes(file);
    static std::mutex lock;
    // The mutex is a function-local static, so one lock serves all threads of the process.
    const std::lock_guard<std::mutex> held(lock);
    // The returned string is built before `held` is destroyed, so the text is already the caller's
    // own when the next thread gets its turn.
    return velmora::read_exif_report(file);
}

// The output stays empty; a caller that must also print something on failure fills it in
// afterwards.
outcome failure(std::string message)
{
    return outcome{result::failed, {}, std::move(message)};
}

// The source opened as the library opens it, and a JPEG file: nothing, and
// the reason in `reason`, otherwise.
std::optional<velmora::byte_reader> open_jpeg(const input &file, const standard_input &in,
                                              std::string &reason)
{
    // Collects the cause from whichever step fails: opening, reading the first bytes or checking
    // the signature. The three meet at the one source_reason call below.
    velmora::io_result why;
    auto reader = open_source(file, in, why);
    if (reader) {
        const auto head = velmora::read_signature_bytes(*reader);
        if (!head)
            why = reader->read_failure();
        else if (!velmora::has_jpeg_signature(*head))
            why = {velmora::fault::unrecognised, 0};
        else
            return reader;
    }
    reason = source_reason(why, false);
    return std::nullopt;
}

// The umask, which copies narrow the source's permission bits by, as cp does.
mode_t current_umask()
{
    // The umask can only be read by setting it, so it is 0 for a moment for the whole process.
    // Call this before worker threads start, or a file created in between would get wider
    // permissions than the user allows.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// A report is printed even on failure: the output then carries the library's JSON error text,
// while the message gives the reason in words. An empty `reason` is what marks success.
outcome read_one(const input &file, const standard_input &in, bool raw)
{
    std::string reason;
    std::string report;
    velmora::io_result why;
    auto reader = open_source(file, in, why);
    if (!reader) {
        report = velmora::JSON_ERROR_CANNOT_OPEN;
        reason = source_reason(why, false);
    } else {
        report = read_report(*reader);
        // The library reports errors as fixed JSON texts, so the outcome is told by comparing the
        // report with them. This has to come before valid_utf8 and path_line, which produce the
        // text that is printed.
        if (report == velmora::JSON_ERROR_NOT_JPEG)
            reason = source_reason({velmora::fault::unrecognised, 0}, false);
        else if (report == velmora::JSON_ERROR_CANNOT_OPEN)
            reason = source_reason(reader->read_failure(), false);
        else if (report == velmora::JSON_ERROR_INVALID_EXIF)
            reason = "invalid EXIF data";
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

// For a.jpg with GPS, the plain answer is "a.jpg: yes" in a listing and "yes" for a file named
// alone. The two name forms print nothing for a no, so their output is just the list of matches.
std::string gps_answer(const input &file, bool yes, gps_output output, bool listing)
{
    switch (output) {
    case gps_output::json:
        return path_line(file.path, yes ? "true" : "false");
    case gps_output::names:
        return yes ? file.path + "\n" : std::string();
    case gps_output::nul_names:
        // The terminator is built by count, since appending the literal "\0" would add an empty
        // string.
        return yes ? file.path + std::string(1, '\0') : std::string();
    case gps_output::answer:
        break;
    }
    const char *answer = yes ? "yes" : "no";
    return listing ? file.path + ": " + answer + "\n" : std::string(answer) + "\n";
}

outcome has_gps_one(const input &file, const standard_input &in, gps_output output, bool listing)
{
    std::string reason;
    auto reader = open_jpeg(file, in, reason);
    // -1 stands for a file that could not be opened as a JPEG, so one test below covers both
    // failures. Whether `reader` is set then tells them apart: without it, open_jpeg has already
    // filled `reason`.
    const int answer = reader ? velmora::jpeg_has_gps(*reader) : -1;
    if (answer < 0) {
        if (reader)
            reason = source_reason(reader->read_failure(), false);
        outcome out = failure(file.path + ": " + reason);
        // The JSON form keeps a line for the failed file too, with an error object in place of
        // true or false.
        if (output == gps_output::json)
            out.output = path_line(file.path, "{\"error\":" + json_quote(reason) + "}");
        return out;
    }
    outcome out{result::done, gps_answer(file, answer == 1, output, listing), {}};
    // A no is still a finished check; the yes travels apart from the state, for match_status to
    // turn into the exit status.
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
    privacy::strip_extras extras;
    // New copies are made durable together at the end; null under --in-place,
    // where each replacement is synced before it takes the original's name.
    velmora::sync_set *later = nullptr;
};

// `done` holds the result of the latest step, so the last line can report whichever one failed. On
// failure `out` is dropped with its rotation flag and note, and a copy that was not made is not
// counted as rotated.
outcome strip_one(const input &source, const std::string &destination, const strip_settings &settings,
                  const standard_input &in)
{
    velmora::io_result done;
    auto file = open_source(source, in, done);
    velmora::container kind{};
    outcome out;
    // Recognition runs only if the file opened; otherwise `done` keeps the reason from
    // open_source.
    if (file && (done = velmora::recognise_container(*file, kind))) {
        struct stat status {};
        const bool named = file->status(status);
        const struct timespec times[2] = {status.st_atim, status.st_mtim};
        // With a umask of 022, a source of mode 0664 gives a copy of 0644, and a source without a
        // status gives 0666 narrowed to 0644. Without a status `times` holds only zeros, so it is
        // not passed on.
        const copy_options options{
            (named ? status.st_mode & COPY_PERMISSION_BITS : NEW_FILE_BITS) & ~settings.umask,
            settings.replace, settings.preserve_time && named ? times : nullptr, settings.later};
        out.rotated = copy_rotates(*file, kind, settings.mode, settings.extras);
        std::vector<std::string> notes;
        const auto write = [&](int fd) {
            return privacy::write_private_copy(*file, kind, settings.mode, settings.extras, fd, notes);
        };
        done = write_copy(destination, options, write);
        // Only the first note is shown, and the copy still counts as made.
        if (!notes.empty())
            out.message = source.path + ": " + notes.front();
    }
    return done ? out : failure(copy_failure(done, source.path, destination));
}

// Runs `work` over the inputs; walked files without an accepted signature are
// skipped, arguments that cannot be used and files that cannot be read fail.
run_totals run_inputs(const std::vector<input> &inputs, const run_options &options, bool png_accepted,
                      const std::function<outcome(std::size_t)> &work)
{
    // The order matters: an input that already has an error is reported before its file is
    // touched, and a link is skipped before its signature would be read. Files named as arguments
    // bypass the signature test, so the worker itself reports a wrong type as a failure.
    const auto each = [&](std::size_t index) {
        const input &file = inputs[index];
        if (!file.error.empty())
            return failure(file.error);
        if (file.link)
            return outcome{result::skipped_link, {}, {}};
        if (file.walked) {
            std::string reason;
            const signature found = file_signature(file.path, reason);
            if (found == signature::unreadable)
                return failure(file.path + ": " + reason);
            if (found != signature::jpeg && !(png_accepted && found == signature::png))
                return outcome{result::skipped, {}, {}};
        }
        return work(index);
    };
    return run_each(inputs.size(), each, options);
}

// Where --output-dir puts each input, below `directory` as it lay below its
// argument. Two inputs that would meet at one destination: the later fails.
std::vector<std::string> output_paths(std::vector<input> &inputs, const fs::path &directory)
{
    // Runs parallel to `inputs`: a path is added even for an input that fails, so that index i
    // means the same file in both.
    std::vector<std::string> paths;
    std::map<std::string, std::string> taken;
    for (input &file : inputs) {
        // Normalising is purely textual and makes out/./a.jpg and out/a.jpg the same key, so the
        // collision is noticed.
        paths.push_back((directory / file.relative).lexically_normal().string());
        // emplace leaves an existing entry alone, so the first input keeps the destination. If
        // x/a.jpg and y/a.jpg both map to out/a.jpg, the second gets the error, unless it already
        // had one, which is kept.
        const auto [first, fresh] = taken.emplace(paths.back(), file.path);
        if (!fresh && file.error.empty())
            file.error = file.path + ": " + paths.back() + " is already the destination of " + first->second;
    }
    return paths;
}

// Returns an empty string on success, otherwise the message for the failed file.
std::string make_parent_directories(const std::string &path)
{
    const fs::path parent = fs::path(path).parent_path();
    std::error_code error;
    // create_directories returns false for a directory that already exists, so is_directory has
    // the last word. That also covers another thread creating the same parent first.
    if (parent.empty() || fs::create_directories(parent, error) || fs::is_directory(parent))
        return {};
    return parent.string() + ": cannot create directory: " + error.message();
}

// Says how many copies lost the Orientation that turns them.
void note_rotation(const run_totals &totals, bool quiet, bool dry_run)
{
    if (totals.rotated == 0 || quiet)
        return;
    std::fprintf(stderr,
                 "velmora-exif: %zu %s display rotated: --mode all %s an Orientation other than 1; "
                 "--mode gps-device keeps it\n",
                 totals.rotated, dry_run ? "copies would" : "copies will",
                 dry_run ? "would remove" : "removed");
}

// The run's step that makes the copies written without fsync durable.
std::function<std::string()> sync_copies(velmora::sync_set &later)
{
    // The set is captured by reference, so it must outlive the run that calls this step; run_strip
    // owns it for that long.
    return [&later] {
        const velmora::io_result synced = later.sync_all();
        return synced ? std::string()
                      : "cannot make the copies durable: " + std::generic_category().message(synced.error);
    };
}

// Takes `options` by value because the summary flag can be settled only once the inputs are
// gathered.
int strip_into(const strip_command &command, const strip_settings &settings, run_options options)
{
    const fs::path directory = command.output_dir;
    if (!command.in_place) {
        std::error_code error;
        fs::create_directories(directory, error);
        if (!fs::is_directory(directory)) {
            std::fprintf(stderr, "velmora-exif: %s: cannot create directory: %s\n",
                         command.output_dir.c_str(), error ? error.message().c_str() : "not a directory");
            return EXIT_FAILED;
        }
    }
    sources found = gather(command, command.recursive, directory);
    options.summary = !named_alone(command, found.inputs);
    // Must come before the run: output_paths writes collision errors into the inputs, which
    // run_inputs then checks. In place there is no list, and each file is its own destination.
    const std::vector<std::string> destinations =
        command.in_place ? std::vector<std::string>{} : output_paths(found.inputs, directory);
    const run_totals totals = run_inputs(found.inputs, options, true, [&](std::size_t i) {
        const std::string &destination = command.in_place ? found.inputs[i].path : destinations[i];
        if (std::string problem = make_parent_directories(destination); !problem.empty())
            return failure(problem);
        if (command.in_situ) {
            outcome out;
            const in_situ_settings in_situ{settings.mode, command.force, settings.preserve_time};
            // The result `copy` means that the file still needs the ordinary route, so control
            // falls through to strip_one; with any other result `out` is already the answer.
            if (strip_in_situ(destination, in_situ, out) != in_situ_result::copy)
                return out;
        }
        return strip_one(found.inputs[i], destination, settings, found.in);
    });
    note_rotation(totals, command.quiet, false);
    return exit_status(totals);
}

} // namespace

int run_read(const read_command &command)
{
    const sources found = gather(command, command.recursive, {});
    // The number of files in flight is fixed here and not taken from the jobs option, since the
    // reports are made one at a time anyway.
    const run_options options{READ_AHEAD_FILES, command.quiet, !named_alone(command, found.inputs), "read",
                              NOT_JPEG};
    return exit_status(run_inputs(found.inputs, options, false, [&](std::size_t i) {
        return read_one(found.inputs[i], found.in, command.raw);
    }));
}

int run_has_gps(const has_gps_command &command)
{
    const sources found = gather(command, command.recursive, {});
    const bool alone = named_alone(command, found.inputs);
    const run_options options{command.jobs, command.quiet, !alone, "checked", NOT_JPEG};
    return match_status(run_inputs(found.inputs, options, false, [&](std::size_t i) {
        return has_gps_one(found.inputs[i], found.in, command.output, !alone);
    }));
}

int run_supported(const file_command &command)
{
    // Collects without walking or following links, and goes around gather because supported_one
    // works on paths and has no use for the bytes of standard input.
    const std::vector<input> inputs = collect_inputs(command.files, false, false, {});
    const bool alone = named_alone(command, inputs);
    const run_options options{command.jobs, command.quiet, !alone, "checked", ""};
    return exit_status(
        run_inputs(inputs, options, true, [&](std::size_t i) { return supported_one(inputs[i], !alone); }));
}

int run_strip(const strip_command &command)
{
    // Declared here so that it outlives both the workers that are handed it and the final sync
    // step.
    velmora::sync_set later;
    // In place the destination is the source and exists already, so replacing is allowed even
    // without force.
    const strip_settings settings{command.mode,          command.force || command.in_place,
                                  command.preserve_time, current_umask(),
                                  command.extras,        command.in_place ? nullptr : &later};
    // Comes before the routes that write, so a dry run creates no directory and no copy, whatever
    // destination was given.
    if (command.dry_run) {
        const sources found = gather(command, command.recursive, command.output_dir);
        const run_options options{command.jobs, command.quiet, !named_alone(command, found.inputs), "checked",
                                  NOT_JPEG_OR_PNG};
        const run_totals totals = run_inputs(found.inputs, options, true, [&](std::size_t i) {
            return dry_run_one(found.inputs[i], command.mode, command.extras, found.in);
        });
        note_rotation(totals, command.quiet, true);
        return exit_status(totals);
    }
    if (!command.output.empty()) {
        const sources found = gather(command, false, {});
        // One job and no summary, as there is a single destination. The worker ignores its index
        // and copies the first input, so this route relies on there being just one.
        const run_options options{1, command.quiet, false, "stripped", NOT_JPEG_OR_PNG, sync_copies(later)};
        const run_totals totals = run_inputs(found.inputs, options, true, [&](std::size_t) {
            return strip_one(found.inputs.front(), command.output, settings, found.in);
        });
        note_rotation(totals, command.quiet, false);
        return exit_status(totals);
    }
    // The summary flag given here is provisional; strip_into sets it again.
    return strip_into(command, settings,
                      {command.jobs, command.quiet, true, "stripped", NOT_JPEG_OR_PNG, sync_copies(later),
                       command.in_situ});
}

} // namespace tool
