/* A host of the installed library, as its users write one: built as C through
 * pkg-config, as C++ through find_package, or (with CONSUMER_DLOPEN) loading
 * the library at run time and resolving the five names itself. That nothing
 * else is exported is the symbol-table test's job (tests/check_exports.cmake).
 *
 * usage: consumer PHOTO_WITH_GPS OUTPUT [LIBRARY]
 * Prints "ok" and returns 0 when every call answers as documented. */
#include <velmora_exif.h>

#ifdef CONSUMER_DLOPEN
#include <dlfcn.h>
#endif
#include <stdio.h>
#include <string.h>

struct exports {
    const char *(*version)(void);
    int (*supported)(const char *);
    const char *(*read)(const char *);
    int (*has_gps)(const char *);
    int (*strip)(const char *, const char *, int);
};

static const char *const MISSING = "/nonexistent/velmora-consumer/none.jpg";

#ifdef CONSUMER_DLOPEN
/* Copies the symbol's address into a function pointer without the cast that
 * ISO C leaves undefined. */
static int resolve(void *library, const char *name, void *slot, size_t size)
{
    void *symbol = dlsym(library, name);
    if (symbol == NULL || size != sizeof symbol) {
        fprintf(stderr, "%s: %s\n", name, symbol == NULL ? dlerror() : "unexpected pointer size");
        return 0;
    }
    memcpy(slot, &symbol, size);
    return 1;
}

static int bind_exports(struct exports *api, const char *path)
{
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 0;
    }
    return resolve(library, "exif_version", &api->version, sizeof api->version) &&
           resolve(library, "exif_supported", &api->supported, sizeof api->supported) &&
           resolve(library, "exif_read", &api->read, sizeof api->read) &&
           resolve(library, "exif_has_gps", &api->has_gps, sizeof api->has_gps) &&
           resolve(library, "exif_strip", &api->strip, sizeof api->strip);
}
#else
static int bind_exports(struct exports *api, const char *path)
{
    (void)path;
    api->version = exif_version;
    api->supported = exif_supported;
    api->read = exif_read;
    api->has_gps = exif_has_gps;
    api->strip = exif_strip;
    return 1;
}
#endif

static int check(int ok, const char *what)
{
    if (!ok)
        fprintf(stderr, "failed: %s\n", what);
    return ok;
}

int main(int argc, char **argv)
{
    struct exports api;
    const char *report;
    int ok = 1;
    if (argc < 3 || !bind_exports(&api, argc > 3 ? argv[3] : NULL))
        return 2;
    const char *photo = argv[1];
    const char *output = argv[2];

    ok &= check(strcmp(api.version(), "1.0.0") == 0 && api.version() == api.version(), "exif_version");
    ok &= check(api.supported(photo) == 1 && api.supported(MISSING) == 0, "exif_supported");
    ok &= check(api.has_gps(photo) == 1 && api.has_gps(MISSING) == -1, "exif_has_gps");
    report = api.read(photo);
    ok &= check(strstr(report, "\"gps_lat\":") != NULL, "exif_read reports the position");
    ok &= check(api.read(MISSING) == report && strcmp(report, "{\"error\":\"cannot open file\"}") == 0,
                "exif_read answers in its one buffer");
    ok &= check(api.strip(photo, output, EXIF_STRIP_GPS) == 0 && api.has_gps(output) == 0, "exif_strip");
    ok &=
        check(api.strip(photo, output, EXIF_STRIP_GPS_AND_DEVICE + 1) == -1, "exif_strip refuses a bad mode");
    if (!ok)
        return 1;
    puts("ok");
    return 0;
}
