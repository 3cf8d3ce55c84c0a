"""The CAPF operation of vaultd in a device sandbox on a test network, driven with
secreqprobe: a planted MIC, a signed trust list naming the CAPF fixture's certificate
in a CAPF record, the CAPF fixture behind TLS on the network. A table of scenarios:
the install of an LSC that the next TLS connection presents, its update, fetch and
delete, the key operations, and the faults (an authentication error, RETRY_LATER, a
certificate for another key, a header byte by byte, a body of 4097 bytes, a server
the trust list does not hold, a cancel during key generation, a second start). The
scenarios run one after the other: vaultd's pool holds only a few TLS handshakes
at once."""

import ctypes
import os
import re
import ssl
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "sgnfile"))

import pki  # noqa: E402
import sgnfile  # noqa: E402
from capf_server import CapfServer, tls_context  # noqa: E402
from handset import wait_until  # noqa: E402
from test_vaultd_certs import (BASE, boot, certinfo, list_status, openssl_fields,  # noqa: E402
                               plant_mic, start_vaultd)
from test_vaultd_trustlist import ISSUER, put, update  # noqa: E402

PROBE = "/usr/local/bin/secreqprobe"
TLSPROBE = "/usr/local/bin/tlsprobe"
LSC = "/flash0/sec/lsc0"
CLONE_NEWNET = 0x40000000


def req(sb, *args, timeout=30):
    r = sb.run([PROBE, *args], check=True, timeout=timeout).stdout
    m = re.search(r"rc=(\d+) err=(\d+)/(\d+) <([^>]*)>", r)
    assert m, r
    fields = dict(line.split("=", 1) for line in r.splitlines()
                  if "=" in line and not line.startswith("rc="))
    return (int(m[1]), int(m[2]), int(m[3]), m[4]), fields


def status(sb):
    _, f = req(sb, "capfstatus")
    return int(f["status"]), int(f["reason"])


def wait_status(sb, want, timeout=30):
    try:
        wait_until(lambda: status(sb) == want, timeout, f"CAPF status {want}")
    except Exception as e:
        raise AssertionError(f"{e}; status {status(sb)}") from None


