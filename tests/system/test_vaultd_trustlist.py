"""vaultd's trust-list requests in a device sandbox: CTL_UPDATE of a list left
in /usr/tmp installs it once, flushes the session cache only when it changes
and reports a missing file as a TFTP error; CTL_INFO and CTL_ITEM describe it
as the builder wrote it; LOOKUP_SRVR answers from its table; CTL_DELETE leaves
every server non-secure; the list outlives a restart of vaultd. Lists are made
by the signed-file builder, certificates by pki.py, over openssl."""

import base64
import hashlib
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "sgnfile"))

import pki  # noqa: E402
import sgnfile  # noqa: E402
from test_vaultd_certs import boot, plant_mic, start_vaultd  # noqa: E402

ISSUER = "CN=Test CA;O=Example"
PROBE = "/usr/local/bin/secreqprobe"


def records(sast, hvm_cert, capf_cert, tftp):
    return [{"role": 0, "issuer": ISSUER, "serial": "0a0b", "subject": "CN=SAST;O=Example",
             "pubkey": str(sast.pem)},
            {"role": 1, "issuer": ISSUER, "serial": "02", "ip": "10.0.0.2",
             "dns": "cm.example.com", "subject": "CN=cm;O=Example", "cert": str(hvm_cert.der)},
            {"role": 3, "issuer": ISSUER, "serial": "03", "ip": "10.0.0.3",
             "pubkey": str(tftp.pem)},
            {"role": 4, "issuer": ISSUER, "serial": "04", "dns": "capf.example.com",
             "cert": str(capf_cert.der)}]


def trust_list(tmp_path, sast, recs, out, ts):
    return sgnfile.build({"out": str(tmp_path / out), "key": str(sast.pem),
                          "filename": "CTLFile.tlv", "timestamp": ts,
                          "signer": {"name": "CN=SAST signer", "serial": "0a0b",
                                     "issuer": ISSUER},
                          "ctl": recs})


def put(sb, path, data):
    sb.run(f"base64 -d > {path}", input=base64.b64encode(data).decode(), check=True)


def fields(stdout):
    return dict(line.split("=", 1) for line in stdout.splitlines()
                if "=" in line and not line.startswith(("rc=", "status=")))


def header(stdout):
    m = re.search(r"status=(\d+) class=(\d+) subcode=(\d+) desc=<([^>]*)> len=(\d+)", stdout)
    assert m, stdout
    return (int(m[1]), int(m[2]), int(m[3]), m[4], int(m[5]))


def update(sb):
    r = sb.run([PROBE, "ctlupdate", "nodl"], check=True).stdout
    return header(r) + (int(fields(r)["result"]),)


def lookup(sb, name, kind):
    r = sb.run([PROBE, "lookup", name, str(kind)], check=True).stdout
    m = re.search(r"rc=(\d+) err=(\d+)/(\d+) <([^>]*)>", r)
    assert m, r
    return (int(m[1]), int(m[2]), int(m[3]), m[4])


def exists(sb, path):
    return sb.run(["test", "-e", path]).returncode == 0


