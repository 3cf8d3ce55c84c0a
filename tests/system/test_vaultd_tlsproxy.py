"""vaultd's TLS client proxy in a device sandbox: the proxy socket is root's
alone; requests that must not reach the network are refused with their
status before any connection is made (SCCP in the non-secure mode, SSL 3.0,
a port out of range); list_status shows the connection table and the session
cache; a call server the trust list names is reached over TLS and resumed
after a restart. The probe is tlsprobe, over the client library; the server
is openssl s_server inside the sandbox."""

import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))

import pki  # noqa: E402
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
