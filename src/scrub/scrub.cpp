// The engine's C interface: each export turns its arguments into a reader
// and a destination, runs the pass, and reduces what happened to a status.
#include "velmora_scrub.h"

#include "file_check.h"
#include "formats.h"
#include "jpeg_privacy.h"
#include "private_copy.h"
#include "video.h"

#include "exif.h"
#include "extract.h"
#include "file_copy.h"
#include "file_io.h"
#include "gps_probe.h"
#include "in_situ.h"
#include "json.h"
#include "output_file.h"
#include "safe_replace.h"
#include "strip.h"
#include "velmora_exif.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using velmora::fault;
using velmora::io_result;

constexpr char VERSION[] = "1.0.0";
// valid_request refuses any bit outside these three, so a flag added to the interface has to be
// added here before a call may pass it.
constexpr unsigned KNOWN_FLAGS = VELMORA_SCRUB_EXACT | VELMORA_SCRUB_DROP_ORIENTATION | VELMORA_SCRUB_REPLACE;
// Beside the permission bits, a new copy keeps nothing of the source's mode.
constexpr mode_t COPY_PERMISSION_BITS = 0777;

// Reduces the library's fault to a code of the interface. The system error splits two of the
// cases: ENOMEM under a source fault is reported as memory, and EEXIST under an unwritable one as
// an existing destination. There is no default, so a value outside the listed faults reaches the
// return after the switch and counts as a source failure.
int status_of(const io_result &result)
{
    switch (result.what) {
    case fault::none:
        return VELMORA_SCRUB_OK;
    case fault::source:
    case fault::replaced:
        return result.error == ENOMEM ? VELMORA_SCRUB_E_MEMORY : VELMORA_SCRUB_E_SOURCE;
    case fault::not_regular:
        return VELMORA_SCRUB_E_NOT_REGULAR;
    case fault::empty:
        return VELMORA_SCRUB_E_EMPTY;
    case fault::too_large:
        return VELMORA_SCRUB_E_TOO_LARGE;
    case fault::unrecognised:
        return VELMORA_SCRUB_E_UNRECOGNISED;
    case fault::malformed:
        return VELMORA_SCRUB_E_MALFORMED;
    case fault::changed:
        return VELMORA_SCRUB_E_CHANGED;
    case fault::unwritable:
        return result.error == EEXIST ? VELMORA_SCRUB_E_EXISTS : VELMORA_SCRUB_E_DESTINATION;
    case fault::destination:
        return VELMORA_SCRUB_E_DESTINATION;
    }
    return VELMORA_SCRUB_E_SOURCE;
}

// Fills the caller's `error`, which may be null, and hands the status back so that an export can
// return the call directly. A success clears the system error, whatever was passed in.
int report(int status, int system_error, velmora_scrub_error *error)
{
    if (error != nullptr)
        *error = {status, status == VELMORA_SCRUB_OK ? 0 : system_error};
    return status;
}

// Both halves come from one result: an unwritable fault with EEXIST gives VELMORA_SCRUB_E_EXISTS,
// with EEXIST still in the system error.
int report(const io_result &result, velmora_scrub_error *error)
{
    return report(status_of(result), result.error, error);
}

// The exports that copy test this before they make a reader, so an unknown mode or a stray bit
// fails before the source is read.
bool valid_request(int mode, unsigned flags)
{
    return velmora::is_valid_mode(mode) && (flags & ~KNOWN_FLAGS) == 0;
}

// The values follow the field order of strip_extras, `exact` and then `drop_orientation`; both are
// bool, so a swap would still compile. VELMORA_SCRUB_REPLACE is left out because it concerns the
// destination's name, and velmora_scrub_file tests it itself.
privacy::strip_extras extras_of(unsigned flags)
{
    return {(flags & VELMORA_SCRUB_EXACT) != 0, (flags & VELMORA_SCRUB_DROP_ORIENTATION) != 0};
}

// What a source is: one of the library's two containers, or a format of the
// engine's own.
struct source_kind {
    // Counts only while `format` is null and `streamed` is false; copy_into tests those two first.
    velmora::container container{};
    // Set for a photo format of the engine's own; recognise does not set it together with
    // `streamed`.
    const privacy::photo_format *format = nullptr;
    bool streamed = false; // a video, read through the window and never loaded whole
};

// Asks the library first and looks at the engine's own formats only when the answer is
// unrecognised. That answer is kept in `known`, so a head that nothing matches ends with the
// library's own result.
io_result recognise(velmora::byte_reader &file, source_kind &kind)
{
    const io_result known = velmora::recognise_container(file, kind.container);
    // An io_result is true when nothing failed, so this returns both a container that was found
    // and a failure other than unrecognised.
    if (known || known.what != fault::unrecognised)
        return known;
    const auto head = file.bytes(0, std::min<std::uint64_t>(file.size(), privacy::FORMAT_SIGNATURE_SIZE));
    // read_failure() is true when no read failed, hence the test: a recorded failure is returned,
    // else the library's answer stands.
    if (!head)
        return file.read_failure() ? file.read_failure() : known;
    kind.format = privacy::format_of(*head);
    // Photo formats have precedence: a head that both tests would accept is taken for a photo and
    // loaded whole.
    kind.streamed = kind.format == nullptr && privacy::is_video(*head);
    return kind.format != nullptr || kind.streamed ? io_result{} : known;
}

// A format of the engine's own, walked whole: the library's exact copy knows
// none of them.
io_result copy_other(velmora::byte_reader &file, const privacy::photo_format &format, int mode,
                     unsigned flags, velmora::output_file &output, std::vector<std::string> &notes)
{
    // Tested before the size, so an exact copy of an oversized file is unrecognised and not too
    // large.
    if ((flags & VELMORA_SCRUB_EXACT) != 0)
        return {fault::unrecognised, 0};
    // The reader may have been opened with STREAMED_SIZE_LIMIT, which lets larger files through,
    // so the limit on whole loads has to be applied here, before load_whole allocates.
    if (file.size() > velmora::FILE_SIZE_LIMIT)
        return {fault::too_large, 0};
    privacy::whole_source whole;
    if (const io_result loaded = privacy::load_whole(file, whole); !loaded)
        return loaded;
    const privacy::format_copy copy = format.scrub(whole.bytes, mode, extras_of(flags));
    if (!copy.readable)
        return {fault::malformed, 0};
    notes = copy.notes;
    // The bytes belong to `copy`, so the flush has to come before it goes out of scope.
    if (const io_result lent = output.lend(copy.bytes); !lent)
        return lent;
    if (const io_result flushed = output.flush(); !flushed)
        return flushed;
    // Tested last, when the copy is already out: a source that changed while it was read turns
    // even a fully written copy into a failure.
    return file.unchanged() ? io_result{} : io_result{fault::changed, 0};
}

