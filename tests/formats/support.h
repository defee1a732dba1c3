// What the format tests share: the engine through its C interface, the
// outside programs that judge its copies (exiftool, the formats' own
// decoders and encoders), and a scratch folder for their files.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace formats_test {

using bytes = std::vector<unsigned char>;

inline constexpr int MODES[] = {0, 1, 2}; // all, gps, gps-device

bytes read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, const bytes &data);

// A private folder, removed with what it holds.
struct scratch {
    std::filesystem::path dir;
    scratch();
    ~scratch();
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
    std::filesystem::path put(const std::string &name, const bytes &data) const;
};

// The standard output of a shell command, and whether it exited 0.
std::pair<std::string, bool> run(const std::string &command);
// `path` quoted for the shell.
std::string quoted(const std::filesystem::path &path);
// Whether every named program is on the PATH.
bool installed(std::initializer_list<const char *> programs);

// The engine's copy, or its status when it refuses.
struct scrubbed {
    int status;
    bytes copy;
};
scrubbed scrub(const bytes &file, int mode, unsigned flags = 0);

struct finding {
    int kind;
    std::string where;
    unsigned long long offset;
    std::string value;
};
// The check's findings, or its status when it refuses.
struct checked {
    int status;
    std::vector<finding> found;
};
checked check(const bytes &file);
bool holds_kind(const checked &c, int kind);

// The report `read` gives, with its status.
std::pair<int, std::string> report(const bytes &file);
// The answer `has-gps` gives, or -1 when it refuses.
int gps_answer(const bytes &file);

// What exiftool reads: "family0:family1" group, name and value.
struct tag {
    std::string group;
    std::string name;
    std::string value;
};
// Every tag of each file, in one run of exiftool -a -G0:1 -n -ee -u.
std::map<std::string, std::vector<tag>> exiftool_tags(const std::vector<std::filesystem::path> &files);
// exiftool's validation warnings of each file, with entry numbers taken out
// (a compacted directory moves its entries up).
std::map<std::string, std::set<std::string>>
exiftool_warnings(const std::vector<std::filesystem::path> &files);

// The tags that `mode` removes and exiftool still finds.
std::vector<std::string> leaks(const std::vector<tag> &tags, int mode);
// Whether exiftool finds a position, or a device name, in the tags.
bool shows_position(const std::vector<tag> &tags);
bool shows_device(const std::vector<tag> &tags);

// A small picture in the netpbm formats: a pattern that every encoder keeps
// whole, `alpha` adding a fourth channel (PAM).
bytes pattern_image(int width, int height, bool alpha, int seed);

// A photo to judge, and whether the engine must take it: a generated
// fixture must scrub, a found file may get a defined refusal instead.
struct photo {
    std::string name;
    bytes file;
    bool must_scrub = true;
};

// The pixels the format's own decoder draws from a file, empty when it
// cannot decode it.
using decoder = std::string (*)(const std::filesystem::path &file);

// Every frame's pixels by libwebp's dwebp, each frame of an animation taken
// out by webpmux.
std::string webp_pixels(const std::filesystem::path &file);
// Every image of the chain by netpbm's tifftopnm, each split out by
// libtiff's tiffsplit.
std::string tiff_pixels(const std::filesystem::path &file);

// Scrubs each photo in every mode (and under all without the orientation)
// and judges the copies by outside readers: exiftool finds nothing the mode
// removes and warns of nothing new, the decoder draws the same pixels, and
// the check finds nothing the mode removes either. On the originals, the
// check never calls clean what exiftool finds a position or a device in.
// Returns the copies by photo and mode ("name/0", "name/0-drop", ...).
std::map<std::string, bytes> judge(const std::vector<photo> &photos, decoder decode);

} // namespace formats_test
