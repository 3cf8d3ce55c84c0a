"""dialcore registers with the call-server simulator on a test network: every
message of the exchange as tshark reads it, keep-alives at the interval the
register acknowledge set, registration again after the server resets the TCP
connection, the wait after a register reject, and a handset restart after the
server's reset message."""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import tshark  # noqa: E402
from handset import wait_until  # noqa: E402
from sccp_server.remote import RemoteSimulator  # noqa: E402

from callsite import START_LIST  # noqa: E402


def count(sb, pattern):
    return len(re.findall(pattern, sb.log()))


def gui_log(sb):
    return sb.run(["cat", "/var/tmp/gui.log"]).stdout


class Handset:
    def __init__(self, make_net, make_sandbox, tmp_path, subnet, **settings):
        self.net = make_net(addr=f"{subnet}.1/24")
        self.sb = make_sandbox(START_LIST, net=self.net, addr=f"{subnet}.2/24")
        self.sb.run(["/usr/local/bin/relaydprobe", "trace", "4", "6"], check=True)
        self.sb.run(["/usr/local/bin/dialcoreprobe", "set-server", "0", f"{subnet}.1", "2000"], check=True)
        self.pcap = tmp_path / "cm.pcap"
        self.sim = RemoteSimulator([f"active={subnet}.1:2000"], pcap=self.pcap,
                                   prefix=["ip", "netns", "exec", self.net.netns],
                                   settings=settings)
        self.cm = self.sim["active"]

    def start(self):
        self.sb.spawn(["/sbin/dialcore"])

    def close(self):
        self.sim.stop()


def test_registration_as_tshark_reads_it_and_keepalives_at_the_acked_interval(
        make_net, make_sandbox, tmp_path):
    h = Handset(make_net, make_sandbox, tmp_path, "10.81.0", keepalive=2)
    try:
        h.start()
        h.cm.expect("Register", timeout=30)
        kas = [h.cm.expect("KeepAlive", timeout=10) for _ in range(3)]
        record = h.cm.messages
    finally:
        h.close()
    gaps = [b.time - a.time for a, b in zip(kas, kas[1:])]
    assert all(1.5 <= g <= 3.5 for g in gaps), gaps
    first_ka = next(x for x in record if x.name == "KeepAlive")
    reg_ack = next(x for x in record if x.name == "RegisterAck")
    assert 1.0 <= first_ka.time - reg_ack.time <= 3.5
    names = [x.name for x in record if x.direction == "in"]
    for want in ("Register", "CapabilitiesRes", "ButtonTemplateReq", "SoftKeyTemplateReq",
                 "SoftKeySetReq", "TimeDateReq", "HeadsetStatus", "KeepAlive"):
        assert want in names, names
    # tshark reads the same messages, one for one and field by field.
    pdus = tshark.decode(str(h.pcap))
    assert [p.message_id for p in pdus] == [x.id for x in record]
    for x, p in zip(record, pdus):
        assert tshark.compare(x.name, x.fields, p) == [], (x.name, p)
    reg = next(p for p in pdus if p.message_name == "RegisterReq")
    assert (reg.src, reg.dst, reg.dport) == ("10.81.0.2", "10.81.0.1", 2000)
    assert "POSTMSG kind=76\n" in gui_log(h.sb)


def test_registers_again_after_the_server_resets_the_connection(make_net, make_sandbox, tmp_path):
    h = Handset(make_net, make_sandbox, tmp_path, "10.82.0", keepalive=2)
    try:
        h.start()
        h.cm.expect("Register", timeout=30)
        h.cm.expect("KeepAlive", timeout=10)
        h.cm.connection().reset()
        h.cm.expect("Register", timeout=30)
        assert len(h.cm._call("info")["connections"]) == 2
        h.cm.expect("KeepAlive", timeout=10)
    finally:
        h.close()
    h.sb.wait_log(r"SCCP: connection lost without a connected call")


def test_register_reject_waits_before_the_next_register(make_net, make_sandbox, tmp_path):
    h = Handset(make_net, make_sandbox, tmp_path, "10.83.0", register="reject")
    try:
        h.start()
        h.cm.expect("Register", timeout=30)
        h.sb.wait_log(r"SCCP: register reject\[1:1\]", timeout=10)
        h.cm.expect_none("Register", 5)
    finally:
        h.close()
    assert count(h.sb, r"SCCP: \|->RegRej:") == 1
    m = re.search(r"wait=(\d+)&style=9&phrase=463", gui_log(h.sb))
    assert m and 30 <= int(m.group(1)) <= 93, gui_log(h.sb)


def test_server_reset_restarts_the_handset(make_net, make_sandbox, tmp_path):
    h = Handset(make_net, make_sandbox, tmp_path, "10.84.0", keepalive=2)
    try:
        h.start()
        h.cm.expect("Register", timeout=30)
        h.cm.expect("KeepAlive", timeout=10)
        boot = h.sb.boot
        h.cm.send_reset(1)
        h.cm.expect("Unregister", timeout=10)
        h.sb.wait_journal("request", timeout=10, mtype="254", name="shutdown")
        h.sb.wait_up(after_boot=boot, timeout=30)
    finally:
        h.close()


def test_a_silent_server_is_lost_after_three_intervals_and_ten_seconds(make_net, make_sandbox,
                                                                      tmp_path):
    h = Handset(make_net, make_sandbox, tmp_path, "10.86.0", keepalive=2)
    try:
        h.start()
        h.cm.expect("Register", timeout=30)
        h.cm.expect("KeepAlive", timeout=10)
        h.cm.ignore_keepalives()
        silent = h.cm.expect("KeepAlive", timeout=10)
        again = h.cm.expect("Register", timeout=40)
    finally:
        h.close()
    h.sb.wait_log(r"SCCP: pri-tcp timeout<\d+>")
    # 3 x 2 s + 10 s without a byte from the server, give or take the 2-second select.
    assert 12 <= again.time - silent.time <= 22, again.time - silent.time
