"""What the tool costs the machine besides its time (its CPU time and peak
RSS come with the wire runs, from wait4):

  syscalls   strace -f -o on a paced run of its own (the 8 KiB image): the
             calls from the first block's write to the last block's, over
             the blocks in between. vDSO clock reads are not system calls
             here; they are on the board (see clock reads)
  heap,      isp51-bench-counts (bench/count_calls.cpp) preloaded into
  clocks     unpaced runs of each image: it wraps __libc_start_main and
             counts the heap calls and clock_gettime calls made while main
             runs, by the object the call came from (the tool's executable,
             the C library, other); clock reads per block are the difference
             between the largest and the smallest image over their blocks.
             As a control it counts an ls run, which must show allocations
"""

import json
import os
import re
import shutil
import subprocess

from session import BLOCK, blocks_of

from . import ROOT, BenchError, log
from .simrun import Run

STRACE_LINE = re.compile(r"^(?:\d+\s+)?([a-z_0-9]+)\(")


def syscall_runs(ctx, size, image):
    """System calls per block, counted with strace in a paced run of its own."""
    strace = shutil.which("strace")
    if not strace:
        return {"available": False, "note": "strace is not installed (tools/deps installs it)"}
    log("bench: system calls, %d bytes at %d baud under strace ..." % (size, ctx.baud))
    trace = os.path.join(ctx.out, "runs", "strace-%d" % size, "strace.txt")
    r = Run(ctx, "strace-%d" % size, image, baud=ctx.baud, wrap=[strace, "-f", "-qq", "-o", trace])
    r.go().check()
    calls = []
    with open(trace) as f:
        for line in f:
            m = STRACE_LINE.match(line)
            if m:
                calls.append((m.group(1), line))
    # The first call of the tool is its execve; strace's own calls come before.
    first = next((i for i, (n, _) in enumerate(calls) if n == "execve"), 0)
    calls = calls[first:]
    block_writes = [i for i, (n, line) in enumerate(calls)
                    if n == "write" and re.search(r", %d\) += %d$" % (BLOCK, BLOCK), line.rstrip())]
    blocks = blocks_of(size)
    if len(block_writes) != blocks or blocks < 2:
        raise BenchError("%s: found %d block writes in the trace of %d blocks" % (r.name, len(block_writes), blocks))
    # From one block write to the next: the steady state of the transfer
    # (the image read sits just before each block write).
    per_block = (block_writes[-1] - block_writes[0]) / (blocks - 1)
    mid = blocks // 2
    sequence = [n for n, _ in calls[block_writes[mid - 1] + 0:block_writes[mid]]]
    # Rotate so that the sequence starts with the image read, as the code does.
    if sequence and sequence[-1] == "read":
        sequence = sequence[-1:] + sequence[:-1]
    return {
        "available": True,
        "image_bytes": size,
        "blocks": blocks,
        "total": len(calls),
        "per_block": round(per_block, 3),
        "block_sequence": sequence,
        "trace": os.path.relpath(trace, ctx.out),
    }


def count_runs(ctx, images):
    """Heap calls and clock reads while main runs, by a preloaded counter."""
    shim = os.path.join(ctx.build, "bench", "isp51-bench-counts.so")
    if not os.path.exists(shim):
        return {"available": False, "note": "%s is not built" % shim}
    results = []
    for size, image in images:
        log("bench: heap calls and clock reads, %d bytes, no pacing ..." % size)
        counts = os.path.join(ctx.out, "runs", "counts-%d" % size, "counts.json")
        os.makedirs(os.path.dirname(counts), exist_ok=True)
        if os.path.exists(counts):
            os.unlink(counts)
        Run(ctx, "counts-%d" % size, image, env={"LD_PRELOAD": shim, "ISP51_BENCH_COUNTS": counts}).go().check()
        with open(counts) as f:
            c = json.load(f)["main"]
        results.append({
            "image_bytes": size,
            "blocks": blocks_of(size),
            "allocs_by_tool": c["allocs"]["tool"],
            "allocs_by_libc": c["allocs"]["libc"],
            "allocs_by_other": c["allocs"]["other"],
            "libc_alloc_bytes": c["alloc_bytes"]["libc"],
            "clock_reads_by_tool": c["clock_reads"]["tool"],
        })
    # The counter must see a program's own allocations, or its zero proves nothing.
    control = shutil.which("ls")
    control_allocs = None
    if control:
        cfile = os.path.join(ctx.out, "runs", "counts-control.json")
        subprocess.run([control, "-l", ROOT], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=dict(os.environ, LD_PRELOAD=shim, ISP51_BENCH_COUNTS=cfile))
        try:
            with open(cfile) as f:
                control_allocs = json.load(f)["main"]["allocs"]["tool"]
        except (OSError, ValueError, KeyError):
            control_allocs = None
    first, last = results[0], results[-1]
    span = last["blocks"] - first["blocks"]
    clock_per_block = (last["clock_reads_by_tool"] - first["clock_reads_by_tool"]) / span if span else None
    return {
        "available": True,
        "method": "LD_PRELOAD counter wrapping __libc_start_main: malloc, calloc, realloc, "
                  "reallocarray, memalign, aligned_alloc, posix_memalign, valloc and "
                  "clock_gettime calls made while main runs, attributed by return address "
                  "to the tool's executable, the C library or other objects",
        "runs": results,
        "control": {"program": control and " ".join([control, "-l", ROOT]),
                    "allocs_by_its_own_code": control_allocs},
        "clock_reads_per_block": clock_per_block,
    }
