/* Compiled as C: the public header is valid C and every export links. */
#include "velmora_exif.h"

#include <stdio.h>
#include <string.h>

int main(void)
{
    const char *missing = "/nonexistent/velmora/none.jpg";
    if (strcmp(exif_version(), "1.0.0") != 0)
        return 1;
    if (exif_supported(missing) != 0 || exif_has_gps(missing) != -1)
        return 2;
    if (EXIF_STRIP_ALL != 0 || EXIF_STRIP_GPS != 1 || EXIF_STRIP_GPS_AND_DEVICE != 2)
        return 3;
    puts("ok");
    return 0;
}
