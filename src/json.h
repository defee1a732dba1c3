// Writing exif_read's result: the report of an exif_info record, or one of
// the fixed texts, into the one static result buffer or another of its size.
#pragma once

#include "extract.h"

#include <cstddef>
#include <span>
#include <string_view>

namespace velmora {

inline constexpr std::size_t JSON_BUF_SIZE = 16384;
inline constexpr std::size_t JSON_ESCAPE_BUF_SIZE = 256;
// The longest report: every field present, texts escaped to 251 bytes (126
// for the date), ten-digit numbers, coordinates and altitude negative.
inline constexpr std::size_t JSON_REPORT_MAX = 1075;
static_assert(JSON_REPORT_MAX < JSON_BUF_SIZE);

inline constexpr std::string_view JSON_EMPTY = "{}";
inline constexpr std::string_view JSON_ERROR_CANNOT_OPEN = R"({"error":"cannot open file"})";
inline constexpr std::string_view JSON_ERROR_NOT_JPEG = R"({"error":"not a JPEG file"})";
inline constexpr std::string_view JSON_ERROR_INVALID_EXIF = R"({"error":"invalid EXIF data"})";

// The only state that outlives a call: every exif_read result is written at
// its start, NUL-terminated; bytes behind the NUL keep what earlier calls left.
extern char g_json_buf[JSON_BUF_SIZE];

// Escapes the text before the first NUL of `source` (or all of it when it has
// none) into `out`: backslash pairs for tab, LF, CR, quote and backslash,
// other control bytes dropped, every other byte copied unchanged. Stops
// before a byte once 250 bytes are written, so a pair is never split.
// Returns the number of bytes written before the NUL.
std::size_t json_escape(std::span<const char> source, std::span<char, JSON_ESCAPE_BUF_SIZE> out);

// Where a report is written: g_json_buf for exif_read.
using json_buffer = std::span<char, JSON_BUF_SIZE>;

// Writes the record as one compact JSON object, NUL-terminated, at the start
// of `out`. Numbers do not depend on the host's locale.
void write_json_report(const exif_info &info, json_buffer out = g_json_buf);

// Writes a fixed text and its NUL over the start of `out`; returns it.
const char *write_json_text(std::string_view text, json_buffer out = g_json_buf);

} // namespace velmora
