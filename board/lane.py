#!/usr/bin/env python3
"""The emulated board's cases (tools/test runs them in its asan lane): the
board build of isp51 (mipsel, uClibc-ng) on a real kernel's tty layer and 8250 driver in QEMU, against isp51-sim on the
host. Run it through tools/board, which builds what it needs first.

  board/lane.py --sim PATH --tool PATH [--cache DIR] [--only NAME,...] [--list]

Each case is one boot; it is judged by what the guest reports (each run's
stdout, stderr and exit status, exactly) and by the simulator's verdict,
wire capture and received image. Ends with "N passed, M failed".

Junk on the line is left to the pseudo-terminal lanes: here the simulator's
bytes pass through QEMU, which holds them back while the guest's port is
closed and lets them in at its open, before the tool has set raw mode, so the
guest's default termios echoes them. A real UART drops what arrives while the
port is closed, and the simulator cannot see the guest open the port to
send them later: staged here, junk would test QEMU, not the tool.
"""

import argparse
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))

import guest  # noqa: E402
from guest import GUEST_TOOL, guest_image, image_bytes  # noqa: E402
from session import (BLOCK, STEP2_HEAD, VERSION_END, block_end, lost_loader_stderr, next_step,  # noqa: E402
                     programmed_stderr, programmed_stdout, progress, session_wire, step1_line)

SIM_COMPLETE, SIM_NOT_WELL_FORMED, SIM_INCOMPLETE = 0, 1, 2
PORT = "/dev/ttyS1"
# The byte that, followed by 'b', QEMU's multiplexer turns into a break on
# the guest's UART (see guest.Board.boot): one that no loader answer holds.
BREAK_ESCAPE = 0x14
# What another process writes into the port in the writer case: a daemon's
# poll of its 8051.
FOREIGN = b"STATUS?\r\n"


def programmed(size):
    """What a whole run of an image shows: (status, stdout, stderr)."""
    return 0, programmed_stdout(guest_image(size), size), programmed_stderr(size)


def handshake_failed(size, err):
    return 1, step1_line(guest_image(size), size) + STEP2_HEAD + "[Failed]\n", err


def tool(size, name="1"):
    """Guest line that runs the tool on an image, recorded as NAME."""
    return "run %s %s %s" % (name, GUEST_TOOL, guest_image(size))


def field_then(size, tail):
    """The progress field of an image up to any block, then [ NG ] and the
    lines of TAIL: for runs whose end depends on when something happened."""
    return re.compile(re.escape(progress(size, 0)) + r"(\x08{5}\[\d\d%\])* \x08{6}\[ NG \]\n" + tail)


def foreign_writes_line(count):
    return re.escape("isp51: another process writes to %s: %d bytes went out on it that isp51 did not write\n"
                     % (PORT, count))


def settings_line(change):
    return re.escape("isp51: another process changed the line settings of %s during the run: %s\n" % (PORT, change))


# The bytes it names are the tool's that a failed run discards.
STUCK_LINE = (r"isp51: output on %s does not move: (\d+) bytes? wait to go out "
              r"\(stopped by another process, or a UART that does not send\)\n" % re.escape(PORT))


FOREIGN_READS_LINE = (r"isp51: the loader answered, but another process reads %s: "
                      r"it took \d+ of the \d+ bytes that came in\n" % re.escape(PORT))


DISCARD_LINE = r"isp51: another process discarded (\d+) bytes? of this run's output on %s\n" % re.escape(PORT)


HUNG_UP_LINE = re.escape("isp51: %s was hung up (by another process, such as a getty on it, "
                         "or the adapter was removed)\n" % PORT)


GONE_LINE = re.escape("isp51: %s has gone away (its adapter was removed, or lost its USB connection)\n" % PORT)


# What a write that met the hang-up or the removal says first: EIO once the
# port is hung up, ENODEV from a driver whose device has gone.
WRITE_FAILED_LINES = (r"write: (Input/output error|No such device)\n"
                      + re.escape("isp51: cannot write to the port %s\n" % PORT))


LOCKED_LINE = ("isp51: %s did not take the line settings: speed 38400 baud, not 9600 (the settings are locked, "
               "or the driver cannot do them); nothing was sent to the 8051\n"
               "isp51: unlock them (whatever locked them: the board's init scripts?), or wire the 8051 to a port "
               "that takes 9600 8N1\n" % PORT)