// The copy of the recognised `file` into `output`, and what the run must
// tell in `notes`.
io_result copy_into(velmora::byte_reader &file, const source_kind &kind, int mode, unsigned flags,
                    velmora::output_file &output, std::vector<std::string> &notes)
{
    // Videos and photo formats have to leave before the last line, where `container` alone
    // decides, since the library recognised no container in them.
    if (kind.streamed)
        return (flags & VELMORA_SCRUB_EXACT) != 0 ? io_result{fault::unrecognised, 0}
                                                  : privacy::write_video_copy(file, mode, output);
    // JPEG, PNG and videos are read piece by piece at any size; the other
    // formats are loaded whole and keep the limit (copy_other).
    if (kind.format != nullptr)
        return copy_other(file, *kind.format, mode, flags, output, notes);
    return privacy::write_private_copy(file, kind.container, mode, extras_of(flags), output, notes);
}

// The same to the descriptor `out`, through a buffer no larger than the file.
io_result copy_into(velmora::byte_reader &file, const source_kind &kind, int mode, unsigned flags, int out,
                    std::vector<std::string> &notes)
{
    velmora::output_file output(out, file.size());
    return copy_into(file, kind, mode, flags, output, notes);
}

// The copy of `file`, once its container is recognised.
template <typename Out>
io_result scrub_into(velmora::byte_reader &file, int mode, unsigned flags, Out &&out,
                     std::vector<std::string> &notes)
{
    // The type of `out` picks the copy_into overload below: a descriptor gets an output_file made
    // for it, while an output_file is used as it stands. Recognition comes first, so an unknown
    // source fails before anything is written.
    source_kind kind;
    if (const io_result recognised = recognise(file, kind); !recognised)
        return recognised;
    return copy_into(file, kind, mode, flags, out, notes);
}

// The same for a caller that hears no notes.
template <typename Out> io_result scrub_into(velmora::byte_reader &file, int mode, unsigned flags, Out &&out)
{
    std::vector<std::string> notes;
    // The passes need a place for their notes even when nobody hears them; these are dropped on
    // return.
    return scrub_into(file, mode, flags, out, notes);
}

// The notes of a copy that was made, to whoever hears them.
void tell_notes(const velmora_scrub_options &options, const std::vector<std::string> &notes)
{
    if (options.note == nullptr)
        return;
    // The strings end with the export that gathered them, so a receiver that wants to keep a text
    // has to copy it.
    for (const std::string &text : notes)
        options.note(options.note_context, text.c_str());
}

// Whether the main image of the JPEG `file` walks to its scan: the library's
// own pass, which reads no other image, its copy thrown away.
bool main_image_walks(velmora::byte_reader &file)
{
    // This sink accepts whatever it is given and needs no context, so no failure of the walk can
    // come from writing. The GPS mode matters little, as only success or failure is used.
    const velmora::byte_sink nowhere{[](void *, const iovec *, std::size_t) { return io_result{}; }, nullptr};
    velmora::output_file output(nowhere, 0);
    return static_cast<bool>(velmora::write_stripped(file, velmora::container::jpeg, EXIF_STRIP_GPS, output));
}

// A pass that broke off, named by its part where the main image is whole:
// then an image the multi-picture index names stopped it.
int named_failure(velmora::byte_reader &file, int status)
{
    // Only a malformed status is looked into. The tests below then run in order, each only if
    // those before it held: the signature, a second walk of the main image, and the test for an
    // early end. A JPEG whose first image walks whole and whose second is broken becomes
    // VELMORA_SCRUB_E_MPF; when the first is broken too, the status stays
    // VELMORA_SCRUB_E_MALFORMED.
    if (status != VELMORA_SCRUB_E_MALFORMED)
        return status;
    const auto head = velmora::read_signature_bytes(file);
    return head && velmora::has_jpeg_signature(*head) && main_image_walks(file) &&
                   !privacy::main_image_ends_early(file)
               ? VELMORA_SCRUB_E_MPF
               : status;
}

// A caller's writer as the copy's sink; its refusal is told apart from the
// engine's own failures.
struct writer_sink {
    velmora_scrub_writer write;
    void *context;
    // Set by put and read by the export after the pass, since the fault that put returns could not
    // by itself tell a caller's refusal from another failure.
    bool refused = false;

    // Hands the pieces over one by one and stops at the first nonzero answer, so the writer is not
    // called for the rest of the batch; the pieces before it have already gone out. `self` is the
    // sink whose address the output_file was built with.
    static io_result put(void *self, const iovec *pieces, std::size_t count)
    {
        auto &sink = *static_cast<writer_sink *>(self);
        for (std::size_t i = 0; i < count; ++i) {
            if (sink.write(sink.context, static_cast<const unsigned char *>(pieces[i].iov_base),
                           pieces[i].iov_len) != 0) {
                sink.refused = true;
                return velmora::destination_error(0);
            }
        }
        return {};
    }
};

// The caller's buffer as the copy's sink: what does not fit is counted.
struct buffer_sink {
    unsigned char *out;
    std::size_t capacity;
    // The length of the copy so far, stored or not, so it can exceed `capacity`.
    std::size_t length = 0;

    static io_result put(void *self, const iovec *pieces, std::size_t count)
    {
        auto &sink = *static_cast<buffer_sink *>(self);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t n = pieces[i].iov_len;
            // The first test keeps the subtraction from wrapping once the total has passed the
            // capacity, and from then on nothing more is stored. With a capacity of 10 and pieces
            // of 6, 6 and 2 bytes, the first is stored, the second does not fit, and the third is
            // passed over because the total is already 12; the length ends at 14.
            if (sink.length <= sink.capacity && n <= sink.capacity - sink.length)
                std::copy_n(static_cast<const unsigned char *>(pieces[i].iov_base), n,
                            sink.out + sink.length);
            sink.length += n;
        }
        return {};
    }
};

// `vendor` and `unchecked` both come out as unverified. For the newer calls tell_findings picks
// out `vendor` before it asks here.
int finding_kind(privacy::fact_kind what)
{
    switch (what) {
    case privacy::fact_kind::position:
        return VELMORA_FINDING_POSITION;
    case privacy::fact_kind::place:
        return VELMORA_FINDING_PLACE;
    case privacy::fact_kind::device:
        return VELMORA_FINDING_DEVICE;
    case privacy::fact_kind::serial:
        return VELMORA_FINDING_SERIAL;
    case privacy::fact_kind::vendor:
    case privacy::fact_kind::unchecked:
        break;
    }
    return VELMORA_FINDING_UNVERIFIED;
}

