"""The add-on stage of /sbin/imageflip in a device sandbox: a load whose add-on
history is listed and intact makes the run create the marker and send the
launcher stand-in (/sbin/aomlaunch) a SIGHUP without fetching anything; once an
add-on's folder is gone the verification fails, the marker goes and the launcher
is not told again; a damaged add-on is fetched (from the server root when the
load's folder lacks it), installed, and the handset reset. While a new target
is pending the damaged add-on waits, unless "--forceaom" asks for it; in FIPS
mode a damaged add-on disables the device (the FIPS segment's byte 1, a reset)
and nothing is fetched."""

import json
import os

from handset import wait_until
from test_imageflip_update import handset, imageflip, loadbuild, sign
from test_site import prefput
from tftp_site import stop_capture, tftp_packets

ADDON_HIST = "[LT-4.LOADS]\n  AOM.BIN\n\n[AOM.BIN] [AOM-1]\n  FT_DIR  /usr/share/aomdir\n\n"
ENTRIES = [
    {"type": 8, "name": "/etc/addon.hist", "text": ADDON_HIST},
    {"type": 10, "name": "/usr/share/aomdir"},
    {"type": 8, "name": "/usr/share/aomdir/module.txt", "text": "module\n"},
]
MARKER = "/var/tmp/imageflip.aomok"


def build_load(folder):
    d = folder / "LT-4"
    d.mkdir(mode=0o755, parents=True)
    core = d / "core.sbn"
    loadbuild(json.dumps({"out": str(core), "load_id": "CORE-4", "entries": ENTRIES,
                          "sign": sign("core.sbn")}))
    loadbuild(json.dumps({"out": str(d / "LT-4.LOADS"), "sign": sign("LT-4.LOADS"),
                          "description": {"directives": [["SW_CAP", "VSFIX"]],
                                          "archives": [["core.sbn", core.stat().st_size, "CORE-4"]]}}))
    for p in [d, *d.iterdir()]:
        os.chmod(p, 0o755 if p.is_dir() else 0o644)


def sighups(sb):
    return [line for line in sb.console().splitlines() if line.startswith("aomlaunch: SIGHUP")]


def test_verified_add_ons_get_the_marker_and_the_launcher_a_sighup(make_sandbox, make_net, tmp_path):
    site = handset(make_sandbox, make_net, tmp_path, after=["/sbin/aomlaunch"])
    sb = site.sb
    root = site.root()
    build_load(root)
    site.in_tftpd(root)
    rc, out = imageflip(sb, "-t", site.server, "-l", "lt-4", "--nogui")
    assert rc == 0, out
    flip = sb.wait_journal("request", name="upgrading", cmd=lambda c: c.startswith("/sbin/imageflip"))
    sb.wait_journal("request", name="shutdown", pid=flip["pid"])
    sb.wait_journal("boot", boot="2", reason="shutdown", timeout=60)
    sb.wait_up(after_boot=1, timeout=60)
    sb.wait_journal("start", boot="2", prog="/sbin/aomlaunch", timeout=30)
    assert sighups(sb) == []

    pcap, cap = site.capture("aom.pcap")
    rc, out = imageflip(sb, "-t", site.server, "-n", "--nogui")
    stop_capture(cap)
    assert rc == 0, out
    assert "AOM verification success\n" in out, out
    assert not [p for p in tftp_packets(pcap) if p["opcode"] == 1]
    r = sb.run(["stat", "-c", "%a", MARKER], check=True)
    assert r.stdout.strip() == "600"
    wait_until(lambda: len(sighups(sb)) == 1, 20, "the launcher's SIGHUP")

    # The add-on's folder gone: the verification fails and the decision skips
    # the update ("-n"); the marker goes and nobody is told.
    sb.run("rm -rf /usr/share/aomdir", check=True)
    rc, out = imageflip(sb, "-t", site.server, "-n", "--nogui")
    assert "AOM verification fail\n" in out, out
    assert "Skip AOM update: no update requested\n" in out, out
    assert sb.run(["test", "-e", MARKER]).returncode != 0
    assert len(sighups(sb)) == 1


def test_a_damaged_add_on_is_fetched_from_the_root_installed_and_the_handset_reset(
        make_sandbox, make_net, tmp_path):
    site = handset(make_sandbox, make_net, tmp_path)
    sb = site.sb
    root = site.root()
    build_load(root)
    # Not in the load's folder: the fetch falls back to the server root.
    loadbuild(json.dumps({"out": str(root / "AOM.SBN"), "load_id": "AOM-1", "sign": sign("AOM.SBN"),
                          "entries": [{"type": 10, "name": "/usr/share/aomdir"}]}))
    os.chmod(root / "AOM.SBN", 0o644)
    site.in_tftpd(root)
    rc, out = imageflip(sb, "-t", site.server, "-l", "lt-4", "--nogui")
    assert rc == 0, out
    sb.wait_journal("boot", boot="2", reason="shutdown", timeout=60)
    sb.wait_up(after_boot=1, timeout=60)

    sb.run("rm -rf /usr/share/aomdir", check=True)
    pcap, cap = site.capture("aom.pcap")
    # The reset ends the run while it waits for it.
    imageflip(sb, "-t", site.server, "--nogui")
    reset = sb.wait_journal("request", boot="2", name="reset", timeout=60)
    assert reset["cmd"].startswith("/sbin/imageflip")
    sb.wait_journal("boot", boot="3", reason="reset", timeout=60)
    sb.wait_up(after_boot=2, timeout=60)
    stop_capture(cap)
    rrqs = [p["file"] for p in tftp_packets(pcap) if p["opcode"] == 1]
    assert rrqs == ["LT-4/AOM.SBN", "AOM.SBN"], rrqs
    sb.run(["test", "-d", "/usr/share/aomdir"], check=True)
    assert sb.run("head -1 /etc/loads.hist", check=True).stdout == "[LT-4.LOADS]\n"


