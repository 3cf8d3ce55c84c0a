"""The enrolment in a device sandbox (gcprobe enrol) against the SCEP fixture's
PKIOperation on a test network, on an RA chain: what the request carried, MD5 on
request, PENDING answers, and each misbehaving answer failing with its status."""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import pki  # noqa: E402
from handset import wait_until  # noqa: E402
from test_obtaincred_chain import fields  # noqa: E402
from test_obtaincred_enrol import PROBE, SERIAL, boot_on  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
HOST = "10.91.0.1"


class Ca:
    """The RA chain (RA sign, RA encr, root) and a second CA for "otherca" and "signer"."""

    def __init__(self, tmp_path):
        p = pki.Pki(tmp_path / "pki")
        self.root = p.cert("root", "/O=Varlo/CN=Varlo Root CA", ca=True)
        self.auth = p.cert("auth", "/O=Varlo/CN=RA sign", issuer=self.root, serial=2,
                           ku="critical,digitalSignature", bc="CA:FALSE")
        self.encr = p.cert("encr", "/O=Varlo/CN=RA encr", issuer=self.root, serial=3,
                           ku="critical,keyEncipherment", bc="CA:FALSE")
        self.other = p.cert("other", "/O=Varlo/CN=Varlo Root CA", ca=True, serial=9)
        self.tmp = tmp_path

    def start(self, net, port, actions):
        events = self.tmp / f"events.{port}"
        args = ["/usr/bin/python3", "-m", "scep_ca", "--listen", f"{HOST}:{port}",
                "--cert", str(self.auth.pem), "--cert", str(self.encr.pem), "--cert", str(self.root.pem),
                "--issuer-cert", str(self.root.pem), "--issuer-key", str(self.root.key.pem),
                "--signer-cert", str(self.auth.pem), "--signer-key", str(self.auth.key.pem),
                "--decrypt-cert", str(self.encr.pem), "--decrypt-key", str(self.encr.key.pem),
                "--other-cert", str(self.other.pem), "--other-key", str(self.other.key.pem),
                "--challenge", SERIAL, "--events", str(events)]
        for a in actions:
            args += ["--pki", a]
        p = net.run_peer(args, env={"PYTHONPATH": FIXTURES, "PATH": "/usr/bin:/bin"},
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert p.stdout.readline().startswith("ready"), p.stderr.read()
        return events


def run(sb, port, extra=""):
    sb.run(["rm", "-rf", "/flash1/dovrCert"], check=True)
    (sb.state / "flash1" / "gc.cfg").write_text(
        f"ca-type microsoft\nca-url http://{HOST}:{port}/certsrv/mscep/mscep.dll\nkey-len 1024\n{extra}")
    r = sb.run([PROBE, "enrol", "-f", "/flash1/gc.cfg", "-l", f"/tmp/gc.{port}.log", "-i", "-d"],
               timeout=120)
    return fields(r.stdout), r.stdout + r.stderr + sb.run(["cat", f"/tmp/gc.{port}.log"]).stdout


def pki_events(path):
    return [e for e in map(json.loads, path.read_text().splitlines()) if e["event"] == "pkioperation"]


def handset_and_ca(make_net, make_sandbox, tmp_path):
    net = make_net(addr=f"{HOST}/24", dhcp=False)
    ca = Ca(tmp_path)
    sb = boot_on(make_sandbox, net, "10.91.0.2/24", anchor=ca.root.der_bytes())
    return net, ca, sb


def test_the_request_on_an_ra_chain(make_net, make_sandbox, tmp_path):
    """One RecipientInfo, for CA_encr.crt, in 3DES; the requested extensions come back in the
    certificate; MD5 on request signs both the request and the PKCSReq with MD5."""
    net, ca, sb = handset_and_ca(make_net, make_sandbox, tmp_path)
    events = ca.start(net, 8090, ["grant"])
    f, out = run(sb, 8090)
    assert f.get("result") == "0", out
    [ev] = pki_events(events)
    assert ev["recipients"] == [ca.encr.serial] and ev["cipher"] == "des-ede3-cbc", ev
    assert ev["digest"] == "sha1" and ev["csr_digest"] == "sha1" and ev["challenge_ok"], ev
    text = subprocess.run(["openssl", "x509", "-inform", "DER", "-in",
                           str(sb.state / "flash1/dovrCert/certs/phone.crt"), "-noout", "-text"],
                          capture_output=True, text=True, check=True).stdout
    assert f"URI:{f['cn']}\n" in text
    assert "Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment, Key Agreement" in text
    assert "TLS Web Server Authentication, TLS Web Client Authentication, IPSec End System" in text
    assert "CA:FALSE" in text

    events = ca.start(net, 8091, ["grant"])
    f, out = run(sb, 8091, "hash-type md5\n")
    assert f.get("result") == "0", out
    [ev] = pki_events(events)
    assert ev["digest"] == "md5" and ev["csr_digest"] == "md5", ev


def test_pending_twice_then_a_grant(make_net, make_sandbox, tmp_path):
    """PENDING, PENDING, grant: three requests about 5 s apart, then the installation verifies."""
    net, ca, sb = handset_and_ca(make_net, make_sandbox, tmp_path)
    events = ca.start(net, 8092, ["pending", "pending", "grant"])
    f, out = run(sb, 8092)
    assert f.get("result") == "0", out
    evs = pki_events(events)
    assert [e["status"] for e in evs] == [3, 3, 0]
    gaps = [b["time"] - a["time"] for a, b in zip(evs, evs[1:])]
    assert all(4.5 <= g <= 8 for g in gaps), gaps


def test_each_misbehaving_answer_fails_with_its_status(make_net, make_sandbox, tmp_path):
    """Another signer, a wrong nonce or transaction id, a flipped signature byte: 1920, tried three
    times; another key or CN: 1873 at the verification; another CA or an expired certificate: the
    verification's own line."""
    net, ca, sb = handset_and_ca(make_net, make_sandbox, tmp_path)
    rows = [("signer", "acquire", "1920", "answer not signed by the CA's trusted cert"),
            ("nonce", "acquire", "1920", "answer's recipientNonce is not our senderNonce"),
            ("transid", "acquire", "1920", "answer's transactionID is not ours"),
            ("flip", "acquire", "1920", "answer not signed by the CA's trusted cert"),
            ("otherkey", "result", "1873", "pubkey in cert and saved pubkey don't match"),
            ("othercn", "result", "1873", "cert common-name and phone name DO NOT match"),
            ("otherca", "result", "1873", "GC_verifyInstall: GC_verifyCert error, phoneCert"),
            ("expired", "result", "1873", "GC_verifyInstall: phoneCert expired")]
    for i, (action, key, status, line) in enumerate(rows):
        port = 8100 + i
        events = ca.start(net, port, [action])
        f, out = run(sb, port)
        assert f.get(key) == status, (action, out)
        assert line in out, (action, out)
        tries = 3 if status == "1920" else 1
        assert len(pki_events(events)) == tries, action
