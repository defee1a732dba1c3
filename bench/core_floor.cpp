// What the cores themselves give N threads: each thread runs the same fixed
// chain of multiplications and additions, in registers, with no system call
// and no memory shared. Prints millions of steps per second over all threads,
// so that the tool's rate at -j N can be set beside what N threads of pure
// computation reach on the same machine:
//
//   velmora-bench-core-floor THREADS
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// About half a second of one core.
constexpr std::uint64_t STEPS = 400'000'000;

std::uint64_t run_chain()
{
    std::uint64_t x = 1;
    for (std::uint64_t i = 0; i < STEPS; ++i)
        x = x * 6364136223846793005u + 1442695040888963407u;
    return x;
}

} // namespace

int main(int argc, char **argv)
{
    const int threads = argc == 2 ? std::atoi(argv[1]) : 0;
    if (threads < 1) {
        std::fprintf(stderr, "usage: %s THREADS\n", argv[0]);
        return 2;
    }
    std::vector<std::uint64_t> results(static_cast<std::size_t>(threads));
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> workers;
        for (auto &result : results)
            workers.emplace_back([&result] { result = run_chain(); });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Stored where the compiler must keep it, so that no chain is left out.
    static volatile std::uint64_t kept;
    for (const std::uint64_t result : results)
        kept = result;
    std::printf("%.1f\n", static_cast<double>(STEPS) * threads / seconds / 1e6);
    return 0;
}
