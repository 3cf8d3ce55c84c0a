"""prefsd in a device sandbox: the shared record, commits to both flash
partitions, restarts, fall-back to the backup, and misbehaving clients."""

import shutil
import struct

from checksums import crc32_bzip2
from handset import build_dir, wait_until

START = ["wait /sbin/prefsd -t 1"]
PARTITION_SIZE = 256 * 1024
MAGIC = 0x2D464732


def stored_usb_address(path):
    """The USB address (dotted) in a partition's image, or None."""
    data = path.read_bytes()
    magic, crc, length = struct.unpack_from("<III", data, 0)
    if magic != MAGIC or length > 131072 or crc32_bzip2(data[12:12 + length]) != crc:
        return None
    pos = 12
    end = 12 + length
    while pos + 4 <= end:
        t, n = struct.unpack_from("<HH", data, pos)
        if t == 0:
            break
        if t == 300:
            sub = pos + 4
            while sub + 4 <= pos + 4 + n:
                st, sn = struct.unpack_from("<HH", data, sub)
                if st == 0:
                    break
                if st == 302:
                    return ".".join(str(b) for b in data[sub + 4:sub + 8])
                sub += 4 + ((sn + 3) & ~3)
        pos += 4 + ((n + 3) & ~3)
    return None


def partitions(sb):
    return sb.state / "mtd" / "3", sb.state / "mtd" / "7"


def wait_committed(sb, address, timeout=10):
    primary, backup = partitions(sb)
    wait_until(lambda: stored_usb_address(primary) == address
               and stored_usb_address(backup) == address, timeout,
               f"{address} on both partitions")


def ipc_key(sb, letter):
    """ftok("/tmp", letter) as the sandbox sees it."""
    r = sb.run(["/usr/bin/stat", "-c", "%d %i", "/tmp"], check=True)
    dev, ino = (int(x) for x in r.stdout.split())
    return (ord(letter) << 24) | ((dev & 0xFF) << 16) | (ino & 0xFFFF)


def ipcs(sb, kind):
    """{key: (id, size or nsems)} of the sandbox's segments ("-m") or sets ("-s")."""
    r = sb.run(["/usr/bin/ipcs", kind], check=True)
    out = {}
    for line in r.stdout.splitlines():
        words = line.split()
        if words and words[0].startswith("0x"):
            out[int(words[0], 16)] = (int(words[1]), int(words[4]))
    return out


def prefsd_pid(sb):
    r = sb.run("/usr/bin/pgrep -x prefsd", check=True)
    return int(r.stdout.split()[0])


def test_prefsd_creates_the_record_and_its_semaphores_and_signals_init(make_sandbox):
    sb = make_sandbox(START)
    start = sb.wait_journal("ready", prog="/sbin/prefsd")
    assert start
    segments = ipcs(sb, "-m")
    sets = ipcs(sb, "-s")
    assert segments[ipc_key(sb, "y")][1] == 56568
    assert sets[ipc_key(sb, "x")][1] == 16
    sb.wait_log(r"PREFSD\[\d+\]: read_phone_config end")
    # Every daemon's trace slot starts at "error", never masked down to emergencies.
    for slot in (2, 4, 7, 10):
        assert sb.run(["/usr/local/bin/cfgclient", "get-trace", str(slot)], check=True).stdout.strip() == "3"


def test_a_setter_in_another_process_commits_to_both_partitions_and_survives_a_restart(
        make_sandbox):
    sb = make_sandbox(START)
    primary, backup = partitions(sb)
    sb.run(["/usr/local/bin/cfgclient", "set-usb", "10.9.8.7"], check=True)
    wait_committed(sb, "10.9.8.7")
    assert primary.stat().st_size == PARTITION_SIZE
    assert backup.stat().st_size == PARTITION_SIZE
    sb.restart()
    sb.wait_journal("ready", prog="/sbin/prefsd", boot=sb.boot)
    assert sb.run(["/usr/local/bin/cfgclient", "get-usb"], check=True).stdout.strip() == "10.9.8.7"


def test_a_left_over_segment_is_attached_again_and_filled_afresh(make_sandbox):
    sb = make_sandbox(START)
    sb.run(["/usr/local/bin/cfgclient", "set-usb", "10.1.1.1"], check=True)
    wait_committed(sb, "10.1.1.1")
    sb.run(f"kill -KILL {prefsd_pid(sb)}", check=True)
    wait_until(lambda: sb.run("/usr/bin/pgrep -x prefsd").returncode != 0, 10, "prefsd gone")
    before = ipcs(sb, "-m")[ipc_key(sb, "y")][0]
    poked = sb.run(["/usr/local/bin/cfgclient", "poke-usb", "10.6.6.6"], check=True)
    assert int(poked.stdout) == before
    sb.spawn(["/sbin/prefsd", "-t", "100"])
    wait_until(lambda: sb.run(["/usr/local/bin/cfgclient", "get-usb"]).stdout.strip() == "10.1.1.1", 10,
               "the record filled from flash")
    assert ipcs(sb, "-m")[ipc_key(sb, "y")][0] == before


def test_a_corrupted_primary_partition_falls_back_to_the_backup(make_sandbox):
    sb = make_sandbox(START)
    sb.run(["/usr/local/bin/cfgclient", "set-usb", "10.2.2.2"], check=True)
    wait_committed(sb, "10.2.2.2")
    sb.stop()
    primary, _ = partitions(sb)
    with open(primary, "r+b") as f:
        f.write(b"XXXX")
    sb.start()
    sb.wait_journal("ready", prog="/sbin/prefsd", boot=sb.boot)
    sb.wait_log(r"PREFSD\[\d+\]: Configuration magic incorrect")
    assert sb.run(["/usr/local/bin/cfgclient", "get-usb"], check=True).stdout.strip() == "10.2.2.2"


