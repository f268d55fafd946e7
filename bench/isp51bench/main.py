"""The bench as a whole: the options, the build dir and its helpers, one
session at a time on the simulator's link, the measurements in their order
(wire, system calls, heap and clocks, ceiling, board, footprint), and the
three files under the output dir: bench.json (every figure, with the host,
the build and the load average before and after), bench.txt (the table) and
scaling.svg (the plot). Every run's own files stay under OUT/runs/, which
each bench starts afresh."""

import argparse
import datetime
import fcntl
import json
import os
import platform
import shutil
import sys
import time

from . import ROOT, BenchError, log
from .board import BOARD_FULL, BOARD_QUICK, board_runs
from .build import build_tree, cache_value
from .ceiling import ceiling_runs
from .cost import count_runs, syscall_runs
from .footprint import footprint
from .plot import svg_plot
from .simrun import make_image
from .table import fmt_table
from .targets import targets
from .wire import wire_runs

FULL = {"baud": 9600, "sizes": [1024, 8192, 65535], "strace_size": 8192}
QUICK = {"baud": 115200, "sizes": [256, 1024, 3000], "strace_size": 3000}


def host_info():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"cpu": model, "cpus": os.cpu_count(), "kernel": platform.release(),
            "machine": platform.machine()}


class Context:
    pass


def main(usage):
    """USAGE is bench/run's own text, which --help shows."""
    p = argparse.ArgumentParser(description=usage, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build-bench"), help="build dir (default build-bench)")
    p.add_argument("--out", help="output dir (default BUILD/bench-out)")
    p.add_argument("--mips", action="append", default=[], metavar="DIR",
                   help="a dir holding a MIPS isp51 to measure as well (repeatable)")
    p.add_argument("--quick", action="store_true", help="smoke test: 115200 baud, small images, seconds")
    p.add_argument("--no-build", action="store_true", help="use the build dir as it is")
    p.add_argument("--board", action="store_true",
                   help="also the paced runs on the emulated board (qemu-system-mipsel, see tools/board)")
    a = p.parse_args()

    ctx = Context()
    ctx.build = os.path.abspath(a.build)
    ctx.out = os.path.abspath(a.out or os.path.join(ctx.build, "bench-out"))
    mode = QUICK if a.quick else FULL
    ctx.baud = mode["baud"]
    ctx.no_build = a.no_build
    try:
        if not a.no_build:
            build_tree(ctx.build, ctx.out)
        if cache_value(ctx.build, "ISP51_SANITIZE") in ("ON", "TRUE", "1", "YES"):
            raise BenchError("%s is a sanitizer build; timings there mean nothing" % ctx.build)
        ctx.link = cache_value(ctx.build, "ISP51_SIM_LINK") or os.path.join(ctx.build, "ttyISP51")
        ctx.tool = os.path.join(ctx.build, "isp51-e2e")
        ctx.sim = os.path.join(ctx.build, "isp51-sim")
        ctx.spawn = os.path.join(ctx.build, "isp51-bench-spawn")
        for f in (ctx.tool, ctx.sim, ctx.spawn):
            if not os.access(f, os.X_OK):
                raise BenchError("%s is missing; build it or drop --no-build" % f)
        os.makedirs(ctx.out, exist_ok=True)
        shutil.rmtree(os.path.join(ctx.out, "runs"), ignore_errors=True)

        # One session at a time on the link, also across bench runs.
        lock = open(ctx.link + ".bench-lock", "w")
        fcntl.flock(lock, fcntl.LOCK_EX)

        started = time.monotonic()
        res = {
            "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
            "quick": a.quick,
            "host": host_info(),
            "load_average_before": os.getloadavg(),
            "build": {"dir": os.path.relpath(ctx.build, ROOT) if ctx.build.startswith(ROOT) else ctx.build,
                      "type": cache_value(ctx.build, "CMAKE_BUILD_TYPE") or "?"},
            "baud": ctx.baud,
            "floor_definition": "(bytes to the loader, from the simulator's capture, + bytes from the "
                                "loader, from its wire log) x 10 / baud + 0.400 s + 0.020 s",
        }
        images = [(size, make_image(ctx.out, size)) for size in mode["sizes"]]
        res["wire"] = wire_runs(ctx, images)
        res["syscalls"] = syscall_runs(ctx, mode["strace_size"], dict(images)[mode["strace_size"]])
        res["counts"] = count_runs(ctx, images)
        res["ceiling"] = ceiling_runs(ctx, images)
        if a.board:
            res["board"] = board_runs(ctx, BOARD_QUICK if a.quick else BOARD_FULL)
        res["footprint"] = footprint(ctx, a.mips)
        res["load_average_after"] = os.getloadavg()
        res["targets"] = targets(res)
        res["bench_seconds"] = round(time.monotonic() - started, 1)

        table = fmt_table(res)
        with open(os.path.join(ctx.out, "bench.json"), "w") as f:
            json.dump(res, f, indent=2)
            f.write("\n")
        with open(os.path.join(ctx.out, "bench.txt"), "w") as f:
            f.write(table)
        with open(os.path.join(ctx.out, "scaling.svg"), "w") as f:
            f.write(svg_plot(res))
        sys.stdout.write(table)
        log("bench: %.0f s; figures in %s/bench.json, plot in %s/scaling.svg" % (
            res["bench_seconds"], ctx.out, ctx.out))
        return 0
    except BenchError as e:
        log("bench: %s" % e)
        return 1