def stopped_by_other_process(blocks, cause="other-process"):
    """Where a run that another process stopped in step (3) left the 8051,
    and the advice."""
    return (re.escape("isp51: stopped in step (3) at block ") + r"\d+" + re.escape(
        " of %d; no reset was sent, so the 8051 stays in its loader for the next run\n" % blocks)
        + re.escape(next_step(cause, PORT)))


# Each case: name, script (guest shell), sim (simulator options), and what
# must come of it:
#   runs      {run name: (status, stdout, stderr)}; None leaves a field unjudged,
#             a compiled pattern must match the whole field
#   files     {file name: the exact bytes the guest must have left in it}
#   max_s     {run name: seconds the run may take at most}
#   wire      the exact bytes the simulator must have received
#   image     the image it must have received (only for complete sessions)
#   sim_status  the simulator's exit status, or a tuple of those allowed (None: unjudged)
#   sim_said  a text the simulator's summary must hold
#   custom    a check of its own (judge_pipe, judge_writer)
#   break_escape  the guest's UART takes this byte and 'b' from the line as a break
#   usb       the simulator is behind QEMU's USB-serial adapter (an FT232 on
#             OHCI, ftdi_sio in the guest), /dev/ttyS1 a link to /dev/ttyUSB0
#   pull_after_block  the adapter is pulled out (QEMU's monitor) once the
#             simulator has taken this block's trailer
#   size      the image of a custom wire check (default 4660)
CASES = [
    dict(name="size-%d" % size, script=tool(size), sim=[],
         runs={"1": programmed(size)}, wire=session_wire(image_bytes(size)),
         image=image_bytes(size), sim_status=SIM_COMPLETE)
    for size in (0, 200, 4660, 65535)
] + [
    dict(name="silent-loader", script=tool(200), sim=["--silent"],
         runs={"1": handshake_failed(200, 'isp51: no answer from the loader; expected version "20030919"\n'
                                     + next_step("no-answer", PORT))},
         max_s={"1": 12}, wire=session_wire(image_bytes(200))[:VERSION_END], sim_status=SIM_INCOMPLETE),
    dict(name="wrong-version", script=tool(200), sim=["--version", "20030918"],
         runs={"1": handshake_failed(
             200, 'isp51: the loader answered "20030918"; expected version "20030919"\n'
             + next_step("version", PORT))},
         max_s={"1": 3}, wire=session_wire(image_bytes(200))[:VERSION_END], sim_status=SIM_INCOMPLETE),
    # Blocks 4 and 5 go unanswered: the run ends after block 5, no reset.
    dict(name="loader-lost-mid-transfer", script=tool(4660), sim=["--silent-after-block", "3"],
         runs={"1": (1, programmed_stdout(guest_image(4660), 4660), lost_loader_stderr(4660, 3, PORT))},
         max_s={"1": 10}, wire=session_wire(image_bytes(4660))[:block_end(5)], sim_status=SIM_INCOMPLETE),
    # The last block's answer 4.5 s late: a loader writing its last page,
    # heard past the final wait, and reset.
    dict(name="late-last-answer", script=tool(4660), sim=["--block-ack-late", "37:4500"],
         runs={"1": programmed(4660)}, max_s={"1": 14}, wire=session_wire(image_bytes(4660)),
         image=image_bytes(4660), sim_status=SIM_COMPLETE),
    # Block 37, the last, goes unanswered: lost at it, 2 s past the final
    # wait, with no reset.
    dict(name="loader-lost-at-the-end", script=tool(4660), sim=["--silent-after-block", "36"],
         runs={"1": (1, programmed_stdout(guest_image(4660), 4660), lost_loader_stderr(4660, 36, PORT))},
         max_s={"1": 12}, wire=session_wire(image_bytes(4660))[:block_end(37)], sim_status=SIM_INCOMPLETE),
    # The second run starts while the first holds the port: refused at
    # once, without a byte on the line, and the first goes on unharmed.
    dict(name="second-run-refused",
         script=tool(65535) + " &\nsleep 1\n" + tool(200, "2") + "\nwait\n",
         sim=[], runs={"1": programmed(65535),
                       "2": (1, "", "isp51: %s is in use by another process\n" % PORT)},
         max_s={"2": 1}, wire=session_wire(image_bytes(65535)), image=image_bytes(65535),
         sim_status=SIM_COMPLETE),
    # A port left cooked by another program: the tool must set every flag.
    dict(name="port-left-cooked",
         script="stty -F %s 115200 cs7 parenb parodd cstopb echo echoe icanon isig iexten ixon ixoff "
                "icrnl inlcr igncr opost onlcr ocrnl crtscts -clocal hupcl\n" % PORT + tool(4660),
         sim=[], runs={"1": programmed(4660)}, wire=session_wire(image_bytes(4660)),
         image=image_bytes(4660), sim_status=SIM_COMPLETE),
    # The console lost during a run must not lose the board's 8051: output
    # into a pipe whose reader leaves after the first line, a hangup in the
    # middle of the transfer, and no console descriptors at all.
    dict(name="console-pipe-reader-gone",
         script="run 1 sh -c '(%s %s; echo $? >1.tool) | head -n 1 >1.head'\n" % (GUEST_TOOL, guest_image(4660)),
         sim=[], runs={}, wire=session_wire(image_bytes(4660)), image=image_bytes(4660),
         sim_status=SIM_COMPLETE, custom="pipe"),
    dict(name="console-hangup",
         script="run 1 %s %s &\nsleep 2\nkill -HUP $(pidof isp51) && echo sent >hup\nwait\n"
                % (GUEST_TOOL, guest_image(65535)),
         sim=[], runs={"1": programmed(65535)}, files={"hup": b"sent\n"}, wire=session_wire(image_bytes(65535)),
         image=image_bytes(65535), sim_status=SIM_COMPLETE),
    # Terminated in the middle of a transfer that late answers stretch: the
    # progress field closed, the block named, no reset, and the tool gone at
    # once, its unsent bytes dropped from the UART rather than drained.
    dict(name="terminated-mid-transfer",
         script="run 1 %s %s &\nsleep 2\nkill -TERM $(pidof isp51)\nwait\n" % (GUEST_TOOL, guest_image(4660)),
         sim=["--block-ack-delay", "100"], runs={"1": (143, programmed_stdout(guest_image(4660), 4660), field_then(
             4660, re.escape("isp51: terminated in step (3) at block ") + r"\d+" + re.escape(
                 " of 37; no reset was sent, so the 8051 stays in its loader for the next run\n")
             # The guest's shell has its say about the job after that.
             + "(Terminated\n)?"))},
         max_s={"1": 3}, wire=None, sim_status=SIM_INCOMPLETE, sim_said="reset seen no"),
    dict(name="console-closed",
         script="run 1 sh -c 'exec %s %s <&- >&- 2>&-'\n" % (GUEST_TOOL, guest_image(4660)),
         sim=[], runs={"1": (0, "", "")}, wire=session_wire(image_bytes(4660)),
         image=image_bytes(4660), sim_status=SIM_COMPLETE),
    # Another process on the port: a daemon that reads it takes the
    # loader's answers, and the run must say so rather than blame the
    # loader or the wiring.
    dict(name="port-reader",
         script="cat %s >cat.out &\nsleep 0.5\n%s\nkill $!\n" % (PORT, tool(200)),
         sim=[], runs={"1": (1, step1_line(guest_image(200), 200) + STEP2_HEAD + "[Failed]\n",
                             re.compile(r"(isp51: the loader answered .*\n)?" + FOREIGN_READS_LINE
                                        + re.escape(next_step("other-process", PORT))))},
         max_s={"1": 12}, wire=session_wire(image_bytes(200))[:VERSION_END], sim_status=SIM_INCOMPLETE),
    # A daemon that writes into the transfer, against a loader that takes
    # bytes by count as a real one does: the blocks shift under the answers
    # that still come. The run stops at the next block, sends no reset and
    # fails. (Without the counters it ends in "Done." with status 0.) The
    # loader's verdict depends on where the bytes fell: inside a block they
    # push an image byte onto a trailer (not well-formed), between a trailer
    # and the next block they only leave the session short (incomplete).
    dict(name="port-writer",
         script="(sleep 2; printf 'STATUS?\\r\\n' >%s) &\n%s\nwait\n" % (PORT, tool(4660)),
         sim=["--lenient", "--baud", "9600"],
         runs={"1": (1, programmed_stdout(guest_image(4660), 4660),
                     field_then(4660, foreign_writes_line(len(FOREIGN)) + stopped_by_other_process(37)))},
         wire=None, sim_status=(SIM_NOT_WELL_FORMED, SIM_INCOMPLETE), sim_said="reset seen no", custom="writer"),
    # Holders that neither read nor write: an update script that stops its
    # daemon with SIGSTOP, and a process that only keeps the port open.
    dict(name="port-holders-quiet",
         script="cat %s >/dev/null &\nc=$!\nsleep 1000 <%s &\ni=$!\nsleep 0.3\nkill -STOP $c\n%s\n"
                "kill -CONT $c\nkill $c $i\n" % (PORT, PORT, tool(4660)),
         sim=[], runs={"1": programmed(4660)}, wire=session_wire(image_bytes(4660)),
         image=image_bytes(4660), sim_status=SIM_COMPLETE),
    # A board whose CPU is busy with other work.
    dict(name="busy-board",
         script=guest.BUSY_LOOPS_START + tool(65535) + "\n" + guest.BUSY_LOOPS_STOP,
         sim=[], runs={"1": programmed(65535)}, wire=session_wire(image_bytes(65535)),
         image=image_bytes(65535), sim_status=SIM_COMPLETE),
    # A break on the line after block 3, then silence: the loader is lost,
    # and the run says what the UART saw. The break reaches the tool as a
    # 00 byte, taken for block 4's answer, so the silence begins at block
    # 4's trailer and the waits of blocks 5 and 6 end the run.
    dict(name="line-errors", script=tool(4660),
         sim=["--silent-after-block", "3", "--stray-after-block", "3:%02x62" % BREAK_ESCAPE],
         break_escape=BREAK_ESCAPE,
         runs={"1": (1, programmed_stdout(guest_image(4660), 4660),
                     lost_loader_stderr(4660, 4, PORT, advice=False, quiet_from=4)
                     + "isp51: line errors on %s during the run: framing 0, parity 0, overrun 0, break 1 "
                       "(a wrong baud rate or crystal on the 8051 side shows this way)\n" % PORT
                     + next_step("line-errors", PORT))},
         max_s={"1": 15}, wire=session_wire(image_bytes(4660))[:block_end(6)], sim_status=SIM_INCOMPLETE),
    # Another process sets the port up its own way 2 s into the run (a
    # daemon that init respawns during the update): termios is the port's,
    # so the tool's line changes with it. QEMU passes bytes at any speed, so
    # without the check the run ends in "Done." with status 0; on a board
    # the rest would go out at 38400 to a loader that listens at 9600. The
    # run stops before the next block, unreset.
    dict(name="settings-changed-speed",
         script="(sleep 2; stty -F %s 38400) &\n%s\nwait\n" % (PORT, tool(4660)),
         sim=["--lenient", "--baud", "9600"],
         runs={"1": (1, programmed_stdout(guest_image(4660), 4660),
                     field_then(4660, settings_line("speed 38400 baud, not 9600") + stopped_by_other_process(37)))},
         max_s={"1": 10}, wire=None, sim_status=SIM_INCOMPLETE, sim_said="reset seen no", custom="prefix"),
    # A CR before every LF from then on: the counts see bytes the tool did
    # not write, but the settings are what the line names. Where the CRs fell
    # decides the loader's verdict, as in the writer case.
    dict(name="settings-changed-onlcr",
         script="(sleep 2; stty -F %s opost onlcr) &\n%s\nwait\n" % (PORT, tool(4660)),
         sim=["--lenient", "--baud", "9600"],
         runs={"1": (1, programmed_stdout(guest_image(4660), 4660),
                     field_then(4660, settings_line("opost onlcr") + stopped_by_other_process(37)))},
         max_s={"1": 10}, wire=None, sim_status=(SIM_NOT_WELL_FORMED, SIM_INCOMPLETE), sim_said="reset seen no"),
    # A holder that stopped the port's output before the run and keeps it
    # open: the tool restarts the output and programs as usual. (Without
    # that, step (2) fails after 8.5 s and not one byte leaves the port.)
    dict(name="holder-stopped-output",
         script="%s %s off 1000 &\nh=$!\nsleep 0.5\n%s\nkill $h\n" % (guest.GUEST_TCFLOW, PORT, tool(4660)),
         sim=[], runs={"1": programmed(4660)}, wire=session_wire(image_bytes(4660)),
         image=image_bytes(4660), sim_status=SIM_COMPLETE),
    # Output stopped in the middle of the transfer, and let go only well
    # after the run: the run names the stop, not the loader, and what it had
    # queued is discarded, so none of it reaches the loader when the holder
    # restarts the output.
    dict(name="output-stopped-mid-run",
         script="(sleep 2; exec %s %s off 14 on) &\n%s\nwait\n" % (guest.GUEST_TCFLOW, PORT, tool(4660)),
         sim=["--baud", "9600"],
         runs={"1": (1, programmed_stdout(guest_image(4660), 4660),
                     field_then(4660, STUCK_LINE + stopped_by_other_process(37)))},
         max_s={"1": 12}, wire=None, sim_status=SIM_INCOMPLETE, sim_said="reset seen no", custom="stuck"),
    # Another holder discards what waits in the port's output queue 2 s
    # into the run (a daemon's or a getty's tcflush at its start): the
    # UART's counts miss the bytes that neither went out nor wait. On a line
    # a block waits in the queue for ~135 ms; QEMU's UART takes it at once,
    # so the holder stops the output until the tool's next write waits
    # there, discards both queues and restarts the output. Against a loader
    # that takes bytes by count (without the check the run goes on over a
    # stream short of the discarded bytes), the run stops before the next
    # block, unreset, and names the bytes the holder saw discarded.
    dict(name="output-discarded",
         script="(sleep 2; exec %s %s off queued ioflush on) >holder.out 2>holder.err &\n%s\nwait\n"
                % (guest.GUEST_TCFLOW, PORT, tool(4660)),
         sim=["--lenient", "--baud", "9600"],
         runs={"1": (1, programmed_stdout(guest_image(4660), 4660),
                     field_then(4660, DISCARD_LINE + stopped_by_other_process(37)))},
         files={"holder.err": b""}, max_s={"1": 12}, wire=None,
         sim_status=(SIM_NOT_WELL_FORMED, SIM_INCOMPLETE), sim_said="reset seen no", custom="discard"),
    # Another holder stops the port's output while the tool waits for the
    # last answers (a loader that never answers a trailer, quiet from the
    # last one on: three seconds of waits, and no sign of a loader gone):
    # the holder acts once the last trailer has left the UART, by count.
    # Nothing of this run waits in the queue then, so the last check
    # passes, and the reset goes into a stopped output. Only the port's own
    # account shows that it never left: the run fails instead of saying
    # Done, and nothing of the reset reaches the loader.
    dict(name="reset-held",
         script="(exec %s %s sent:%d off 8 on) 2>holder.err &\nsleep 1\n%s\nwait\n"
                % (guest.GUEST_TCFLOW, PORT, block_end(2), tool(200)),
         sim=["--baud", "9600", "--no-trailer-ack", "--silent-after-bytes", str(block_end(2))],
         runs={"1": (1, programmed_stdout(guest_image(200), 200),
                     progress(200, 2) + " \b\b\b\b\b\b[ OK ]\n"
                     + "isp51: output on %s does not move: 2 bytes wait to go out "
                       "(stopped by another process, or a UART that does not send)\n" % PORT
                     + "isp51: stopped during the reset exchange; the 8051 may not have been reset\n"
                     + next_step("other-process", PORT))},
         files={"holder.err": b""}, max_s={"1": 12}, wire=session_wire(image_bytes(200))[:-2],
         sim_status=SIM_INCOMPLETE, sim_said="reset seen no"),
    # A port whose speed root locked at 38400 before the run (TIOCSLCKTRMIOS,
    # held by a process that keeps the port open): the tool's 9600 does not
    # take. QEMU passes bytes at any speed, so without the check the run
    # ends in "Done." here; on a board the loader would hear 38400. Nothing
    # may go out, and the lock must still hold after the run.
    dict(name="speed-locked",
         script="stty -F %s 38400\n%s %s lockspeed 1000 2>holder.err &\nh=$!\nsleep 0.5\n%s\n"
                "stty -F %s speed >speed.after\nkill $h\n" % (PORT, guest.GUEST_TCFLOW, PORT, tool(4660), PORT),
         sim=["--baud", "9600"], runs={"1": (1, "", LOCKED_LINE)},
         files={"holder.err": b"", "speed.after": b"38400\n"}, max_s={"1": 3}, wire=b"", sim_status=None),
    # Another process hangs the port up 2 s into the run: a getty that init
    # respawns does so at its start (vhangup), here TIOCVHANGUP on the
    # holder's own descriptor. Every descriptor of the port then fails: the
    # run stops where it meets that, unreset, and names the hang-up rather
    # than the loader. Whether a write met it first decides the lines before.
    dict(name="hung-up",
         script="(sleep 2; exec %s %s hangup) 2>holder.err &\n%s\nwait\n" % (guest.GUEST_TCFLOW, PORT, tool(4660)),
         sim=["--baud", "9600"],
         runs={"1": (1, programmed_stdout(guest_image(4660), 4660), field_then(
             4660, "(" + re.escape("write: Input/output error\nisp51: cannot write to the port %s\n" % PORT) + ")?"
             + HUNG_UP_LINE + stopped_by_other_process(37, "hung-up")))},
         files={"holder.err": b""}, max_s={"1": 12}, wire=None, sim_status=SIM_INCOMPLETE,
         sim_said="reset seen no", custom="cut"),
    # A loader that keeps talking after a wrong version (the 8051's
    # application): bytes still arriving while the run gives up are late,
    # not taken by another reader.
    dict(name="wrong-version-chatter", script=tool(200),
         sim=["--version", "20030918", "--chatter-after-version", "3000", "--baud", "9600"],
         runs={"1": handshake_failed(
             200, 'isp51: the loader answered "20030918"; expected version "20030919"\n'
             + next_step("version", PORT))},
         max_s={"1": 3}, wire=session_wire(image_bytes(200))[:VERSION_END], sim_status=SIM_INCOMPLETE),
] + [
    # The 8051 behind a USB-serial adapter: QEMU's FT232 on an OHCI
    # controller, the kernel's ftdi_sio, /dev/ttyS1 a link to /dev/ttyUSB0.
    # A port with no UART counts the tool uses: a clean run must say exactly
    # what it says on the 8250, no line about another process.
    dict(name="usb-size-4660", usb=True, script=tool(4660), sim=["--baud", "9600"],
         runs={"1": programmed(4660)}, wire=session_wire(image_bytes(4660)),
         image=image_bytes(4660), sim_status=SIM_COMPLETE),
    # The adapter pulled out in the middle of a 65,535-byte run, once the
    # simulator has taken block 10 (the run would need a minute more, so
    # the pull lands in step (3) however slow the host): the run ends at
    # once, names the removed adapter rather than a process or the loader,
    # and sends nothing more; whether a write met the removal first decides
    # the lines before.
    dict(name="usb-unplugged", usb=True, pull_after_block=10, size=65535, script=tool(65535),
         sim=["--baud", "9600"],
         runs={"1": (1, programmed_stdout(guest_image(65535), 65535), field_then(
             65535, "(" + WRITE_FAILED_LINES + ")?" + GONE_LINE + stopped_by_other_process(512, "removed")))},
         max_s={"1": 20}, wire=None, sim_status=SIM_INCOMPLETE, sim_said="reset seen no", custom="cut"),
    # Another process's stty 2 s into the run: the settings are read back
    # on every port, a USB adapter's too.
    dict(name="usb-settings-changed-speed", usb=True,
         script="(sleep 2; stty -F %s 38400) &\n%s\nwait\n" % (PORT, tool(4660)),
         sim=["--lenient", "--baud", "9600"],
         runs={"1": (1, programmed_stdout(guest_image(4660), 4660),
                     field_then(4660, settings_line("speed 38400 baud, not 9600") + stopped_by_other_process(37)))},
         max_s={"1": 10}, wire=None, sim_status=SIM_INCOMPLETE, sim_said="reset seen no", custom="prefix"),
    # Another process hangs the adapter's port up 2 s into the run: the
    # port is still there, so the hang-up is named, with the advice that
    # covers a getty and an adapter that comes and goes.
    dict(name="usb-hung-up", usb=True,
         script="(sleep 2; exec %s %s hangup) 2>holder.err &\n%s\nwait\n" % (guest.GUEST_TCFLOW, PORT, tool(4660)),
         sim=["--baud", "9600"],
         runs={"1": (1, programmed_stdout(guest_image(4660), 4660), field_then(
             4660, "(" + WRITE_FAILED_LINES + ")?" + HUNG_UP_LINE + stopped_by_other_process(37, "hung-up")))},
         files={"holder.err": b""}, max_s={"1": 12}, wire=None, sim_status=SIM_INCOMPLETE,
         sim_said="reset seen no", custom="cut"),
]


