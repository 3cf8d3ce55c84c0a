"""The CAPF server fixture: its encoding, its exchanges checked with openssl,
its misbehaviour on command against a small client, recording, waits and TLS."""

import hashlib
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import pki  # noqa: E402
from capf_server import (DEFAULT_PORT, CapfServer, CodecError, Raw, SimTimeout,  # noqa: E402
                         UnexpectedMessage, crypto, decode_body, encode_body, frame,
                         tls_context)

DEV = "QDN00A0C9123456"

# TLS 1.0 is asked for on purpose: the phone's kit speaks it.
pytestmark = pytest.mark.filterwarnings("ignore:ssl.TLSVersion.TLSv1:DeprecationWarning")


class Client:
    """A phone reduced to its socket: sends and reads whole messages by hand."""

    def __init__(self, address, tls=None):
        self.sock = socket.create_connection(address, timeout=5)
        if tls is not None:
            self.sock = tls.wrap_socket(self.sock, server_hostname=None)
        self.reads = []           # (time, bytes) of every recv

    def send(self, mtype, sid=0, body=b"", proto=85):
        self.sock.sendall(struct.pack(">BBIH", proto, mtype, sid, len(body)) + body)

    def _exact(self, n, timeout):
        self.sock.settimeout(timeout)
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError("closed after %d of %d bytes" % (len(out), n))
            self.reads.append((time.monotonic(), chunk))
            out += chunk
        return out

    def read(self, timeout=5):
        """(protocol, type, session id, body length, body)."""
        hdr = self._exact(8, timeout)
        proto, mtype, sid, length = struct.unpack(">BBIH", hdr)
        return proto, mtype, sid, length, self._exact(length, timeout)

    def close(self):
        self.sock.close()


def ie(tag, value):
    return struct.pack(">BH", tag, len(value)) + value


def ies(body):
    out, pos = {}, 0
    while pos < len(body):
        tag, n = struct.unpack_from(">BH", body, pos)
        out.setdefault(tag, body[pos + 3:pos + 3 + n])
        pos += 3 + n
    return out


@pytest.fixture
def server():
    srv = CapfServer("127.0.0.1", 0).start()
    yield srv
    srv.stop()


@pytest.fixture
def client(server):
    c = Client(server.address)
    yield c
    c.close()


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """A CA, a phone's MIC and a key the phone 'generated', from pki.py."""
    p = pki.Pki(tmp_path_factory.mktemp("pki"))
    ca = p.cert("ca", "/CN=CAPF CA/O=Example", serial=1, ca=True, bits=1024)
    mic = p.cert("mic", "/CN=%s/O=Maker" % DEV, issuer=ca, serial=7, bits=1024)
    gen = p.key("generated", bits=1024)
    pkcs1_pub = subprocess.run(["openssl", "rsa", "-in", str(gen.pem), "-RSAPublicKey_out",
                                "-outform", "DER"], capture_output=True, check=True).stdout
    return {"ca": ca, "mic": mic, "gen": gen, "pub": pkcs1_pub}


def openssl_sign(key_pem, data):
    """PKCS#1 v1.5 type 1 over the data as they are, by openssl itself."""
    return subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", str(key_pem)], input=data,
                          capture_output=True, check=True).stdout


# -- the encoding ---------------------------------------------------------------

