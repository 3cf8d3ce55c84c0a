"""vaultd's TLS client proxy in a device sandbox: the proxy socket is root's
alone; requests that must not reach the network are refused with their
status before any connection is made (SCCP in the non-secure mode, SSL 3.0,
a port out of range); list_status shows the connection table and the session
cache; a call server the trust list names is reached over TLS and resumed
after a restart; the probe's table against a threaded TLS peer (default
ports, a 16 KB record, seven connections and an eighth refused, a silent
server, a client leaving in the handshake, 802_1x without an identity). The
probe is tlsprobe, over the client library; the servers are openssl s_server
and Python's ssl inside the sandbox."""

import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))

import pki  # noqa: E402
from handset import wait_until  # noqa: E402
from test_vaultd_certs import boot, list_status, plant_mic, start_vaultd  # noqa: E402

PROBE = "/usr/local/bin/tlsprobe"


def probe(sb, kind, target):
    r = sb.run([PROBE, str(kind), target], input="", timeout=60)
    m = re.search(r"^status (\d+) (\d+) (.*)$", r.stdout, re.M)
    assert m, r.stdout + r.stderr
    return int(m[1]), int(m[2]), m[3]


def test_refusals_come_before_any_connection_and_the_tables_are_shown(make_sandbox, tmp_path):
    """The socket is 0600 root; SCCP in mode none gives INTERNAL/NOT_ALLOWED,
    type 2 INTERNAL/UNSUPPORTED, ports 0 and 65536 INTERNAL/BAD_ADDR, each
    with nothing connected; CO and SS list the empty tables."""
    mic = pki.Pki(tmp_path / "pki").cert("mic", "/CN=SEP0011/O=Example")
    sb = boot(make_sandbox)
    plant_mic(sb, mic, mic.key.pkcs1_der_bytes())
    start_vaultd(sb)
    st = sb.run(["stat", "-c", "%a %u %F", "/tmp/sslClntProxySock"], check=True).stdout.split()
    assert st[:2] == ["600", "0"] and "socket" in " ".join(st[2:]), st
    assert probe(sb, 1, "127.0.0.1") == (1, 14, "security mode non-secure")
    assert probe(sb, 2, "127.0.0.1:443") == (1, 11, "SSLv3 not supported")
    assert probe(sb, 5, "127.0.0.1:0") == (1, 10, "bad target addr")
    assert probe(sb, 5, "127.0.0.1:65536") == (1, 10, "bad target addr")
    log = sb.log()
    assert "SCCP 'NON-SECURE', no TLS" in log
    assert "TCP connect failed" not in log
    co = list_status(sb, "CO")
    assert "BEGIN ssl proxy clnt table info" in co
    assert "max allowed clnt conn: 8" in co
    assert "num active clnt conn : 0" in co
    ss = list_status(sb, "SS")
    assert "max allowed cache entries : 32" in ss
    assert "cache saving to disk enabled (/var/tmp/sec/clntSessCache)" in ss


