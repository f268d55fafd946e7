"""With --board: the paced runs of the mipsel board build on the emulated
board (board/guest.py, tools/board): a real kernel's 8250 driver in front
of QEMU's 16550A, whose receive FIFO triggers at 8 bytes; again with
rx_trig_bytes set to 1; with the default and two busy loops in the guest
beside the tool; and with the port's type set to 16450 (BOARD_VARIANTS).
One boot a run. The guest times the tool's run itself (boot excluded),
against the same floor as the pseudo-terminal runs. The excess over it is
split into the UART's cost (each answer the tool waits for that leaves
bytes under the trigger level costs the FIFO's timeout, 4 character
times), the tool's own (its CPU time in the guest) and the rest (the guest
kernel's interrupt and tty path, emulation, pseudo-terminal).
"""

import os
import subprocess
import sys

from session import blocks_of

from . import ROOT, BenchError, log
from .floor import floor_seconds
from .simrun import Run, median_us

BOARD_FULL = [8192, 65535]
BOARD_QUICK = [200, 4660]
# A 16550's receive FIFO raises its interrupt at the trigger level, or once
# no byte came for about four character times with fewer bytes waiting
# (QEMU models it as exactly four). An answer that leaves bytes under the
# trigger level reaches the tool only then.
FIFO_TIMEOUT_CHARS = 4
# The guest's UART runs at the tool's own line speed whatever the pacing of
# the simulator (--quick paces faster): its timeout counts in those characters.
TOOL_BAUD = 9600
RX_TRIG = "/sys/class/tty/ttyS1/rx_trig_bytes"
PORT_16450 = 2

# What the board runs beside the plain run, each at every size. "trig" is
# the rx_trig_bytes that must read back before the run (None: not
# readable, see 16450 below).
#
# 16450 mode, as `setserial /dev/ttyS1 uart 16450` sets it (TIOCSSERIAL
# through board/uart-type.c), does not remove the FIFO on this guest's
# kernel 6.1, as measured: the driver takes the new type (uart-type and
# /proc/tty/driver/serial report 16450, rx_trig_bytes then fails with
# EOPNOTSUPP), yet the UART's IIR still reads c1 (FIFO on) with the port
# open, a one-off QEMU trace (-trace serial_write) showed the driver
# writing FCR 0x81 (FIFO on, receive trigger 8) at the tool's open as
# before, and the one-byte answers still wait about 5 ms, as with trigger
# 8. The 6.1 driver's source says why: its FCR value and its FIFO
# capability are set when the port is probed (serial8250_config_port,
# and startup fills in the capabilities only while they are empty), a
# type change through TIOCSSERIAL probes nothing, and set_termios writes
# that FCR whatever the type. So QEMU's model is not at fault: it never
# sees a FIFO-less set-up. The 2.6 driver (2.6.9's source, read, not run
# here) takes the capabilities from the type at every open and then
# writes FCR 0 for a 16450, which is what setserial relies on. The bench reports what uart-type
# reads from the IIR and splits the excess by it: no FIFO, no timeouts;
# FIFO still on, the trigger it had.
BOARD_VARIANTS = [
    dict(key="trig8", setup="trigger 8", trig=8),
    dict(key="trig1", setup="trigger 1", trig=1, before="echo 1 >%s\n" % RX_TRIG),
    # The tool shares the guest's one CPU with two loops that never sleep
    # (guest.BUSY_LOOPS_START), for the whole run.
    dict(key="loaded", setup="trigger 8, 2 busy loops", trig=8, busy_loops=2),
    dict(key="16450", setup="type 16450", trig=None,
         before="grep '^1:' /proc/tty/driver/serial >serial.before\n"
                "/bin/uart-type /dev/ttyS1 16450 >uart-type.out 2>uart-type.err\n"
                "echo $? >uart-type.status\n"
                "grep '^1:' /proc/tty/driver/serial >serial.after\n"),
]


class BoardRun(Run):
    """The wire log and capture of one boot of the emulated board."""

    def __init__(self, name, boot):
        self.name, self.dir, self.boot = name, boot.dir, boot


def parse_uart_type(text):
    """{"before": {...}, "after": {...}} from uart-type's key=value lines."""
    out = {}
    for line in text.splitlines():
        words = line.split()
        if words:
            out[words[0]] = dict(w.split("=", 1) for w in words[1:] if "=" in w)
    return out