// Every finding in `bytes`; a maker's own block as VELMORA_FINDING_VENDOR
// and a broken image of a multi-picture index as VELMORA_SCRUB_E_MPF, for
// the calls since 1.1 (`interface_1_1`); as the first calls said otherwise.
// Each fact to the caller; a maker's own block named as such by the newer
// calls, as unverified by the first ones.
int tell_findings(const privacy::fact_list &facts, velmora_finding_reader each, void *context,
                  velmora_scrub_error *error, bool interface_1_1)
{
    for (const privacy::fact &f : facts) {
        const int kind = interface_1_1 && f.what == privacy::fact_kind::vendor ? VELMORA_FINDING_VENDOR
                                                                               : finding_kind(f.what);
        // Its strings point into `facts`, so the caller may use them only during this call and has
        // to copy what it wants to keep.
        const velmora_finding finding{kind, f.where.c_str(), f.offset, f.value.c_str()};
        // A nonzero answer ends the list with VELMORA_SCRUB_E_WRITER; the findings told before it
        // stay told.
        if (each(context, &finding) != 0)
            return report(VELMORA_SCRUB_E_WRITER, 0, error);
    }
    return report(VELMORA_SCRUB_OK, 0, error);
}

int check_bytes(velmora::byte_span bytes, velmora_finding_reader each, void *context,
                velmora_scrub_error *error, bool interface_1_1 = false)
{
    // The min keeps first() within the input when that is shorter than a signature.
    const privacy::photo_format *format =
        privacy::format_of(bytes.first(std::min(bytes.size(), privacy::FORMAT_SIGNATURE_SIZE)));
    // A photo format brings its own check and the rest goes to the engine's. The namespace has to
    // be written out, because this function has the same name.
    const std::optional<privacy::fact_list> facts =
        format != nullptr ? format->check(bytes) : privacy::check_bytes(bytes);
    if (!facts) {
        // No list means that the check failed, and the signature decides what to call it: with a
        // known one the data is malformed, without one the input is unrecognised.
        const bool known =
            format != nullptr || velmora::has_jpeg_signature(bytes) || velmora::has_png_signature(bytes);
        if (!known)
            return report(VELMORA_SCRUB_E_UNRECOGNISED, 0, error);
        // named_failure walks the source again, so it needs a reader over the same bytes.
        velmora::byte_reader file(bytes);
        return report(interface_1_1 ? named_failure(file, VELMORA_SCRUB_E_MALFORMED)
                                    : VELMORA_SCRUB_E_MALFORMED,
                      0, error);
    }
    return tell_findings(*facts, each, context, error, interface_1_1);
}

// Streamed formats: checked and scrubbed through the reader, never loaded.
bool is_streamed(velmora::byte_reader &file)
{
    // A head that cannot be read answers false, which leaves the failure to whatever the caller
    // tries next.
    const auto head = file.bytes(0, std::min<std::uint64_t>(file.size(), privacy::FORMAT_SIGNATURE_SIZE));
    return head && privacy::format_of(*head) == nullptr && privacy::is_video(*head);
}

int check_streamed(velmora::byte_reader &file, velmora_finding_reader each, void *context,
                   velmora_scrub_error *error, bool interface_1_1)
{
    const privacy::video_plan plan = privacy::plan_video(file, privacy::CHECK_ONLY);
    // When the reader recorded no failure, the content itself stopped the plan and the video is
    // malformed; a recorded failure goes out as it is.
    if (!plan.readable)
        return report(file.read_failure() ? io_result{fault::malformed, 0} : file.read_failure(), error);
    return tell_findings(plan.facts, each, context, error, interface_1_1);
}

// A video onto its own path is changed where it lies, its length kept; none
// when the file is not a video, for the copy that replaces it.
std::optional<io_result> scrub_streamed_in_place(const char *path, int mode, unsigned flags)
{
    // O_NONBLOCK keeps the open from waiting on a device, and O_NOCTTY keeps a terminal from
    // becoming the controlling one. Whether the path is a regular file is known only after the
    // fstat below.
    velmora::file_descriptor fd{::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    // A video that may not be written is told as such, not as a format unknown.
    const int refused = fd ? 0 : errno;
    // The reason was saved first because this second open may change errno. Reading alone is
    // enough to tell whether the file is a video.
    if (!fd)
        fd = velmora::file_descriptor{velmora::open_for_reading(AT_FDCWD, path, 0)};
    // An empty answer, here and at the two tests below, is not a success: velmora_scrub_file goes
    // on to replace_by_copy, which deals with the path itself.
    if (!fd)
        return std::nullopt;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0)
        return std::nullopt;
    std::uint8_t head[privacy::FORMAT_SIGNATURE_SIZE] = {};
    // The read may come up short in a small file, so the tests look at just the `n` bytes that
    // arrived.
    const ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
    if (n <= 0 || privacy::format_of({head, static_cast<std::size_t>(n)}) != nullptr ||
        !privacy::is_video({head, static_cast<std::size_t>(n)}))
        return std::nullopt;
    if ((flags & VELMORA_SCRUB_EXACT) != 0)
        return io_result{fault::unrecognised, 0};
    // Reached only for a video: a photo that may not be written has already left with an empty
    // answer.
    if (refused != 0)
        return velmora::unwritable_error(refused);
    return privacy::scrub_video_in_place(fd.get(), mode, true);
}

int check_reader(std::optional<velmora::byte_reader> &file, const io_result &why, velmora_finding_reader each,
                 void *context, velmora_scrub_error *error, bool interface_1_1 = false)
{
    // `why` comes from whoever tried to make the reader and counts only when there is none.
    if (!file)
        return report(why, error);
    // Videos leave before the size limit, which guards the whole load below; the reader was opened
    // with STREAMED_SIZE_LIMIT and so may stand for a larger file.
    if (is_streamed(*file))
        return check_streamed(*file, each, context, error, interface_1_1);
    if (file->size() > velmora::FILE_SIZE_LIMIT)
        return report(VELMORA_SCRUB_E_TOO_LARGE, 0, error);
    const auto size = static_cast<std::size_t>(file->size());
    // check_bytes works on a view of this block, so it has to live until that call returns.
    const std::unique_ptr<std::uint8_t[]> whole(new (std::nothrow) std::uint8_t[size]);
    if (!whole)
        return report(VELMORA_SCRUB_E_MEMORY, ENOMEM, error);
    if (const io_result read = file->read_whole(whole.get()); !read)
        return report(read, error);
    return check_bytes({whole.get(), size}, each, context, error, interface_1_1);
}

// The first bytes that tell a format whose EXIF block is read whole, PNG's
// too; none when the file cannot be read there.
const privacy::photo_format *other_format(velmora::byte_reader &file)
{
    // An unreadable head and an unknown format both give null; gps_of tells them apart by the
    // reader's read_failure().
    const auto head = file.bytes(0, std::min<std::uint64_t>(file.size(), privacy::FORMAT_SIGNATURE_SIZE));
    return head ? privacy::exif_format_of(*head) : nullptr;
}

// The status of a read that found the file unreadable.
io_result read_failure_of(const velmora::byte_reader &file)
{
    // With no failure recorded, a source error without a system error is returned, so the result
    // is a failure either way.
    return file.read_failure() ? velmora::source_error(0) : file.read_failure();
}

