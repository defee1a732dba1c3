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
    const auto loaded = source.reader ? tool::load_whole(*source.reader) : std::nullopt;
    const auto facts = loaded ? check_bytes(loaded->bytes()) : std::nullopt;
    if (!facts) {
        const char *why = loaded ? "neither a JPEG nor a PNG file that can be walked" : "cannot be read";
        return {tool::result::failed, "{\"path\":" + path + ",\"error\":\"" + why + "\"}\n",
                file.path + ": " + why};
    }
    tool::outcome out{
        tool::result::done, "{\"path\":" + path + ",\"found\":" + facts_json(*facts) + "}\n", {}};
    out.matched = !facts->empty();
    return out;
}

} // namespace

int run_check(const tool::file_command &command)
{
    tool::sources found(command, command.recursive);
    const tool::run_totals totals = tool::run_opened(
        found, {command.jobs, command.quiet, true, "checked", "neither JPEG nor PNG signature"},
        tool::accepted::jpeg_or_png, check_one);
    const int status = tool::exit_status(totals);
    return status == 0 && totals.matched != 0 ? tool::EXIT_FAILED : status;
}

} // namespace privacy
