"""The simulator's pcap as tshark decodes it: named message ids, field by field
agreement with the simulator's own table, TCP framing tshark can reassemble."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import tshark  # noqa: E402
from sccp_server import PcapWriter, SccpServer, messages as m  # noqa: E402
from sccp_server.client import SccpClient  # noqa: E402
from sccp_server.pcap import TcpFlow  # noqa: E402

TSHARK_READS_FURTHER = tshark.READS_FURTHER


def sample_values(fields, seed):
    """Distinct values for every field, so a shifted offset shows."""
    values, n = {}, seed
    for name, kind, size in fields:
        n += 1
        if kind == "u8":
            values[name] = n % 200 + 1
        elif kind == "u16":
            values[name] = n * 3
        elif kind == "u32":
            values[name] = n * 7
        elif kind == "text":
            values[name] = ("v%d" % n)[:size]
        elif kind == "ip":
            values[name] = "10.%d.2.%d" % (n % 250, n % 200 + 1)
        elif kind == "strings":
            values.update({s: "%s%d" % (s[:6], n) for s in size})
        elif kind == "array":
            count, sub = size
            items = [sample_values(sub, n + 10 * i) for i in range(2)]
            values[name] = items
            if isinstance(count, str):
                values[count] = 2
    if any(k == "array" for _, k, _ in fields):
        # counts that agree with the entries, as tshark walks them by the total
        values.update({k: 2 for k in ("count", "total") if k in values})
        if "offset" in values:
            values["offset"] = 0
    return values


@pytest.fixture
def server(tmp_path):
    # silent: only what the test sends goes out
    srv = SccpServer("127.0.0.1", 0, pcap=str(tmp_path / "cm.pcap"), register=None,
                     keepalive_ack=False, token=None, unregister=None, time_date=False,
                     capabilities_request=False, answers=False)
    srv.start()
    yield srv
    srv.stop()


def test_every_message_of_the_table_reads_the_same_in_tshark(server, tmp_path):
    client = SccpClient(server.address)
    conn = server.wait_connection()
    sent = []
    for i, (mid, (name, direction, fields)) in enumerate(sorted(m.MESSAGES.items())):
        values = sample_values(fields, 3 * i)
        if direction in ("out", "both"):
            conn.send(mid, **values)
        else:
            client.send(mid, **values)
            server.expect(mid)
        sent.append((mid, name, m.decode_body(mid, m.encode_body(mid, **values))))
    client.close()
    conn.wait_closed()
    server.stop()
    got = [p for p in tshark.decode(str(tmp_path / "cm.pcap"), ports=(server.port,))]
    by_id = {}
    for p in got:
        by_id.setdefault(p.message_id, []).append(p)
    problems = []
    for mid, name, fields in sent:
        p = by_id[mid].pop(0)
        assert p.message_name, "tshark has no name for 0x%x" % mid
        if p.malformed and mid not in TSHARK_READS_FURTHER:
            problems.append((name, "malformed"))
        diffs = tshark.compare(name, fields, p)
        if diffs:
            problems.append((name, diffs))
    assert problems == [], problems
    assert set(tshark.SCCP_FIELDS) <= {n for _, n, _ in sent}


def test_a_session_decodes_in_order_with_named_ids(tmp_path):
    srv = SccpServer("127.0.0.1", 0, pcap=str(tmp_path / "s.pcap"), keepalive=20).start()
    c = SccpClient(srv.address)
    c.register()
    c.expect("RegisterAck")
    c.expect("CapabilitiesReq")
    c.send("ButtonTemplateReq")
    c.expect("ButtonTemplate")
    c.send("KeepAlive")
    c.expect("KeepAliveAck")
    srv.ring_in(call_ref=3)
    for _ in range(3):
        c.recv()
    srv.connection().reset()
    srv.stop()
    pdus = tshark.decode(str(tmp_path / "s.pcap"), ports=(srv.port,))
    for direction, to_server in (("in", True), ("out", False)):
        ours = [x.id for x in srv.messages if x.direction == direction]
        theirs = [p.message_id for p in pdus if (p.dport == srv.port) == to_server]
        assert ours == theirs
    names = [p.message_name for p in pdus]
    assert names[:3] == ["RegisterReq", "RegisterAck", "CapabilitiesReq"]
    assert "KeepAliveAck" in names and "CallState" in names
    ack = next(p for p in pdus if p.message_name == "RegisterAck")
    assert ack.int("skinny.keepAliveInterval") == 20
    assert all(p.data_length == len(x.raw) - 8 for p, x in zip(pdus, srv.messages))


def test_a_frame_sent_in_pieces_is_reassembled_by_tshark(tmp_path):
    srv = SccpServer("127.0.0.1", 0, pcap=str(tmp_path / "p.pcap"), register=None).start()
    c = SccpClient(srv.address)
    srv.wait_connection()
    raw = m.encode("Alarm", severity=2, text="Name=QDN001122334455 Load=x Last=y",
                   param1=0x10800, param2=0x0100007F)
    conn = srv.connection()
    for i in range(0, len(raw), 30):
        c.send_raw(raw[i:i + 30])
        # Read (and captured) on its own before the next piece goes out.
        conn.wait_received(min(i + 30, len(raw)))
    alarm = srv.expect("Alarm")
    c.close()
    srv.connection().wait_closed()
    srv.stop()
    pieces = tshark.run(str(tmp_path / "p.pcap"), ports=(srv.port,),
                        display_filter="tcp.dstport == %d and tcp.len > 0" % srv.port)
    assert pieces.count(b"<packet>") == (len(raw) + 29) // 30
    pdus = tshark.decode(str(tmp_path / "p.pcap"), ports=(srv.port,))
    assert [(p.message_name, p.malformed) for p in pdus] == [("Alarm", False)]
    assert tshark.compare("Alarm", alarm.fields, pdus[0]) == []


def test_the_default_port_needs_no_decode_as(tmp_path):
    path = str(tmp_path / "d.pcap")
    w = PcapWriter(path)
    flow = TcpFlow(w, ("10.0.0.5", 40000), ("10.0.0.1", 2000))
    flow.data(True, m.encode("KeepAlive"))
    flow.data(False, m.encode("KeepAliveAck"))
    flow.fin(True)
    w.close()
    assert tshark.message_ids(path) == [(0x0000, "KeepAliveReq"), (0x0100, "KeepAliveAck")]
    pdu = tshark.decode(path)[1]
    assert (pdu.src, pdu.dst, pdu.sport, pdu.dport) == ("10.0.0.1", "10.0.0.5", 2000, 40000)


def test_made_up_headers_carry_checksums_tshark_accepts(tmp_path):
    srv = SccpServer("127.0.0.1", 0, pcap=str(tmp_path / "c.pcap")).start()
    c = SccpClient(srv.address)
    c.register()
    c.expect("RegisterAck")
    srv.ring_in(call_ref=5)
    c.close()
    srv.connection().wait_closed()
    srv.stop()
    checks = ["-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE"]
    good = tshark.run(str(tmp_path / "c.pcap"), display_filter="ip.checksum.status==1 && "
                      "tcp.checksum.status==1", extra=checks)
    bad = tshark.run(str(tmp_path / "c.pcap"), display_filter="ip.checksum.status==0 || "
                     "tcp.checksum.status==0 || tcp.analysis.flags", extra=checks)
    assert good.count(b"<packet>") >= 8
    assert b"<packet>" not in bad


@pytest.mark.parametrize("who", ["server", "client"])
def test_the_capture_shows_who_reset_the_connection(tmp_path, who):
    import socket
    import struct as st
    srv = SccpServer("127.0.0.1", 0, pcap=str(tmp_path / "r.pcap")).start()
    c = SccpClient(srv.address)
    conn = srv.wait_connection()
    if who == "server":
        conn.reset()
    else:
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, st.pack("ii", 1, 0))
        c.close()
        conn.wait_closed()
    srv.stop()
    rst = tshark.run(str(tmp_path / "r.pcap"), ports=(srv.port,),
                     display_filter="tcp.flags.reset==1 && tcp.srcport==%d" % srv.port)
    assert (b"<packet>" in rst) == (who == "server")
    assert conn.close_reason == ("reset" if who == "server" else "peer reset")
