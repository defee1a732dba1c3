/*
 * Pins the version text and, by comparing pointers, its fixed address.
 */
#include "velmora_exif.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Version, IsTheSameConstantTextOnEveryCall)
{
    const char *first = exif_version();
    EXPECT_STREQ(first, "1.0.0");
    EXPECT_EQ(exif_version(), first);
}
