"""The emulated board: a little-endian MIPS Malta in qemu-system-mipsel with
a 4KEc core, Debian 12's kernel for it and a busybox initramfs holding the
board build of isp51. Its second serial port, ttyS1 (a 16550A at 0x2F8), is
wired to isp51-sim's pseudo-terminal on the host; its first, ttyS0, is the
console, where board/init reports what a case left behind.

One boot runs one case (the simulator serves one session): the case is a
few lines of shell for the guest, /case.sh in the initramfs.
Used by tools/board (the test lane) and bench/run --board.

A boot may put the simulator behind QEMU's USB-serial adapter instead (an
FTDI FT232 on an OHCI controller): the guest's init then loads the USB
modules of the same kernel package, waits for /dev/ttyUSB0 and makes
/dev/ttyS1 a link to it, so that the same board binary runs on it; and the
host can pull the adapter out in the middle of a run (QEMU's monitor,
device_del) once the simulator has taken a given block.
"""

import base64
import fcntl
import gzip
import hashlib
import io
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))

# Debian 12's packages for the guest, fetched for mipsel and unpacked, never
# installed: the kernel for QEMU's Malta board and a static busybox.
PACKAGES = ["linux-image-4kc-malta", "busybox-static"]
# The kernel is built for MIPS32r2: a 4Kc core (release 1) stops in its
# decompressor at the first seb. The release-1 check of the tool itself is
# the qemu-user lane's (tools/mips-test).
CPU = "4KEc"
# Images every case and the bench can use; fixed content, so that reruns
# send the same bytes.
IMAGE_SIZES = [0, 200, 4660, 8192, 65535]
GUEST_TOOL = "/bin/isp51"
# Guest shell lines for a busy board: two loops that never sleep share the
# guest's one CPU with the tool, until the second line stops them.
BUSY_LOOPS_START = "while :; do :; done &\nb1=$!\nwhile :; do :; done &\nb2=$!\n"
BUSY_LOOPS_STOP = "kill $b1 $b2\n"
# setserial's "uart TYPE" for the guest (board/uart-type.c, built by
# tools/board into the cache): in the initramfs when it has been built.
UART_TYPE_HELPER = "uart-type"
GUEST_UART_TYPE = "/bin/uart-type"
# tcflow PORT STEP... (board/tcflow.c, built the same way): another holder
# that stops, discards or restarts the port's output, locks its speed or
# hangs it up.
TCFLOW_HELPER = "tcflow"
GUEST_TCFLOW = "/bin/tcflow"
# The USB-serial adapter's modules from the kernel package, in the order
# they are loaded (each needs the ones before it), under
# lib/modules/<version>/kernel/drivers/usb.
USB_MODULES = ["common/usb-common.ko", "core/usbcore.ko", "host/ohci-hcd.ko", "host/ohci-pci.ko",
               "serial/usbserial.ko", "serial/ftdi_sio.ko"]
# Where the host keeps them (under the cache's root) and where the guest's
# init finds them: its "order" file lists them, one a line.
USB_MODULE_DIR = "usb-modules"
GUEST_USB_MODULES = "/lib/modules/isp51-usb"
# QEMU's id of the adapter, for device_del.
USB_ADAPTER_ID = "adapter"


class GuestError(Exception):
    pass


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def image_bytes(size):
    return random.Random("isp51-board/%d" % size).randbytes(size)


def guest_image(size):
    return "/img/image-%d.bin" % size


# ---- the packages ----------------------------------------------------------------

