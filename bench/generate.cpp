// Writes the large benchmark inputs: synthetic photos as JPEG with an EXIF
// segment (GPS included) right after SOI, and as PNG with text chunks on both
// sides of the image data. The picture is deterministic, with enough noise
// that the files come out near the sizes of real camera output.
//
//   velmora-bench-generate OUTPUT_DIR [--small]
//
// Beside them, the crafted inputs: EXIF segments of the costly shapes, an
// ordinary file of the same size, and floods of tiny segments and chunks.
// --small writes tiny versions of the pictures and floods, for the smoke test.
#include "builder.h"
#include "hostile_shapes.h"
#include "inputs.h"

#include <jpeglib.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bench::picture;
using build::bytes;
using build::operator+;
using build::operator+=;

constexpr int JPEG_QUALITY = 90;
constexpr int RGB_CHANNELS = 3;
constexpr int NOISE_AMPLITUDE = 12;
constexpr std::size_t MAKER_NOTE_SIZE = 32 * 1024;
constexpr std::size_t PNG_IDAT_CHUNK_SIZE = 8 * 1024;
constexpr int PNG_DEFLATE_LEVEL = 6;
constexpr std::uint8_t PNG_FILTER_NONE = 0;

constexpr int SMALL_DIVISOR = 50;

using build::xorshift;
std::uint8_t clamp_channel(int v)
{
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One RGB row: smooth gradients, a coarse pattern for edges, and noise.
void fill_row(const picture &p, int y, std::vector<std::uint8_t> &row)
{
    xorshift rng{static_cast<std::uint32_t>(y) * 2654435761u + 1u};
    for (int x = 0; x < p.width; ++x) {
        const int noise = static_cast<int>(rng.next() % (2 * NOISE_AMPLITUDE + 1)) - NOISE_AMPLITUDE;
        const int tile = ((x / 97) ^ (y / 89)) & 1 ? 40 : 0;
        std::uint8_t *px = &row[static_cast<std::size_t>(x) * RGB_CHANNELS];
        px[0] = clamp_channel(x * 255 / p.width + noise + tile);
        px[1] = clamp_channel(y * 255 / p.height + noise);
        px[2] = clamp_channel(128 + tile + noise / 2 - ((x + y) & 63));
    }
}

bytes pseudo_random_bytes(std::size_t n, std::uint32_t seed)
{
    xorshift rng{seed};
    bytes out(n);
    for (auto &b : out)
        b = static_cast<std::uint8_t>(rng.next());
    return out;
}

// IFD0 with the device, date and both pointers; an Exif directory with the
// pixel size and a maker note of realistic size; a full GPS directory.
bytes exif_tiff(const picture &p)
{
    const build::tiff t(build::order::little);
    build::entry gps_version{0x0000, 1, 4, {2, 3, 0, 0}, {}, {}};
    build::entry maker_note{
        0x927C, 7, static_cast<std::uint32_t>(MAKER_NOTE_SIZE), pseudo_random_bytes(MAKER_NOTE_SIZE, 7),
        {},     {}};
    const std::vector<build::directory> dirs = {
        {t.ascii(0x010F, "BenchCam"), t.ascii(0x0110, "Synthetic"), t.short_entry(0x0112, 1),
         t.ascii(0x0131, "velmora-bench-generate"), t.ascii(0x0132, "2024:05:17 10:21:33"),
         t.pointer(0x8769, 1), t.pointer(0x8825, 2)},
        {t.ascii(0x9003, "2024:05:17 10:21:33"), maker_note,
         t.long_entry(0xA002, static_cast<std::uint32_t>(p.width)),
         t.long_entry(0xA003, static_cast<std::uint32_t>(p.height))},
        {gps_version, t.ascii(0x0001, "N"), t.rationals(0x0002, {{48, 1}, {51, 1}, {2412, 100}}),
         t.ascii(0x0003, "E"), t.rationals(0x0004, {{2, 1}, {21, 1}, {702, 100}}), t.byte_entry(0x0005, 0),
         t.rationals(0x0006, {{3512, 100}})},
    };
    return t.build(dirs);
}

void write_jpeg(const std::filesystem::path &path, const picture &p)
{
    std::FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        throw std::runtime_error("cannot write " + path.string());
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, out);
    cinfo.image_width = static_cast<JDIMENSION>(p.width);
    cinfo.image_height = static_cast<JDIMENSION>(p.height);
    cinfo.input_components = RGB_CHANNELS;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, JPEG_QUALITY, TRUE);
    // EXIF files carry APP1 where JFIF files carry APP0.
    cinfo.write_JFIF_header = FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    const bytes payload = build::exif_payload(exif_tiff(p));
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, payload.data(), static_cast<unsigned>(payload.size()));

    std::vector<std::uint8_t> row(static_cast<std::size_t>(p.width) * RGB_CHANNELS);
    while (cinfo.next_scanline < cinfo.image_height) {
        fill_row(p, static_cast<int>(cinfo.next_scanline), row);
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    if (std::fclose(out) != 0)
        throw std::runtime_error("cannot write " + path.string());
}

bytes deflated(const bytes &data)
{
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    bytes out(size);
    if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), PNG_DEFLATE_LEVEL) != Z_OK)
        throw std::runtime_error("deflate failed");
    out.resize(size);
    return out;
}

bytes keyword(const char *k)
{
    return build::text(k) + bytes{0};
}