def test_fields_encode_to_the_wire_format_and_decode_back():
    """Every IE kind encodes big-endian with texts zero-ended and certificate
    entries of length 2 + data, and decodes back to the same fields."""
    body = encode_body(reason=26, reason_text="Add IE", option=3,
                       certs=[(1, b"\x30\x01"), (2, b"\x30\x02\x00")], strings=("ab", "cde"),
                       data=b"\x00\xff", version=2, auth_type=1, pubkey=b"\x30\x0d",
                       key_size=2048, auth_str="1234", wait=30, device_name=DEV)
    assert body.startswith(b"\x01\x00\x01\x1a" b"\x02\x00\x07Add IE\x00")
    assert b"\x04\x00\x0e\x02" b"\x00\x04\x00\x01\x30\x01" b"\x00\x05\x00\x02\x30\x02\x00" in body
    assert b"\x0a\x00\x02\x08\x00" in body and b"\x0c\x00\x02\x00\x1e" in body
    fields, order = decode_body(body)
    assert [t for t, _ in order] == [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13]
    assert fields == {"reason": 26, "reason_text": "Add IE", "option": 3,
                      "certs": [(1, b"\x30\x01"), (2, b"\x30\x02\x00")],
                      "strings": (b"ab", b"cde"), "data": b"\x00\xff", "version": 2,
                      "auth_type": 1, "pubkey": b"\x30\x0d", "key_size": 2048,
                      "auth_str": "1234", "wait": 30, "device_name": DEV}
    assert frame("END_SESSION", 0x01020304, b"") == b"\x55\x0f\x01\x02\x03\x04\x00\x00"


@pytest.mark.parametrize("body,why", [
    (b"\x01\x00\x05\x01", "runs past"),
    (b"\x06\x00\x01\x00\x01\x00", "IE header cut"),
    (ie(1, b"\x01\x02"), "has 2 bytes"),
    (ie(13, b"QDN"), "no terminating zero"),
    (ie(4, b"\x01\x00\x02\x00\x01"), "does not fit"),
    (ie(4, b"\x02\x00\x03\x00\x01\x30"), "entry 1 cut"),
    (ie(5, b"\x00\x01a\x00\x02bc"), "string of 1 bytes"),
])
def test_a_malformed_body_says_what_is_wrong(body, why):
    """A body that breaks the format raises CodecError naming the fault."""
    with pytest.raises(CodecError, match=why):
        decode_body(body)


def test_the_default_port_is_3804():
    """Unless told otherwise the server listens on port 3804."""
    assert DEFAULT_PORT == 3804
    assert CapfServer().port == 3804


# -- recording and waits ----------------------------------------------------------

def test_every_message_is_recorded_with_its_time_and_session_check(server, client):
    """Messages both ways are kept in order with their time; one from the phone
    with another session id than the server chose is marked."""
    conn = server.wait_connection()
    before = time.time()
    client.send(2, 0, ie(7, b"\x02"))          # before AUTH_REQ: session 0 is right
    first = conn.next()
    conn.authenticate_start(session_id=0x1234)
    client.read()
    client.send(19, 0x1234, ie(1, b"\x01"))
    client.send(19, 0x9999, ie(1, b"\x01"))
    second, third = conn.next(), conn.next()
    assert [m.name for m in server.messages] == ["AUTH_RES", "AUTH_REQ", "STATUS", "STATUS"]
    assert [m.direction for m in server.messages] == ["in", "out", "in", "in"]
    assert first.session_ok and second.session_ok and not third.session_ok
    times = [m.time for m in server.messages]
    assert before <= times[0] <= times[1] <= times[2] <= times[3] <= time.time()
    with pytest.raises(SimTimeout):
        conn.next(timeout=0.2)
    client.send(21, 0x1234)
    with pytest.raises(UnexpectedMessage):
        conn.expect("STATUS")


def test_a_bad_header_from_the_phone_is_recorded_and_ends_the_connection(server, client):
    """A protocol id other than 85 or a body above 4096 bytes is an error of
    the phone: recorded, and the connection closed."""
    conn = server.wait_connection()
    client.send(19, 0, b"", proto=86)
    assert conn.wait_closed() == "closed"
    assert conn.received[0].error == "protocol id 86"
    c2 = Client(server.address)
    conn2 = server.wait_connection()
    c2.sock.sendall(struct.pack(">BBIH", 85, 19, 0, 4097))
    conn2.wait_closed()
    assert conn2.received[0].error == "body length 4097 above 4096"
    assert len(server.errors) == 2
    c2.close()


# -- misbehaviour ------------------------------------------------------------------

