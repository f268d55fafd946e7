"""One programming run: isp51-sim on the link, the tool (isp51-e2e, whose port
is that link) against it, and what the run left under OUT/runs/NAME (wire
log, capture, received image, console).

The tool runs under isp51-bench-spawn, which times it and reports wait4's
CPU times and peak RSS for it alone: a small static launcher, because the
kernel charges a process's peak RSS with the image it was forked from, and
Python's would swamp the tool's. The wire log's stamps give where the time
over the floor goes (latencies, one_byte_answer_delays).
"""

import os
import random
import re
import shutil
import subprocess
import time

from . import BenchError


def make_image(out, size):
    path = os.path.join(out, "images", "image-%d.bin" % size)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # Fixed content, so that reruns send the same bytes.
    data = random.Random(size).randbytes(size)
    with open(path, "wb") as f:
        f.write(data)
    return path


def median_us(values):
    if not values:
        return None
    v = sorted(values)
    mid = len(v) // 2
    return round((v[mid] if len(v) % 2 else (v[mid - 1] + v[mid]) / 2) * 1e6, 1)


class Run:
    """One session: the simulator on the link, the tool against it."""

    def __init__(self, ctx, name, image, baud=None, wrap=None, env=None, limit_s=300):
        self.name, self.image, self.baud = name, image, baud
        self.tool, self.sim, self.link, self.spawn = ctx.tool, ctx.sim, ctx.link, ctx.spawn
        self.wrap, self.env, self.limit_s = wrap, env, limit_s
        self.dir = os.path.join(ctx.out, "runs", name)

    def path(self, leaf):
        return os.path.join(self.dir, leaf)

    def go(self):
        os.makedirs(self.dir, exist_ok=True)
        if os.path.islink(self.link):
            os.unlink(self.link)
        cmd = [self.sim, "--link", self.link, "--out", self.path("received"),
               "--log", self.path("wire.log"), "--capture", self.path("wire.bin"),
               "--timeout", "30"]
        if self.baud:
            cmd += ["--baud", str(self.baud)]
        with open(self.path("sim.out"), "wb") as so, open(self.path("sim.err"), "wb") as se:
            sim = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=so, stderr=se)
        try:
            deadline = time.monotonic() + 5
            while not os.path.islink(self.link):
                if sim.poll() is not None or time.monotonic() > deadline:
                    raise BenchError("%s: isp51-sim put up no link at %s" % (self.name, self.link))
                time.sleep(0.01)
            self.tool_run()
            try:
                self.sim_status = sim.wait(timeout=15)
            except subprocess.TimeoutExpired:
                sim.terminate()
                self.sim_status = sim.wait()
        finally:
            if sim.poll() is None:
                sim.kill()
                sim.wait()
        return self

    def tool_run(self):
        argv = (self.wrap or []) + [self.tool, self.image]
        argv[0] = shutil.which(argv[0]) or argv[0]
        env = dict(os.environ)
        env.update(self.env or {})
        report = self.path("spawn.report")
        actions = [
            (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, self.path("tool.out"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
            (os.POSIX_SPAWN_OPEN, 2, self.path("tool.err"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
        ]
        # The launcher times the tool and takes its rusage; the tool bounds
        # its own waits, the limit only guards the bench.
        spawn = [self.spawn, report, str(self.limit_s)]
        pid = os.posix_spawn(self.spawn, spawn + argv, env, file_actions=actions)
        _, status = os.waitpid(pid, 0)
        try:
            with open(report) as f:
                code, wall_ns, user_us, sys_us, maxrss = (int(v) for v in f.read().split())
        except (OSError, ValueError):
            raise BenchError("%s: isp51-bench-spawn failed (status %d, see %s)"
                             % (self.name, os.waitstatus_to_exitcode(status), self.path("tool.err")))
        self.tool_status, self.wall_s = code, wall_ns / 1e9
        self.user_s, self.sys_s, self.maxrss_kib = user_us / 1e6, sys_us / 1e6, maxrss

    def check(self):
        """Raises unless the session was whole and the image arrived intact."""
        problems = []
        if self.tool_status != 0:
            problems.append("the tool exited with %d" % self.tool_status)
        if self.sim_status != 0:
            problems.append("isp51-sim exited with %d" % self.sim_status)
        try:
            with open(self.image, "rb") as a, open(self.path("received"), "rb") as b:
                if a.read() != b.read():
                    problems.append("the image received differs from the one sent")
        except FileNotFoundError:
            problems.append("isp51-sim wrote no image")
        if problems:
            raise BenchError("%s: %s (see %s)" % (self.name, "; ".join(problems), self.dir))
        return self

    def wire_lines(self):
        """(seconds, "rx" or "tx", label, byte count) for each wire log line."""
        lines = []
        line_re = re.compile(r"^\s*([\d.]+) (rx|tx) (.{11}) (.*)$")
        with open(self.path("wire.log")) as f:
            for line in f:
                m = line_re.match(line.rstrip("\n"))
                if not m:
                    continue
                field = m.group(4)
                abbreviated = re.search(r"\((\d+) bytes\)", field)
                n = int(abbreviated.group(1)) if abbreviated else \
                    sum(1 for w in field.split() if re.fullmatch(r"[0-9A-F]{2}", w))
                lines.append((float(m.group(1)), m.group(2), m.group(3).strip(), n))
        return lines

    def wire_counts(self):
        """Bytes to the loader (capture) and from it (wire log tx lines)."""
        to_loader = os.path.getsize(self.path("wire.bin"))
        lines = self.wire_lines()
        logged_to = sum(n for _, d, _, n in lines if d == "rx")
        from_loader = sum(n for _, d, _, n in lines if d == "tx")
        if logged_to != to_loader:
            raise BenchError("%s: the wire log shows %d bytes to the loader, the capture %d"
                             % (self.name, logged_to, to_loader))
        return to_loader, from_loader

    def latencies(self, baud):
        """Where the time over the floor goes, per exchange, in microseconds.

        The log stamps an rx line when the loader acts on its last byte (its
        arrival plus the byte times) and a tx line when the answer's first byte
        is written, which the simulator does once that byte's time on the line
        is over. So, averaged over the session:
          answer delay  tx stamp - rx stamp - one byte time: the simulated
                        loader's own lateness (timer wake-ups)
          turnaround    from the answer's last byte to the first byte of the
                        next request leaving: the tool's wake-up, read and
                        write, plus the pseudo-terminal's hand-over both ways
        The stamps have microsecond resolution.
        """
        bt = 10.0 / baud
        lines = self.wire_lines()
        delay, turn = [], []
        for (t0, d0, _, n0), (t1, d1, _, n1) in zip(lines, lines[1:]):
            if d0 == "rx" and d1 == "tx":
                delay.append(t1 - t0 - bt)
            elif d0 == "tx" and d1 == "rx":
                turn.append((t1 - n1 * bt) - (t0 + (n0 - 1) * bt))

        def mean_us(v):
            return round(sum(v) / len(v) * 1e6, 1) if v else None
        return mean_us(delay), mean_us(turn)

    def one_byte_answer_delays(self, baud):
        """Seconds from each one-byte answer leaving the simulator (its tx
        stamp: the byte is written once its time on the line is over) to
        the first byte of the tool's next request arriving (the rx stamp
        less the request's byte times)."""
        bt = 10.0 / baud
        lines = self.wire_lines()
        return [(t1 - n1 * bt) - t0 for (t0, d0, _, n0), (t1, d1, _, n1) in zip(lines, lines[1:])
                if d0 == "tx" and n0 == 1 and d1 == "rx"]
