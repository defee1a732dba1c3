// What tests of the engine's calls share: a private folder of their own,
// removed with all it holds, and the writer that gathers a call's copy.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <system_error>
#include <vector>

namespace velmora_test {

struct scratch {
    std::filesystem::path dir;
    scratch()
    {
        char name[] = "/tmp/velmora-test-XXXXXX";
        if (::mkdtemp(name) == nullptr)
            throw std::runtime_error("cannot make a scratch folder");
        dir = name;
    }
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
    ~scratch()
    {
        // A folder that cannot be removed must not end the run.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path operator/(const std::string &name) const { return dir / name; }
};

// A velmora_scrub writer: appends each piece to the std::vector<unsigned
// char> that `context` points to.
inline int append(void *context, const unsigned char *data, std::size_t length)
{
    auto &out = *static_cast<std::vector<unsigned char> *>(context);
    out.insert(out.end(), data, data + length);
    return 0;
}

} // namespace velmora_test
