/* The engine's calls as the JavaScript side makes them: the input in the
 * module's memory, each answer gathered into one block it copies out. */
#include "velmora_scrub.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WEB_EXPORT __attribute__((used, visibility("default")))

/* What a call leaves for the caller: a block of `length` bytes at `bytes`
 * (the copy, or JSON text), and errno behind a failure. */
typedef struct web_result {
    uint32_t bytes;
    uint32_t length;
    int32_t system_error;
} web_result;

typedef struct growing {
    unsigned char *bytes;
    size_t length;
    size_t capacity;
} growing;

static int append(growing *block, const void *bytes, size_t length)
{
    if (length > SIZE_MAX - block->length)
        return -1;
    if (block->length + length > block->capacity) {
        size_t capacity = block->capacity > 0 ? block->capacity : 4096;
        while (capacity < block->length + length)
            capacity = capacity > SIZE_MAX / 2 ? block->length + length : capacity * 2;
        unsigned char *grown = realloc(block->bytes, capacity);
        if (grown == NULL)
            return -1;
        block->bytes = grown;
        block->capacity = capacity;
    }
    memcpy(block->bytes + block->length, bytes, length);
    block->length += length;
    return 0;
}

static int append_text(growing *block, const char *text)
{
    return append(block, text, strlen(text));
}

static int take(void *context, const unsigned char *bytes, size_t length)
{
    return append(context, bytes, length);
}

/* A JSON string of `text`; bytes above 0x7f pass as they are, for the
 * caller's UTF-8 decoder to judge. */
static int append_string(growing *block, const char *text)
{
    if (append(block, "\"", 1) != 0)
        return -1;
    for (const unsigned char *c = (const unsigned char *)text; *c != 0; c++) {
        char escaped[8];
        if (*c == '"' || *c == '\\')
            snprintf(escaped, sizeof escaped, "\\%c", *c);
        else if (*c < 0x20)
            snprintf(escaped, sizeof escaped, "\\u%04x", *c);
        else
            escaped[0] = (char)*c, escaped[1] = 0;
        if (append_text(block, escaped) != 0)
            return -1;
    }
    return append(block, "\"", 1);
}

static int take_finding(void *context, const velmora_finding *finding)
{
    growing *block = context;
    char number[64];
    snprintf(number, sizeof number, "%s{\"kind\":%d,\"where\":", block->length > 1 ? "," : "", finding->kind);
    if (append_text(block, number) != 0 || append_string(block, finding->where) != 0)
        return -1;
    snprintf(number, sizeof number, ",\"offset\":%" PRIu64 ",\"value\":", finding->offset);
    if (append_text(block, number) != 0 || append_string(block, finding->value) != 0)
        return -1;
    return append(block, "}", 1);
}

static int finish(int status, const velmora_scrub_error *error, growing *block, web_result *out)
{
    if (status != VELMORA_SCRUB_OK) {
        free(block->bytes);
        *out = (web_result){0, 0, error->system_error};
        return status;
    }
    *out = (web_result){(uint32_t)(uintptr_t)block->bytes, (uint32_t)block->length, 0};
    return status;
}

WEB_EXPORT int web_scrub(const void *data, size_t size, int mode, unsigned flags, web_result *out)
{
    /* A copy is about the photo's size: one block of that, not a run of
     * doublings that copy it over and over. */
    growing copy = {malloc(size + 4096), 0, size + 4096};
    if (copy.bytes == NULL)
        copy.capacity = 0;
    velmora_scrub_error error = {0};
    const int status = velmora_scrub_memory(data, size, mode, flags, take, &copy, &error);
    return finish(status, &error, &copy, out);
}

/* The findings as a JSON array of {kind, where, offset, value}. */
WEB_EXPORT int web_check(const void *data, size_t size, web_result *out)
{
    growing list = {0};
    velmora_scrub_error error = {0};
    int status = append(&list, "[", 1) == 0 ? VELMORA_SCRUB_OK : VELMORA_SCRUB_E_MEMORY;
    if (status == VELMORA_SCRUB_OK)
        status = velmora_scrub_check_memory(data, size, take_finding, &list, &error);
    if (status == VELMORA_SCRUB_OK && append(&list, "]", 1) != 0)
        status = VELMORA_SCRUB_E_MEMORY;
    if (status == VELMORA_SCRUB_E_MEMORY)
        error.system_error = 0;
    return finish(status, &error, &list, out);
}

/* The report on the EXIF the photo holds, as JSON text. */
WEB_EXPORT int web_read(const void *data, size_t size, web_result *out)
{
    growing report = {0};
    velmora_scrub_error error = {0};
    const int status = velmora_scrub_read_memory(data, size, take, &report, &error);
    return finish(status, &error, &report, out);
}

WEB_EXPORT const char *web_strerror(int status)
{
    return velmora_scrub_strerror(status);
}

WEB_EXPORT const char *web_version(void)
{
    return velmora_scrub_version();
}
