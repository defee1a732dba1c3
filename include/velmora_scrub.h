/* velmora-scrub: copies of JPEG and PNG photos without the positions, places,
 * device names and serial numbers they hold, and the list of what a photo
 * still holds. The engine below the velmora-exif tool, for any host program.
 *
 * Videos (MP4, MOV, 3GP) are read through a small window at any size, never
 * whole, by the calls on descriptors and paths; velmora_scrub_file given one
 * path twice changes a video where it lies, its length kept.
 *
 * Every function returns a status: VELMORA_SCRUB_OK (0) or one of the
 * VELMORA_SCRUB_E_* codes, which velmora_scrub_strerror names. Where the
 * caller passes a velmora_scrub_error, it gets the status again with the
 * system's errno behind it, where there is one. Nothing is thrown, printed,
 * logged or kept between calls: every function may run on any number of
 * threads at once.
 */
#ifndef VELMORA_SCRUB_H
#define VELMORA_SCRUB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VELMORA_SCRUB_BUILD)
#define VELMORA_SCRUB_API __attribute__((visibility("default")))
#else
#define VELMORA_SCRUB_API
#endif

#ifdef __cplusplus
#define VELMORA_SCRUB_NOEXCEPT noexcept
#else
#define VELMORA_SCRUB_NOEXCEPT
#endif

/* What a copy goes without. */
enum {
    VELMORA_SCRUB_ALL = 0,            /* every metadata block, the orientation kept as a minimal record */
    VELMORA_SCRUB_GPS = 1,            /* positions and place names */
    VELMORA_SCRUB_GPS_AND_DEVICE = 2, /* those, and makes, models, software and serial numbers */
};

/* Flags beside the mode. */
enum {
    /* The library's own copy, byte for byte what exif_strip writes: EXIF only. */
    VELMORA_SCRUB_EXACT = 1u << 0,
    /* Under VELMORA_SCRUB_ALL, no orientation record either. */
    VELMORA_SCRUB_DROP_ORIENTATION = 1u << 1,
    /* velmora_scrub_file: an existing destination file may be replaced. */
    VELMORA_SCRUB_REPLACE = 1u << 2,
};

enum {
    VELMORA_SCRUB_OK = 0,
    VELMORA_SCRUB_E_ARGUMENT = 1,     /* a null pointer, an unknown mode or flag */
    VELMORA_SCRUB_E_SOURCE = 2,       /* the source cannot be opened or read */
    VELMORA_SCRUB_E_NOT_REGULAR = 3,  /* the source is a directory, pipe or device */
    VELMORA_SCRUB_E_EMPTY = 4,        /* the source holds no byte */
    VELMORA_SCRUB_E_TOO_LARGE = 5,    /* a file above 64 MiB, for the calls that read it whole */
    VELMORA_SCRUB_E_UNRECOGNISED = 6, /* neither a JPEG nor a PNG file */
    VELMORA_SCRUB_E_MALFORMED = 7,    /* the file's structure cannot be walked to its end */
    VELMORA_SCRUB_E_CHANGED = 8,      /* the source changed while it was read */
    VELMORA_SCRUB_E_DESTINATION = 9,  /* the destination cannot be made or written */
    VELMORA_SCRUB_E_EXISTS = 10,      /* a file is at the destination, and no VELMORA_SCRUB_REPLACE */
    VELMORA_SCRUB_E_BUFFER = 11,      /* the caller's buffer is too small: *written says how large */
    VELMORA_SCRUB_E_MEMORY = 12,      /* not enough memory */
    VELMORA_SCRUB_E_WRITER = 13,      /* the caller's writer refused the copy */
    /* Since VELMORA_SCRUB_1.1: */
    VELMORA_SCRUB_E_EXIF = 14, /* the EXIF block's header is not TIFF's: the report says invalid EXIF data */
    VELMORA_SCRUB_E_DECLINED = 15, /* velmora_scrub_in_situ_fd: the copy would not keep the file's length;
                                      nothing was written */
    VELMORA_SCRUB_E_MPF = 16,      /* the main image walks, but an image the multi-picture index names does
                                      not (the 1.1 calls; the others say VELMORA_SCRUB_E_MALFORMED) */
};

typedef struct velmora_scrub_error {
    int status;       /* the status the call returned */
    int system_error; /* errno behind it, or 0 */
} velmora_scrub_error;

/* Takes the copy's bytes in order; returns 0, or non-zero to stop the copy
 * (the call then fails with VELMORA_SCRUB_E_WRITER). */
typedef int (*velmora_scrub_writer)(void *context, const unsigned char *bytes, size_t length);

/* The version text; always the same pointer. */
VELMORA_SCRUB_API const char *velmora_scrub_version(void) VELMORA_SCRUB_NOEXCEPT;

/* What a status means, in a few words; constant text. */
VELMORA_SCRUB_API const char *velmora_scrub_strerror(int status) VELMORA_SCRUB_NOEXCEPT;

/* The copy of the `size` bytes at `data`, handed to `write` piece by piece. */
VELMORA_SCRUB_API int velmora_scrub_memory(const void *data, size_t size, int mode, unsigned flags,
                                           velmora_scrub_writer write, void *context,
                                           velmora_scrub_error *error) VELMORA_SCRUB_NOEXCEPT;

