"""The media server's frame in a sandbox beside the board, the radio model,
prefsd, relayd and the stand-in GUI: its start-up and readiness, its status
file and queues, audio events posted by voxprobe (LED, statistics report,
mute, ring names), a log-mask change, its signals and exits, and dialcore's
events under its client name."""

import re
import struct

from handset import wait_until

BOARD = "wait /sbin/board gpio3 tps65010 dspchan"
BASE = ["wait /sbin/airlinkd -r", "wait /sbin/prefsd", "wait /sbin/relayd", "wait /sbin/gui -r"]
VOXHUB = "wait /sbin/voxhub"
PROBE = "/usr/local/bin/voxprobe"
BOARDCTL = "/usr/local/bin/boardctl"
RELAYDPROBE = "/usr/local/bin/relaydprobe"
AUDIO_SLOT = "10"  # the media server's trace slot (byte 22 of the syslog settings)
LED2_ON, LED2_PER = 10, 11


def voxhub_sandbox(make_sandbox, board=BOARD, start=True, name="handset"):
    return make_sandbox([board] + BASE + [VOXHUB], start=start, name=name)


def voxhub_pid(sb):
    return int(sb.wait_journal("start", prog="/sbin/voxhub")["pid"])


def probe(sb, *args, check=True):
    return sb.run([PROBE, *map(str, args)], check=check)


def regs(sb):
    out = sb.run([BOARDCTL, "tps", "regs"], check=True).stdout
    return {int(n): int(v, 16) for _, n, _, v in (line.split() for line in out.splitlines())}


def queue_mode(sb, path, letter):
    """The mode of the System V queue whose key is ftok(path, letter)."""
    dev, ino = sb.run(["stat", "-c", "%d %i", path], check=True).stdout.split()
    key = (letter << 24) | ((int(dev) & 0xFF) << 16) | (int(ino) & 0xFFFF)
    for line in sb.run(["cat", "/proc/sysvipc/msg"], check=True).stdout.splitlines()[1:]:
        f = line.split()
        if int(f[0]) & 0xFFFFFFFF == key:
            return int(f[2], 8) & 0o777
    return None


def gui_log(sb):
    return sb.run(["cat", "/var/tmp/gui.log"]).stdout


def count(sb, pattern):
    return len(re.findall(pattern, sb.log()))


