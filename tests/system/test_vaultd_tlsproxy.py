"""vaultd's TLS client proxy in a device sandbox: the proxy socket is root's
alone; requests that must not reach the network are refused with their
status before any connection is made (SCCP in the non-secure mode, SSL 3.0,
a port out of range); list_status shows the connection table and the session
cache. The probe is tlsprobe, over the client library."""

import os
import re
import sys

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
