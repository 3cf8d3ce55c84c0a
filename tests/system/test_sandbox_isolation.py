"""What a program sees inside the sandbox, and what it cannot reach."""

import os
import platform
from pathlib import Path

import pytest

from handset import Sandbox, wait_until

SETTIMEOFDAY = {"x86_64": 164, "aarch64": 170}


def test_settimeofday_fails_with_eperm_inside(sandbox):
    nr = SETTIMEOFDAY[platform.machine()]
    # Null arguments: the call sets nothing even where it is allowed.
    r = sandbox.run(["/usr/bin/python3", "-c",
                     "import ctypes; l = ctypes.CDLL(None, use_errno=True);"
                     f"print(l.syscall({nr}, None, None), ctypes.get_errno())"], check=True)
    assert r.stdout.split() == ["-1", "1"]
    caps = sandbox.run("grep CapBnd /proc/self/status", check=True).stdout.split()[1]
    bits = int(caps, 16)
    assert not bits & (1 << 25)  # CAP_SYS_TIME
    assert not bits & (1 << 16)  # CAP_SYS_MODULE
    assert sandbox.find("up")


def test_partitions_are_two_names_of_one_erased_file(sandbox):
    minimum = {1: 128 << 10, 3: 256 << 10, 7: 256 << 10, 4: 4 << 20, 5: 4 << 20}
    for n in range(1, 8):
        host = sandbox.state / "mtd" / str(n)
        data = host.read_bytes()
        assert data == b"\xff" * len(data), n
        assert len(data) >= minimum.get(n, 1), n
    sandbox.run("printf ABC | dd of=/dev/mtd/3 conv=notrunc status=none", check=True)
    r = sandbox.run("head -c 3 /dev/mtdblock/3; stat -c %s /dev/mtdblock/3 /dev/mtd/3", check=True)
    assert r.stdout.startswith("ABC")
    assert r.stdout[3:].split() == [str(256 << 10)] * 2
    assert (sandbox.state / "mtd" / "3").read_bytes()[:4] == b"ABC\xff"
    sandbox.restart()
    assert sandbox.run("head -c 3 /dev/mtd/3", check=True).stdout == "ABC"


def test_devices_and_private_folders(sandbox):
    r = sandbox.run("ls /dev; echo; cat /proc/mounts", check=True)
    devs, mounts = r.stdout.split("\n\n", 1)
    for n in ("null", "zero", "random", "urandom", "tty", "pts", "ptmx", "log", "mtd", "mtdblock"):
        assert n in devs.split(), n
    tmpfs = {line.split()[1] for line in mounts.splitlines() if line.split()[2] == "tmpfs"}
    for d in ("/run", "/tmp", "/var", "/usr/tmp", "/dev", "/dev/shm"):
        assert d in tmpfs, d
    for d in ("/flash0", "/flash1", "/voice", "/voice_cfg", "/audio"):
        sandbox.run(["test", "-d", d], check=True)
    assert sandbox.run("cat /run/handset-sandbox").returncode == 0
    assert not os.path.exists("/run/handset-sandbox")
    assert sandbox.run("hostname", check=True).stdout.strip() == "handset"
    assert "127.0.1.1\thandset" in sandbox.run("cat /etc/hosts", check=True).stdout
    r = sandbox.run("ip -o link show lo; ip -o link | wc -l", check=True)
    assert "UP" in r.stdout.splitlines()[0] and r.stdout.split()[-1] == "1"


def test_programs_and_etc_are_overlays_that_never_touch_the_host(sandbox):
    """The handset's programs and the test tools appear apart, the test tools read-only, and
    /etc and /usr writes (what a load installs) stay in the state folder."""
    r = sandbox.run("ls -d /sbin/reboot /usr/sbin/reboot /bin/initevent /usr/local/bin/testd"
                    " /usr/local/bin/initmsg && test ! -e /sbin/testd && test ! -e /bin/initmsg"
                    " && echo x > /etc/handset-only && test -x /bin/sh", check=True)
    assert r.returncode == 0
    assert not Path("/usr/local/bin/testd").exists()
    assert not Path("/etc/handset-only").exists()
    assert (sandbox.state / "etc" / "handset-only").read_text() == "x\n"
    assert sandbox.run("echo x > /usr/sbin/installed").returncode == 0
    assert not Path("/usr/sbin/installed").exists()
    assert (sandbox.state / "usr" / "sbin" / "installed").read_text() == "x\n"
    assert sandbox.run("echo x > /usr/local/bin/bad").returncode != 0


def test_log_and_console_lines_reach_the_state_folder(sandbox):
    sandbox.run(["logger", "-t", "probe", "hello from inside"], check=True)
    line = sandbox.wait_log(r"probe: hello from inside")
    assert line.startswith("20")
    sandbox.run("echo BAT=1, offset=2 > /dev/console; echo again > /dev/console", check=True)
    wait_until(lambda: "BAT=1, offset=2\nagain\n" in sandbox.console(), 10, "console lines")


def pid_namespaces(started_before=None):
    """The pid namespaces of running processes; with started_before (clock ticks since
    boot), only of those started before it. A freed namespace's number is given to the
    next one made, maybe by a parallel test, whose processes all start later."""
    found = set()
    for p in Path("/proc").iterdir():
        if p.name.isdigit():
            try:
                ns = os.readlink(p / "ns" / "pid")
                if started_before is not None:
                    stat = (p / "stat").read_text()
                    if int(stat[stat.rindex(")") + 2:].split()[19]) >= started_before:
                        continue
                found.add(ns)
            except (OSError, ValueError, IndexError):
                pass
    return found


def ticks_now():
    return int(float(Path("/proc/uptime").read_text().split()[0]) * os.sysconf("SC_CLK_TCK"))


def test_nothing_is_left_running_after_stop(tmp_path):
    sb = Sandbox(tmp_path / "state", ["wait /usr/local/bin/testd", "respawn /usr/local/bin/testd --no-ready"])
    try:
        sb.start()
        sb.spawn(["sleep", "600"])
        init_pid = sb.init_pid()
        ns = os.readlink(f"/proc/{init_pid}/ns/pid")
        assert ns in pid_namespaces()
        assert ns in pid_namespaces(started_before=ticks_now())
    finally:
        stopping = ticks_now()
        sb.stop()
    assert ns not in pid_namespaces(started_before=stopping)
    assert not (sb.state / "init.pid").exists()


def test_two_sandboxes_cannot_share_a_state_folder(make_sandbox, tmp_path):
    make_sandbox(["wait /usr/local/bin/testd"], name="one")
    second = Sandbox(tmp_path / "one", [])
    try:
        with pytest.raises(Exception, match="in use"):
            second.start(timeout=10)
    finally:
        second.stop()