def test_a_header_sent_a_byte_at_a_time(server, client):
    """bytewise sends every byte on its own, `delay` apart, and the message
    still reads whole."""
    conn = server.wait_connection()
    sender = threading.Thread(target=conn.send, args=("AUTH_REQ",),
                              kwargs={"session_id": 5, "bytewise": True, "delay": 0.05,
                                      "version": 1})
    sender.start()
    proto, mtype, sid, length, body = client.read()
    sender.join()
    assert (proto, mtype, sid, body) == (85, 1, 5, ie(7, b"\x01"))
    header_reads = []
    got = 0
    for t, chunk in client.reads:
        if got < 8:
            header_reads.append(t)
        got += len(chunk)
    assert len(header_reads) >= 2
    assert header_reads[-1] - header_reads[0] >= 0.05 * 6


def test_a_body_length_of_4097(server, client):
    """send_long_body claims 4097 body bytes and sends them."""
    conn = server.wait_connection()
    conn.send_long_body()
    proto, mtype, sid, length, body = client.read()
    assert (proto, mtype, length, len(body)) == (85, 3, 4097, 4097)


def test_another_protocol_id_and_a_wrong_session_id(server, client):
    """The header's protocol id and session id go out as told."""
    conn = server.wait_connection()
    conn.authenticate_start(session_id=0x10)
    client.read()
    conn.send_bad_protocol("STATUS_ENQUIRY", protocol=7)
    conn.send_wrong_session()
    assert client.read()[:3] == (7, 18, 0x10)
    assert client.read()[:3] == (85, 18, 0x11)
    conn.send("KEY_GEN_REQ", body_length=1, key_size=512)
    proto, mtype, sid, length, body = client.read()
    assert length == 1 and body == b"\x0a"


def test_silence_sends_nothing_but_still_records(server):
    """A silent server accepts and says nothing; what the phone sends is kept."""
    server.silent = True
    c = Client(server.address)
    conn = server.wait_connection()
    assert conn.authenticate_start() is None
    with pytest.raises(socket.timeout):
        c.read(timeout=0.5)
    c.send(17, 0)
    assert conn.expect("REQ_IN_PROGRESS").session_ok is False   # AUTH_REQ was never sent
    assert conn.suppressed
    c.close()


@pytest.mark.parametrize("how,client_sees", [("close", EOFError),
                                             ("reset", ConnectionResetError)])
def test_the_server_closes_or_resets(server, client, how, client_sees):
    """close ends with FIN, reset with RST."""
    conn = server.wait_connection()
    getattr(conn, how)()
    with pytest.raises(client_sees):
        client.read()
    assert conn.close_reason == ("closed" if how == "close" else "reset")


def test_the_phone_closing_is_seen(server, client):
    """The phone's close is the connection's end, reason "peer"."""
    conn = server.wait_connection()
    client.close()
    assert conn.wait_closed() == "peer"


# -- the exchanges, checked with openssl ---------------------------------------------

def auth_res(client, keys, sid, signature):
    cert = keys["mic"].der_bytes()
    client.send(2, sid, ie(7, b"\x02") + ie(13, DEV.encode() + b"\0") +
                ie(4, b"\x01" + struct.pack(">HH", len(cert) + 2, 2) + cert) +
                ie(6, signature) + ie(1, b"\x01"))


