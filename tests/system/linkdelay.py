"""A delay on a sandbox's link, both ways, without the kernel's netem: the sandbox's end of its
veth pair moves from the network's bridge "br0" to a bridge of its own with tap A; a VDE hub on
A and Debian's wirefilter between the hub and tap B, which sits on br0, hold every frame for the
delay in each direction. Everything runs in the network's namespace.

    def test_x(site_factory, link_delay):
        ...
        link_delay(site.net, site.sb, 25)          # a 50 ms round trip
"""

import itertools
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from handset import wait_until

VDE_SWITCH = "/usr/bin/vde_switch"
WIREFILTER = "/usr/bin/wirefilter"
STOP_WAIT = 10  # s, before SIGKILL

_numbers = itertools.count(1)


def _gone(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, IndexError, ProcessLookupError):
        return True
    return state == "Z"


def _group_gone(pgid):
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        if fields[0] != "Z" and fields[2] == str(pgid):
            return False
    return True


def _stop(pid, group=False):
    """SIGTERM, then SIGKILL after STOP_WAIT s; a process group when group is set."""
    kill = os.killpg if group else os.kill
    gone = (lambda: _group_gone(pid)) if group else (lambda: _gone(pid))
    for sig in (signal.SIGTERM, signal.SIGKILL):
        if gone():
            return
        try:
            kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + STOP_WAIT
        while not gone() and time.monotonic() < deadline:
            time.sleep(0.05)


def _read_pid(path):
    try:
        return int(Path(path).read_text().split()[0])
    except (FileNotFoundError, IndexError, ValueError):
        return None


class LinkDelay:
    """One delayed link; stop() undoes it all and is safe to call twice or after a half start."""

    def __init__(self, net, sb, ms, jitter=0):
        self.net = net
        n = next(_numbers)
        self.tap_a, self.tap_b, self.bridge = f"dla{n}", f"dlb{n}", f"dlbr{n}"
        self.link = None
        self.made = []
        # The switch's socket path must fit in 108 bytes: a short folder of its own.
        self.dir = tempfile.mkdtemp(prefix="dl", dir="/tmp")
        self.switch_pid = None
        self.filter_pgid = None
        try:
            self._start(sb, ms, jitter)
        except BaseException:
            self.stop()
            raise

    def _ip(self, *args):
        r = self.net.run(["ip", *args])
        if r.returncode != 0:
            raise AssertionError(f"ip {' '.join(args)}: {r.stderr}")
        return r.stdout

    def _start(self, sb, ms, jitter):
        out = sb.run(["ip", "-o", "link", "show", "tiwlan0"], check=True).stdout
        m = re.search(r"tiwlan0@if(\d+):", out)
        assert m, out
        index = m.group(1)
        for line in self._ip("-o", "link", "show").splitlines():
            fields = line.split(": ")
            if fields[0] == index:
                self.link = fields[1].split("@")[0]
        assert self.link, f"no link with index {index} in {self.net.netns}"
        for tap in (self.tap_a, self.tap_b):
            self._ip("tuntap", "add", "dev", tap, "mode", "tap")
            self.made.append(tap)
        self._ip("link", "add", self.bridge, "type", "bridge")
        self.made.append(self.bridge)
        self._ip("link", "set", self.tap_a, "master", self.bridge)
        self._ip("link", "set", self.tap_b, "master", "br0")
        for dev in (self.tap_a, self.tap_b, self.bridge):
            self._ip("link", "set", dev, "up")

        sock = os.path.join(self.dir, "sw")
        pidfile = os.path.join(self.dir, "sw.pid")
        with open(os.path.join(self.dir, "sw.log"), "wb") as log:
            r = subprocess.run(["ip", "netns", "exec", self.net.netns, VDE_SWITCH, "--daemon", "--hub", "--tap",
                                self.tap_a, "--sock", sock, "--pidfile", pidfile],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, timeout=30)
        assert r.returncode == 0, self.log("sw.log")
        wait_until(lambda: _read_pid(pidfile) is not None, 10, "the VDE switch's pid file")
        self.switch_pid = _read_pid(pidfile)
        wait_until(lambda: os.path.exists(os.path.join(sock, "ctl")), 10, "the VDE switch's socket")

        delay = f"{ms}+{jitter}" if jitter else f"{ms}"
        group = os.path.join(self.dir, "wf.pgid")
        # wirefilter ends when its standard input closes; "sleep infinity" holds it open. The
        # shell leads a session of its own, so the pipe stops with its process group.
        script = f"echo $$ > {group}; sleep infinity | {WIREFILTER} -v {sock}:tap://{self.tap_b} -d {delay}"
        with open(os.path.join(self.dir, "wf.log"), "wb") as log:
            subprocess.run(["ip", "netns", "exec", self.net.netns, "setsid", "-f", "sh", "-c", script],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, timeout=30, check=True)
        wait_until(lambda: _read_pid(group) is not None, 10, "the wire filter's shell")
        self.filter_pgid = _read_pid(group)
        # A tap has its carrier once a program holds it open.
        wait_until(lambda: all("LOWER_UP" in self._ip("-o", "link", "show", t) for t in (self.tap_a, self.tap_b))
                   or _group_gone(self.filter_pgid), 10, "both taps held by VDE")
        assert not _group_gone(self.filter_pgid), self.log("wf.log")

        self._ip("link", "set", self.link, "master", self.bridge)

    def log(self, name):
        try:
            return Path(self.dir, name).read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.filter_pgid is not None:
            _stop(self.filter_pgid, group=True)
            self.filter_pgid = None
        if self.switch_pid is not None:
            _stop(self.switch_pid)
            self.switch_pid = None
        if self.link is not None:
            # The link is gone with its sandbox, or the network with its namespace: nothing to put back.
            self.net.run(["ip", "link", "set", self.link, "master", "br0"])
            self.link = None
        for dev in reversed(self.made):
            self.net.run(["ip", "link", "del", dev])
        self.made = []
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None


@pytest.fixture
def link_delay(make_net):
    """link_delay(net, sb, ms, jitter=0): sb's link on net delayed by ms (+- jitter) each way,
    undone at the end of the test, before the network closes."""
    made = []

    def make(net, sb, ms, jitter=0):
        d = LinkDelay(net, sb, ms, jitter)
        made.append(d)
        return d

    yield make
    for d in reversed(made):
        d.stop()
