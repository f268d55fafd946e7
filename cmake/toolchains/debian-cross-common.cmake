# Plain Debian cross build with the toolchain's own glibc
# (gcc-${ISP51_CROSS_TRIPLE}, g++-${ISP51_CROSS_TRIPLE}). It checks that the
# code builds for a 32-bit MIPS target; the result needs a current kernel and
# a MIPS32r2 CPU, so it is no binary for an old board: use the uclibc-*.cmake
# files for that. Included by mips-linux-gnu.cmake and mipsel-linux-gnu.cmake.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ISP51_CROSS_ARCH})
set(CMAKE_C_COMPILER ${ISP51_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ISP51_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${ISP51_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${ISP51_CROSS_ARCH} -L /usr/${ISP51_CROSS_TRIPLE})
