"""libkeysmith and keysmith in a device sandbox: the certificate-generation
status seen by another process while a CSR is made, and the factory
certificate's PKCS#12 export that openssl opens."""

import base64
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import pki  # noqa: E402
from handset import wait_until  # noqa: E402

BASE = ["wait /sbin/airlinkd -r", "wait /sbin/prefsd", "wait /sbin/relayd"]
PROBE = "/usr/local/bin/keysmithprobe"
EXTN_CONF = """asn1=SEQUENCE:exts
[exts]
ku=SEQUENCE:ku
[ku]
oid=OID:keyUsage
critical=BOOLEAN:true
val=FORMAT:HEX,OCTETSTRING:030205A0
"""


def result(r):
    """The probe's "result=N"."""
    lines = [l for l in r.stdout.splitlines() if l.startswith("result=")]
    assert lines, r.stdout + r.stderr
    return int(lines[-1].split("=", 1)[1])


def gen_status(sb):
    return result(sb.run([PROBE, "genstatus"], check=True))


def plant_enc(sb, path, data):
    sb.run(["mkdir", "-p", os.path.dirname(path)], check=True)
    sb.run(f"base64 -d | /usr/local/bin/encfileprobe write {path}",
           input=base64.b64encode(data).decode(), check=True)


def test_the_generation_status_is_1_while_a_csr_is_made_then_0(make_sandbox, tmp_path):
    """Another process reads the platform's certificate-generation status 1
    while generateCSR runs and 0 once it is done; the CSR verifies."""
    sb = make_sandbox(BASE)
    for d in ["/flash0/sec/usr/keys", "/flash0/sec/usr/misc", "/flash0/sec/usr/certs",
              "/flash1/dovrCert/misc"]:
        sb.run(["mkdir", "-p", d], check=True)
    conf = tmp_path / "extn.conf"
    conf.write_text(EXTN_CONF)
    subprocess.run(["openssl", "asn1parse", "-genconf", str(conf), "-noout", "-out",
                    str(sb.state / "flash1" / "dovrCert" / "misc" / "phone_extn.ber")], check=True)
    assert gen_status(sb) == 0
    assert result(sb.run([PROBE, "getCSRGenStatus"], check=True)) == 0  # a fresh process
    p = sb.spawn([PROBE, "--pause-at-keygen", "/tmp/keygen.go", "generateCSR", "SEP0011AA",
                  "Example", " ", " ", " ", "US", " ", "1024"])
    wait_until(lambda: gen_status(sb) == 1, 15, "the status 1 during the generation")
    sb.run(["touch", "/tmp/keygen.go"], check=True)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    assert "result=0" in out and "csrGenStatus=2" in out, out + err
    assert gen_status(sb) == 0
    csr = sb.state / "flash0" / "sec" / "usr" / "misc" / "phone.csr"
    assert csr.read_bytes().startswith(b"-----BEGIN CERTIFICATE REQUEST-----\r\n")
    r = subprocess.run(["openssl", "req", "-in", str(csr), "-verify", "-noout", "-subject"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert "CN = SEP0011AA" in r.stdout


def test_keysmith_exports_the_mic_and_fails_without_its_key(make_sandbox, tmp_path):
    """/bin/keysmith exits 1 and writes nothing without the factory key; with
    it, the PKCS#12 file opens in openssl under the protection password, and a
    second run keeps it."""
    p = pki.Pki(tmp_path / "pki")
    root = p.cert("root", "/CN=Mfg Root", ca=True)
    mica = p.cert("mica", "/CN=Mfg CA", issuer=root, ca=True, serial=2)
    mic = p.cert("mic", "/CN=SEP0011BB", issuer=mica, serial=3)
    sb = make_sandbox(BASE)
    certs = sb.state / "flash0" / "sec" / "mic" / "certs"
    certs.mkdir(parents=True)
    (certs / "phone.cer").write_bytes(mic.der_bytes())
    (certs / "mic_ca.cer").write_bytes(mica.der_bytes())
    sb.run(["mkdir", "-p", "/flash0/sec/mic/keys"], check=True)
    pfx = sb.state / "flash0" / "sec" / "mic" / "keys" / "phoneKey.pfx"
    assert sb.run(["/bin/keysmith"]).returncode == 1
    assert not pfx.exists()
    plant_enc(sb, "/flash1/dovrCert/keys/phoneKey.pvtPKCS8", mic.key.pkcs8_der_bytes())
    r = sb.run(["/bin/keysmith"])
    assert r.returncode == 0, r.stderr + r.stdout
    assert pfx.exists()
    assert result(sb.run([PROBE, "pkcs12-open", "/flash0/sec/mic/keys/phoneKey.pfx"],
                         check=True)) == 0
    before = pfx.read_bytes()
    assert sb.run(["/bin/keysmith"]).returncode == 0
    assert pfx.read_bytes() == before
