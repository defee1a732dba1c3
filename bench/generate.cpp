// Writes the large benchmark inputs: synthetic photos as JPEG with an EXIF
// segment (GPS, maker note and thumbnail included) right after SOI and an XMP
// packet after it, and as PNG with the same EXIF block and text chunks on
// both sides of the image data. The picture is deterministic, with enough noise
// that the files come out near the sizes of real camera output.
//
//   velmora-bench-generate OUTPUT_DIR [--small]
//
// Beside them, the crafted inputs: EXIF segments of the costly shapes, an
// ordinary file of the same size, and floods of tiny segments and chunks.
// --small writes tiny versions of the pictures and floods, for the smoke test.
#include "support/builder.h"
#include "hostile_shapes.h"
#include "inputs.h"

#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
constexpr std::size_t MAKER_NOTE_SIZE = 12 * 1024;
constexpr int THUMBNAIL_WIDTH = 160;
constexpr int THUMBNAIL_HEIGHT = 120;
constexpr std::uint16_t TIFF_UNDEFINED = 7;
constexpr std::uint16_t TIFF_SRATIONAL = 10;
constexpr std::size_t XMP_PADDING = 2048; // what writers leave for edits in place
constexpr char XMP_IDENTIFIER[] = "http://ns.adobe.com/xap/1.0/";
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

void write_bytes(const std::filesystem::path &path, const bytes &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// A baseline JPEG of the picture, with `segments` (APP1 payloads) after SOI.
bytes encode_jpeg(const picture &p, const std::vector<bytes> &segments)
{
    unsigned char *memory = nullptr;
    unsigned long size = 0;
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &memory, &size);
    cinfo.image_width = static_cast<JDIMENSION>(p.width);
    cinfo.image_height = static_cast<JDIMENSION>(p.height);
    cinfo.input_components = RGB_CHANNELS;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, JPEG_QUALITY, TRUE);
    // EXIF files carry APP1 where JFIF files carry APP0.
    cinfo.write_JFIF_header = FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    for (const bytes &payload : segments)
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, payload.data(), static_cast<unsigned>(payload.size()));
    std::vector<std::uint8_t> row(static_cast<std::size_t>(p.width) * RGB_CHANNELS);
    while (cinfo.next_scanline < cinfo.image_height) {
        fill_row(p, static_cast<int>(cinfo.next_scanline), row);
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    bytes out(memory, memory + size);
    std::free(memory);
    return out;
}

// The entries a phone or camera writes. IFD0: the device, resolution, date
// and both pointers; IFD1: the thumbnail; the Exif directory: exposure,
// lens, pixel size and a maker note; a full GPS directory.
std::vector<build::directory> camera_directories(const build::tiff &t, const picture &p)
{
    const auto undefined = [](std::uint16_t tag, const bytes &data) {
        return build::entry{tag, TIFF_UNDEFINED, static_cast<std::uint32_t>(data.size()), data, {}, {}};
    };
    const auto srational = [&t](std::uint16_t tag, std::int32_t numerator, std::int32_t denominator) {
        return build::entry{
            tag, TIFF_SRATIONAL,
            1,   t.rational(static_cast<std::uint32_t>(numerator), static_cast<std::uint32_t>(denominator)),
            {},  {}};
    };
    const char *when = "2024:05:17 10:21:33";
    return {
        {t.ascii(0x010F, "BenchCam"), t.ascii(0x0110, "BenchCam Pro 12"), t.short_entry(0x0112, 1),
         t.rationals(0x011A, {{72, 1}}), t.rationals(0x011B, {{72, 1}}), t.short_entry(0x0128, 2),
         t.ascii(0x0131, "BenchCam Firmware 4.1.07"), t.ascii(0x0132, when), t.short_entry(0x0213, 1),
         t.pointer(0x8769, 2), t.pointer(0x8825, 3)},
        {t.short_entry(0x0103, 6), t.rationals(0x011A, {{72, 1}}), t.rationals(0x011B, {{72, 1}}),
         t.short_entry(0x0128, 2), t.long_entry(0x0201, 0), t.long_entry(0x0202, 0)},
        {t.rationals(0x829A, {{1, 120}}),
         t.rationals(0x829D, {{18, 10}}),
         t.short_entry(0x8822, 2),
         t.short_entry(0x8827, 64),
         undefined(0x9000, build::text("0232")),
         t.ascii(0x9003, when),
         t.ascii(0x9004, when),
         t.ascii(0x9010, "+02:00"),
         t.ascii(0x9011, "+02:00"),
         undefined(0x9101, {1, 2, 3, 0}),
         srational(0x9201, 6907, 1000),
         t.rationals(0x9202, {{169, 100}}),
         srational(0x9203, 512, 100),
         srational(0x9204, 0, 1),
         t.rationals(0x9205, {{169, 100}}),
         t.short_entry(0x9207, 5),
         t.short_entry(0x9209, 16),
         t.rationals(0x920A, {{426, 100}}),
         undefined(0x927C, pseudo_random_bytes(MAKER_NOTE_SIZE, 7)),
         t.ascii(0x9290, "512"),
         t.ascii(0x9291, "512"),
         undefined(0xA000, build::text("0100")),
         t.short_entry(0xA001, 1),
         t.long_entry(0xA002, static_cast<std::uint32_t>(p.width)),
         t.long_entry(0xA003, static_cast<std::uint32_t>(p.height)),
         t.short_entry(0xA217, 2),
         undefined(0xA301, {1}),
         t.short_entry(0xA402, 0),
         t.short_entry(0xA403, 0),
         t.short_entry(0xA405, 26),
         t.short_entry(0xA406, 0),
         t.ascii(0xA433, "BenchCam"),
         t.ascii(0xA434, "BenchCam Pro 12 back camera 4.26mm f/1.69")},
        {build::entry{0x0000, 1, 4, {2, 3, 0, 0}, {}, {}}, t.ascii(0x0001, "N"),
         t.rationals(0x0002, {{48, 1}, {51, 1}, {2412, 100}}), t.ascii(0x0003, "E"),
         t.rationals(0x0004, {{2, 1}, {21, 1}, {702, 100}}), t.byte_entry(0x0005, 0),
         t.rationals(0x0006, {{3512, 100}}), t.rationals(0x0007, {{8, 1}, {21, 1}, {33, 1}}),
         t.ascii(0x000C, "K"), t.rationals(0x000D, {{0, 1}}), t.ascii(0x0010, "T"),
         t.rationals(0x0011, {{27415, 100}}), t.ascii(0x001D, "2024:05:17")},
    };
}

