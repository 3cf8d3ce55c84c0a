"""The WLAN radio model in a device sandbox: airlinkd first in the start list,
a program registered through the WLAN library, driven by airlinkctl."""

import queue
import subprocess
import threading
import time

import pytest

from handset import SandboxError


class Probe:
    """/usr/local/bin/airlinkprobe inside the sandbox: one command per line, every
    callback printed on its own line."""

    def __init__(self, sb, name):
        self.p = sb.spawn(["/usr/local/bin/airlinkprobe", name], stdin=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("ready")
        self.pid = self.p.inner_pid()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, wanted, timeout=10):
        """Returns the lines seen before `wanted` (which is consumed)."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise SandboxError(f"probe never printed {wanted!r}; saw {seen}") from None
            if line is None:
                raise SandboxError(f"probe ended before {wanted!r}; saw {seen}")
            if line == wanted:
                return seen
            seen.append(line)

    def command(self, line):
        # A callback may be printed before the command's own answer.
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.expect("ok")


def ctl(sb, *args):
    r = sb.run(["/usr/local/bin/airlinkctl", *args])
    assert r.returncode == 0, r.stderr
    return r.stdout


@pytest.fixture
def wlan(make_sandbox):
    sb = make_sandbox(["wait /sbin/airlinkd -r"])
    sb.wait_journal("ready", prog="/sbin/airlinkd")
    return sb


def marker(sb, probe):
    """Events reach a process in order: everything sent before the marker
    has been printed once the marker is."""
    ctl(sb, "event", "4", "77")
    return probe.expect("event state=4 reason=77")


def test_a_registered_program_hears_down_up_and_its_admission_answers(wlan):
    assert ctl(wlan, "status") == "wlan=up state=4 admission=grant txpower=16.0 processes=0\n"
    probe = Probe(wlan, "dialcore")
    assert marker(wlan, probe) == []  # nothing at boot
    assert f"proc pid={probe.pid} name=dialcore events=1 admission=1 thread=1" in ctl(wlan, "list")

    assert ctl(wlan, "down") == "notified 1\n"
    assert ctl(wlan, "up") == "notified 1\n"
    assert marker(wlan, probe) == ["event state=-1 reason=0", "event state=4 reason=0"]

    ctl(wlan, "admission", "ignore")
    probe.command("bw 160 80000")
    assert marker(wlan, probe) == []
    ctl(wlan, "admission", "refuse")
    seen = probe.command("bw 160 80000") + marker(wlan, probe)
    assert seen == ["admission refused"]
    ctl(wlan, "admission", "grant")
    seen = probe.command("bw 160 80000") + marker(wlan, probe)
    assert seen == ["admission granted packet=160 bandwidth=80000"]
    requests = ctl(wlan, "requests")
    for answer in ("ignored", "refused", "granted"):
        assert f"name=dialcore packet=160 bandwidth=80000 answer={answer}" in requests


def test_classifiers_and_filters_read_back_until_the_program_is_killed(wlan):
    probe = Probe(wlan, "voxhub")
    probe.command("rx 10.77.0.2 16384 0")
    probe.command("tx 10.77.0.9 20000 0")
    probe.command("mcast 01:00:5E:01:02:03")
    probe.command("active 1")
    who = f"pid={probe.pid} name=voxhub"
    assert f"rx {who} id=0 dst=10.77.0.2:16384 src=0.0.0.0:0 proto=17 priority=6" in ctl(wlan, "classifiers")
    assert f"tx {who} id=0 dst=10.77.0.9:20000 priority=6" in ctl(wlan, "classifiers")
    assert ctl(wlan, "filters") == f"mcast {who} mac=01:00:5E:01:02:03\n"
    assert "active=1" in ctl(wlan, "list")

    wlan.run(["kill", "-KILL", str(probe.pid)], check=True)
    deadline = time.monotonic() + 10
    while ctl(wlan, "list") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert ctl(wlan, "list") == ""
    assert ctl(wlan, "classifiers") == ""
    assert ctl(wlan, "filters") == ""


def test_a_program_that_deinits_is_gone_while_it_still_runs(wlan):
    probe = Probe(wlan, "prefsd")
    assert "name=prefsd" in ctl(wlan, "list")
    probe.command("deinit")
    assert ctl(wlan, "list") == ""
    assert wlan.run(["kill", "-0", str(probe.pid)]).returncode == 0