def judge(case, b):
    """Every way the boot fell short of the case; empty when it passed."""
    faults = []
    if b.hung:
        faults.append("QEMU still running after its time limit")
    if not b.complete:
        faults.append("the guest did not report (console: %s)" % b.path("console.log"))
        return faults
    if b.text("init.err").strip():
        faults.append("the guest's init: " + b.text("init.err").strip())
    for run, (status, out, err) in case["runs"].items():
        if b.number(run + ".status") != status:
            faults.append("run %s: exit status %s, not %s" % (run, b.number(run + ".status"), status))
        for what, want in (("out", out), ("err", err)):
            got = b.text("%s.%s" % (run, what))
            if isinstance(want, re.Pattern):
                if not want.fullmatch(got):
                    faults.append("run %s: std%s %r does not match %r" % (run, what, got[-200:], want.pattern[-200:]))
            elif want is not None and got != want:
                faults.append("run %s: std%s %r, not %r" % (run, what, got[-160:], want[-160:]))
    for name, want in case.get("files", {}).items():
        if b.files.get(name) != want:
            faults.append("%s: %r, not %r" % (name, b.files.get(name), want))
    for run, limit in case.get("max_s", {}).items():
        ns = b.number(run + ".ns")
        if ns is None or ns / 1e9 > limit:
            faults.append("run %s took %s s, more than %s s" % (run, ns and ns / 1e9, limit))
    if case.get("custom") == "pipe":
        faults += judge_pipe(b)
    if case.get("custom") == "writer":
        faults += judge_writer(b)
    if case.get("custom") == "prefix":
        faults += judge_prefix(b, case.get("size", 4660))
    if case.get("custom") == "stuck":
        faults += judge_stuck(b)
    if case.get("custom") == "discard":
        faults += judge_discard(b)
    if case.get("custom") == "cut":
        faults += judge_cut(b, case.get("size", 4660))
    if case.get("pull_after_block") is not None:
        faults += judge_pull(b, case["pull_after_block"])
    allowed = case["sim_status"] if isinstance(case["sim_status"], tuple) else (case["sim_status"],)
    if case["sim_status"] is not None and b.sim_status not in allowed:
        faults.append("isp51-sim exited %s, not %s: %s" % (b.sim_status, " or ".join(map(str, allowed)),
                                                            b.sim_said()))
    if case.get("sim_said") and case["sim_said"] not in b.sim_said():
        faults.append("isp51-sim said %r, without %r" % (b.sim_said(), case["sim_said"]))
    wire = b.read("wire.bin")
    if case["wire"] is not None and wire != case["wire"]:
        at = next((i for i in range(min(len(wire), len(case["wire"]))) if wire[i] != case["wire"][i]),
                  min(len(wire), len(case["wire"])))
        faults.append("the wire has %d bytes where %d are due, first difference at %d"
                      % (len(wire), len(case["wire"]), at))
    if case.get("image") is not None and b.read("received") != case["image"]:
        faults.append("the image received (%d bytes) is not the file (%d bytes)"
                      % (len(b.read("received")), len(case["image"])))
    return faults


