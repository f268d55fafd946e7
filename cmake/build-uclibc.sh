#!/bin/sh
# Builds a static-only uClibc-ng sysroot for a MIPS32 (o32) board from
# Debian's uclibc-source, with Debian's mips/mipsel cross compilers.
#
#   cmake/build-uclibc.sh mips|mipsel [SYSROOT]
#
# SYSROOT defaults to build-mips-uclibc/<arch>/sysroot in the source tree.
# A finished sysroot carries a stamp of the recipe that made it and is left
# alone while the recipe is unchanged. The build happens in <SYSROOT>/../work,
# where only build.log is kept.
#
# Why a libc of our own: Debian's MIPS glibc starts with set_thread_area,
# opens files with openat and stats them with statx/fstatat64, none of which
# a 2.6.12 kernel has, and it is compiled for MIPS32r2. uClibc-ng built here
# keeps to the old system calls and to the MIPS32 release 1 instruction set.
set -eu

arch=${1:-}
case "$arch" in
    mips)   triple=mips-linux-gnu;   endian=ARCH_WANTS_BIG_ENDIAN;    other=ARCH_WANTS_LITTLE_ENDIAN ;;
    mipsel) triple=mipsel-linux-gnu; endian=ARCH_WANTS_LITTLE_ENDIAN; other=ARCH_WANTS_BIG_ENDIAN ;;
    *) echo "usage: $0 mips|mipsel [SYSROOT]" >&2; exit 2 ;;
esac

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
sysroot=${2:-$top/build-mips-uclibc/$arch/sysroot}
case "$sysroot" in /*) ;; *) sysroot=$(pwd)/$sysroot ;; esac
tarball=${UCLIBC_TARBALL:-$(ls /usr/src/uClibc-ng-*.tar.* 2>/dev/null | sort -V | tail -n 1)}
kheaders=/usr/$triple/include
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

if [ -z "$tarball" ] || [ ! -f "$tarball" ]; then
    echo "build-uclibc: no uClibc-ng source tarball in /usr/src (apt-get install uclibc-source)" >&2
    exit 1
fi
for tool in "$triple-gcc" make xz; do
    command -v "$tool" >/dev/null 2>&1 || {
        echo "build-uclibc: $tool not found (apt-get install gcc-$triple make xz-utils)" >&2
        exit 1
    }
done
if [ ! -d "$kheaders/asm" ]; then
    echo "build-uclibc: no kernel headers in $kheaders (apt-get install linux-libc-dev-${arch}-cross)" >&2
    exit 1
fi

# Settings laid over uClibc-ng's defaults for mips, one per line: o32 for a
# MIPS32 release 1 core, static only, no threads (so no TLS and no
# set_thread_area), no floating point in printf, and without the parts a
# serial tool has no use for. Debian's compilers default to MIPS32r2 and to
# position-independent code; -march and -fno-pie undo that, and the
# per-function sections let the program's link drop what it does not call.
# As in the program, -mplt makes calls direct rather than through the GOT.
# The generic C string functions are smaller than the MIPS assembly ones,
# and the tool copies at most a block at a time; and no stdio stream is ever
# switched between reading and writing, so the seek that such a switch
# needs is left out. Together about 2.6 KB of the board's 32 KiB.
# Further, with what each saved on the mipsel build:
#  - uClibc-ng's own size-first string functions, byte loops, rather than
#    glibc's word-at-a-time ones (1.8 KB): a few hundred bytes at a time
#    against a 9600-baud line;
#  - ctype by computation, not by a 768-byte table (0.75 KB): right in the
#    C locale, the only one without locale support; the tool calls no ctype
#    function, only printf's format parser does;
#  - no __progname (0.1 KB): only err() and warn() read it, and a program
#    that called them would not link;
#  - the older, smaller printf (2 KB with the above): it has no positional
#    arguments (%1$s) and no wide characters, which the tool does not use;
#    for every conversion it does use (%d %u %X %s %lld, 0-padding, widths,
#    .N and .* precisions) it prints byte for byte what the other one does,
#    and the end-to-end tests compare the console output exactly.
# Error texts stay as they are: users see them through perror.
config_overrides() {
    cat <<EOF
$endian=y
$other=n
CONFIG_MIPS_O32_ABI=y
CONFIG_MIPS_NAN_LEGACY=y
CROSS_COMPILER_PREFIX="$triple-"
UCLIBC_EXTRA_CFLAGS="-march=mips32 -fno-pie -mplt -ffunction-sections -fdata-sections"
KERNEL_HEADERS="$sysroot/usr/include"
RUNTIME_PREFIX="/"
DEVEL_PREFIX="/usr/"
HAVE_SHARED=n
DOPIC=n
HAS_NO_THREADS=y
UCLIBC_HAS_FLOATS=n
UCLIBC_HAS_FPU=y
UCLIBC_HAS_LFS=y
UCLIBC_HAS_REALTIME=y
UCLIBC_SUSV3_LEGACY=y
UCLIBC_SUSV4_LEGACY=y
UCLIBC_HAS_ERRNO_MESSAGES=y
UCLIBC_HAS_ADVANCED_REALTIME=n
UCLIBC_HAS_EPOLL=n
UCLIBC_HAS_XATTR=n
UCLIBC_HAS_PROFILING=n
UCLIBC_HAS_CRYPT_IMPL=n
UCLIBC_HAS_NETWORK_SUPPORT=n
UCLIBC_HAS_SYSLOG=n
UCLIBC_HAS_SHADOW=n
UCLIBC_HAS_REGEX=n
UCLIBC_HAS_FNMATCH=n
UCLIBC_HAS_GLOB=n
UCLIBC_HAS_GNU_GETOPT=n
UCLIBC_HAS_GETOPT_LONG=n
UCLIBC_HAS_GNU_GETSUBOPT=n
UCLIBC_HAS_SSP=n
UCLIBC_HAS_STDIO_AUTO_RW_TRANSITION=n
UCLIBC_HAS_STRING_ARCH_OPT=n
UCLIBC_HAS_STRING_GENERIC_OPT=n
UCLIBC_HAS_CTYPE_TABLES=n
UCLIBC_HAS___PROGNAME=n
USE_OLD_VFPRINTF=y
EOF
}

# The stamp names everything that shapes the result, so a changed recipe,
# compiler or source rebuilds and an unchanged one is reused.
recipe=$( { config_overrides; sed -n '/^# --- patches ---$/,$p' "$0";
            basename "$tarball"; "$triple-gcc" --version | head -n 1; } | cksum )
stamp=$sysroot/.isp51-uclibc
# Test lanes that run side by side may ask for the same sysroot at once: the
# second waits for the first, then finds it made.
mkdir -p "$(dirname "$sysroot")"
exec 9>"$sysroot.lock"
flock 9
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ]; then
    echo "build-uclibc: $arch sysroot up to date in $sysroot"
    exit 0
fi

work=$(dirname "$sysroot")/work
echo "build-uclibc: building uClibc-ng for $arch ($(basename "$tarball")) into $sysroot"
rm -rf "$work" "$sysroot"
mkdir -p "$work" "$sysroot/usr/include"
tar -xf "$tarball" -C "$work"
src=$(ls -d "$work"/uClibc-ng-*/ | head -n 1)

