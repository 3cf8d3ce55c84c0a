"""The call-server simulator: registration answers, calls, misbehaviour,
recording, waits and its pcap as tshark reads it."""

import os
import socket
import struct
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import tshark  # noqa: E402
from sccp_server import SccpServer, SimTimeout, messages as m  # noqa: E402
from sccp_server.client import SccpClient  # noqa: E402


@pytest.fixture
def server(tmp_path):
    srv = SccpServer("127.0.0.1", 0, pcap=str(tmp_path / "cm.pcap"))
    srv.start()
    yield srv
    srv.stop()


@pytest.fixture
def client(server):
    c = SccpClient(server.address)
    yield c
    c.close()


def pdus(server, tmp_path):
    server.stop()
    return tshark.decode(str(tmp_path / "cm.pcap"), ports=(server.port,))


def register(client, server):
    client.register()
    ack = client.expect("RegisterAck")
    client.expect("CapabilitiesReq")
    server.expect("Register")
    return ack


# -- registration -------------------------------------------------------------

@pytest.mark.parametrize("keepalive,secondary", [(30, 60), (5, 120), (0, 0)])
def test_register_ack_carries_the_chosen_keepalive_intervals(server, client, keepalive,
                                                              secondary):
    server.set(keepalive=keepalive, secondary_keepalive=secondary, date_template="D.M.Y")
    ack = register(client, server)
    assert ack["keepalive"] == keepalive
    assert ack["secondary_keepalive"] == secondary
    assert ack["date_template"] == "D.M.Y"
    assert ack["protocol_version"] == 16


def test_whole_registration_is_answered_request_by_request(server, client):
    server.set(button_template=[(1, 9), (2, 9), (3, 2)],
               softkey_template=[("Answer", 11), ("EndCall", 9)],
               softkey_sets=[[1, 2], [2]])
    register(client, server)
    client.send("CapabilitiesRes", count=3, caps=[
        {"payload_capability": 4, "max_frames_per_packet": 40},
        {"payload_capability": 2, "max_frames_per_packet": 40},
        {"payload_capability": 257, "max_frames_per_packet": 40}])
    client.send("ButtonTemplateReq")
    bt = client.expect("ButtonTemplate")
    assert bt["count"] == 3
    assert [(b["instance"], b["type"]) for b in bt["buttons"][:4]] == [(1, 9), (2, 9), (3, 2),
                                                                       (0, 0)]
    client.send("SoftKeyTemplateReq")
    sk = client.expect("SoftKeyTemplate")
    assert [(k["label"], k["event"]) for k in sk["keys"]] == [("Answer", 11), ("EndCall", 9)]
    client.send("SoftKeySetReq")
    sets = client.expect("SoftKeySets")
    assert sets["count"] == 2
    assert sets["sets"][0]["template_index"][:3] == b"\x01\x02\x00"
    client.send("LineStatReq", line=2)
    ls = client.expect("LineStat")
    assert (ls["line"], ls["directory_number"], ls["fq_name"]) == (2, "1002", "Line Two")
    client.send("TimeDateReq")
    td = client.expect("DefineTimeDate")
    assert 1 <= td["month"] <= 12 and td["year"] >= 2024
    caps = server.expect("CapabilitiesRes")
    assert [c["payload_capability"] for c in caps["caps"][:3]] == [4, 2, 257]


def test_register_reject_carries_its_text(server, client):
    server.set(register="reject", reject_text="Unknown device")
    client.register()
    rej = client.expect("RegisterReject")
    assert rej["text"] == "Unknown device"
    assert client.quiet(0.3)


def test_silent_server_leaves_the_register_unanswered(server, client):
    server.set(register=None)
    client.register()
    server.expect("Register")
    assert client.quiet(0.5)


@pytest.mark.parametrize("answer,name,field,value", [
    ("ack", "RegisterTokenAck", None, None),
    ("reject", "RegisterTokenReject", "wait_time", 10),
])
def test_register_token_request_is_granted_or_refused(server, client, answer, name, field,
                                                      value):
    server.set(token=answer)
    client.send("RegisterTokenReq", device_name="QDN001122334455", instance=1,
                ip="127.0.0.1", device_type=365)
    msg = client.expect(name)
    if field:
        assert msg[field] == value
    assert server.expect("RegisterTokenReq")["device_type"] == 365


@pytest.mark.parametrize("status", [0, 1])
def test_unregister_is_acknowledged_with_the_chosen_status(server, client, status):
    server.set(unregister=status)
    register(client, server)
    client.send("Unregister")
    assert client.expect("UnregisterAck")["status"] == status


