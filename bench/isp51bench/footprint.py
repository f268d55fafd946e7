"""The footprint: file size and stripped size of the host isp51 and of each
MIPS build found (build-mips/isp51, build-mipsel/isp51, and DIR/isp51 for
each --mips DIR), with the architecture and linkage read from the ELF
header. Each is stripped as a copy with the first strip that takes its
architecture; n/a where none does."""

import os
import shutil
import subprocess
import tempfile

from . import ROOT


def elf_info(path):
    """(arch, linkage) of an ELF file, or None for anything else."""
    with open(path, "rb") as f:
        data = f.read(65536)
    if data[:4] != b"\x7fELF" or len(data) < 64:
        return None
    wide, order = data[4] == 2, "big" if data[5] == 2 else "little"

    def num(at, size):
        return int.from_bytes(data[at:at + size], order)

    machine = num(18, 2)
    arch = {8: "mips", 62: "x86-64", 3: "i386", 183: "aarch64", 40: "arm"}.get(machine, "e_machine %d" % machine)
    if arch == "mips" and order == "little":
        arch = "mipsel"
    phoff, phentsize, phnum = (num(32, 8), num(54, 2), num(56, 2)) if wide else (num(28, 4), num(42, 2), num(44, 2))
    linkage = "static"
    for i in range(phnum):
        at = phoff + i * phentsize
        if at + 4 <= len(data) and num(at, 4) == 3:  # PT_INTERP
            linkage = "dynamic"
    return arch, linkage


def footprint(ctx, extra_dirs):
    found = [os.path.join(ctx.build, "isp51")]
    # The board builds on uClibc-ng; build-mips*-glibc are only the audit's
    # control builds, which no board runs.
    for d in ("build-mips", "build-mipsel"):
        found.append(os.path.join(ROOT, d, "isp51"))
    found += [os.path.join(d, "isp51") for d in extra_dirs]
    rows, seen = [], set()
    tmp = tempfile.mkdtemp(prefix="isp51-bench-strip.")
    try:
        for path in found:
            real = os.path.realpath(path)
            if real in seen or not os.path.isfile(real):
                continue
            seen.add(real)
            info = elf_info(real)
            if info is None:
                continue
            arch, linkage = info
            strippers = {"mips": ["mips-linux-gnu-strip", "llvm-strip"],
                         "mipsel": ["mipsel-linux-gnu-strip", "mips-linux-gnu-strip", "llvm-strip"]}
            copy = os.path.join(tmp, "isp51-%d" % len(rows))
            shutil.copyfile(real, copy)
            stripped = None
            for tool in strippers.get(arch, ["strip", "llvm-strip"]):
                exe = shutil.which(tool)
                if exe and subprocess.run([exe, copy], stderr=subprocess.DEVNULL).returncode == 0:
                    stripped = os.path.getsize(copy)
                    break
            rows.append({"path": os.path.relpath(path, ROOT), "arch": arch, "linkage": linkage,
                         "bytes": os.path.getsize(real), "stripped_bytes": stripped})
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return rows
