"""An update of /sbin/imageflip cut off part way: killed after each step of the
install, or by a power cut after N flash operations, and then restarted. The
next run names the interrupted load where a journal was left, installs the
load again, and the handset ends on it with the builder's files, history and
both partitions. Where partition 5 is left not whole the next boot is the
recovery image, whose run reinstalls the current load without writing
partition 4 and restarts into the main image."""

import json
import os
import struct
import subprocess
import zlib

from handset import wait_until
from test_imageflip_update import (BOARDCTL, EXTRA, MOSKPROBE, SERVER, handset, imageflip, loadbuild,
                                   sign)
from tftp_site import START_LIST, TFTPD

# The recovery image's start list: the same daemons, then its run of the updater once the TFTP
# channel has the lease, and a restart.
RECOVERY = ["[recovery]", *START_LIST, *EXTRA, TFTPD, "/bin/sh /flash0/recover.sh"]
RECOVER_SH = ("until /usr/local/bin/tftpprobe dhcp | grep -Eq 'result=0 addr=[1-9]'; do sleep 0.2; done\n"
              f"/sbin/imageflip --cont --nogui -t {SERVER}\n"
              "exec /sbin/reboot\n")


def recovering_handset(make_sandbox, make_net, tmp_path):
    site = handset(make_sandbox, make_net, tmp_path, after=RECOVERY)
    (site.sb.state / "flash0" / "recover.sh").write_text(RECOVER_SH)
    return site


def whole_image(data):
    """The image format's own check: magic, length and CRC-32 with its field zero."""
    if data[:4] != b"HSIM" or len(data) < 96:
        return False
    length = struct.unpack(">I", data[88:92])[0]
    if length < 96 or length > len(data):
        return False
    img = bytearray(data[:length])
    crc = struct.unpack(">I", img[92:96])[0]
    img[92:96] = b"\0\0\0\0"
    return zlib.crc32(bytes(img)) == crc


def back_in_main(sb, before, timeout=300):
    """Waits past a recovery boot for the main image to be up; {boot: image} of the boots after
    before."""
    def main_up():
        entries = sb.journal()
        boots = {e.boot: e["image"] for e in entries if e.event == "boot" and e.boot > before}
        ups = {e.boot for e in entries if e.event == "up"}
        last = max(boots) if boots else None
        return last is not None and boots[last] == "main" and last in ups and boots
    return wait_until(main_up, timeout, "the main image up again")


def settled(sb, before, p5_whole, p4_before):
    """After a cut-off update: the recovery image came exactly when partition 5 was not whole,
    left partition 4 as it was and made partition 5 whole. True when it came."""
    boots = back_in_main(sb, before)
    images = [boots[b] for b in sorted(boots)]
    assert images == (["main"] if p5_whole else ["recovery", "main"]), boots
    if not p5_whole:
        rec = min(boots)
        assert sb.find("boot-loader", boot=str(rec), result="recovery", p4="whole"), sb.journal()
        assert (sb.state / "mtd" / "4").read_bytes() == p4_before
        assert whole_image((sb.state / "mtd" / "5").read_bytes())
    return not p5_whole


def image_spec(n, which):
    return {"length": 300000 if which == "velk" else 200000, "seed": n * 10 + (1 if which == "velk" else 2)}


def build_load(root, tmp_path, n):
    """LT-n: a file, a link and both images, signed; returns the two images."""
    name = f"LT-{n}"
    d = root / name
    d.mkdir(mode=0o755)
    os.chmod(d, 0o755)
    core = d / "core.sbn"
    entries = [
        {"type": 8, "name": "/usr/share/loadtest/hello.txt", "text": f"hello {n}\n"},
        {"type": 9, "name": "/bin/loadlink", "target": "/usr/share/loadtest/hello.txt"},
        {"type": 6, "name": "/velk", "image": image_spec(n, "velk")},
        {"type": 5, "name": "/velkr", "image": image_spec(n, "velkr")},
    ]
    loadbuild(json.dumps({"out": str(core), "load_id": f"CORE-{n}", "entries": entries,
                          "sign": sign("core.sbn")}))
    loadbuild(json.dumps({"out": str(d / f"{name}.LOADS"), "sign": sign(f"{name}.LOADS"),
                          "description": {"directives": [["SW_CAP", "VSFIX"]],
                                          "archives": [["core.sbn", core.stat().st_size,
                                                        f"CORE-{n}"]]}}))
    for p in d.iterdir():
        os.chmod(p, 0o644)
    images = []
    for which in ("velk", "velkr"):
        out = tmp_path / f"{name}-{which}.img"
        loadbuild("image", json.dumps(dict(image_spec(n, which), out=str(out))))
        images.append(out.read_bytes())
    return images