def test_the_trust_list_is_installed_described_looked_up_and_deleted(make_sandbox, tmp_path):
    """6 and secModeAuth, 7 with the cache kept, 8 with it gone, no file 5 as
    TFTP; the summary equals the builder's header and openssl's MD5; each
    record reads back; lookups follow the table; a delete leaves 10 for every
    type and mode NONE; a restart of vaultd finds the list installed."""
    keys = pki.Pki(tmp_path / "pki")
    sast, tftp = keys.key("sast"), keys.key("tftp")
    ca = keys.cert("ca", "/O=Example/CN=Test CA", ca=True)
    mic = keys.cert("mic", "/CN=SEP001122334455/O=Example", issuer=ca, serial=0x10)
    cm = keys.cert("cm", "/CN=cm/O=Example", issuer=ca, serial=0x11)
    capf = keys.cert("capf", "/CN=capf/O=Example", issuer=ca, serial=0x12)
    recs = records(sast, cm, capf, tftp)
    sb = boot(make_sandbox)
    plant_mic(sb, mic, mic.key.pkcs1_der_bytes())
    vd = start_vaultd(sb)

    # No file and no list: FAILED_NO_CTL, class TFTP with status 0.
    assert update(sb) == (0, 9, 0, "tftp error", 88, 4)
    assert lookup(sb, "10.0.0.2", 2)[0] == 10

    first = trust_list(tmp_path, sast, recs, "first.tlv", 1700000000)
    put(sb, "/usr/tmp/CTLFile.tlv", first)
    assert update(sb) == (0, 0, 0, "", 88, 6)
    assert exists(sb, "/var/tmp/sec/secModeAuth")
    assert not exists(sb, "/usr/tmp/CTLFile.tlv")
    sb.run("echo x > /var/tmp/sec/clntSessCache", check=True)
    put(sb, "/usr/tmp/CTLFile.tlv", first)
    assert update(sb) == (0, 0, 0, "", 88, 7)
    assert exists(sb, "/var/tmp/sec/clntSessCache")
    later = trust_list(tmp_path, sast, recs, "later.tlv", 1700000100)
    put(sb, "/usr/tmp/CTLFile.tlv", later)
    assert update(sb) == (0, 0, 0, "", 88, 8)
    assert not exists(sb, "/var/tmp/sec/clntSessCache")
    assert update(sb) == (0, 9, 0, "tftp error", 88, 5)

    r = sb.run([PROBE, "ctlinfo"], check=True).stdout
    assert header(r) == (0, 0, 0, "", 312)
    info = fields(r)
    md5 = subprocess.run(["openssl", "dgst", "-md5", "-r", str(tmp_path / "later.tlv")],
                         capture_output=True, text=True, check=True).stdout.split()[0]
    assert md5 == hashlib.md5(later).hexdigest()
    assert info["md5"].lower() == md5
    assert (info["hasCtl"], info["valid"], info["entries"]) == ("1", "1", "4")
    assert (info["signerName"], info["signerIssuer"]) == ("CN=SAST signer", ISSUER)
    assert (info["signerSerial"], info["timestamp"]) == ("0A0B", "1700000100")

    want = [("0", "", "", "0", "CN=SAST;O=Example"),
            ("1", "10.0.0.2", "cm.example.com", "1", "CN=cm;O=Example"),
            ("3", "10.0.0.3", "", "0", ""), ("4", "", "capf.example.com", "1", "")]
    for i, (role, ip, dns, has_cert, subject) in enumerate(want):
        r = sb.run([PROBE, "ctlitem", str(i)], check=True).stdout
        assert header(r) == (0, 0, 0, "", 452), i
        it = fields(r)
        assert (it["found"], it["role"], it["ip"], it["dns"], it["hasCert"], it["subject"]) == \
            ("1", role, ip, dns, has_cert, subject), i
    r = sb.run([PROBE, "ctlitem", "-1"], check=True).stdout
    assert header(r)[:4] == (1, 7, 7, "bad index")
    assert (fields(r)["found"], fields(r)["role"]) == ("0", "-1")
    r = sb.run([PROBE, "ctlitem", "4"], check=True).stdout
    assert header(r) == (0, 0, 0, "", 452)
    assert fields(r)["found"] == "0"

    for name, kind, result in [("10.0.0.2", 2, 9), ("cm.example.com", 2, 9),
                               ("10.0.0.3", 1, 9), ("capf.example.com", 4, 9),
                               ("10.0.0.9", 2, 11), ("10.0.0.9", 4, 11)]:
        assert lookup(sb, name, kind) == (result, 0, 0, ""), (name, kind)
    assert lookup(sb, "10.0.0.2", 5) == (1, 1, 1, "bad name or type")

    # vaultd restarts with the list installed.
    p_mark = len(sb.log())
    sb.run(f"kill {vd.inner_pid()}", check=True)
    vd.wait(timeout=15)
    start_vaultd(sb)
    assert "** phone has CTL ** mode AUTH" in sb.log()[p_mark:]
    assert lookup(sb, "10.0.0.3", 1)[0] == 9
    assert fields(sb.run([PROBE, "ctlinfo"], check=True).stdout)["valid"] == "1"

    assert entity(sb, "addentity", "1", "10.0.0.8", "non_secure") == (0, 0, 0, "")
    assert entity(sb, "addentity", "5", "10.0.0.9", "non_secure") == (0, 0, 0, "")
    assert exists(sb, "/var/tmp/sec/srstCache") and exists(sb, "/var/tmp/sec/tftpCache")
    r = sb.run([PROBE, "ctldelete"], check=True).stdout
    assert "rc=0 err=0/0 <>" in r
    # The SRST list goes with the trust list, the TFTP list stays.
    assert not exists(sb, "/var/tmp/sec/srstCache")
    assert exists(sb, "/var/tmp/sec/tftpCache")
    for kind in (1, 2, 3, 4):
        assert lookup(sb, "10.0.0.2", kind)[0] == 10, kind
    assert not exists(sb, "/var/tmp/sec/secModeAuth")
    assert not exists(sb, "/flash0/sec/ctl/CTLFile.tlv")
    info = fields(sb.run([PROBE, "ctlinfo"], check=True).stdout)
    assert info["hasCtl"] == "0"


