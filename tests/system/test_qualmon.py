"""qualmon in a device sandbox beside the media server during a call whose channels the audio
client opens (voxprobe) and whose PCMU comes from GStreamer: at trace level 6 one "MoskG_STAT;"
line about every 5 s, whose codec, DSCP, MOS and RTP counts follow the stream, whose UDP
counters grow with it and whose BSS values are those airlinkctl set; none at level 5 and none
between calls; the next call's first line keeps the last values of what it did not update."""

import re
import subprocess
import time

from handset import wait_until
from test_voxhub import BASE, BOARD, RELAYDPROBE, VOXHUB, voxhub_pid
from test_voxhub_channels import HANDSET, PEER, probe, udp_bound
from test_voxhub_dsp import dsp_status
from test_voxhub_quality import PCMU, send_pcmu

AIRLINKCTL = "/usr/local/bin/airlinkctl"
MOSKPROBE = "/usr/local/bin/moskprobe"
QUALMON_SLOT = "17"
NO_CALL, IN_CALL = "2", "5"


class Lines:
    """The statistics lines of the log, each with the time the test first saw it."""

    def __init__(self, sb):
        self.sb = sb
        self.seen = []  # (time, {id: (value, name)})

    def poll(self):
        lines = [l for l in self.sb.log().splitlines() if "MoskG_STAT;" in l]
        for line in lines[len(self.seen):]:
            self.seen.append((time.monotonic(), parse(line)))
        return len(self.seen)

    def wait(self, n, timeout):
        """Waits until n lines in all; the last one."""
        wait_until(lambda: self.poll() >= n, timeout, f"{n} statistics lines", interval=0.2)
        return self.seen[n - 1][1]


def parse(line):
    body = line.split("MoskG_STAT;", 1)[1].rstrip()
    items = {}
    for item in filter(None, body.split(";")):
        rid, rest = item.split(":", 1)
        value, name = rest.rsplit(":", 1)
        items[int(rid)] = (value, name)
    return items


def value(items, rid):
    return items[rid][0]


def trace(sb, level):
    sb.run([RELAYDPROBE, "trace", QUALMON_SLOT, str(level)], check=True)


def call_state(sb, state):
    sb.run([MOSKPROBE, "call-state-set", state], check=True)


def quiet_for(lines, seconds):
    """No new line while the test waits two passes and more."""
    before = lines.poll()
    subprocess.run(["sleep", str(seconds)])
    return lines.poll() == before


def test_statistics_lines_follow_the_call_and_the_trace_level(make_sandbox, make_net):
    net = make_net(addr=PEER + "/24", dhcp=False)
    sb = make_sandbox([BOARD] + BASE + [VOXHUB, "wait /sbin/qualmon"], net=net, addr=HANDSET + "/24")
    pid = voxhub_pid(sb)
    sb.wait_journal("signal", sig="SIGCONT", **{"from": str(pid)})
    wait_until(lambda: dsp_status(sb) == [pid, 1], 30, "the DSP running")
    call_state(sb, NO_CALL)
    sb.run([AIRLINKCTL, "bss", "02:11:22:33:44:5a", "6", "-47"], check=True)
    sb.run([AIRLINKCTL, "util", "31"], check=True)
    sb.run([AIRLINKCTL, "txpower", "17"], check=True)
    lines = Lines(sb)

    # Level 6 but no call: nothing.
    trace(sb, 6)
    assert quiet_for(lines, 11)

    # The call: GStreamer's PCMU in, the handset's stream out.
    port = int(probe(sb, "port").split()[1])
    probe(sb, "open-eg", 1, 1, PCMU, 20, port)
    wait_until(lambda: udp_bound(sb, port), 10, "the receive socket bound")
    probe(sb, "open-in", 1, 1, PEER, 5020, PCMU, 20)
    tx = send_pcmu(net, port, 75)
    try:
        call_state(sb, IN_CALL)
        first = lines.wait(1, 15)
        fourth = lines.wait(4, 30)
        t = [s[0] for s in lines.seen[:4]]
        assert 13 <= t[3] - t[0] <= 17, t
        for items in (first, fourth):
            assert value(items, 3) == "G.711u" and items[3][1] == "Codec"
            assert value(items, 4) == "2E" and items[4][1] == "DSCP"
            assert value(items, 21) == "02112233445a" and items[21][1] == "BSSID"
            assert (value(items, 22), value(items, 23), value(items, 31)) == ("6", "-47", "31")
            assert value(items, 30) == "17"
            assert set(items) <= set(range(1, 19)) | {21, 22, 23, 30, 31} | set(range(40, 45)), items
        for rid in (9, 10, 41, 42):  # RTP received and sent, UDP in and out
            assert int(value(fourth, rid)) > int(value(first, rid)) > 0, (rid, first[rid], fourth[rid])
        # UDP In Datagrams grows with the RTP packets received (the two are read a moment apart).
        assert (int(value(fourth, 41)) - int(value(first, 41))
                >= 0.9 * (int(value(fourth, 9)) - int(value(first, 9)))), (first, fourth)
        # The clean stream reaches 4.5 on average.
        wait_until(lambda: lines.poll() and value(lines.seen[-1][1], 6) == "4.50", 30, "AVG MOS 4.50",
                   interval=0.5)
        assert re.fullmatch(r"\d\.\d\d", value(lines.seen[-1][1], 5))

        # Level 5: nothing while the call goes on; 6 again: the lines come back.
        trace(sb, 5)
        subprocess.run(["sleep", "2"])
        assert quiet_for(lines, 11)
        trace(sb, 6)
        lines.wait(lines.poll() + 1, 15)

        # Between calls: nothing.
        call_state(sb, NO_CALL)
        subprocess.run(["sleep", "2"])
        assert quiet_for(lines, 11)
        last = lines.seen[-1][1]
    finally:
        tx.terminate()
        tx.wait(timeout=10)
    probe(sb, "close-eg", 1, 1)

    # The next call with the link down: the radio gives nothing, so its records keep their values.
    sb.run([AIRLINKCTL, "down"], check=True)
    sb.run([AIRLINKCTL, "bss", "02:01:01:01:01:01", "1", "-90"], check=True)
    call_state(sb, IN_CALL)
    n = lines.poll()
    nxt = lines.wait(n + 1, 15)
    for rid in (21, 22, 23, 31):
        assert nxt[rid] == last[rid], (rid, nxt[rid], last[rid])
