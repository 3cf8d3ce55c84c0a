"""The phone's CAPF codec and the CAPF server fixture read the same bytes the
same way over a socket, in both directions, field by field."""

import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))

from capf_server import CapfServer, Raw, frame  # noqa: E402

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
PEER_IN_BUILD = os.path.join("tests", "capfpeer", "capf_codec_peer")


def find_peer():
    """The codec peer of the build under test (HANDSET_BUILD, else build/);
    CAPF_CODEC_PEER names another."""
    if os.environ.get("CAPF_CODEC_PEER"):
        return os.environ["CAPF_CODEC_PEER"]
    return os.path.join(os.environ.get("HANDSET_BUILD", os.path.join(ROOT, "build")),
                        PEER_IN_BUILD)


PEER = find_peer()


def pattern(n, mul, add):
    # the codec peer builds the same bytes
    return bytes((i * mul + add) & 0xFF for i in range(n))


DEV = "QDN00A0C9123456"
LSC, MIC = pattern(300, 7, 1), pattern(500, 11, 2)
SIG, PUB, DATA = pattern(128, 255, 255), pattern(140, 1, 0x30), pattern(64, 3, 0)

# What the codec peer sends, in order: type, session id, IE tags in order, fields.
FROM_PHONE = [
    ("AUTH_RES", 0, [7, 13, 4, 6, 11, 1],
     {"version": 2, "device_name": DEV, "certs": [(2, MIC)], "data": SIG, "auth_str": "123456",
      "reason": 26}),
    ("AUTH_RES", 0x11111111, [1, 2], {"reason": 2, "reason_text": "Add IE"}),
    ("KEY_GEN_RES", 0xA5A5A5A5, [9], {"pubkey": PUB}),
    ("KEY_GEN_RES", 0xA5A5A5A5, [1], {"reason": 5}),
    ("KEY_GEN_RES", 0xA5A5A5A5, [1], {"reason": 2}),
    ("ENCRYPT_RES", 0xFFFFFFFF, [6], {"data": DATA}),
    ("ENCRYPT_RES", 1, [1, 2], {"reason": 2, "reason_text": "Encrypt"}),
    ("DECRYPT_RES", 2, [6], {"data": DATA[:20]}),
    ("DECRYPT_RES", 3, [1, 2], {"reason": 4, "reason_text": "Missing info. for the operation"}),
    ("STORE_CERT_RES", 4, [1], {"reason": 1}),
    ("STORE_CERT_RES", 5, [1, 2], {"reason": 16, "reason_text": "Not support cert type"}),
    ("FETCH_CERT_RES", 6, [4, 1], {"certs": [(1, LSC), (2, MIC)], "reason": 1}),
    ("FETCH_CERT_RES", 7, [1], {"reason": 17}),
    ("FETCH_CERT_RES", 8, [4, 1, 2],
     {"certs": [(1, LSC)], "reason": 2, "reason_text": "Cert not comnplete"}),
    ("DEL_CERT_RES", 9, [1], {"reason": 1}),
    ("END_SESSION", 10, [1], {"reason": 14}),
    ("REQ_IN_PROGRESS", 11, [], {}),
    ("STATUS", 12, [1, 2], {"reason": 18, "reason_text": "Generating Keys"}),
    ("STATUS", 13, [1, 2], {"reason": 19, "reason_text": "Encryption/Decryption"}),
    ("ABORT_RES", 14, [], {}),
]

ALL_TAGS = list(range(1, 14))

# What the server sends: name, session id, how (fields or ies), what the codec must read.
TO_PHONE = [
    ("AUTH_REQ", 0x01020304, {"version": 1, "auth_type": 3}, {"version": 1, "auth_type": 3}),
    ("AUTH_REQ", 0x01020304, {}, {}),
    ("KEY_GEN_REQ", 7, {"key_size": 2048}, {"key_size": 2048, "key_size_asked": 2048}),
    ("KEY_GEN_REQ", 7, {}, {"key_size_asked": 1024}),
    ("ENCRYPT_REQ", 7, {"data": DATA}, {"data": DATA}),
    ("DECRYPT_REQ", 7, {"data": DATA[:33]}, {"data": DATA[:33]}),
    ("STORE_CERT_REQ", 7, {"certs": [(1, LSC)]}, {"certs": [(1, LSC)]}),
    ("STORE_CERT_REQ", 7, {"certs": [(1, LSC), (2, MIC)]}, {"certs": [(1, LSC), (2, MIC)]}),
    ("FETCH_CERT_REQ", 7, {}, {}),
    ("DEL_CERT_REQ", 7, {}, {}),
    ("END_SESSION", 7, {"reason": 7}, {"reason": 7}),
    ("END_SESSION", 7, {}, {}),
    ("RETRY_LATER", 0, {"wait": 30}, {"wait": 30, "wait_seconds": 30}),
    ("RETRY_LATER", 0, {"wait": 4}, {"wait": 4, "wait_seconds": 10}),
    ("RETRY_LATER", 0, {"wait": 61}, {"wait": 61, "wait_seconds": 10}),
    ("RETRY_LATER", 0, {}, {"wait_seconds": 10}),
    ("STATUS_ENQUIRY", 7, {}, {}),
    ("ABORT_REQ", 0xFFFFFFFF, {}, {}),
    ("STATUS_ENQUIRY", 7,
     {"reason": 1, "reason_text": "x", "option": 4, "strings": ("ab", "cdefg"),
      "pubkey": PUB, "auth_str": "1234", "device_name": DEV},
     {"reason": 1, "reason_text": "x", "option": 4, "strings": (b"ab", b"cdefg"),
      "pubkey": PUB, "auth_str": "1234", "device_name": DEV}),
    # the first of two equal tags
    ("END_SESSION", 7, {"ies": [("reason", 5), ("reason", 1)]}, {"reason": 5}),
    # bodies the codec must refuse, tag by tag
    ("END_SESSION", 7, {"ies": [(13, Raw(b"QDN")), ("reason", 1)]},
     {"reason": 1, "errors": [13]}),
    ("STORE_CERT_REQ", 7, {"ies": [(4, Raw(b"\x01\x00\x02\x00\x01"))]}, {"errors": [4]}),
    ("KEY_GEN_REQ", 7, {"ies": [(10, Raw(b"\x08"))]}, {"key_size_asked": 1024, "errors": [10]}),
    ("STORE_CERT_REQ", 7, {"ies": [(4, Raw(b"\x02\x00\x03\x00\x01\x30"))]}, {"errors": [4]}),
    # a header sent a byte at a time
    ("AUTH_REQ", 9, {"version": 2, "bytewise": True, "delay": 0.005}, {"version": 2}),
]


