"""Wire efficiency: one paced run of each image (1 KiB, 8 KiB and 65,535
bytes at 9600 baud; smaller and faster with --quick), its measured time
against the floor, the image bytes per second and their share of the line.
The excess over the floor is spread over the session's exchanges and split
by the wire log's stamps into the simulated loader's answer delay and the
turnaround (the tool's wake-up, read and write, and the pseudo-terminal).
The same runs give the tool's CPU time and peak RSS (simrun)."""

from session import blocks_of, answers_len, wire_len

from . import log
from .floor import floor_seconds
from .simrun import Run, median_us


def wire_runs(ctx, images):
    rows = []
    for size, image in images:
        log("bench: %d bytes at %d baud ..." % (size, ctx.baud))
        r = Run(ctx, "paced-%d" % size, image, baud=ctx.baud).go().check()
        to_l, from_l = r.wire_counts()
        answer_delay, turnaround = r.latencies(ctx.baud)
        blocks = blocks_of(size)
        expected = (wire_len(size), answers_len(size))
        floor = floor_seconds(to_l, from_l, ctx.baud)
        # Round trips: 12 handshake exchanges, 2 per block, the end answer and the reset.
        exchanges = 12 + 2 * blocks + 2
        cpu = r.user_s + r.sys_s
        rows.append({
            "image_bytes": size,
            "blocks": blocks,
            "bytes_to_loader": to_l,
            "bytes_from_loader": from_l,
            "wire_bytes_as_expected": (to_l, from_l) == expected,
            "floor_s": round(floor, 6),
            "measured_s": round(r.wall_s, 6),
            "ratio": round(r.wall_s / floor, 6),
            "excess_ms": round((r.wall_s - floor) * 1000, 3),
            "exchanges": exchanges,
            "excess_per_exchange_us": round((r.wall_s - floor) * 1e6 / exchanges, 1),
            "loader_answer_delay_us": answer_delay,
            "turnaround_us": turnaround,
            "one_byte_answer_delay_median_us": median_us(r.one_byte_answer_delays(ctx.baud)),
            "image_bytes_per_s": round(size / r.wall_s, 2),
            "line_bytes_per_s": ctx.baud / 10,
            "share_of_line": round(size / r.wall_s / (ctx.baud / 10), 6),
            "cpu_user_s": round(r.user_s, 6),
            "cpu_sys_s": round(r.sys_s, 6),
            "cpu_share": round(cpu / r.wall_s, 6),
            "max_rss_kib": r.maxrss_kib,
        })
    return rows
