#include "check_command.h"

#include "scrub/file_check.h"

#include "file_io.h"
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

using privacy::fact;
using privacy::fact_list;

std::string facts_json(const fact_list &facts)
{
    std::string out = "[";
    for (const fact &f : facts) {
        if (out.size() > 1)
            out += ',';
        out += "{\"where\":" + json_quote(f.where) + ",\"what\":\"" + privacy::fact_kind_name(f.what) + "\"}";
    }
    return out + "]";
}

// Kinds that say only that a part was not read, so may hold anything.
bool unread(privacy::fact_kind what)
{
    return what == privacy::fact_kind::vendor || what == privacy::fact_kind::unchecked;
}

// A file of a format the check does not read: never called clean.
outcome unverified_format(const input &file, bool quiet)
{
    constexpr char WHY[] = "not a JPEG or PNG file: its metadata was not read";
    outcome out{result::done, "{\"path\":" + json_quote(file.path) + ",\"unverified\":\"" + WHY + "\"}\n",
                quiet ? std::string() : file.path + ": " + WHY};
    out.unverified = true;
    return out;
}

outcome check_one(opened_input &source, bool quiet)
{
    const input &file = source.file;
    const std::string path = json_quote(file.path);
    if (source.reader) {
        const auto head = velmora::read_signature_bytes(*source.reader);
        if (head && !velmora::has_jpeg_signature(*head) && !velmora::has_png_signature(*head))
            return unverified_format(file, quiet);
    }
    if (!source.reader && source.why.what == velmora::fault::too_large) {
        std::string reason;
        const signature kind = file_signature(file, reason);
        if (kind == signature::none)
            return unverified_format(file, quiet);
    }
    const auto loaded = source.reader ? load_whole(*source.reader) : std::nullopt;
    const auto facts = loaded ? privacy::check_bytes(loaded->bytes()) : std::nullopt;
    if (!facts) {
        // The system's reason where there is one, as the other commands give it.
        const std::string why = loaded          ? "neither a JPEG nor a PNG file that can be walked"
                                : source.reader ? source_reason(source.reader->read_failure(), true)
                                                : source_reason(source.why, true);
        return {result::failed, "{\"path\":" + path + ",\"error\":" + json_quote(why) + "}\n",
                file.path + ": " + why};
    }
    outcome out{result::done, "{\"path\":" + path + ",\"found\":" + facts_json(*facts) + "}\n", {}};
    out.matched = std::any_of(facts->begin(), facts->end(), [](const fact &f) { return !unread(f.what); });
    out.unverified = !out.matched && !facts->empty();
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