// The main image's EXIF block of a format of the engine's own, read whole
// into `whole`; nothing when it holds none.
io_result other_exif(velmora::byte_reader &file, const privacy::photo_format &format,
                     privacy::whole_source &whole, std::optional<privacy::exif_block> &exif)
{
    // `whole` belongs to the caller because the block can be a view into the loaded bytes, as
    // png_exif's is: it has to live for as long as `exif` is read.
    if (file.size() > velmora::FILE_SIZE_LIMIT)
        return {fault::too_large, 0};
    if (const io_result loaded = privacy::load_whole(file, whole); !loaded)
        return loaded;
    // A missing block is no failure: `exif` stays empty and the result is good, also for a format
    // without an exif function.
    exif = format.exif != nullptr ? format.exif(whole.bytes) : std::nullopt;
    return {};
}

// exif_read's report of `file` into `text`, and the status it stands for.
int report_of(velmora::byte_reader &file, std::string &text, int &system_error)
{
    // Each path below sets `text`, on failure as well, so read_reader has JSON to hand over
    // whatever the status. The formats read whole come first, then videos, and the library's own
    // report answers for JPEG and for heads that nothing else knew.
    system_error = 0;
    const auto head = velmora::read_signature_bytes(file);
    // A JPEG is left to the library's report. The lookup is also skipped when the head could not
    // be read, and the library's report is then asked about that file too.
    const privacy::photo_format *format =
        head && !velmora::has_jpeg_signature(*head) ? other_format(file) : nullptr;
    if (format != nullptr) {
        privacy::whole_source whole;
        std::optional<privacy::exif_block> exif;
        if (const io_result found = other_exif(file, *format, whole, exif); !found) {
            text = velmora::JSON_ERROR_CANNOT_OPEN;
            system_error = found.error;
            return status_of(found);
        }
        velmora::exif_info info{};
        // No EXIF block is an answer and not a failure: an empty object with VELMORA_SCRUB_OK.
        if (!exif) {
            text = "{}";
            return VELMORA_SCRUB_OK;
        }
        if (velmora::read_exif_info(exif->bytes(), info) == velmora::exif_outcome::invalid) {
            text = velmora::JSON_ERROR_INVALID_EXIF;
            return VELMORA_SCRUB_E_EXIF;
        }
        // This array hides the function report() within its block, so a status has to be returned
        // directly here.
        char report[velmora::JSON_BUF_SIZE];
        velmora::write_json_report(info, report);
        text = report;
        return VELMORA_SCRUB_OK;
    }
    if (is_streamed(file)) {
        velmora::exif_info info{};
        if (!privacy::read_video_info(file, info)) {
            // The text is the same for a malformed video and for a failed read; the status tells
            // them apart.
            text = velmora::JSON_ERROR_CANNOT_OPEN;
            const io_result failed =
                file.read_failure() ? io_result{fault::malformed, 0} : file.read_failure();
            system_error = failed.error;
            return status_of(failed);
        }
        char report[velmora::JSON_BUF_SIZE];
        velmora::write_json_report(info, report);
        text = report;
        return VELMORA_SCRUB_OK;
    }
    velmora::report_outcome answered{};
    text = velmora::exif_report_text(file, &answered);
    // The library's text is passed on unchanged and only its outcome is turned into a status. A
    // report without facts is as much a success as one with them; cannot_open leaves the switch so
    // that the reader can supply the reason.
    switch (answered) {
    case velmora::report_outcome::facts:
    case velmora::report_outcome::empty:
        return VELMORA_SCRUB_OK;
    case velmora::report_outcome::not_jpeg:
        return VELMORA_SCRUB_E_UNRECOGNISED;
    case velmora::report_outcome::invalid_exif:
        return VELMORA_SCRUB_E_EXIF;
    case velmora::report_outcome::cannot_open:
        break;
    }
    const io_result failed = read_failure_of(file);
    system_error = failed.error;
    return status_of(failed);
}

int read_reader(velmora::byte_reader &file, velmora_scrub_writer write, void *context,
                velmora_scrub_error *error)
{
    std::string text;
    int system_error = 0;
    const int status = report_of(file, text, system_error);
    // The text goes out before the status is looked at, so the caller gets the JSON of a failure
    // too. A writer that refuses it replaces the status of the read with VELMORA_SCRUB_E_WRITER.
    if (write(context, reinterpret_cast<const unsigned char *>(text.data()), text.size()) != 0)
        return report(VELMORA_SCRUB_E_WRITER, 0, error);
    return report(status, system_error, error);
}

// Whether `file` points to a GPS section: 1 or 0, or the failure.
io_result gps_of(velmora::byte_reader &file, int &answer)
{
    // There are three ways to an answer: a video's own info, the EXIF block of a format read
    // whole, and the library's walk of a JPEG. `answer` holds a usable value only when the result
    // is a success.
    const auto head = velmora::read_signature_bytes(file);
    if (!head)
        return read_failure_of(file);
    if (!velmora::has_jpeg_signature(*head) && is_streamed(file)) {
        velmora::exif_info info{};
        if (!privacy::read_video_info(file, info))
            return file.read_failure() ? io_result{fault::malformed, 0} : file.read_failure();
        answer = info.has_gps != 0 ? 1 : 0;
        return {};
    }
    if (!velmora::has_jpeg_signature(*head)) {
        const privacy::photo_format *format = other_format(file);
        // With the reader intact, a head that leads to no EXIF function is unrecognised; otherwise
        // the read that failed is the reason.
        if (format == nullptr || format->exif == nullptr)
            return file.read_failure() ? io_result{fault::unrecognised, 0} : file.read_failure();
        privacy::whole_source whole;
        std::optional<privacy::exif_block> exif;
        if (const io_result found = other_exif(file, *format, whole, exif); !found)
            return found;
        // Without an EXIF block there is no GPS pointer to find, so the answer is 0.
        answer = exif ? velmora::tiff_has_gps_pointer(exif->bytes()) : 0;
        return {};
    }
    answer = velmora::jpeg_has_gps(file);
    // A negative value stands for a failure here and must not reach the caller as an answer;
    // has_gps_reader copies the value only after a success.
    return answer < 0 ? read_failure_of(file) : io_result{};
}

int has_gps_reader(velmora::byte_reader &file, int *answer, velmora_scrub_error *error)
{
    // The value goes to a local first, so the caller's `answer` is left as it was when the read
    // fails.
    int found = 0;
    if (const io_result done = gps_of(file, found); !done)
        return report(done, error);
    *answer = found;
    return report(VELMORA_SCRUB_OK, 0, error);
}

// A reader of the caller's open file through the caller's own descriptor,
// which it reads only by position and never closes.
std::optional<velmora::byte_reader> reader_of(int fd, io_result &why,
                                              std::uint64_t limit = velmora::FILE_SIZE_LIMIT)
{
    // The default limit suits what is loaded whole, as in rewrite_in_situ. Calls that can also
    // stream pass STREAMED_SIZE_LIMIT and apply the lower limit later, once they know the format.
    return velmora::byte_reader::adopt(velmora::file_descriptor::borrow(fd), &why, nullptr, limit);
}

