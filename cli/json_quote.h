// Texts from the file system and from files, as JSON strings.
#pragma once

#include <string>
#include <string_view>

namespace tool {

// `text` as a JSON string. Paths are bytes: what is not UTF-8 becomes U+FFFD,
// so that every line stays valid JSON.
std::string json_quote(std::string_view text);

} // namespace tool
