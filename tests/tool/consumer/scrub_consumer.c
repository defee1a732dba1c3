/* A host of the installed scrub engine, as its users write one: plain C,
 * built through pkg-config or find_package. It scrubs a photo held in memory
 * and asks the engine what the copy still holds.
 *
 * usage: scrub_consumer PHOTO_WITH_GPS
 * Prints "ok" and returns 0 when every call answers as documented. */
#include <velmora_scrub.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A growable buffer that starts as all zeros, with size never above capacity. The block in data
   belongs to the struct's holder, which here is main. */
struct bytes {
    unsigned char *data;
    size_t size;
    size_t capacity;
};

/* A velmora_scrub_writer that keeps every piece; reading the photo uses it too. */
static int append(void *context, const unsigned char *piece, size_t length)
{
    struct bytes *to = context;
    /* Comparing against the room left cannot wrap, because size stays at or below capacity; adding
       length to size could. */
    if (length > to->capacity - to->size) {
        /* Doubling keeps the number of reallocations low: a first piece of 65536 bytes takes the
           capacity from 4096 to 65536 in four steps. */
        size_t capacity = to->capacity ? to->capacity : 4096;
        while (capacity - to->size < length)
            capacity *= 2;
        /* The result goes to a separate pointer so that a failed realloc leaves the old block
           still reachable through to->data. */
        unsigned char *grown = realloc(to->data, capacity);
        if (grown == NULL)
            return 1;
        to->data = grown;
        to->capacity = capacity;
    }
    memcpy(to->data + to->size, piece, length);
    to->size += length;
    return 0;
}

static int read_photo(const char *path, struct bytes *photo)
{
    unsigned char chunk[65536];
    size_t got;
    FILE *file = fopen(path, "rb");
    if (file == NULL)
        return 0;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        if (append(photo, chunk, got) != 0)
            break;
    /* fread gives 0 both at the end and on an error, so the stream's flags tell the two apart.
       They have to be read before fclose ends the stream's life. */
    int ok = !ferror(file) && feof(file);
    fclose(file);
    return ok;
}

static int count_positions(void *context, const velmora_finding *finding)
{
    if (finding->kind == VELMORA_FINDING_POSITION)
        ++*(int *)context;
    return 0;
}

static int check(int ok, const char *what)
{
    if (!ok)
        fprintf(stderr, "failed: %s\n", what);
    return ok;
}

int main(int argc, char **argv)
{
    struct bytes photo = {0}, copy = {0};
    /* The -1 in system_error differs from the 0 expected after success, so a call that left the
       field alone would fail the check. */
    velmora_scrub_error error = {-1, -1};
    int before = 0, after = 0, status, ok = 1;
    if (argc != 2 || !read_photo(argv[1], &photo))
        return 2;

    /* The second half compares addresses, not text: two calls must hand back the same string. */
    ok &= check(strcmp(velmora_scrub_version(), "1.0.0") == 0 &&
                    velmora_scrub_version() == velmora_scrub_version(),
                "velmora_scrub_version");
    status = velmora_scrub_check_memory(photo.data, photo.size, count_positions, &before, NULL);
    ok &= check(status == VELMORA_SCRUB_OK && before > 0, "velmora_scrub_check_memory finds the position");

    status = velmora_scrub_memory(photo.data, photo.size, VELMORA_SCRUB_GPS, 0, append, &copy, &error);
    ok &= check(status == VELMORA_SCRUB_OK && error.status == VELMORA_SCRUB_OK && error.system_error == 0,
                "velmora_scrub_memory succeeds");
    /* The size is tested first so that the two index reads stay inside the buffer. FF D8 is the
       marker that opens a JPEG file. */
    ok &= check(copy.size > 2 && copy.data[0] == 0xFF && copy.data[1] == 0xD8, "the copy is a JPEG file");
    status = velmora_scrub_check_memory(copy.data, copy.size, count_positions, &after, NULL);
    ok &= check(status == VELMORA_SCRUB_OK && after == 0, "the copy holds no position");

    /* The refusal has to show in the return value and in the error struct alike, and have a
       message that is not empty. */
    status = velmora_scrub_memory(photo.data, photo.size, VELMORA_SCRUB_GPS_AND_DEVICE + 1, 0, append, &copy,
                                  &error);
    ok &= check(status == VELMORA_SCRUB_E_ARGUMENT && error.status == VELMORA_SCRUB_E_ARGUMENT &&
                    velmora_scrub_strerror(status)[0] != '\0',
                "velmora_scrub_memory refuses a bad mode");
    free(photo.data);
    free(copy.data);
    if (!ok)
        return 1;
    puts("ok");
    return 0;
}
