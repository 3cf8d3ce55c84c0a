"""/sbin/imageflip in a device sandbox on a test network: a signed load served
by Debian's in.tftpd is fetched through the TFTP daemon (tshark reads each
request), verified by seald, installed and followed by a restart; the next run
finds it good, continues init and fetches nothing. A tampered archive is
refused with the history and both partitions untouched."""

import json
import os
import subprocess
import sys
from pathlib import Path

from handset import wait_until
from tftp_site import Site, stop_capture, tftp_packets

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
LOADBUILD = ROOT / "tests" / "fixtures" / "loadbuild" / "loadbuild.py"
KEYS = ROOT / "tests" / "fixtures" / "sealkeys"
SIGNERS = ROOT / "update" / "seald" / "signers"
BOARDCTL = "/usr/local/bin/boardctl"
MOSKPROBE = "/usr/local/bin/moskprobe"
EXTRA = ["wait /sbin/board gpio3 keypad tps65010", "wait /sbin/seald"]
MAIN_IMG = {"length": 300000, "seed": 21}
RECOVERY_IMG = {"length": 200000, "seed": 22}
ENTRIES = [
    {"type": 8, "name": "/usr/share/loadtest/hello.txt", "text": "hello 2\n"},
    {"type": 9, "name": "/bin/loadlink", "target": "/usr/share/loadtest/hello.txt"},
    {"type": 6, "name": "/velk", "image": MAIN_IMG},
    {"type": 5, "name": "/velkr", "image": RECOVERY_IMG},
]


def loadbuild(*args):
    subprocess.run([sys.executable, str(LOADBUILD), *args], check=True)


def sign(name):
    return {"key": str(KEYS / "platform-current.pem"),
            "seal": str(SIGNERS / "platform-current.signer"), "filename": name}


def build_load(folder, tmp_path, tamper=False):
    """LT-2.LOADS and core.sbn, signed, in folder/LT-2; returns the two images."""
    d = folder / "LT-2"
    d.mkdir(mode=0o755, parents=True)
    os.chmod(d, 0o755)
    core = d / "core.sbn"
    loadbuild(json.dumps({"out": str(core), "load_id": "CORE-2", "entries": ENTRIES,
                          "sign": sign("core.sbn")}))
    if tamper:
        data = bytearray(core.read_bytes())
        data[-100] ^= 0x01
        core.write_bytes(bytes(data))
    loadbuild(json.dumps({"out": str(d / "LT-2.LOADS"), "sign": sign("LT-2.LOADS"),
                          "description": {"directives": [["SW_CAP", "VSFIX"]],
                                          "archives": [["core.sbn", core.stat().st_size,
                                                        "CORE-2"]]}}))
    for p in d.iterdir():
        os.chmod(p, 0o644)
    images = []
    for n, spec in (("velk", MAIN_IMG), ("velkr", RECOVERY_IMG)):
        out = tmp_path / f"{n}.img"
        loadbuild("image", json.dumps(dict(spec, out=str(out))))
        images.append(out.read_bytes())
    return images


SERVER = "10.181.0.1"
AT_BOOT = f"wait=600 /sbin/imageflip --cont --syslog --nogui -t {SERVER}"
# The run at boot fetches only once the handset has its lease (the script is
# written into the state folder once the sandbox exists).
LEASE = "wait=60 /bin/sh /flash0/lease.sh"


def handset(make_sandbox, make_net, tmp_path, after=()):
    site = Site(make_sandbox, make_net, tmp_path, "10.181.0", extra=EXTRA, after=after)
    assert site.server == SERVER
    sb = site.sb
    wait_until(lambda: "TPS_NO_CHGER detected" in sb.run([BOARDCTL, "log"], check=True).stdout, 10,
               "the power chip's first round")
    sb.run([MOSKPROBE, "battery-set", "3"], check=True)
    return site


def imageflip(sb, *args, timeout=180):
    r = sb.run(["/sbin/imageflip", *args], timeout=timeout)
    return r.returncode, r.stdout + r.stderr


