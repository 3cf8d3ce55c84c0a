"""The enrolment's steps from the configuration to the verification in a device
sandbox (gcprobe enrol), against Debian's scepserver on a test network: the
request it saw, the granted and the self-signed certificates, the tree's
modes, and a refused challenge."""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from handset import build_dir, wait_until  # noqa: E402
from test_obtaincred_chain import fields, mfg_record  # noqa: E402

START = ["wait /sbin/board omap_rng", "wait /sbin/airlinkd -r", "wait /sbin/prefsd -t 100",
         "wait /sbin/relayd"]
PROBE = "/usr/local/bin/gcprobe"
SERIAL = "FCH1717ZZ9"  # the planted record's serial: the default challenge


def boot_on(make_sandbox, net, addr, anchor):
    """The handset on the test network, the CA's certificate planted as anchor 1."""
    sb = make_sandbox(START, net=net, addr=addr, start=False)
    etc = sb.state / "etc"
    (etc / "obtaincred").mkdir(parents=True, exist_ok=True)
    shutil.copy(build_dir() / "stage" / "etc" / "product.conf", etc / "product.conf")
    (etc / "product.conf").chmod(0o600)
    (etc / "obtaincred" / "anchor1.der").write_bytes(anchor)
    (sb.state / "mtd").mkdir(parents=True, exist_ok=True)
    (sb.state / "mtd" / "1").write_bytes(mfg_record("ZR-MoskG HS", SERIAL))
    sb.start()
    (sb.state / "flash1").mkdir(parents=True, exist_ok=True)
    return sb


def start_ca(net, tmp_path, challenge, host, extra=()):
    """scepserver with a fresh 2048-bit CA (extra: more of its options); its CSR
    verifier keeps every request it is given."""
    depot = tmp_path / "depot"
    subprocess.run(["scepserver", "ca", "-init", "-depot", str(depot), "-keySize", "2048",
                    "-organization", "Varlo"], check=True, capture_output=True)
    csrs = tmp_path / "csrs"
    csrs.mkdir()
    saver = tmp_path / "savecsr.sh"
    saver.write_text(f"#!/bin/sh\nn=$(ls '{csrs}' | wc -l)\ncat > '{csrs}/csr.$n.der'\nexit 0\n")
    saver.chmod(0o755)
    log = open(tmp_path / "scepserver.log", "w")
    net.run_peer(["scepserver", "-depot", str(depot), "-port", "8080", "-challenge", challenge,
                  "-csrverifierexec", str(saver), *extra], stdout=log, stderr=log)
    wait_until(lambda: net.run(["/usr/bin/python3", "-c", "import socket; socket.create_connection("
                                f"('{host}', 8080), 1)"]).returncode == 0, 10, "scepserver listening")
    ca_der = subprocess.run(["openssl", "x509", "-in", str(depot / "ca.pem"), "-outform", "DER"],
                            check=True, capture_output=True).stdout
    return depot, csrs, ca_der


def enrol(sb, host):
    (sb.state / "flash1" / "gc.cfg").write_text(
        f"ca-type verisign\nca-url http://{host}:8080/scep\n")
    r = sb.run([PROBE, "enrol", "-f", "/flash1/gc.cfg", "-l", "/tmp/gc.log", "-i", "-d"], timeout=120)
    return fields(r.stdout), r.stdout + r.stderr, sb.run(["cat", "/tmp/gc.log"]).stdout


def openssl(*args):
    return subprocess.run(["openssl", *args], capture_output=True, text=True)