def test_unregister_left_unanswered_on_request(server, client):
    server.set(unregister=None)
    register(client, server)
    client.send("Unregister")
    server.expect("Unregister")
    assert client.quiet(0.5)


# -- keep-alives ----------------------------------------------------------------

def test_keepalives_are_answered_until_told_to_stop_silently(server, client):
    register(client, server)
    client.send("KeepAlive")
    client.expect("KeepAliveAck")
    server.ignore_keepalives()
    client.send("KeepAlive")
    server.expect("KeepAlive")
    server.expect("KeepAlive")
    assert client.quiet(0.5)
    assert not server.connection().closed
    server.ignore_keepalives(False)
    client.send("KeepAlive")
    client.expect("KeepAliveAck")


# -- misbehaviour -------------------------------------------------------------

def test_reset_of_the_connection_reaches_the_client_as_rst(server, client, tmp_path):
    register(client, server)
    conn = server.connection()
    conn.reset()
    with pytest.raises(ConnectionResetError):
        client.recv_bytes(5)
    assert conn.close_reason == "reset"
    res = tshark.run(str(tmp_path / "cm.pcap"), display_filter="tcp.flags.reset==1")
    assert b"<packet>" in res


def test_close_of_the_connection_reaches_the_client_as_end_of_stream(server, client,
                                                                      tmp_path):
    register(client, server)
    server.connection().close()
    assert client.recv_bytes(5) == b""
    assert server.connection().close_reason == "closed"
    res = tshark.run(str(tmp_path / "cm.pcap"), display_filter="tcp.flags.fin==1")
    assert b"<packet>" in res


def test_the_server_notes_the_client_going_away(server, client):
    register(client, server)
    conn = server.connection()
    client.close()
    assert conn.wait_closed(5) == "peer"


def test_a_server_stops_listening_keeps_its_connections_and_listens_again(server, client):
    register(client, server)
    conn = server.connection()
    stopped = server.stop_listening()
    assert not server.listening
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(server.address, timeout=2).close()
    client.send("KeepAlive")                # the open connection still answers
    client.expect("KeepAliveAck")
    conn.close()
    assert stopped <= conn.closed_at <= time.time()
    back = server.listen()
    assert server.listening and back >= stopped
    again = SccpClient(server.address)
    try:
        register(again, server)
        assert server.wait_connection(index=1).peer == again.sock.getsockname()
        assert server.connection().closed_at is None
    finally:
        again.close()


def test_a_connection_that_stops_reading_floods_and_takes_nothing_more(server, client):
    register(client, server)
    conn = server.connection()
    stopped = conn.stop_reading(flood=500)
    assert stopped <= time.time()
    # The flood arrives whole, frame after frame.
    got = b""
    want = 500 * len(m.encode("CapabilitiesReq"))
    while len(got) < want:
        got += client.recv_bytes(timeout=5)
    assert got == m.encode("CapabilitiesReq") * 500
    until = time.time() + 5
    while conn.flooded < 500 and time.time() < until:
        time.sleep(0.01)
    assert conn.flooded == 500
    # What the client sends now is neither answered nor recorded, and piles up unread until
    # the client's own socket takes no more.
    mark = server.mark()
    client.sock.setblocking(False)
    sent = 0
    try:
        while sent < 64 << 20:
            sent += client.sock.send(m.encode("KeepAlive") * 1000)
    except BlockingIOError:
        pass
    assert 0 < sent < 64 << 20, "the server kept reading"
    client.sock.setblocking(True)
    server.expect_none("KeepAlive", 0.5, since=mark)
    assert not conn.closed


def test_expect_sent_waits_for_what_the_server_sent(server, client):
    register(client, server)
    ack = server.expect_sent("RegisterAck", timeout=1)
    assert ack.direction == "out" and ack["keepalive"] == 30
    client.send("ButtonTemplateReq")
    got = server.expect("ButtonTemplateReq")     # the same id both ways: separate cursors
    server.send("ButtonTemplateReq")
    sent = server.expect_sent("ButtonTemplateReq", timeout=1)
    assert got.direction == "in" and sent.direction == "out" and sent.time >= got.time
    with pytest.raises(SimTimeout):
        server.expect_sent("RegisterAck", timeout=0.2)


def test_a_close_by_the_client_is_timed(server, client):
    register(client, server)
    conn = server.connection()
    before = time.time()
    client.close()
    conn.wait_closed(5)
    assert before <= conn.closed_at <= time.time()


