# Shared part of the uClibc-ng toolchain files; include it after setting
# ISP51_UCLIBC_ARCH (mips or mipsel). Not a toolchain file by itself.
#
# The result is a static MIPS32 release 1, o32, integer-only program linked
# against a uClibc-ng sysroot made by cmake/build-uclibc.sh, for boards whose
# kernel (2.6.12 and later) and CPU the Debian cross toolchain's own glibc
# does not serve. Only the compiler driver, its freestanding headers,
# libstdc++'s header-only parts and libgcc come from the Debian toolchain.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ISP51_UCLIBC_ARCH})
set(_isp51_triple ${ISP51_UCLIBC_ARCH}-linux-gnu)

set(CMAKE_C_COMPILER ${_isp51_triple}-gcc)
set(CMAKE_CXX_COMPILER ${_isp51_triple}-g++)
set(CMAKE_AR ${_isp51_triple}-gcc-ar)
set(CMAKE_RANLIB ${_isp51_triple}-gcc-ranlib)

get_filename_component(_isp51_top "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(ISP51_UCLIBC_SYSROOT "${_isp51_top}/build-mips-uclibc/${ISP51_UCLIBC_ARCH}/sysroot"
    CACHE PATH "uClibc-ng sysroot for ${ISP51_UCLIBC_ARCH} (made by cmake/build-uclibc.sh)")
# try_compile projects read this file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ISP51_UCLIBC_SYSROOT)

if(NOT EXISTS "${ISP51_UCLIBC_SYSROOT}/.isp51-uclibc")
  message(STATUS "Building the uClibc-ng sysroot in ${ISP51_UCLIBC_SYSROOT} (a few minutes, once)")
  execute_process(
    COMMAND sh "${_isp51_top}/cmake/build-uclibc.sh" ${ISP51_UCLIBC_ARCH} "${ISP51_UCLIBC_SYSROOT}"
    RESULT_VARIABLE _isp51_rc)
  if(NOT _isp51_rc EQUAL 0)
    message(FATAL_ERROR "cmake/build-uclibc.sh ${ISP51_UCLIBC_ARCH} failed")
  endif()
endif()

