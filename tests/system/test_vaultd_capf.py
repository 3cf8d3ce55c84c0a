"""vaultd's CAPF server table in a device sandbox, driven with secreqprobe: a
configured server the trust list names is taken with its defaults, one it does
not name is refused; the table comes back from its 0600 cache after a restart
of vaultd; "CE" lists it; the status starts at 0 with end reason -1; clearing
it, or removing the trust list, empties it and deletes the cache."""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "sgnfile"))

import pki  # noqa: E402
import sgnfile  # noqa: E402
from test_vaultd_certs import boot, list_status, start_vaultd  # noqa: E402
from test_vaultd_trustlist import ISSUER, put, update  # noqa: E402

PROBE = "/usr/local/bin/secreqprobe"
CACHE = "/var/tmp/sec/capfCache"


def req(sb, *args):
    r = sb.run([PROBE, *args], check=True).stdout
    m = re.search(r"rc=(\d+) err=(\d+)/(\d+) <([^>]*)>", r)
    assert m, r
    fields = dict(line.split("=", 1) for line in r.splitlines()
                  if "=" in line and not line.startswith("rc="))
    return (int(m[1]), int(m[2]), int(m[3]), m[4]), fields


def test_the_capf_table_follows_the_trust_list_and_survives_a_restart(make_sandbox, tmp_path):
    """A configured CAPF server the trust list names is stored with port 3804 and
    priority 0; one it does not name gets CAPF/NOT_IN_CTL; after a restart of vaultd the
    table comes back from its 0600 cache; clearing it or deleting the trust list empties
    it and removes the cache."""
    keys = pki.Pki(tmp_path / "pki")
    sast = keys.key("sast")
    capf = keys.cert("capf", "/CN=capf/O=Example", serial=0x14)
    ctl = sgnfile.build({
        "out": str(tmp_path / "ctl.tlv"), "key": str(sast.pem), "filename": "CTLFile.tlv",
        "timestamp": 1700000000,
        "signer": {"name": "CN=SAST signer", "serial": "0a0b", "issuer": ISSUER},
        "ctl": [{"role": 0, "issuer": ISSUER, "serial": "0a0b", "subject": "CN=SAST;O=Example",
                 "pubkey": str(sast.pem)},
                {"role": 4, "issuer": ISSUER, "serial": "14", "ip": "10.0.0.4",
                 "dns": "capf.example.com", "subject": "CN=capf;O=Example",
                 "cert": str(capf.der)}]})
    sb = boot(make_sandbox)
    vd = start_vaultd(sb)
    assert req(sb, "capfset", "10.0.0.4", "-", "0", "0")[0] == (1, 10, 1, "no CTL, can't use CAPF")
    put(sb, "/usr/tmp/CTLFile.tlv", ctl)
    assert update(sb)[-1] == 6

    assert req(sb, "capfset", "10.0.0.5", "-", "0", "0")[0] == (1, 10, 2, "capf srvr not in ctl")
    assert req(sb, "capfset", "10.0.0.4", "capf.example.com", "0", "0")[0][0] == 0
    rc, e = req(sb, "capfget", "0")
    assert rc[0] == 0
    assert (e["ip"], e["dns"], e["port"], e["priority"], e["valid"]) == \
        ("10.0.0.4", "capf.example.com", "3804", "0", "1")
    rc, st = req(sb, "capfstatus")
    assert rc[0] == 0 and (st["status"], st["reason"]) == ("0", "-1")
    mode = sb.run(["stat", "-c", "%a", CACHE], check=True).stdout.strip()
    assert mode == "600"

    vd.terminate()
    vd.wait(15)
    vd = start_vaultd(sb)
    rc, e = req(sb, "capfget", "0")
    assert (e["ip"], e["valid"]) == ("10.0.0.4", "1"), e
    ce = list_status(sb, "CE")
    for line in [" * BEGIN CAPF info", "         init mode    : 2 (init'ed from Config)",
                 "         CAPF-tbl [0]", "           ip addr    : 10.0.0.4",
                 "           port       : 3804 (default)", " * END   CAPF info"]:
        assert line in ce, line

    assert req(sb, "capfclear")[0][0] == 0
    assert req(sb, "capfget", "0")[1]["valid"] == "0"
    assert sb.run(["test", "-e", CACHE]).returncode != 0

    assert req(sb, "capfset", "10.0.0.4", "-", "3805", "2")[0][0] == 0
    assert req(sb, "capfget", "0")[1]["port"] == "3805"
    assert req(sb, "ctldelete")[0][0] == 0
    assert req(sb, "capfget", "0")[1]["valid"] == "0"
    assert sb.run(["test", "-e", CACHE]).returncode != 0
