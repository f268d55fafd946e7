"""The figures the tool aims at, each judged against the results (not with
--quick, whose runs are a smoke test): the wire ratio of the largest image,
its CPU share of the wall time, its system calls per block with and without
clock reads, no heap allocations by its own code, a software ceiling above
the line's block rate and, with --board, the share of the floor its own
code takes on the emulated board."""

from .floor import PER_BLOCK_FROM_LOADER, PER_BLOCK_TO_LOADER

TARGET_RATIO = 1.005
TARGET_CPU_SHARE = 0.005
TARGET_SYSCALLS = 9
TARGET_BOARD_TOOL_SHARE = 0.01


def targets(res):
    wire = res["wire"]
    biggest = max(wire, key=lambda w: w["image_bytes"])
    t = [{"what": "wire ratio, %d-byte image" % biggest["image_bytes"], "target": "<= %.3f" % TARGET_RATIO,
          "value": biggest["ratio"], "met": biggest["ratio"] <= TARGET_RATIO}]
    worst_cpu = max(w["cpu_share"] for w in wire)
    t.append({"what": "CPU share of wall time (worst paced run)", "target": "< %.1f%%" % (TARGET_CPU_SHARE * 100),
              "value": worst_cpu, "met": worst_cpu < TARGET_CPU_SHARE})
    sc = res["syscalls"]
    if sc.get("available"):
        t.append({"what": "system calls per block (this host)", "target": "<= %d" % TARGET_SYSCALLS,
                  "value": sc["per_block"], "met": sc["per_block"] <= TARGET_SYSCALLS})
        cr = res["counts"].get("clock_reads_per_block") if res["counts"].get("available") else None
        if cr is not None:
            board = sc["per_block"] + cr
            t.append({"what": "system calls per block, clock reads included (b)",
                      "target": "<= %d" % TARGET_SYSCALLS, "value": round(board, 3),
                      "met": board <= TARGET_SYSCALLS})
    co = res["counts"]
    if co.get("available"):
        own = max(r["allocs_by_tool"] for r in co["runs"])
        valid = bool(co["control"]["allocs_by_its_own_code"])
        t.append({"what": "heap allocations by the tool's own code", "target": "0", "value": own,
                  "met": own == 0 and valid})
    line_blocks = res["baud"] / 10 / (PER_BLOCK_TO_LOADER + PER_BLOCK_FROM_LOADER)
    ceiling = res["ceiling"]["blocks_per_s"] or 0
    t.append({"what": "software ceiling over the line's block rate", "target": "> 1",
              "value": round(ceiling / line_blocks, 1), "met": ceiling > line_blocks})
    if "board" in res:
        worst = max(b["tool_share_of_floor"] for b in res["board"]["runs"])
        t.append({"what": "emulated board: the tool's own code, share of floor", "target": "<= %.1f%%" % (
            TARGET_BOARD_TOOL_SHARE * 100), "value": worst, "met": worst <= TARGET_BOARD_TOOL_SHARE})
    for x in t:
        x["judged"] = not res["quick"]
    return t