def judge_pipe(b):
    """The tool's stdout into a pipe whose reader leaves after step line 1:
    the run goes on to the end, stderr whole, and the tool's own status is 0."""
    faults = []
    size = 4660
    if b.text("1.head") != step1_line(guest_image(size), size):
        faults.append("the reader got %r, not step line 1" % b.text("1.head"))
    if b.text("1.err") != programmed_stderr(size):
        faults.append("stderr %r, not the whole programming run" % b.text("1.err")[-200:])
    if b.number("1.tool") != 0:
        faults.append("the tool ended with %s, not 0 (141: killed by SIGPIPE)" % b.number("1.tool"))
    return faults


def judge_writer(b):
    """The wire of the writer case: the foreign bytes once, somewhere in the
    transfer, and around them the start of a correct session that stops
    at a block's end, before the reset."""
    wire = b.read("wire.bin")
    at = wire.find(FOREIGN)
    if at < 0 or wire.find(FOREIGN, at + 1) >= 0:
        return ["the wire does not hold the other process's %r exactly once" % FOREIGN]
    own = wire[:at] + wire[at + len(FOREIGN):]
    full = session_wire(image_bytes(4660))
    faults = []
    if at < block_end(0) or own != full[:len(own)]:
        faults.append("the tool's own bytes are not the start of the session")
    if (len(own) - block_end(0)) % (BLOCK + 1) != 0 or len(own) >= len(full) - 2:
        faults.append("the tool's %d bytes do not end at a block's end before the reset" % len(own))
    return faults