def ready(site):
    """A new boot's board knows no battery level yet (the install waits for one), and the
    fetch needs the lease."""
    sb = site.sb
    wait_until(lambda: "TPS_NO_CHGER detected" in sb.run([BOARDCTL, "log"]).stdout, 30,
               "the power chip's first round")
    sb.run([MOSKPROBE, "battery-set", "3"], check=True)
    wait_until(site._leased, 30, "the handset's lease")


def assert_on_load(sb, n, images):
    r = sb.run("cat /bin/loadlink; head -1 /etc/loads.hist", check=True)
    assert r.stdout == f"hello {n}\n[LT-{n}.LOADS]\n"
    for part, img in zip((5, 4), images):
        data = (sb.state / "mtd" / str(part)).read_bytes()
        assert data[:len(img)] == img, part
    assert sb.run(["test", "-e", "/etc/loads.jrnl"]).returncode != 0


def resume(site, n, images):
    """After the restart: a run of the same target ends on it."""
    sb, server = site.sb, site.server
    ready(site)
    left = sb.run(["test", "-e", "/etc/loads.jrnl"]).returncode == 0
    before = sb.boot
    rc, out = imageflip(sb, "-t", server, "-l", f"LT-{n}", "--nogui")
    assert rc == 0, out
    assert ("Previous update to LT-%d.LOADS was interrupted.\n" % n in out) == left, out
    if "Current load(LT-%d.LOADS) is good\n" % n in out:
        # The kill came after the install had ended, before its restart: nothing is redone and
        # no restart follows.
        assert not left, out
        assert_on_load(sb, n, images)
        return left
    sb.wait_journal("boot", boot=str(before + 1), timeout=60)
    sb.wait_up(after_boot=before, timeout=60)
    assert_on_load(sb, n, images)
    return left


# The line after which the run is killed: the request for the upgrade, then the journal's head, an entry of the archive, the
# main image's copy, its end (the seal comes next), the recovery image's copy.
KILL_AFTER = ["Sending INIT_UPGRADING", "Installing core.sbn", "Updating /usr/share/loadtest/hello.txt",
              "Updating /velk\n",
              "progress event 6 type 6 value 100\n", "Updating VELKR"]


def test_an_update_killed_after_each_step_resumes_after_a_restart(make_sandbox, make_net,
                                                                  tmp_path):
    """Killed after each step (two loads in turn, so each run changes everything), the
    handset restarts, the next run reports the interrupted load where a journal was left
    and installs it again: its files, history and both partitions are the builder's."""
    site = recovering_handset(make_sandbox, make_net, tmp_path)
    sb = site.sb
    root = site.root()
    loads = {n: build_load(root, tmp_path, n) for n in (2, 3)}
    site.in_tftpd(root)
    left = []
    for i, line in enumerate(KILL_AFTER):
        n = 2 + i % 2
        ready(site)
        before = sb.boot
        p = sb.spawn(["/sbin/imageflip", "-t", site.server, "-l", f"LT-{n}", "--nogui"],
                     stderr=subprocess.STDOUT)
        pid = p.inner_pid()
        seen = ""
        while line not in seen:
            text = p.stdout.readline()
            assert text, f"ended before {line!r}: {seen}"
            seen += text
        if sb.run(["kill", "-9", str(pid)]).returncode != 0:
            # It ended before the kill came: it restarts the handset itself.
            p.wait(timeout=10)
            sb.wait_up(after_boot=before, timeout=60)
            assert_on_load(sb, n, loads[n])
            continue
        p.wait(timeout=10)
        p5_whole = whole_image((sb.state / "mtd" / "5").read_bytes())
        p4 = (sb.state / "mtd" / "4").read_bytes()
        sb.run(["/usr/local/bin/initmsg", "shutdown"], timeout=30)
        settled(sb, before, p5_whole, p4)
        left.append(resume(site, n, loads[n]))
    # The kills came before the seal at least once. (The output comes in blocks, so a kill
    # lands in the copy of partition 5 only by chance: the power-cut sweep makes sure.)
    assert any(left), left
