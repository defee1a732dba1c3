// Writes the costly EXIF shapes as JPEG seeds, in both byte orders and with
// a last byte that picks strip mode 1 or 2, at counts that keep the reference
// walk quick.
//
//   velmora-fuzz-write-seeds OUTPUT_DIR
#include "hostile_shapes.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

constexpr std::size_t SEED_COUNTS[] = {8, 48};
constexpr std::uint8_t MODE_BYTES[] = {1, 2}; // the strip harness reads the last byte as the mode

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path dir = argv[1];
        std::filesystem::create_directories(dir);
        for (const auto shape : build::HOSTILE_SHAPES)
            for (const auto o : {build::order::little, build::order::big})
                for (const std::size_t count : SEED_COUNTS)
                    for (const std::uint8_t mode : MODE_BYTES) {
                        const std::string name =
                            build::shape_name(shape) + (o == build::order::big ? "_mm_" : "_ii_") +
                            std::to_string(count) + "_mode" + std::to_string(mode) + ".jpg";
                        build::bytes file = build::jpeg_with_tiff(build::hostile_tiff(shape, o, count));
                        file.push_back(mode);
                        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
                        out.write(reinterpret_cast<const char *>(file.data()),
                                  static_cast<std::streamsize>(file.size()));
                        if (!out)
                            throw std::runtime_error("cannot write " + (dir / name).string());
                    }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "velmora-fuzz-write-seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