def test_voxhub_starts_serves_events_and_leaves_on_sigterm(make_sandbox):
    sb = voxhub_sandbox(make_sandbox)
    pid = voxhub_pid(sb)
    sb.wait_journal("signal", sig="SIGCONT", **{"from": str(pid)})
    sb.run([RELAYDPROBE, "trace", AUDIO_SLOT, "7"], check=True)
    sb.wait_log(r"log levels 0\.\.7")

    # The first command that needs the DSP boots it on the board.
    def dsp_status():
        return [int(w) for w in sb.run(["od", "-An", "-tu4", "/var/run/FileDspstart"], check=True).stdout.split()]
    wait_until(lambda: dsp_status() == [pid, 1], 20, "the DSP booted")
    assert queue_mode(sb, "/var/tmp/audioEventQ", 0) == 0o600
    assert queue_mode(sb, "/var/tmp/audioToneEventQ", 0) == 0o600
    assert queue_mode(sb, "/tmp/mqMT", ord("m")) == 0o600

    # LED owner 1 blinking green: LED 2 gets pattern {1, 10, 20}.
    probe(sb, "event", 255, 1, 2, 1, 0)
    wait_until(lambda: (regs(sb)[LED2_ON], regs(sb)[LED2_PER]) == (0x0A, 0x94), 10, "LED 2 blinking")

    # The report of channel 9 asked with 5000 bytes: 320 zero bytes of type 92.
    out = probe(sb, "-r", "event", 92, 5000, 0, 0, 9).stdout.split()
    assert out[:3] == ["reply", "92", "320"]
    assert out[3] == "00" * 320

    # Mute from another program reaches the GUI as kind 65.
    probe(sb, "-c", 1, "event", 22, 1)
    wait_until(lambda: "XMLMSG kind=65\n" in gui_log(sb), 10, "the audio status at the GUI")

    # A ring name that climbs out of the ring folder makes nothing.
    before = sb.run("ls -A /audio /etc", check=True).stdout
    probe(sb, "text", 17, "01", "../etc/passwd")
    sb.wait_log(r"ring file name \.\./etc/passwd refused")
    assert sb.run("ls -A /audio /etc", check=True).stdout == before

    # A malformed event is dropped and the daemon goes on.
    probe(sb, "event", 53, 1)
    sb.run(["sh", "-c", f"head -c 1996 /dev/zero | tr '\\0' x > /tmp/long && {PROBE} file 17 /tmp/long"],
           check=True)
    sb.wait_log(r"audio event 17: its text has no end: dropped")
    probe(sb, "mtq", 2, 1)
    sb.wait_log(r"internal event of 4 bytes is malformed: dropped")
    probe(sb, "mtq-text", 0x8618, "hello")
    sb.wait_log(r"internal event 34328: hello")
    # DSPX requests: a short one, and a command the DSP is not given, are refused.
    probe(sb, "mtq", 3, 1, 2)
    sb.wait_log(r"DSPX - short request of 8 bytes")
    probe(sb, "mtq", 3, 0x00070101, 0x8124, 0, 0, 0)
    sb.wait_log(r"DSPX - command 8124 is not passed to the DSP")

    # The log mask follows the syslog settings: receive lines are at debug level.
    sb.run([RELAYDPROBE, "trace", AUDIO_SLOT, "6"], check=True)
    sb.wait_log(r"log levels 0\.\.6")
    probe(sb, "event", 110, 1)
    sb.run([RELAYDPROBE, "trace", AUDIO_SLOT, "7"], check=True)
    wait_until(lambda: count(sb, r"log levels 0\.\.7") == 2, 10, "the second change")
    probe(sb, "event", 110, 2)
    sb.wait_log(r"AudioServer Event from other\( 7\):  110    2")
    assert not re.search(r"AudioServer Event from other\( 7\):  110    1", sb.log())

    # SIGHUP leaves it running; SIGTERM ends it with 1 and the status file gone.
    sb.run(["kill", "-HUP", str(pid)], check=True)
    sb.wait_log(r"SIGHUP received, signal 1")
    assert sb.run(["test", "-d", f"/proc/{pid}"]).returncode == 0
    sb.run(["kill", "-TERM", str(pid)], check=True)
    sb.wait_journal("exit", prog="/sbin/voxhub", code="1")
    sb.wait_log(r"sigTERM reccived- ZSP killed = \d+, ZSP Driver Closed = 0")
    assert sb.run(["test", "-e", "/var/run/FileDspstart"]).returncode != 0


def test_mt_stop_ends_voxhub_with_1001(make_sandbox):
    sb = voxhub_sandbox(make_sandbox)
    voxhub_pid(sb)
    probe(sb, "event", 29)
    sb.wait_journal("exit", prog="/sbin/voxhub", code=str(1001 & 0xFF))


def test_without_the_dsp_driver_voxhub_exits_2(make_sandbox):
    sb = make_sandbox(["wait /sbin/board gpio3 tps65010"] + BASE + ["/sbin/voxhub"])
    sb.wait_journal("exit", prog="/sbin/voxhub", code="2")


def test_dialcore_beside_voxhub_is_logged_under_its_client_name(make_sandbox):
    sb = make_sandbox([BOARD] + BASE + ["wait /sbin/vaultd", VOXHUB])
    sb.run([RELAYDPROBE, "trace", AUDIO_SLOT, "7"], check=True)
    sb.wait_log(r"log levels 0\.\.7")
    sb.spawn(["/sbin/dialcore"])
    sb.wait_log(r"AudioServer Event from dialcore\( 2\):", timeout=20)


def test_fatal_signals_end_voxhub_with_1_through_its_shutdown(make_sandbox):
    for sig, text in (("XCPU", r"sigXCPU reccived"), ("BUS", r"sigILL or sigBUS reccived")):
        sb = voxhub_sandbox(make_sandbox, name=f"handset-{sig}")  # a journal of its own
        pid = voxhub_pid(sb)
        sb.run(["kill", f"-{sig}", str(pid)], check=True)
        sb.wait_journal("exit", prog="/sbin/voxhub", code="1")
        sb.wait_log(text)
        assert sb.run(["test", "-e", "/var/run/FileDspstart"]).returncode != 0
        sb.stop()
