// The places and positions that some makers' notes hold (a city, a
// landmark, the time zone's city), in the notes laid out as a TIFF directory
// whose layout is known. Maker notes stay under gps as device data; these
// entries go from them, each as a fact of its own.
#pragma once

#include "exif_facts.h"

#include "bytes.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace privacy {

// The facts in the maker note at [at, at + size) of the TIFF block, whose
// byte order is `big_endian` and whose IFD0 Make is `make`; `where` of each
// starts with `prefix`. Every fact's blanks are its entry and its value, and
// it names the note's directory to close up once they are zero. Nothing for
// a note of another layout or one that cannot be walked.
std::vector<exif_fact> find_maker_note_facts(velmora::byte_span tiff, bool big_endian, std::uint64_t at,
                                             std::uint64_t size, std::string_view make,
                                             std::string_view prefix);

// Takes the all-zero entries out of the note's directory in `out`: the others
// move up, the count follows them and the freed entries are zero. What lies
// after the entries stays where it is, as notes keep values there.
void close_up_note_directory(std::span<std::uint8_t> out, const note_directory &dir);

} // namespace privacy