def fetch_packages(cache):
    """Fetches and unpacks the guest's packages into CACHE/root once; returns
    (kernel, busybox, the folder of the USB modules)."""
    root = os.path.join(cache, "root")
    # A cache unpacked before the USB modules were kept has only ".unpacked".
    stamp = os.path.join(root, ".unpacked-usb")
    if not os.path.exists(stamp):
        debs = os.path.join(cache, "debs")
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(debs, ignore_errors=True)
        os.makedirs(debs)
        arches = subprocess.run(["dpkg", "--print-foreign-architectures"], capture_output=True,
                                text=True).stdout.split()
        if "mipsel" not in arches:
            log("board: dpkg --add-architecture mipsel")
            subprocess.run(["dpkg", "--add-architecture", "mipsel"], check=True)
            subprocess.run(["apt-get", "update", "-q"], check=True, stdout=subprocess.DEVNULL)
        names = [p + ":mipsel" for p in PACKAGES]
        if subprocess.run(["apt-cache", "show"] + names, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            subprocess.run(["apt-get", "update", "-q"], check=True, stdout=subprocess.DEVNULL)
        # The metapackage names the versioned kernel package.
        dep = subprocess.run(["apt-cache", "depends", "linux-image-4kc-malta:mipsel"],
                             capture_output=True, text=True, check=True).stdout
        kernel_pkg = next((line.split()[1] for line in dep.splitlines()
                           if line.strip().startswith("Depends:") and "linux-image-" in line), None)
        if not kernel_pkg:
            raise GuestError("apt-cache names no kernel package for linux-image-4kc-malta:mipsel")
        if ":" not in kernel_pkg:
            kernel_pkg += ":mipsel"
        log("board: apt-get download %s busybox-static:mipsel" % kernel_pkg)
        # apt's sandbox user cannot write here; the download is as root anyway.
        r = subprocess.run(["apt-get", "download", "-q", "-o", "APT::Sandbox::User=root",
                            kernel_pkg, "busybox-static:mipsel"], cwd=debs, capture_output=True, text=True)
        if r.returncode != 0:
            raise GuestError("apt-get download failed:\n" + r.stdout + r.stderr)
        for deb in sorted(os.listdir(debs)):
            subprocess.run(["dpkg", "-x", os.path.join(debs, deb), root], check=True)
        # Of the kernel's modules only the USB-serial adapter's are kept: the
        # Malta kernel has its UART, initramfs and power-off built in.
        usb = os.path.join(root, USB_MODULE_DIR)
        os.makedirs(usb)
        versions = os.listdir(os.path.join(root, "lib", "modules"))
        for module in USB_MODULES:
            found = os.path.join(root, "lib", "modules", versions[0] if len(versions) == 1 else "?", "kernel",
                                 "drivers", "usb", module)
            if not os.path.exists(found):
                raise GuestError("the kernel package holds no %s" % module)
            shutil.copy(found, usb)
        shutil.rmtree(os.path.join(root, "lib", "modules"), ignore_errors=True)
        shutil.rmtree(debs, ignore_errors=True)
        open(stamp, "w").close()
    boot = os.path.join(root, "boot")
    kernels = sorted(f for f in os.listdir(boot) if f.startswith("vmlinuz-"))
    busybox = os.path.join(root, "bin", "busybox")
    if not kernels or not os.path.exists(busybox):
        raise GuestError("%s holds no kernel or busybox; remove it and run again" % root)
    return os.path.join(boot, kernels[-1]), busybox, os.path.join(root, USB_MODULE_DIR)


# ---- the initramfs -----------------------------------------------------------------

def cpio_newc(entries):
    """A newc cpio archive of (path, mode, data or link target, rdev) entries."""
    out = io.BytesIO()

    def pad():
        out.write(b"\0" * (-out.tell() % 4))

    for ino, (path, mode, data, rdev) in enumerate(entries + [("TRAILER!!!", 0, b"", (0, 0))], 1):
        name = path.encode() + b"\0"
        if path == "TRAILER!!!":
            ino = 0
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name), 0]
        out.write(b"070701" + b"".join(b"%08X" % v for v in fields) + name)
        pad()
        out.write(data)
        pad()
    return out.getvalue()


