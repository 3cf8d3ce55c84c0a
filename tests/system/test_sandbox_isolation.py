"""What a program sees inside the sandbox, and what it cannot reach."""

import os
import platform
import shutil
import subprocess
import tempfile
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
    """Erased when created, but for the factory image that partitions 5 and 4 begin with."""
    minimum = {1: 128 << 10, 3: 256 << 10, 7: 256 << 10, 4: 4 << 20, 5: 4 << 20}
    for n in range(1, 8):
        host = sandbox.state / "mtd" / str(n)
        data = host.read_bytes()
        erased_from = 4096 if n in (4, 5) else 0
        assert data[erased_from:] == b"\xff" * (len(data) - erased_from), n
        assert (data[:4] == b"HSIM") == (n in (4, 5)), n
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


# Runs inside the sandbox: each file operation on the paths given, as "<op> <path> <result>"
# lines, the result "ok" or the errno's name.
FILE_OPS = r"""
import errno, os, sys

def create(p):
    os.close(os.open(p + "/new", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))

def write(p):
    fd = os.open(p + "/canary", os.O_WRONLY)
    try:
        os.write(fd, b"changed")
    finally:
        os.close(fd)

def append(p):
    with open(p + "/canary", "ab") as f:
        f.write(b"more")

def truncate(p):
    os.truncate(p + "/canary", 0)

def rename(p):
    os.rename(p + "/canary", p + "/moved")

def unlink(p):
    # The canary, or where a rename that was let through moved it.
    os.unlink(p + "/canary" if os.path.lexists(p + "/canary") else p + "/moved")

def mkdir(p):
    os.mkdir(p + "/made")

def rmdir(p):
    os.rmdir(p + "/empty")

def chmod(p):
    os.chmod(p + "/canary", 0o600)

OPS = [create, write, append, truncate, chmod, mkdir, rmdir, rename, unlink]
if sys.argv[1] == "bind-root":
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    os.makedirs(sys.argv[2], exist_ok=True)
    MS_BIND, MS_REC = 4096, 16384
    if libc.mount(b"/", sys.argv[2].encode(), None, MS_BIND | MS_REC, None) != 0:
        sys.exit("bind / on %s: %s" % (sys.argv[2], os.strerror(ctypes.get_errno())))
    paths = [sys.argv[2] + p for p in sys.argv[3:]]
else:
    paths = sys.argv[2:]
for p in paths:
    for op in OPS:
        try:
            op(p)
            print(op.__name__, p, "ok")
        except OSError as e:
            print(op.__name__, p, errno.errorcode.get(e.errno, str(e.errno)))
"""


def file_ops(sb, paths, bind_root_at=None):
    """{(op, path): result} of FILE_OPS run inside sb; with bind_root_at, through a recursive
    bind of "/" made there inside the sandbox (paths stay those of the plain view)."""
    args = ["bind-root", bind_root_at] if bind_root_at else ["plain"]
    r = sb.run(["/usr/bin/python3", "-c", FILE_OPS, *args, *map(str, paths)], check=True)
    results = {}
    for line in r.stdout.splitlines():
        op, path, result = line.split(" ")
        if bind_root_at:
            path = path[len(bind_root_at):]
        results[(op, path)] = result
    return results


def lay_canary(folder):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "canary").write_bytes(b"host data")
    (folder / "empty").mkdir(exist_ok=True)


def canary_intact(folder):
    return ({p.name for p in folder.iterdir()} - {"mounted"} == {"canary", "empty"}
            and (folder / "canary").read_bytes() == b"host data"
            and (folder / "canary").stat().st_mode & 0o777 == 0o644)


@pytest.fixture(params=["mount_setattr", "remount"])
def guard_way(request, monkeypatch):
    """Both ways devroot makes the host read-only: mount_setattr, and the per-mount remount
    of kernels without it."""
    if request.param == "remount":
        monkeypatch.setenv("DEVROOT_GUARD", "remount")
    else:
        monkeypatch.delenv("DEVROOT_GUARD", raising=False)
    return request.param


# Top-level places the sandbox has of its own; every other top-level folder is the host's.
SANDBOX_TOP = {"proc", "sys", "dev", "run", "tmp", "var", "usr", "etc", "mnt", "lost+found"}


def host_holder(path):
    """The top-level host folder the sandbox shows path through, or /root where path lies in
    one of the sandbox's own places (a checkout under /tmp)."""
    top = Path(path).resolve().parts[1]
    return "/root" if top in SANDBOX_TOP else "/" + top


