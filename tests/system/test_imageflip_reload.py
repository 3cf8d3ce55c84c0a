"""/sbin/imageflip against what is installed already: a load that lists an
installed archive by its load_ID under another name fetches only what is new,
and a byte changed in partition 5 while the handset was off makes the check
name the archive, leave its marker and ask for a reset, after which the next
run reinstalls the load; a description at the server's root is found there
with its archives; with no load named, the target is the loadInformation
setting."""

import json
import os
import struct
import zlib

from tftp_site import stop_capture, tftp_packets
from test_imageflip_interrupted import assert_on_load, build_load, ready
from test_imageflip_update import handset, imageflip, loadbuild, sign
from test_site import prefput


def test_a_reload_skips_an_installed_archive_by_its_load_id(make_sandbox, make_net, tmp_path):
    """After LT-2, a load listing its archive under another name with the same load_ID and
    one new archive requests only its description and the new archive, installs it, and
    leaves the old files and both partitions untouched."""
    site = handset(make_sandbox, make_net, tmp_path)
    sb = site.sb
    root = site.root()
    images = build_load(root, tmp_path, 2)
    d = root / "LT-4"
    d.mkdir(mode=0o755)
    os.chmod(d, 0o755)
    extra = d / "extra.sbn"
    loadbuild(json.dumps({"out": str(extra), "load_id": "EXTRA-4", "sign": sign("extra.sbn"),
                          "entries": [{"type": 8, "name": "/usr/share/loadtest/extra.txt",
                                       "text": "extra 4\n"}]}))
    core_size = (root / "LT-2" / "core.sbn").stat().st_size
    loadbuild(json.dumps({"out": str(d / "LT-4.LOADS"), "sign": sign("LT-4.LOADS"),
                          "description": {"directives": [["SW_CAP", "VSFIX"]],
                                          "archives": [["core-2.sbn", core_size, "CORE-2"],
                                                       ["extra.sbn", extra.stat().st_size,
                                                        "EXTRA-4"]]}}))
    for p in d.iterdir():
        os.chmod(p, 0o644)
    site.in_tftpd(root)
    rc, out = imageflip(sb, "-t", site.server, "-l", "LT-2", "--nogui")
    assert rc == 0, out
    sb.wait_up(after_boot=1, timeout=60)
    ready(site)
    parts = {n: (sb.state / "mtd" / str(n)).stat().st_mtime_ns for n in (4, 5)}

    pcap, cap = site.capture()
    before = sb.boot
    rc, out = imageflip(sb, "-t", site.server, "-l", "LT-4", "--nogui")
    stop_capture(cap)
    assert rc == 0, out
    assert "Archive core-2.sbn is up-to-date. (trust:core.sbn)\n" in out, out
    rrqs = [p["file"] for p in tftp_packets(pcap) if p["opcode"] == 1]
    assert rrqs == ["LT-4/LT-4.LOADS", "LT-4/extra.sbn"], rrqs
    sb.wait_up(after_boot=before, timeout=60)
    r = sb.run("cat /bin/loadlink /usr/share/loadtest/extra.txt; head -1 /etc/loads.hist",
               check=True)
    assert r.stdout == "hello 2\nextra 4\n[LT-4.LOADS]\n"
    assert {n: (sb.state / "mtd" / str(n)).stat().st_mtime_ns for n in (4, 5)} == parts
    for part, img in zip((5, 4), images):
        assert (sb.state / "mtd" / str(part)).read_bytes()[:len(img)] == img, part

    # The run after it finds the reload good and fetches nothing.
    rc, out = imageflip(sb, "-t", site.server, "--cont", "--nogui")
    assert rc == 0 and "Current load(LT-4.LOADS) is good\n" in out, out


