/*
 * Walks the resources of a Photoshop payload, looks for facts in those that hold IPTC, EXIF or
 * XMP, and rebuilds the payload without what the mode removes. filter_photoshop has read_resource
 * split the whole payload before it judges anything, so one malformed resource leaves the result
 * unparsed. IPTC can be rewritten dataset by dataset through filter_iptc; an EXIF or XMP resource
 * stays as it is or goes whole. find_loose_iptc shares the dataset reader but takes bytes with no
 * resources around them, and only reports.
 */
#include "iptc_filter.h"

#include "exif_facts.h"
#include "xmp_filter.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

namespace privacy {
namespace {

using velmora::byte_span;
using velmora::fits;
using velmora::read_be16;
using velmora::read_be32;

constexpr std::uint64_t RESOURCE_TYPE_SIZE = 4;
// The signatures that readers take a resource by; they stop at any other.
constexpr std::string_view RESOURCE_SIGNATURES[] = {"8BIM", "PHUT", "AgHg", "DCSR"};
constexpr std::uint16_t RESOURCE_IPTC = 0x0404;
constexpr std::uint16_t RESOURCE_IPTC_DIGEST = 0x0425;
constexpr std::uint16_t RESOURCE_EXIF = 0x0422;
constexpr std::uint16_t RESOURCE_XMP = 0x0424;

constexpr std::uint8_t IPTC_TAG_MARKER = 0x1C;
constexpr std::uint8_t IPTC_APPLICATION_RECORD = 2;
// With this bit set, the rest of the length field counts the length bytes that follow, instead of
// the value's own bytes.
constexpr std::uint16_t IPTC_EXTENDED_LENGTH = 0x8000;
constexpr std::uint64_t IPTC_DATASET_HEADER_SIZE = 5;
constexpr std::uint64_t IPTC_MAX_LENGTH_BYTES = 4;
// A longer value is still reported and removed; only its text is left out of the fact.
constexpr std::uint64_t IPTC_MAX_VALUE_SIZE = 96;
constexpr std::uint8_t IPTC_LAST_RECORD = 9;
// Datasets in a row that make a record outside a container: one alone may be
// any bytes that happen to look like one.
constexpr std::size_t LOOSE_RECORD_MIN_DATASETS = 2;

struct iptc_field {
    std::uint8_t dataset;
    const char *name;
};

constexpr iptc_field LOCATION_FIELDS[] = {
    {26, "iptc.location_code"},  {27, "iptc.location_name"}, {90, "iptc.city"},     {92, "iptc.sublocation"},
    {95, "iptc.province_state"}, {100, "iptc.country_code"}, {101, "iptc.country"},
};

struct resource {
    std::uint64_t start, data_start, data_size, end; // end includes the padding byte
    std::uint16_t id;
};

// Rounds up to an even number: 5 gives 6, and 6 stays 6.
std::uint64_t even(std::uint64_t n)
{
    return n + (n & 1);
}

std::optional<resource> read_resource(byte_span bytes, std::uint64_t at)
{
    // The 2 + 1 covers the id and the name's length byte, both read below before the next bounds
    // check.
    if (!fits(bytes.size(), at, RESOURCE_TYPE_SIZE + 2 + 1) ||
        std::none_of(std::begin(RESOURCE_SIGNATURES), std::end(RESOURCE_SIGNATURES),
                     [&](std::string_view s) { return velmora::holds_text_at(bytes, at, s); }))
        return std::nullopt;
    const std::uint16_t id = read_be16(bytes, at + RESOURCE_TYPE_SIZE);
    const std::uint64_t name_at = at + RESOURCE_TYPE_SIZE + 2;
    // The length byte is padded together with the name: an empty name takes even(1) = 2 bytes, a
    // name of four takes even(5) = 6.
    const std::uint64_t size_at = name_at + even(1 + std::uint64_t{bytes[name_at]});
    if (!fits(bytes.size(), size_at, 4))
        return std::nullopt;
    const std::uint64_t data_size = read_be32(bytes, size_at);
    const std::uint64_t data_start = size_at + 4;
    if (!fits(bytes.size(), data_start, data_size))
        return std::nullopt;
    // The last resource may lack its padding byte, so the end is clipped: 3 data bytes from 26 in
    // a payload of 29 would end at 30, and end at 29 instead.
    return resource{at, data_start, data_size,
                    std::min<std::uint64_t>(bytes.size(), data_start + even(data_size)), id};
}

const char *location_field(std::uint8_t record, std::uint8_t dataset)
{
    if (record != IPTC_APPLICATION_RECORD)
        return nullptr;
    for (const iptc_field &f : LOCATION_FIELDS) {
        if (f.dataset == dataset)
            return f.name;
    }
    return nullptr;
}

struct dataset {
    std::uint8_t record, number;
    std::uint64_t value_start, end;
};

// The dataset whose tag marker is at `at`, when it is whole.
std::optional<dataset> read_dataset(byte_span data, std::uint64_t at)
{
    if (!fits(data.size(), at, IPTC_DATASET_HEADER_SIZE) || data[at] != IPTC_TAG_MARKER)
        return std::nullopt;
    std::uint64_t header = IPTC_DATASET_HEADER_SIZE;
    std::uint64_t length = read_be16(data, at + 3);
    // The field 0x8002 followed by the bytes 01 00 gives a length of 256 and a header of 7 bytes.
    // At most four length bytes are taken, which keeps the length within 32 bits and the sums
    // below from overflowing.
    if (length & IPTC_EXTENDED_LENGTH) {
        const std::uint64_t bytes = length & ~std::uint64_t{IPTC_EXTENDED_LENGTH};
        if (bytes > IPTC_MAX_LENGTH_BYTES || !fits(data.size(), at + header, bytes))
            return std::nullopt;
        length = 0;
        for (std::uint64_t i = 0; i < bytes; ++i)
            length = length << 8 | data[at + header + i];
        header += bytes;
    }
    if (!fits(data.size(), at + header, length))
        return std::nullopt;
    return dataset{data[at + 1], data[at + 2], at + header, at + header + length};
}

// A dataset's text for the report; nothing when long or not printable.
std::string dataset_text(byte_span data, const dataset &d)
{
    const std::uint64_t size = d.end - d.value_start;
    if (size > IPTC_MAX_VALUE_SIZE)
        return {};
    std::string value(reinterpret_cast<const char *>(data.data() + d.value_start), size);
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would otherwise
    // be negative and count as control characters.
    if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return {};
    return value;
}

// The IPTC datasets without the location fields; nothing when they do not parse.
std::optional<std::vector<std::uint8_t>> filter_iptc(byte_span data, fact_list &facts, std::uint64_t base)
{
    std::vector<std::uint8_t> kept;
    std::uint64_t at = 0;
    // Empty data gives an empty result, not a failure. A broken dataset fails the whole record,
    // but the facts found before it stay in `facts`.
    while (at < data.size() && data[at] == IPTC_TAG_MARKER) {
        const auto d = read_dataset(data, at);
        if (!d)
            return std::nullopt;
        // The fact's offset is that of the tag marker, not of the value.
        if (const char *name = location_field(d->record, d->number))
            facts.push_back({name, fact_kind::place, base + at, dataset_text(data, *d)});
        else
            kept.insert(kept.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(d->end));
        at = d->end;
    }
    // What follows the datasets may only be padding.
    if (std::any_of(data.begin() + static_cast<std::ptrdiff_t>(at), data.end(),
                    [](std::uint8_t b) { return b != 0; }))
        return std::nullopt;
    return kept;
}

// Writes `r` again with `data` as its content: signature, id and name are copied from `bytes`, and
// the size field is made anew, since `data` may be shorter than what `r` held.
void append_resource(std::vector<std::uint8_t> &out, byte_span bytes, const resource &r, byte_span data)
{
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(r.start),
               bytes.begin() + static_cast<std::ptrdiff_t>(r.data_start - 4));
    const auto size = static_cast<std::uint32_t>(data.size());
    std::uint8_t size_field[4];
    velmora::write_u32(size_field, 0, size, true);
    out.insert(out.end(), std::begin(size_field), std::end(size_field));
    out.insert(out.end(), data.begin(), data.end());
    // The padding byte is not counted in the size field, just as read_resource expects.
    if (data.size() & 1)
        out.push_back(0);
}

} // namespace