@pytest.fixture
def host_place(tmp_path):
    """A folder on the host that the sandbox sees at the same path: the test's own temporary
    folder, or a temporary one under /root where that lies in a place of the sandbox's own."""
    if Path(tmp_path).resolve().parts[1] not in SANDBOX_TOP:
        yield tmp_path
        return
    place = Path(tempfile.mkdtemp(prefix=".sandbox-guard-", dir="/root"))
    try:
        yield place
    finally:
        shutil.rmtree(place)


@pytest.fixture
def host_canaries(host_place):
    """Canary folders on the host outside the state folder: one on the test's own file
    system, one on a tmpfs mounted below it (a mount the sandbox gets recursively)."""
    plain = host_place / "host"
    mounted = plain / "mounted"
    lay_canary(plain)
    mounted.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "guard-canary", str(mounted)], check=True)
    try:
        lay_canary(mounted)
        yield [plain, mounted]
    finally:
        subprocess.run(["umount", str(mounted)], check=True)


def test_host_folders_are_read_only_inside_also_through_a_bind_of_root(guard_way, host_canaries,
                                                                         make_sandbox):
    sb = make_sandbox(["wait /usr/local/bin/testd"])
    for view in (None, "/tmp/scratch-root", "/sysroot"):
        results = file_ops(sb, host_canaries, bind_root_at=view)
        assert len(results) == 9 * len(host_canaries), results
        wrong = {k: v for k, v in results.items() if v != "EROFS"}
        assert not wrong, (view, wrong)
        for folder in host_canaries:
            assert canary_intact(folder), (view, folder)
    # The host stays writable outside the sandbox.
    (host_canaries[0] / "canary").write_bytes(b"host data")


def test_every_host_folder_and_mount_below_it_is_read_only(guard_way, make_sandbox):
    """Each host folder seen inside at its own path (the same file system and inode as on the
    host: /work, /opt, /root, ...) is on a read-only mount, and so is every mount below it."""
    sb = make_sandbox(["wait /usr/local/bin/testd"])
    hosts = {}
    for name in os.listdir("/"):
        p = Path("/") / name
        if p.is_dir() and not p.is_symlink():
            st = p.stat()
            hosts[str(p)] = (st.st_dev, st.st_ino)
    script = ("import os, sys\n"
              "for p in sys.argv[1:]:\n"
              "    try:\n"
              "        st = os.lstat(p); ro = os.statvfs(p).f_flag & os.ST_RDONLY\n"
              "        print(p, st.st_dev, st.st_ino, 1 if ro else 0)\n"
              "    except OSError:\n"
              "        pass\n")
    r = sb.run(["/usr/bin/python3", "-c", script, *hosts], check=True)
    seen = {}
    for line in r.stdout.splitlines():
        p, dev, ino, ro = line.split()
        if (int(dev), int(ino)) == hosts[p]:
            seen[p] = ro == "1"
    holder = host_holder(__file__)
    assert holder in seen and ("/opt" in seen or not Path("/opt").is_dir()), seen
    assert all(seen.values()), seen
    mounts = sb.run("cat /proc/self/mountinfo", check=True).stdout.splitlines()
    below = [m.split()[4:6] for m in mounts
             if any(m.split()[4] == h or m.split()[4].startswith(h + "/") for h in seen)]
    assert below and all(opts.split(",")[0] == "ro" for _, opts in below), below


OWN_PLACES = ["/", "/flash0", "/flash1", "/voice", "/sim", "/voice_cfg", "/audio", "/htdocs", "/upgtmp",
              "/vxr", "/etc", "/usr/sbin", "/tmp", "/run", "/var", "/var/tmp", "/usr/tmp", "/dev/shm",
              "/sysroot", "/Wavelink"]


def test_the_sandbox_s_own_places_take_writes(guard_way, make_sandbox):
    sb = make_sandbox(["wait /usr/local/bin/testd"])
    places = [p.rstrip("/") + "/guard-probe" for p in OWN_PLACES]
    lay = " && ".join(f"rm -rf {p} && mkdir -p {p}/empty && printf 'host data' > {p}/canary"
                      for p in places)
    sb.run(lay, check=True)
    for view in (None, "/tmp/scratch-root"):
        results = file_ops(sb, places, bind_root_at=view)
        assert len(results) == 9 * len(places)
        wrong = {k: v for k, v in results.items() if v != "ok"}
        assert not wrong, (view, wrong)
        for layer in ("flash0", "voice", "voice_cfg", "audio", "upgtmp", "vxr", "Wavelink", "etc", "usr/sbin"):
            probe = sb.state / layer / "guard-probe"
            assert sorted(p.name for p in probe.iterdir()) == ["made", "new"], (view, layer)
        sb.run(lay, check=True)
    sb.run("printf XYZ | dd of=/dev/mtd/6 conv=notrunc status=none", check=True)
    assert (sb.state / "mtd" / "6").read_bytes()[:4] == b"XYZ\xff"
