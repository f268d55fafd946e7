"""The parts of bench/run, one measurement to a file.

  main       the order of the runs and the three output files
  build      the build dir: its CMake cache, and the build of what the bench needs
  floor      the time the line itself needs for a session
  simrun     one programming run against isp51-sim, and what its wire log says
  wire       the paced runs: time against the floor
  cost       system calls (strace), heap calls and clock reads (a preloaded counter)
  ceiling    the unpaced runs: blocks per second
  board      the paced runs on the emulated board and their variants
  footprint  stripped sizes of the builds found
  targets    the figures the tool aims at
  table      the text table (bench.txt and standard output)
  plot       time against image size (scaling.svg)

The expected session itself (block size, bytes each way) is tools/session.py's.
"""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))


class BenchError(Exception):
    pass


def log(msg):
    print(msg, file=sys.stderr, flush=True)