def test_a_trusted_call_server_is_reached_over_tls_and_resumed_after_a_restart(
        make_sandbox, tmp_path):
    """With a signed trust list naming s_server's certificate for 127.0.0.1 (mode AUTH),
    SCCP through the proxy reaches it on 2443 with NULL-SHA, the MIC as client
    certificate (s_server demands one from the test CA), and relays both ways; the
    connection table shows the target as "HVM"; after a
    restart of vaultd the next connection resumes from the 0600 cache file; a
    certificate re-issued over another key (same subject, issuer and serial) is
    refused with a certificate error; in mode ENCR a TLS 1.0 server is reached with
    the AES suites."""
    sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "sgnfile"))
    import sgnfile  # noqa: E402
    from test_vaultd_trustlist import ISSUER, put, update  # noqa: E402
    keys = pki.Pki(tmp_path / "pki")
    sast = keys.key("sast")
    ca = keys.cert("ca", "/O=Example/CN=Test CA", ca=True)
    mic = keys.cert("mic", "/CN=SEP001122334455/O=Example", issuer=ca, serial=0x10)
    cm = keys.cert("cm", "/CN=cm/O=Example", issuer=ca, serial=0x11)
    forged = keys.cert("forged", "/CN=cm/O=Example", issuer=ca, serial=0x11)
    recs = [{"role": 0, "issuer": ISSUER, "serial": "0a0b", "subject": "CN=SAST;O=Example",
             "pubkey": str(sast.pem)},
            {"role": 1, "issuer": ISSUER, "serial": "11", "ip": "127.0.0.1",
             "subject": "CN=cm;O=Example", "cert": str(cm.der)}]
    ctl = sgnfile.build({"out": str(tmp_path / "ctl.tlv"), "key": str(sast.pem),
                         "filename": "CTLFile.tlv", "timestamp": 1700000000,
                         "signer": {"name": "CN=SAST signer", "serial": "0a0b",
                                    "issuer": ISSUER},
                         "ctl": recs})
    sb = boot(make_sandbox)
    plant_mic(sb, mic, mic.key.pkcs1_der_bytes())
    vd = start_vaultd(sb)
    put(sb, "/usr/tmp/CTLFile.tlv", ctl)
    assert update(sb)[-1] == 6
    for c in (cm, forged, ca):
        put(sb, f"/var/tmp/{c.pem.stem}.pem", c.pem.read_bytes())
        put(sb, f"/var/tmp/{c.pem.stem}.key", c.key.pem.read_bytes())

    def serve(cert):
        return sb.spawn(["openssl", "s_server", "-accept", "127.0.0.1:2443", "-rev",
                         "-cert", f"/var/tmp/{cert}.pem", "-key", f"/var/tmp/{cert}.key",
                         "-CAfile", "/var/tmp/ca.pem", "-Verify", "1",
                         "-cipher", "NULL-SHA:@SECLEVEL=0", "-tls1_2"],
                        stdin=subprocess.PIPE)

    def talk():
        r = sb.run([PROBE, "1", "127.0.0.1"], input="hello over tls\n", timeout=60)
        return r.stdout

    srv = serve("cm")
    out = ""
    for _ in range(50):     # s_server takes a moment to listen
        out = talk()
        if "status 0 0" in out:
            break
        time.sleep(0.2)
    assert "status 0 0" in out, out + sb.log()[-3000:]
    assert "version 3.3" in out and "cipherList NULL-SHA" in out
    assert "slt revo olleh" in out
    assert "SSL session new" in sb.log()
    st = sb.run(["stat", "-c", "%a", "/var/tmp/sec/clntSessCache"], check=True).stdout.strip()
    assert st == "600"
    # While connected, the table names the target by its trust-list role.
    held = sb.spawn([PROBE, "1", "127.0.0.1"], stdin=subprocess.PIPE)
    line = next((x for x in iter(held.stdout.readline, "") if x.startswith("status ")), "")
    assert line.startswith("status 0 0"), line + sb.log()[-2000:]
    co = list_status(sb, "CO")
    assert "num active clnt conn : 1" in co
    assert re.search(r"target +: 127\.0\.0\.1:2443 \(HVM\)", co), co
    held.stdin.close()
    held.wait(30)

    vd.terminate()
    vd.wait(15)
    start_vaultd(sb)
    assert "status 0 0" in talk()
    assert "SSL session reused" in sb.log()
    srv.kill()
    srv.wait(10)

    srv = serve("forged")
    out = ""
    for _ in range(50):
        out = talk()
        if re.search(r"^status 3 ", out, re.M):
            break
        time.sleep(0.2)
    assert re.search(r"^status 3 \d+ ", out, re.M), out
    srv.kill()
    srv.wait(10)

    # Mode ENCR offers the AES suites; a TLS 1.0 server is still reached.
    sb.run(["/usr/local/bin/secreqprobe", "setmode", "2"], check=True)
    srv = sb.spawn(["openssl", "s_server", "-accept", "127.0.0.1:2443", "-rev",
                    "-cert", "/var/tmp/cm.pem", "-key", "/var/tmp/cm.key",
                    "-cipher", "AES128-SHA:@SECLEVEL=0", "-tls1"], stdin=subprocess.PIPE)
    for _ in range(50):
        out = talk()
        if "status 0 0" in out:
            break
        time.sleep(0.2)
    assert "status 0 0" in out, out
    assert "version 3.1" in out and "cipherList AES256-SHA:AES128-SHA" in out, out
    assert "slt revo olleh" in out
    srv.kill()


# A threaded TLS peer for the probe table: "PORT:echo" echoes (and answers "big" with one
# 16 KB record), "PORT:silent" accepts and never speaks.
PEER = r"""
import socket, ssl, sys, threading
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
ctx.set_ciphers("AES128-SHA:AES256-SHA:@SECLEVEL=0")
def serve(conn):
    try:
        s = ctx.wrap_socket(conn, server_side=True)
        while True:
            data = s.recv(65536)
            if not data:
                break
            s.sendall(b"B" * 16384 if data.strip() == b"big" else data)
        s.close()
    except OSError:
        conn.close()
def listen(port, silent, ready):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(16)
    ready.set()
    held = []
    while True:
        c, _ = ls.accept()
        if silent:
            held.append(c)
        else:
            threading.Thread(target=serve, args=(c,), daemon=True).start()
for spec in sys.argv[3:]:
    port, mode = spec.split(":")
    ready = threading.Event()
    threading.Thread(target=listen, args=(int(port), mode == "silent", ready), daemon=True).start()
    ready.wait()
print("ready", flush=True)
threading.Event().wait()
"""


def status_of(proc):
    """The status line a held probe prints first (its debug lines come before it)."""
    line = next((x for x in iter(proc.stdout.readline, "") if x.startswith("status ")), "")
    m = re.match(r"status (\d+) (\d+) (.*)$", line)
    assert m, line
    return int(m[1]), int(m[2]), m[3]