def start_in_netns(netns, server):
    """The fixture listens inside the test network's namespace: the thread that
    binds joins it; the server's own threads inherit it."""
    libc = ctypes.CDLL(None, use_errno=True)
    err = []

    def run():
        fd = os.open(f"/run/netns/{netns}", os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                err.append(ctypes.get_errno())
                return
        finally:
            os.close(fd)
        server.start()

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert not err, f"setns failed, errno {err}"
    return server


class CapfSite:
    """The handset on a test network with its MIC, a trust list holding the CAPF
    fixture's certificate (CAPF record) and the call server's for 127.0.0.1 (HVM
    record), and the CAPF server table set to the fixture's address."""

    def __init__(self, make_net, make_sandbox, tmp_path, subnet):
        self.tmp = tmp_path
        self.addr = f"{subnet}.1"
        keys = pki.Pki(tmp_path / "pki")
        self.keys = keys
        sast = keys.key("sast")
        self.ca = keys.cert("ca", "/O=Example/CN=Test CA", ca=True)
        self.mic = keys.cert("mic", "/CN=SEP001122334455/O=Example", issuer=self.ca,
                             serial=0x10)
        self.cm = keys.cert("cm", "/CN=cm/O=Example", issuer=self.ca, serial=0x11)
        self.capf_cert = keys.cert("capf", "/CN=capf/O=Example", issuer=self.ca, serial=0x12)
        self.stranger = keys.cert("stranger", "/CN=capf2/O=Example", issuer=self.ca,
                                  serial=0x13)
        recs = [{"role": 0, "issuer": ISSUER, "serial": "0a0b", "subject": "CN=SAST;O=Example",
                 "pubkey": str(sast.pem)},
                {"role": 4, "issuer": ISSUER, "serial": "12", "ip": self.addr,
                 "subject": "CN=capf;O=Example", "cert": str(self.capf_cert.der)},
                {"role": 1, "issuer": ISSUER, "serial": "11", "ip": "127.0.0.1",
                 "subject": "CN=cm;O=Example", "cert": str(self.cm.der)}]
        ctl = sgnfile.build({"out": str(tmp_path / "ctl.tlv"), "key": str(sast.pem),
                             "filename": "CTLFile.tlv", "timestamp": 1700000000,
                             "signer": {"name": "CN=SAST signer", "serial": "0a0b",
                                        "issuer": ISSUER},
                             "ctl": recs})
        self.net = make_net(addr=f"{self.addr}/24", dhcp=False)
        self.sb = sb = boot(make_sandbox, BASE, net=self.net, addr=f"{subnet}.2/24")
        plant_mic(sb, self.mic, self.mic.key.pkcs1_der_bytes())
        self.vaultd = start_vaultd(sb)
        put(sb, "/usr/tmp/CTLFile.tlv", ctl)
        assert update(sb)[-1] == 6
        assert req(sb, "capfset", self.addr, "-", "0", "0")[0][0] == 0
        self.servers = []

    def serve(self, cert=None, **kw):
        cert = cert or self.capf_cert
        ctx = tls_context(cert.pem, cert.key.pem, ciphers="AES128-SHA:AES256-SHA:@SECLEVEL=0",
                          min_version=ssl.TLSVersion.TLSv1, max_version=ssl.TLSVersion.TLSv1_2)
        srv = CapfServer(self.addr, tls=ctx, ca=self.ca, **kw)
        start_in_netns(self.net.netns, srv)
        self.servers.append(srv)
        return srv

    def stop_servers(self):
        for s in self.servers:
            s.stop()
        self.servers = []

    def start(self, mode=2, reason=1, auth="-"):
        rc, _ = req(self.sb, "capfstart", str(mode), str(reason), auth)
        return rc

    def connection(self, srv, timeout=30):
        try:
            return srv.wait_connection(timeout=timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.sb.log()[-6000:]}") from None

    def lsc_files(self):
        r = self.sb.run(f"cd {LSC} 2>/dev/null && stat -c '%n %a' * | sort", check=False)
        return dict(line.split() for line in r.stdout.splitlines())

    def stop(self):
        self.stop_servers()


@pytest.fixture
def site(make_net, make_sandbox, tmp_path, request):
    s = CapfSite(make_net, make_sandbox, tmp_path, request.param)
    yield s
    s.stop()


def enrol(site, srv, auth="-", mode=2):
    """Start, authenticate, a 2048-bit key with a status enquiry meanwhile, the
    certificate stored, the session ended with reason 1."""
    assert site.start(mode=mode, auth=auth) == (0, 0, 0, "")
    conn = site.connection(srv)
    res = conn.authenticate(timeout=30)
    conn.send("KEY_GEN_REQ", key_size=2048)
    conn.send("STATUS_ENQUIRY")
    first = conn.expect("REQ_IN_PROGRESS", 30)
    st = conn.expect("STATUS", 30)
    keys = conn.expect("KEY_GEN_RES", 60)
    der = conn.issue("/CN=QDN-LSC/O=Example")
    stored = conn.store_cert(der)
    conn.end_session(1)
    return conn, res, first, st, keys, der, stored


@pytest.mark.parametrize("site", ["10.201.0"], indirect=True)
def test_an_lsc_is_installed_updated_fetched_and_deleted_and_the_next_tls_connection_presents_it(
        site):
    """Install: AUTH_RES is signed with the MIC's key over "QDN" and the MAC and carries
    the authentication string; the 2048-bit key generation is answered REQ_IN_PROGRESS
    and a status enquiry meanwhile reason 18; the stored LSC files have their modes,
    CERT_INFO matches openssl, the key is the certificate's, the status is 16 with end
    reason 1 and the next SCCP connection presents the LSC to s_server. Then an update
    signed with the LSC gives 17, a fetch gets both certificates with end reason 0, and a
    delete gives 18 and no files."""
    sb = site.sb
    srv = site.serve()
    conn, auth, _, st, keys, der, stored = enrol(site, srv, auth="123456", mode=1)
    assert re.fullmatch(r"QDN[0-9A-F]{12}", auth.device_name), auth.device_name
    assert auth.cert == site.mic.der_bytes() and auth.cert_kind == 2
    assert auth.signature_ok is True
    assert auth.auth_str == "123456"
    assert st.get("reason") == 18, st
    assert keys.get("pubkey"), keys
    assert stored.get("reason") == 1, stored
    wait_status(sb, (16, 1))
    files = site.lsc_files()
    assert files == {"hash": "600", "phone.crt": "644", "phoneKey.pvt": "600"}, files
    crt = sb.run(["base64", f"{LSC}/phone.crt"], check=True).stdout
    import base64
    assert base64.b64decode(crt) == der
    (site.tmp / "lsc.der").write_bytes(der)
    got = certinfo(sb, 1)
    want = openssl_fields(site.tmp / "lsc.der")
    assert (got["hasCert"], got["isValid"]) == ("1", "1")
    for k in ("md5 Fingerprint", "serial", "subject", "issuer"):
        assert got[k] == want[k], k
    key = sb.run(f"/usr/local/bin/encfileprobe read {LSC}/phoneKey.pvt | "
                 "openssl rsa -inform DER -noout -modulus", check=True).stdout.strip()
    mod = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", str(site.tmp / "lsc.der"),
                          "-noout", "-modulus"], capture_output=True, text=True,
                         check=True).stdout.strip()
    assert key == mod
    ce = list_status(sb, "CE")
    assert re.search(r"device ID +: QDN[0-9A-F]{12}", ce), ce
    assert "auth string  : <********>" in ce and "123456" not in ce
    assert "         status       : 16 (LSC installed)" in ce
    assert "123456" not in sb.log()

    # The next TLS connection presents the LSC.
    for c in (site.cm, site.ca):
        put(sb, f"/var/tmp/{c.pem.stem}.pem", c.pem.read_bytes())
    put(sb, "/var/tmp/cm.key", site.cm.key.pem.read_bytes())
    s_srv = sb.spawn(["openssl", "s_server", "-accept", "127.0.0.1:2443", "-rev",
                      "-cert", "/var/tmp/cm.pem", "-key", "/var/tmp/cm.key",
                      "-CAfile", "/var/tmp/ca.pem", "-Verify", "1",
                      "-cipher", "NULL-SHA:@SECLEVEL=0", "-tls1_2"],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = ""
    for _ in range(50):
        out = sb.run([TLSPROBE, "1", "127.0.0.1"], input="hello\n", timeout=60).stdout
        if "status 0 0" in out:
            break
        time.sleep(0.2)
    assert "status 0 0" in out and "olleh" in out, out
    s_srv.kill()
    text = s_srv.communicate(timeout=10)[0]
    text = text.decode(errors="replace") if isinstance(text, bytes) else text
    # s_server's verify lines name the client certificate's subject.
    assert re.search(r"depth=0 CN ?= ?QDN-LSC", text), text
    assert "SEP001122334455" not in text

    # An update signed with the LSC.
    conn, auth, _, _, _, der2, stored = enrol(site, srv, mode=2)
    assert auth.cert == der and auth.cert_kind == 1 and auth.signature_ok is True
    wait_status(sb, (17, 1))
    assert base64.b64decode(sb.run(["base64", f"{LSC}/phone.crt"], check=True).stdout) == der2

    # A fetch: both certificates with their kinds, end reason 0.
    assert site.start() == (0, 0, 0, "")
    conn = srv.wait_connection(timeout=30)
    conn.authenticate(timeout=30)
    fetched = conn.fetch_certs()
    conn.end_session(1)
    kinds = sorted(k for k, _ in fetched.get("certs") or [])
    assert kinds == [1, 2], fetched
    assert (1, der2) in fetched["certs"] and (2, site.mic.der_bytes()) in fetched["certs"]
    wait_status(sb, (15, 0))

    # A delete.
    assert site.start() == (0, 0, 0, "")
    conn = srv.wait_connection(timeout=30)
    conn.authenticate(timeout=30)
    deleted = conn.delete_cert()
    assert deleted.get("reason") == 1, deleted
    conn.end_session(1)
    wait_status(sb, (18, 1))
    assert site.lsc_files() == {}


def started(site, srv, **kw):
    assert site.start(**kw) == (0, 0, 0, "")
    return site.connection(srv)


def key_ops(site, srv):
    """ENCRYPT_REQ and DECRYPT_REQ after a 1024-bit key generation: openssl opens the
    encryption with the new public key, and the decryption gives the plain data back."""
    conn = started(site, srv)
    conn.authenticate(timeout=30)
    assert conn.key_gen(1024).get("pubkey")
    res, ok = conn.encrypt(b"\x01" * 20)
    assert ok is True, res
    res, ok = conn.decrypt(b"secret data for the phone")
    assert ok is True, res
    conn.end_session(1)
    wait_status(site.sb, (15, 0))
    assert "secret data" not in site.sb.log()


def auth_error(site, srv):
    """END_SESSION with reason 7 after authentication gives 6 "LSC  authentication error"."""
    conn = started(site, srv)
    conn.authenticate(timeout=30)
    conn.end_session(7)
    wait_until(lambda: status(site.sb)[0] == 6 and status(site.sb)[1] != -1, 30, "status 6")
    _, f = req(site.sb, "capfstatus")
    assert f["status"] == "6"


def retry_later(site, srv):
    """RETRY_LATER with 4 s (outside 5..60) in place of AUTH_REQ closes the connection
    and the phone comes back after 10 s."""
    conn = started(site, srv)
    conn.session_id = 0
    conn.retry_later(4)   # in place of AUTH_REQ
    conn.wait_closed(10)
    t0 = time.monotonic()
    wait_status(site.sb, (10, -1))
    again = site.connection(srv, timeout=30)
    dt = time.monotonic() - t0
    assert 9.0 <= dt <= 14.0, dt
    again.authenticate(timeout=30)
    again.end_session(1)
    wait_status(site.sb, (15, 0))


def wrong_key(site, srv):
    """A certificate for another key gets STORE_CERT_RES reason 2 "Certificate check
    failed", the LSC stays absent and the status is 14."""
    conn = started(site, srv)
    conn.authenticate(timeout=30)
    assert conn.key_gen(1024).get("pubkey")
    res = conn.store_cert(site.cm.der_bytes())
    assert res.get("reason") == 2, res
    assert res.get("reason_text") == "Certificate check failed", res
    conn.end_session(1)
    wait_until(lambda: status(site.sb)[0] == 14 and status(site.sb)[1] != -1, 30, "status 14")
    assert site.lsc_files() == {}


def bytewise(site, srv):
    """AUTH_REQ sent one byte at a time is still answered."""
    conn = started(site, srv)
    conn.session_id = srv.next_session_id()
    conn.auth_sent = True
    conn.send("AUTH_REQ", version=1, bytewise=True, delay=0.03)
    res = conn.expect("AUTH_RES", 30)
    assert res.get("device_name", "").startswith("QDN")
    conn.end_session(1)
    wait_status(site.sb, (15, 0))


def long_body(site, srv):
    """A body length of 4097 loses the connection, and the phone retries."""
    conn = started(site, srv)
    conn.authenticate(timeout=30)
    conn.send_long_body()
    conn.wait_closed(10)
    wait_status(site.sb, (10, -1))
    again = site.connection(srv, timeout=45)
    again.authenticate(timeout=30)
    again.end_session(1)
    wait_status(site.sb, (15, 0))


def not_in_ctl(site, srv):
    """A CAPF server whose certificate the trust list does not hold gets no CAPF
    message; the status shows 10 "Retrying...Please wait"."""
    srv.stop()
    site.servers.remove(srv)
    other = site.serve(site.stranger)
    assert site.start() == (0, 0, 0, "")
    wait_until(lambda: "CAPF cert not in CTL" in site.sb.log(), 30, "the refusal")
    wait_status(site.sb, (10, -1))
    assert other.received() == []
    assert req(site.sb, "capfcancel")[0][0] == 0
    wait_until(lambda: status(site.sb)[0] == 11, 15, "status 11")


def cancel_keygen(site, srv):
    """CAPF_CANCEL during key generation sends END_SESSION reason 14 and gives 11."""
    conn = started(site, srv)
    conn.authenticate(timeout=30)
    conn.send("KEY_GEN_REQ", key_size=2048)
    conn.expect("REQ_IN_PROGRESS", 30)
    assert req(site.sb, "capfcancel")[0][0] == 0
    end = conn.expect("END_SESSION", 30, skip=("KEY_GEN_RES",))
    assert end.get("reason") == 14, end
    wait_until(lambda: status(site.sb)[0] == 11, 15, "status 11")


def second_start(site, srv):
    """A second CAPF_START while one runs fails RESOURCE_BUSY, not before 5.5 s."""
    conn = started(site, srv)   # the server stays silent: the session waits for AUTH_REQ
    t0 = time.monotonic()
    rc, _ = req(site.sb, "capfstart", "2", "1", "-")
    dt = time.monotonic() - t0
    assert rc == (1, 10, 6, "last CAPF session running"), rc
    assert dt >= 5.5, dt
    assert req(site.sb, "capfcancel")[0][0] == 0
    conn.wait_closed(15)
    wait_until(lambda: status(site.sb)[0] == 11, 15, "status 11")


@pytest.mark.parametrize("site, scenario", [
    ("10.202.0", key_ops), ("10.203.0", auth_error), ("10.204.0", retry_later),
    ("10.205.0", wrong_key), ("10.206.0", bytewise), ("10.207.0", long_body),
    ("10.208.0", not_in_ctl), ("10.209.0", cancel_keygen), ("10.210.0", second_start),
], indirect=["site"], ids=lambda v: v.__name__ if callable(v) else v)
def test_a_capf_scenario(site, scenario):
    """Each row one CAPF session against the fixture (see its function)."""
    srv = site.serve()
    scenario(site, srv)
