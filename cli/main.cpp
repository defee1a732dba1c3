// velmora-exif: the library's job from a shell.
#include "commands/check_command.h"
#include "commands/commands.h"
#include "run/files.h"
#include "run/inputs.h"
#include "run/runner.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int EXIT_USAGE = 2;
constexpr char EXIT_STATUS_HELP[] =
    "Exit status: 0 when every file was handled, 1 when any failed, 2 for bad arguments, 128 + the "
    "signal after an interrupt (SIGINT, SIGTERM, SIGHUP: the files in progress finish, no others "
    "start).";
constexpr char HAS_GPS_STATUS_HELP[] =
    "Exit status, as grep's: 0 when any file has a GPS section, 1 when none has, 2 when a file could "
    "not be checked or for bad arguments, 128 + the signal after an interrupt.";
constexpr char CHECK_STATUS_HELP[] =
    "Exit status: 0 when every file was read in full and none holds anything it lists, 1 when any file "
    "does, 3 when none does but a file could not be read in full (a format it does not read, a block "
    "that does not parse), 2 when a file could not be checked or for bad arguments, 128 + the signal "
    "after an interrupt.";
constexpr char STDIN_HELP[] = "files to work on; - reads standard input";

// The names are also spelled out in to_strip_mode's message and in the help of --mode, so a new
// mode has to be added there too.
const std::map<std::string, int> STRIP_MODES = {
    {"all", EXIF_STRIP_ALL},
    {"gps", EXIF_STRIP_GPS},
    {"gps-device", EXIF_STRIP_GPS_AND_DEVICE},
};

// Turns a mode name into the library's number; the message when it names none.
std::string to_strip_mode(std::string &value)
{
    // CLI11 runs this as a transform: it may rewrite `value`, and an empty return accepts it.
    // "gps" becomes the decimal text of EXIF_STRIP_GPS, which CLI11 then parses into the command's
    // mode.
    const auto found = STRIP_MODES.find(value);
    if (found == STRIP_MODES.end())
        return "unknown mode '" + value + "' (all, gps or gps-device)";
    value = std::to_string(found->second);
    return {};
}

// The message when `value` is no number of jobs.
std::string to_job_count(std::string &value)
{
    unsigned jobs = 0;
    // from_chars succeeds on a leading number and stops there, so "4x" is caught only by `end`
    // falling short of the text's end. An empty text, "-1" and a number too large for unsigned
    // come back as errors, and 0 fails the range test. The number itself is dropped: CLI11
    // converts the text again for the option.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), jobs);
    if (error != std::errc{} || end != value.data() + value.size() || jobs < 1 || jobs > tool::MAX_JOBS)
        return "'" + value + "' is not a number from 1 to " + std::to_string(tool::MAX_JOBS);
    return {};
}

// The part that all commands taking files share. CLI11 keeps references to the fields of
// `command`, so it must outlive the parse. FILE is required, so a parse that succeeds leaves at
// least one name in command.files. A caller may replace the footer or a description afterwards, as
// has-gps and check do.
CLI::App *add_file_command(CLI::App &app, const char *name, const char *about, tool::file_command &command,
                           const char *file_help = "files to work on")
{
    CLI::App *sub = app.add_subcommand(name, about);
    sub->footer(EXIT_STATUS_HELP);
    sub->add_option("FILE", command.files, file_help)->required()->type_name("");
    sub->add_flag("-q,--quiet", command.quiet,
                  "on stderr the failures alone: no progress line, notes or summary");
    return sub;
}

// `what` ends the help sentence of --recursive, so it has to read on from "walk directories,
// taking".
void add_recursive(CLI::App *sub, tool::file_command &command, const char *what)
{
    sub->add_flag("-r,--recursive", command.recursive, std::string("walk directories, taking ") + what);
    sub->add_flag("-L,--follow-symlinks", command.follow_symlinks,
                  "take symbolic links to files met in walks as those files (skipped otherwise)");
}

void add_jobs(CLI::App *sub, tool::file_command &command)
{
    // The default shown in the help is the value command.jobs has at this call, so a different
    // default must be set before it.
    sub->add_option("-j,--jobs", command.jobs,
                    "files to work on at once, 1 to " + std::to_string(tool::MAX_JOBS))
        ->check(CLI::Validator(to_job_count, "", "job count"))
        ->type_name("N")
        ->capture_default_str();
}

