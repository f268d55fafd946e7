"""The build dir the bench measures: values from its CMake cache, and, unless
--no-build, tools/deps and a build of the tool, its end-to-end copy, the
simulator and the bench's two helpers (bench/CMakeLists.txt). A new build
dir is configured as a Release build; the build's output goes to
OUT/build.log, whose tail is shown when it fails."""

import os
import re
import subprocess
import sys

from . import ROOT, BenchError, log


def cache_value(build, name):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                m = re.match(r"^%s:[A-Z]+=(.*)$" % re.escape(name), line.rstrip("\n"))
                if m:
                    return m.group(1)
    except FileNotFoundError:
        pass
    return None


def build_tree(build, out):
    deps = os.path.join(ROOT, "tools", "deps")
    if os.path.exists(deps):
        if subprocess.run(["bash", deps]).returncode != 0:
            log("bench: tools/deps failed; going on with what is installed")
    os.makedirs(out, exist_ok=True)
    blog = os.path.join(out, "build.log")
    with open(blog, "w") as f:
        steps = []
        if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            steps.append(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release"])
        steps.append(["cmake", "--build", build, "-j2", "--target", "isp51", "isp51-e2e",
                      "isp51-sim", "isp51-bench-spawn", "isp51-bench-counts"])
        for cmd in steps:
            log("bench: " + " ".join(cmd))
            if subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT).returncode != 0:
                with open(blog) as r:
                    sys.stderr.write("".join(r.readlines()[-40:]))
                raise BenchError("the build failed (whole log: %s)" % blog)
