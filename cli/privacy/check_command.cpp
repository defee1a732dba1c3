/*
 * Reports what each JPEG or PNG file still holds, as one JSON line per file. run_check gives the
 * sources to the shared runner with check_one as the work for each opened file, and gate_status
 * turns the run's result into the exit status. A file that cannot be loaded or walked yields an
 * error line and a message.
 */
#include "check_command.h"

#include "scrub/file_check.h"

#include "file_io.h"
#include "files.h"
#include "inputs.h"
#include "json_lines.h"
#include "run_inputs.h"
#include "runner.h"
#include "sources.h"

#include <string>

namespace privacy {
namespace {

std::string facts_json(const fact_list &facts)
{
    std::string out = "[";
    for (const fact &f : facts) {
        // Longer than the opening bracket means an object came before. No facts give "[]".
        if (out.size() > 1)
            out += ',';
        out += "{\"where\":" + tool::json_quote(f.where) + ",\"what\":\"" + fact_kind_name(f.what) + "\"}";
    }
    return out + "]";
}

tool::outcome check_one(tool::opened_input &source)
{
    const tool::input &file = source.file;
    const std::string path = tool::json_quote(file.path);
    // The reader is null when opening failed. Each step passes the absence on, and `why` below
    // finds the step that failed.
    const auto loaded = source.reader ? tool::load_whole(*source.reader) : std::nullopt;
    const auto facts = loaded ? check_bytes(loaded->bytes()) : std::nullopt;
    if (!facts) {
        // The system's reason where there is one, as the other commands give it.
        const std::string why = loaded          ? "neither a JPEG nor a PNG file that can be walked"
                                : source.reader ? tool::source_reason(source.reader->read_failure(), true)
                                                : tool::source_reason(source.why, true);
        return {tool::result::failed, "{\"path\":" + path + ",\"error\":" + tool::json_quote(why) + "}\n",
                file.path + ": " + why};
    }
    tool::outcome out{
        tool::result::done, "{\"path\":" + path + ",\"found\":" + facts_json(*facts) + "}\n", {}};
    // Set only by a file that holds something; one with an empty list is done but not matched.
    out.matched = !facts->empty();
    return out;
}

} // namespace

int run_check(const tool::file_command &command)
{
    tool::sources found(command, command.recursive);
    return tool::gate_status(tool::run_opened(
        found, {command.jobs, command.quiet, true, "checked", "neither JPEG nor PNG signature"},
        tool::accepted::jpeg_or_png, check_one));
}

} // namespace privacy
