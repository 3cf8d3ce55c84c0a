"""The device-management agent in a device sandbox with the board, its DSP model, the media
server and the stand-in GUI, against the management-server simulator (tests/fixtures/dm_server)
on the test network. Disabled, or with no usable server, enablerctl waits and nothing connects;
enabled, the same process becomes LinuxEnablerSvc with an empty environment, clears its property
folder and reports the properties (the model of the "model.dat" the test wrote, the named custom
pairs); a server message shows in the GUI's log under "Avalanche Message", one with beep also
plays "/audio/MsgTone.raw" once on the loudspeaker tap; lines outside the protocol come back with
their reason and run nothing; an update reports again; BYE ends the agent and init's respawn
connects again."""

import os
import queue
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import audio  # noqa: E402
from dm_server import parse  # noqa: E402
from handset import wait_until  # noqa: E402

from test_dialcore_ringing import dsp, tone_file  # noqa: E402
from test_dsp_model import wait_file  # noqa: E402
from test_voxhub import BASE, BOARD, VOXHUB  # noqa: E402

SERVER, HANDSET = "10.93.0.1", "10.93.0.2"
PORT = 1777
CFG = "/usr/local/bin/cfgclient"
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
START = [BOARD] + BASE + [VOXHUB, "respawn /sbin/enablerctl"]
CONFIG_SLOT = 2
TONE_SECONDS = 0.6


def wavelink_block(enable, server, use_alt=0, alt="", port=PORT, customs=(), version="3.11-01"):
    """A WavelinkSettings block of 1,196 bytes."""
    raw = bytearray(1196)
    raw[140:140 + len(version)] = version.encode()
    raw[0:4] = enable.to_bytes(4, "little")
    raw[4:4 + len(server)] = server.encode()
    raw[68:72] = use_alt.to_bytes(4, "little")
    raw[72:72 + len(alt)] = alt.encode()
    raw[136:140] = port.to_bytes(4, "little")
    for i, text in enumerate(customs):
        raw[395 + 100 * i:395 + 100 * i + len(text)] = text.encode()
    return raw


