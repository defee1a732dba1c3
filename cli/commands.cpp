#include "commands.h"

#include "files.h"
#include "inputs.h"
#include "runner.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace tool {
namespace {

constexpr std::string_view ERROR_PREFIX = "{\"error\":\"";
constexpr std::string_view ERROR_SUFFIX = "\"}";
constexpr std::string_view CANNOT_OPEN = "cannot open file";
constexpr char NOT_JPEG[] = "no JPEG signature";
constexpr char NOT_JPEG_OR_PNG[] = "neither JPEG nor PNG signature";

// The well-formed UTF-8 sequences, by lead byte.
struct utf8_lead {
    unsigned char first, last;
    std::size_t length;
    unsigned char second_low, second_high;
};
constexpr utf8_lead UTF8_LEADS[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};
constexpr unsigned char CONTINUATION_MASK = 0xC0;
constexpr unsigned char CONTINUATION_BITS = 0x80;
constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char FIRST_NON_ASCII = 0x80;

// The length of the well-formed UTF-8 sequence at `at`, or 0.
std::size_t utf8_length(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    for (const utf8_lead &lead : UTF8_LEADS) {
        if (byte(0) < lead.first || byte(0) > lead.last)
            continue;
        if (text.size() - at < lead.length || byte(1) < lead.second_low || byte(1) > lead.second_high)
            return 0;
        for (std::size_t i = 2; i < lead.length; ++i) {
            if ((byte(i) & CONTINUATION_MASK) != CONTINUATION_BITS)
                return 0;
        }
        return lead.length;
    }
    return 0;
}

// `text` as a JSON string. Paths are bytes: what is not UTF-8 becomes U+FFFD,
// so that every line stays valid JSON.
std::string json_quote(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= FIRST_NON_ASCII) {
            const std::size_t length = utf8_length(text, at);
            out += length == 0 ? std::string_view("\\ufffd") : text.substr(at, length);
            at += length == 0 ? 1 : length;
            continue;
        }
        ++at;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < FIRST_PRINTABLE) {
                char escape[sizeof "\\u0000"];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// exif_read answers in one buffer that its next call overwrites: the calls
// are serialised and the text copied before the next may start.
std::string read_report(const std::string &path)
{
    static std::mutex lock;
    const std::lock_guard<std::mutex> held(lock);
    return exif_read(path.c_str());
}

outcome failure(std::string message)
{
    return outcome{result::failed, {}, std::move(message)};
}

std::string reason_or(std::string reason, const char *otherwise)
{
    return reason.empty() ? otherwise : reason;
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
    const std::string report = read_report(file.path);
    outcome out;
    out.output =
        listing ? "{\"path\":" + json_quote(file.path) + ",\"result\":" + report + "}\n" : report + "\n";
    const std::string_view text = report;
    if (text.starts_with(ERROR_PREFIX) && text.ends_with(ERROR_SUFFIX) &&
        text.size() >= ERROR_PREFIX.size() + ERROR_SUFFIX.size()) {
        std::string reason(
            text.substr(ERROR_PREFIX.size(), text.size() - ERROR_PREFIX.size() - ERROR_SUFFIX.size()));
        if (reason == CANNOT_OPEN)
            reason = reason_or(why_unusable(file.path, false), CANNOT_OPEN.data());
        out.state = result::failed;
        out.message = file.path + ": " + reason;
    }
    return out;
}

outcome has_gps_one(const input &file, bool listing)
{
    const int answer = exif_has_gps(file.path.c_str());
    if (answer < 0)
        return failure(file.path + ": " + reason_or(why_unusable(file.path, false), "cannot be loaded"));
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

outcome strip_one(const std::string &source, const std::string &destination, int mode)
{
    const std::string message = write_replacing(destination, [&](const std::string &target) -> std::string {
        if (exif_strip(source.c_str(), target.c_str(), mode) == 0)
            return {};
        return source + ": " + reason_or(why_unusable(source, true), "damaged JPEG data, the copy broke off");
    });
    return message.empty() ? outcome{} : failure(message);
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
    const std::vector<input> inputs = collect_inputs(command.files, command.recursive, {});
    const bool listing = lists_files(command, inputs);
    return run_inputs(inputs, {1, command.quiet, "read", NOT_JPEG}, false,
                      [&](std::size_t i) { return read_one(inputs[i], listing); });
}

int run_has_gps(const file_command &command)
{
    const std::vector<input> inputs = collect_inputs(command.files, command.recursive, {});
    const bool listing = lists_files(command, inputs);
    return run_inputs(inputs, {command.jobs, command.quiet, "checked", NOT_JPEG}, false,
                      [&](std::size_t i) { return has_gps_one(inputs[i], listing); });
}

int run_supported(const file_command &command)
{
    const std::vector<input> inputs = collect_inputs(command.files, false, {});
    const bool listing = lists_files(command, inputs);
    return run_inputs(inputs, {command.jobs, command.quiet, "checked", ""}, true,
                      [&](std::size_t i) { return supported_one(inputs[i], listing); });
}

int run_strip(const strip_command &command)
{
    const run_options options{command.jobs, command.quiet, "stripped", NOT_JPEG_OR_PNG};
    if (!command.in_place && command.output_dir.empty()) {
        const std::vector<input> source = collect_inputs({command.files.at(0)}, false, {});
        const std::string &destination = command.files.at(1);
        return run_inputs(source, options, true, [&](std::size_t) {
            return strip_one(source.front().path, destination, command.mode);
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
    std::vector<input> inputs = collect_inputs(command.files, command.recursive, directory);
    const std::vector<std::string> destinations =
        command.in_place ? std::vector<std::string>{} : output_paths(inputs, directory);
    return run_inputs(inputs, options, true, [&](std::size_t i) {
        const std::string &destination = command.in_place ? inputs[i].path : destinations[i];
        if (std::string problem = make_parent_directories(destination); !problem.empty())
            return failure(problem);
        return strip_one(inputs[i].path, destination, command.mode);
    });
}

} // namespace tool
