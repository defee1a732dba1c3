#include "check_command.h"

#include "scrub/file_check.h"

#include "file_io.h"
#include "run/files.h"
#include "run/inputs.h"
#include "run/json_lines.h"
#include "run/run_inputs.h"
#include "run/runner.h"
#include "run/sources.h"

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

outcome check_one(opened_input &source)
{
    const input &file = source.file;
    const std::string path = json_quote(file.path);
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
    out.matched = !facts->empty();
    return out;
}

} // namespace

int run_check(const file_command &command)
{
    sources found(command, command.recursive);
    return gate_status(
        run_opened(found, {command.jobs, command.quiet, true, "checked", "neither JPEG nor PNG signature"},
                   accepted::jpeg_or_png, check_one));
}

} // namespace tool
