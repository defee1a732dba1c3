/* The native engine's answers, for the web tests to compare the wasm's with:
 *
 *   velmora-web-native scrub MODE FLAGS IN OUT   the copy, or "error CODE MESSAGE"
 *   velmora-web-native check IN                  the findings as a JSON array
 *   velmora-web-native time RUNS MODE IN         the median time of a scrub to memory, in ms
 *
 * Exit status 0, or 1 with the engine's error on stdout. */
#include "velmora_scrub.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Reads until fread comes up short, so the size need not be known beforehand. The caller frees the
   block. NULL means the open or an allocation failed; an empty file gives a block with `*size` 0. */
static unsigned char *read_all(const char *path, size_t *size)
{
    FILE *file = fopen(path, "rbe");
    if (file == NULL)
        return NULL;
    size_t capacity = 1 << 16, length = 0;
    unsigned char *bytes = malloc(capacity);
    while (bytes != NULL) {
        length += fread(bytes + length, 1, capacity - length, file);
        /* A file of exactly 65536 bytes fills the first buffer, so it is doubled once and the next
           fread returns 0, which ends the loop. */
        if (length < capacity)
            break;
        unsigned char *grown = realloc(bytes, capacity *= 2);
        /* A failed realloc leaves the old block allocated, so it is freed here; the NULL assigned
           next ends the loop. */
        if (grown == NULL)
            free(bytes);
        bytes = grown;
    }
    fclose(file);
    *size = length;
    return bytes;
}

static int write_piece(void *context, const unsigned char *bytes, size_t length)
{
    return fwrite(bytes, 1, length, context) == length ? 0 : 1;
}

static void print_string(const char *text)
{
    putchar('"');
    for (const unsigned char *c = (const unsigned char *)text; *c != 0; c++) {
        if (*c == '"' || *c == '\\')
            printf("\\%c", *c);
        else if (*c < 0x20)
            printf("\\u%04x", *c);
        else
            putchar(*c);
    }
    putchar('"');
}

/* `context` counts the findings printed so far, which puts a comma before each one but the first.
   main prints the brackets. */
static int print_finding(void *context, const velmora_finding *finding)
{
    int *count = context;
    printf("%s{\"kind\":%d,\"where\":", (*count)++ > 0 ? "," : "", finding->kind);
    print_string(finding->where);
    printf(",\"offset\":%llu,\"value\":", (unsigned long long)finding->offset);
    print_string(finding->value);
    putchar('}');
    return 0;
}

/* `length` never exceeds `capacity`, so the subtraction in keep cannot wrap. */
typedef struct sink {
    unsigned char *bytes;
    size_t length;
    size_t capacity;
} sink;

/* Into a buffer made beforehand, as the wasm's copy comes out into one. */
static int keep(void *context, const unsigned char *bytes, size_t length)
{
    sink *out = context;
    if (length > out->capacity - out->length)
        return 1;
    memcpy(out->bytes + out->length, bytes, length);
    out->length += length;
    return 0;
}

static int by_value(const void *a, const void *b)
{
    /* Comparing rather than subtracting keeps the order of times less than 1 ms apart, which a
       difference cut to int would call equal. */
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* The benchmark's floor: the engine alone, the file already in memory. */
static int time_scrub(int runs, int mode, const unsigned char *bytes, size_t size)
{
    double *times = calloc((size_t)runs, sizeof *times);
    sink out = {malloc(2 * size + 4096), 0, 2 * size + 4096};
    if (times == NULL || out.bytes == NULL) {
        free(times);
        free(out.bytes);
        return 2;
    }
    for (int i = 0; i < runs; i++) {
        struct timespec start, end;
        /* Each run overwrites the last one's copy; without this the runs would pile up until keep
           refuses a piece. */
        out.length = 0;
        clock_gettime(CLOCK_MONOTONIC, &start);
        const int status = velmora_scrub_memory(bytes, size, mode, 0, keep, &out, NULL);
        clock_gettime(CLOCK_MONOTONIC, &end);
        if (status != VELMORA_SCRUB_OK) {
            free(times);
            free(out.bytes);
            return 1;
        }
        /* The nanosecond part may be negative: from 1.9 s to 2.1 s gives 1000 - 800 = 200 ms. */
        times[i] = (double)(end.tv_sec - start.tv_sec) * 1e3 + (double)(end.tv_nsec - start.tv_nsec) / 1e6;
    }
    qsort(times, (size_t)runs, sizeof *times, by_value);
    /* With an even count this is the upper of the two middle times: four runs print the third
       smallest. */
    printf("%.3f\n", times[runs / 2]);
    free(times);
    free(out.bytes);
    return 0;
}

/* The leading newline sets the error apart from output already begun, such as a check's "[" and
   its first findings. */
static int failed(int status)
{
    printf("\nerror %d %s\n", status, velmora_scrub_strerror(status));
    return 1;
}

int main(int argc, char **argv)
{
    const int scrub = argc == 6 && strcmp(argv[1], "scrub") == 0;
    /* A positive run count guarantees that time_scrub has a median to print. */
    if (argc == 5 && strcmp(argv[1], "time") == 0 && atoi(argv[2]) > 0) {
        size_t size = 0;
        unsigned char *bytes = read_all(argv[4], &size);
        const int status = bytes != NULL ? time_scrub(atoi(argv[2]), atoi(argv[3]), bytes, size) : 2;
        free(bytes);
        return status;
    }
    if (!scrub && !(argc == 3 && strcmp(argv[1], "check") == 0)) {
        fprintf(stderr, "usage: %s scrub MODE FLAGS IN OUT | check IN | time RUNS MODE IN\n", argv[0]);
        return 2;
    }
    size_t size = 0;
    unsigned char *bytes = read_all(argv[scrub ? 4 : 2], &size);
    if (bytes == NULL) {
        perror(argv[scrub ? 4 : 2]);
        return 2;
    }
    int status;
    if (scrub) {
        FILE *out = fopen(argv[5], "wbe");
        if (out == NULL) {
            perror(argv[5]);
            return 2;
        }
        status = velmora_scrub_memory(bytes, size, atoi(argv[2]), (unsigned)strtoul(argv[3], NULL, 10),
                                      write_piece, out, NULL);
        fclose(out);
    } else {
        int count = 0;
        putchar('[');
        status = velmora_scrub_check_memory(bytes, size, print_finding, &count, NULL);
        if (status == VELMORA_SCRUB_OK)
            puts("]");
    }
    free(bytes);
    return status == VELMORA_SCRUB_OK ? 0 : failed(status);
}