def test_an_update_not_signed_by_the_installed_list_is_refused(make_sandbox, tmp_path):
    """A later list signed by a key the installed list holds only as a call
    server gives 5 CTL/8 and the installed list stays as it was."""
    keys = pki.Pki(tmp_path / "pki")
    sast, tftp, other = keys.key("sast"), keys.key("tftp"), keys.key("other")
    ca = keys.cert("ca", "/O=Example/CN=Test CA", ca=True)
    cm = keys.cert("cm", "/CN=cm/O=Example", issuer=ca, serial=0x11)
    recs = records(sast, cm, cm, tftp)
    sb = boot(make_sandbox)
    start_vaultd(sb)
    put(sb, "/usr/tmp/CTLFile.tlv", trust_list(tmp_path, sast, recs, "a.tlv", 100))
    assert update(sb)[5] == 6
    before = sb.run(["md5sum", "/flash0/sec/ctl/CTLFile.tlv"], check=True).stdout
    forged = sgnfile.build({"out": str(tmp_path / "f.tlv"), "key": str(other.pem),
                            "filename": "CTLFile.tlv", "timestamp": 200,
                            "signer": {"name": "CN=x", "serial": "02", "issuer": ISSUER},
                            "ctl": recs + [{"role": 0, "issuer": ISSUER, "serial": "09",
                                            "pubkey": str(other.pem)}]})
    put(sb, "/usr/tmp/CTLFile.tlv", forged)
    assert update(sb) == (0, 7, 8, "signer is bad/not-found", 88, 5)
    assert sb.run(["md5sum", "/flash0/sec/ctl/CTLFile.tlv"], check=True).stdout == before


def entity(sb, *args):
    r = sb.run([PROBE, *args], check=True).stdout
    m = re.search(r"rc=(-?\d+) err=(\d+)/(\d+) <([^>]*)>", r)
    assert m, r
    return (int(m[1]), int(m[2]), int(m[3]), m[4])


def settings(sb, block, changes):
    """Writes words into a settings block of prefsd."""
    raw = bytearray.fromhex(sb.run(["/usr/local/bin/cfgclient", "dump", block],
                                   check=True).stdout.strip())
    for off, data in changes:
        raw[off:off + len(data)] = data
    sb.run(["/usr/local/bin/cfgclient", "load", block, raw.hex()], check=True)


def restart_vaultd(sb, vd):
    sb.run(f"kill {vd.inner_pid()}", check=True)
    vd.wait(timeout=15)
    return start_vaultd(sb)


