"""The handset's logging in a device sandbox: logwarden starts logkeep (on
/dev/log) and kmsgpump (on the board's printk ring) and restarts them as the
syslog settings change; Debian's rsyslog, in the test network, is the remote
syslog server."""

import re
import struct
import subprocess

from handset import wait_until

START = ["wait /sbin/board", "wait /sbin/logwarden", "wait /sbin/prefsd", "wait /sbin/relayd",
         "/sbin/syslogrc"]
LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{4}) (\S+) (\S+) (.*)$")
NET = "10.77.0"


def pid_of(sb, name):
    r = sb.run(["pidof", "-s", name])
    return int(r.stdout) if r.returncode == 0 and r.stdout.strip() else 0


def wait_message(sb, pattern, timeout=15, path="/var/log/messages"):
    rx = re.compile(pattern)

    def check():
        return next((m for m in sb.messages(path).splitlines() if rx.search(m)), None)
    try:
        return wait_until(check, timeout, f"/{pattern}/ in {path}")
    except Exception as e:
        raise AssertionError(f"{e}\n{path}:\n{sb.messages(path)[-3000:]}\nlog:\n{sb.log()[-2000:]}")


def syslog_block(sb):
    return bytearray.fromhex(sb.run(["/usr/local/bin/cfgclient", "dump", "syslog"],
                                    check=True).stdout.strip())


def set_syslog(sb, destination=None, addr=None, port=None, console=None, files=None):
    """Stores the syslog settings through prefsd, which raises the syslog-settings event."""
    s = syslog_block(sb)
    if files is not None:
        struct.pack_into("<H", s, 132, files)
    if destination is not None:
        struct.pack_into("<H", s, 134, destination)
    if addr is not None:
        s[140:144] = bytes(int(x) for x in addr.split("."))
    if port is not None:
        struct.pack_into("<H", s, 144, port)
    if console is not None:
        struct.pack_into("<H", s, 148, console)
    sb.run(["/usr/local/bin/cfgclient", "load", "syslog", bytes(s).hex()], check=True)


def errors_file(sb):
    return sb.run(["cat", "/etc/preserve/syslog_errors"]).stdout


class Rsyslog:
    """rsyslogd in the test network: UDP on the bridge address, each message's raw text
    a line of its own file, no local socket, everything in the test's folder."""

    def __init__(self, net, folder, addr, port=514):
        folder.mkdir(parents=True, exist_ok=True)
        self.out = folder / "remote.log"
        conf = folder / "rsyslog.conf"
        conf.write_text(
            f'global(workDirectory="{folder}")\n'
            'module(load="imudp")\n'
            f'input(type="imudp" address="{addr}" port="{port}")\n'
            'template(name="raw" type="string" string="%rawmsg%\\n")\n'
            f'if $inputname == "imudp" then action(type="omfile" file="{self.out}" template="raw")\n'
            'stop\n')
        self.err = open(folder / "rsyslogd.err", "wb")
        self.proc = net.run_peer(["rsyslogd", "-n", "-f", str(conf), "-i", str(folder / "pid")],
                                 stdout=self.err, stderr=subprocess.STDOUT)
        wait_until(lambda: self.proc.poll() is not None or
                   f":{port} " in net.run(["ss", "-uln"]).stdout, 10, "rsyslogd to listen")
        assert self.proc.poll() is None, (folder / "rsyslogd.err").read_text()

    def lines(self):
        try:
            return self.out.read_text(errors="replace").splitlines()
        except FileNotFoundError:
            return []


def test_programs_logger_and_the_kernel_reach_the_local_file(make_sandbox):
    sb = make_sandbox(START)
    wait_message(sb, r"syslog\.info logkeep started: BusyBox")
    # Up to now init's collector had /dev/log; its file keeps what it got.
    assert "logkeep started" not in sb.log()

    sb.run(["logger", "-t", "fromlogger", "hello through /dev/log"], check=True)
    line = wait_message(sb, r"fromlogger.*hello through /dev/log")
    m = LINE.match(line)
    assert m, line
    assert m.group(3) == "user.notice"
    # logger's own "Mmm dd hh:mm:ss" stamp was dropped: the message starts with its tag.
    assert m.group(4).startswith("fromlogger"), line

    # The handset's own programs.
    wait_message(sb, r"daemon\.info syslogrc: prefsd and relayd are up")

    # The board's printk: level 3 passes kmsgpump's level 3, level 7 does not.
    sb.run(["/usr/local/bin/boardctl", "printk", "3", "board error line"], check=True)
    sb.run(["/usr/local/bin/boardctl", "printk", "7", "board debug line"], check=True)
    sb.run(["/usr/local/bin/boardctl", "printk", "3", "board second error"], check=True)
    wait_message(sb, r"kern\.err kernel: board error line$")
    wait_message(sb, r"kern\.err kernel: board second error$")
    assert "board debug line" not in sb.messages()
    # kmsgpump's "-c" is the settings' console level (4) plus one.
    assert sb.run(["/usr/local/bin/boardctl", "console"], check=True).stdout.strip() == \
        "console_loglevel 5"

    # Odd datagrams straight to /dev/log: control bytes escaped, an odd priority, NULs.
    script = ("import socket; s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); "
              "s.sendto(b'<5000>odd\\x01pri\\x00<11>second\\x00\\x00' + b'z' * 3000, '/dev/log')")
    sb.run(["/usr/bin/python3", "-c", script], check=True)
    wait_message(sb, r"user\.notice odd\^Apri$")
    wait_message(sb, r"user\.err second$")
    assert pid_of(sb, "logkeep")