def test_the_auth_signature_made_by_openssl_is_accepted_and_a_flipped_byte_refused(
        server, keys):
    """AUTH_RES's signature over the device name, its zero and the certificate
    is checked with openssl: one made by `openssl pkeyutl -sign` passes, the
    same with one byte flipped fails."""
    cert = keys["mic"].der_bytes()
    good = openssl_sign(keys["mic"].key.pem, hashlib.sha1(DEV.encode() + b"\0" + cert).digest())
    bad = bytearray(good)
    bad[len(bad) // 2] ^= 0x01
    for sig, ok in ((good, True), (bytes(bad), False)):
        c = Client(server.address)
        conn = server.wait_connection()
        conn.authenticate_start(session_id=77)
        assert c.read()[1] == 1
        auth_res(c, keys, 77, sig)
        from capf_server import AuthResult
        res = AuthResult(conn.expect("AUTH_RES"))
        assert res.device_name == DEV and res.cert_kind == 2 and res.cert == cert
        assert res.signature_ok is ok
        c.close()


@pytest.mark.parametrize("size", [None, 2048])
def test_a_certificate_is_issued_for_the_generated_key(server, client, keys, size):
    """KEY_GEN_REQ goes with or without IE 10; the PKCS#1 key of KEY_GEN_RES
    gets a certificate from the server's CA that openssl verifies, with that
    key, and STORE_CERT_REQ carries it as an LSC."""
    server.ca = keys["ca"]
    conn = server.wait_connection()
    conn.device_name = DEV
    conn.send("KEY_GEN_REQ", **({} if size is None else {"key_size": size}))
    _, mtype, _, _, body = client.read()
    assert mtype == 3 and ies(body).get(10) == (None if size is None else struct.pack(">H", size))
    client.send(17)
    client.send(4, 0, ie(9, keys["pub"]))
    res = conn.expect("KEY_GEN_RES", skip=("REQ_IN_PROGRESS",))
    assert res["pubkey"] == keys["pub"] and conn.pubkey == keys["pub"]
    der = conn.issue(serial=0x42)
    assert crypto.cert_pubkey_pkcs1(der) == keys["pub"]
    work = server.ca.pem.parent
    (work / "lsc.der").write_bytes(der)
    subprocess.run(["openssl", "x509", "-inform", "DER", "-in", str(work / "lsc.der"), "-out",
                    str(work / "lsc.pem")], check=True)
    subprocess.run(["openssl", "verify", "-CAfile", str(keys["ca"].pem), str(work / "lsc.pem")],
                   check=True, capture_output=True)
    subject = subprocess.run(["openssl", "x509", "-in", str(work / "lsc.pem"), "-noout",
                              "-subject", "-serial"], capture_output=True, text=True,
                             check=True).stdout
    assert "CN = %s" % DEV in subject and "serial=42" in subject
    conn.send("STORE_CERT_REQ", certs=[(1, der)])
    _, mtype, _, _, body = client.read()
    assert mtype == 9
    entry = ies(body)[4]
    assert entry[0] == 1 and struct.unpack(">HH", entry[1:5]) == (len(der) + 2, 1)
    assert entry[5:] == der


def test_encrypt_and_decrypt_results_are_checked_with_openssl(server, client, keys):
    """ENCRYPT_RES must open with the phone's public key to the data asked;
    DECRYPT_REQ carries data encrypted for that key, and DECRYPT_RES must give
    them back."""
    conn = server.wait_connection()
    conn.pubkey = keys["pub"]
    data = b"sign these 20 byte."
    for answer, want in ((openssl_sign(keys["gen"].pem, data), True),
                         (openssl_sign(keys["gen"].pem, data + b"!"), False)):
        conn.send("ENCRYPT_REQ", data=data)
        _, mtype, _, _, body = client.read()
        assert mtype == 5 and ies(body)[6] == data
        client.send(17)
        client.send(6, 0, ie(6, answer))
        msg = conn.expect("ENCRYPT_RES", skip=("REQ_IN_PROGRESS",))
        assert crypto.verify_private_encrypt(conn.pubkey, data, msg["data"]) is want
    plain = b"a session key"
    conn.send("DECRYPT_REQ", data=crypto.encrypt_for(conn.pubkey, plain))
    _, mtype, _, _, body = client.read()
    assert mtype == 7
    opened = subprocess.run(["openssl", "pkeyutl", "-decrypt", "-inkey", str(keys["gen"].pem)],
                            input=ies(body)[6], capture_output=True, check=True).stdout
    assert opened == plain


def test_the_requests_without_exchange_logic_go_out_as_asked(server, client):
    """STATUS_ENQUIRY, RETRY_LATER with and without IE 12, ABORT_REQ and
    END_SESSION with any reason and text carry what was asked."""
    conn = server.wait_connection()
    conn.authenticate_start(session_id=3)
    client.read()
    conn.retry_later(45)
    conn.retry_later()
    conn.send("ABORT_REQ")
    conn.end_session(7, text="refused")
    conn.end_session(None)
    conn.send("STATUS_ENQUIRY")
    got = [client.read() for _ in range(6)]
    assert [(g[1], ies(g[4])) for g in got] == [
        (16, {12: b"\x00\x2d"}), (16, {}), (20, {}), (15, {1: b"\x07", 2: b"refused\0"}),
        (15, {}), (18, {})]
    assert all(g[2] == 3 for g in got)
    client.send(21, 3)
    client.send(19, 3, ie(1, b"\x12") + ie(2, b"Generating Keys\0"))
    assert conn.expect("ABORT_RES").body == b""
    st = conn.expect("STATUS")
    assert st["reason"] == 18 and st["reason_text"] == "Generating Keys"


def test_raw_values_go_out_unchanged(server, client):
    """Raw() sends an IE value as it stands, so a test can send a text
    without its zero or a value of the wrong width."""
    conn = server.wait_connection()
    conn.send("AUTH_REQ", ies=[(13, Raw(b"QDN")), (7, Raw(b"\x01\x02"))])
    body = client.read()[4]
    assert body == ie(13, b"QDN") + ie(7, b"\x01\x02")


# -- TLS -------------------------------------------------------------------------

@pytest.fixture(scope="module")
def tls_cert(tmp_path_factory):
    p = pki.Pki(tmp_path_factory.mktemp("tls"))
    return p.cert("capf", "/CN=capf.example/O=Example", serial=9)


@pytest.mark.parametrize("server_range,client_flag,ok", [
    ((ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_2), "-tls1", True),
    ((ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_2), "-tls1_2", True),
    ((ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2), "-tls1", False),
    ((ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_2), "-tls1_3", False),
])
def test_tls_keeps_to_its_protocol_range(tls_cert, server_range, client_flag, ok):
    """The server speaks only the protocols of its range: openssl s_client with
    one inside gets the session, one outside is refused."""
    ctx = tls_context(tls_cert.pem, tls_cert.key.pem, ciphers="AES128-SHA",
                      min_version=server_range[0], max_version=server_range[1])
    with CapfServer("127.0.0.1", 0, tls=ctx, auth_on_connect=True, session_id=0x77) as srv:
        r = subprocess.run(["openssl", "s_client", "-connect", "%s:%d" % srv.address,
                            client_flag, "-cipher", "AES128-SHA:@SECLEVEL=0"],
                           input=b"", capture_output=True, timeout=20)
        out = r.stdout.decode(errors="replace")
        if ok:
            conn = srv.wait_connection()
            assert "Cipher is AES128-SHA" in out or "Cipher    : AES128-SHA" in out
            srv._wait(lambda: conn.tls_version is not None, 5, "the handshake")
            assert conn.cipher[0] == "AES128-SHA"
        else:
            assert "Cipher is (NONE)" in out or r.returncode != 0


def test_a_tls_exchange_reads_like_tcp(tls_cert):
    """Behind TLS the messages, their records and the exchanges are the same."""
    ctx = tls_context(tls_cert.pem, tls_cert.key.pem)
    with CapfServer("127.0.0.1", 0, tls=ctx) as srv:
        cctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        cctx.check_hostname = False
        cctx.verify_mode = ssl.CERT_NONE
        c = Client(srv.address, tls=cctx)
        conn = srv.wait_connection()
        conn.authenticate_start(session_id=0x31)
        assert c.read()[:3] == (85, 1, 0x31)
        conn.send("STATUS_ENQUIRY", bytewise=True, delay=0.01)
        assert c.read()[1] == 18
        c.send(19, 0x31, ie(1, b"\x01"))
        assert conn.expect("STATUS")["reason"] == 1
        assert conn.tls_version in ("TLSv1.2", "TLSv1.3")
        c.close()
        assert conn.wait_closed() in ("peer", "peer reset")
