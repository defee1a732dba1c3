// Running a command over its inputs: found a step at a time by the workers
// while the first ones are worked on, each opened once, walked files
// without an accepted signature skipped.
#pragma once

#include "file_command.h"
#include "file_io.h"
#include "input_feed.h"
#include "inputs.h"
#include "io_result.h"
#include "runner.h"
#include "sources.h"

#include <functional>
#include <optional>

namespace tool {

// A command's inputs, and the bytes of standard input when "-" is one.
class sources {
  public:
    // Starts finding the inputs; `prepare` is called on each, in order,
    // before any work on it starts.
    // A walk leaves out the folder `skip`.
    sources(const file_command &command, bool recursive, std::optional<file_id> skip = std::nullopt,
            std::function<void(input &)> prepare = {});
    sources(const sources &) = delete;
    sources &operator=(const sources &) = delete;

    // One file named alone, which gets the bare answer and no summary.
    bool named_alone();

    input_feed feed;
    standard_input in;

  private:
    const file_command &command_;
    input_finder finder_;
};

// The input a command works on, opened as the library opens a file; no
// reader, and the reason in `why`, when it cannot be.
struct opened_input {
    const input &file;
    std::optional<velmora::byte_reader> reader;
    velmora::io_result why;
};

opened_input open_input(const input &file, const standard_input &in);

// Which walked files a command takes; `any` takes every regular file that
// is not empty, for a command that reports what it cannot read.
// `jpeg_by_work` takes JPEG files as `jpeg` does, but leaves a walked file
// that opened to the work, which reads its signature anyway and returns a
// skipped outcome for one that is not JPEG: its first bytes are read once.
// `photo`: JPEG, PNG and every other format the scrub engine reads.
enum class accepted { jpeg, png, jpeg_or_png, photo, any, jpeg_by_work };

// Runs `work` over the inputs, each opened first; arguments that cannot be
// used and walked files that cannot be read fail.
run_totals run_opened(sources &found, const run_options &options, accepted kinds,
                      const std::function<outcome(opened_input &)> &work);

// As run_opened, for commands that open the file by its name themselves.
run_totals run_named(sources &found, const run_options &options, accepted kinds,
                     const std::function<outcome(const input &)> &work);

} // namespace tool