void refuse(const std::string &why)
{
    // CLI11's own exception type, so that main's handler for parse errors catches it and a refused
    // combination is reported like a misspelt option, with exit status 2. It never returns, so
    // each check below may rely on those before it.
    throw CLI::ValidationError(why);
}

// Standard input can be read once, and has no name to replace or mirror.
void check_standard_input(const tool::file_command &command, const char *refused_by)
{
    // Only the exact text of STANDARD_INPUT counts. `refused_by` names the option that rules it
    // out, or is null where one use is fine.
    const auto uses =
        std::count(command.files.begin(), command.files.end(), std::string(tool::STANDARD_INPUT));
    if (uses > 1)
        refuse("- (standard input) can be named once");
    if (uses == 1 && refused_by != nullptr)
        refuse(std::string("- (standard input) cannot be used with ") + refused_by + "; use -o DEST");
}

// "-" and the names the system gives standard output.
bool names_standard_output(const std::string &path)
{
    // The text alone is compared and no path is resolved, so another name for the same device does
    // not match.
    return path == "-" || path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1";
}

// Where the copies go must be named by exactly one option, never by position.
void check_strip_form(const tool::strip_command &command)
{
    // An empty DEST or DIR counts as not given. Exactly one destination is wanted; a dry run may
    // do without, but two are refused even there.
    const int destinations =
        (command.output.empty() ? 0 : 1) + (command.output_dir.empty() ? 0 : 1) + (command.in_place ? 1 : 0);
    if (destinations == 0 && !command.dry_run)
        refuse("name where the copies go: -o DEST for one file, --output-dir DIR or --in-place");
    if (destinations > 1)
        refuse("-o, --output-dir and --in-place exclude each other");
    if (!command.output.empty() && (command.files.size() != 1 || command.recursive))
        refuse("-o DEST takes one FILE, without -r; --output-dir DIR takes several");
    if (command.in_situ && !command.in_place)
        refuse("--in-situ works on files in place: add --in-place");
    // The engine's change in situ keeps every orientation record.
    if (command.in_situ && command.extras.drop_orientation)
        refuse("--drop-orientation goes with copies: use --in-place without --in-situ");
    if (command.extras.drop_orientation && command.mode != EXIF_STRIP_ALL)
        refuse("--drop-orientation goes with --mode all; gps and gps-device keep the Orientation anyway");
    // As compressors do: a photo's bytes would only garble the terminal.
    if (names_standard_output(command.output) && !command.dry_run && ::isatty(STDOUT_FILENO) == 1)
        refuse("-o " + command.output +
               ": will not write a photo to a terminal; redirect it (-o - > copy.jpg)");
    // Two destinations were refused above, so the order of these tests does not matter. With -o,
    // or in a dry run without a destination, null is passed and a single - is accepted.
    check_standard_input(command, command.in_place              ? "--in-place"
                                  : !command.output_dir.empty() ? "--output-dir"
                                                                : nullptr);
}

// What the command line gets wrong, as one line in the tool's own style and a
// pointer to the help of the command it concerns.
int usage_error(CLI::App &app, const CLI::ParseError &error, int argc, char **argv)
{
    // Without a filter this returns the commands that were parsed, so it is empty when the mistake
    // came before any command was recognised.
    const std::vector<CLI::App *> chosen = app.get_subcommands();
    std::string message = error.what();
    // CLI11 starts its sentences with a capital ("The following argument..."),
    // which reads oddly after a colon; names such as FILE stay as they are.
    if (message.size() > 1 && std::isupper(static_cast<unsigned char>(message[0])) &&
        std::islower(static_cast<unsigned char>(message[1])))
        message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    // "--output: 1 required DEST missing": an option given without its value.
    constexpr std::string_view ONE_REQUIRED = ": 1 required ";
    constexpr std::string_view MISSING = " missing";
    // For "--output: 1 required DEST missing" the match is at 8 and the message is 33 characters
    // long. The separator takes 13 and the ending 8, so the second substr starts at 21 and takes
    // 4, giving "--output needs a value: DEST".
    const std::size_t required = message.find(ONE_REQUIRED);
    if (required != std::string::npos && message.ends_with(MISSING))
        message = message.substr(0, required) + " needs a value: " +
                  message.substr(required + ONE_REQUIRED.size(),
                                 message.size() - MISSING.size() - required - ONE_REQUIRED.size());
    std::string help = "velmora-exif --help";
    if (!chosen.empty()) {
        message = chosen.front()->get_name() + ": " + message;
        help = "velmora-exif " + chosen.front()->get_name() + " --help";
    } else if (dynamic_cast<const CLI::RequiredError *>(&error) != nullptr) {
        std::string commands;
        // A filter that accepts everything yields the declared commands, parsed or not, so the
        // list in the message follows the add_subcommand calls in main.
        for (const CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; }))
            commands += (commands.empty() ? "" : ", ") + sub->get_name();
        // The user's first word decides the wording: "strp" gives "'strp' is not a command", while
        // "-x" gives "unknown option -x". Emptiness is tested first, because front() must not be
        // called on an empty string; an empty first argument reads as none.
        const std::string first = argc > 1 ? argv[1] : "";
        message = first.empty()          ? "name a command: " + commands
                  : first.front() == '-' ? "unknown option " + first + "; name a command first: " + commands
                                         : "'" + first + "' is not a command; the commands are " + commands;
    }
    std::fprintf(stderr, "velmora-exif: %s\nTry '%s' for more information.\n", message.c_str(), help.c_str());
    return EXIT_USAGE;
}

} // namespace