def hexed(value):
    """A field as the peer prints it: bytes as hex, tuples and pairs as lists."""
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, (list, tuple)):
        return [hexed(v) for v in value]
    return value


def run_peer(server, script, timeout=30):
    """Starts the peer, lets `script(conn)` play, closes, returns (status, JSON lines)."""
    p = subprocess.Popen([PEER, server.host, str(server.port)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        conn = server.wait_connection(timeout=10)
        script(conn)
        out, err = p.communicate(timeout=timeout)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return p.returncode, [json.loads(line) for line in out.splitlines() if line.strip()], err


@pytest.fixture
def server():
    srv = CapfServer("127.0.0.1", 0).start()
    yield srv
    srv.stop()


def test_the_peer_exists():
    """The codec peer is built (tests/capfpeer)."""
    assert os.access(PEER, os.X_OK), PEER


def test_every_message_in_both_directions_reads_field_by_field(server):
    """Each message the phone's codec builds is decoded by the fixture to the
    same type, session id, IE order and fields; each message the fixture
    builds is decoded by the codec to the same fields, malformed IEs refused
    tag by tag."""
    received = []

    def script(conn):
        for want in FROM_PHONE:
            received.append(conn.next(timeout=10))
        for name, sid, how, _ in TO_PHONE:
            conn.send(name, session_id=sid, **how)
        conn.close()

    status, lines, err = run_peer(server, script)
    assert status == 0, err
    for msg, (name, sid, tags, fields) in zip(received, FROM_PHONE):
        assert msg.error is None, (name, msg.error)
        assert (msg.name, msg.session_id, msg.protocol) == (name, sid, 85)
        assert msg.tags == tags, name
        assert msg.fields == fields, name
        assert msg.body_length == len(msg.body)
    assert len(lines) == len(TO_PHONE)
    for line, (name, sid, how, want) in zip(lines, TO_PHONE):
        want = dict(want)
        errors = want.pop("errors", [])
        assert (line.pop("name"), line.pop("session_id")) == (name, sid)
        line.pop("type")
        line.pop("body_length")
        assert line.pop("errors") == errors, (name, line)
        assert line == {k: hexed(v) for k, v in want.items()}, name


def test_a_body_whose_ie_runs_past_it_is_refused_for_every_tag(server):
    """An IE whose length runs past the body fails every getter, even for a
    tag placed before it would have matched afterwards."""
    def script(conn):
        for _ in FROM_PHONE:
            conn.next(timeout=10)
        conn.send_raw(frame("STATUS_ENQUIRY", 7, b"\x06\x00\x09\x01\x02" + b"\x01\x00\x01\x01"))
        conn.close()

    status, lines, err = run_peer(server, script)
    assert status == 0, err
    assert lines[0]["errors"] == ALL_TAGS


@pytest.mark.parametrize("misbehave,want", [
    (lambda c: c.send_bad_protocol("AUTH_REQ", protocol=84, version=1),
     {"header_error": "protocol", "protocol": 84, "body_length": 4}),
    (lambda c: c.send_long_body(), {"header_error": "length", "protocol": 85,
                                    "body_length": 4097}),
])
def test_a_header_the_codec_refuses(server, misbehave, want):
    """A protocol id other than 85 or a body length of 4097 is refused at the
    header, before any body is read."""
    def script(conn):
        for _ in FROM_PHONE:
            conn.next(timeout=10)
        conn.send("STATUS_ENQUIRY", session_id=1)
        misbehave(conn)

    status, lines, err = run_peer(server, script)
    assert status == 3, err
    assert lines[0]["name"] == "STATUS_ENQUIRY"
    assert lines[-1] == want