def installed_with_a_damaged_add_on(make_sandbox, make_net, tmp_path):
    """LT-4 installed from the server and booted; the add-on's folder then removed, and the
    add-on's archive on the server's root only."""
    site = handset(make_sandbox, make_net, tmp_path)
    sb = site.sb
    root = site.root()
    build_load(root)
    loadbuild(json.dumps({"out": str(root / "AOM.SBN"), "load_id": "AOM-1", "sign": sign("AOM.SBN"),
                          "entries": [{"type": 10, "name": "/usr/share/aomdir"}]}))
    os.chmod(root / "AOM.SBN", 0o644)
    site.in_tftpd(root)
    rc, out = imageflip(sb, "-t", site.server, "-l", "lt-4", "--nogui")
    assert rc == 0, out
    sb.wait_journal("boot", boot="2", reason="shutdown", timeout=60)
    sb.wait_up(after_boot=1, timeout=60)
    sb.run("rm -rf /usr/share/aomdir", check=True)
    return site


def rrqs_of(pcap):
    return [p["file"] for p in tftp_packets(pcap) if p["opcode"] == 1]


def test_a_pending_target_holds_the_add_on_back_unless_forced(make_sandbox, make_net, tmp_path):
    site = installed_with_a_damaged_add_on(make_sandbox, make_net, tmp_path)
    sb = site.sb
    # LT-5 is named but not on the server: the add-on waits for it and its fetch fails.
    pcap, cap = site.capture("pending.pcap")
    rc, out = imageflip(sb, "-t", site.server, "-l", "lt-5", "--nogui")
    stop_capture(cap)
    assert rc != 0, out
    assert "Skip AOM update: non-aom target != current\n" in out, out
    assert [f for f in rrqs_of(pcap) if "AOM" in f] == [], rrqs_of(pcap)
    assert not sb.find("request", name="reset")

    # Forced, the add-on is updated first; its reset ends the run before the new target.
    pcap, cap = site.capture("forced.pcap")
    imageflip(sb, "-t", site.server, "-l", "lt-5", "--forceaom", "--nogui")
    reset = sb.wait_journal("request", boot="2", name="reset", timeout=60)
    assert reset["cmd"].startswith("/sbin/imageflip")
    sb.wait_journal("boot", boot="3", reason="reset", timeout=60)
    sb.wait_up(after_boot=2, timeout=60)
    stop_capture(cap)
    assert rrqs_of(pcap) == ["LT-4/AOM.SBN", "AOM.SBN"], rrqs_of(pcap)
    sb.run(["test", "-d", "/usr/share/aomdir"], check=True)
    assert sb.run("head -1 /etc/loads.hist", check=True).stdout == "[LT-4.LOADS]\n"


# A watcher of the FIPS status segment imageflip writes (System V, key ftok("/tmp", 'k'),
# 4 bytes, 0600): it makes the segment as imageflip would, attaches, and records each new
# value of the first byte in /flash0/fips.seen (the state folder, which the reset keeps; the
# reset clears the segment as it clears the handset's memory). The record is replaced whole,
# and the stop only ends the loop, so the reset's SIGTERM or SIGKILL never leaves it cut.
FIPS_WATCH = ("import ctypes, os, signal, time\n"
              "libc = ctypes.CDLL(None, use_errno=True)\n"
              "libc.shmat.restype = ctypes.c_void_p\n"
              "sid = libc.shmget(libc.ftok(b'/tmp', ord('k')), 4, 0o1600)\n"
              "byte = ctypes.c_uint8.from_address(libc.shmat(sid, None, 0))\n"
              "seen = []\n"
              "stop = []\n"
              "def note():\n"
              "    if not seen or seen[-1] != byte.value:\n"
              "        seen.append(byte.value)\n"
              "        with open('/flash0/fips.seen.new', 'w') as f:\n"
              "            f.write(' '.join(map(str, seen)))\n"
              "            f.flush()\n"
              "            os.fsync(f.fileno())\n"
              "        os.replace('/flash0/fips.seen.new', '/flash0/fips.seen')\n"
              "signal.signal(signal.SIGTERM, lambda *a: stop.append(1))\n"
              "note()\n"
              "print('watching', flush=True)\n"
              "while not stop:\n"
              "    note()\n"
              "    time.sleep(0.001)\n"
              "note()\n")


def test_in_fips_mode_a_damaged_add_on_disables_the_device(make_sandbox, make_net, tmp_path):
    site = installed_with_a_damaged_add_on(make_sandbox, make_net, tmp_path)
    sb = site.sb
    prefput(sb, "-security", {"fipsMode": "1"})
    watch = sb.spawn(["/usr/bin/python3", "-c", FIPS_WATCH])
    assert watch.stdout.readline().strip() == "watching"
    pcap, cap = site.capture("fips.pcap")
    # The reset ends the run while it waits for it.
    imageflip(sb, "-t", site.server, "--nogui", "--syslog")
    reset = sb.wait_journal("request", boot="2", name="reset", timeout=60)
    assert reset["cmd"].startswith("/sbin/imageflip")
    sb.wait_journal("boot", boot="3", reason="reset", timeout=60)
    sb.wait_up(after_boot=2, timeout=60)
    stop_capture(cap)
    assert "FIPS 140-2 Mode, disabling the device." in sb.log()
    assert rrqs_of(pcap) == [], rrqs_of(pcap)
    assert sb.run(["test", "-e", "/usr/share/aomdir"]).returncode != 0
    assert (sb.state / "flash0" / "fips.seen").read_text() == "0 1"
