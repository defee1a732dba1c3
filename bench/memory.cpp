/*
 * Runs the probe executable as a child process for one operation, collects its standard output
 * through a pipe and parses the two numbers it prints into a memory_use. A failed pipe, spawn,
 * exit status or parse gives nullopt, so a result always carries both figures.
 */
#include "memory.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

extern char **environ;

namespace bench {

namespace {

constexpr char PROBE_EXECUTABLE[] = "velmora-bench-memory";

// Takes the directory from the link to the running executable, so the working directory plays no
// part in finding the probe.
std::string probe_path()
{
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / PROBE_EXECUTABLE).string();
}

} // namespace

std::optional<memory_use> measure_peak_memory(const operation &op, const std::string &source,
                                              const std::string &destination, const std::string &warmup)
{
    int out[2];
    if (pipe(out) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string probe = probe_path();
    std::string id = op.id;
    std::string src = source, dst = destination, warm = warmup;
    char *args[] = {probe.data(), id.data(), src.data(), dst.data(), warm.data(), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, probe.c_str(), &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's own write end has to go first: read reports end of file only once no write end
    // is open.
    close(out[1]);
    std::string text;
    char buffer[256];
    ssize_t got = 0;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    close(out[0]);
    int status = 0;
    if (spawned != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    memory_use use;
    std::istringstream fields(text);
    if (!(fields >> use.heap_bytes >> use.resident_kib))
        return std::nullopt;
    return use;
}

} // namespace bench