MALFORMED = [
    # kind, what the client's framing makes of it
    ("short_length", lambda b: struct.unpack_from("<I", b)[0] < 4),
    ("huge_length", lambda b: struct.unpack_from("<I", b)[0] >= 1 << 20),
    ("short_body", lambda b: b[8:12] == b"\x11\x01\0\0" and len(b) == 14),
    ("unknown_id", lambda b: struct.unpack_from("<I", b, 8)[0] not in m.MESSAGES),
    ("truncated", lambda b: struct.unpack_from("<I", b)[0] + 8 > len(b)),
    ("reserved_set", lambda b: struct.unpack_from("<I", b, 4)[0] != 0),
]


@pytest.mark.parametrize("kind,check", MALFORMED, ids=[k for k, _ in MALFORMED])
def test_malformed_frame_is_sent_as_asked_and_the_server_goes_on(server, client, kind,
                                                                 check):
    register(client, server)
    server.connection().send_malformed(kind)
    data = client.recv_bytes(5)
    assert check(data)
    # the server keeps serving: the client's keep-alive is still answered
    client.reader = m.FrameReader()
    client.pending = []
    client.send("KeepAlive")
    server.expect("KeepAlive")
    got = client.recv_bytes(5)
    assert got.endswith(m.frame(0x0100))


def test_malformed_frame_from_the_client_ends_only_that_connection(server):
    bad = SccpClient(server.address)
    bad.send_raw(struct.pack("<III", 1, 0, 0))
    conn = server.wait_connection()
    assert conn.wait_closed(5) == "closed"
    assert conn.errors
    good = SccpClient(server.address)
    register(good, server)
    good.close()
    bad.close()


@pytest.mark.parametrize("reset_type", [1, 2])
def test_reset_message_carries_its_type(server, client, reset_type):
    register(client, server)
    server.send_reset(reset_type)
    assert client.expect("Reset")["reset_type"] == reset_type


# -- a call -----------------------------------------------------------------

def test_a_call_is_driven_message_by_message(server, client):
    register(client, server)
    server.ring_in(call_ref=7, line=1, calling_number="5551234", calling_name="Alice")
    cs = client.expect("CallState")
    assert (cs["state"], cs["line"], cs["call_ref"]) == (4, 1, 7)
    ci = client.expect("CallInfo")
    assert (ci["calling_number"], ci["calling_name"], ci["call_type"]) == ("5551234",
                                                                           "Alice", 1)
    assert client.expect("SetRinger")["mode"] == 2
    client.send("OffHook", line=1, call_ref=7)
    server.expect("OffHook", where={"call_ref": 7})
    server.connect_call("127.0.0.1", 24000, call_ref=7)
    assert client.expect("SetRinger")["mode"] == 1
    assert client.expect("CallState")["state"] == 5
    orc = client.expect("OpenReceiveChannel")
    assert (orc["call_ref"], orc["payload_capability"], orc["packet_ms"]) == (7, 4, 20)
    client.send("OpenReceiveChannelAck", status=0, ip="127.0.0.1", port=16384,
                pass_through_id=orc["pass_through_id"], call_ref=7)
    smt = client.expect("StartMediaTransmission")
    assert (smt["remote_ip"], smt["remote_port"], smt["call_ref"]) == ("127.0.0.1", 24000, 7)
    ack = server.expect("OpenReceiveChannelAck")
    assert (ack["ip"], ack["port"]) == ("127.0.0.1", 16384)
    server.start_tone(0x21, call_ref=7)
    assert client.expect("StartTone")["tone"] == 0x21
    server.stop_tone(call_ref=7)
    client.expect("StopTone")
    client.send("OnHook")
    server.expect("OnHook")
    server.end_call(call_ref=7)
    client.expect("StopMediaTransmission")
    client.expect("CloseReceiveChannel")
    assert client.expect("CallState")["state"] == 2


# -- recording and waits -------------------------------------------------------

def test_messages_are_recorded_in_order_with_time_stamps(server, client):
    before = time.time()
    register(client, server)
    client.send("KeepAlive")
    client.expect("KeepAliveAck")
    server.expect("KeepAlive")
    seen = [(x.direction, x.name) for x in server.messages]
    assert seen == [("in", "Register"), ("out", "RegisterAck"), ("out", "CapabilitiesReq"),
                    ("in", "KeepAlive"), ("out", "KeepAliveAck")]
    times = [x.time for x in server.messages]
    assert times == sorted(times) and before <= times[0] <= time.time()


def test_expect_hands_out_each_message_once_and_times_out(server, client):
    register(client, server)
    with pytest.raises(SimTimeout, match="Register within 0.3 s"):
        server.expect("Register", timeout=0.3)
    mark = server.mark()
    client.register()
    second = server.expect("Register", timeout=5)
    assert server.messages.index(second) >= mark
    # `since` looks again from a mark
    assert server.expect("Register", since=0) is server.received("Register")[0]


