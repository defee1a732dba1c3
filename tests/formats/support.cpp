/*
 * Runs the engine on files held in memory and has command-line programs judge what comes out. The
 * engine's callbacks gather its output into vectors and strings, while the outside programs are
 * started through a shell and their text is parsed into tags, warnings and pixels. `judge` joins
 * the two sides: it scrubs each photo in four ways, writes originals and copies to one scratch
 * folder, reads them all with exiftool and then compares. File paths are the keys that lead from
 * exiftool's output back to a photo, so the names in that folder have to be distinct. Failed
 * judgements are recorded as test failures, not returned.
 */
#include "support.h"

#include "velmora_scrub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include <unistd.h>

namespace fs = std::filesystem;

namespace formats_test {

// A file that cannot be opened gives an empty vector, just as an empty file does; callers that
// care have to test for it.
bytes read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path &path, const bytes &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

scratch::scratch()
{
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
    char name[] = "/tmp/velmora-formats-XXXXXX";
    dir = ::mkdtemp(name);
}

scratch::~scratch()
{
    // With an error code the removal reports failure instead of throwing; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// No folder is made for `name`, so it has to be a plain file name; `judge` strips the path from
// its photo names for this reason.
fs::path scratch::put(const std::string &name, const bytes &data) const
{
    const fs::path path = dir / name;
    write_file(path, data);
    return path;
}

std::pair<std::string, bool> run(const std::string &command)
{
    // The "e" closes this end of the pipe in programs started later.
    std::FILE *pipe = ::popen(command.c_str(), "re");
    if (pipe == nullptr)
        return {"", false};
    std::string out;
    char block[65536];
    // Reads to the end of the output before pclose waits for the command. A command that writes
    // more than the pipe holds would otherwise never get to exit.
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;)
        out.append(block, n);
    // pclose gives 0 only for a normal exit with status 0, so a command ended by a signal counts
    // as failed as well.
    return {out, ::pclose(pipe) == 0};
}

std::string quoted(const fs::path &path)
{
    std::string out = "'";
    // Nothing is special inside single quotes except the quote itself, so each one closes the
    // string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (const char c : path.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool installed(std::initializer_list<const char *> programs)
{
    for (const char *p : programs) {
        // `command -v` belongs to the shell that popen starts, so the lookup uses the same PATH as
        // later runs. The name goes in unquoted and has to be a plain word.
        if (!run(std::string("command -v ") + p + " >/dev/null 2>&1").second)
            return false;
    }
    return true;
}

scrubbed scrub(const bytes &file, int mode, unsigned flags)
{
    scrubbed out{0, {}};
    // Captures nothing, so it can turn into the plain function pointer a C interface takes; the
    // destination travels in `context`. It appends, so output handed over in pieces is joined in
    // order.
    const auto append = [](void *context, const unsigned char *data, size_t length) {
        auto &copy = *static_cast<bytes *>(context);
        copy.insert(copy.end(), data, data + length);
        return 0;
    };
    out.status = velmora_scrub_memory(file.data(), file.size(), mode, flags, append, &out.copy, nullptr);
    return out;
}

checked check(const bytes &file)
{
    checked out{0, {}};
    const auto each = [](void *context, const velmora_finding *f) {
        // The texts become strings of the finding, so they stay valid after the callback returns.
        static_cast<std::vector<finding> *>(context)->push_back(
            {f->kind, f->where, static_cast<unsigned long long>(f->offset), f->value});
        return 0;
    };
    out.status = velmora_scrub_check_memory(file.data(), file.size(), each, &out.found, nullptr);
    return out;
}

std::pair<int, std::string> report(const bytes &file)
{
    std::string text;
    const auto write = [](void *context, const unsigned char *data, size_t length) {
        static_cast<std::string *>(context)->append(reinterpret_cast<const char *>(data), length);
        return 0;
    };
    const int status = velmora_scrub_read_memory(file.data(), file.size(), write, &text, nullptr);
    return {status, text};
}

// The answer starts at -1, so a call that succeeds without setting it reads as a refusal too, not
// as "no position".
int gps_answer(const bytes &file)
{
    int answer = -1;
    return velmora_scrub_has_gps_memory(file.data(), file.size(), &answer, nullptr) == VELMORA_SCRUB_OK
               ? answer
               : -1;
}

bool holds_kind(const checked &c, int kind)
{
    for (const finding &f : c.found) {
        if (f.kind == kind)
            return true;
    }
    return false;
}

namespace {

// exiftool's output for each file; one file's output has no header line.
template <typename F>
void for_each_line(const std::string &options, const std::vector<fs::path> &files, F each)
{
    if (files.empty())
        return;
    std::string command = "exiftool " + options;
    for (const fs::path &f : files)
        command += " " + quoted(f);
    // The exit status is left unused: exiftool reports failure when one file of many cannot be
    // read, though its lines for the others are still good.
    const auto [out, ok] = run(command + " 2>/dev/null");
    // With several files exiftool puts a "======== path" line before each one's tags. With one
    // file it prints no such line, so the name has to be set beforehand.
    std::string current = files.size() == 1 ? files.front().string() : std::string{};
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        if (l.starts_with("======== ")) {
            // The marker is eight equals signs and a space, nine characters; the rest is the path
            // as it was passed, which callers use as the map's key.
            current = l.substr(9);
            continue;
        }
        each(current, l);
    }
}

} // namespace

std::map<std::string, std::vector<tag>> exiftool_tags(const std::vector<fs::path> &files)
{
    std::map<std::string, std::vector<tag>> out;
    // Splits a line such as "[EXIF:IFD0] Make : Velmora" into group, name and value. Lines of
    // another form are dropped, and a file without a matching line gets no entry in the map, which
    // `judge` takes as "read nothing".
    static const std::regex line(R"(^\[([^\]]*)\]\s+(\S+)\s*: ?(.*)$)");
    for_each_line("-a -G0:1 -n -ee -u -s", files, [&](const std::string &file, const std::string &l) {
        std::smatch m;
        if (std::regex_match(l, m, line))
            out[file].push_back({m[1], m[2], m[3]});
    });
    return out;
}

std::map<std::string, std::set<std::string>> exiftool_warnings(const std::vector<fs::path> &files)
{
    std::map<std::string, std::set<std::string>> out;
    static const std::regex line(R"(^Warning\s*: (.*)$)");
    static const std::regex entry_number(R"(entry \d+)");
    for_each_line("-validate -warning -a -s", files, [&](const std::string &file, const std::string &l) {
        std::smatch m;
        // Warnings that differ only in their entry number fall together in the set, so their count
        // is lost and only their wording is compared.
        if (std::regex_match(l, m, line))
            out[file].insert(std::regex_replace(std::string(m[1]), entry_number, "entry N"));
    });
    return out;
}

namespace {

bool has(const std::string &s, const char *part)
{
    return s.find(part) != std::string::npos;
}

bool is_place(const tag &t)
{
    static const std::regex names(
        "^(City|Country|CountryCode|CountryName|State|Province-State|ProvinceState|"
        "Sub-location|Sublocation|WorldRegion|Location.*|Country-PrimaryLocation.*)$");
    return std::regex_match(t.name, names);
}

bool is_position(const tag &t)
{
    // The group catches the tags of the GPS directory whatever their names; the name parts catch
    // positions held elsewhere, such as XMP's GPSLatitude.
    return t.group.ends_with(":GPS") || has(t.name, "GPS") || has(t.name, "Latitude") ||
           has(t.name, "Longitude") || is_place(t);
}

bool is_device(const tag &t)
{
    static const std::regex names("^(Make|Model|Software|UniqueCameraModel|LocalizedCameraModel|HostComputer|"
                                  "CreatorTool|DNGPrivateData|MakerNote.*|.*SerialNumber|.*OwnerName)$");
    return std::regex_match(t.name, names) || t.group.starts_with("MakerNotes");
}

} // namespace

std::vector<std::string> leaks(const std::vector<tag> &tags, int mode)
{
    std::vector<std::string> out;
    for (const tag &t : tags) {
        // These groups go as a whole, but only under all: an XMP title is a leak there and allowed
        // in the gps modes, while an XMP latitude is a leak in each mode through `is_position`.
        const bool gone_in_all = t.group.starts_with("XMP") || t.group.starts_with("IPTC") ||
                                 t.group.starts_with("Photoshop") || t.group.ends_with(":ExifIFD") ||
                                 t.group.ends_with(":InteropIFD");
        if (is_position(t) || (mode != VELMORA_SCRUB_GPS && is_device(t)) ||
            (mode == VELMORA_SCRUB_ALL && gone_in_all))
            out.push_back(t.group + ":" + t.name + "=" + t.value.substr(0, 40));
    }
    return out;
}

bool shows_position(const std::vector<tag> &tags)
{
    for (const tag &t : tags) {
        // exiftool calculates its Composite tags from other tags, so they do not show by
        // themselves what the file stores. `leaks` does count them.
        if (!t.group.starts_with("Composite") && is_position(t))
            return true;
    }
    return false;
}

bool shows_device(const std::vector<tag> &tags)
{
    for (const tag &t : tags) {
        if (is_device(t))
            return true;
    }
    return false;
}

bytes pattern_image(int width, int height, bool alpha, int seed)
{
    const int channels = alpha ? 4 : 3;
    const std::string head =
        alpha ? "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                    "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
              : "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    bytes out(head.begin(), head.end());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                out.push_back(static_cast<unsigned char>(c == 3 ? (x * 16 + y * 5)
                                                                : (x * 9 + y * 5 + c * 80 + seed * 31)));
    return out;
}

