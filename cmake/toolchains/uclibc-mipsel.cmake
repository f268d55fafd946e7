# Static mipsel (MIPS32 release 1, o32) build on a uClibc-ng sysroot, for boards
# with a 2.6.12 or later kernel. See uclibc-common.cmake.
set(ISP51_UCLIBC_ARCH mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/uclibc-common.cmake)
