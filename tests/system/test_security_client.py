"""The security client library in a device sandbox, with its real waits:
requests to vaultd and their results, a request past its limit, and the
trust-list update that goes out although no TFTP daemon is there."""

import re

START_LIST = ["wait /sbin/airlinkd -r", "wait /sbin/vaultd"]

SILENT_SERVER = r"""
import os, socket, time
try:
    os.unlink("/tmp/secSrvrSock")
except FileNotFoundError:
    pass
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/tmp/secSrvrSock")
print("up", flush=True)
time.sleep(30)
"""


FAKE_TFTPD = r"""
import os, socket, struct
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/var/tmp/tftpClientSock")
print("up", flush=True)
req, addr = s.recvfrom(1024)
kind, wait = struct.unpack_from("=II", req, 0)
remote = req[40:295].split(b"\0")[0].decode()
local = req[295:552].split(b"\0")[0].decode()
print(len(req), kind, wait, remote, local, addr, flush=True)
s.sendto(struct.pack("=III", 0, 0, 2) + bytes(540), addr)
"""


def probe(sb, *args, timeout=60):
    r = sb.run(["/usr/local/bin/secreqprobe", *args], timeout=timeout, check=True)
    m = re.search(r"rc=(-?\d+) err=(\d+)/(\d+) <([^>]*)> ms=(\d+)", r.stdout)
    assert m, r.stdout + r.stderr
    return int(m[1]), int(m[2]), int(m[3]), m[4], int(m[5]), r.stdout


def boot(make_sandbox):
    sb = make_sandbox(START_LIST)
    sb.wait_journal("ready", prog="/sbin/vaultd")
    return sb


def test_requests_to_vaultd_give_their_results(make_sandbox):
    sb = boot(make_sandbox)
    # No trust list is installed, so vaultd refuses the authenticated mode.
    rc, cls, sub, desc, _, _ = probe(sb, "setmode", "1")
    assert (rc, cls, sub, desc) == (1, 1, 16, "error in setting sec mode")
    rc, cls, sub, desc, _, _ = probe(sb, "setmode", "3")
    assert (rc, cls, sub, desc) == (1, 1, 1, "invaid mode")
    # Without a trust list a call server is taken as non-secure.
    rc, cls, sub, desc, _, _ = probe(sb, "lookup", "10.1.1.1", "2")
    assert (rc, cls, sub, desc) == (10, 0, 0, "")
    rc, cls, sub, desc, _, _ = probe(sb, "delentity", "6")
    assert (rc, desc) == (1, "bad entity type arg")
    # No TFTP daemon: the download fails, the request still goes out.
    rc, cls, sub, desc, _, out = probe(sb, "ctlupdate")
    assert rc != 0
    assert "req-type" not in out
    # The client's own socket is gone after it closed.
    assert sb.run("test -e /tmp/secClnt_secreqprobe").returncode != 0


def test_a_request_past_its_limit_fails_after_its_budget(make_sandbox):
    sb = boot(make_sandbox)
    sb.run("kill -STOP $(cat /var/tmp/sec/vaultd.pid)", check=True)
    srv = sb.spawn(["/usr/bin/python3", "-c", SILENT_SERVER])
    assert srv.stdout.readline().strip() == "up"
    rc, cls, sub, desc, ms, _ = probe(sb, "raw", "3", "1", "16")
    assert (rc, cls, sub, desc) == (1, 1, 7, "req to vaultd timeout")
    assert ms >= 2900  # (1 + 2) s of real waiting, never earlier
    srv.kill()
    sb.run("kill -CONT $(cat /var/tmp/sec/vaultd.pid)", check=True)


def test_without_vaultd_a_request_finds_no_server(make_sandbox):
    sb = make_sandbox(["wait /sbin/airlinkd -r"])
    rc, cls, sub, desc, ms, _ = probe(sb, "raw", "3", "5", "16")
    assert (rc, cls, sub, desc) == (1, 1, 13, "vaultd not running")
    assert ms >= 1300  # eight looks, 200 ms apart


def test_ctl_update_asks_the_tftp_daemon_for_this_handsets_trust_list(make_sandbox):
    sb = boot(make_sandbox)
    # Without a test network there is no "tiwlan0": the WLAN library's fallback address.
    r = sb.run("cat /sys/class/net/tiwlan0/address")
    mac = r.stdout.strip() if r.returncode == 0 else "02:4d:4b:00:00:01"
    tftpd = sb.spawn(["/usr/bin/python3", "-c", FAKE_TFTPD])
    assert tftpd.stdout.readline().strip() == "up"
    rc, cls, sub, desc, _, out = probe(sb, "ctlupdate")
    got = tftpd.stdout.readline().split()
    assert got[:5] == ["552", "1", "1", "CTLQDN" + mac.replace(":", "").upper() + ".tlv",
                       "/usr/tmp/CTLFile.tlv"]
    assert got[5].startswith("/usr/tmp/")
    # vaultd still got the request after the failed download.
    assert rc != 0 and desc != "vaultd not running"