# The C library is built against the cross toolchain's kernel headers; they
# also go into the sysroot, since <termios.h> and friends include them.
for d in asm asm-generic linux mtd; do
    [ -d "$kheaders/$d" ] && cp -R "$kheaders/$d" "$sysroot/usr/include/"
done

# --- patches ---
# Without shared libraries libdl.a comes out empty, yet the static start-up
# code stores the page size from the aux vector in _dl_pagesize, which only
# libdl defines. Define it where the start-up code fills it.
sed -i 's/^extern size_t _dl_pagesize;$/size_t _dl_pagesize = PAGE_SIZE;/' \
    "$src/libc/misc/elf/dl-support.c"
grep -q '^size_t _dl_pagesize = PAGE_SIZE;$' "$src/libc/misc/elf/dl-support.c" || {
    echo "build-uclibc: could not define _dl_pagesize in dl-support.c" >&2
    exit 1
}

cd "$src"
make -s ARCH=mips defconfig >/dev/null
config_overrides | while IFS= read -r line; do
    key=${line%%=*}
    val=${line#*=}
    sed -i -e "/^$key=/d" -e "/^# $key is not set$/d" .config
    if [ "$val" = n ]; then
        echo "# $key is not set" >> .config
    else
        echo "$line" >> .config
    fi
done
make -s ARCH=mips olddefconfig >/dev/null
# olddefconfig drops what the Kconfig rules forbid; make sure nothing we
# rely on was dropped.
config_overrides | while IFS= read -r line; do
    case "$line" in
        *=n) if grep -q "^${line%%=*}=" .config; then
                 echo "build-uclibc: .config kept ${line%%=*}" >&2; exit 1
             fi ;;
        *)   if ! grep -qxF "$line" .config; then
                 echo "build-uclibc: .config lost $line" >&2; exit 1
             fi ;;
    esac
done

make -j"$jobs" -s ARCH=mips all >"$work/build.log" 2>&1 || {
    tail -n 40 "$work/build.log" >&2
    echo "build-uclibc: build failed, full log in $work/build.log" >&2
    exit 1
}
make -s ARCH=mips PREFIX="$sysroot" install_dev >>"$work/build.log" 2>&1 || {
    tail -n 40 "$work/build.log" >&2
    echo "build-uclibc: install failed, full log in $work/build.log" >&2
    exit 1
}

for f in usr/lib/crt1.o usr/lib/crti.o usr/lib/crtn.o usr/lib/libc.a usr/include/stdio.h; do
    [ -f "$sysroot/$f" ] || { echo "build-uclibc: $f missing from the sysroot" >&2; exit 1; }
done
# Debian's libstdc++ headers were configured against glibc: <ctime> names
# difftime, which returns a double and so is left out of this integer-only
# libc, and timespec_get, which uClibc-ng 1.0.35 lacks. Declaring them lets
# the header compile; a call still fails at link time, as it should.
mkdir -p "$sysroot/usr/include/c++compat"
cat > "$sysroot/usr/include/c++compat/time.h" <<'HDR'
#include_next <time.h>
#if defined __cplusplus && defined _TIME_H && !defined ISP51_CXXCOMPAT_TIME_H
#define ISP51_CXXCOMPAT_TIME_H 1
extern "C" {
double difftime(time_t, time_t);
int timespec_get(struct timespec *, int);
}
#endif
HDR

cp .config "$sysroot/uclibc.config"
# The object tree is large and of no further use; build.log stays.
cd "$work" && rm -rf "$src"
echo "$recipe" > "$stamp"
echo "build-uclibc: $arch sysroot ready in $sysroot"