// The payload must be at least as long as the identifier. When `parsed` or `changed` is false, the
// result's payload stays empty and the caller keeps or drops its own bytes.
photoshop_result filter_photoshop(byte_span payload, int mode)
{
    photoshop_result result;
    const std::uint64_t start = sizeof PHOTOSHOP_IDENTIFIER;
    std::vector<resource> resources;
    for (std::uint64_t at = start; at < payload.size();) {
        const auto r = read_resource(payload, at);
        if (!r)
            return result;
        resources.push_back(*r);
        // The walk always advances: a resource takes at least 12 bytes, from its signature to its
        // size field.
        at = r->end;
    }
    result.parsed = true;
    std::vector<std::uint8_t> out(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(start));
    bool iptc_changed = false;
    for (const resource &r : resources) {
        const byte_span data = payload.subspan(r.data_start, r.data_size);
        fact_list found;
        std::optional<std::vector<std::uint8_t>> replacement;
        bool drop = false;
        if (r.id == RESOURCE_IPTC) {
            replacement = filter_iptc(data, found, r.data_start);
            if (!replacement)
                found.push_back({"iptc", fact_kind::unchecked, r.data_start});
            // Without a replacement there is nothing to write back, so a record that does not
            // parse goes whole if the mode removes unchecked facts.
            drop = !replacement;
        } else if (r.id == RESOURCE_EXIF) {
            for (const exif_fact &f : find_exif_facts(data))
                found.push_back({"photoshop.exif." + f.found.where, f.found.what,
                                 r.data_start + f.found.offset, f.found.value});
        } else if (r.id == RESOURCE_XMP) {
            // Checked without the strip mode because the packet is not rewritten here: the facts
            // alone decide, below, whether the resource goes.
            const xmp_result xmp = filter_xmp(data, CHECK_ONLY);
            if (!xmp.parsed)
                found.push_back({"photoshop.xmp", fact_kind::unchecked, r.data_start});
            add_prefixed(found, xmp.facts, "photoshop.", r.data_start);
        }
        // Under a check any fact counts as removed, so `changed` may be set then too;
        // settled_as_read looks at the mode first and keeps the segment.
        const bool removes = std::any_of(found.begin(), found.end(), [&](const fact &f) {
            return mode == CHECK_ONLY || mode_removes(mode, f.what);
        });
        for (const fact &f : found) {
            if (mode == CHECK_ONLY || mode_removes(mode, f.what))
                result.facts.push_back(f);
        }
        // The original data is written here, even for IPTC: a replacement without the location
        // fields is used only if the mode removes one of the facts found.
        if (!removes) {
            append_resource(out, payload, r, data);
            continue;
        }
        result.changed = true;
        // Any other resource that reaches this point is simply not appended, which removes it.
        if (r.id == RESOURCE_IPTC && !drop) {
            append_resource(out, payload, r, *replacement);
            iptc_changed = true;
        }
    }
    if (!result.changed)
        return result;
    if (iptc_changed) {
        // The digest of the old record would now be wrong.
        std::vector<std::uint8_t> rebuilt(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(start));
        // The digest may come before or after the record, so it is dropped in a second walk, once
        // it is known that the record changed. The identifier has the same length in `out`, so the
        // walk starts at the same offset.
        for (std::uint64_t at = start; at < out.size();) {
            const auto r = read_resource(out, at);
            if (!r)
                break;
            if (r->id != RESOURCE_IPTC_DIGEST)
                rebuilt.insert(rebuilt.end(), out.begin() + static_cast<std::ptrdiff_t>(r->start),
                               out.begin() + static_cast<std::ptrdiff_t>(r->end));
            at = r->end;
        }
        out = std::move(rebuilt);
    }
    result.payload = std::move(out);
    return result;
}