find_program(_isp51_gcc ${CMAKE_C_COMPILER} REQUIRED NO_CACHE)
macro(_isp51_ask out)
  execute_process(COMMAND ${_isp51_gcc} ${ARGN} OUTPUT_VARIABLE ${out}
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endmacro()
_isp51_ask(_isp51_gcc_version -dumpversion)
_isp51_ask(_isp51_gcc_include -print-file-name=include)
_isp51_ask(_isp51_libgcc -print-libgcc-file-name)
set(_isp51_cxx_include /usr/${_isp51_triple}/include/c++/${_isp51_gcc_version})
set(_isp51_lib "${ISP51_UCLIBC_SYSROOT}/usr/lib")

# The compiler's default search list ends in the Debian glibc headers and
# even the build machine's /usr/include; none of that may leak in.
set(_isp51_c_includes "-nostdinc -isystem ${_isp51_gcc_include} -isystem ${ISP51_UCLIBC_SYSROOT}/usr/include")
# c++compat fills the gaps that libstdc++'s C wrappers (<ctime>) expect.
set(_isp51_cxx_includes
    "-nostdinc -isystem ${_isp51_cxx_include} -isystem ${_isp51_cxx_include}/${_isp51_triple} -isystem ${ISP51_UCLIBC_SYSROOT}/usr/include/c++compat -isystem ${_isp51_gcc_include} -isystem ${ISP51_UCLIBC_SYSROOT}/usr/include")

# Debian's compilers default to MIPS32r2 (ext, ins, seb, wsbh...), which a
# release 1 core traps on, and to position-independent code, which costs a
# static program size and a register for nothing: -fno-pie alone still calls
# every function through the GOT; -mplt makes the calls direct (about 1.6 KB
# less for the tool). The unwind tables are dead
# weight in a program without exceptions, and static locals need no guard
# in one thread. Link-time optimisation sees the whole tool at once: it
# inlines the helpers used once across files and drops what no path needs
# (about 1.2 KB less than compiling file by file); the static library that
# carries the tool's objects to the link is then made with GCC's own ar,
# which indexes their intermediate code. Two of the passes that -Os keeps
# grow this program, and the speed they buy is nothing to a tool that waits
# on a 9600-baud line: loop-invariant motion, which hoists values out of
# loops into registers that must then be saved and restored, and the minor
# passes GCC calls expensive optimisations. Without them the tool is about
# 590 bytes smaller (measured on mips).
set(_isp51_cpu "-march=mips32 -fno-pie -flto -mplt -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-move-loop-invariants -fno-expensive-optimizations")
set(CMAKE_C_FLAGS_INIT "${_isp51_cpu} ${_isp51_c_includes}")
set(CMAKE_CXX_FLAGS_INIT "${_isp51_cpu} -fno-exceptions -fno-rtti -fno-threadsafe-statics ${_isp51_cxx_includes}")
# Size comes first on the board whatever the build type: -Os goes last on
# every compile line, so no build type's -O level can override it.
foreach(_lang C CXX)
  set(CMAKE_${_lang}_COMPILE_OBJECT
      "<CMAKE_${_lang}_COMPILER> <DEFINES> <INCLUDES> <FLAGS> -Os -o <OBJECT> -c <SOURCE>")
endforeach()

# Static, with the start files and libraries named one by one so that
# nothing from the Debian glibc can be picked up. They sit in the link rule
# itself so that CMake's own probe programs link the same way. The result is
# stripped: it is the file that goes to the board.
#
# GCC's crtbeginT.o and crtend.o are left out. Debian built them for
# MIPS32r2, and the linker gives the program the highest release among its
# objects, so with them the header says "mips32r2" of code that is release 1
# throughout. Nothing in this program needs them: constructors go through
# .init_array, which uClibc-ng's start-up runs itself; what they add besides
# registers exception frames and transactional-memory clones only when an
# unwinder or libitm is linked, and neither is; and __dso_handle is only
# wanted for static destructors, which the tool does not have (a link that
# needs one fails for want of the symbol, it does not go wrong quietly).
# libgcc stays in the link, but today the program takes nothing from it; its
# members are labelled MIPS32r2 too (and some, such as the byte swaps, use
# release 2 instructions), so one pulled in later shows up in the header
# flags, which tools/mips-test checks.
set(_isp51_start "${_isp51_lib}/crt1.o ${_isp51_lib}/crti.o")
set(_isp51_end "-Wl,--start-group ${_isp51_lib}/libc.a ${_isp51_libgcc} -Wl,--end-group ${_isp51_lib}/crtn.o")
foreach(_lang C CXX)
  set(CMAKE_${_lang}_LINK_EXECUTABLE
      "<CMAKE_${_lang}_COMPILER> <FLAGS> <CMAKE_${_lang}_LINK_FLAGS> <LINK_FLAGS> -static -no-pie -nostdlib ${_isp51_start} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${_isp51_end}")
endforeach()
# The data segment follows the code in the file: by default the linker may
# start it on a fresh 4 KiB page, which saves the board one page of memory
# and costs the file up to 4 KiB of padding, and the file is what must fit.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-flto -Os -s -Wl,--gc-sections -Wl,--build-id=none -Wl,-z,common-page-size=16")

# The section header table and the sections no segment loads are for
# debuggers and linkers, not for the kernel that runs the tool: the board's
# binary goes without them (src/CMakeLists.txt).
set(ISP51_DROP_SECTION_HEADERS ON)

set(CMAKE_FIND_ROOT_PATH "${ISP51_UCLIBC_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The board's CPU as qemu-user emulates it: MIPS32 release 1, no FPU.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${ISP51_UCLIBC_ARCH} -cpu 4Kc)