def make_initramfs(cache, busybox, tool, helpers=()):
    """The gzip'd newc initramfs: busybox, /init, the tool, the images and
    the helpers, (guest path, host path) pairs. Rebuilt only when one of
    them changed."""
    with open(busybox, "rb") as f:
        bb = f.read()
    with open(os.path.join(HERE, "init"), "rb") as f:
        init = f.read()
    with open(tool, "rb") as f:
        isp51 = f.read()
    entries = [(d, 0o40755, b"", (0, 0)) for d in
               ("bin", "sbin", "usr", "usr/bin", "usr/sbin", "dev", "proc", "sys", "tmp", "img")]
    # The kernel opens /dev/console for init before devtmpfs is mounted.
    entries.append(("dev/console", 0o20600, b"", (5, 1)))
    entries += [("bin/busybox", 0o100755, bb, (0, 0)),
                ("bin/sh", 0o120777, b"busybox", (0, 0)),
                ("init", 0o100755, init, (0, 0)),
                ("bin/isp51", 0o100755, isp51, (0, 0))]
    for size in IMAGE_SIZES:
        entries.append((guest_image(size)[1:], 0o100644, image_bytes(size), (0, 0)))
    for guest_path, host_path in helpers:
        with open(host_path, "rb") as f:
            entries.append((guest_path[1:], 0o100755, f.read(), (0, 0)))
    raw = cpio_newc(entries)
    digest = hashlib.sha256(raw).hexdigest()[:16]
    path = os.path.join(cache, "initramfs-%s.cpio.gz" % digest)
    if not os.path.exists(path):
        for old in os.listdir(cache):
            if old.startswith("initramfs-"):
                os.unlink(os.path.join(cache, old))
        with open(path + ".tmp", "wb") as f:
            f.write(gzip.compress(raw, 6, mtime=0))
        os.rename(path + ".tmp", path)
    return path


# ---- one boot ------------------------------------------------------------------------