def uart_16450(b, problems):
    """What the type change did, from the guest's reports; adds to PROBLEMS
    unless the type really changed and the FIFO state is known."""
    said = parse_uart_type(b.text("uart-type.out"))
    before, after = said.get("before", {}), said.get("after", {})
    proc_before, proc_after = b.text("serial.before").strip(), b.text("serial.after").strip()
    if b.number("uart-type.status") != 0:
        problems.append("uart-type failed (%s): %s" % (b.number("uart-type.status"),
                                                       b.text("uart-type.err").strip() or "no message"))
    if after.get("type") != str(PORT_16450) or "uart:16450 " not in proc_after + " ":
        problems.append("the port's type did not change to 16450: uart-type says %s, /proc/tty/driver/serial "
                        "'%s'" % (after.get("name"), proc_after))
    if after.get("fifo") not in ("on", "off"):
        problems.append("uart-type cannot tell whether the FIFO is on (iir %s)" % after.get("iir"))
    return {
        "uart_type_said": b.text("uart-type.out").strip().splitlines(),
        "proc_tty_driver_serial_before": proc_before,
        "proc_tty_driver_serial_after": proc_after,
        "type_before": before.get("name"),
        "type_after": after.get("name"),
        "iir_before": before.get("iir"),
        "iir_after": after.get("iir"),
        "fifo_before": before.get("fifo"),
        "fifo_after": after.get("fifo"),
        "rx_trig_bytes_after": b.text("trig").strip(),
    }


