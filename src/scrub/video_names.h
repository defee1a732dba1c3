// The names inside videos and what they tell: four-character codes, the
// brands of movies and of photos in the same boxes, and which user data,
// metadata keys and timed tracks hold positions, devices or owners.
#pragma once

#include "boxes.h"
#include "facts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace privacy {

// A box type as one number, for switch statements.
constexpr std::uint32_t fourcc(const char (&t)[5])
{
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[3]));
}

// QuickTime's user data names start with a copyright sign.
constexpr std::uint32_t qt(const char (&t)[4])
{
    return 0xA9u << 24 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[0])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[2]));
}

// The type of `b` as fourcc gives it.
std::uint32_t code(const box &b);

// The type as text, a copyright sign as UTF-8 and other bytes as '?'.
std::string type_name(std::uint32_t type);

bool is_video_brand(std::uint32_t brand);
bool is_photo_brand(std::uint32_t brand);

bool is_metadata_handler(std::uint32_t handler);
bool is_text_handler(std::uint32_t handler);
// Sample entries of tracks made to carry positions over time.
bool is_position_entry(std::uint32_t entry);

// What a user data box of `type` holds; nothing when it is plain metadata.
std::optional<fact_kind> user_data_kind(std::uint32_t type);

// What a metadata item holds: by its key's name under the `mdta` handler,
// by its type (as user data) otherwise; nothing when it is plain metadata.
std::optional<fact_kind> key_kind(std::uint32_t handler, std::uint32_t type, const std::string &key);

// "+52.4597+013.3220+051.178/": latitude and longitude; false when the text
// does not start with two signed numbers.
bool parse_iso6709(std::string_view text, double &lat, double &lon);

// A signed 16.16 fixed-point number.
double fixed_16_16(std::uint32_t v);

std::string lower(std::string_view text);
bool contains(std::string_view text, std::string_view part);

} // namespace privacy
