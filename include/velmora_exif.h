/* velmora-exif: read and remove the EXIF metadata of JPEG and PNG files.
 *
 * Every function that takes a file takes its path as a NUL-terminated byte
 * string, handed unchanged to the C library's fopen. A null path is refused
 * with the function's failure result. No function throws, prints, logs or
 * keeps a file or memory after it returns.
 *
 * Threading: exif_read returns text in one static buffer, so calls of
 * exif_read must not overlap, and a returned text must not be read while
 * another exif_read call runs; the host serialises them. Every other function
 * may run on any number of threads at once, alongside exif_read too.
 */
#ifndef VELMORA_EXIF_H
#define VELMORA_EXIF_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VELMORA_EXIF_BUILD)
#define VELMORA_EXIF_API __attribute__((visibility("default")))
#else
#define VELMORA_EXIF_API
#endif

#ifdef __cplusplus
#define VELMORA_EXIF_NOEXCEPT noexcept
#else
#define VELMORA_EXIF_NOEXCEPT
#endif

/* Modes of exif_strip for JPEG files; a PNG copy is the same in every mode. */
enum {
    EXIF_STRIP_ALL = 0,            /* leave out every EXIF APP1 segment */
    EXIF_STRIP_GPS = 1,            /* blank the GPS pointer of IFD0 */
    EXIF_STRIP_GPS_AND_DEVICE = 2, /* also blank Make, Model and Software */
};

/* The version text "1.0.0"; always the same pointer, constant for the life of
 * the loaded library. */
VELMORA_EXIF_API const char *exif_version(void) VELMORA_EXIF_NOEXCEPT;

/* 1 when the file begins with the JPEG (FF D8) or the PNG signature, 0 when it
 * does not or cannot be opened. Reads at most eight bytes, whatever the size. */
VELMORA_EXIF_API int exif_supported(const char *path) VELMORA_EXIF_NOEXCEPT;

/* The EXIF facts of a JPEG file as one line of compact JSON:
 *   {"make":..,"model":..,"datetime":..,"gps_lat":..,"gps_lon":..,
 *    "gps_alt":..,"width":..,"height":..,"orientation":..,"software":..}
 * each key only where the file supplies it, "{}" when there is nothing to
 * report, or one of the error objects {"error":"cannot open file"},
 * {"error":"not a JPEG file"} and {"error":"invalid EXIF data"}.
 *
 * The result is never null and always the same pointer, into a buffer that
 * belongs to the library: the next exif_read call overwrites it in place.
 * Copy the text to keep it; do not free or write through it. */
VELMORA_EXIF_API const char *exif_read(const char *path) VELMORA_EXIF_NOEXCEPT;

/* 1 when IFD0 of the file's first EXIF segment holds a GPS pointer entry,
 * 0 when it does not or there is no usable EXIF data, -1 when the file cannot
 * be loaded or is not a JPEG file. */
VELMORA_EXIF_API int exif_has_gps(const char *path) VELMORA_EXIF_NOEXCEPT;

/* Writes a copy of a JPEG or PNG file without metadata to `destination`, by
 * `mode` (one of EXIF_STRIP_*). Returns 0 when the copy was written, -1 when
 * the mode, the source or the destination cannot be used, or the copy broke
 * off. Source and destination may name the same file: it is replaced only
 * when the whole copy has been written. Files larger than 64 MiB are refused
 * by exif_read, exif_has_gps and exif_strip. */
VELMORA_EXIF_API int exif_strip(const char *source, const char *destination,
                                int mode) VELMORA_EXIF_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
