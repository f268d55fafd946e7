#include "boot.h"

#include <cstdio>

int boot_image(std::span<const uint8_t>, int, int, int)
{
    std::fprintf(stderr, "isp51-sim: --boot is not available in this build\n");
    return -1;
}
