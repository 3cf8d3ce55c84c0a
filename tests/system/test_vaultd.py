"""vaultd in a device sandbox: start-up, readiness, pid file, command socket,
request socket, and its orderly exit on SIGINT and SIGTERM."""

import re
import subprocess

import pytest

from handset import build_dir

PASSWD = "Vaultd-Test-14"
START_LIST = ["wait /sbin/airlinkd -r", "wait /sbin/vaultd"]

SEND_CMD = r"""
import socket, sys
cmd, pw, args, size = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3].encode(), int(sys.argv[4])
m = bytes([cmd]) + pw + b"\0"
m = m + bytes(36 - len(m)) + args + b"\0"
m = (m + bytes(size))[:size]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.sendto(m, "/tmp/secCmdSock")
"""

RAND_REQ = r"""
import os, socket, struct
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/tmp/secClnt_systest")
s.settimeout(5)
s.sendto(struct.pack("=B3xIIIi", 17, 1 << 14 | 1, os.getpid(), 5, 32), "/tmp/secSrvrSock")
rep = s.recv(2048)
status, cls, sub = struct.unpack_from("=B3xII", rep, 8)
count = struct.unpack_from("=I", rep, 84)[0]
print(len(rep), status, cls, sub, count)
"""

# Reads a program's exported phrase table as a library loaded into it would:
# by the symbol's address in the running process. Prints the entry count and
# the text of the asked-for id.
PHRASE_LOOKUP = r"""
import os, struct, sys
offset, want = int(sys.argv[1], 16), int(sys.argv[2])
pid = int(open("/var/tmp/sec/vaultd.pid").read().split()[0])
exe = os.readlink(f"/proc/{pid}/exe")
base = next(int(f[0].split("-")[0], 16) for f in map(str.split, open(f"/proc/{pid}/maps"))
            if len(f) >= 6 and f[5] == exe and int(f[2], 16) == 0)
mem = open(f"/proc/{pid}/mem", "rb", buffering=0)
def read(addr, n):
    mem.seek(addr)
    return mem.read(n)
def text(addr):
    out = b""
    while b"\0" not in out:
        out += read(addr + len(out), 64)
    return out.split(b"\0")[0].decode()
entries, addr = [], base + offset
while len(entries) < 5000:
    ptr, ident = struct.unpack("<QI4x", read(addr, 16))
    entries.append((ident, text(ptr)))
    addr += 16
    if entries[-1] == (0, ""):
        break
print(len(entries), repr(dict(entries).get(want)))
"""


def boot(make_sandbox, passwd=PASSWD, args=""):
    sb = make_sandbox(START_LIST[:-1] + [START_LIST[-1] + args], start=False)
    if passwd is not None:
        d = sb.state / "flash0" / "sec"
        d.mkdir(parents=True, exist_ok=True)
        f = d / "cmdPasswd"
        f.write_text(passwd + "\n")
        f.chmod(0o600)
    sb.start()
    ready = sb.wait_journal("ready", prog="/sbin/vaultd")
    sb.wait_journal("signal", sig="SIGCONT", **{"from": ready["pid"]})
    return sb, ready["pid"]


def send_cmd(sb, cmd, passwd, args="", size=164):
    sb.run(["/usr/bin/python3", "-c", SEND_CMD, str(cmd), passwd, args, str(size)], check=True)


def leftovers(sb):
    r = sb.run("for f in /tmp/secCmdSock /tmp/secSrvrSock /var/tmp/sec/vaultd.pid; do "
               "test -e $f && echo $f; done; true", check=True)
    return r.stdout.split()


def test_vaultd_signals_readiness_writes_its_pid_and_lists_its_status(make_sandbox):
    sb, pid = boot(make_sandbox)
    r = sb.run("cat /var/tmp/sec/vaultd.pid; echo; stat -c '%a' /tmp/secCmdSock /tmp/secSrvrSock",
               check=True)
    lines = r.stdout.splitlines()
    assert lines[0] == f"{pid} "
    assert lines[1:] == ["600", "600"]
    send_cmd(sb, 4, PASSWD, "ALL")
    sb.wait_log(r"BEGIN sec info,  modules: ALL")
    sb.wait_log(r"END   sec info,  modules: ALL")
    log = sb.log()
    assert "BEGIN socket table info" in log and "BEGIN sec req table info" in log
    assert "phone has no valid CTL" in log
    assert "TLS proxies" in log and "absent (not built in)" in log
    # A wrong password or size does nothing but log; the password is never logged.
    send_cmd(sb, 4, "Wrong-Passwd14", "ALL")
    sb.wait_log(r"wrong passwd in cmd")
    send_cmd(sb, 4, PASSWD, "ALL", size=163)
    sb.wait_log(r"NULL cmd or wrong cmd size")
    send_cmd(sb, 9, PASSWD, "ALL")
    sb.wait_log(r"invalid cmd, cmd id 9")
    assert PASSWD not in sb.log()


