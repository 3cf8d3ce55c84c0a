"""vaultd's trust list and signed files in a device sandbox: a trust list
planted on flash is loaded at start; VERIFY_FILE strips a good file signed by
its SAST, leaves a tampered or wrongly flagged one as it was, and refuses paths
outside the temporary folders; a trust list tampered on flash is refused at
the next start. Files are made by the signed-file builder over openssl."""

import base64
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "sgnfile"))

import pki  # noqa: E402
import sgnfile  # noqa: E402
from test_vaultd_certs import boot, start_vaultd  # noqa: E402

ISSUER = "CN=Test CA;O=Example"
CONTENT = b"<config><server>cm.example.com</server></config>\n"


def trust_list(tmp_path, sast, hvm, out, ts=1700000000):
    records = [{"role": 0, "issuer": ISSUER, "serial": "01", "subject": "CN=SAST;O=Example",
                "pubkey": str(sast.pem)},
               {"role": 1, "issuer": ISSUER, "serial": "02", "dns": "cm.example.com",
                "pubkey": str(hvm.pem)}]
    return sgnfile.build({"out": str(tmp_path / out), "key": str(sast.pem),
                          "filename": "CTLFile.tlv", "timestamp": ts,
                          "signer": {"name": "CN=SAST", "serial": "01", "issuer": ISSUER},
                          "ctl": records})


def signed(tmp_path, key, out, **more):
    spec = {"out": str(tmp_path / out), "key": str(key.pem), "filename": "cfg.xml",
            "content": CONTENT.hex(),
            "signer": {"name": "CN=SAST", "serial": "01", "issuer": ISSUER}}
    spec.update(more)
    return sgnfile.build(spec)


def put(sb, path, data):
    sb.run(f"base64 -d > {path}", input=base64.b64encode(data).decode(), check=True)


def get(sb, path):
    return base64.b64decode(sb.run(["base64", "-w0", path], check=True).stdout)


def verify(sb, path, name="cfg.xml", enc=0):
    r = sb.run(["/usr/local/bin/secreqprobe", "verify", path, name, str(enc)], check=True)
    m = re.search(r"status=(\d+) result=(\d+) class=(\d+) subcode=(\d+) desc=<([^>]*)> len=(\d+)",
                  r.stdout)
    assert m, r.stdout
    return (int(m[1]), int(m[2]), int(m[3]), int(m[4]), m[5], int(m[6]))


def plant(sb, data):
    d = sb.state / "flash0" / "sec" / "ctl"
    d.mkdir(parents=True, exist_ok=True)
    (d / "CTLFile.tlv").write_bytes(data)


def test_a_planted_trust_list_loads_and_verify_file_strips_only_good_files(make_sandbox,
                                                                            tmp_path):
    """The list on flash is installed; a good file in /var/tmp gives OK/12 and
    then holds its content; a tampered one 13 VERIFY/15 and one flagged
    encrypted 15, both byte-equal; /flash0 and a link in /tmp are refused."""
    keys = pki.Pki(tmp_path / "pki")
    sast, hvm = keys.key("sast"), keys.key("hvm")
    sb = boot(make_sandbox)
    plant(sb, trust_list(tmp_path, sast, hvm, "CTLFile.tlv"))
    start_vaultd(sb)
    log = sb.log()
    assert "** phone has CTL ** mode AUTH" in log
    assert "CTL failed verification" not in log

    put(sb, "/var/tmp/cfg.sgn", signed(tmp_path, sast, "good.sgn"))
    assert verify(sb, "/var/tmp/cfg.sgn") == (0, 12, 0, 0, "", 344)
    assert get(sb, "/var/tmp/cfg.sgn") == CONTENT

    bad = signed(tmp_path, sast, "bad.sgn", flip=[{"where": "content", "offset": 5}])
    put(sb, "/var/tmp/bad.sgn", bad)
    assert verify(sb, "/var/tmp/bad.sgn") == (0, 13, 8, 15, "signature failed", 344)
    assert get(sb, "/var/tmp/bad.sgn") == bad

    plain = signed(tmp_path, sast, "plain.sgn")
    put(sb, "/tmp/plain.sgn", plain)
    assert verify(sb, "/tmp/plain.sgn", enc=1) == (0, 15, 8, 18, "file not encrypted", 344)
    assert get(sb, "/tmp/plain.sgn") == plain

    by_hvm = signed(tmp_path, hvm, "hvm.sgn",
                    signer={"name": "CN=HVM", "serial": "02", "issuer": ISSUER})
    put(sb, "/tmp/hvm.sgn", by_hvm)
    assert verify(sb, "/tmp/hvm.sgn")[1:5] == (13, 8, 11, "bad signer")

    sb.run("mkdir -p /flash0/x", check=True)
    put(sb, "/flash0/x/cfg.sgn", plain)
    sb.run("ln -s /flash0/x/cfg.sgn /tmp/link.sgn", check=True)
    for path in ["/flash0/x/cfg.sgn", "/tmp/link.sgn", "/tmp/../flash0/x/cfg.sgn"]:
        assert verify(sb, path) == (1, 13, 1, 1, "bad file path", 344), path
    assert get(sb, "/flash0/x/cfg.sgn") == plain


def test_a_trust_list_tampered_on_flash_is_refused_at_the_next_start(make_sandbox, tmp_path):
    """After a byte of the installed list changes, the next start logs "CTL
    failed verification", resets the mode to NONE and VERIFY_FILE says "no ctl"."""
    keys = pki.Pki(tmp_path / "pki")
    sast, hvm = keys.key("sast"), keys.key("hvm")
    sb = boot(make_sandbox)
    good = trust_list(tmp_path, sast, hvm, "CTLFile.tlv")
    plant(sb, good)
    p = start_vaultd(sb)
    assert "** phone has CTL **" in sb.log()
    sb.run(f"kill {p.inner_pid()}", check=True)
    p.wait(timeout=15)
    tampered = bytearray(good)
    tampered[-3] ^= 1
    plant(sb, bytes(tampered))
    mark = len(sb.log())
    start_vaultd(sb)
    log = sb.log()[mark:]
    assert "CTL failed verification" in log
    assert "** CTL init FAILED ** err 16 (verifcation failed)" in log
    assert "resetting sec mode to NONE" in log
    put(sb, "/var/tmp/cfg.sgn", signed(tmp_path, sast, "good.sgn"))
    assert verify(sb, "/var/tmp/cfg.sgn") == (0, 13, 8, 1, "no ctl", 344)