class Server:
    """The simulator on the test network: its events in order, lines sent on request."""

    def __init__(self, net):
        env = dict(os.environ, PYTHONPATH=FIXTURES)
        self.proc = net.run_peer(["/usr/bin/python3", "-m", "dm_server", "--listen", f"{SERVER}:{PORT}"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.events = queue.Queue()
        self.seen = []    # every event, in order
        self.unread = []  # events connections() took that next() has not handed out
        threading.Thread(target=self._pump, daemon=True).start()
        assert self.next(15) == "ready"

    def _pump(self):
        for line in self.proc.stdout:
            self.events.put(line.rstrip("\n"))

    def next(self, timeout=20):
        """The next event not read yet."""
        if self.unread:
            return self.unread.pop(0)
        line = self.events.get(timeout=timeout)
        self.seen.append(line)
        return line

    def connections(self):
        """Every connection so far (nothing waits; what was not read stays unread)."""
        while True:
            try:
                line = self.events.get_nowait()
            except queue.Empty:
                return [e for e in self.seen if e.startswith("conn ")]
            self.seen.append(line)
            self.unread.append(line)

    def lines(self, conn, until, timeout=20):
        """The agent's lines on conn, parsed, up to and with the first of kind until."""
        got = []
        while True:
            event = self.next(timeout)
            head = f"recv {conn} "
            if event.startswith(head):
                got.append(parse(event[len(head):]))
                if got[-1][0] == until:
                    return got
            elif event == f"closed {conn}":
                raise AssertionError(f"connection {conn} closed after {got}")

    def send(self, text, conn=0):
        self.proc.stdin.write(f"send {conn} {text}\n")
        self.proc.stdin.flush()
        others = []
        while True:
            event = self.next()
            if event in (f"sent {conn}", f"gone {conn}"):
                self.unread[:0] = others  # what came meanwhile is read later, in order
                assert event == f"sent {conn}", self.seen[-10:]
                return
            others.append(event)


def enablerctl_pid(sb, boot):
    return int(sb.wait_journal("start", prog="/sbin/enablerctl", boot=str(boot), timeout=30)["pid"])


def proc_text(sb, pid, name):
    return sb.run(["cat", f"/proc/{pid}/{name}"], check=True).stdout


def keep_debug_logs(sb):
    """Trace slot 2 at debug, kept over restarts (reset_on_reboot 0), so each boot's
    enablerctl and agent log all they say."""
    raw = bytearray.fromhex(sb.run([CFG, "dump", "syslog"], check=True).stdout.strip())
    raw[2 + 2 * CONFIG_SLOT:4 + 2 * CONFIG_SLOT] = (7).to_bytes(2, "little")
    raw[214:216] = (0).to_bytes(2, "little")
    sb.run([CFG, "load", "syslog", raw.hex()], check=True)


def restart_with(sb, block):
    sb.run([CFG, "load", "wavelink", block.hex()], check=True)
    sb.restart(timeout=60)
    return sb.boot


def waits(sb, server, boot, mark):
    """enablerctl of this boot logged why it waits and is still itself: nothing connected."""
    wait_until(lambda: "Wavleink Enabler functionality is not enabled/configured..." in sb.log()[mark:], 30,
               "enablerctl's wait")
    pid = enablerctl_pid(sb, boot)
    assert proc_text(sb, pid, "comm").strip() == "enablerctl"
    assert server.connections() == []


def test_enablerctl_waits_unless_enabled_with_a_server_and_the_agent_serves_the_simulator(
        make_sandbox, make_net, tmp_path):
    net = make_net(addr=SERVER + "/24", dhcp=False)
    server = Server(net)
    sb = make_sandbox(START, net=net, addr=HANDSET + "/24", timeout=60)
    keep_debug_logs(sb)

    # The factory block: enabled, no server. The version is stored once.
    mark = len(sb.log())
    boot = restart_with(sb, wavelink_block(1, "0.0.0.0", version=""))
    wait_until(lambda: "Wavelink Avalanche Server not configured" in sb.log()[mark:], 30, "the missing server")
    waits(sb, server, boot, mark)
    raw = bytes.fromhex(sb.run([CFG, "dump", "wavelink"], check=True).stdout.strip())
    assert raw[140:148] == b"3.11-01\0"
    assert sb.log()[mark:].count("Enabler version changed to 3.11-01") == 1

    mark = len(sb.log())
    boot = restart_with(sb, wavelink_block(0, SERVER))
    waits(sb, server, boot, mark)
    assert "Wavelink Avalanche Server not configured" not in sb.log()[mark:]
    assert sb.log()[mark:].count("Enabler version changed") == 0, "a stored 3.11-01 is not written again"

    # Enabled, port 0 and an empty alternate asked for: the server at 1777.
    (sb.state / "Wavelink" / "AvalancheEnabler" / "Config").mkdir(parents=True, exist_ok=True)
    (sb.state / "Wavelink" / "AvalancheEnabler" / "model.dat").write_text("Model 7 Lab  \nignored\n")
    stale = sb.state / "Wavelink" / "AvalancheEnabler" / "Config" / "old.prop"
    stale.write_text("stale")
    (sb.state / "audio" / "MsgTone.raw").write_bytes(tone_file(1000, TONE_SECONDS))
    mark = len(sb.log())
    boot = restart_with(sb, wavelink_block(1, SERVER, use_alt=1, alt="", port=0,
                                           customs=("Site", "Lab 4", "", "no name", "Floor", "")))
    pid = enablerctl_pid(sb, boot)
    assert server.next(30) == "conn 1"
    report = server.lines(1, "READY")
    assert report[0] == ("HELLO", "3.11-01")
    props = [(name, value) for kind, name, value in (r for r in report if r[0] == "PROP")]
    assert props == [("EnablerVer", "3.11-01"), ("e.constantmac", "1"), ("Series", "L"), ("ModelName", "Model 7 Lab"),
                     ("Site", "Lab 4"), ("Floor", "")]
    assert report[-1] == ("READY", len(props))
    assert proc_text(sb, pid, "comm").strip() == "LinuxEnablerSvc", "the same process became the agent"
    assert proc_text(sb, pid, "environ") == "", "the agent runs with an empty environment"
    assert not stale.exists(), "the property folder was cleared"
    assert f"wavelink Avalanche server ={SERVER}:1777" in sb.log()[mark:]

    # A text message in the GUI's log; one with beep also plays the tone file once.
    server.send("MSG hello%20from%20the%20server")
    wait_until(lambda: "XMLMSG kind=95 text=Avalanche Message\\nhello from the server\n"
               in sb.run(["cat", "/var/tmp/gui.log"]).stdout, 20, "the message in the GUI")

    # The recording starts first: the file appears whole once its 3 s of DSP time are over.
    assert dsp(sb, "record", "loudspeaker", "3000", "/sim/beep.wav").strip() == "0"
    server.send("BEEP ding")
    wait_until(lambda: "XMLMSG kind=95 text=Avalanche Message\\nding\n"
               in sb.run(["cat", "/var/tmp/gui.log"]).stdout, 20, "the beep's message in the GUI")
    _, s = audio.read_wav(wait_file(sb.state / "sim" / "beep.wav", timeout=30))
    runs = [(on, ms) for on, ms in audio.segments(s, ms=10, threshold=300.0)]
    sounding = [ms for on, ms in runs if on]
    assert len(sounding) == 1, runs
    assert abs(sounding[0] - TONE_SECONDS * 1000) <= 150, runs
    played = [b for b in audio.blocks(s, 10) if audio.rms(b) > 300.0]
    assert audio.margin(sum(played, []), 1000, (500, 2000)) >= 20

    # Lines outside the protocol come back with their reason and nothing runs.
    server.send("PACKAGE http://10.93.0.1/evil.pkg")
    server.send("EXEC /bin/touch%20/tmp/pwned")
    server.send("WHAT now")
    server.send("MSG a%00b")
    errors = [server.lines(1, "ERROR")[-1] for _ in range(4)]
    assert [(n, reason) for _, n, reason in errors] == [
        (4, "refused: the kit runs nothing it is sent"), (4, "refused: the kit runs nothing it is sent"),
        (1, "unknown command"), (3, "bad encoding")]
    assert sb.run(["test", "-e", "/tmp/pwned"]).returncode != 0

    # An update reports again, with and without override.
    server.send("RUN")
    update = server.lines(1, "READY")
    assert update[0] == ("UPDATE", f"{SERVER}:1777", "NORMAL") and update[-1] == ("READY", len(props))
    server.send("RUN OVERRIDE")
    assert server.lines(1, "READY")[0] == ("UPDATE", f"{SERVER}:1777", "OVERRIDE")

    # BYE ends the agent; init starts enablerctl again, which becomes the agent and connects.
    server.send("BYE")
    wait_until(lambda: server.connections() is not None and "closed 1" in server.seen, 20, "the agent to close")
    wait_until(lambda: "conn 2" in server.connections(), 30, "the respawned agent's connection")
    assert server.lines(2, "READY")[0] == ("HELLO", "3.11-01")
    again = sb.wait_journal("start", prog="/sbin/enablerctl", boot=str(boot),
                            pid=lambda p: int(p) != pid, timeout=10)
    assert proc_text(sb, int(again["pid"]), "comm").strip() == "LinuxEnablerSvc"