def test_a_changed_partition_5_is_found_and_the_load_reinstalled(make_sandbox, make_net,
                                                                 tmp_path):
    """A byte changed in partition 5 while the handset is off: the check names the archive,
    leaves the marker and asks for a reset; after the reset the marker is still there, the
    run reports the recovery, sends no SIGCONT, reinstalls the load and restarts, and the
    partition is the builder's again."""
    site = handset(make_sandbox, make_net, tmp_path)
    sb = site.sb
    root = site.root()
    images = build_load(root, tmp_path, 2)
    site.in_tftpd(root)
    rc, out = imageflip(sb, "-t", site.server, "-l", "LT-2", "--nogui")
    assert rc == 0, out
    sb.wait_up(after_boot=1, timeout=60)
    sb.wait_journal("up", boot="2")
    sb.stop()
    # The image's CRC is put right, so the boot loader still boots it: only the
    # archive's own check can find the change.
    p5 = sb.state / "mtd" / "5"
    data = bytearray(p5.read_bytes())
    data[5000] ^= 0x40
    length = struct.unpack(">I", data[88:92])[0]
    data[92:96] = b"\0\0\0\0"
    data[92:96] = struct.pack(">I", zlib.crc32(bytes(data[:length])))
    p5.write_bytes(bytes(data))
    sb.start(timeout=60)
    assert sb.find("boot", boot=str(sb.boot), image="main")
    ready(site)

    before = sb.boot
    rc, out = imageflip(sb, "-t", site.server, "--cont", "--nogui")
    assert "ARCHIVE core.sbn corrupted" in out, out
    reset = sb.wait_journal("request", boot=str(before), name="reset", timeout=60)
    sb.wait_journal("boot", boot=str(before + 1), reason="reset", kept="/var/tmp", timeout=60)
    sb.wait_up(after_boot=before, timeout=60)
    assert sb.run(["test", "-e", "/var/tmp/imageflip.nocont"]).returncode == 0
    ready(site)
    rc, out = imageflip(sb, "-t", site.server, "--cont", "--nogui")
    assert rc == 0, out
    assert "Non-AOM recovery required\n" in out, out
    assert "Sending SIGCONT signal to init\n" not in out
    sb.wait_up(after_boot=before + 1, timeout=60)
    assert_on_load(sb, 2, images)
    assert reset["cmd"].startswith("/sbin/imageflip")


def test_a_description_at_the_server_root_is_found_and_its_archives_come_from_there(
        make_sandbox, make_net, tmp_path):
    """With no folder for the load on the server, the description is asked for in the load's
    folder, then at the root, and the archive comes from the root too."""
    site = handset(make_sandbox, make_net, tmp_path)
    sb = site.sb
    root = site.root()
    images = build_load(root, tmp_path, 5)
    for p in (root / "LT-5").iterdir():
        p.rename(root / p.name)
    (root / "LT-5").rmdir()
    site.in_tftpd(root)
    pcap, cap = site.capture()
    rc, out = imageflip(sb, "-t", site.server, "-l", "LT-5", "--nogui")
    stop_capture(cap)
    assert rc == 0, out
    rrqs = [p["file"] for p in tftp_packets(pcap) if p["opcode"] == 1]
    assert rrqs == ["LT-5/LT-5.LOADS", "LT-5.LOADS", "core.sbn"], rrqs
    sb.wait_up(after_boot=1, timeout=60)
    assert_on_load(sb, 5, images)


def test_the_target_comes_from_the_load_information_setting(make_sandbox, make_net, tmp_path):
    """With no load named on the command line, the target is the setting's loadInformation,
    normalised; after the install and restart the next run finds it good."""
    site = handset(make_sandbox, make_net, tmp_path)
    sb = site.sb
    root = site.root()
    images = build_load(root, tmp_path, 6)
    site.in_tftpd(root)
    prefput(sb, "-sccp", {"loadInformation": "lt-6"})
    rc, out = imageflip(sb, "-t", site.server, "--nogui")
    assert rc == 0, out
    assert "TARGET_LOAD  : LT-6.LOADS\n" in out, out
    sb.wait_up(after_boot=1, timeout=60)
    assert_on_load(sb, 6, images)
    rc, out = imageflip(sb, "-t", site.server, "--cont", "--nogui")
    assert rc == 0 and "Current load(LT-6.LOADS) is good\n" in out, out