std::string webp_pixels(const fs::path &file)
{
    const auto [info, ok] = run("webpmux -info " + quoted(file) + " 2>/dev/null");
    const std::size_t at = info.find("Number of frames: ");
    // No frame count means a still image, which dwebp decodes directly.
    if (at == std::string::npos) {
        const auto [pixels, decoded] = run("dwebp -quiet -pam -o - " + quoted(file) + " 2>/dev/null");
        return decoded ? pixels : std::string{};
    }
    // The label is 18 characters long, so the number starts right after it.
    const int frames = std::stoi(info.substr(at + 18));
    std::string all;
    for (int n = 1; n <= frames; ++n) {
        const fs::path frame = file.string() + ".frame.webp";
        // The && matters: each frame is written to the same path, so if taking one out failed,
        // dwebp would otherwise decode the frame before it again.
        const auto [pixels, decoded] =
            run("webpmux -get frame " + std::to_string(n) + " " + quoted(file) + " -o " + quoted(frame) +
                " >/dev/null 2>&1 && dwebp -quiet -pam -o - " + quoted(frame) + " 2>/dev/null");
        if (!decoded)
            return {};
        all += pixels;
    }
    return all;
}

std::string tiff_pixels(const fs::path &file)
{
    const fs::path pieces = file.string() + ".pieces";
    fs::create_directory(pieces);
    run("tiffsplit " + quoted(file) + " " + quoted(pieces / "p") + " >/dev/null 2>&1");
    std::vector<fs::path> split;
    for (const auto &e : fs::directory_iterator(pieces))
        split.push_back(e.path());
    // A directory is listed in no fixed order. tiffsplit names its pieces alphabetically, so
    // sorting brings back the page order and makes two files comparable.
    std::sort(split.begin(), split.end());
    // When tiffsplit wrote nothing, the decoder gets the file itself.
    if (split.empty())
        split.push_back(file);
    std::string all;
    bool any = false;
    for (const fs::path &p : split) {
        // With -orientraw the Orientation tag does not turn the picture, so a copy that lost the
        // tag still gives the same pixels.
        const auto [pixels, decoded] = run("tifftopnm -quiet -orientraw " + quoted(p) + " 2>/dev/null");
        // The mark keeps the place of a page that cannot be decoded, so the copy has to fail on
        // the same page as the original. If no page decodes, the result is empty.
        all += decoded ? pixels : std::string("!");
        any = any || decoded;
    }
    // `judge` decodes an original once for each of its copies, so pieces left here would mix with
    // the next run's.
    fs::remove_all(pieces);
    return any ? all : std::string{};
}