// Copies are made in buffers the size of a photo. Taken from the heap and
// reused, rather than mapped and unmapped for every file, they cost no page
// faults, and no thread waits while another's unmapping is flushed from
// every core.
constexpr int LARGEST_HEAP_BLOCK = 32 << 20;
// Free memory at the top of the heap goes back to the system only above this. It is twice the
// largest heap block, so that freeing one such buffer does not by itself reach it.
constexpr int HEAP_KEPT = 64 << 20;

namespace {

// A walk holds a descriptor for every folder it is in, so a deep tree needs
// more than the usual soft limit: the hard limit is ours to take.
void raise_descriptor_limit()
{
    struct rlimit limit {};
    // Raising the soft limit up to the hard one needs no privilege. A failure of either call is
    // ignored, and the run goes on with the limit it had.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

// Declares the commands, parses, then runs the one chosen. The options write into command structs
// that are locals here, so these live through both the parse and the run. The first try block
// covers mistakes in the arguments, which end in usage_error; the second covers exceptions that
// leave a running command.
int main(int argc, char **argv)
{
    ::mallopt(M_MMAP_THRESHOLD, LARGEST_HEAP_BLOCK);
    // Done before a command runs, so that the walks start under the raised limit.
    raise_descriptor_limit();
    ::mallopt(M_TRIM_THRESHOLD, HEAP_KEPT);
    CLI::App app{
        "Reads the EXIF facts of photos and videos, lists the positions, places, device names and serial "
        "numbers they hold, and writes copies without them: JPEG, PNG, HEIF/HEIC, AVIF, JPEG XL, WebP, "
        "TIFF/DNG and MP4/MOV/3GP.",
        "velmora-exif"};
    // Exactly one command, which lets the tests after the parse run in any order.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string(exif_version()));

    tool::read_command read;
    CLI::App *read_cmd = add_file_command(
        app, "read",
        "Print the EXIF facts of each file (JPEG, HEIF/HEIC, AVIF, JPEG XL, WebP, TIFF/DNG; of a video what "
        "its boxes tell; not PNG) as one line of JSON, {\"path\":...,\"result\":...}, the result being the "
        "library's report; bytes that are not UTF-8 are written as U+FFFD. datetime is IFD0's DateTime, the "
        "last change of the file, not DateTimeOriginal; coordinates stored otherwise than as unsigned "
        "rationals read as 0.000000, so what must miss no position asks check.",
        read, STDIN_HELP);
    add_recursive(read_cmd, read, "the files of those formats in them");
    read_cmd->add_flag("--raw", read.raw, "print the library's report alone, one line per file");

    tool::has_gps_command has_gps;
    CLI::App *has_gps_cmd = add_file_command(
        app, "has-gps",
        "Tell whether each file's EXIF holds a GPS section (a video: whether its boxes tell a position), "
        "for the formats read takes: yes or no, as PATH: yes with several files.",
        has_gps, STDIN_HELP);
    // Replaces the footer add_file_command set, because here 1 is an answer and not a failure.
    has_gps_cmd->footer(HAS_GPS_STATUS_HELP);
    has_gps_cmd->get_option("--quiet")->description(
        "print nothing on standard output, as grep -q, and on stderr the failures alone: the exit status "
        "answers");
    add_recursive(has_gps_cmd, has_gps, "the files of the formats read takes in them");
    add_jobs(has_gps_cmd, has_gps);
    // The three output flags write the same field, and without one it keeps its initial value.
    // They have to exclude each other, or the last callback to run would silently win.
    CLI::Option *json = has_gps_cmd->add_flag_callback(
        "--json", [&] { has_gps.output = tool::gps_output::json; },
        "print {\"path\":...,\"result\":true|false} lines");
    CLI::Option *names = has_gps_cmd->add_flag_callback(
        "-l,--files-with-gps", [&] { has_gps.output = tool::gps_output::names; },
        "print only the names of the files that have a GPS section, one a line");
    CLI::Option *nul = has_gps_cmd->add_flag_callback(
        "-0,--null", [&] { has_gps.output = tool::gps_output::nul_names; },
        "as -l, each name ended by a NUL byte instead (for xargs -0)");
    // CLI11 records an exclusion on both options, so three calls cover the three pairs.
    json->excludes(names)->excludes(nul);
    names->excludes(nul);

    tool::file_command supported;
    // This command gets no -r, unlike the other commands that take files.
    supported.offers_walk = false;
    CLI::App *supported_cmd = add_file_command(
        app, "supported", "Print yes or no: whether each file starts with the JPEG or PNG signature.",
        supported);

    tool::strip_command strip;
    CLI::App *strip_cmd = add_file_command(
        app, "strip",
        "Write copies without metadata: strip -o DEST FILE, strip --output-dir DIR FILE..., or strip "
        "--in-place FILE.... An existing file is replaced only by --in-place or with --force.",
        strip, "files to copy; - reads standard input (with -o)");
    // A transform and not a check, since the name has to be replaced by its number before CLI11
    // converts it. Without --mode the field keeps its initial value. check_strip_form later
    // compares it with EXIF_STRIP_ALL, so it must hold a library number by then.
    strip_cmd
        ->add_option(
            "--mode", strip.mode,
            "what leaves JPEG files: all their metadata (the default; an Orientation other than 1 stays, "
            "in an EXIF segment that holds only it, unless --exact or --drop-orientation), the GPS "
            "position and places, or those with the camera's make, model, software and serial numbers; "
            "PNG files lose their EXIF and text chunks in every mode")
        ->transform(CLI::Validator(to_strip_mode, "", "strip mode"))
        ->type_name("all|gps|gps-device");
    strip_cmd
        ->add_option("-o,--output", strip.output, "write the one FILE's copy to DEST; - is standard output")
        ->type_name("DEST");
    strip_cmd
        ->add_option("--output-dir", strip.output_dir,
                     "write the copies below DIR as cp -r does: each file by its name, each directory "
                     "under its own name (DIR/card1/..., DIR/card2/...; a directory given as . or "
                     "ending in /. puts its files in DIR itself)")
        ->type_name("DIR");
    // The rules that tie this to the other destinations and to --in-situ are not declared to
    // CLI11. They are in check_strip_form, which runs after the parse, when every option is known
    // whatever its order.
    strip_cmd->add_flag("--in-place", strip.in_place, "replace each file by its copy");
    strip_cmd->add_flag("-f,--force", strip.force, "replace existing files at -o DEST or below --output-dir");
    strip_cmd->add_flag("-P,--preserve-time", strip.preserve_time,
                        "give each copy the access and modification times of its file");
    strip_cmd->add_flag("-n,--dry-run", strip.dry_run,
                        "print what each copy would lose (the places it empties, as check names them), "
                        "and write nothing");
    add_recursive(strip_cmd, strip,
                  "the files of every format it copies in them (JPEG and PNG alone with --exact "
                  "or --dry-run)");
    add_jobs(strip_cmd, strip);
    strip_cmd->add_flag("--exact", strip.extras.exact,
                        "the library's modes alone: EXIF segments of the main image only, byte for byte as "
                        "exif_strip writes them");
    strip_cmd->add_flag(
        "--in-situ", strip.in_situ,
        "with --in-place: write only the bytes that change, where they lie, instead of a copy, so that each "
        "file keeps its inode and its pixels stay where they are on disk; the file is synced before it "
        "counts as stripped. HEIF, AVIF, JPEG XL, WebP, TIFF/DNG files and MP4/MOV/3GP videos take the copy "
        "of --in-place wherever it keeps their length (usual for --mode gps and gps-device in HEIF, TIFF and "
        "videos, and for every mode in videos); a file whose copy would not keep its length is left as it "
        "was, byte for byte, and fails. Videos are changed with a few reads and writes at any size; the "
        "photo formats are still read whole, up to 64 MiB, so a large TIFF costs its read in memory. With "
        "--exact and --mode gps or gps-device, JPEG and PNG files get the library's copy the same way, byte "
        "for byte exif_strip's; without --exact, or where their copy would not keep their length (PNG, "
        "--mode all, no scan), they are copied as by --in-place. A file with other hard links changes under "
        "all its names and needs --force");
    strip_cmd->add_flag("--drop-orientation", strip.extras.drop_orientation,
                        "with --mode all, keep no Orientation either: rotated photos then display turned");

    tool::check_command check;
    CLI::App *check_cmd = add_file_command(
        app, "check",
        "Print one JSON line per file listing every position, place name, device name and serial number "
        "still in it, and where; exit status 1 when any file holds one, 3 when none does but one could not "
        "be read in full, 2 when one cannot be checked.",
        check);
    check_cmd->footer(CHECK_STATUS_HELP);
    add_recursive(check_cmd, check, "every file in them: those of formats it does not read are unverified");
    add_jobs(check_cmd, check);
    // The delimiter splits "jpeg,png" into two values, and both flags may be set together.
    check_cmd
        ->add_option_function<std::vector<std::string>>(
            "--only",
            [&](const std::vector<std::string> &formats) {
                // An exception thrown here leaves through app.parse, so an unknown format ends as
                // a usage error before any file is opened.
                for (const std::string &format : formats) {
                    if (format == "jpeg")
                        check.only_jpeg = true;
                    else if (format == "png")
                        check.only_png = true;
                    else
                        throw CLI::ValidationError("--only", "unknown format '" + format + "' (jpeg, png)");
                }
            },
            "walks take only these formats (jpeg, png) and skip the others, rather than listing them as "
            "unverified")
        ->delimiter(',')
        ->type_name("FORMATS");

    CLI::App *version_cmd = app.add_subcommand("version", "Print the library's version.");
    app.footer(std::string(EXIT_STATUS_HELP) +
               " has-gps: 0 when any file has a GPS section, 1 when none has, 2 for errors. check: 0 when no "
               "file holds anything it lists and all were read in full, 1 when any does, 3 when one could "
               "not be read in "
               "full, 2 for errors.\nRun 'velmora-exif COMMAND "
               "--help' for the options of a command.");

    try {
        app.parse(argc, argv);
        // Kept inside this try block because the checks report by throwing. Only the chosen
        // command is checked: the structs of the others hold nothing but their initial values.
        if (strip_cmd->parsed())
            check_strip_form(strip);
        // Null, because nothing read offers rules out standard input; only naming it twice is
        // refused.
        if (read_cmd->parsed())
            check_standard_input(read, nullptr);
        if (has_gps_cmd->parsed())
            check_standard_input(has_gps, nullptr);
    } catch (const CLI::ParseError &error) {
        // --help and --version
        if (error.get_exit_code() == 0)
            return app.exit(error);
        return usage_error(app, error, argc, argv);
    }

    try {
        if (read_cmd->parsed())
            return tool::run_read(read);
        if (has_gps_cmd->parsed())
            return tool::run_has_gps(has_gps);
        if (supported_cmd->parsed())
            return tool::run_supported(supported);
        if (strip_cmd->parsed())
            return tool::run_strip(strip);
        if (check_cmd->parsed())
            return tool::run_check(check);
        // The one command without a struct or a run function; it falls through to the return of 0.
        if (version_cmd->parsed())
            std::puts(exif_version());
        return 0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "velmora-exif: %s\n", tool::exception_message(error, {}).c_str());
        // Where 1 is an answer, trouble is 2.
        return has_gps_cmd->parsed() || check_cmd->parsed() ? tool::EXIT_TROUBLE : tool::EXIT_FAILED;
    }
}
