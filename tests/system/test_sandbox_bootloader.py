"""init's boot-loader stand-in: partition 5 whole boots the main image, else partition 4 whole
boots the recovery image (OS mode 1, "/" on /sysroot with the host still read-only below it,
the start list's recovery section), else the handset powers down; a deferred-install script
left in /etc/upgtmp.sh runs through nash at the next boot and is removed."""

import json
import os
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

from handset import SandboxError
# Fixtures: a host folder seen inside, and both ways devroot makes the host read-only.
from test_sandbox_isolation import guard_way, host_place  # noqa: F401

LOADBUILD = Path(__file__).resolve().parent.parent / "fixtures" / "loadbuild" / "loadbuild.py"
PART_SIZE = 8 << 20
MAIN = "wait /usr/local/bin/testd"
RECOVERY = "/bin/sleep 600"
START = [MAIN, "[recovery]", RECOVERY]


def image(tmp_path, length, seed):
    out = tmp_path / f"img-{length}-{seed}"
    subprocess.run([sys.executable, str(LOADBUILD), "image",
                    json.dumps({"out": str(out), "length": length, "seed": seed})], check=True)
    return out.read_bytes()


def partition(tmp_path, state, seed):
    """A partition's content in one of the states the table names."""
    if state == "erased":
        return b"\xff" * PART_SIZE
    img = bytearray(image(tmp_path, 100000, seed))
    if state == "flipped":
        img[50000] ^= 0x04
    elif state == "truncated":
        img = img[:60000]  # the copy stopped: the rest is still erased
    return bytes(img) + b"\xff" * (PART_SIZE - len(img))


def lay_partitions(sb, tmp_path, p5, p4):
    (sb.state / "mtd").mkdir(parents=True, exist_ok=True)
    for n, state in ((5, p5), (4, p4)):
        (sb.state / "mtd" / str(n)).write_bytes(partition(tmp_path, state, n))


def started(sb, boot):
    return {e["prog"] for e in sb.journal() if e.event == "start" and e.boot == boot}


def test_a_new_state_folder_boots_the_factory_image_of_partition_5(make_sandbox):
    """Partitions 5 and 4 begin with the same 4,096-byte image in the image format; the rest
    is erased."""
    sb = make_sandbox(START)
    boot = sb.wait_journal("boot", boot="1")
    assert boot["image"] == "main"
    assert sb.find("boot-loader", boot="1", result="main", p5="whole")
    parts = [(sb.state / "mtd" / str(n)).read_bytes() for n in (5, 4)]
    assert parts[0] == parts[1]
    img = parts[0][:4096]
    assert img[:4] == b"HSIM" and struct.unpack(">I", img[88:92])[0] == 4096
    zeroed = img[:92] + b"\0\0\0\0" + img[96:]
    assert zlib.crc32(zeroed) == struct.unpack(">I", img[92:96])[0]
    assert parts[0][4096:] == b"\xff" * (PART_SIZE - 4096)
    assert started(sb, 1) == {"/usr/local/bin/testd"}
    assert sb.run(["test", "-e", "/run/osmode"]).returncode != 0


# (partition 5, partition 4) -> the image booted ("none": no image, a power-down).
BOOTS = [
    ("whole", "whole", "main"),
    ("whole", "erased", "main"),
    ("erased", "whole", "recovery"),
    ("flipped", "whole", "recovery"),
    ("truncated", "whole", "recovery"),
    ("erased", "erased", "none"),
    ("flipped", "truncated", "none"),
    ("truncated", "flipped", "none"),
]


@pytest.mark.parametrize("p5,p4,booted", BOOTS, ids=[f"{a}-{b}" for a, b, _ in BOOTS])
def test_the_boot_loader_picks_the_image_by_the_partitions(make_sandbox, tmp_path, p5, p4, booted):
    sb = make_sandbox(START, start=False)
    lay_partitions(sb, tmp_path, p5, p4)
    if booted == "none":
        with pytest.raises(SandboxError):
            sb.start()
        assert sb.wait_exit() == 0
        assert sb.find("boot", boot="1", image="none")
        assert sb.find("boot-loader", boot="1", result="no bootable image")
        assert sb.find("halt", boot="1", reason="no bootable image")
        assert not started(sb, 1)
        return
    sb.start()
    assert sb.find("boot", boot="1", image=booted)
    osmode = sb.run(["cat", "/run/osmode"])
    if booted == "main":
        assert started(sb, 1) == {"/usr/local/bin/testd"}
        assert osmode.returncode != 0
        assert sb.run(["mountpoint", "-q", "/sysroot"]).returncode != 0
    else:
        assert started(sb, 1) == {"/bin/sleep"}
        assert osmode.stdout == "1\n"
        same = sb.run("stat -c %d:%i / /sysroot /flash0 /sysroot/flash0", check=True).stdout.split()
        assert same[0] == same[1] and same[2] == same[3], same


