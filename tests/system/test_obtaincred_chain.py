"""The enrolment program's configuration and CA chain fetch in a device
sandbox (gcprobe): the common name from the manufacturing record and the WLAN
model's MAC, and an RA chain fetched from a CA on the handset's loopback,
checked against an anchor planted in the handset's /etc and saved as three
files that openssl verifies."""

import json
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import pki  # noqa: E402
from checksums import crc32_bzip2  # noqa: E402
from handset import build_dir, wait_until  # noqa: E402

START = ["wait /sbin/board", "wait /sbin/airlinkd -r", "wait /sbin/prefsd -t 100",
         "wait /sbin/relayd"]
PROBE = "/usr/local/bin/gcprobe"
MFG_PARTITION_SIZE = 128 * 1024

# A CA's GetCACert on one port: the file given, as a degenerate PKCS#7.
CA = r"""
import http.server, sys
body = open(sys.argv[2], "rb").read()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        open(sys.argv[3], "a").write(self.path + "\n")
        self.send_response(200)
        self.send_header("Content-Type", "application/x-x509-ca-ra-cert")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
"""


def field(text, width):
    return text.encode().ljust(width, b"\0")


def mfg_record(pid, sn):
    """The manufacturing record's fixed part as the factory tool writes it, nothing else."""
    fixed = (field(pid, 20) + field("V01", 4) + field(sn, 12) + field("00:1b:2c:3d:4e:5f", 20)
             + field("Model 9", 32) + struct.pack(">I", 0x11) + field("TERMA1-DEFAULT.LOADS", 64))
    rec = b"MFG1" + struct.pack(">II", len(fixed), crc32_bzip2(fixed)) + fixed
    return rec + b"\xff" * (MFG_PARTITION_SIZE - len(rec))


def boot(make_sandbox, anchor=None, net=None, addr=None, extra=(), settings=None):
    """A handset with the manufacturing record, the product settings (each of
    `settings` replacing the stage's line of that name) and anchor 1 if given."""
    sb = make_sandbox(START + list(extra), net=net, addr=addr, start=False)
    etc = sb.state / "etc"
    (etc / "obtaincred").mkdir(parents=True, exist_ok=True)
    conf = (build_dir() / "stage" / "etc" / "product.conf").read_text().splitlines()
    for name, value in (settings or {}).items():
        conf = [l for l in conf if not l.startswith(name + "=")] + [f"{name}={value}"]
    (etc / "product.conf").write_text("\n".join(conf) + "\n")
    (etc / "product.conf").chmod(0o600)
    if anchor is not None:
        (etc / "obtaincred" / "anchor1.der").write_bytes(anchor)
    (sb.state / "mtd").mkdir(parents=True, exist_ok=True)
    (sb.state / "mtd" / "1").write_bytes(mfg_record("ZR-MoskG HS", "FCH1717ZZ9"))
    sb.start()
    return sb


def fields(out):
    return dict(l.split("=", 1) for l in out.splitlines() if "=" in l)


def test_the_configuration_takes_the_common_name_from_the_record_and_the_mac(make_sandbox):
    """The defaults in the handset: "<pid to its blank>-QDN<MAC>" with the WLAN
    model's MAC, the CA URL of the product setting; the challenge is never printed."""
    sb = boot(make_sandbox)
    r = sb.run([PROBE, "config", "-l", "/tmp/gc.log", "-d", "-i"], check=True)
    f = fields(r.stdout)
    assert f["result"] == "0", r.stdout + r.stderr
    assert f["cn"].startswith("ZR-MoskG-QDN") and len(f["cn"]) == len("ZR-MoskG-QDN") + 12, f
    mac = f["cn"][len("ZR-MoskG-QDN"):]
    assert all(c in "0123456789ABCDEF" for c in mac), mac
    assert f["caUrl"] == "http://enrol-ca/certsrv/mscep/mscep.dll"
    assert f["baseDir"] == "/flash1/dovrCert"
    assert "FCH1717ZZ9" not in r.stdout + r.stderr + sb.run(["cat", "/tmp/gc.log"]).stdout