def test_a_signed_load_is_fetched_verified_installed_and_then_found_good(
        make_sandbox, make_net, tmp_path):
    """Every file of the load is read from the server, the archive is installed into the
    files and both partitions, init restarts the handset, and the next run sends SIGCONT
    after "Current load(%s) is good" without a single read request."""
    site = handset(make_sandbox, make_net, tmp_path)
    sb = site.sb
    root = site.root()
    main, recovery = build_load(root, tmp_path)
    site.in_tftpd(root)
    pcap, cap = site.capture()
    rc, out = imageflip(sb, "-t", site.server, "-l", "lt-2", "--nogui")
    stop_capture(cap)
    assert rc == 0, out
    assert "TARGET_LOAD  : LT-2.LOADS\n" in out
    assert "Load LT-2.LOADS was updated successfully.\n" in out
    rrqs = [p["file"] for p in tftp_packets(pcap) if p["opcode"] == 1]
    assert rrqs == ["LT-2/LT-2.LOADS", "LT-2/core.sbn"], rrqs

    # The platform's restart request is init's "shutdown", which boots again. imageflip exits
    # right after asking, often before init reads its command line: its pid comes from the
    # "upgrading" request it made while installing.
    flip = sb.wait_journal("request", name="upgrading", cmd=lambda c: c.startswith("/sbin/imageflip"))
    sb.wait_journal("request", name="shutdown", pid=flip["pid"])
    sb.wait_journal("boot", boot="2", reason="shutdown", timeout=60)
    sb.wait_up(after_boot=1)
    r = sb.run("cat /bin/loadlink; head -1 /etc/loads.hist", check=True)
    assert r.stdout == "hello 2\n[LT-2.LOADS]\n"
    for n, img in ((5, main), (4, recovery)):
        part = (sb.state / "mtd" / str(n)).read_bytes()
        assert part[:len(img)] == img, n
    assert sb.run(["test", "-e", "/etc/loads.jrnl"]).returncode != 0

    pcap, cap = site.capture("again.pcap")
    rc, out = imageflip(sb, "-t", site.server, "--cont", "--nogui")
    stop_capture(cap)
    assert rc == 0, out
    assert "Current load(LT-2.LOADS) is good\n" in out, out
    assert "Sending SIGCONT signal to init\n" in out
    assert not [p for p in tftp_packets(pcap) if p["opcode"] == 1]
    sb.wait_journal("signal", sig="SIGCONT")


def test_a_tampered_archive_is_refused_with_nothing_changed(make_sandbox, make_net, tmp_path):
    """A flipped byte in the signed archive fails seald's verification: -3, no history, both
    partitions still erased, no restart; a "local:" folder without the load gives -2 and no
    TFTP packet; a second instance is turned away."""
    site = handset(make_sandbox, make_net, tmp_path)
    sb = site.sb
    root = site.root()
    build_load(root, tmp_path, tamper=True)
    site.in_tftpd(root)
    parts = {n: (sb.state / "mtd" / str(n)).read_bytes() for n in (4, 5)}
    rc, out = imageflip(sb, "-t", site.server, "-l", "LT-2", "--nogui")
    assert rc == 256 - 3, out
    assert "Error -3: Load LT-2.LOADS update fail\n" in out
    assert sb.run(["test", "-e", "/etc/loads.hist"]).returncode != 0
    assert sb.run("find /var/fwdnld /var/upgtmp -mindepth 1 2>/dev/null").stdout == ""
    for n, data in parts.items():
        assert (sb.state / "mtd" / str(n)).read_bytes() == data, n
    assert not sb.find("request", name="shutdown")

    pcap, cap = site.capture("local.pcap")
    sb.run("mkdir -p /flash0/up", check=True)
    rc, out = imageflip(sb, "-t", "local:/flash0/up", "-l", "LT-2", "--nogui")
    stop_capture(cap)
    assert rc == 256 - 2, out
    assert not [p for p in tftp_packets(pcap) if p["opcode"] == 1]

    # A first run holds the pid file's lock: a second one is turned away.
    holder = sb.spawn(["/usr/bin/python3", "-c",
                       "import fcntl, os, time\n"
                       "fd = os.open('/var/run/imageflip.pid', os.O_RDWR | os.O_CREAT, 0o600)\n"
                       "fcntl.lockf(fd, fcntl.LOCK_EX)\nprint('locked', flush=True)\ntime.sleep(60)\n"])
    assert holder.stdout.readline().strip() == "locked"
    rc, out = imageflip(sb, "--nogui", "-n")
    assert rc == 255 and "Already running !!!\n" in out, out
    holder.kill()