// Usually holds every segment before the scan.
constexpr std::uint64_t IN_SITU_FIRST_HEAD = 64 << 10;

bool same_file_state(const struct stat &a, const struct stat &b)
{
    // The change time is compared besides the modification time, because a program can set the
    // latter back after writing while the former still moves. The nanoseconds count too, since two
    // writes within one second may leave the other values equal.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The plan over as much of the file's start as it needs, read on `fd`.
velmora::in_situ_plan plan_file(int fd, std::uint64_t size, int mode)
{
    std::unique_ptr<std::uint8_t[]> head;
    // The head grows fourfold until the plan is settled or the whole file is in it: 64 KiB, 256
    // KiB, 1 MiB and so on, cut to `size`. Each round reads from the start again, because the plan
    // takes one continuous span. For a file of 100 KiB the second round reads all 100 KiB and is
    // the last.
    for (std::uint64_t n = std::min(size, IN_SITU_FIRST_HEAD);; n = std::min(size, 4 * n)) {
        head.reset(new (std::nothrow) std::uint8_t[n]);
        if (!head || !velmora::read_exactly(fd, head.get(), 0, n))
            return {};
        velmora::in_situ_plan plan =
            velmora::plan_in_situ({head.get(), static_cast<std::size_t>(n)}, size, mode);
        // Once the whole file has been read, a plan that still asks for more is returned as it is;
        // zero_jpeg_in_situ declines any answer but ready.
        if (plan.answer != velmora::in_situ_answer::need_more || n == size)
            return plan;
    }
}

// JPEG: exif_strip's copy, the library's own zeroing.
int zero_jpeg_in_situ(int fd, const struct stat &first, int mode, int &touched, velmora_scrub_error *error)
{
    if (static_cast<std::uint64_t>(first.st_size) > velmora::FILE_SIZE_LIMIT)
        return report(VELMORA_SCRUB_E_DECLINED, 0, error);
    const velmora::in_situ_plan plan = plan_file(fd, static_cast<std::uint64_t>(first.st_size), mode);
    if (plan.answer != velmora::in_situ_answer::ready)
        return report(VELMORA_SCRUB_E_DECLINED, 0, error);
    // Nothing to remove is a success, with `touched` still 0.
    if (plan.writes.empty())
        return report(VELMORA_SCRUB_OK, 0, error);
    struct stat now {};
    // Compared right before the writes: the plan's offsets hold only for the bytes it was made
    // from, so a file that differs from `first` by now gets no write at all.
    if (::fstat(fd, &now) != 0 || !same_file_state(first, now))
        return report(VELMORA_SCRUB_E_CHANGED, 0, error);
    bool any = false;
    const io_result written =
        velmora::write_plan(fd, plan.writes, std::numeric_limits<std::size_t>::max(), &any);
    // Copied out whether or not the writes succeeded, so that a failure halfway does not pass for
    // an untouched file.
    touched = any ? 1 : 0;
    return report(written, error);
}

// Bytes closer than this between two changed ranges go in the same write.
constexpr std::size_t IN_SITU_JOIN_GAP = 64;

// The writes that turn `file` into `copy` of the same length: each run of
// changed bytes, nearby runs joined.
std::vector<velmora::planned_write> writes_between(velmora::byte_span file, velmora::byte_span copy)
{
    // Both spans must have the same length, as `copy` is indexed up to the size of `file`;
    // rewrite_in_situ compares the sizes before it calls.
    std::vector<velmora::planned_write> writes;
    const std::size_t n = file.size();
    for (std::size_t i = 0; i < n;) {
        if (file[i] == copy[i]) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        // `same` counts equal bytes in a row and a changed byte resets it, so changes with up to
        // 64 equal bytes between them share a write and 65 part them. Changes at 10 and 50 give
        // one write of bytes 10 to 50; changes at 10 and 100 give two writes of one byte each.
        for (std::size_t same = 0; end < n && same <= IN_SITU_JOIN_GAP; ++end)
            same = file[end] == copy[end] ? same + 1 : 0;
        // The scan may have run up to 65 equal bytes past the last change, and these are cut off
        // again. The loop stops at `i` at the latest, since that byte is known to differ.
        while (file[end - 1] == copy[end - 1])
            --end;
        writes.push_back({i,
                          {copy.begin() + static_cast<std::ptrdiff_t>(i),
                           copy.begin() + static_cast<std::ptrdiff_t>(end)}});
        i = end;
    }
    return writes;
}

// A format walked whole: the engine's copy, made by writing only where it
// differs, when it keeps the file's length.
int rewrite_in_situ(int fd, const struct stat &first, const privacy::photo_format &format, int mode,
                    int &touched, velmora_scrub_error *error)
{
    if (static_cast<std::uint64_t>(first.st_size) > velmora::FILE_SIZE_LIMIT)
        return report(VELMORA_SCRUB_E_TOO_LARGE, 0, error);
    io_result why;
    auto file = reader_of(fd, why);
    if (!file)
        return report(why, error);
    privacy::whole_source whole;
    if (const io_result loaded = privacy::load_whole(*file, whole); !loaded)
        return report(loaded, error);
    // The in-situ call takes no flags, so the extras keep their defaults: neither exact nor
    // dropping the Orientation.
    const privacy::format_copy copy = format.scrub(whole.bytes, mode, {});
    if (!copy.readable)
        return report(VELMORA_SCRUB_E_MALFORMED, 0, error);
    // Changes can be made in place only where nothing moves. A copy even one byte shorter would
    // shift what follows, so it is declined before anything is written.
    if (copy.bytes.size() != whole.bytes.size())
        return report(VELMORA_SCRUB_E_DECLINED, 0, error);
    const std::vector<velmora::planned_write> writes =
        writes_between(whole.bytes, {copy.bytes.data(), copy.bytes.size()});
    if (writes.empty())
        return report(VELMORA_SCRUB_OK, 0, error);
    struct stat now {};
    // `first` was taken before this reader existed, so a change between that moment and the making
    // of the reader is caught by comparing with it, and not by the reader's own test.
    if (!file->unchanged() || ::fstat(fd, &now) != 0 || !same_file_state(first, now))
        return report(VELMORA_SCRUB_E_CHANGED, 0, error);
    bool any = false;
    const io_result written = velmora::write_plan(fd, writes, std::numeric_limits<std::size_t>::max(), &any);
    touched = any ? 1 : 0;
    return report(written, error);
}

int zero_in_situ(int fd, int mode, int &touched, velmora_scrub_error *error)
{
    struct stat first {};
    // An empty or irregular file is declined before any byte is read. `first` is the state that
    // the JPEG and photo paths compare with before they write.
    if (::fstat(fd, &first) != 0 || !S_ISREG(first.st_mode) || first.st_size <= 0)
        return report(VELMORA_SCRUB_E_DECLINED, 0, error);
    std::uint8_t head[privacy::FORMAT_SIGNATURE_SIZE] = {};
    // The min keeps read_exactly from asking for bytes past the end of a file shorter than a
    // signature.
    const auto want = std::min<std::uint64_t>(static_cast<std::uint64_t>(first.st_size), sizeof head);
    if (const io_result read = velmora::read_exactly(fd, head, 0, want); !read)
        return report(read, error);
    const velmora::byte_span bytes{head, static_cast<std::size_t>(want)};
    if (velmora::has_jpeg_signature(bytes))
        return zero_jpeg_in_situ(fd, first, mode, touched, error);
    // A PNG is turned away outright, before the photo formats are asked.
    if (velmora::has_png_signature(bytes))
        return report(VELMORA_SCRUB_E_DECLINED, 0, error);
    if (const privacy::photo_format *format = privacy::format_of(bytes))
        return rewrite_in_situ(fd, first, *format, mode, touched, error);
    if (!privacy::is_video(bytes))
        return report(VELMORA_SCRUB_E_UNRECOGNISED, 0, error);
    bool any = false;
    const io_result done = privacy::scrub_video_in_place(fd, mode, false, &any, &first);
    touched = any ? 1 : 0;
    return report(done, error);
}

// The body of an export, with what would escape it turned into a status.
template <typename F> int guarded(velmora_scrub_error *error, F body) noexcept
{
    // An exception must not reach a C caller, and one that left this noexcept function would end
    // the process. Whatever is not a bad_alloc is reported as VELMORA_SCRUB_E_MEMORY as well, but
    // with a system error of 0 in place of ENOMEM, which tells the two apart.
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return report(VELMORA_SCRUB_E_MEMORY, ENOMEM, error);
    } catch (...) {
        return report(VELMORA_SCRUB_E_MEMORY, 0, error);
    }
}