fact_list find_loose_iptc(byte_span bytes)
{
    fact_list facts;
    for (std::uint64_t at = 0; at < bytes.size();) {
        if (bytes[at] != IPTC_TAG_MARKER || !fits(bytes.size(), at, 2) || bytes[at + 1] == 0 ||
            bytes[at + 1] > IPTC_LAST_RECORD) {
            ++at;
            continue;
        }
        fact_list found;
        std::size_t datasets = 0;
        std::uint64_t end = at;
        // Each dataset must start right where the one before it ended; a gap, a broken dataset or
        // a record number out of range ends the run.
        for (auto d = read_dataset(bytes, end); d && d->record >= 1 && d->record <= IPTC_LAST_RECORD;
             d = read_dataset(bytes, end)) {
            if (const char *name = location_field(d->record, d->number))
                found.push_back({name, fact_kind::place, end, dataset_text(bytes, *d)});
            ++datasets;
            end = d->end;
        }
        // A single dataset at 10 is discarded and the search goes on at 11; two of them, 10 to 18
        // and 18 to 27, are reported if they hold locations, and the search goes on at 27.
        if (datasets >= LOOSE_RECORD_MIN_DATASETS)
            facts.insert(facts.end(), found.begin(), found.end());
        // A record is walked once: a start inside it would be a dataset of it.
        at = datasets >= LOOSE_RECORD_MIN_DATASETS ? end : at + 1;
    }
    return facts;
}

} // namespace privacy
