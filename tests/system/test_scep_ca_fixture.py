"""tests/fixtures/scep_ca: its answers are openssl's own for the same files, and each
misbehaviour is what a plain client sees."""

import http.client
import os
import socket
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import pki  # noqa: E402
from scep_ca import ScepCa  # noqa: E402

PATH = "/certsrv/mscep/mscep.dll?operation=GetCACert&message=keon"


@pytest.fixture
def certs(tmp_path):
    p = pki.Pki(tmp_path / "pki")
    root = p.cert("root", "/CN=Fixture Root", ca=True)
    auth = p.cert("auth", "/CN=RA sign", issuer=root, serial=2, ku="critical,digitalSignature",
                  bc="CA:FALSE")
    return root, auth


def get(port, path=PATH):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    c.request("GET", path)
    r = c.getresponse()
    return r.status, r.getheader("Content-Type"), r.read()


def test_getcacert_answers_equal_openssls_in_the_given_order(certs, tmp_path):
    """Several certificates are openssl crl2pkcs7's PKCS#7 of them in that order; one is its DER."""
    root, auth = certs
    for files in ([auth.pem, root.pem], [root.pem, auth.pem]):
        ca = ScepCa("127.0.0.1", 0, files)
        try:
            status, ctype, body = get(ca.port)
        finally:
            ca.stop()
        args = ["openssl", "crl2pkcs7", "-nocrl", "-outform", "DER"]
        for f in files:
            args += ["-certfile", str(f)]
        assert (status, ctype) == (200, "application/x-x509-ca-ra-cert")
        assert body == subprocess.run(args, capture_output=True, check=True).stdout
        listed = subprocess.run(["openssl", "pkcs7", "-inform", "DER", "-print_certs", "-noout"],
                                input=body, capture_output=True, check=True).stdout.decode()
        names = [l for l in listed.splitlines() if l.startswith("subject=")]
        assert names == [f"subject=CN = {'RA sign' if f == auth.pem else 'Fixture Root'}"
                         for f in files]
    ca = ScepCa("127.0.0.1", 0, [root.der])
    try:
        assert get(ca.port) == (200, "application/x-x509-ca-cert", root.der_bytes())
        status, _, caps = get(ca.port, "/certsrv/mscep/mscep.dll?operation=GetCACaps&message=x")
        assert status == 200 and b"POSTPKIOperation" in caps
        assert [e["line"] for e in ca.events] == [f"GET {PATH} HTTP/1.1",
                                                  "GET /certsrv/mscep/mscep.dll?operation=GetCACaps&message=x HTTP/1.1"]
        assert all("time" in e for e in ca.events)
    finally:
        ca.stop()


def test_each_misbehaviour_in_turn(certs, tmp_path):
    """500, garbage, a wrong type, silence and a close, in that order, then the chain again."""
    root, _ = certs
    events = tmp_path / "events.json"
    ca = ScepCa("127.0.0.1", 0, [root.pem], ["500", "garbage", "type", "silent", "close", "serve"],
                str(events))
    try:
        assert get(ca.port)[0] == 500
        with pytest.raises(http.client.HTTPException):
            get(ca.port)
        assert get(ca.port)[1] == "text/html"
        s = socket.create_connection(("127.0.0.1", ca.port))
        s.sendall(f"GET {PATH} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        s.settimeout(1)
        with pytest.raises(socket.timeout):
            s.recv(1)
        s.close()
        s = socket.create_connection(("127.0.0.1", ca.port))
        s.settimeout(5)
        assert s.recv(1) == b""
        s.close()
        assert get(ca.port) == (200, "application/x-x509-ca-cert", root.der_bytes())
    finally:
        ca.stop()
    assert [e["action"] for e in ca.events] == ["500", "garbage", "type", "silent", "close", "serve"]
    assert len(events.read_text().splitlines()) == 6