namespace {

// Outside gps mode each kind counts as removed, unverified findings included, so such a copy has
// to come back without findings.
bool removed_kind(int mode, int kind)
{
    return mode != VELMORA_SCRUB_GPS || kind == VELMORA_FINDING_POSITION || kind == VELMORA_FINDING_PLACE;
}

} // namespace

std::map<std::string, bytes> judge(const std::vector<photo> &photos, decoder decode)
{
    scratch s;
    struct made {
        std::string label;
        int mode;
        fs::path original;
        fs::path copy;
    };
    std::vector<made> copies;
    std::vector<fs::path> originals;
    std::map<std::string, bytes> out;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const photo &p = photos[i];
        // The index in front keeps two photos with the same file name from overwriting each other.
        const fs::path original =
            s.put(std::to_string(i) + "-original-" + fs::path(p.name).filename().string(), p.file);
        originals.push_back(original);
        const checked before = check(p.file);
        const struct {
            int mode;
            unsigned flags;
            const char *suffix;
        } runs[] = {{VELMORA_SCRUB_ALL, 0, "0"},
                    {VELMORA_SCRUB_GPS, 0, "1"},
                    {VELMORA_SCRUB_GPS_AND_DEVICE, 0, "2"},
                    {VELMORA_SCRUB_ALL, VELMORA_SCRUB_DROP_ORIENTATION, "0-drop"}};
        for (const auto &r : runs) {
            const std::string label = p.name + "/" + r.suffix;
            const scrubbed copy = scrub(p.file, r.mode, r.flags);
            if (copy.status != VELMORA_SCRUB_OK) {
                // A refusal is accepted only for a photo that need not scrub, only with one of two
                // statuses, and only when the check gave that same status for the original.
                EXPECT_FALSE(p.must_scrub) << label << ": " << velmora_scrub_strerror(copy.status);
                EXPECT_TRUE(copy.status == VELMORA_SCRUB_E_MALFORMED ||
                            copy.status == VELMORA_SCRUB_E_UNRECOGNISED)
                    << label << ": " << velmora_scrub_strerror(copy.status);
                EXPECT_EQ(copy.status, before.status) << label << ": the check and the scrub walk alike";
                continue;
            }
            EXPECT_EQ(before.status, VELMORA_SCRUB_OK) << label << ": the check and the scrub walk alike";
            out[label] = copy.copy;
            const fs::path path = s.put(
                std::to_string(i) + "-" + r.suffix + "-" + fs::path(p.name).filename().string(), copy.copy);
            copies.push_back({label, r.mode, original, path});
            const checked after = check(copy.copy);
            EXPECT_EQ(after.status, VELMORA_SCRUB_OK) << label;
            for (const finding &f : after.found)
                EXPECT_FALSE(removed_kind(r.mode, f.kind)) << label << ": the check still finds " << f.where;
        }
    }
    std::vector<fs::path> all = originals;
    for (const made &m : copies)
        all.push_back(m.copy);
    // Originals and copies share one exiftool run for tags and one for warnings, instead of a
    // start of the program for each file.
    const auto tags = exiftool_tags(all);
    const auto warnings = exiftool_warnings(all);
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const auto found = tags.find(originals[i].string());
        const checked c = check(photos[i].file);
        if (found == tags.end() || c.status != VELMORA_SCRUB_OK)
            continue;
        // Goes one way only: what exiftool sees the check has to report, if only as unverified,
        // but the check may report more than exiftool does.
        if (shows_position(found->second)) {
            EXPECT_TRUE(holds_kind(c, VELMORA_FINDING_POSITION) || holds_kind(c, VELMORA_FINDING_PLACE) ||
                        holds_kind(c, VELMORA_FINDING_UNVERIFIED))
                << photos[i].name << ": exiftool finds a position that the check does not";
        }
        if (shows_device(found->second)) {
            EXPECT_TRUE(holds_kind(c, VELMORA_FINDING_DEVICE) || holds_kind(c, VELMORA_FINDING_SERIAL) ||
                        holds_kind(c, VELMORA_FINDING_UNVERIFIED))
                << photos[i].name << ": exiftool finds a device that the check does not";
        }
    }
    for (const made &m : copies) {
        const auto found = tags.find(m.copy.string());
        // An original that exiftool cannot read is passed over above, but a copy without tags is a
        // failure, or an unreadable copy would count as having no leaks.
        if (found == tags.end()) {
            ADD_FAILURE() << m.label << ": exiftool read nothing";
            continue;
        }
        for (const std::string &leak : leaks(found->second, m.mode))
            ADD_FAILURE() << m.label << ": exiftool still finds " << leak;
        const auto was = warnings.find(m.original.string());
        const auto now = warnings.find(m.copy.string());
        // Where exiftool gave up on the original, it had not read what it
        // may warn of in the copy.
        const bool gave_up = was != warnings.end() &&
                             std::any_of(was->second.begin(), was->second.end(), [](const std::string &w) {
                                 return w.find("parsing aborted") != std::string::npos;
                             });
        if (now != warnings.end() && !gave_up) {
            for (const std::string &w : now->second) {
                if (was == warnings.end() || was->second.count(w) == 0)
                    ADD_FAILURE() << m.label << ": a new exiftool warning: " << w;
            }
        }
        const std::string pixels = decode(m.original);
        // An original that the decoder cannot read sets no standard to compare with. If it can be
        // read, an undecodable copy gives an empty string and fails. The plain == keeps raw pixels
        // out of the failure message.
        if (!pixels.empty()) {
            EXPECT_TRUE(decode(m.copy) == pixels) << m.label << ": the decoder draws other pixels";
        }
    }
    return out;
}

} // namespace formats_test
