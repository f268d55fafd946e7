"""The text table of a bench's results (bench.txt, and standard output):
the header line, wire efficiency and where the time over the floor goes,
the emulated board's runs with their split, the tool's cost, the software
ceiling, the footprint and the targets. It reads only the results dict that
bench.json holds, so the table can be made again from that file."""

from .floor import PER_BLOCK_FROM_LOADER, PER_BLOCK_TO_LOADER


def fmt_table(res):
    L = []
    baud = res["baud"]
    L.append("isp51 bench, %s, %s, %d baud, build %s (%s)%s" % (
        res["date"], res["host"]["cpu"] or res["host"]["machine"], baud, res["build"]["dir"],
        res["build"]["type"], "  [--quick: smoke test, not a measurement]" if res["quick"] else ""))
    L.append("")
    L.append("Wire efficiency at %d baud; floor = (bytes to + from the loader) x 10 / %d + 0.420 s" % (baud, baud))
    L.append("%9s %6s %9s %9s %9s %10s %7s %9s %6s" % ("image B", "blocks", "to ldr", "from ldr", "floor s",
                                                       "measured s", "ratio", "image B/s", "of %d" % (baud // 10)))
    for w in res["wire"]:
        L.append("%9d %6d %9d %9d %9.3f %10.3f %7.4f %9.1f %5.1f%%" % (
            w["image_bytes"], w["blocks"], w["bytes_to_loader"], w["bytes_from_loader"], w["floor_s"],
            w["measured_s"], w["ratio"], w["image_bytes_per_s"], w["share_of_line"] * 100))
    L.append("Over the floor, per exchange (request and answer), from the wire log:")
    for w in res["wire"]:
        L.append("%9d %5d exchanges: %6.1f us over; simulated loader's answer delay %s us, "
                 "turnaround (tool + pty) %s us" % (
                     w["image_bytes"], w["exchanges"], w["excess_per_exchange_us"],
                     w["loader_answer_delay_us"], w["turnaround_us"]))
    L.append("Median delay from a one-byte answer leaving the simulator to the tool's next byte: %s" % ", ".join(
        "%d B %s us" % (w["image_bytes"], w["one_byte_answer_delay_median_us"]) for w in res["wire"]))
    if "board" in res:
        bd = res["board"]
        L.append("")
        L.append("Emulated board: %s" % bd["machine"])
        L.append("%9s %-23s %8s %9s %7s %8s %8s %14s %14s %14s %14s" % (
            "image B", "setup", "floor s", "measured", "ratio", "1-B ans", "timeouts", "UART s",
            "tool (user) s", "kernel (sys) s", "rest s"))
        for b in bd["runs"]:
            L.append("%9d %-23s %8.3f %9.3f %7.4f %5.2f ms %8d %7.3f %5.2f%% %7.3f %5.2f%% %7.3f %5.2f%% %7.3f %5.2f%%" % (
                b["image_bytes"], b["setup"], b["floor_s"], b["measured_s"], b["ratio"],
                (b["one_byte_answer_delay_median_us"] or 0) / 1000, b["fifo_timeouts"],
                b["uart_cost_s"], b["uart_share_of_floor"] * 100,
                b["tool_user_s"], b["tool_share_of_floor"] * 100,
                b["tool_sys_s"], b["sys_share_of_floor"] * 100,
                b["rest_s"], b["rest_share_of_floor"] * 100))
        L.append("measured: %s." % bd["measured"])
        L.append("1-B ans: median delay from a one-byte answer leaving the simulator to the tool's next byte.")
        L.append("Split: %s." % bd["split"])
        for b in bd["runs"]:
            u = b.get("uart_16450")
            if u:
                L.append("16450 mode, %d B: /proc/tty/driver/serial '%s' before, '%s' after; uart-type: "
                         "IIR %s (FIFO %s) before, %s (FIFO %s) after; rx_trig_bytes after: %s" % (
                             b["image_bytes"], u["proc_tty_driver_serial_before"],
                             u["proc_tty_driver_serial_after"], u["iir_before"], u["fifo_before"],
                             u["iir_after"], u["fifo_after"], u["rx_trig_bytes_after"]))
    L.append("")
    L.append("The tool's cost in those runs")
    co = res["counts"]
    by_size = {r["image_bytes"]: r for r in co.get("runs", [])}
    L.append("%9s %11s %9s %12s %18s" % ("image B", "CPU ms", "CPU share", "peak RSS KiB", "heap allocs tool/libc"))
    for w in res["wire"]:
        c = by_size.get(w["image_bytes"])
        heap = "%d / %d" % (c["allocs_by_tool"], c["allocs_by_libc"]) if c else "n/a"
        L.append("%9d %11.2f %8.3f%% %12d %18s" % (
            w["image_bytes"], (w["cpu_user_s"] + w["cpu_sys_s"]) * 1000, w["cpu_share"] * 100,
            w["max_rss_kib"], heap))
    sc = res["syscalls"]
    if sc.get("available"):
        L.append("system calls per block: %.2f (strace, %d-byte paced run: %s)" % (
            sc["per_block"], sc["image_bytes"], ", ".join(sc["block_sequence"])))
    else:
        L.append("system calls per block: n/a (%s)" % sc["note"])
    if co.get("available"):
        cr = co["clock_reads_per_block"]
        L.append("clock reads per block: %s (each one a system call where there is no vDSO)" %
                 ("%.2f" % cr if cr is not None else "n/a"))
        L.append("heap: the libc allocations are stdio's buffer for stdout (%d bytes); "
                 "the counter saw %s allocations by ls's own code as a control" % (
                     max(r["libc_alloc_bytes"] for r in co["runs"]), co["control"]["allocs_by_its_own_code"]))
    L.append("")
    L.append("Software ceiling (no pacing)")
    ce = res["ceiling"]
    L.append("%9s %6s %8s %12s %12s" % ("image B", "blocks", "wall s", "blocks/s (a)", "tool CPU ms"))
    for c in ce["runs"]:
        L.append("%9d %6d %8.3f %12.1f %12.2f" % (c["image_bytes"], c["blocks"], c["wall_s"],
                                                  c["blocks_per_s"] or 0, c["tool_cpu_s"] * 1000))
    L.append("per block, between the smallest and largest image: %s blocks/s, tool CPU %s us/block" % (
        ce["blocks_per_s"], ce["tool_cpu_us_per_block"]))
    L.append("(a) over the wall time less the 0.420 s of pauses; the line at %d baud carries %.2f blocks/s" % (
        baud, baud / 10 / (PER_BLOCK_TO_LOADER + PER_BLOCK_FROM_LOADER)))
    L.append("")
    L.append("Footprint")
    L.append("%-26s %-7s %-8s %14s" % ("binary", "arch", "linkage", "stripped bytes"))
    for f in res["footprint"]:
        L.append("%-26s %-7s %-8s %14s" % (f["path"], f["arch"], f["linkage"],
                                            f["stripped_bytes"] if f["stripped_bytes"] is not None else "n/a"))
    L.append("")
    L.append("(b) on a kernel without a vDSO clock, such as the board's 2.6.12 on MIPS, every clock read is a system call")
    L.append("")
    L.append("Targets" + (" (not judged with --quick)" if res["quick"] else ""))
    for t in res["targets"]:
        v = t["value"]
        shown = ("%.3f%%" % (v * 100)) if "share" in t["what"] else str(v)
        verdict = ("met" if t["met"] else "MISS") if t["judged"] else "-"
        L.append("  %-4s %-52s %-8s %s" % (verdict, t["what"], t["target"], shown))
    return "\n".join(L) + "\n"
