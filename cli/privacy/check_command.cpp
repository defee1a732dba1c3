#include "check_command.h"

#include "file_check.h"

#include "file_io.h"
#include "files.h"
#include "inputs.h"
#include "json_lines.h"
#include "runner.h"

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

tool::outcome check_one(const tool::input &file)
{
    const std::string path = tool::json_quote(file.path);
    const auto loaded = velmora::read_file(file.path.c_str());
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
    const std::vector<tool::input> inputs =
        tool::collect_inputs(command.files, command.recursive, command.follow_symlinks, {});
    const auto each = [&](std::size_t index) {
        const tool::input &file = inputs[index];
        if (!file.error.empty())
            return tool::outcome{tool::result::failed, {}, file.error};
        if (file.link)
            return tool::outcome{tool::result::skipped_link, {}, {}};
        if (file.walked) {
            std::string reason;
            const tool::signature found = tool::file_signature(file.path, reason);
            if (found == tool::signature::unreadable)
                return tool::outcome{tool::result::failed, {}, file.path + ": " + reason};
            if (found == tool::signature::none)
                return tool::outcome{tool::result::skipped, {}, {}};
        }
        return check_one(file);
    };
    const tool::run_totals totals =
        tool::run_each(inputs.size(), each,
                       {command.jobs, command.quiet, true, "checked", "neither JPEG nor PNG signature"});
    const int status = tool::exit_status(totals);
    return status == 0 && totals.matched != 0 ? tool::EXIT_FAILED : status;
}

} // namespace privacy