def test_a_changed_installed_file_resets_with_the_marker_and_the_next_boot_recovers(
        make_sandbox, make_net, tmp_path):
    """With imageflip at boot: the installed load is good and init continues; a byte
    changed in an installed file makes the next boot's check leave the marker and ask for a
    reset; the marker is still there after the reset while /tmp starts
    empty, that run sends no SIGCONT, reinstalls the load and restarts,
    and the boot after it finds the load good and sends SIGCONT."""
    site = handset(make_sandbox, make_net, tmp_path, after=[LEASE, AT_BOOT])
    sb = site.sb
    (sb.state / "flash0" / "lease.sh").write_text(
        "until ip -4 -o addr show tiwlan0 | grep -q inet; do sleep 0.2; done\nkill -CONT 1\n")
    root = site.root()
    build_load(root, tmp_path)
    site.in_tftpd(root)
    sb.wait_journal("exit", boot="1", prog="/sbin/imageflip", code="0", timeout=60)
    rc, out = imageflip(sb, "-t", SERVER, "-l", "lt-2", "--nogui")
    assert rc == 0, out
    sb.wait_journal("boot", boot="2", timeout=60)
    sb.wait_up(after_boot=1, timeout=120)
    first = sb.wait_journal("exit", boot="2", prog="/sbin/imageflip", code="0", timeout=60)
    sent = sb.find("signal", boot="2", sig="SIGCONT", **{"from": first["pid"]})
    assert sent, sb.journal()

    sb.run("printf 'hellO 2\\n' > /usr/share/loadtest/hello.txt && echo t > /tmp/left", check=True)
    sb.run(["/usr/local/bin/initmsg", "shutdown"])
    reset = sb.wait_journal("request", boot="3", name="reset", timeout=120)
    assert reset["cmd"].startswith("/sbin/imageflip")
    # That run continued init before its background check found the change.
    assert sb.find("signal", boot="3", sig="SIGCONT", **{"from": reset["pid"]})
    sb.wait_journal("boot", boot="4", reason="reset", kept="/var/tmp", timeout=60)
    again = sb.wait_journal("start", boot="4", prog="/sbin/imageflip", timeout=60)
    assert sb.run("test -e /var/tmp/imageflip.nocont && test ! -e /tmp/left").returncode == 0
    assert not sb.find("signal", boot="4", sig="SIGCONT", **{"from": again["pid"]})
    # The board of the new boot starts with its battery unknown: the install waits for it.
    wait_until(lambda: "TPS_NO_CHGER detected" in sb.run([BOARDCTL, "log"]).stdout, 30,
               "the power chip's first round")
    sb.run([MOSKPROBE, "battery-set", "3"], check=True)
    sb.wait_journal("request", boot="4", name="shutdown", pid=again["pid"], timeout=150)
    sb.wait_journal("boot", boot="5", timeout=60)
    sb.wait_up(after_boot=4, timeout=120)
    last = sb.wait_journal("exit", boot="5", prog="/sbin/imageflip", code="0", timeout=60)
    assert sb.find("signal", boot="5", sig="SIGCONT", **{"from": last["pid"]})
    assert sb.run("cat /usr/share/loadtest/hello.txt", check=True).stdout == "hello 2\n"
    # The restart after the recovery starts /var/tmp fresh.
    assert sb.run("test -e /var/tmp/imageflip.nocont").returncode != 0
