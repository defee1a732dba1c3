// JSON Lines as the tool writes them: every line valid UTF-8, whatever bytes
// the paths and the library's reports hold.
#pragma once

#include <string>
#include <string_view>

namespace tool {

// `text` as a JSON string. Paths are bytes: what is not UTF-8 becomes U+FFFD.
std::string json_quote(std::string_view text);

// `text` with each byte that does not begin a well-formed UTF-8 sequence
// replaced by U+FFFD. The library copies texts from the file as bytes.
std::string valid_utf8(std::string_view text);

// {"path":PATH,"result":RESULT} and a newline; RESULT is JSON already.
std::string path_line(std::string_view path, std::string_view result);

} // namespace tool
