"""The simulator as its own process (to run beside a handset sandbox) and
behind TLS."""

import os
import socket
import ssl
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import tshark  # noqa: E402
from sccp_server import SccpServer, SimTimeout, tls_port  # noqa: E402
from sccp_server.client import SccpClient  # noqa: E402
from sccp_server.remote import RemoteError, RemoteSimulator  # noqa: E402

TCP_CLOSE, TCP_CLOSE_WAIT = 7, 8


@pytest.fixture
def sim(tmp_path):
    s = RemoteSimulator(["active=127.0.0.1:0", "standby=127.0.0.1:0"],
                        pcap=tmp_path / "cm.pcap", prefix=["env"],
                        settings={"keepalive": 12})
    yield s
    s.stop()


def test_process_serves_and_is_scripted_over_its_control_pipe(sim, tmp_path):
    active, standby = sim["active"], sim["standby"]
    assert active.port != standby.port
    c = SccpClient(active.address)
    c.register()
    assert c.expect("RegisterAck")["keepalive"] == 12
    c.expect("CapabilitiesReq")
    reg = active.expect("Register", timeout=5)
    assert reg["device_type"] == 365 and reg.name == "Register"
    active.ring_in(call_ref=11, calling_number="777")
    assert c.expect("CallState")["call_ref"] == 11
    assert c.expect("CallInfo")["calling_number"] == "777"
    c.expect("SetRinger")
    with pytest.raises(SimTimeout):
        standby.expect("Register", timeout=0.2)
    conn = active.connection()
    conn.send_malformed("unknown_id")
    assert c.recv().id == 0x7777
    conn.reset()
    with pytest.raises(ConnectionResetError):
        c.recv_bytes(5)
    assert conn.close_reason == "reset"
    kinds = [(x.direction, x.name) for x in active.messages]
    assert kinds[:3] == [("in", "Register"), ("out", "RegisterAck"), ("out", "CapabilitiesReq")]
    with pytest.raises(RemoteError):
        active.send("NoSuchMessage")
    sim.stop()
    pdus = tshark.decode(str(tmp_path / "cm.pcap"), ports=(active.port, standby.port))
    assert [p.message_name for p in pdus][:4] == ["RegisterReq", "RegisterAck",
                                                 "CapabilitiesReq", "CallState"]


def test_a_process_server_stops_listening_and_listens_again(sim):
    active = sim["active"]
    c = SccpClient(active.address)
    c.register()
    c.expect("RegisterAck")
    c.expect("CapabilitiesReq")
    stopped = active.stop_listening()
    assert not active.listening
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(active.address, timeout=2).close()
    conn = active.connection()
    conn.close()
    assert c.recv(5) is None
    assert conn.closed_at >= stopped
    assert active.listen() >= stopped and active.listening
    again = SccpClient(active.address)
    again.register()
    assert active.expect("Register", timeout=5).conn == 0
    assert active.expect("Register", timeout=5).conn == 1
    again.close()
    c.close()


def test_process_refuses_calls_outside_its_list(sim):
    with pytest.raises(RemoteError, match="no server call"):
        sim.request(0, "stop")
    with pytest.raises(RemoteError, match="no such server"):
        sim.request("nowhere", "mark")


def test_tls_port_is_the_port_plus_443():
    assert tls_port(2000) == 2443


def test_server_behind_tls_speaks_sccp_inside_it(tmp_path):
    cert, key = tmp_path / "cm.pem", tmp_path / "cm.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=cm.test", "-keyout", str(key), "-out", str(cert)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert), str(key))
    srv = SccpServer("127.0.0.1", 0, pcap=str(tmp_path / "tls.pcap"), tls_context=ctx).start()
    try:
        cli = ssl.create_default_context(cafile=str(cert))
        c = SccpClient(srv.address, wrap=lambda s: cli.wrap_socket(s, server_hostname="cm.test"))
        c.register()
        assert c.expect("RegisterAck")["keepalive"] == 30
        c.expect("CapabilitiesReq")
        srv.expect("Register")
        srv.connection().reset()
        # TLS reports the end either way; the TCP state tells RST (CLOSE) from FIN
        # (CLOSE_WAIT)
        try:
            c.recv_bytes(5)
        except (ConnectionResetError, ssl.SSLError):
            pass
        assert c.sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] == TCP_CLOSE
        # a plain client gets no SCCP from a TLS server
        plain = socket.create_connection(srv.address, timeout=5)
        plain.sendall(b"\0" * 12)
        plain.settimeout(5)
        try:
            answer = plain.recv(100)
        except ConnectionResetError:
            answer = b""
        assert not answer.startswith(b"\x18\0\0\0")
        plain.close()
        assert len(srv.connections) == 1
    finally:
        srv.stop()
    # the capture holds the plaintext, so tshark reads SCCP from it
    pdus = tshark.decode(str(tmp_path / "tls.pcap"), ports=(srv.port,))
    assert [p.message_name for p in pdus][:2] == ["RegisterReq", "RegisterAck"]


def test_bad_control_lines_get_an_error_and_the_next_request_still_runs():
    import io
    import json

    from sccp_server import control
    srv = SccpServer("127.0.0.1", 0).start()
    try:
        out = io.StringIO()
        control.serve([srv], io.StringIO('not json\n{"id": 2, "call": "mark"}\n'
                                          '{"id": 3, "call": "send", "args": ["Bogus"]}\n'
                                          '{"id": 4, "server": 5, "call": "mark"}\n'), out)
        replies = [json.loads(x) for x in out.getvalue().splitlines()]
    finally:
        srv.stop()
    assert [r["ok"] for r in replies] == [False, True, False, False]
    assert replies[1]["result"] == 0


def test_the_process_behind_tls_takes_suites_versions_a_client_ca_and_a_key_log(tmp_path):
    """Given --tls-ciphers, --tls-min/--tls-max, --tls-client-ca and --tls-keylog the
    process serves TLS 1.2 with that suite only, records the client certificate's
    subject, and writes the session's secrets for tshark."""
    def selfsigned(name, subj):
        cert, key = tmp_path / (name + ".pem"), tmp_path / (name + ".key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                        "1", "-subj", subj, "-keyout", str(key), "-out", str(cert)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return cert, key
    cert, key = selfsigned("cm", "/CN=cm.test")
    phone, phone_key = selfsigned("phone", "/CN=SEP0011")
    keylog = tmp_path / "keys.log"
    sim = RemoteSimulator(["active=127.0.0.1:0"], prefix=["env"], tls_cert=cert, tls_key=key,
                          tls={"ciphers": "AES128-SHA:@SECLEVEL=0", "min": "TLSv1_2",
                               "max": "TLSv1_2", "client_ca": phone, "keylog": keylog})
    try:
        active = sim["active"]

        def client(ciphers):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_ciphers(ciphers)
            ctx.load_cert_chain(str(phone), str(phone_key))
            return lambda s: ctx.wrap_socket(s)
        c = SccpClient(active.address, wrap=client("AES128-SHA:AES256-SHA:@SECLEVEL=0"))
        assert c.sock.version() == "TLSv1.2"
        assert c.sock.cipher()[0] == "AES128-SHA"
        c.register()
        c.expect("RegisterAck")
        active.expect("Register", timeout=5)
        info = active.connection().info()
        assert ["commonName", "SEP0011"] in [list(rdn[0]) for rdn in info["client_subject"]]
        assert "CLIENT_RANDOM" in keylog.read_text()
        with pytest.raises((ssl.SSLError, OSError)):
            SccpClient(active.address, wrap=client("AES256-SHA:@SECLEVEL=0"))
    finally:
        sim.stop()