/* The copy into the caller's buffer of `capacity` bytes; `*written` gets its
 * length, or the length it needs when the buffer is too small. */
VELMORA_SCRUB_API int velmora_scrub_buffer(const void *data, size_t size, int mode, unsigned flags, void *out,
                                           size_t capacity, size_t *written,
                                           velmora_scrub_error *error) VELMORA_SCRUB_NOEXCEPT;

/* The copy of the regular file open as `source` (read from its start, its
 * position untouched) written to `destination` at its position. Both
 * descriptors stay the caller's. JPEG and PNG files of any size are read
 * piece by piece; files of the other formats are refused above 64 MiB. */
VELMORA_SCRUB_API int velmora_scrub_fd(int source, int destination, int mode, unsigned flags,
                                       velmora_scrub_error *error) VELMORA_SCRUB_NOEXCEPT;

/* The copy of the file at `source` as a new file at `destination`, which
 * appears only when whole, with the source's permission bits. A file already
 * there is refused unless VELMORA_SCRUB_REPLACE; it is then replaced by the
 * new file, never written into, and a link there is not followed. The same
 * path for both replaces the file itself, keeping its owner, permissions and
 * attributes, through one descriptor of its folder. Sizes as for
 * velmora_scrub_fd. */
VELMORA_SCRUB_API int velmora_scrub_file(const char *source, const char *destination, int mode,
                                         unsigned flags, velmora_scrub_error *error) VELMORA_SCRUB_NOEXCEPT;

/* What a finding says a photo holds. */
enum {
    VELMORA_FINDING_POSITION = 0,   /* coordinates, and whatever GPS data holds */
    VELMORA_FINDING_PLACE = 1,      /* names of places */
    VELMORA_FINDING_DEVICE = 2,     /* make, model, software of the camera */
    VELMORA_FINDING_SERIAL = 3,     /* serial numbers, owner names, maker notes */
    VELMORA_FINDING_UNVERIFIED = 4, /* metadata that could not be read, so may hold any of them */
};

typedef struct velmora_finding {
    int kind;          /* a VELMORA_FINDING_* */
    const char *where; /* the part of the file: "exif.gps", "xmp:exif:GPSLatitude", "mpf.image2.exif.make" */
    uint64_t offset;   /* the byte offset in the file where it starts, 0 when not known */
    const char *value; /* what it says, as text; "" when it is long, binary or unread */
} velmora_finding;

/* Takes each finding; the texts stay valid until it returns. Returns 0, or
 * non-zero to stop the check (the call then fails with VELMORA_SCRUB_E_WRITER). */
typedef int (*velmora_finding_reader)(void *context, const velmora_finding *finding);

/* Every finding in the `size` bytes at `data`, in the order of the file. */
VELMORA_SCRUB_API int velmora_scrub_check_memory(const void *data, size_t size, velmora_finding_reader each,
                                                 void *context,
                                                 velmora_scrub_error *error) VELMORA_SCRUB_NOEXCEPT;

/* The same for the regular file open as `fd`, or at `path`. */
VELMORA_SCRUB_API int velmora_scrub_check_fd(int fd, velmora_finding_reader each, void *context,
                                             velmora_scrub_error *error) VELMORA_SCRUB_NOEXCEPT;
VELMORA_SCRUB_API int velmora_scrub_check_file(const char *path, velmora_finding_reader each, void *context,
                                               velmora_scrub_error *error) VELMORA_SCRUB_NOEXCEPT;

/* Since VELMORA_SCRUB_1.1 ---------------------------------------------------------------------- */

/* A maker's own block, unread: it may hold names and serial numbers. Only
 * the velmora_scrub_inspect_* calls report it; the check calls report it as
 * VELMORA_FINDING_UNVERIFIED. */
enum { VELMORA_FINDING_VENDOR = 5 };

/* As velmora_scrub_check_memory and velmora_scrub_check_fd, each finding of
 * a maker's own block reported as VELMORA_FINDING_VENDOR. */
VELMORA_SCRUB_API int velmora_scrub_inspect_memory(const void *data, size_t size, velmora_finding_reader each,
                                                   void *context,
                                                   velmora_scrub_error *error) VELMORA_SCRUB_NOEXCEPT;
VELMORA_SCRUB_API int velmora_scrub_inspect_fd(int fd, velmora_finding_reader each, void *context,
                                               velmora_scrub_error *error) VELMORA_SCRUB_NOEXCEPT;

/* The EXIF facts of the photo in the `size` bytes at `data`, as the JSON
 * text exif_read gives (without a NUL), handed to `write` in one piece: for
 * a JPEG file exactly exif_read's report; for the other photo formats the
 * engine reads, the same report of the main image's EXIF block ({} when it
 * holds none); for a video, the make, model, software, date and position its
 * user data and metadata keys tell, in the same fields. The text is written
 * whatever the status: VELMORA_SCRUB_OK for a report of facts or {},
 * VELMORA_SCRUB_E_UNRECOGNISED with
 * {"error":"not a JPEG file"}, VELMORA_SCRUB_E_EXIF with
 * {"error":"invalid EXIF data"}, and the reason a file cannot be read with
 * {"error":"cannot open file"}. */
