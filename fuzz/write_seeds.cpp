// Writes seeds that real files may lack: the costly EXIF shapes, at counts
// that keep the reference walk quick, and a photo and a PNG with every kind
// of metadata the library reads or removes, each in both byte orders. Each
// seed is written once for every strip mode, with a last byte that makes the
// strip harnesses choose that mode.
//
//   velmora-fuzz-write-seeds OUTPUT_DIR
#include "checks.h"
#include "hostile_shapes.h"
#include "oracles.h"
#include "support/builder.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

using build::operator+;
using namespace fuzz;

constexpr std::size_t SEED_COUNTS[] = {8, 48};
constexpr int MODES[] = {0, 1, 2};

// IFD0 with the GPS pointer as its last entry, as cameras write it, and a
// position whose seconds matter at six decimals.
build::bytes camera_tiff(build::order o)
{
    const build::tiff t(o);
    const build::directory ifd0 = {
        t.ascii(TAG_MAKE, "Velmora"),
        t.ascii(TAG_MODEL, "Test \"Camera\"\t1"),
        t.short_entry(TAG_ORIENTATION, 6),
        t.ascii(TAG_SOFTWARE, "seeds 1.0  "),
        t.ascii(TAG_DATETIME, "2026:12:25 06:00:00"),
        t.pointer(TAG_EXIF_POINTER, 1),
        t.pointer(TAG_GPS_POINTER, 2),
    };
    const build::directory exif = {t.long_entry(TAG_WIDTH, 4000), t.short_entry(TAG_HEIGHT, 3000)};
    const build::directory gps = {
        t.ascii(1, "S"),    t.rationals(2, {{33, 1}, {55, 1}, {4532, 100}}),
        t.ascii(3, "W"),    t.rationals(4, {{18, 1}, {25, 1}, {1711, 1000}}),
        t.byte_entry(5, 1), t.rationals(6, {{1234, 10}}),
    };
    return t.build({ifd0, exif, gps});
}

build::bytes camera_jpeg(build::order o)
{
    const std::string packet = build::xmp_packet(R"(xmlns:exif="http://ns.adobe.com/exif/1.0/")",
                                                 "<exif:GPSLatitude>33,55.75S</exif:GPSLatitude>");
    return build::jpeg({build::app0_jfif(), build::exif_app1(camera_tiff(o)), build::xmp_app1(packet),
                        build::segment(0xFE, build::text("a comment")), build::scan()});
}

build::bytes metadata_png(build::order o)
{
    const build::bytes header = build::be32(1) + build::be32(1) + build::bytes{8, 0, 0, 0, 0};
    return build::png({build::png_chunk("IHDR", header), build::png_chunk("eXIf", camera_tiff(o)),
                       build::png_chunk("tEXt", build::text(std::string("Author\0someone", 14))),
                       build::png_chunk("iTXt", build::text(std::string("Comment\0\0\0\0\0hi", 15))),
                       build::png_chunk("zTXt", build::text(std::string("Title\0\0x", 8))),
                       build::png_chunk("IDAT", {0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01}),
                       build::png_chunk("IEND", {})});
}

void write_seed(const std::filesystem::path &dir, const std::string &name, const std::string &extension,
                const build::bytes &file)
{
    for (const int mode : MODES) {
        build::bytes seed = file;
        seed.push_back(fuzz::mode_choosing_byte(file, mode));
        const std::filesystem::path path = dir / (name + "_mode" + std::to_string(mode) + extension);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(seed.data()), static_cast<std::streamsize>(seed.size()));
        if (!out)
            throw std::runtime_error("cannot write " + path.string());
    }
}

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
        for (const auto o : {build::order::little, build::order::big}) {
            const std::string order = o == build::order::big ? "_mm" : "_ii";
            for (const auto shape : build::HOSTILE_SHAPES)
                for (const std::size_t count : SEED_COUNTS)
                    write_seed(dir, build::shape_name(shape) + order + "_" + std::to_string(count), ".jpg",
                               build::jpeg_with_tiff(build::hostile_tiff(shape, o, count)));
            write_seed(dir, "camera_with_xmp" + order, ".jpg", camera_jpeg(o));
            write_seed(dir, "metadata_chunks" + order, ".png", metadata_png(o));
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "velmora-fuzz-write-seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
