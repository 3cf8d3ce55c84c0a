"""vaultd's encrypted signed files in a device sandbox: with a planted MIC and
an installed trust list, VERIFY_FILE of a file encrypted for the MIC (openssl
enc, the file key wrapped by openssl pkeyutl) leaves the plain content; one for
an LSC the phone lacks and one with a wrong content hash are refused and stay
byte-equal; no keys file appears in vaultd's var folder."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "sgnfile"))

import pki  # noqa: E402
import sgnfile  # noqa: E402
from test_vaultd_certs import boot, plant_mic, start_vaultd  # noqa: E402
from test_vaultd_signed import ISSUER, get, plant, put, trust_list, verify  # noqa: E402

PLAIN = b"<config><marker>ENC-MARKER-7f3a</marker>" + b"x" * 700 + b"</config>\n"


def encrypted(tmp_path, sast, pub, out, **more):
    spec = {"out": str(tmp_path / out), "key": str(sast.pem), "filename": "cfg.xml",
            "content": PLAIN.hex(),
            "signer": {"name": "CN=SAST", "serial": "01", "issuer": ISSUER},
            "encrypt": {"pubkey": str(pub)}}
    spec.update(more)
    return sgnfile.build(spec)


def test_a_file_encrypted_for_the_mic_is_left_plain_and_failures_leave_it_encrypted(
        make_sandbox, tmp_path):
    """Encrypted for the MIC: OK/14 and the plain content; for the LSC (none
    installed) 16 "no LSC"; a wrong content hash 17 "content hash mismatch";
    the refused files byte-equal, and no "symmKey" in /var/tmp/sec."""
    keys = pki.Pki(tmp_path / "pki")
    sast, hvm = keys.key("sast"), keys.key("hvm")
    ca = keys.cert("ca", "/O=Example/CN=Test MIC CA", ca=True)
    mic = keys.cert("mic", "/CN=SEP001122334455/O=Example", issuer=ca, serial=0x4D)
    pub = tmp_path / "mic.pub.pem"
    subprocess.run(["openssl", "rsa", "-in", str(mic.key.pem), "-pubout", "-out", str(pub)],
                   check=True, capture_output=True)
    sb = boot(make_sandbox)
    plant(sb, trust_list(tmp_path, sast, hvm, "CTLFile.tlv"))
    plant_mic(sb, mic, mic.key.pkcs1_der_bytes())
    start_vaultd(sb)
    assert "** phone has CTL **" in sb.log()

    put(sb, "/var/tmp/cfg.enc.sgn", encrypted(tmp_path, sast, pub, "good.sgn"))
    assert verify(sb, "/var/tmp/cfg.enc.sgn", enc=1) == (0, 14, 0, 0, "", 344)
    assert get(sb, "/var/tmp/cfg.enc.sgn") == PLAIN

    lsc = encrypted(tmp_path, sast, pub, "lsc.sgn", encrypt={"pubkey": str(pub), "source": 1})
    put(sb, "/var/tmp/lsc.enc.sgn", lsc)
    assert verify(sb, "/var/tmp/lsc.enc.sgn", enc=1) == (0, 16, 8, 28, "no LSC", 344)
    assert get(sb, "/var/tmp/lsc.enc.sgn") == lsc

    bad = encrypted(tmp_path, sast, pub, "bad.sgn", enc={"27": "00" * 20})
    put(sb, "/tmp/bad.enc.sgn", bad)
    assert verify(sb, "/tmp/bad.enc.sgn", enc=1) == (0, 17, 8, 29, "content hash mismatch", 344)
    assert get(sb, "/tmp/bad.enc.sgn") == bad
    assert sb.run("ls -a /tmp /var/tmp", check=True).stdout.count(".dec") == 0

    assert not (sb.state / "var" / "tmp" / "sec" / "symmKey").exists()
    assert sb.run("test -e /var/tmp/sec/symmKey", check=False).returncode != 0
    assert b"ENC-MARKER-7f3a" not in lsc and b"ENC-MARKER-7f3a" not in bad
    log = sb.log()
    assert "verify/decryption FAILED, </var/tmp/lsc.enc.sgn>" in log
    assert "ENC-MARKER" not in log