def test_settings_changes_restart_the_daemons_and_reach_rsyslog(make_sandbox, make_net, tmp_path):
    net = make_net(addr=f"{NET}.1/24", dhcp=False)
    server = Rsyslog(net, tmp_path / "rsyslog", f"{NET}.1")
    sb = make_sandbox(START, net=net, addr=f"{NET}.2/24")
    wait_message(sb, r"logkeep started")
    wait_until(lambda: sb.find("signal", sig="SIGCONT"), 10, "logwarden's SIGCONT")
    first = pid_of(sb, "logkeep")
    kmsg = pid_of(sb, "kmsgpump")
    mac = sb.run(["cat", "/sys/class/net/tiwlan0/address"], check=True).stdout.strip()
    device = "QDN" + mac.replace(":", "").upper()

    # Local and remote, the port left 0 (514).
    set_syslog(sb, destination=3, addr=f"{NET}.1", port=0)
    wait_until(lambda: pid_of(sb, "logkeep") not in (0, first), 15, "logkeep restarted")
    assert pid_of(sb, "kmsgpump") == kmsg  # its settings did not change
    wait_until(lambda: sb.run(["pgrep", "-f", f"logkeep .*-L -R {NET}.1:514"]).returncode == 0,
               5, "logkeep's new command line")
    before = len(sb.messages().splitlines())
    sb.run(["logger", "-p", "user.notice", "-t", "remote", "to both"], check=True)
    want = f"<13> {device}-remote"
    wait_until(lambda: any(l.startswith(want) and "to both" in l for l in server.lines()), 15,
               f"{want} at rsyslog: {server.lines()[-5:]}")
    wait_message(sb, r"remote.*to both")
    assert len(sb.messages().splitlines()) > before

    # Remote only: nothing more in the local file.
    second = pid_of(sb, "logkeep")
    set_syslog(sb, destination=2)
    wait_until(lambda: pid_of(sb, "logkeep") not in (0, second), 15, "logkeep restarted again")
    wait_until(lambda: any("logkeep started" in l for l in server.lines()[-20:]), 10,
               "the new logkeep at rsyslog")
    local = sb.messages()
    sb.run(["logger", "-t", "remote", "remote only"], check=True)
    wait_until(lambda: any("remote only" in l for l in server.lines()), 15, "remote only at rsyslog")
    assert "remote only" not in sb.messages()
    assert sb.messages().startswith(local)

    # A console level change restarts kmsgpump alone, with "-c" one above.
    third = pid_of(sb, "logkeep")
    set_syslog(sb, console=6)
    wait_until(lambda: pid_of(sb, "kmsgpump") not in (0, kmsg), 15, "kmsgpump restarted")
    wait_until(lambda: sb.run(["/usr/local/bin/boardctl", "console"]).stdout.strip() ==
               "console_loglevel 7", 10, "the console level 7")
    assert pid_of(sb, "logkeep") == third


def test_a_dying_logkeep_is_relaunched_five_times_and_not_a_sixth(make_sandbox):
    sb = make_sandbox(START)
    wait_message(sb, r"logkeep started")
    wait_until(lambda: sb.find("signal", sig="SIGCONT"), 10, "logwarden's SIGCONT")
    seen = {pid_of(sb, "logkeep")}
    for n in range(1, 6):
        old = pid_of(sb, "logkeep")
        sb.run(["kill", "-KILL", str(old)], check=True)
        wait_until(lambda: pid_of(sb, "logkeep") not in (0, old), 20, f"relaunch {n}")
        seen.add(pid_of(sb, "logkeep"))
        wait_until(lambda: errors_file(sb).count("logkeep exited abnormally. Relaunching it") == n,
                   10, f"error-log entry {n}: {errors_file(sb)}")
    assert len(seen) == 6
    sb.run(["kill", "-KILL", str(pid_of(sb, "logkeep"))], check=True)
    wait_until(lambda: pid_of(sb, "logkeep") == 0, 10, "logkeep gone")
    # Logging goes on elsewhere only: no sixth relaunch.
    sb.run(["sleep", "2"])
    assert pid_of(sb, "logkeep") == 0
    assert errors_file(sb).count("logkeep exited abnormally") == 5
    assert pid_of(sb, "logwarden")


def test_preserve_mode_logs_to_flash_and_survives_a_restart(make_sandbox):
    sb = make_sandbox(START)
    wait_message(sb, r"logkeep started")
    wait_until(lambda: sb.find("signal", sig="SIGCONT"), 10, "logwarden's SIGCONT")
    sb.run(["/usr/local/bin/moskprobe", "preserve-syslog", "1"], check=True)
    set_syslog(sb)  # unchanged settings: the event alone makes logwarden read again
    wait_until(lambda: sb.run(["pgrep", "-f", "logkeep .*-O /etc/preserve/messages"]).returncode == 0,
               15, "logkeep on the preserve file")
    sb.run(["logger", "-t", "keep", "kept across a restart"], check=True)
    wait_message(sb, r"keep.*kept across a restart", path="/etc/preserve/messages")
    sb.restart()
    wait_message(sb, r"keep.*kept across a restart", path="/etc/preserve/messages")
    # The new boot logs to /var/log/messages again: the status flag went with the old boot.
    wait_message(sb, r"logkeep started")