// What a read or has-gps call reads: bytes in memory, or the caller's open
// file.
struct call_source {
    // Chooses the fields that count: `data` and `size` when true, `fd` when false. The exports
    // fill the others with null, 0 or -1.
    bool in_memory;
    const void *data;
    size_t size;
    int fd;
};

// The body of a read or has-gps export: the source and the other arguments
// checked, the reader made (none, and the reason in `why`, when the file
// cannot be read), and what would escape turned into a status.
template <typename F>
int over_source(const call_source &source, bool arguments_valid, velmora_scrub_error *error, F body) noexcept
{
    // Null data is accepted with a size of 0, as an empty source and not a wrong argument; the
    // body decides what an empty source means.
    const bool valid_source = source.in_memory ? source.data != nullptr || source.size == 0 : source.fd >= 0;
    if (!valid_source || !arguments_valid)
        return report(VELMORA_SCRUB_E_ARGUMENT, EINVAL, error);
    return guarded(error, [&] {
        io_result why;
        std::optional<velmora::byte_reader> file;
        if (source.in_memory)
            file.emplace(velmora::byte_span{static_cast<const std::uint8_t *>(source.data), source.size});
        else
            file = reader_of(source.fd, why, privacy::STREAMED_SIZE_LIMIT);
        // The body is called without a reader too, because the calls differ there: read_call still
        // writes a JSON text, while has_gps_call only reports `why`.
        return body(file, why);
    });
}

int read_call(const call_source &source, velmora_scrub_writer write, void *context,
              velmora_scrub_error *error) noexcept
{
    return over_source(
        source, write != nullptr, error,
        [&](std::optional<velmora::byte_reader> &file, const io_result &why) {
            if (file)
                return read_reader(*file, write, context, error);
            // A source that gives no reader still gets a JSON text, just as the failures in
            // report_of do.
            const std::string_view text = velmora::JSON_ERROR_CANNOT_OPEN;
            if (write(context, reinterpret_cast<const unsigned char *>(text.data()), text.size()) != 0)
                return report(VELMORA_SCRUB_E_WRITER, 0, error);
            return report(why, error);
        });
}

int has_gps_call(const call_source &source, int *answer, velmora_scrub_error *error) noexcept
{
    return over_source(source, answer != nullptr, error,
                       [&](std::optional<velmora::byte_reader> &file, const io_result &why) {
                           if (!file)
                               return report(why, error);
                           // Memory of size 0 passes the argument test in over_source, so the
                           // empty case is settled here, before a signature is looked for.
                           if (file->size() == 0)
                               return report(VELMORA_SCRUB_E_EMPTY, 0, error);
                           return has_gps_reader(*file, answer, error);
                       });
}

// The check of bytes in memory, for velmora_scrub_check_memory and its
// newer form.
int check_memory_call(const void *data, size_t size, velmora_finding_reader each, void *context,
                      velmora_scrub_error *error, bool interface_1_1) noexcept
{
    if ((data == nullptr && size != 0) || each == nullptr)
        return report(VELMORA_SCRUB_E_ARGUMENT, EINVAL, error);
    return guarded(error, [&] {
        // Null data with a size of 0 is let through above so that it ends here as empty and not as
        // an invalid argument.
        if (size == 0)
            return report(VELMORA_SCRUB_E_EMPTY, 0, error);
        velmora::byte_reader file({static_cast<const std::uint8_t *>(data), size});
        if (is_streamed(file))
            return check_streamed(file, each, context, error, interface_1_1);
        // The bytes are in memory already, so the limit that check_reader puts on a whole load has
        // no counterpart here.
        return check_bytes({static_cast<const std::uint8_t *>(data), size}, each, context, error,
                           interface_1_1);
    });
}

// The same for an open file.
int check_fd_call(int fd, velmora_finding_reader each, void *context, velmora_scrub_error *error,
                  bool interface_1_1) noexcept
{
    if (fd < 0 || each == nullptr)
        return report(VELMORA_SCRUB_E_ARGUMENT, EINVAL, error);
    return guarded(error, [&] {
        io_result why;
        // The higher limit lets a large video have a reader; check_reader then holds everything
        // else to FILE_SIZE_LIMIT.
        auto file = reader_of(fd, why, privacy::STREAMED_SIZE_LIMIT);
        return check_reader(file, why, each, context, error, interface_1_1);
    });
}

} // namespace