class Board:
    """The emulated board and its simulator, one boot at a time."""

    def __init__(self, cache, sim, tool):
        self.cache = os.path.abspath(cache)
        os.makedirs(self.cache, exist_ok=True)
        self.sim = sim
        self.qemu = shutil.which("qemu-system-mipsel")
        if not self.qemu:
            raise GuestError("qemu-system-mipsel is missing (tools/deps installs qemu-system-mips)")
        self.kernel, busybox, usb_modules = fetch_packages(self.cache)
        helpers = [(guest_path, os.path.join(self.cache, name))
                   for name, guest_path in ((UART_TYPE_HELPER, GUEST_UART_TYPE), (TCFLOW_HELPER, GUEST_TCFLOW))]
        helpers = [(g, h) for g, h in helpers if os.access(h, os.X_OK)]
        self.has_uart_type = any(g == GUEST_UART_TYPE for g, _ in helpers)
        self.initramfs = make_initramfs(self.cache, busybox, tool, helpers)
        # Kept, not read again per boot: another process's Board (a rebuilt
        # tool) replaces the file, and a bench boots for minutes.
        with open(self.initramfs, "rb") as f:
            self.initramfs_bytes = f.read()
        self.usb_modules = usb_modules
        self._usb_archive = None
        self.link = os.path.join(self.cache, "ttyS1")
        # QEMU's monitor (QMP), for pulling the adapter out (a socket's path
        # must be short).
        self.monitor = os.path.join(self.cache, "monitor.sock")
        # One QEMU and one simulator on this link at a time, across processes.
        self.lock = open(os.path.join(self.cache, "boot.lock"), "w")

    def usb_archive(self):
        """The gzip'd cpio archive that a USB boot appends to the initramfs:
        the modules and the order file."""
        if self._usb_archive is None:
            entries = [(d, 0o40755, b"", (0, 0)) for d in ("lib", "lib/modules", GUEST_USB_MODULES[1:])]
            names = [os.path.basename(m) for m in USB_MODULES]
            entries.append((GUEST_USB_MODULES[1:] + "/order", 0o100644,
                            "".join(n + "\n" for n in names).encode(), (0, 0)))
            for n in names:
                with open(os.path.join(self.usb_modules, n), "rb") as f:
                    entries.append((GUEST_USB_MODULES[1:] + "/" + n, 0o100644, f.read(), (0, 0)))
            self._usb_archive = gzip.compress(cpio_newc(entries), 6, mtime=0)
        return self._usb_archive

    def boot(self, script, sim_options, run_dir, limit_s=90, sim_timeout_s=60, break_escape=None, usb=False,
             pull_after_block=None):
        """Boots the board with the guest commands SCRIPT against isp51-sim
        with SIM_OPTIONS; returns a Boot. The files of the run go to RUN_DIR.
        With BREAK_ESCAPE (a byte value), the byte pair BREAK_ESCAPE 'b' from
        the simulator reaches the guest's UART as a break (QEMU's
        multiplexer), the one line error that QEMU's UART can receive.
        With USB, the simulator is behind QEMU's USB-serial adapter, which
        the guest reaches as /dev/ttyS1, a link to /dev/ttyUSB0; with
        PULL_AFTER_BLOCK (a block number, from 1) as well, the adapter is
        pulled out as soon as the simulator has taken that block's trailer."""
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        try:
            return self._boot(script, sim_options, run_dir, limit_s, sim_timeout_s, break_escape, usb,
                              pull_after_block)
        finally:
            fcntl.flock(self.lock, fcntl.LOCK_UN)

    def _boot(self, script, sim_options, d, limit_s, sim_timeout_s, break_escape, usb, pull_after_block):
        os.makedirs(d, exist_ok=True)
        b = Boot(d)
        if os.path.islink(self.link):
            os.unlink(self.link)
        # The simulator gives up once nothing came for sim_timeout_s, boot
        # included; the QEMU run is bounded by limit_s.
        argv = [self.sim, "--link", self.link, "--out", b.path("received"), "--log", b.path("wire.log"),
                "--capture", b.path("wire.bin"), "--timeout", str(sim_timeout_s)] + sim_options
        with open(b.path("sim.out"), "wb") as so, open(b.path("sim.err"), "wb") as se:
            sim = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=so, stderr=se,
                                   start_new_session=True)
        qemu = None
        try:
            give_up = time.monotonic() + 5
            while not os.path.islink(self.link):
                if sim.poll() is not None or time.monotonic() > give_up:
                    raise GuestError("isp51-sim put up no link at %s: %s"
                                     % (self.link, b.read("sim.err").decode(errors="replace")))
                time.sleep(0.01)
            # The case goes in as a second archive after the first: the
            # kernel unpacks both, and Malta's boot monitor would cut a long
            # command line at 256 bytes.
            case = cpio_newc([("case.sh", 0o100644, script.encode(), (0, 0))])
            with open(b.path("initrd"), "wb") as f:
                f.write(self.initramfs_bytes + gzip.compress(case, 6, mtime=0)
                        + (self.usb_archive() if usb else b""))
            cmdline = "console=ttyS0 panic=1 quiet"
            monitor = ["-monitor", "none"]
            if pull_after_block is not None:
                if os.path.exists(self.monitor):
                    os.unlink(self.monitor)
                monitor = ["-monitor", "none", "-qmp", "unix:%s,server=on,wait=off" % self.monitor]
            line = "serial,id=s1,path=" + self.link
            if break_escape is not None:
                line += ",mux=on"
            argv = [self.qemu, "-M", "malta", "-cpu", CPU, "-m", "128", "-nodefaults", "-no-reboot",
                    "-display", "none"] + monitor + [
                    "-kernel", self.kernel, "-initrd", b.path("initrd"), "-append", cmdline,
                    "-chardev", "file,id=con,path=" + b.path("console.log"), "-serial", "chardev:con",
                    "-chardev", line]
            if usb:
                # An FT232 on an OHCI controller on the Malta's PCI bus.
                argv += ["-device", "pci-ohci,id=ohci",
                         "-device", "usb-serial,id=%s,bus=ohci.0,chardev=s1" % USB_ADAPTER_ID]
            else:
                argv += ["-serial", "chardev:s1"]
            if break_escape is not None:
                argv += ["-echr", str(break_escape)]
            with open(b.path("qemu.err"), "wb") as qe:
                # A process group of its own, not a session: a session leader
                # would take the pseudo-terminal it opens as its controlling
                # terminal and die of SIGHUP when the simulator exits.
                qemu = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=qe, stderr=qe,
                                        preexec_fn=os.setpgrp)
            started = time.monotonic()
            try:
                if pull_after_block is not None:
                    self._pull_when(b, pull_after_block, qemu, started + limit_s)
                b.qemu_status = qemu.wait(timeout=max(0, started + limit_s - time.monotonic()))
            except subprocess.TimeoutExpired:
                b.hung = True
                os.killpg(qemu.pid, signal.SIGKILL)
                b.qemu_status = qemu.wait()
            b.boot_s = time.monotonic() - started
            # A complete session ends 0.3 s after its last byte; an incomplete
            # one waits for more until stopped.
            try:
                b.sim_status = sim.wait(timeout=2)
            except subprocess.TimeoutExpired:
                sim.send_signal(signal.SIGTERM)
                try:
                    b.sim_status = sim.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(sim.pid, signal.SIGKILL)
                    b.sim_status = sim.wait()
        finally:
            for p in (qemu, sim):
                if p is not None and p.poll() is None:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
        b.parse_console()
        return b

    def _pull_when(self, b, block, qemu, deadline):
        """Pulls the adapter out (device_del in QEMU's monitor) as soon as the
        simulator's log shows the trailer of BLOCK taken. What the monitor
        said goes to monitor.log; pull.log tells when the trailer came (the
        simulator's time) and how long after the host read it the pull went."""
        trailer = re.compile(r"^\s*([\d.]+) rx trailer %d " % block, re.M)
        seen = None
        while not seen:
            if qemu.poll() is not None or time.monotonic() > deadline:
                return
            time.sleep(0.02)
            seen = trailer.search(b.read("wire.log").decode(errors="replace"))
        noticed = time.monotonic()
        said = []
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(10)
                s.connect(self.monitor)
                replies = s.makefile("rb")

                def command(name, **arguments):
                    s.sendall(json.dumps({"execute": name, "arguments": arguments}).encode() + b"\n")
                    # Events may come before the command's own reply.
                    for line in replies:
                        said.append(line.decode(errors="replace"))
                        if b'"return"' in line or b'"error"' in line:
                            return

                said.append(replies.readline().decode(errors="replace"))
                command("qmp_capabilities")
                sent = time.monotonic()
                command("device_del", id=USB_ADAPTER_ID)
        except OSError as e:
            # No pull.log: the case says the adapter was never pulled.
            said.append("the monitor failed: %s\n" % e)
            return
        finally:
            with open(b.path("monitor.log"), "w") as f:
                f.write("".join(said))
        with open(b.path("pull.log"), "w") as f:
            f.write("trailer %d taken at %s s (the simulator's time); device_del sent %.3f s after the host "
                    "read it (it reads the log every 20 ms)\n" % (block, seen.group(1), sent - noticed))


class Boot:
    def __init__(self, d):
        self.dir = d
        self.hung = False
        self.qemu_status = self.sim_status = None
        self.files = {}
        self.complete = False
        self.boot_s = 0.0

    def path(self, leaf):
        return os.path.join(self.dir, leaf)

    def read(self, leaf):
        try:
            with open(self.path(leaf), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def parse_console(self):
        started = False
        for line in self.read("console.log").decode("latin-1").splitlines():
            line = line.rstrip("\r")
            if line == "isp51-board: start":
                started = True
            elif line == "isp51-board: end" and started:
                self.complete = True
            elif started and line.startswith("file "):
                parts = line.split(" ", 2)
                self.files[parts[1]] = base64.b64decode(parts[2]) if len(parts) > 2 else b""

    def text(self, name):
        return self.files.get(name, b"").decode("latin-1")

    def number(self, name):
        try:
            return int(self.files[name])
        except (KeyError, ValueError):
            return None

    def sim_said(self):
        lines = self.read("sim.err").decode(errors="replace").strip().splitlines()
        return lines[-1] if lines else "nothing"
