"""The DSP driver in a device sandbox: the board loads dspchan, a client
speaks to "/dev/misc/dsp" through devio as the media server does, and the
board's control socket shows and injects what the DSP sees."""

import queue
import subprocess
import threading
import time

BOARD = "wait /sbin/board dspchan"
BOARDCTL = "/usr/local/bin/boardctl"


class Client:
    """dspprobe inside the sandbox, one command a line, one answer a line."""

    def __init__(self, sb):
        self.sb = sb
        self.p = sb.spawn(["/usr/local/bin/dspprobe"], stdin=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))

    def line(self, timeout=20):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("dspprobe gave no answer") from None

    def cmd(self, text, timeout=20):
        self.p.stdin.write(text + "\n")
        self.p.stdin.flush()
        return self.line(timeout).split()


def dsp(sb, *args):
    return sb.run([BOARDCTL, "dsp", *args], check=True).stdout


def state(sb):
    return dict(line.split(" ", 1) for line in dsp(sb, "state").splitlines())


def wait_for(what, fn, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def test_client_boots_the_dsp_exchanges_messages_and_frames_and_its_exit_resets_it(make_sandbox):
    sb = make_sandbox([BOARD])
    assert "dspchan" in sb.run([BOARDCTL, "modules"], check=True).stdout.split()
    assert state(sb)["phase"] == "reset"
    c = Client(sb)
    assert c.cmd("open") == ["open", "0"]
    assert c.cmd("start") == ["start", "0"]
    # The start acknowledge is the first message: w0 0x0103, payload word 0 = 1.
    assert c.cmd("wait-msg 200") == ["msg", "0", "0103", "0000", "0101", "0006", "0001"]
    assert state(sb)["phase"] == "running"

    # A posted message reaches the DSP's mailbox.
    assert c.cmd("post 0x8103 7 0x0101 0100") == ["post", "0"]
    wait_for("the posted message", lambda: "face 0012 8103 0007 0101 0002 0100" in dsp(sb, "messages"))
    st = state(sb)
    assert (st["h2d-write"], st["h2d-read"], st["h2d-slots"]) == ("1", "1", "8")

    # One the DSP sends is read by the client, after the firmware's reply
    # to the post (transaction 7, status 0).
    assert dsp(sb, "send", "0x0116", "0", "0x0101", "2a00").strip() == "0"
    assert c.cmd("wait-msg 200") == ["msg", "1", "0000", "0007", "0101", "0004", "0000"]
    assert c.cmd("wait-msg 200") == ["msg", "0", "0116", "0000", "0101", "0002", "002a"]

    # Egress frames of channels 0 and 1 land in each channel's own frame buffer.
    st = state(sb)
    assert c.cmd(f"store 0 {st['egress0-ctrl']} " + "a0" * 80) == ["store", "0"]
    assert c.cmd(f"store 1 {st['egress1-ctrl']} " + "b1" * 160) == ["store", "0"]

    def frames(ch):
        lines = dsp(sb, "egress", str(ch)).splitlines()
        return lines if lines[0] != "frames 0" else None

    ch0, ch1 = wait_for("channel 0's frame", lambda: frames(0)), wait_for("channel 1's frame", lambda: frames(1))
    assert ch0[0] == "frames 1" and ch0[1].split()[1] == "a0" * 80
    assert ch1[0] == "frames 1" and ch1[1].split()[1] == "b1" * 160
    assert c.cmd("status 0") == ["status", "0"]

    # The model's interrupt wakes a poll with 1.
    assert c.cmd("poll") == ["poll", "0", "1"]

    # With the DSP quiet, a SIGINT during the poll gives 8.
    assert dsp(sb, "hold", "on").strip() == "0"
    pid = c.p.inner_pid()
    c.p.stdin.write("poll-until-signal\n")
    c.p.stdin.flush()
    events = []
    deadline = time.monotonic() + 20
    while not events or events[-1] != ["poll", "0", "8"]:
        assert time.monotonic() < deadline, f"no poll ended by the signal: {events}"
        time.sleep(0.2)
        sb.run(["kill", "-INT", str(pid)], check=True)
        try:
            events.append(c.lines.get(timeout=0.5).split())
        except queue.Empty:
            pass
    assert all(e[:2] == ["poll", "0"] and e[2] in ("1", "8") for e in events), events

    # The client's exit closes the device: the DSP is left in reset.
    c.p.stdin.write("quit\n")
    c.p.stdin.flush()
    assert c.p.wait(timeout=20) == 0
    wait_for("the DSP in reset", lambda: state(sb)["phase"] == "reset")
    log = sb.run([BOARDCTL, "log"], check=True).stdout
    assert "dspAddrToHostAddr" not in log


def test_boardctl_refuses_bad_dsp_commands_with_a_clear_error(make_sandbox):
    sb = make_sandbox([BOARD])
    for args in (["send", "0x10000", "0", "0"], ["send", "1", "2"], ["ingress", "3", "00"],
                 ["ingress", "0", "xyz"], ["egress", "9"], ["abort", "mmu"], ["hold", "maybe"], ["nonsense"]):
        r = sb.run([BOARDCTL, "dsp", *args])
        assert r.returncode == 1 and r.stdout.startswith("error: dsp"), (args, r.stdout)
    # Not running: a message cannot be sent.
    r = sb.run([BOARDCTL, "dsp", "send", "1", "0", "0"])
    assert r.returncode == 1 and "not running" in r.stdout
    assert state(sb)["phase"] == "reset"
