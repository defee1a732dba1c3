#include "run_inputs.h"

#include "engine.h"

#include "files.h"

#include <algorithm>

namespace tool {

sources::sources(const file_command &command, bool recursive, std::optional<file_id> skip,
                 std::function<void(input &)> prepare)
    : command_(command),
      finder_(command.files, recursive, command.follow_symlinks, skip, !recursive && command.offers_walk)
{
    if (std::find(command.files.begin(), command.files.end(), STANDARD_INPUT) != command.files.end())
        in = read_standard_input();
    feed.prepare = std::move(prepare);
    // The walk goes on a step at a time on whichever thread runs out of
    // inputs: it takes no core of its own from the work.
    feed.find_more = [this] { finder_.step(feed); };
}

bool sources::named_alone()
{
    const input *first = feed.wait(0);
    return command_.files.size() == 1 && first != nullptr && !first->walked && feed.wait(1) == nullptr;
}

opened_input open_input(const input &file, const standard_input &in)
{
    opened_input source{file, std::nullopt, {}};
    source.reader = open_source(file, in, source.why);
    return source;
}

namespace {

outcome failure(std::string message)
{
    return outcome{result::failed, {}, std::move(message)};
}

bool is_accepted(signature found, accepted kinds)
{
    switch (kinds) {
    case accepted::jpeg:
    case accepted::jpeg_by_work:
        return found == signature::jpeg;
    case accepted::png:
        return found == signature::png;
    case accepted::jpeg_or_png:
        return found == signature::jpeg || found == signature::png;
    case accepted::photo:
        return found != signature::none;
    case accepted::any:
        break;
    }
    return true;
}

// Whether a walked file that the reader could not take is to be skipped; a
// file that cannot be read fails, in `out`.
bool skipped_by_name(const input &file, accepted kinds, outcome &out)
{
    std::string reason;
    const signature found = file_signature(file, reason);
    if (found == signature::unreadable)
        out = failure(file.path + ": " + reason);
    else if (!is_accepted(found, kinds))
        out = outcome{result::skipped, {}, {}};
    else
        return false;
    return true;
}

// A walked file opened and its signature read through the reader the
// command then uses; where that cannot be told apart from a file to skip,
// the signature is read by name, as for a file the reader refuses.
bool skipped_opened(opened_input &source, accepted kinds, outcome &out)
{
    if (source.reader && (kinds == accepted::any || kinds == accepted::jpeg_by_work))
        return false;
    if (source.reader) {
        if (kinds == accepted::jpeg) {
            const auto head = velmora::read_signature_bytes(*source.reader);
            if (head && velmora::has_jpeg_signature(*head))
                return false;
        } else if (kinds == accepted::photo) {
            if (engine_format(*source.reader) != nullptr)
                return false;
        } else {
            const auto head = velmora::read_signature_bytes(*source.reader);
            const bool png = head && velmora::has_png_signature(*head);
            if (head && (png || velmora::has_jpeg_signature(*head)) &&
                (kinds == accepted::jpeg_or_png || png == (kinds == accepted::png)))
                return false;
        }
        if (source.reader->read_failure()) {
            out = outcome{result::skipped, {}, {}};
            return true;
        }
    } else if (source.why.what == velmora::fault::empty) {
        out = outcome{result::skipped, {}, {}};
        return true;
    }
    return skipped_by_name(source.file, kinds, out);
}

run_totals run_over(sources &found, const run_options &options,
                    const std::function<outcome(const input &)> &each)
{
    input_feed &feed = found.feed;
    const work_list items{[&feed](std::size_t index) { return feed.wait(index) != nullptr; },
                          [&feed] { return feed.known(); }, [&feed] { return feed.closed(); }};
    return run_each(
        items,
        [&](std::size_t index) {
            const input &file = *feed.wait(index);
            // Its folder stays open only while some input needs it.
            const struct release_folder {
                const input &file;
                ~release_folder() { file.directory.reset(); }
            } release{file};
            if (!file.error.empty())
                return failure(file.error);
            if (file.link)
                return outcome{result::skipped_link, {}, {}};
            try {
                return each(file);
            } catch (const std::exception &error) {
                return failure(exception_message(error, file.path));
            }
        },
        options);
}

} // namespace

run_totals run_opened(sources &found, const run_options &options, accepted kinds,
                      const std::function<outcome(opened_input &)> &work)
{
    return run_over(found, options, [&](const input &file) {
        opened_input source = open_input(file, found.in);
        outcome out;
        if (file.walked && skipped_opened(source, kinds, out))
            return out;
        return work(source);
    });
}

run_totals run_named(sources &found, const run_options &options, accepted kinds,
                     const std::function<outcome(const input &)> &work)
{
    return run_over(found, options, [&](const input &file) {
        outcome out;
        if (file.walked && skipped_by_name(file, kinds, out))
            return out;
        return work(file);
    });
}

} // namespace tool