def test_the_recovery_root_keeps_the_host_read_only_and_a_written_partition_5_boots_main(
        guard_way, make_sandbox, tmp_path, host_place):
    """Through /sysroot the handset's own folders take writes and a host folder gives EROFS
    with its canary unchanged; once partition 5 is whole again the next boot is the main
    image, without the bind or the OS mode."""
    host = host_place / "host"
    host.mkdir()
    (host / "canary").write_bytes(b"host data")
    sb = make_sandbox(START, start=False)
    lay_partitions(sb, tmp_path, "erased", "whole")
    sb.start()
    assert sb.find("boot", boot="1", image="recovery")
    probe = ("import errno, os, sys\n"
             "for p in sys.argv[1:]:\n"
             "    try:\n"
             "        with open(p, 'w') as f: f.write('x')\n"
             "        print(p, 'ok')\n"
             "    except OSError as e:\n"
             "        print(p, errno.errorcode[e.errno])\n")
    canary = f"/sysroot{host}/canary"
    r = sb.run(["/usr/bin/python3", "-c", probe, canary, f"/sysroot{host}/new", "/sysroot/flash0/own"],
               check=True)
    assert r.stdout.splitlines() == [f"{canary} EROFS", f"/sysroot{host}/new EROFS",
                                     "/sysroot/flash0/own ok"], r.stdout
    assert (host / "canary").read_bytes() == b"host data"
    assert sorted(p.name for p in host.iterdir()) == ["canary"]
    assert (sb.state / "flash0" / "own").read_text() == "x"

    main = image(tmp_path, 100000, 9)
    with open(sb.state / "mtd" / "5", "r+b") as f:
        f.write(main)
    sb.restart()
    assert sb.find("boot", boot="2", image="main")
    assert started(sb, 2) == {"/usr/local/bin/testd"}
    assert sb.run(["test", "-e", "/run/osmode"]).returncode != 0
    assert sb.run(["mountpoint", "-q", "/sysroot"]).returncode != 0
    assert sb.run("ls -A /sysroot", check=True).stdout == ""


def test_a_deferred_script_runs_through_nash_at_the_next_boot_and_is_removed(make_sandbox, host_place):
    """The staged file crosses from the state folder's /upgtmp to the /usr overlay with its
    mode, a link is made through the root's merged-/usr link, /upgtmp is emptied and kept,
    and lines that reach a host folder are refused with the host untouched."""
    host = host_place / "host"
    host.mkdir()
    (host / "canary").write_bytes(b"host data")
    sb = make_sandbox(START)
    (sb.state / "upgtmp" / "0").write_text("deferred\n")
    os.chmod(sb.state / "upgtmp" / "0", 0o750)
    (sb.state / "upgtmp" / "1").write_text("to the host\n")
    lines = [
        "#!/bin/nash --force",
        "mkdir -p /sysroot/usr/share/dtest",
        "rm -rf /sysroot/usr/share/dtest/f",
        "mv -f /sysroot/upgtmp/0 /sysroot/usr/share/dtest/f",
        "mkdir -p /sysroot/bin",
        "rm -rf /sysroot/bin/dtest-link",
        "ln -s /usr/share/dtest/f /sysroot/bin/dtest-link",
        f"rm -rf /sysroot{host}/canary",
        f"rm -rf /sysroot{host}",
        f"mv -f /sysroot/upgtmp/1 /sysroot{host}/new",
        "rm -rf /sysroot/upgtmp",
    ]
    sb.run(["/bin/sh", "-c", 'cat > /etc/upgtmp.sh && chmod 755 /etc/upgtmp.sh'],
           input="\n".join(lines) + "\n", check=True)
    sb.restart(timeout=60)
    done = sb.wait_journal("deferred-install", boot="2", result="done")
    assert done["code"] == "1"  # the host's lines failed
    r = sb.run("cat /bin/dtest-link; stat -c %a /usr/share/dtest/f; readlink /usr/bin/dtest-link;"
               " ls -A /upgtmp; test -d /upgtmp && test ! -e /etc/upgtmp.sh && echo gone", check=True)
    assert r.stdout == "deferred\n750\n/usr/share/dtest/f\ngone\n", r.stdout
    assert (sb.state / "usr" / "share" / "dtest" / "f").read_text() == "deferred\n"
    assert (host / "canary").read_bytes() == b"host data"
    assert sorted(p.name for p in host.iterdir()) == ["canary"]
    console = sb.console()
    for n in (8, 9, 10):
        assert f"nash: line {n}: " in console, console
    assert "Read-only file system" in console, console
    # Nothing is left to run at the boot after.
    sb.restart(timeout=60)
    assert not sb.find("deferred-install", boot="3")
