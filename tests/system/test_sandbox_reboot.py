"""reboot(2) inside the sandbox, and the reboot stand-ins."""

import pytest


def test_reboot_restart_from_a_daemon_boots_the_handset_again(make_sandbox):
    sb = make_sandbox(["wait /usr/local/bin/testd",
                       "/usr/local/bin/testd --no-ready --delay-ms 300 --reboot restart --once /flash1/rebooted"])
    sb.wait_journal("sandbox", action="reboot", cause="restart")
    sb.wait_up(after_boot=1)
    assert sb.find("boot", boot="2", reason="power-on")
    assert (sb.state / "flash1" / "rebooted").exists()
    assert sb.run("ls /flash1", check=True).stdout == "rebooted\n"
    assert sb.running() and sb.boot == 2


def test_reboot_restart_from_a_command_inside(sandbox):
    sandbox.run("echo kept > /flash1/kept", check=True)
    sandbox.spawn(["/usr/local/bin/testd", "--no-ready", "--reboot", "restart"])
    sandbox.wait_journal("sandbox", action="reboot", cause="restart")
    sandbox.wait_up(after_boot=1)
    assert sandbox.run("cat /flash1/kept", check=True).stdout == "kept\n"


def test_reboot_power_off_from_a_daemon_stops_the_sandbox(sandbox):
    sandbox.spawn(["/usr/local/bin/testd", "--no-ready", "--reboot", "poweroff"])
    assert sandbox.wait_exit() == 0
    sandbox.wait_journal("sandbox", action="stop", cause="power-off-or-halt")
    assert not sandbox.find("sandbox", action="reboot")


@pytest.mark.parametrize("cmd,shown", [
    (["/sbin/reboot"], "/sbin/reboot"),
    (["/usr/sbin/reboot"], "/usr/sbin/reboot"),
    (["sh", "-c", "reboot 0x43397983"], "reboot 0x43397983"),
    (["/sbin/halt"], "/sbin/halt"),
    (["/usr/sbin/poweroff"], "/usr/sbin/poweroff"),
    (["/sbin/shutdown", "-r", "now"], "/sbin/shutdown -r now"),
])
def test_reboot_stand_ins_ask_init_for_a_restart(sandbox, cmd, shown):
    # Inside, these are our stand-ins, not links to the host's service manager.
    sandbox.run("test ! -L /sbin/reboot && ! cmp -s /sbin/reboot /bin/systemctl", check=True)
    sandbox.run("echo kept > /flash1/kept && echo gone > /tmp/gone", check=True)
    daemon = sandbox.wait_journal("start", boot="1", prog="/usr/local/bin/testd")
    p = sandbox.spawn(cmd)
    pid = str(p.inner_pid())
    # The stand-in's pid, or that of its parent when the shell forked it.
    req = sandbox.wait_journal("request", name="shutdown", mtype="254", cmd=shown)
    assert pid in (req["pid"], req["ppid"])
    sig = sandbox.wait_journal("signal", sig="SIGUSR1", **{"from": req["pid"]})
    assert sig.line in [e.line for e in sandbox.journal()][:[e.line for e in sandbox.journal()].index(req.line)]
    sandbox.wait_journal("boot", boot="2", reason="shutdown")
    sandbox.wait_up(after_boot=1)
    sandbox.wait_log(r"\[%s\]: asking init for a restart" % req["pid"])
    # The restart ended every process of the first boot, the stand-in too (before it
    # could give up waiting), and started the start list again.
    assert p.wait(timeout=10) == 128 + 15
    assert sandbox.find("exit", boot="1", prog="/usr/local/bin/testd", pid=daemon["pid"],
                        signal="SIGTERM")
    assert sandbox.find("start", boot="2", prog="/usr/local/bin/testd")
    assert sandbox.boot == 2
    # Flash survives a restart; /tmp starts empty.
    assert sandbox.run("cat /flash1/kept", check=True).stdout == "kept\n"
    assert sandbox.run("test -e /tmp/gone").returncode != 0