def test_expect_none_fails_on_an_unwanted_message(server, client):
    register(client, server)
    server.expect_none("KeepAlive", 0.2)
    mark = server.mark()
    client.send("KeepAlive")
    with pytest.raises(AssertionError):
        server.expect_none("KeepAlive", 2, since=mark)


def test_several_servers_each_answer_and_record_their_own(tmp_path):
    names = ["active", "standby", "srst"]
    servers = [SccpServer("127.0.0.1", 0, name=n, keepalive=10 + i).start()
               for i, n in enumerate(names)]
    try:
        clients = [SccpClient(s.address) for s in servers]
        for i, c in enumerate(clients):
            c.register()
            assert c.expect("RegisterAck")["keepalive"] == 10 + i
            c.expect("CapabilitiesReq")
        clients[1].send("KeepAlive")
        clients[1].expect("KeepAliveAck")
        for s in servers:
            s.expect("Register")
        assert servers[1].received("KeepAlive") and not servers[0].received("KeepAlive")
        for c in clients:
            c.close()
    finally:
        for s in servers:
            s.stop()


# -- encoding -----------------------------------------------------------------

@pytest.mark.parametrize("name,fields", [
    ("RegisterReject", {"text": "x" * 34}),
    ("CallState", {"state": 1 << 32}),
    ("RegisterAck", {"protocol_version": 256}),
    ("ButtonTemplate", {"buttons": [{}] * 43}),
    ("OpenReceiveChannel", {"key": b"k" * 17}),
    ("StartMediaTransmission", {"remote_ip": "300.1.1.1"}),
    ("CallInfoV2", {"calling_name": "a\0b"}),
])
def test_values_that_do_not_fit_their_field_are_refused(name, fields):
    with pytest.raises(m.CodecError):
        m.encode(name, **fields)


def test_bodies_have_the_lengths_of_the_message_tables():
    lengths = {"Register": 68, "CapabilitiesRes": 296, "Alarm": 96, "OpenReceiveChannelAck": 24,
               "RegisterTokenReq": 36, "ConnectionStatisticsRes": 68,
               "PresenceSubscription": 272, "DeviceToUserDataV1": 44, "KeepAlive": 4,
               "StartMediaTransmission": 120, "CallInfo": 388, "RegisterAck": 24}
    for name, length in lengths.items():
        assert 4 + len(m.encode_body(name)) == length, name


def test_version_two_strings_follow_the_fixed_words():
    body = m.encode_body("CallInfoV2", line=1, call_ref=9, calling_number="100",
                         calling_name="Zoë")
    assert struct.unpack_from("<II", body) == (1, 9)
    assert body[32:] == b"100\0" + b"\0" * 8 + "Zoë".encode() + b"\0" * 4
    back = m.decode_body(0x14A, body)
    assert back["calling_name"] == "Zoë" and back["_complete"]


def test_short_bodies_decode_what_is_there():
    back = m.decode_body(0x0006, b"")
    assert back == {"_complete": False}
    back = m.decode_body(0x0111, struct.pack("<II", 4, 1))
    assert (back["state"], back["line"], back["_complete"]) == (4, 1, False)


def test_a_silent_station_is_dropped_after_the_keepalive_timeout(server, client):
    server.set(keepalive_timeout=2.0)
    register(client, server)
    # keep-alives hold the connection for longer than the timeout
    for _ in range(8):
        client.send("KeepAlive")
        client.expect("KeepAliveAck")
        time.sleep(0.2)
    assert not server.connection().closed
    assert server.connection().wait_closed(10) == "keepalive timeout"
    assert client.recv_bytes(5) == b""


def test_a_bad_setting_is_noted_and_the_connection_goes_on(server, client):
    server.set(button_template=[(300, 9)])
    register(client, server)
    client.send("ButtonTemplateReq")
    server.expect("ButtonTemplateReq")
    client.send("KeepAlive")
    client.expect("KeepAliveAck")
    assert server.errors and "ButtonTemplateReq" in server.errors[0][1]


@pytest.mark.parametrize("seed", range(5))
def test_random_bytes_from_a_client_never_stop_the_server(server, seed):
    import random
    rnd = random.Random(seed)
    bad = SccpClient(server.address)
    try:
        for _ in range(20):
            n = rnd.randrange(1, 64)
            head = m.frame(rnd.choice(list(m.MESSAGES)), bytes(rnd.randrange(256)
                                                                for _ in range(n)))
            data = head if rnd.random() < 0.5 else bytes(rnd.randrange(256) for _ in range(n))
            bad.send_raw(data)
    except OSError:
        pass        # the server dropped the stream
    bad.close()
    good = SccpClient(server.address)
    register(good, server)
    good.close()