def test_an_ra_chain_is_fetched_checked_and_saved(make_sandbox, tmp_path):
    """GetCACert from a CA on the handset's loopback: the request names the
    operation and "keon"; the three saved files equal the certificates and
    each verifies under the planted anchor."""
    p = pki.Pki(tmp_path / "pki")
    root = p.cert("root", "/O=Varlo/CN=Varlo Root CA", ca=True)
    auth = p.cert("auth", "/O=Example/CN=RA sign", issuer=root, serial=2,
                  ku="critical,digitalSignature", bc="CA:FALSE")
    encr = p.cert("encr", "/O=Example/CN=RA encr", issuer=root, serial=3,
                  ku="critical,keyEncipherment", bc="CA:FALSE")
    chain = tmp_path / "chain.p7b"
    subprocess.run(["openssl", "crl2pkcs7", "-nocrl", "-certfile", str(encr.pem), "-certfile",
                    str(root.pem), "-certfile", str(auth.pem), "-outform", "DER", "-out",
                    str(chain)], check=True)
    sb = boot(make_sandbox, anchor=root.der_bytes())
    (sb.state / "flash1").mkdir(parents=True, exist_ok=True)
    (sb.state / "flash1" / "chain.p7b").write_bytes(chain.read_bytes())
    (sb.state / "flash1" / "gc.cfg").write_text(
        "# the test's CA\nca-type microsoft\nca-url http://127.0.0.1:8080/certsrv/mscep/mscep.dll\n")
    sb.spawn(["/usr/bin/python3", "-c", CA, "8080", "/flash1/chain.p7b", "/tmp/ca.requests"])
    wait_until(lambda: sb.run(["/usr/bin/python3", "-c",
                               "import socket; socket.create_connection(('127.0.0.1', 8080), 1)"]
                              ).returncode == 0, 10, "the CA listening")
    r = sb.run([PROBE, "fetch", "-f", "/flash1/gc.cfg", "-l", "/tmp/gc.log", "-i"], timeout=60)
    log = sb.run(["cat", "/tmp/gc.log"]).stdout
    assert fields(r.stdout).get("result") == "0", r.stdout + r.stderr + log
    assert fields(r.stdout)["caIssuerName"] == "o=Varlo, cn=Varlo Root CA"
    reqs = sb.run(["cat", "/tmp/ca.requests"], check=True).stdout.splitlines()
    assert reqs == ["/certsrv/mscep/mscep.dll?operation=GetCACert&message=keon"]
    certs = sb.state / "flash1" / "dovrCert" / "certs"
    assert sorted(os.listdir(certs)) == ["CA_auth.crt", "CA_encr.crt", "CA_root.crt"]
    for name, cert in [("CA_auth.crt", auth), ("CA_encr.crt", encr), ("CA_root.crt", root)]:
        assert (certs / name).read_bytes() == cert.der_bytes(), name
        pem = tmp_path / (name + ".pem")
        subprocess.run(["openssl", "x509", "-inform", "DER", "-in", str(certs / name), "-out",
                        str(pem)], check=True)
        v = subprocess.run(["openssl", "verify", "-CAfile", str(root.pem), str(pem)],
                           capture_output=True, text=True)
        assert v.returncode == 0 and ": OK" in v.stdout, v.stdout + v.stderr
    assert "GC_VerifyCertChain: cert-1 matches trusted Varlo Root CA" in log


def test_a_misbehaving_ca_is_retried_5_s_apart_then_given_up(make_sandbox, tmp_path):
    """HTTP 500, garbage, then 500 again (tests/fixtures/scep_ca inside the
    handset): three requests about 5 s apart, the fetch given up, nothing saved."""
    p = pki.Pki(tmp_path / "pki")
    root = p.cert("root", "/O=Varlo/CN=Varlo Root CA", ca=True)
    sb = boot(make_sandbox, anchor=root.der_bytes())
    (sb.state / "flash1").mkdir(parents=True, exist_ok=True)
    (sb.state / "flash1" / "root.pem").write_bytes(root.pem.read_bytes())
    (sb.state / "flash1" / "gc.cfg").write_text(
        "ca-type keon\nca-url http://127.0.0.1:8081/certsrv/mscep/mscep.dll\n")
    # The fixture runs from the handset's flash: the checkout's own path need not be seen inside.
    fixture = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "scep_ca")
    shutil.copytree(fixture, sb.state / "flash1" / "pylib" / "scep_ca",
                    ignore=shutil.ignore_patterns("__pycache__"))
    ca = sb.spawn(["/usr/bin/python3", "-m", "scep_ca", "--listen", "127.0.0.1:8081", "--cert",
                   "/flash1/root.pem", "--action", "500", "--action", "garbage", "--action", "500",
                   "--events", "/tmp/ca.events"], env={"PYTHONPATH": "/flash1/pylib"})
    assert ca.stdout.readline().startswith("ready"), ca.stderr.read()
    r = sb.run([PROBE, "fetch", "-f", "/flash1/gc.cfg", "-l", "/tmp/gc.log", "-i"], timeout=60)
    log = sb.run(["cat", "/tmp/gc.log"]).stdout
    assert fields(r.stdout).get("result") == "1", r.stdout + r.stderr + log
    assert "GC_fetchCAcerts: failed 2 retries, give up" in log
    events = [json.loads(l) for l in sb.run(["cat", "/tmp/ca.events"], check=True).stdout.splitlines()]
    assert [e["action"] for e in events] == ["500", "garbage", "500"]
    gaps = [b["time"] - a["time"] for a, b in zip(events, events[1:])]
    assert all(4.5 <= g <= 8 for g in gaps), gaps
    assert not (sb.state / "flash1" / "dovrCert" / "certs").exists() or \
        not os.listdir(sb.state / "flash1" / "dovrCert" / "certs")