// The image data as a run of IDAT chunks of the size common encoders use.
void append_image_data(bytes &png, const picture &p)
{
    z_stream z{};
    if (deflateInit(&z, PNG_DEFLATE_LEVEL) != Z_OK)
        throw std::runtime_error("deflate failed");
    std::vector<std::uint8_t> row(1 + static_cast<std::size_t>(p.width) * RGB_CHANNELS);
    bytes chunk(PNG_IDAT_CHUNK_SIZE);
    auto drain = [&](int flush) {
        int status = Z_OK;
        do {
            z.next_out = chunk.data();
            z.avail_out = static_cast<uInt>(chunk.size());
            status = deflate(&z, flush);
            const std::size_t produced = chunk.size() - z.avail_out;
            if (produced > 0)
                png += build::png_chunk("IDAT", bytes(chunk.begin(), chunk.begin() + produced));
        } while (z.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    };
    for (int y = 0; y < p.height; ++y) {
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(p.width) * RGB_CHANNELS);
        fill_row(p, y, pixels);
        row[0] = PNG_FILTER_NONE;
        std::memcpy(row.data() + 1, pixels.data(), pixels.size());
        z.next_in = row.data();
        z.avail_in = static_cast<uInt>(row.size());
        drain(Z_NO_FLUSH);
    }
    drain(Z_FINISH);
    deflateEnd(&z);
}

void write_png(const std::filesystem::path &path, const picture &p)
{
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                            "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                            "<rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0/' "
                            "exif:GPSLatitude='48,51.402N' exif:GPSLongitude='2,21.117E'/>"
                            "</rdf:RDF></x:xmpmeta>";
    const bytes ihdr = build::be32(static_cast<std::uint32_t>(p.width)) +
                       build::be32(static_cast<std::uint32_t>(p.height)) + bytes{8, 2, 0, 0, 0};
    bytes png = build::png_signature() + build::png_chunk("IHDR", ihdr) +
                build::png_chunk("eXIf", exif_tiff(p)) +
                build::png_chunk("tEXt", keyword("Software") + build::text("velmora-bench-generate")) +
                build::png_chunk("iTXt", keyword("XML:com.adobe.xmp") + bytes{0, 0, 0, 0} + build::text(xmp));
    append_image_data(png, p);
    png += build::png_chunk("zTXt", keyword("Comment") + bytes{0} +
                                        deflated(build::text("Synthetic picture for the benchmarks.")));
    png += build::png_chunk("IEND", {});

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(png.data()), static_cast<std::streamsize>(png.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void write_bytes(const std::filesystem::path &path, const bytes &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

constexpr std::size_t FLOOD_SIZE = 64u << 20; // the largest file the library reads
constexpr std::size_t SMALL_FLOOD_SIZE = 64u << 10;
constexpr std::size_t COM_SEGMENT_SIZE = 4;

// SOI, empty COM segments up to `size` bytes, a scan.
bytes com_flood(std::size_t size)
{
    const bytes tail = build::scan();
    bytes out = build::SOI;
    out.reserve(size);
    const bytes com = build::segment(0xFE, {});
    while (out.size() + COM_SEGMENT_SIZE + tail.size() <= size)
        out += com;
    return out + tail;
}

// The signature, IHDR, empty ancillary chunks up to `size` bytes, IEND.
bytes png_flood(std::size_t size)
{
    const bytes ihdr = build::png_chunk("IHDR", build::be32(1) + build::be32(1) + bytes{8, 0, 0, 0, 0});
    const bytes iend = build::png_chunk("IEND", {});
    const bytes empty = build::png_chunk("ruSt", {});
    bytes out = build::png_signature() + ihdr;
    out.reserve(size);
    while (out.size() + empty.size() + iend.size() <= size)
        out += empty;
    return out + iend;
}

// Each costly shape at the largest count that one segment holds, and the
// ordinary file that its EXIF segment length is set beside.
void write_crafted(const std::filesystem::path &dir, bool small)
{
    for (const auto shape : build::HOSTILE_SHAPES) {
        const bytes tiff = build::hostile_tiff(shape, build::order::little,
                                               build::largest_count(shape, build::order::little));
        // Every costly block is padded to the same length, so that one
        // ordinary file matches them all.
        bytes padded = tiff;
        padded.resize(build::MAX_EXIF_TIFF_SIZE, 0);
        write_bytes(dir / ("costly_" + build::shape_name(shape) + ".jpg"), build::jpeg_with_tiff(padded));
    }
    write_bytes(dir / "ordinary_64k.jpg",
                build::jpeg_with_tiff(build::ordinary_tiff(build::order::little, build::MAX_EXIF_TIFF_SIZE)));
    const std::size_t flood = small ? SMALL_FLOOD_SIZE : FLOOD_SIZE;
    write_bytes(dir / "flood_com.jpg", com_flood(flood));
    write_bytes(dir / "flood_png.png", png_flood(flood));
}

picture scaled(picture p, bool small)
{
    if (small) {
        p.width = p.width / SMALL_DIVISOR + 1;
        p.height = p.height / SMALL_DIVISOR + 1;
    }
    return p;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || (argc == 3 && std::strcmp(argv[2], "--small") != 0) || argc > 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR [--small]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const bool small = argc == 3;
    try {
        std::filesystem::create_directories(dir);
        write_jpeg(dir / bench::WARMUP_PICTURE.name, bench::WARMUP_PICTURE);
        for (const auto &p : bench::GENERATED_PICTURES) {
            if (p.is_jpeg)
                write_jpeg(dir / p.name, scaled(p, small));
            else
                write_png(dir / p.name, scaled(p, small));
        }
        write_crafted(dir, small);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "velmora-bench-generate: %s\n", e.what());
        return 1;
    }
    return 0;
}