def trusted_peer(make_sandbox, tmp_path, mic=True):
    """vaultd (with a MIC unless mic is False) whose trust list names a threaded TLS peer in
    CAPF and HTTPS records for 127.0.0.1; the peer echoes on 3804 and 443 and is silent on
    4433."""
    sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "sgnfile"))
    import sgnfile  # noqa: E402
    from test_vaultd_trustlist import ISSUER, put, update  # noqa: E402
    keys = pki.Pki(tmp_path / "pki")
    sast = keys.key("sast")
    ca = keys.cert("ca", "/O=Example/CN=Test CA", ca=True)
    phone = keys.cert("mic", "/CN=SEP001122334455/O=Example", issuer=ca, serial=0x10)
    srv = keys.cert("srv", "/CN=peer/O=Example", issuer=ca, serial=0x12)
    recs = [{"role": 0, "issuer": ISSUER, "serial": "0a0b", "subject": "CN=SAST;O=Example",
             "pubkey": str(sast.pem)}]
    recs += [{"role": role, "issuer": ISSUER, "serial": "12", "ip": "127.0.0.1",
              "subject": "CN=peer;O=Example", "cert": str(srv.der)} for role in (4, 7)]
    ctl = sgnfile.build({"out": str(tmp_path / "ctl.tlv"), "key": str(sast.pem),
                         "filename": "CTLFile.tlv", "timestamp": 1700000000,
                         "signer": {"name": "CN=SAST signer", "serial": "0a0b",
                                    "issuer": ISSUER},
                         "ctl": recs})
    sb = boot(make_sandbox)
    if mic:
        plant_mic(sb, phone, phone.key.pkcs1_der_bytes())
    start_vaultd(sb)
    put(sb, "/usr/tmp/CTLFile.tlv", ctl)
    assert update(sb)[-1] == 6
    put(sb, "/var/tmp/peer.pem", srv.pem.read_bytes())
    put(sb, "/var/tmp/peer.key", srv.key.pem.read_bytes())
    peer = sb.spawn(["/usr/bin/python3", "-c", PEER, "/var/tmp/peer.pem", "/var/tmp/peer.key",
                     "3804:echo", "443:echo", "4433:silent"])
    assert peer.stdout.readline().strip() == "ready", peer.stderr.read()
    return sb


def test_the_probe_table_against_a_threaded_tls_peer(make_sandbox, tmp_path):
    """Through the proxy to a threaded TLS peer the trust list names (CAPF and HTTPS records
    for 127.0.0.1): CAPF and HTTPS reach their default ports 3804 and 443 and echo; a 16 KB
    record arrives whole; seven connections echo while an eighth is refused NO_RESOURCE; a
    silent server gives TIMEOUT once the set-up time-out runs out; a client that leaves in
    the handshake frees its record."""
    sb = trusted_peer(make_sandbox, tmp_path)

    for kind, port in ((5, 3804), (3, 443)):
        r = sb.run([PROBE, str(kind), "127.0.0.1"], input="hello peer\n", timeout=60)
        assert re.search(r"^status 0 0", r.stdout, re.M), r.stdout + sb.log()[-3000:]
        assert "hello peer" in r.stdout
        assert f"using default port {port}" in sb.log()
    r = sb.run([PROBE, "5", "127.0.0.1"], input="big\n", timeout=60)
    assert "B" * 16384 in r.stdout

    # One set-up after the other: seven handshakes at once need more of the pool than
    # seven open connections hold.
    held = []
    for _ in range(7):
        held.append(sb.spawn([PROBE, "5", "127.0.0.1"], stdin=subprocess.PIPE))
        assert status_of(held[-1])[:2] == (0, 0), sb.log()[-3000:]
    assert probe(sb, 5, "127.0.0.1")[:2] == (1, 15)
    for i, p in enumerate(held):
        p.stdin.write(f"ping {i}\n")
        p.stdin.flush()
        assert next((x for x in iter(p.stdout.readline, "") if x == f"ping {i}\n"), None)
    for p in held:
        p.stdin.close()
        p.wait(30)

    t0 = time.monotonic()
    r = sb.run([PROBE, "5", "127.0.0.1:4433", "2"], input="", timeout=60)
    assert re.search(r"^status 1 7 conn setup timeout$", r.stdout, re.M), r.stdout
    assert time.monotonic() - t0 >= 1.5

    leaving = sb.spawn([PROBE, "5", "127.0.0.1:4433", "30"], stdin=subprocess.PIPE)
    wait_until(lambda: "num active clnt conn : 1" in list_status(sb, "CO"), 15, "the set-up")
    sb.run(["kill", "-KILL", str(leaving.inner_pid())], check=True)
    wait_until(lambda: "num active clnt conn : 0" in list_status(sb, "CO"), 15,
               "the record freed")


def test_without_an_identity_802_1x_is_refused_while_capf_goes_on(make_sandbox, tmp_path):
    """With neither MIC nor LSC, 802_1x (which must present one) gets CERT/NO_CLNT_CERT, and
    CAPF (which needs none) still reaches the trusted peer."""
    sb = trusted_peer(make_sandbox, tmp_path, mic=False)
    assert probe(sb, 4, "127.0.0.1:3804")[:2] == (3, 1)
    r = sb.run([PROBE, "5", "127.0.0.1"], input="no identity\n", timeout=60)
    assert re.search(r"^status 0 0", r.stdout, re.M), r.stdout
    assert "no identity" in r.stdout
