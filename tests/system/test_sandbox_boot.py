"""Booting the handset under the sandbox's init from a start list."""

import pytest

from handset import Sandbox, SandboxError


def test_test_daemon_boots_and_its_readiness_is_journalled(sandbox):
    start = sandbox.wait_journal("start", prog="/usr/local/bin/testd")
    sig = sandbox.wait_journal("signal", sig="SIGCONT", **{"from": start["pid"]})
    assert sig["cmd"] == "/usr/local/bin/testd"
    ready = sandbox.wait_journal("ready", prog="/usr/local/bin/testd", pid=start["pid"])
    up = sandbox.wait_journal("up", boot=ready["boot"])
    assert up.boot == 1
    sandbox.wait_log(r"testd\[\d+\]: testd ready")
    r = sandbox.run("echo $$; cat /proc/1/comm", check=True)
    assert r.stdout.split()[1] == "init"


def test_missing_program_and_silent_daemon_are_journalled_and_boot_goes_on(make_sandbox):
    sb = make_sandbox(["wait /sbin/no-such-daemon",
                       "wait=1 /usr/local/bin/testd --no-ready",
                       "bogus /usr/local/bin/testd",
                       "wait /usr/local/bin/testd"])
    sb.wait_journal("missing", prog="/sbin/no-such-daemon", errno="ENOENT")
    sb.wait_journal("not-ready", prog="/usr/local/bin/testd", reason="timeout", seconds="1")
    sb.wait_journal("start-list-error", line="3")
    assert len(sb.find("ready", prog="/usr/local/bin/testd")) == 1
    assert sb.find("up")


def test_respawned_daemon_is_started_again(make_sandbox):
    sb = make_sandbox(["respawn /usr/local/bin/testd --no-ready --exit 3"])
    sb.wait_journal("respawn", prog="/usr/local/bin/testd")
    exits = sb.find("exit", prog="/usr/local/bin/testd", code="3")
    assert exits
    sb.wait_journal("respawn-stopped", prog="/usr/local/bin/testd")


def test_a_sandbox_that_cannot_be_created_fails_the_test(tmp_path):
    # A partition file of the wrong size: devroot refuses the state folder.
    state = tmp_path / "state"
    (state / "mtd").mkdir(parents=True)
    (state / "mtd" / "1").write_bytes(b"\xff" * 100)
    sb = Sandbox(state, ["wait /usr/local/bin/testd"])
    try:
        with pytest.raises(SandboxError, match="partition has"):
            sb.start(timeout=10)
    finally:
        sb.stop()


def test_run_boots_runs_the_command_and_returns_its_status(tmp_path):
    from handset import devroot_path
    import subprocess
    listing = tmp_path / "list"
    listing.write_text("wait /usr/local/bin/testd\n")
    r = subprocess.run([str(devroot_path()), "run", "--state", str(tmp_path / "state"),
                        "--start-list", str(listing), "--",
                        "/bin/sh", "-c", "echo inside $(cat /proc/1/comm); exit 3"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 3, r.stderr
    assert r.stdout == "inside init\n"
    journal = (tmp_path / "state" / "journal").read_text()
    assert "ready boot=1 prog=/usr/local/bin/testd" in journal
    assert "halt boot=1 reason=command code=3" in journal


def test_daemon_that_forks_into_the_background_is_ready_from_its_child(make_sandbox):
    sb = make_sandbox(["wait=5 /usr/local/bin/testd --daemon --delay-ms 200", "wait /usr/local/bin/testd"])
    first = sb.wait_journal("start", prog="/usr/local/bin/testd")
    sb.wait_journal("exit", pid=first["pid"], code="0")
    ready = sb.wait_journal("ready", pid=first["pid"])
    sig = sb.find("signal", sig="SIGCONT")[0]
    assert sig["from"] != first["pid"]
    assert not sb.find("not-ready")
    assert len(sb.find("ready")) == 2 and ready.boot == 1
