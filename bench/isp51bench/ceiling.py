"""The software ceiling: the same images with no pacing, so that the line
costs nothing and what is left is the tool, the simulator and the
pseudo-terminal. Blocks per second between the smallest and the largest
image (fixed costs cancel), and per image over its wall time less the
0.420 s of pauses; the tool's CPU time per block likewise."""

from session import blocks_of

from . import log
from .floor import PREAMBLE_S, SETTLE_S
from .simrun import Run


def ceiling_runs(ctx, images):
    rows = []
    for size, image in images:
        log("bench: %d bytes, no pacing ..." % size)
        r = Run(ctx, "unpaced-%d" % size, image).go().check()
        blocks = blocks_of(size)
        transfer = r.wall_s - SETTLE_S - PREAMBLE_S
        rows.append({
            "image_bytes": size,
            "blocks": blocks,
            "wall_s": round(r.wall_s, 6),
            "blocks_per_s": round(blocks / transfer, 1) if transfer > 0 else None,
            "tool_cpu_s": round(r.user_s + r.sys_s, 6),
        })
    # Between the smallest and the largest image the fixed costs (start-up,
    # pauses, handshake) cancel: what is left is the cost of a block.
    small, big = rows[0], rows[-1]
    span = big["blocks"] - small["blocks"]
    dt = big["wall_s"] - small["wall_s"]
    return {
        "runs": rows,
        "blocks_per_s": round(span / dt, 1) if span and dt > 0 else None,
        "tool_cpu_us_per_block": round((big["tool_cpu_s"] - small["tool_cpu_s"]) * 1e6 / span, 2) if span else None,
    }
