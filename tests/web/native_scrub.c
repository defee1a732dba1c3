/* The native engine's answers, for the web tests to compare the wasm's with:
 *
 *   velmora-web-native scrub MODE FLAGS IN OUT   the copy, or "error CODE MESSAGE"
 *   velmora-web-native check IN                  the findings as a JSON array
 *
 * Exit status 0, or 1 with the engine's error on stdout. */
#include "velmora_scrub.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned char *read_all(const char *path, size_t *size)
{
    FILE *file = fopen(path, "rbe");
    if (file == NULL)
        return NULL;
    size_t capacity = 1 << 16, length = 0;
    unsigned char *bytes = malloc(capacity);
    while (bytes != NULL) {
        length += fread(bytes + length, 1, capacity - length, file);
        if (length < capacity)
            break;
        unsigned char *grown = realloc(bytes, capacity *= 2);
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

static int failed(int status)
{
    printf("\nerror %d %s\n", status, velmora_scrub_strerror(status));
    return 1;
}

int main(int argc, char **argv)
{
    const int scrub = argc == 6 && strcmp(argv[1], "scrub") == 0;
    if (!scrub && !(argc == 3 && strcmp(argv[1], "check") == 0)) {
        fprintf(stderr, "usage: %s scrub MODE FLAGS IN OUT | check IN\n", argv[0]);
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
