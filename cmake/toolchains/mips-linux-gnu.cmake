# Debian cross build for mips (big-endian) on glibc: a compile check, not a
# board binary. See debian-cross-common.cmake.
set(ISP51_CROSS_ARCH mips)
set(ISP51_CROSS_TRIPLE mips-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-common.cmake)
