"""The updater's library in a device sandbox with the board and init: a built
load installed under the "upgrading" handshake, both flash partitions and
the files written, the history sealed and kept over a restart, and the
start-up check under cpulimit."""

import json
import os
import subprocess
import sys
from pathlib import Path

from handset import wait_until

PROBE = "/usr/local/bin/iflprobe"
MOSKPROBE = "/usr/local/bin/moskprobe"
BOARDCTL = "/usr/local/bin/boardctl"
BOARD = "wait /sbin/board gpio3 keypad tps65010"
LOADBUILD = Path(__file__).resolve().parent.parent / "fixtures" / "loadbuild" / "loadbuild.py"
MAIN_IMG = {"length": 300000, "seed": 11}
RECOVERY_IMG = {"length": 200000, "seed": 12}


def loadbuild(*args):
    subprocess.run([sys.executable, str(LOADBUILD), *args], check=True)


def image(path, spec):
    loadbuild("image", json.dumps(dict(spec, out=str(path))))
    return path.read_bytes()


def installed(make_sandbox, tmp_path, deferred=False):
    """A sandbox with the test load installed; returns it and the two images. With deferred,
    two entries wait for the next boot."""
    sb = make_sandbox([BOARD])
    wait_until(lambda: "TPS_NO_CHGER detected" in sb.run([BOARDCTL, "log"], check=True).stdout, 10,
               "the power chip's first round")
    sb.run([MOSKPROBE, "battery-set", "3"], check=True)
    dl = sb.state / "flash0" / "dl"
    dl.mkdir()
    entries = [
        {"type": 8, "name": "/usr/share/loadtest/hello.txt", "text": "hello\n"},
        {"type": 8, "name": "/sbin/loadtool", "text": "#!/bin/sh\necho tool\n", "mode": 0o755},
        {"type": 9, "name": "/bin/loadlink", "target": "/sbin/loadtool"},
        {"type": 10, "name": "/audio/tones"},
        {"type": 8, "name": "/voice_cfg/prompts.txt", "text": "p", "gzip": True},
        {"type": 8, "name": "/htdocs/index.txt", "text": "page"},
        {"type": 6, "name": "/velk", "image": MAIN_IMG},
        {"type": 5, "name": "/velkr", "image": RECOVERY_IMG},
    ]
    if deferred:
        # Staged under /upgtmp, moved into place by nash at the next boot.
        entries += [
            {"type": 8, "name": "/usr/share/loadtest/later.txt", "text": "later\n", "flags": 8,
             "mode": 0o640},
            {"type": 9, "name": "/bin/laterlink", "target": "/usr/share/loadtest/later.txt",
             "flags": 8},
        ]
    loadbuild(json.dumps({"out": str(dl / "core.sbn"), "load_id": "CORE-1", "entries": entries}))
    main = image(tmp_path / "velk.img", MAIN_IMG)
    recovery = image(tmp_path / "velkr.img", RECOVERY_IMG)
    r = sb.run([PROBE, "install", "LOADT-1.0.LOADS", "/flash0/dl", "core.sbn"], timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return sb, main, recovery, r.stdout


def test_a_built_load_is_installed_sealed_and_kept_over_a_restart(make_sandbox, tmp_path):
    sb, main, recovery, out = installed(make_sandbox, tmp_path, deferred=True)
    assert "Sending INIT_UPGRADING\n" in out and "result 0\n" in out
    req = sb.wait_journal("request", name="upgrading")
    sb.wait_journal("answer", to=req["pid"], sig="SIGCONT", result="ok")

    for n, img in ((5, main), (4, recovery)):
        part = (sb.state / "mtd" / str(n)).read_bytes()
        assert part[:len(img)] == img, n
        assert part[len(img):len(img) + 16] == b"\xff" * 16, n
    times = sb.run(["stat", "-c", "%X %Y", "/etc/loads.hist"], check=True).stdout.split()
    assert times[0] == times[1]
    assert sb.run(["test", "-e", "/etc/loads.jrnl"]).returncode != 0

    assert sb.run("test ! -e /usr/share/loadtest/later.txt && test ! -e /bin/laterlink"
                  " && test -x /etc/upgtmp.sh && ls /upgtmp").stdout == "0\n"

    sb.restart(timeout=60)
    assert sb.find("deferred-install", boot="2", result="done", code="0"), sb.journal()
    r = sb.run("cat /bin/laterlink; stat -c %a /usr/share/loadtest/later.txt; ls -A /upgtmp;"
               " test ! -e /etc/upgtmp.sh && echo removed", check=True)
    assert r.stdout == "later\n640\nremoved\n", r.stdout
    r = sb.run("cat /usr/share/loadtest/hello.txt /voice_cfg/prompts.txt /htdocs/index.txt;"
               " /bin/loadlink; test -d /audio/tones && test -L /htdocs/log && head -1 /etc/loads.hist",
               check=True)
    assert r.stdout == "hello\nppagetool\n[LOADT-1.0.LOADS]\n"
    r = sb.run([PROBE, "verify", "0"])
    assert (r.returncode, r.stdout.splitlines()[-1]) == (0, "intact"), r.stdout

    # A byte of the history changed, its times kept: read after the error,
    # and each item still checks out.
    hist = sb.state / "etc" / "loads.hist"
    st = hist.stat()
    text = hist.read_bytes()
    hist.write_bytes(text.replace(b"LOADT", b"LOADU", 1))
    os.utime(hist, ns=(st.st_atime_ns, st.st_mtime_ns))
    r = sb.run([PROBE, "verify", "0"])
    assert "/etc/loads.hist checksum error\n" in r.stdout
    assert r.stdout.splitlines()[-1] == "intact"

    # An installed file changed: the check names it.
    sb.run("echo changed > /voice_cfg/prompts.txt", check=True)
    r = sb.run([PROBE, "verify", "0"])
    assert "ARCHIVE core.sbn corrupted, FILE /voice_cfg/prompts.txt not ok\n" in r.stdout
    assert (r.returncode, r.stdout.splitlines()[-1]) == (1, "damaged")


def cpulimits(sb):
    out = sb.run(["ps", "-eo", "pid=,args="], check=True).stdout
    return [line.split(None, 1)[1] for line in out.splitlines() if "/sbin/cpulimit" in line]


def test_a_limited_check_runs_cpulimit_on_itself_until_it_ends_or_dies(make_sandbox, tmp_path):
    sb, _, _, _ = installed(make_sandbox, tmp_path)
    for killed in (False, True):
        p = sb.spawn([PROBE, "verify", "5", "3000"])
        pid = p.inner_pid()
        want = f"/sbin/cpulimit -p {pid} -l 5 -z"
        wait_until(lambda: want in cpulimits(sb), 30, "cpulimit on the verifier")
        if killed:
            sb.run(["kill", "-9", str(pid)], check=True)
            p.wait(timeout=30)
        else:
            out, _ = p.communicate(timeout=240)
            assert "cpulimit fork success\n" in out and "stop cpulimit\n" in out, out
            assert out.splitlines()[-1] == "intact", out
        wait_until(lambda: not cpulimits(sb), 30, "cpulimit gone")


def test_the_update_leds_blink_both_leds_through_the_power_chip(make_sandbox):
    sb = make_sandbox([BOARD])
    sb.run([PROBE, "leds"], check=True)
    regs = {}
    for line in sb.run([BOARDCTL, "tps", "regs"], check=True).stdout.splitlines():
        _, n, name, value = line.split()
        regs[name] = int(value, 16)
    assert (regs["LED1_ON"], regs["LED1_PER"], regs["LED2_ON"], regs["LED2_PER"]) == (0x80, 0, 0x80, 0), regs