def test_vaultd_carries_the_phrase_catalogue_under_its_exported_name(make_sandbox):
    """A lookup in the running vaultd finds phrase 5853 by the exported name guiPhrases."""
    nm = subprocess.run(["nm", "-D", "--defined-only", str(build_dir() / "stage" / "sbin" / "vaultd")],
                        capture_output=True, text=True, check=True).stdout
    m = re.search(r"^([0-9a-f]+) [DR] guiPhrases$", nm, re.M)
    assert m, "vaultd exports no guiPhrases"
    sb, _ = boot(make_sandbox)
    r = sb.run(["/usr/bin/python3", "-c", PHRASE_LOOKUP, m.group(1), "5853"], check=True)
    assert r.stdout.split(" ", 1) == ["1495", "'Bad MIC on phone'\n"]


def test_vaultd_answers_random_bytes_on_its_request_socket(make_sandbox):
    sb, _ = boot(make_sandbox)
    r = sb.run(["/usr/bin/python3", "-c", RAND_REQ], check=True)
    assert r.stdout.split() == ["344", "0", "0", "0", "32"]
    assert "rand data is not printed" in sb.log()


def test_without_a_password_setting_commands_are_refused(make_sandbox):
    sb, _ = boot(make_sandbox, passwd=None)
    sb.wait_log(r"no cmd passwd file")
    send_cmd(sb, 4, PASSWD, "ALL")
    sb.wait_log(r"no cmd passwd set, cmd id 4 refused")
    assert "BEGIN sec info" not in sb.log()


@pytest.mark.parametrize("sig,name", [("INT", "SIGINT"), ("TERM", "SIGTERM")])
def test_a_stop_signal_ends_vaultd_through_its_exit_handler(make_sandbox, sig, name):
    sb, pid = boot(make_sandbox)
    sb.run(f"kill -{sig} {pid}", check=True)
    sb.wait_journal("exit", prog="/sbin/vaultd", pid=pid, code="0", timeout=15)
    sb.wait_log(rf"terminating on signal {name}")
    assert leftovers(sb) == []


def test_sigusr1_is_logged_and_ignored(make_sandbox):
    sb, pid = boot(make_sandbox)
    sb.run(f"kill -USR1 {pid}", check=True)
    sb.wait_log(r"got SIGUSR1, ignoring")
    assert sb.run(f"kill -0 {pid}").returncode == 0
    assert "/tmp/secCmdSock" in leftovers(sb)


@pytest.mark.parametrize("args,extra", [
    (["-mem_kb", "0"], None),
    (["-mem_kb", "-5"], None),
    (["-mem_kb", "-99999999999"], None),
    (["-mem_kb", "12x"], None),
    (["-mem_kb"], None),
    (["-ciphers", "A" * 128], "cipher-list too long"),
    (["-debug", "XYZ"], None),
    (["-fmtx"], None),
    (["extra"], None),
])
def test_bad_options_print_the_usage_text_and_exit_1(make_sandbox, args, extra):
    sb = make_sandbox(["wait /sbin/airlinkd -r"])
    r = sb.run(["/sbin/vaultd", "-no_sysl"] + args)
    assert r.returncode == 1
    assert "vaultd: Version <1.0>" in r.stdout
    assert "usage: vaultd [options below]" in r.stdout
    assert "       LSC_SIM       : accept 'pseudo' LSC from CAPF" in r.stdout
    if extra:
        assert extra in r.stdout
    assert sb.run("test -e /var/tmp/sec/vaultd.pid").returncode != 0


def test_sighup_reapplies_the_log_mask(make_sandbox):
    sb, pid = boot(make_sandbox)
    sb.run(f"kill -HUP {pid}", check=True)
    sb.wait_log(r"SIGHUP Signal Processing")
    assert sb.run(f"kill -0 {pid}").returncode == 0


@pytest.mark.parametrize("mem_kb,logged", [
    ("2000", "2000"),
    ("1048577", "1048577"),
    ("99999999999", "2147483647"),
])
def test_options_clamp_the_pool_and_test_flags_stay_off(make_sandbox, mem_kb, logged):
    """Any pool size above 0 starts vaultd, a large one clamped to 1024 kB."""
    sb, _ = boot(make_sandbox, args=f" -mem_kb {mem_kb} -test CERT_ANY -debug CE")
    sb.wait_log(rf"specified buf too big \({logged} kb\), setting to 1024 kb")
    sb.wait_log(r"compiled without DEVTEST defined, ignoring test options")
    send_cmd(sb, 4, PASSWD, "G")
    sb.wait_log(r"END   sec info,  modules: G,")
    log = sb.log()
    assert "SSLC-ME pre-alloc : 1024 kB (1048576 bytes)" in log
    assert "test option       : don't allow unverified srvr certs" in log
    assert "debug   o/p on    : cert" in log


def test_list_status_prints_only_the_sections_asked_for(make_sandbox):
    sb, _ = boot(make_sandbox)
    send_cmd(sb, 4, PASSWD, "XYZ")
    sb.wait_log(r"no valid modules in list <XYZ>")
    send_cmd(sb, 4, PASSWD, "CE")
    sb.wait_log(r"END   sec info,  modules: CE,")
    log = sb.log()
    assert " * BEGIN cert info" in log and " * BEGIN CAPF info" in log
    assert "BEGIN general config info" not in log and "BEGIN socket table info" not in log
    send_cmd(sb, 4, PASSWD, "ALL,CE")
    sb.wait_log(r"END   sec info,  modules: ALL,CE,")
    assert " * BEGIN cert info" not in sb.log().split("modules: ALL,CE")[1]