VELMORA_SCRUB_API int velmora_scrub_read_memory(const void *data, size_t size, velmora_scrub_writer write,
                                                void *context,
                                                velmora_scrub_error *error) VELMORA_SCRUB_NOEXCEPT;

/* The same for the regular file open as `fd` (read from its start, its
 * position untouched; the descriptor stays the caller's). A JPEG file is read
 * only as far as its EXIF block, whatever its size; the other formats are
 * read whole, up to 64 MiB. The same holds for velmora_scrub_has_gps_fd. */
VELMORA_SCRUB_API int velmora_scrub_read_fd(int fd, velmora_scrub_writer write, void *context,
                                            velmora_scrub_error *error) VELMORA_SCRUB_NOEXCEPT;

/* Whether the photo's main EXIF block points to a GPS section: `*answer`
 * gets 1 or 0 on VELMORA_SCRUB_OK, exif_has_gps's answer for a JPEG file. A
 * file of no format with EXIF blocks fails with VELMORA_SCRUB_E_UNRECOGNISED. */
VELMORA_SCRUB_API int velmora_scrub_has_gps_memory(const void *data, size_t size, int *answer,
                                                   velmora_scrub_error *error) VELMORA_SCRUB_NOEXCEPT;
VELMORA_SCRUB_API int velmora_scrub_has_gps_fd(int fd, int *answer,
                                               velmora_scrub_error *error) VELMORA_SCRUB_NOEXCEPT;

/* Takes a note the copy has to tell, such as a part removed whole because it
 * did not parse ("XMP packet could not be parsed: removed whole"); the text
 * stays valid until it returns. */
typedef void (*velmora_scrub_note)(void *context, const char *text);

/* A copy's request: the mode and flags of velmora_scrub_memory, and who
 * hears its notes (`note` may be null). */
typedef struct velmora_scrub_options {
    int mode;
    unsigned flags;
    velmora_scrub_note note;
    void *note_context;
} velmora_scrub_options;

/* velmora_scrub_memory and velmora_scrub_fd with the copy's notes told: each
 * note reaches `options->note` before the call returns, and only when the
 * copy was made. */
VELMORA_SCRUB_API int velmora_scrub_copy_memory(const void *data, size_t size,
                                                const velmora_scrub_options *options,
                                                velmora_scrub_writer write, void *context,
                                                velmora_scrub_error *error) VELMORA_SCRUB_NOEXCEPT;
VELMORA_SCRUB_API int velmora_scrub_copy_fd(int source, int destination, const velmora_scrub_options *options,
                                            velmora_scrub_error *error) VELMORA_SCRUB_NOEXCEPT;

/* The copy made in the file open for reading and writing as `fd`, by
 * writing only the bytes that change where they lie, when the copy keeps the
 * file's length. A JPEG file gets the library's copy (exif_strip's, byte for
 * byte) under EXIF_STRIP_GPS or EXIF_STRIP_GPS_AND_DEVICE: values and
 * directories first, the GPS pointers last, so that no stop between two
 * writes leaves a position readable. HEIF, AVIF, JPEG XL, WebP and TIFF files
 * (up to 64 MiB, read whole) get velmora_scrub_fd's copy under `mode`, and
 * videos (any size, a few reads of their boxes) the copy velmora_scrub_file
 * makes onto the video's own path; a stop between two of their writes may
 * leave part of what goes: run the call again. Nothing is synced; the
 * descriptor stays the caller's.
 * VELMORA_SCRUB_OK: the file holds the copy (or needed no change).
 * VELMORA_SCRUB_E_DECLINED: the copy would not keep the file's length (a
 * JPEG under another mode, without a scan or above 64 MiB, a PNG file, a
 * format whose copy drops or shortens a part): nothing was written.
 * VELMORA_SCRUB_E_UNRECOGNISED, _E_TOO_LARGE, _E_MALFORMED: as for the copy,
 * nothing was written. VELMORA_SCRUB_E_CHANGED: the file changed while it was
 * read, nothing was written. VELMORA_SCRUB_E_DESTINATION: a write failed;
 * `*touched` (when given) says whether any byte reached the file. */
VELMORA_SCRUB_API int velmora_scrub_in_situ_fd(int fd, int mode, int *touched,
                                               velmora_scrub_error *error) VELMORA_SCRUB_NOEXCEPT;

/* As many first bytes of a file as velmora_scrub_format looks at. */
#define VELMORA_SCRUB_SIGNATURE_SIZE 32

/* The format that a file's first bytes announce, as the engine names it
 * ("jpeg", "png", "heif", "avif", "jxl", "webp", "tiff", "video" for MP4, MOV
 * and 3GP), or null when the
 * engine reads no such file. `size` is the file's length where it is shorter
 * than VELMORA_SCRUB_SIGNATURE_SIZE. Constant text. */
VELMORA_SCRUB_API const char *velmora_scrub_format(const void *head, size_t size) VELMORA_SCRUB_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