def test_a_process_killed_while_holding_a_semaphore_does_not_block_the_next_commit(
        make_sandbox):
    sb = make_sandbox(START)
    holder = sb.spawn(["/usr/local/bin/cfgclient", "hold-sem", "3", "300"])
    assert holder.stdout.readline().strip() == "holding"
    sb.run(f"kill -KILL {holder.inner_pid()}", check=True)
    sb.run(["/usr/local/bin/cfgclient", "set-usb", "10.3.3.3"], check=True, timeout=10)
    wait_committed(sb, "10.3.3.3")


def test_a_stalled_client_does_not_freeze_other_programs_commits(make_sandbox):
    sb = make_sandbox(START)
    stalled = sb.spawn(["/usr/local/bin/cfgclient", "stall", "300"])
    assert stalled.stdout.readline().strip() == "stalled"
    sb.run(["/usr/local/bin/cfgclient", "set-usb", "10.4.4.4"], check=True, timeout=10)
    wait_committed(sb, "10.4.4.4", timeout=4)
    sb.wait_log(r"PREFSD\[\d+\]: Lost connection from \d+", timeout=15)


def test_exports_stay_in_their_folders_and_round_trip_with_the_pass_phrase(make_sandbox):
    sb = make_sandbox(START, start=False)
    conf = build_dir() / "stage" / "etc" / "product.conf"
    (sb.state / "etc").mkdir(parents=True, exist_ok=True)
    shutil.copy(conf, sb.state / "etc" / "product.conf")
    (sb.state / "etc" / "product.conf").chmod(0o600)
    sb.start()
    for path in ["/etc/exported.cfg", "/var/tmp/../../etc/exported.cfg", "relative.cfg",
                 "/flash0/exported.cfg"]:
        r = sb.run(["/usr/local/bin/cfgclient", "export", path, "secret"])
        assert r.returncode == 1, path
    assert sb.run("test -e /etc/exported.cfg").returncode != 0
    assert not (sb.state / "flash0" / "exported.cfg").exists()

    sb.run(["/usr/local/bin/cfgclient", "set-usb", "10.5.5.5"], check=True)
    wait_committed(sb, "10.5.5.5")
    sb.run(["/usr/local/bin/cfgclient", "export", "/var/tmp/backup.cfg", "secret"], check=True)
    head = sb.run("/usr/bin/head -c 8 /var/tmp/backup.cfg | /usr/bin/od -An -tu4",
                  check=True).stdout.split()
    assert int(head[1]) % 16 == 0 and int(head[1]) > int(head[0])  # an EncFile
    sb.run("cp /var/tmp/backup.cfg /var/tmp/again.cfg", check=True)
    sb.run(["/usr/local/bin/cfgclient", "set-usb", "10.6.6.6"], check=True)
    wait_committed(sb, "10.6.6.6")
    assert sb.run(["/usr/local/bin/cfgclient", "import", "/var/tmp/again.cfg", "wrong"]).returncode == 1
    assert sb.run(["/usr/local/bin/cfgclient", "get-usb"], check=True).stdout.strip() == "10.6.6.6"
    sb.run(["/usr/local/bin/cfgclient", "import", "/var/tmp/backup.cfg", "secret"], check=True)
    assert sb.run(["/usr/local/bin/cfgclient", "get-usb"], check=True).stdout.strip() == "10.5.5.5"
    wait_committed(sb, "10.5.5.5")


def test_stopping_prefsd_removes_its_socket_segment_and_semaphores(make_sandbox):
    sb = make_sandbox(START)
    assert sb.run("test -S /var/prefsd.sd").returncode == 0
    sb.run(f"kill -TERM {prefsd_pid(sb)}", check=True)
    wait_until(lambda: sb.run("/usr/bin/pgrep -x prefsd").returncode != 0, 10, "prefsd gone")
    assert ipc_key(sb, "y") not in ipcs(sb, "-m")
    assert ipc_key(sb, "x") not in ipcs(sb, "-s")
    assert sb.run("test -e /var/prefsd.sd").returncode != 0
    assert sb.run("test -s /voice/validity_time").returncode == 0


def test_prefsd_that_cannot_bind_its_socket_stops_without_announcing_readiness(make_sandbox):
    # A folder where the socket belongs: the old socket cannot be removed, the bind fails.
    sb = make_sandbox(['wait /bin/sh -c "/usr/bin/mkdir /var/prefsd.sd && exec /sbin/prefsd -t 1"'])
    failed = sb.wait_journal("not-ready", reason="exited")
    assert sb.find("exit", pid=failed["pid"], code="1")
    assert not sb.find("ready", pid=failed["pid"])
    assert not sb.find("signal", sig="SIGCONT", **{"from": failed["pid"]})
    sb.wait_log(r"PREFSD\[\d+\]: Error while binding the prefsd server socket")
    assert sb.run("/usr/bin/pgrep -x prefsd").returncode != 0
    # What it created is gone with it, so nobody reads a record nobody serves.
    assert ipc_key(sb, "y") not in ipcs(sb, "-m")
    assert ipc_key(sb, "x") not in ipcs(sb, "-s")
