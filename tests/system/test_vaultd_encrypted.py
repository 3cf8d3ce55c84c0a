"""vaultd's encrypted signed files in a device sandbox: with a planted MIC and
an installed trust list, VERIFY_FILE of a file encrypted for the MIC (openssl
enc, the file key wrapped by openssl pkeyutl) leaves the plain content; one for
an LSC the phone lacks and one with a wrong content hash are refused and stay
byte-equal; no keys file appears in vaultd's var folder. Through the TFTP
daemon against in.tftpd the same files give 0, 272 and 273, with tshark
watching the wire."""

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


def test_the_tftp_daemon_fetches_an_encrypted_file_and_leaves_it_plain(make_sandbox, make_net,
                                                                       tmp_path):
    """On a test network with in.tftpd: kind 2 from a server the trust list names
    by its TFTP key reads the ".enc.sgn" form and leaves the plain XML with
    status 0; the marker text never crosses the wire; a file for the LSC gives
    272, a wrong content hash 273, and neither leaves anything at its path."""
    from tftp_site import Site, stop_capture, tftp_packets
    site = Site(make_sandbox, make_net, tmp_path, "10.156.0")
    sb = site.sb
    keys = pki.Pki(tmp_path / "pki")
    sast, tftp = keys.key("sast"), keys.key("tftp")
    ca = keys.cert("ca", "/O=Example/CN=Test MIC CA", ca=True)
    mic = keys.cert("mic", "/CN=SEP001122334455/O=Example", issuer=ca, serial=0x4D)
    pub = tmp_path / "mic.pub.pem"
    subprocess.run(["openssl", "rsa", "-in", str(mic.key.pem), "-pubout", "-out", str(pub)],
                   check=True, capture_output=True)
    plant(sb, sgnfile.build({
        "out": str(tmp_path / "CTLFile.tlv"), "key": str(sast.pem), "filename": "CTLFile.tlv",
        "timestamp": 1700000000,
        "signer": {"name": "CN=SAST", "serial": "01", "issuer": ISSUER},
        "ctl": [{"role": 0, "issuer": ISSUER, "serial": "01", "pubkey": str(sast.pem)},
                {"role": 3, "issuer": ISSUER, "serial": "03", "ip": site.server,
                 "pubkey": str(tftp.pem)}]}))
    plant_mic(sb, mic, mic.key.pkcs1_der_bytes())
    start_vaultd(sb)

    def served(name, **more):
        spec = {"out": str(tmp_path / name), "key": str(tftp.pem), "filename": name,
                "content": PLAIN.hex(),
                "signer": {"name": "CN=TFTP", "serial": "03", "issuer": ISSUER},
                "encrypt": {"pubkey": str(pub)}}
        spec.update(more)
        return sgnfile.build(spec)

    files = {"QDN001122334455.cnf.xml.enc.sgn": served("QDN001122334455.cnf.xml.enc.sgn"),
             "lsc.cnf.xml.enc.sgn": served("lsc.cnf.xml.enc.sgn",
                                           encrypt={"pubkey": str(pub), "source": 1}),
             "bad.cnf.xml.enc.sgn": served("bad.cnf.xml.enc.sgn", enc={"27": "00" * 20})}
    assert not any(b"ENC-MARKER-7f3a" in data for data in files.values())
    site.in_tftpd(site.root(files=files))
    pcap, cap = site.capture()
    assert site.get("QDN001122334455.cnf.xml", "/etc/QDN001122334455.cnf.xml", kind=2) == (0, 0)
    assert site.get("lsc.cnf.xml", "/etc/lsc.cnf.xml", kind=2) == (0, 272)
    assert site.get("bad.cnf.xml", "/etc/bad.cnf.xml", kind=2) == (0, 273)
    stop_capture(cap)

    assert site.etc("QDN001122334455.cnf.xml") == PLAIN
    assert site.etc("lsc.cnf.xml") is None and site.etc("bad.cnf.xml") is None
    assert sb.run("ls -A /var/tmp | grep tftpd-").stdout == ""
    rrqs = [p["file"] for p in tftp_packets(pcap) if p["opcode"] == 1]
    assert rrqs == list(files)
    assert b"ENC-MARKER-7f3a" not in pcap.read_bytes()
    r = subprocess.run(["tshark", "-n", "-r", str(pcap), "-Y", 'frame contains "ENC-MARKER"'],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0 and r.stdout.strip() == "", r.stdout + r.stderr
    log = sb.log()
    assert "ENC-MARKER" not in log
    assert re.search(r"tftpd\[\d+\]: verify lsc.cnf.xml.enc.sgn: result 16, status 272", log)
