# Debian cross build for mipsel (little-endian) on glibc: a compile check, not a
# board binary. See debian-cross-common.cmake.
set(ISP51_CROSS_ARCH mipsel)
set(ISP51_CROSS_TRIPLE mipsel-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-common.cmake)
