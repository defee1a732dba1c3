// Calls of the C library that a test can step into, to play a co-user of a
// directory or a writer of a file at the exact moment a call of ours makes
// one of them. The functions are defined in the test program, so that they
// take the place of the C library's for everything it loads.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace interpose {

// Runs `step` once, right after the next open, openat or stat of `path`
// returns.
void after_looking_at(const std::string &path, std::function<void()> step);

// As after_looking_at, after whichever of `paths` comes first.
void after_looking_at_any(std::vector<std::string> paths, std::function<void()> step);

// Runs `step` once, right after the next pread returns.
void after_next_read(std::function<void()> step);

// Runs `step` before every write, writev, copy_file_range, sendfile and fsync, with
// the descriptor written to.
void before_each_write(std::function<void(int fd)> step);

// Makes every linkat fail with `error`, as where a descriptor cannot be
// linked and /proc is absent; 0 lets them through again.
void fail_links(int error);

// Removes every step, and lets links through.
void reset();

} // namespace interpose
