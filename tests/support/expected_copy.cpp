/*
 * Runs exif_strip into a temporary directory and returns the written bytes, read before the
 * directory is removed.
 */
#include "expected_copy.h"

#include "velmora_exif.h"

#include <gtest/gtest.h>

namespace build {

bytes expected_copy(const std::string &source, int mode)
{
    temp_dir dir;
    const std::string out = dir.file("expected");
    EXPECT_EQ(exif_strip(source.c_str(), out.c_str(), mode), 0);
    return read_all(out);
}

} // namespace build