def judge_prefix(b, size):
    """A run stopped before a block or the reset: the wire is the start of
    a correct session up to a block's end, without the reset."""
    wire = b.read("wire.bin")
    full = session_wire(image_bytes(size))
    if wire != full[:len(wire)]:
        return ["the wire is not the start of the session"]
    if len(wire) < block_end(0) or (len(wire) - block_end(0)) % (BLOCK + 1) != 0 or len(wire) >= len(full) - 2:
        return ["the wire's %d bytes do not end at a block's end before the reset" % len(wire)]
    return []


def judge_stuck(b):
    """Output stopped mid-transfer: of what the tool wrote (every block that
    the progress field counts, and the one that ended the run), the bytes
    the stuck line names never reached the loader, even once the holder
    restarted the output."""
    err = b.text("1.err")
    m = re.search(STUCK_LINE, err)
    if not m:
        return []
    written = block_end(len(re.findall(r"\[\d\d%\]", err)) + 1)
    due = written - int(m.group(1))
    wire = b.read("wire.bin")
    if wire != session_wire(image_bytes(4660))[:due]:
        return ["the wire has %d bytes where the %d sent before the stop are due (the tool wrote %d)"
                % (len(wire), due, written)]
    return []


def judge_discard(b):
    """Output discarded mid-transfer: the holder saw N bytes queued and
    discarded them, the run names the same N, and the wire is the start of
    the session without those N bytes, ending at a block's end before the
    reset (the run went on to the end of the block it was in, then stopped)."""
    m = re.fullmatch(r"queued (\d+)\n", b.text("holder.out"))
    if not m:
        return ["the holder reported %r, not what it discarded" % b.text("holder.out")]
    gone = int(m.group(1))
    said = re.search(DISCARD_LINE, b.text("1.err"))
    faults = []
    if said and int(said.group(1)) != gone:
        faults.append("the run names %s bytes discarded, the holder discarded %d" % (said.group(1), gone))
    wire = b.read("wire.bin")
    full = session_wire(image_bytes(4660))
    at = next((i for i in range(min(len(wire), len(full))) if wire[i] != full[i]), len(wire))
    whole = wire[:at] + full[at:at + gone] + wire[at:]
    if whole != full[:len(whole)]:
        faults.append("the wire is not the start of the session short of %d bytes" % gone)
    elif (len(whole) - block_end(0)) % (BLOCK + 1) != 0 or len(whole) >= len(full) - 2:
        faults.append("the wire's %d bytes and the %d discarded do not end at a block's end before the reset"
                      % (len(wire), gone))
    return faults