def test_enrols_with_scepserver_and_the_installation_verifies(make_net, make_sandbox, tmp_path):
    """The request scepserver saw verifies, with the subject, the serial as its
    challenge and the extension file's extensions; phone.crt verifies under the
    CA, phone.crt.self under itself, the installation verifies, and the tree
    has its modes."""
    net = make_net(addr="10.88.0.1/24", dhcp=False)
    depot, csrs, ca_der = start_ca(net, tmp_path, SERIAL, "10.88.0.1")
    sb = boot_on(make_sandbox, net, "10.88.0.2/24", anchor=ca_der)
    f, out, log = enrol(sb, "10.88.0.1")
    assert f.get("result") == "0", out + log
    assert "GC_verifyInstall: installation verified" in log
    assert SERIAL not in out + log

    [csr] = sorted(csrs.iterdir())
    req = openssl("req", "-inform", "DER", "-in", str(csr), "-verify", "-noout", "-text")
    assert req.returncode == 0 and "verify OK" in req.stdout + req.stderr, req.stdout + req.stderr
    cn = f["cn"]
    assert f"CN = {cn}" in req.stdout
    assert f"challengePassword        :{SERIAL}" in req.stdout, req.stdout
    tree = sb.state / "flash1" / "dovrCert"
    ext = (tree / "misc" / "phone_extn.ber").read_bytes()
    assert ext in csr.read_bytes()
    assert f"URI:{cn}\n" in req.stdout

    certs = tree / "certs"
    phone, self_pem = tmp_path / "phone.pem", tmp_path / "self.pem"
    subprocess.run(["openssl", "x509", "-inform", "DER", "-in", str(certs / "phone.crt"), "-out",
                    str(phone)], check=True)
    subprocess.run(["openssl", "x509", "-inform", "DER", "-in", str(certs / "phone.crt.self"),
                    "-out", str(self_pem)], check=True)
    v = openssl("verify", "-CAfile", str(depot / "ca.pem"), str(phone))
    assert v.returncode == 0, v.stdout + v.stderr
    s = openssl("verify", "-check_ss_sig", "-CAfile", str(self_pem), str(self_pem))
    assert s.returncode == 0, s.stdout + s.stderr

    modes = {"certOK": 0o444, "installInfo.txt": 0o444, "misc/phone_extn.ber": 0o444,
             "misc/phone_name.ber": 0o444, "keys/phoneKey.pub": 0o444,
             "keys/phoneKey.pvtPKCS8": 0o400, "keys/phoneKey.pvtPKCS1": 0o400,
             "keys/phoneKey.pvtexp": 0o400, "keys/phoneKey.pubexp": 0o444,
             "keys/phoneKey.mod": 0o444, "certs/phone.crt": 0o444, "certs/phone.crt.self": 0o444,
             "certs/CA_root.crt": 0o444, "misc": 0o555, "keys": 0o555, "certs": 0o555, ".": 0o555}
    for name, mode in modes.items():
        assert (os.stat(tree / name).st_mode & 0o777) == mode, name
    info = (tree / "installInfo.txt").read_text()
    assert f" phone cert common name     : {cn}\n" in info
    assert " CA url                     : http://10.88.0.1:8080/scep\n" in info
    # The tree as it stands verifies again.
    r = sb.run([PROBE, "verify", "-f", "/flash1/gc.cfg", "-l", "/tmp/gc2.log", "-i"], timeout=60)
    assert fields(r.stdout).get("result") == "0", r.stdout + sb.run(["cat", "/tmp/gc2.log"]).stdout


def test_a_wrong_challenge_is_refused_with_bad_request(make_net, make_sandbox, tmp_path):
    """scepserver expecting another challenge: REJECTED with badRequest, 1800 at once, no certificate."""
    net = make_net(addr="10.89.0.1/24", dhcp=False)
    depot, csrs, ca_der = start_ca(net, tmp_path, "not-the-serial", "10.89.0.1")
    sb = boot_on(make_sandbox, net, "10.89.0.2/24", anchor=ca_der)
    t0 = time.monotonic()
    f, out, log = enrol(sb, "10.89.0.1")
    assert f.get("acquire") == "1800", out + log
    assert "GC_printPkiStatus: PKI_STATUS_REJECTED, failInfo: PKI_FAIL_BAD_REQUEST" in log
    assert log.count("GC_acquireCert: contacting CA") == 1
    assert time.monotonic() - t0 < 60
    assert not (sb.state / "flash1" / "dovrCert" / "certs" / "phone.crt").exists()
    assert SERIAL not in out + log