def board_runs(ctx, sizes):
    """Paced runs of the board build on the emulated board: the guest's
    kernel and 8250 driver in front of QEMU's 16550A, whose receive FIFO
    triggers at 8 bytes (the driver's default) or, with rx_trig_bytes, 1;
    with the default and two busy loops beside the tool; and in 16450 mode
    (BOARD_VARIANTS)."""
    sys.path.insert(0, os.path.join(ROOT, "board"))
    import guest
    tool = os.path.join(ROOT, "build-emu", "mipsel", "isp51")
    if not ctx.no_build:
        log("bench: building the mipsel board binary and uart-type (tools/board's recipe)")
        r = subprocess.run(["bash", os.path.join(ROOT, "tools", "board"), "--host", ctx.build, "--build-only"])
        if r.returncode != 0:
            raise BenchError("the board build failed")
    if not os.access(tool, os.X_OK):
        raise BenchError("%s is missing; run tools/board once or drop --no-build" % tool)
    try:
        board = guest.Board(os.path.join(ROOT, "build-emu"), ctx.sim, tool)
    except guest.GuestError as e:
        raise BenchError("emulated board: %s" % e)
    if not board.has_uart_type:
        raise BenchError("build-emu/%s is missing; run tools/board --build-only or drop --no-build"
                         % guest.UART_TYPE_HELPER)
    bt = 10.0 / ctx.baud
    rows = []
    for v in BOARD_VARIANTS:
        for size in sizes:
            name = "board-%d-%s" % (size, v["key"])
            log("bench: emulated board, %d bytes at %d baud, %s ..." % (size, ctx.baud, v["setup"]))
            # The guest times the tool's run itself, so the boot is not in
            # the figure: from before its fork to after its exit, as
            # isp51-bench-spawn does on the host.
            script = "cat %s >trig.default\n" % RX_TRIG
            script += v.get("before", "")
            if v.get("busy_loops"):
                script += guest.BUSY_LOOPS_START
            script += "cat %s >trig 2>&1\n" % RX_TRIG
            script += "run 1 %s %s\n" % (guest.GUEST_TOOL, guest.guest_image(size))
            script += v.get("after", "")
            if v.get("busy_loops"):
                script += guest.BUSY_LOOPS_STOP
            b = board.boot(script, ["--baud", str(ctx.baud)], os.path.join(ctx.out, "runs", name),
                           limit_s=60 + 3 * size * bt)
            r = BoardRun(name, b)
            problems = []
            if not b.complete:
                problems.append("the guest did not report")
            if b.number("1.status") != 0:
                problems.append("the tool exited with %s" % b.number("1.status"))
            if b.sim_status != 0:
                problems.append("isp51-sim exited with %s: %s" % (b.sim_status, b.sim_said()))
            if b.read("received") != guest.image_bytes(size):
                problems.append("the image received differs from the one sent")
            default_trig = b.number("trig.default")
            if default_trig != 8:
                problems.append("rx_trig_bytes reads %s at boot, not 8" % default_trig)
            if v["trig"] is not None and b.number("trig") != v["trig"]:
                problems.append("rx_trig_bytes reads %s, not %d" % (b.number("trig"), v["trig"]))
            uart = uart_16450(b, problems) if v["key"] == "16450" else None
            if problems:
                raise BenchError("%s: %s (see %s)" % (name, "; ".join(problems), b.dir))
            # The trigger the UART ran with: none without a FIFO; in 16450
            # mode with the FIFO still on, the one the driver had set.
            if uart is None:
                fifo_trig = v["trig"]
                setup = v["setup"]
            elif uart["fifo_after"] == "off":
                fifo_trig = None
                setup = "type 16450, no FIFO"
            else:
                fifo_trig = default_trig
                setup = "type 16450, FIFO on"
            to_l, from_l = r.wire_counts()
            floor = floor_seconds(to_l, from_l, ctx.baud)
            measured = b.number("1.ns") / 1e9
            lines = r.wire_lines()
            # Answers the tool waits for before its next request; those that
            # leave bytes under the trigger level wait for the timeout.
            waited = [n for (_, d0, _, n), (_, d1, _, _) in zip(lines, lines[1:]) if d0 == "tx" and d1 == "rx"]
            timeouts = sum(1 for n in waited if n % fifo_trig) if fifo_trig else 0
            uart_s = timeouts * FIFO_TIMEOUT_CHARS * 10.0 / TOOL_BAUD
            user_s, sys_s = b.number("1.user_ms") / 1000, b.number("1.sys_ms") / 1000
            excess = measured - floor
            row = {
                "image_bytes": size,
                "blocks": blocks_of(size),
                "variant": v["key"],
                "setup": setup,
                "rx_trig_bytes": b.number("trig"),
                "fifo_trigger": fifo_trig,
                "busy_loops": v.get("busy_loops", 0),
                "bytes_to_loader": to_l,
                "bytes_from_loader": from_l,
                "floor_s": round(floor, 6),
                "measured_s": round(measured, 6),
                "ratio": round(measured / floor, 6),
                "excess_s": round(excess, 6),
                "one_byte_answer_delay_median_us": median_us(r.one_byte_answer_delays(ctx.baud)),
                "answers_waited_for": len(waited),
                "fifo_timeouts": timeouts,
                "uart_cost_s": round(uart_s, 6),
                "uart_share_of_floor": round(uart_s / floor, 6),
                "tool_user_s": round(user_s, 3),
                "tool_share_of_floor": round(user_s / floor, 6),
                "tool_sys_s": round(sys_s, 3),
                "sys_share_of_floor": round(sys_s / floor, 6),
                "rest_s": round(excess - uart_s - user_s - sys_s, 6),
                "rest_share_of_floor": round((excess - uart_s - user_s - sys_s) / floor, 6),
                "boot_and_power_off_s": round(b.boot_s - measured, 3),
            }
            if uart is not None:
                row["uart_16450"] = uart
            rows.append(row)
    return {
        "machine": "qemu-system-mipsel -M malta -cpu %s, Debian 12 kernel %s, busybox; the tool's "
                   "port is the guest's ttyS1 (8250 driver, QEMU's 16550A) wired to isp51-sim"
                   % (guest.CPU, os.path.basename(board.kernel)[len("vmlinuz-"):]),
        "measured": "the tool's run as timed in the guest (from before its fork to its exit), "
                    "boot excluded; floor as for the pseudo-terminal runs",
        "variants": {
            "trig8": "the 8250 driver's default receive trigger, 8 bytes",
            "trig1": "%s set to 1 before the run" % RX_TRIG,
            "loaded": "the default trigger, with two shell busy loops (while :; do :; done &) running in "
                      "the guest from before the tool's start until after its exit",
            "16450": "the port's type set to 16450 before the run (TIOCSSERIAL, as setserial /dev/ttyS1 "
                     "uart 16450; board/uart-type.c), which asks the driver to run the UART without "
                     "its FIFO; uart-type reads the IIR's FIFO bits with the port open to tell "
                     "whether it did",
        },
        "split": "excess over the floor = UART (receive-FIFO timeouts: answers the tool waits for "
                 "that leave bytes under the trigger level, %d character times each at %d baud; "
                 "none without a FIFO) + the tool (its own code: user CPU time in the guest) + the "
                 "kernel in the tool's system calls (system CPU time: the tty layer and the 8250 "
                 "driver, whose every port access QEMU emulates) + the rest (interrupts, the "
                 "emulation, the pseudo-terminal, and with busy loops the waits for the CPU); CPU "
                 "times are the guest kernel's tick-sampled figures" % (FIFO_TIMEOUT_CHARS, TOOL_BAUD),
        "runs": rows,
    }