def judge_cut(b, size):
    """A run cut off mid-transfer: the wire is the start of the session,
    without the reset."""
    wire = b.read("wire.bin")
    full = session_wire(image_bytes(size))
    if wire != full[:len(wire)] or len(wire) >= len(full) - 2:
        return ["the wire's %d bytes are not the start of the session before the reset" % len(wire)]
    return []


def judge_pull(b, block):
    """The adapter was pulled once the simulator had taken the block (so the
    wire holds it whole), and QEMU took the command."""
    if not b.read("pull.log"):
        return ["the adapter was never pulled (the simulator never logged trailer %d)" % block]
    if b'"error"' in b.read("monitor.log"):
        return ["QEMU refused the pull: %s" % b.read("monitor.log").decode(errors="replace")]
    if len(b.read("wire.bin")) < block_end(block):
        return ["the wire has %d bytes, fewer than the %d up to block %d"
                % (len(b.read("wire.bin")), block_end(block), block)]
    return []


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sim", required=True, help="the host's isp51-sim")
    p.add_argument("--tool", required=True, help="the mipsel board build of isp51")
    p.add_argument("--cache", default=os.path.join(os.path.dirname(HERE), "build-emu"),
                   help="packages, initramfs and run files (default build-emu/)")
    p.add_argument("--only", help="comma-separated case names")
    p.add_argument("--list", action="store_true", help="list the cases")
    a = p.parse_args()

    cases = CASES
    if a.only:
        wanted = a.only.split(",")
        unknown = set(wanted) - {c["name"] for c in CASES}
        if unknown:
            p.error("no case %s" % ", ".join(sorted(unknown)))
        cases = [c for c in CASES if c["name"] in wanted]
    if a.list:
        for c in cases:
            print(c["name"])
        return 0

    try:
        board = guest.Board(a.cache, os.path.abspath(a.sim), os.path.abspath(a.tool))
    except (guest.GuestError, OSError) as e:
        print("board: %s" % e, file=sys.stderr)
        print("0 passed, 1 failed")
        return 1
    runs = os.path.join(board.cache, "runs")
    passed = failed = 0
    began = time.monotonic()
    for c in cases:
        t = time.monotonic()
        try:
            b = board.boot(c["script"], c["sim"], os.path.join(runs, c["name"]),
                           break_escape=c.get("break_escape"), usb=c.get("usb", False),
                           pull_after_block=c.get("pull_after_block"))
            faults = judge(c, b)
        except guest.GuestError as e:
            faults = [str(e)]
        took = time.monotonic() - t
        if faults:
            failed += 1
            print("FAIL %-26s %5.1f s  (files: %s)" % (c["name"], took, os.path.join(runs, c["name"])), flush=True)
            for f in faults:
                print("     " + f, flush=True)
        else:
            passed += 1
            print("ok   %-26s %5.1f s" % (c["name"], took), flush=True)
    print("board: %d cases in %.0f s" % (len(cases), time.monotonic() - began))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
