"""Before every register dialcore sends the station alarm (severity 2, its name, the running
load and the last error, the handset's address) and waits 100 ms, as tshark reads the capture;
the register and the alarm carry the handset's address of now, also after it changed."""

import os
import socket
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import tshark  # noqa: E402
from sccp_server.remote import RemoteSimulator  # noqa: E402

from callsite import START_LIST  # noqa: E402

LOAD = "TERMA1.2-1-0-5.LOADS"
KEEPALIVE = 2
REGISTER_RETRY = 15      # s, "RTimer" after the register on a new connection
MARGIN = 10


class Handset:
    def __init__(self, make_net, make_sandbox, tmp_path, subnet, **settings):
        self.subnet = subnet
        self.net = make_net(addr=f"{subnet}.1/24")
        self.sb = make_sandbox(START_LIST, net=self.net, addr=f"{subnet}.2/24")
        self.sb.run(["/usr/local/bin/relaydprobe", "trace", "4", "6"], check=True)
        self.sb.run(["/usr/local/bin/dialcoreprobe", "set-server", "0", f"{subnet}.1", "2000"],
                    check=True)
        # The installed load's history names the running load.
        self.sb.run(["/bin/sh", "-c", f"printf '[{LOAD}]\\n  app.tar\\n\\n' > /etc/loads.hist"],
                    check=True)
        self.pcap = tmp_path / "cm.pcap"
        self.sim = RemoteSimulator([f"active={subnet}.1:2000"], pcap=self.pcap,
                                   prefix=["ip", "netns", "exec", self.net.netns],
                                   settings=settings)
        self.cm = self.sim["active"]

    def device_name(self):
        mac = self.sb.run(["cat", "/sys/class/net/tiwlan0/address"], check=True).stdout
        return "QDN" + mac.strip().replace(":", "").upper()

    def readdress(self, host):
        """The handset's interface loses its address and takes another."""
        ns = ["nsenter", "-t", str(self.sb.init_pid()), "-n"]
        for cmd in (["ip", "addr", "flush", "dev", "tiwlan0"],
                    ["ip", "addr", "add", f"{self.subnet}.{host}/24", "dev", "tiwlan0"]):
            r = subprocess.run(ns + cmd, capture_output=True, text=True, timeout=10)
            assert r.returncode == 0, r.stderr

    def start(self):
        self.sb.spawn(["/sbin/dialcore"])

    def close(self):
        self.sim.stop()


def address_word(addr):
    """The address as the alarm's parameter word carries it (its bytes in network order)."""
    return struct.unpack("<I", socket.inet_aton(addr))[0]


def registers_with_their_alarms(pcap):
    """(alarm, register) of every register the handset sent, the alarm being the handset's
    message just before it on the same connection (None when there is none)."""
    pdus = tshark.decode(str(pcap))
    out = []
    for i, p in enumerate(pdus):
        if p.message_name != "RegisterReq":
            continue
        before = [q for q in pdus[:i] if (q.src, q.sport) == (p.src, p.sport)]
        out.append((before[-1] if before else None, p))
    return out


def check_alarm(alarm, reg, name, addr, last):
    assert alarm is not None and alarm.message_name == "Alarm", alarm
    assert alarm.int("skinny.alarmSeverity") == 2
    assert alarm.first("skinny.text") == f"Name={name} Load={LOAD.rsplit('.', 1)[0]} Last={last}"
    assert alarm.int("skinny.parm1") == 0x10800
    assert alarm.int("skinny.parm2") == address_word(addr)
    # 100 ms, as the simulator's capture times its reads
    assert reg.time - alarm.time >= 0.09, (alarm.time, reg.time)
    assert reg.first("skinny.stationIpAddr") == addr
    assert reg.src == addr


def test_every_register_and_its_retry_follow_the_station_alarm(make_net, make_sandbox, tmp_path):
    # The server answers nothing (an acknowledged keep-alive would put the retry off to 180 s).
    h = Handset(make_net, make_sandbox, tmp_path, "10.87.0", answers=False)
    try:
        h.start()
        first = h.cm.expect("Register", timeout=30)
        # Unanswered: the register goes again when "RTimer" runs out.
        again = h.cm.expect("Register", timeout=REGISTER_RETRY + MARGIN)
        assert again.time - first.time >= REGISTER_RETRY - 1
        name = h.device_name()
    finally:
        h.close()
    pairs = registers_with_their_alarms(h.pcap)
    assert len(pairs) == 2, pairs
    for alarm, reg in pairs:
        check_alarm(alarm, reg, name, "10.87.0.2", "")
    assert len(h.sb.log().split(" Setting security masks")) == 3
    assert "REG[0]:" + name in h.sb.log() and "REG[1]:" + name in h.sb.log()


def test_after_a_change_of_address_the_register_carries_the_new_one(make_net, make_sandbox,
                                                                   tmp_path):
    h = Handset(make_net, make_sandbox, tmp_path, "10.88.0", keepalive=KEEPALIVE)
    try:
        h.start()
        h.cm.expect("Register", timeout=30)
        h.cm.expect("KeepAlive", timeout=10)
        h.readdress(7)
        # The old connection hears nothing more: it is lost after 3 keep-alives and 10 s, and
        # the next one comes from the new address.
        h.cm.expect("Register", timeout=3 * KEEPALIVE + 10 + 2 + MARGIN, where={"ip": "10.88.0.7"})
        name = h.device_name()
    finally:
        h.close()
    pairs = registers_with_their_alarms(h.pcap)
    assert [reg.src for _, reg in pairs][0] == "10.88.0.2"
    assert pairs[-1][1].src == "10.88.0.7", [reg.src for _, reg in pairs]
    check_alarm(*pairs[0], name, "10.88.0.2", "")
    check_alarm(*pairs[-1], name, "10.88.0.7", "TCP-timeout")