extern "C" {

const char *velmora_scrub_version(void) noexcept
{
    return VERSION;
}

const char *velmora_scrub_strerror(int status) noexcept
{
    // Each answer is a string literal, also for a number that is no status, so the caller never
    // gets null and has nothing to free.
    switch (status) {
    case VELMORA_SCRUB_OK:
        return "done";
    case VELMORA_SCRUB_E_ARGUMENT:
        return "invalid argument";
    case VELMORA_SCRUB_E_SOURCE:
        return "cannot read the source";
    case VELMORA_SCRUB_E_NOT_REGULAR:
        return "not a regular file";
    case VELMORA_SCRUB_E_EMPTY:
        return "empty file";
    case VELMORA_SCRUB_E_TOO_LARGE:
        return "larger than 64 MiB";
    case VELMORA_SCRUB_E_UNRECOGNISED:
        return "not a JPEG or PNG file";
    case VELMORA_SCRUB_E_MALFORMED:
        return "damaged data, the copy broke off";
    case VELMORA_SCRUB_E_CHANGED:
        return "changed while it was read";
    case VELMORA_SCRUB_E_DESTINATION:
        return "cannot write the destination";
    case VELMORA_SCRUB_E_EXISTS:
        return "the destination exists";
    case VELMORA_SCRUB_E_BUFFER:
        return "the buffer is too small";
    case VELMORA_SCRUB_E_MEMORY:
        return "not enough memory";
    case VELMORA_SCRUB_E_WRITER:
        return "stopped by the caller";
    case VELMORA_SCRUB_E_EXIF:
        return "invalid EXIF data";
    case VELMORA_SCRUB_E_DECLINED:
        return "the copy would not keep the file's length; nothing was written";
    case VELMORA_SCRUB_E_MPF:
        return "an image the multi-picture index names is damaged";
    default:
        return "unknown status";
    }
}

int velmora_scrub_memory(const void *data, size_t size, int mode, unsigned flags, velmora_scrub_writer write,
                         void *context, velmora_scrub_error *error) noexcept
{
    if ((data == nullptr && size != 0) || write == nullptr || !valid_request(mode, flags))
        return report(VELMORA_SCRUB_E_ARGUMENT, EINVAL, error);
    return guarded(error, [&] {
        if (size == 0)
            return report(VELMORA_SCRUB_E_EMPTY, 0, error);
        velmora::byte_reader file({static_cast<const std::uint8_t *>(data), size});
        writer_sink sink{write, context};
        // `output` holds the address of `sink`, which is declared first and so outlives it.
        velmora::output_file output({writer_sink::put, &sink}, size);
        const io_result done = scrub_into(file, mode, flags, output);
        // The refusal is tested first, because `done` then carries only the destination error that
        // put returned and would hide that the caller stopped the copy.
        return sink.refused ? report(VELMORA_SCRUB_E_WRITER, 0, error) : report(done, error);
    });
}

int velmora_scrub_buffer(const void *data, size_t size, int mode, unsigned flags, void *out, size_t capacity,
                         size_t *written, velmora_scrub_error *error) noexcept
{
    // A null `out` is accepted with a capacity of 0, which asks for the length alone. For a copy
    // of 500 bytes nothing is stored, `written` becomes 500 and the status is
    // VELMORA_SCRUB_E_BUFFER.
    if ((data == nullptr && size != 0) || (out == nullptr && capacity != 0) || written == nullptr ||
        !valid_request(mode, flags))
        return report(VELMORA_SCRUB_E_ARGUMENT, EINVAL, error);
    return guarded(error, [&] {
        *written = 0;
        if (size == 0)
            return report(VELMORA_SCRUB_E_EMPTY, 0, error);
        velmora::byte_reader file({static_cast<const std::uint8_t *>(data), size});
        buffer_sink sink{static_cast<unsigned char *>(out), capacity};
        velmora::output_file output({buffer_sink::put, &sink}, size);
        if (const io_result done = scrub_into(file, mode, flags, output); !done)
            return report(done, error);
        *written = sink.length;
        // When the copy is longer than the capacity, the buffer holds at most its leading pieces,
        // and `written` tells how much room a second call needs. A pass that failed has returned
        // above with `written` at 0.
        return sink.length > capacity ? report(VELMORA_SCRUB_E_BUFFER, 0, error)
                                      : report(VELMORA_SCRUB_OK, 0, error);
    });
}

int velmora_scrub_fd(int source, int destination, int mode, unsigned flags,
                     velmora_scrub_error *error) noexcept
{
    if (source < 0 || destination < 0 || !valid_request(mode, flags))
        return report(VELMORA_SCRUB_E_ARGUMENT, EINVAL, error);
    return guarded(error, [&] {
        io_result why;
        auto file = reader_of(source, why, privacy::STREAMED_SIZE_LIMIT);
        if (!file)
            return report(why, error);
        // The notes of the pass are dropped here; velmora_scrub_copy_fd is the call that tells
        // them and that names a broken multi-picture image.
        return report(scrub_into(*file, mode, flags, destination), error);
    });
}

int velmora_scrub_file(const char *source, const char *destination, int mode, unsigned flags,
                       velmora_scrub_error *error) noexcept
{
    if (source == nullptr || destination == nullptr || !valid_request(mode, flags))
        return report(VELMORA_SCRUB_E_ARGUMENT, EINVAL, error);
    return guarded(error, [&] {
        // The names are compared as text, so a.jpg and ./a.jpg count as different and go through
        // the destination tests below. Equal names mean that the source itself is to be changed,
        // and VELMORA_SCRUB_REPLACE is not asked for.
        if (std::string_view(source) == destination) {
            // The condition tests the optional and not the result in it: any result, good or bad,
            // ends the call here.
            if (const std::optional<io_result> in_place = scrub_streamed_in_place(source, mode, flags))
                return report(*in_place, error);
            return report(velmora::replace_by_copy(
                              source,
                              [&](velmora::byte_reader &file, velmora::container kind, int fd) {
                                  std::vector<std::string> notes;
                                  return copy_into(file, {kind}, mode, flags, fd, notes);
                              },
                              privacy::STREAMED_SIZE_LIMIT),
                          error);
        }
        io_result why;
        auto file = velmora::byte_reader::open(source, &why, privacy::STREAMED_SIZE_LIMIT);
        if (!file)
            return report(why, error);
        source_kind kind;
        // Done before the destination is looked up, so a source of no known kind leaves no file
        // behind.
        if (const io_result recognised = recognise(*file, kind); !recognised)
            return report(recognised, error);
        struct stat status {};
        file->status(status);
        std::vector<std::string> notes;
        // It captures by reference, so it may run only while this scope is alive; both uses below
        // run it within their own call.
        const auto fill = [&](int fd) { return copy_into(*file, kind, mode, flags, fd, notes); };
        velmora::file_descriptor directory;
        std::string name;
        // The directory is opened once, and the lookup and the creation below go through its
        // descriptor, so they concern the same directory even if the path is renamed meanwhile.
        if (const io_result opened = velmora::open_parent(destination, directory, name); !opened)
            return report(opened, error);
        // A source of mode 04755 gives 0755: the set-user-ID bit and its like are not carried
        // over.
        const mode_t permissions = status.st_mode & COPY_PERMISSION_BITS;
        struct stat found {};
        // Links are not followed, so a symbolic link at the destination is seen as the link
        // itself, and one that points nowhere still counts as existing.
        if (::fstatat(directory.get(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
            if ((flags & VELMORA_SCRUB_REPLACE) == 0)
                return report(VELMORA_SCRUB_E_EXISTS, EEXIST, error);
            // With the flag, a regular file or a link may be replaced. A directory is refused with
            // EISDIR, and a device, pipe or socket with EINVAL.
            if (!S_ISREG(found.st_mode) && !S_ISLNK(found.st_mode))
                return report(VELMORA_SCRUB_E_DESTINATION, S_ISDIR(found.st_mode) ? EISDIR : EINVAL, error);
            return report(velmora::supersede_file_at(directory.get(), name.c_str(), found, permissions, fill),
                          error);
        }
        // ENOENT is the one reason that means the name is free. errno is read straight after the
        // failed fstatat, before another call can overwrite it.
        if (errno != ENOENT)
            return report(velmora::unwritable_error(errno), error);
        return report(velmora::create_file_at(directory.get(), name.c_str(), permissions, fill), error);
    });
}

int velmora_scrub_check_memory(const void *data, size_t size, velmora_finding_reader each, void *context,
                               velmora_scrub_error *error) noexcept
{
    // The false keeps the answers of the first calls: a maker's own block is told as unverified
    // and a broken multi-picture image as malformed.
    return check_memory_call(data, size, each, context, error, false);
}

int velmora_scrub_check_fd(int fd, velmora_finding_reader each, void *context,
                           velmora_scrub_error *error) noexcept
{
    return check_fd_call(fd, each, context, error, false);
}

int velmora_scrub_check_file(const char *path, velmora_finding_reader each, void *context,
                             velmora_scrub_error *error) noexcept
{
    if (path == nullptr || each == nullptr)
        return report(VELMORA_SCRUB_E_ARGUMENT, EINVAL, error);
    return guarded(error, [&] {
        io_result why;
        auto file = velmora::byte_reader::open(path, &why, privacy::STREAMED_SIZE_LIMIT);
        // The last argument stays at its default of false, so this answers as the other two check
        // calls do.
        return check_reader(file, why, each, context, error);
    });
}

int velmora_scrub_inspect_memory(const void *data, size_t size, velmora_finding_reader each, void *context,
                                 velmora_scrub_error *error) noexcept
{
    // The walk is the one velmora_scrub_check_memory makes; the true only gives a maker's own
    // block and a broken multi-picture image codes of their own.
    return check_memory_call(data, size, each, context, error, true);
}

int velmora_scrub_inspect_fd(int fd, velmora_finding_reader each, void *context,
                             velmora_scrub_error *error) noexcept
{
    return check_fd_call(fd, each, context, error, true);
}

int velmora_scrub_read_memory(const void *data, size_t size, velmora_scrub_writer write, void *context,
                              velmora_scrub_error *error) noexcept
{
    return read_call({true, data, size, -1}, write, context, error);
}

int velmora_scrub_read_fd(int fd, velmora_scrub_writer write, void *context,
                          velmora_scrub_error *error) noexcept
{
    return read_call({false, nullptr, 0, fd}, write, context, error);
}

int velmora_scrub_has_gps_memory(const void *data, size_t size, int *answer,
                                 velmora_scrub_error *error) noexcept
{
    return has_gps_call({true, data, size, -1}, answer, error);
}

int velmora_scrub_has_gps_fd(int fd, int *answer, velmora_scrub_error *error) noexcept
{
    return has_gps_call({false, nullptr, 0, fd}, answer, error);
}

int velmora_scrub_copy_memory(const void *data, size_t size, const velmora_scrub_options *options,
                              velmora_scrub_writer write, void *context, velmora_scrub_error *error) noexcept
{
    // The null test has to stand before valid_request, which reads the fields of `options`.
    if ((data == nullptr && size != 0) || write == nullptr || options == nullptr ||
        !valid_request(options->mode, options->flags))
        return report(VELMORA_SCRUB_E_ARGUMENT, EINVAL, error);
    return guarded(error, [&] {
        if (size == 0)
            return report(VELMORA_SCRUB_E_EMPTY, 0, error);
        velmora::byte_reader file({static_cast<const std::uint8_t *>(data), size});
        writer_sink sink{write, context};
        velmora::output_file output({writer_sink::put, &sink}, size);
        std::vector<std::string> notes;
        const io_result done = scrub_into(file, options->mode, options->flags, output, notes);
        if (sink.refused)
            return report(VELMORA_SCRUB_E_WRITER, 0, error);
        // Notes tell about a copy that was made, so a failed pass tells none, even if it had
        // gathered some.
        if (done)
            tell_notes(*options, notes);
        // A success passes through named_failure unchanged. For a malformed source it walks the
        // same reader again, so `file` has to be still alive here.
        return report(named_failure(file, status_of(done)), done.error, error);
    });
}

int velmora_scrub_copy_fd(int source, int destination, const velmora_scrub_options *options,
                          velmora_scrub_error *error) noexcept
{
    if (source < 0 || destination < 0 || options == nullptr || !valid_request(options->mode, options->flags))
        return report(VELMORA_SCRUB_E_ARGUMENT, EINVAL, error);
    return guarded(error, [&] {
        io_result why;
        auto file = reader_of(source, why, privacy::STREAMED_SIZE_LIMIT);
        if (!file)
            return report(why, error);
        std::vector<std::string> notes;
        // A failed pass may have written part of the copy to `destination` by the time it returns,
        // and nothing here takes that back; the status is what tells the caller.
        const io_result done = scrub_into(*file, options->mode, options->flags, destination, notes);
        if (done)
            tell_notes(*options, notes);
        return report(named_failure(*file, status_of(done)), done.error, error);
    });
}

int velmora_scrub_in_situ_fd(int fd, int mode, int *touched, velmora_scrub_error *error) noexcept
{
    // Cleared before the arguments are tested, so it is 0 after an invalid call as well.
    if (touched != nullptr)
        *touched = 0;
    if (fd < 0 || !velmora::is_valid_mode(mode))
        return report(VELMORA_SCRUB_E_ARGUMENT, EINVAL, error);
    return guarded(error, [&] {
        // zero_in_situ needs somewhere to store its answer, and `touched` may be null.
        int any = 0;
        const int status = zero_in_situ(fd, mode, any, error);
        // Stored whatever the status, because a call that failed may have written some bytes
        // already.
        if (touched != nullptr)
            *touched = any;
        return status;
    });
}

const char *velmora_scrub_format(const void *head, size_t size) noexcept
{
    if (head == nullptr)
        return nullptr;
    // At most VELMORA_SCRUB_SIGNATURE_SIZE bytes are looked at, so a caller may pass a longer head
    // or the whole file.
    const velmora::byte_span bytes{static_cast<const std::uint8_t *>(head),
                                   std::min<std::size_t>(size, VELMORA_SCRUB_SIGNATURE_SIZE)};
    if (velmora::has_jpeg_signature(bytes))
        return "jpeg";
    if (velmora::has_png_signature(bytes))
        return "png";
    // The photo formats are asked before the video test, as in recognise, so a head that both
    // accept gets the photo format's name. Null means that no format is known.
    if (const privacy::photo_format *format = privacy::format_of(bytes))
        return format->name;
    return privacy::is_video(bytes) ? "video" : nullptr;
}

} // extern "C"