// IFD0's link names IFD1, whose entries say where the thumbnail lies: at
// the end of the block.
bytes exif_tiff(const picture &p)
{
    const build::tiff t(build::order::little);
    const auto dirs = camera_directories(t, p);
    bytes block = t.build(dirs);
    const bytes thumbnail = encode_jpeg({"thumbnail", THUMBNAIL_WIDTH, THUMBNAIL_HEIGHT, true}, {});
    const auto put = [&](std::size_t at, std::uint32_t value) {
        const bytes field = t.u32(value);
        std::copy(field.begin(), field.end(), block.begin() + static_cast<std::ptrdiff_t>(at));
    };
    constexpr std::size_t ENTRY_SIZE = 12;
    constexpr std::size_t VALUE_FIELD = 8;
    const std::uint32_t ifd1 = t.directory_offset(dirs, 1);
    put(t.directory_offset(dirs, 0) + 2 + ENTRY_SIZE * dirs[0].size(), ifd1);
    put(ifd1 + 2 + 4 * ENTRY_SIZE + VALUE_FIELD, static_cast<std::uint32_t>(block.size()));
    put(ifd1 + 2 + 5 * ENTRY_SIZE + VALUE_FIELD, static_cast<std::uint32_t>(thumbnail.size()));
    return block + thumbnail;
}

// An XMP packet as cameras and phone galleries write it, padded for edits.
std::string xmp_packet()
{
    return "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>"
           "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
           "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
           "<rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/' "
           "xmlns:exif='http://ns.adobe.com/exif/1.0/' xmlns:tiff='http://ns.adobe.com/tiff/1.0/' "
           "xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' "
           "xmp:CreateDate='2024-05-17T10:21:33+02:00' xmp:ModifyDate='2024-05-17T10:21:33+02:00' "
           "xmp:CreatorTool='BenchCam Firmware 4.1.07' xmp:Rating='0' tiff:Make='BenchCam' "
           "tiff:Model='BenchCam Pro 12' exif:GPSLatitude='48,51.402N' exif:GPSLongitude='2,21.117E' "
           "exif:GPSAltitude='3512/100' photoshop:DateCreated='2024-05-17T10:21:33+02:00'/>"
           "</rdf:RDF></x:xmpmeta>" +
           std::string(XMP_PADDING, ' ') + "<?xpacket end='w'?>";
}

void write_jpeg(const std::filesystem::path &path, const picture &p)
{
    const bytes xmp = build::text(XMP_IDENTIFIER) + bytes{0} + build::text(xmp_packet());
    write_bytes(path, encode_jpeg(p, {build::exif_payload(exif_tiff(p)), xmp}));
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
    const std::string xmp = xmp_packet();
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