def test_entities_fill_the_server_lists_which_outlive_restarts(make_sandbox, tmp_path):
    """ADD_ENTITY follows the list rules (no list "no CTL" for SRST only, an
    authority must sign, a gateway need not, five entries, files only in
    /flash0/sec/misc); DEL_ENTITY removes every SRST entry of an address and
    one TFTP entry; both lists and a secure mode outlive restarts of vaultd,
    the trust list a restart of the handset, and a configured gateway stays
    one entry."""
    from test_vaultd_certs import list_status
    keys = pki.Pki(tmp_path / "pki")
    sast, tftp = keys.key("sast"), keys.key("tftp")
    ca = keys.cert("ca", "/O=Example/CN=Test CA", ca=True)
    mic = keys.cert("mic", "/CN=SEP001122334455/O=Example", issuer=ca, serial=0x10)
    cm = keys.cert("cm", "/CN=cm/O=Example", issuer=ca, serial=0x11)
    srstca = keys.cert("srstca", "/O=Example/OU=SRST/CN=SRST CA", ca=True)
    nosign = keys.cert("nosign", "/O=Example/CN=No Sign", ku="critical,cRLSign",
                       bc="critical,CA:TRUE")
    gw = keys.cert("gw", "/O=Example/CN=gw", issuer=srstca, serial=0x31)
    gw2 = keys.cert("gw2", "/O=Example/CN=gw", issuer=srstca, serial=0x32)
    sb = boot(make_sandbox)
    plant_mic(sb, mic, mic.key.pkcs1_der_bytes())
    vd = start_vaultd(sb)
    misc = "/flash0/sec/misc"
    for name, cert in (("srstca", srstca), ("nosign", nosign), ("gw", gw), ("gw2", gw2),
                       ("SRST-10.2.0.7", gw)):
        put(sb, f"{misc}/{name}.crt", cert.der_bytes())
    sb.run(f"ln -s {misc}/gw.crt {misc}/link.crt", check=True)

    assert entity(sb, "addentity", "1", "10.2.0.1", "non_secure") == (1, 7, 1, "no CTL")
    assert entity(sb, "addentity", "5", "10.3.0.1", "non_secure") == (0, 0, 0, "")
    put(sb, "/usr/tmp/CTLFile.tlv",
        trust_list(tmp_path, sast, records(sast, cm, cm, tftp), "a.tlv", 1700000000))
    assert update(sb)[5] == 6

    refused = (1, 1, 14, "certFile not a file in /flash0/sec/misc")
    for args, want in [
            (("1", "-", f"{misc}/srstca.crt"), (0, 0, 0, "")),
            (("1", "-", f"{misc}/nosign.crt"), (1, 3, 7, "SRST CA has no 'sign' extn")),
            (("1", "10.2.0.1", f"{misc}/nosign.crt"), (0, 0, 0, "")),
            (("1", "10.2.0.2", "non_secure"), (0, 0, 0, "")),
            (("1", "10.2.0.9", "/etc/passwd"), refused),
            (("1", "10.2.0.9", f"{misc}/link.crt"), refused),
            (("1", "10.2.0.9", f"{misc}/none.crt"), (1, 2, 2, "No such file or directory")),
            (("1", "10.2.0.3", f"{misc}/gw.crt"), (0, 0, 0, "")),
            (("1", "10.2.0.3", f"{misc}/gw2.crt"), (0, 0, 0, "")),
            (("1", "10.2.0.4", "non_secure"), (1, 1, 15, "SRST list full")),
            (("5", "10.3.0.1", "non_secure"), (0, 0, 0, "")),
            (("5", "10.3.0.2", "/etc/passwd"), refused),
            (("2", "10.3.0.2", "non_secure"), (1, 1, 11, "add HTTPS_ROOT unsupported"))]:
        assert entity(sb, "addentity", *args) == want, args
    assert "add entity FAILED, SRST ip<10.2.0.9> dns<n/a> certFile</etc/passwd>" in sb.log()

    for name, kind, result in [("10.2.0.1", 3, 9), ("10.2.0.2", 3, 10), ("10.2.0.3", 3, 9),
                               ("10.2.0.8", 3, 11), ("10.3.0.1", 1, 9), ("10.3.0.8", 1, 11)]:
        assert lookup(sb, name, kind)[0] == result, (name, kind)
    assert entity(sb, "delentity", "1", "10.2.0.3") == (0, 0, 0, "")
    assert lookup(sb, "10.2.0.3", 3)[0] == 11
    assert entity(sb, "delentity", "5", "10.3.0.1") == (0, 0, 0, "")
    assert lookup(sb, "10.3.0.1", 1)[0] == 9   # the second entry of the address
    assert entity(sb, "delentity", "3", "10.3.0.1") == (1, 1, 11, "del HTTPS_SRVR unsupported")

    # Both lists and the mode come back with vaultd.
    vd = restart_vaultd(sb, vd)
    for name, kind, result in [("10.2.0.1", 3, 9), ("10.2.0.2", 3, 10), ("10.3.0.1", 1, 9),
                               ("10.0.0.2", 2, 9)]:
        assert lookup(sb, name, kind)[0] == result, (name, kind)
    assert "no sec mode configured, keeping AUTH" in sb.log()
    assert entity(sb, "delentity", "1") == (0, 0, 0, "")
    assert lookup(sb, "10.2.0.1", 3)[0] == 11

    # A configured secure gateway is one entry however often vaultd starts.
    settings(sb, "sccp", [(828, bytes([10, 2, 0, 7]))])
    settings(sb, "security", [(4, (1).to_bytes(4, "little"))])
    for _ in range(2):
        vd = restart_vaultd(sb, vd)
    assert lookup(sb, "10.2.0.7", 3)[0] == 9
    assert list_status(sb, "CT").count("ip addr       : 10.2.0.7") == 1

    # A configured non-secure mode holds over the trust list's.
    settings(sb, "security", [(0, (1).to_bytes(4, "little"))])
    vd = restart_vaultd(sb, vd)
    assert lookup(sb, "10.0.0.2", 2)[0] == 10

    # The handset restarts: the trust list is back with a new vaultd.
    sb.run(f"kill {vd.inner_pid()}", check=True)
    vd.wait(timeout=15)
    sb.restart()
    settings(sb, "security", [(0, (3).to_bytes(4, "little"))])
    start_vaultd(sb)
    assert fields(sb.run([PROBE, "ctlinfo"], check=True).stdout)["valid"] == "1"
    assert lookup(sb, "10.0.0.2", 2)[0] == 9
    assert lookup(sb, "10.2.0.7", 3)[0] == 9
    assert list_status(sb, "CT").count("ip addr       : 10.2.0.7") == 1
