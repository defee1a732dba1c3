// velmora-exif: the library's job from a shell.
#include "commands.h"
#include "privacy/check_command.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <map>
#include <string>

namespace {

constexpr int EXIT_USAGE = 2;
constexpr char EXIT_STATUS_HELP[] =
    "Exit status: 0 when every file was handled, 1 when any failed, 2 for bad "
    "arguments.";

const std::map<std::string, int> STRIP_MODES = {
    {"all", EXIF_STRIP_ALL},
    {"gps", EXIF_STRIP_GPS},
    {"gps-device", EXIF_STRIP_GPS_AND_DEVICE},
};

// Turns a mode name into the library's number; the message when it names none.
std::string to_strip_mode(std::string &value)
{
    const auto found = STRIP_MODES.find(value);
    if (found == STRIP_MODES.end())
        return "unknown mode '" + value + "' (all, gps or gps-device)";
    value = std::to_string(found->second);
    return {};
}

CLI::App *add_file_command(CLI::App &app, const char *name, const char *about, tool::file_command &command)
{
    CLI::App *sub = app.add_subcommand(name, about);
    sub->footer(EXIT_STATUS_HELP);
    sub->add_option("FILE", command.files, "files to work on")->required()->type_name("");
    sub->add_flag("-q,--quiet", command.quiet, "no progress line and no summary on stderr");
    return sub;
}

void add_recursive(CLI::App *sub, tool::file_command &command, const char *what)
{
    sub->add_flag("-r,--recursive", command.recursive, std::string("walk directories, taking ") + what);
    sub->add_flag("-L,--follow-symlinks", command.follow_symlinks,
                  "take symbolic links to files met in walks as those files (skipped otherwise)");
}

void add_jobs(CLI::App *sub, tool::file_command &command)
{
    sub->add_option("-j,--jobs", command.jobs, "files to work on at once")
        ->check(CLI::Range(1u, tool::MAX_JOBS))
        ->capture_default_str();
}

// The two forms of strip cannot be told apart by the parser alone.
void check_strip_form(const tool::strip_command &command)
{
    const bool many = command.in_place || !command.output_dir.empty();
    if (!many && command.files.size() != 2)
        throw CLI::ValidationError("strip",
                                   "takes SOURCE and DESTINATION, or --in-place or --output-dir DIR with "
                                   "the files");
    if (!many && command.recursive)
        throw CLI::ValidationError("strip", "-r needs --in-place or --output-dir");
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Reads the EXIF facts of JPEG files and writes copies of JPEG and PNG files without their "
                 "metadata.",
                 "velmora-exif"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string(exif_version()));

    tool::file_command read;
    CLI::App *read_cmd = add_file_command(
        app, "read",
        "Print the EXIF facts of each JPEG file as one line of JSON; with several files, JSON Lines "
        "{\"path\":...,\"result\":...}.",
        read);
    add_recursive(read_cmd, read, "the JPEG files in them");

    tool::file_command has_gps;
    CLI::App *has_gps_cmd = add_file_command(
        app, "has-gps", "Print yes or no: whether each JPEG file holds a GPS position.", has_gps);
    add_recursive(has_gps_cmd, has_gps, "the JPEG files in them");
    add_jobs(has_gps_cmd, has_gps);

    tool::file_command supported;
    CLI::App *supported_cmd = add_file_command(
        app, "supported", "Print yes or no: whether each file starts with the JPEG or PNG signature.",
        supported);

    tool::strip_command strip;
    CLI::App *strip_cmd =
        add_file_command(app, "strip",
                         "Write copies without metadata: strip SOURCE DESTINATION, or strip "
                         "--in-place FILE..., or strip --output-dir DIR FILE...",
                         strip);
    strip_cmd
        ->add_option(
            "--mode", strip.mode,
            "what leaves JPEG files: all their EXIF data (the default), the GPS position, or the GPS "
            "position with the camera's make, model and software; PNG files lose their EXIF and text "
            "chunks in every mode")
        ->transform(CLI::Validator(to_strip_mode, "", "strip mode"))
        ->type_name("all|gps|gps-device");
    CLI::Option *in_place =
        strip_cmd->add_flag("--in-place", strip.in_place, "replace each file by its copy");
    strip_cmd
        ->add_option("--output-dir", strip.output_dir,
                     "write the copies below DIR, as they lie below their "
                     "arguments")
        ->type_name("DIR")
        ->excludes(in_place);
    add_recursive(strip_cmd, strip, "the JPEG and PNG files in them");
    add_jobs(strip_cmd, strip);
    strip_cmd->add_flag("--exact", strip.extras.exact,
                        "the library's modes alone: EXIF segments of the main image only, byte for byte as "
                        "exif_strip writes them");
    strip_cmd->add_flag("--drop-orientation", strip.extras.drop_orientation,
                        "under --mode all, keep no Orientation either");

    tool::file_command check;
    CLI::App *check_cmd = add_file_command(
        app, "check",
        "Print one JSON line per file listing every position, place name, device name and serial number "
        "still in it, and where; exit status 1 when any file holds one.",
        check);
    add_recursive(check_cmd, check, "the JPEG and PNG files in them");
    add_jobs(check_cmd, check);

    CLI::App *version_cmd = app.add_subcommand("version", "Print the library's version.");
    app.footer(std::string(EXIT_STATUS_HELP) +
               "\nRun 'velmora-exif COMMAND --help' for the options of a command.");

    try {
        app.parse(argc, argv);
        if (strip_cmd->parsed())
            check_strip_form(strip);
    } catch (const CLI::ParseError &error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : EXIT_USAGE;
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
            return privacy::run_check(check);
        if (version_cmd->parsed())
            std::puts(exif_version());
        return 0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "velmora-exif: %s\n", error.what());
        return 1;
    }
}
