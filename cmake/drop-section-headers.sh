#!/bin/sh
# Drops from a static ELF32 executable what no kernel reads when it runs
# one: the section header table and the sections that no segment loads
# (.comment, .shstrtab and the like), which the linker puts after the
# loaded ones. The ELF header then says there are no sections; the program
# headers and every loaded byte stay as they are. On a board binary of 32
# KiB that is some 700 bytes.
#
#   drop-section-headers.sh FILE
#
# POSIX sh with od and dd, as any machine that builds for a board has.
set -eu
f=$1

# The n-byte unsigned number at offset $1, in the file's byte order.
number() {
  od -An -tu1 -j "$1" -N "$2" "$f" | {
    read -r b0 b1 b2 b3 || true
    if [ "$order" = 2 ]; then
      [ "$2" = 2 ] && echo $((b0 * 256 + b1)) || echo $((((b0 * 256 + b1) * 256 + b2) * 256 + b3))
    else
      [ "$2" = 2 ] && echo $((b1 * 256 + b0)) || echo $((((b3 * 256 + b2) * 256 + b1) * 256 + b0))
    fi
  }
}

[ "$(od -An -c -N4 "$f" | tr -d ' ')" = '177ELF' ] || { echo "$f: not an ELF file" >&2; exit 1; }
[ "$(od -An -tu1 -j4 -N1 "$f" | tr -d ' ')" = 1 ] || { echo "$f: not ELF32" >&2; exit 1; }
order=$(od -An -tu1 -j5 -N1 "$f" | tr -d ' ')
phoff=$(number 28 4)
phentsize=$(number 42 2)
phnum=$(number 44 2)

# The end of the last byte that a PT_LOAD segment takes from the file.
end=0
i=0
while [ "$i" -lt "$phnum" ]; do
  at=$((phoff + i * phentsize))
  if [ "$(number "$at" 4)" = 1 ]; then
    last=$(($(number $((at + 4)) 4) + $(number $((at + 16)) 4)))
    [ "$last" -gt "$end" ] && end=$last
  fi
  i=$((i + 1))
done
[ "$end" -gt 52 ] || { echo "$f: no loaded segment" >&2; exit 1; }

# e_shoff (4 bytes at 32), then e_shentsize, e_shnum and e_shstrndx (2
# bytes each at 46, 48, 50): no section header table.
dd if=/dev/zero of="$f" bs=1 seek=32 count=4 conv=notrunc 2>/dev/null
dd if=/dev/zero of="$f" bs=1 seek=46 count=6 conv=notrunc 2>/dev/null
dd if=/dev/null of="$f" bs=1 seek="$end" 2>/dev/null
