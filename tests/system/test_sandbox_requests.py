"""Init requests: restarts that keep the state folder, quiet requests, the
upgrade answer, power-down, and malformed requests."""

import pytest


def test_shutdown_request_restarts_with_the_state_folder_kept(sandbox):
    sandbox.run("echo f > /flash0/kept && echo e > /etc/kept && echo t > /tmp/gone"
                " && echo v > /var/gone && ipcmk -Q >/dev/null", check=True)
    assert sandbox.run("ipcs -q | grep -c 0x").stdout.strip() == "2"
    sender = sandbox.run(["/usr/local/bin/initmsg", "shutdown"]).stdout.strip()

    sig = sandbox.wait_journal("signal", sig="SIGUSR1", **{"from": sender})
    req = sandbox.wait_journal("request", name="shutdown", action="0x20", mtype="254", pid=sender)
    assert req.boot == 1 and sig.boot == 1
    sandbox.wait_journal("boot", boot="2", reason="shutdown")
    sandbox.wait_up(after_boot=1)

    r = sandbox.run("cat /flash0/kept /etc/kept; ls /tmp /var", check=True)
    assert r.stdout.split()[:2] == ["f", "e"]
    assert "gone" not in r.stdout
    assert (sandbox.state / "flash0" / "kept").read_text() == "f\n"
    assert (sandbox.state / "etc" / "kept").read_text() == "e\n"
    # Only the queue the new boot's init created: nothing of the previous boot.
    assert sandbox.run("ipcs -q | grep -c 0x").stdout.strip() == "1"
    assert sandbox.find("ready", boot="2", prog="/usr/local/bin/testd")


@pytest.mark.parametrize("action,name", [("restart", "restart"), ("reset", "reset")])
def test_restart_and_reset_boot_again_and_are_told_apart(sandbox, action, name):
    sandbox.run("echo k > /var/tmp/marker && echo t > /tmp/gone && echo v > /var/gone", check=True)
    sandbox.run(["/usr/local/bin/initmsg", action])
    sandbox.wait_journal("stopping", boot="1", reason=name)
    boot = sandbox.wait_journal("boot", boot="2", reason=name)
    sandbox.wait_up(after_boot=1)
    # Only a reset keeps /var/tmp (a marker for the boot after it); the rest starts fresh.
    r = sandbox.run("cat /var/tmp/marker; ls /tmp /var", check=False)
    assert "gone" not in r.stdout
    assert (r.stdout.startswith("k\n")) == (action == "reset"), r.stdout
    assert (boot.get("kept") == "/var/tmp") == (action == "reset")
    assert sandbox.run("stat -c %a /var/tmp", check=True).stdout.strip() == "1777"


def test_a_reset_then_a_restart_leaves_var_tmp_fresh(sandbox):
    sandbox.run("echo k > /var/tmp/marker", check=True)
    sandbox.run(["/usr/local/bin/initmsg", "reset"])
    sandbox.wait_journal("boot", boot="2", reason="reset")
    sandbox.wait_up(after_boot=1)
    assert sandbox.run("cat /var/tmp/marker", check=True).stdout == "k\n"
    sandbox.run(["/usr/local/bin/initmsg", "restart"])
    sandbox.wait_journal("boot", boot="3", reason="restart")
    sandbox.wait_up(after_boot=2)
    assert sandbox.run("test -e /var/tmp/marker").returncode != 0


def test_quiet_request_is_journalled_without_a_signal(sandbox):
    sender = sandbox.run(["/usr/local/bin/initmsg", "--no-signal", "--length", "0", "poweron"],
                         check=True).stdout.strip()
    req = sandbox.wait_journal("request", name="poweron", mtype="255", **{"from": sender})
    assert req["length"] == "0"
    assert not sandbox.find("signal", sig="SIGUSR1")
    assert sandbox.boot == 1


def test_network_and_charging_data_are_decoded(sandbox):
    # {interface name, pid} and the charging flag, sent as the handset sends them.
    sandbox.run(["/usr/bin/python3", "-c", """
import struct, sys, ctypes
libc = ctypes.CDLL(None, use_errno=True)
key = libc.ftok(b"/tmp/initmsgq", 0)
q = libc.msgget(key, 0)
for mtype, action, data in ((255, 0x10, b"tiwlan0".ljust(12, b"\\0") + struct.pack("i", 77)),
                            (255, 0x800, struct.pack("i", 1))):
    msg = struct.pack("lii", mtype, action, len(data)) + data.ljust(32, b"\\0")
    assert libc.msgsnd(q, msg, 40, 0) == 0, ctypes.get_errno()
"""], check=True)
    sandbox.wait_journal("request", name="networkup", ifname="tiwlan0", pid="77", length="16")
    sandbox.wait_journal("request", name="charging-update", flag="1")


def test_upgrading_request_is_answered_with_sigcont(sandbox):
    waiter = sandbox.spawn(["/usr/bin/python3", "-c", """
import os, signal, subprocess
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGCONT])
subprocess.run(["/usr/local/bin/initmsg", "upgrading", str(os.getpid())], check=True, stdout=subprocess.DEVNULL)
info = signal.sigtimedwait([signal.SIGCONT], 10)
print("answered by", info.si_pid if info else "nobody")
"""])
    out, err = waiter.communicate(timeout=20)
    assert out.strip() == "answered by 1", err
    pid = str(waiter.inner_pid())
    sandbox.wait_journal("request", name="upgrading", pid=pid)
    sandbox.wait_journal("answer", to=pid, sig="SIGCONT", result="ok")
    assert sandbox.boot == 1


def test_powerdown_request_stops_the_sandbox(sandbox):
    sandbox.run(["/usr/local/bin/initmsg", "powerdown"])
    assert sandbox.wait_exit() == 0
    sandbox.wait_journal("halt", reason="powerdown")
    sandbox.wait_journal("sandbox", action="stop", cause="init-exit", code="0")


@pytest.mark.parametrize("args,reason", [
    (["--length", "33", "shutdown"], "length"),
    (["--length", "-1", "shutdown"], "length"),
    (["0x1000"], "action"),
    (["0x60"], "action"),
    (["--mtype", "7", "shutdown"], "mtype"),
    (["--size", "39", "shutdown"], "size"),
    (["--size", "48", "shutdown"], "size"),
])
def test_malformed_request_is_journalled_and_ignored(sandbox, args, reason):
    sender = sandbox.run(["/usr/local/bin/initmsg"] + args, check=True).stdout.strip()
    sandbox.wait_journal("bad-request", reason=reason, **{"from": sender})
    # init goes on: the next good request is served in the same boot.
    later = sandbox.run(["/usr/local/bin/initmsg", "--no-signal", "--length", "0", "poweron"],
                        check=True).stdout.strip()
    sandbox.wait_journal("request", name="poweron", **{"from": later})
    assert sandbox.boot == 1
    assert not sandbox.find("stopping")


def test_signalled_request_whose_signal_never_comes_is_still_served(sandbox):
    sender = sandbox.run(["/usr/local/bin/initmsg", "--no-signal", "--mtype", "254", "reset"]).stdout.strip()
    missing = sandbox.wait_journal("signal-missing", waiting="1")
    req = sandbox.wait_journal("request", name="reset", pid=sender, after=missing)
    assert req.boot == 1
    sandbox.wait_up(after_boot=1)
