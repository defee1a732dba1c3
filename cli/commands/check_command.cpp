#include "check_command.h"

#include "run/engine.h"
#include "run/files.h"
#include "run/inputs.h"
#include "run/json_lines.h"
#include "run/run_inputs.h"
#include "run/runner.h"
#include "run/sources.h"

#include <algorithm>
#include <string>

namespace tool {
namespace {

std::string facts_json(const std::vector<finding> &facts)
{
    std::string out = "[";
    for (const finding &f : facts) {
        if (out.size() > 1)
            out += ',';
        out += "{\"where\":" + json_quote(f.where) + ",\"what\":\"" + finding_kind_name(f.kind) + "\"}";
    }
    return out + "]";
}

// Kinds that say only that a part was not read, so may hold anything.
bool unread(int kind)
{
    return kind == VELMORA_FINDING_VENDOR || kind == VELMORA_FINDING_UNVERIFIED;
}

// A file of a format the check does not read: never called clean.
outcome unverified_format(const input &file, bool quiet)
{
    constexpr char WHY[] = "a format check does not read: its metadata was not read";
    outcome out{result::done, "{\"path\":" + json_quote(file.path) + ",\"unverified\":\"" + WHY + "\"}\n",
                quiet ? std::string() : file.path + ": " + WHY};
    out.unverified = true;
    return out;
}

outcome check_one(opened_input &source, bool quiet)
{
    const input &file = source.file;
    const std::string path = json_quote(file.path);
    if (!source.reader && source.why.what == velmora::fault::too_large) {
        std::string reason;
        const signature kind = file_signature(file, reason);
        if (kind == signature::none)
            return unverified_format(file, quiet);
    }
    std::vector<finding> facts;
    velmora_scrub_error error{};
    const int status = source.reader ? engine_findings(*source.reader, facts, error) : -1;
    if (status == VELMORA_SCRUB_E_UNRECOGNISED)
        return unverified_format(file, quiet);
    if (status != VELMORA_SCRUB_OK) {
        // The system's reason where there is one, as the other commands give it.
        const std::string why = status == VELMORA_SCRUB_E_MALFORMED
                                    ? "neither a JPEG nor a PNG file that can be walked"
                                : status == VELMORA_SCRUB_E_MPF
                                    ? "an image the multi-picture index names cannot be walked"
                                    : source_reason(source.reader ? engine_result(error) : source.why, true);
        return {result::failed, "{\"path\":" + path + ",\"error\":" + json_quote(why) + "}\n",
                file.path + ": " + why};
    }
    outcome out{result::done, "{\"path\":" + path + ",\"found\":" + facts_json(facts) + "}\n", {}};
    out.matched = std::any_of(facts.begin(), facts.end(), [](const finding &f) { return !unread(f.kind); });
    out.unverified = !out.matched && !facts.empty();
    return out;
}

} // namespace

int run_check(const check_command &command)
{
    sources found(command, command.recursive);
    // A walk takes every file, so that one of a format it cannot read is
    // said, unless the user limits it to the formats it reads.
    const accepted kinds = command.only_jpeg && command.only_png ? accepted::jpeg_or_png
                           : command.only_jpeg                   ? accepted::jpeg
                           : command.only_png                    ? accepted::png
                                                                 : accepted::any;
    return gate_status(
        run_opened(found, {command.jobs, command.quiet, true, "checked", "neither JPEG nor PNG signature"},
                   kinds, [&](opened_input &source) { return check_one(source, command.quiet); }));
}

} // namespace tool
