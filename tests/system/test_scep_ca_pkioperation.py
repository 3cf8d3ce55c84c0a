"""The SCEP fixture's PKIOperation against Debian's scepclient: an enrolment on
one CA and on an RA chain (its RecipientInfo found among several, the DES
envelope opened, the certificate issued under the CA), and a wrong challenge
refused."""

import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import pki  # noqa: E402
from scep_ca import ScepCa  # noqa: E402
from scep_ca.pkiop import Pki  # noqa: E402


@pytest.fixture
def chain(tmp_path):
    p = pki.Pki(tmp_path / "pki")
    root = p.cert("root", "/O=Varlo/CN=Varlo Root CA", ca=True)
    auth = p.cert("auth", "/O=Varlo/CN=RA sign", issuer=root, serial=2,
                  ku="critical,digitalSignature", bc="CA:FALSE")
    encr = p.cert("encr", "/O=Varlo/CN=RA encr", issuer=root, serial=3,
                  ku="critical,keyEncipherment", bc="CA:FALSE")
    return root, auth, encr


def enrol(tmp_path, port, challenge, name="c"):
    key, crt = tmp_path / f"{name}.key", tmp_path / f"{name}.pem"
    r = subprocess.run(["scepclient", "-server-url", f"http://127.0.0.1:{port}/scep",
                        "-challenge", challenge, "-private-key", str(key), "-certificate", str(crt),
                        "-cn", "ZR-MoskG-QDN001122AABBCC", "-keySize", "2048"],
                       capture_output=True, text=True, timeout=60)
    return r, crt


def pki_events(ca):
    return [e for e in ca.events if e["event"] == "pkioperation"]


def test_scepclient_enrols_on_one_ca(chain, tmp_path):
    """One CA signs and issues: the request's one RecipientInfo is the CA's, in DES-CBC, and the
    certificate scepclient saves verifies under the CA with the requested name."""
    root, _, _ = chain
    ca = ScepCa("127.0.0.1", 0, [root.pem], pki=Pki(root.pem, root.key.pem, "s3cret"))
    try:
        r, crt = enrol(tmp_path, ca.port, "s3cret")
        assert r.returncode == 0, r.stdout + r.stderr + str(pki_events(ca))
        [ev] = pki_events(ca)
        assert ev["status"] == 0 and ev["challenge_ok"] and ev["csr_valid"], ev
        assert ev["recipients"] == [root.serial] and ev["message_type"] == "19", ev
        assert ev["cipher"] in ("des-cbc", "des-ede3-cbc", "aes-128-cbc", "aes-256-cbc"), ev
        v = subprocess.run(["openssl", "verify", "-CAfile", str(root.pem), str(crt)],
                           capture_output=True, text=True)
        assert v.returncode == 0, v.stdout + v.stderr
        subj = subprocess.run(["openssl", "x509", "-in", str(crt), "-noout", "-subject"],
                              capture_output=True, text=True).stdout
        assert "CN = ZR-MoskG-QDN001122AABBCC" in subj
    finally:
        ca.stop()


def test_scepclient_enrols_on_an_ra_chain(chain, tmp_path):
    """RA sign, RA encr and the root: the envelope opens with the encr key whichever
    RecipientInfos scepclient wrote, the answer is signed by the RA, the certificate by the root."""
    root, auth, encr = chain
    ca = ScepCa("127.0.0.1", 0, [auth.pem, encr.pem, root.pem],
                pki=Pki(root.pem, root.key.pem, "s3cret", signer_cert=auth.pem,
                        signer_key=auth.key.pem, decrypt_cert=encr.pem, decrypt_key=encr.key.pem))
    try:
        r, crt = enrol(tmp_path, ca.port, "s3cret")
        assert r.returncode == 0, r.stdout + r.stderr
        [ev] = pki_events(ca)
        # Measured: scepclient encrypts to every certificate of the chain, in DES-CBC.
        assert ev["status"] == 0 and sorted(ev["recipients"]) == [1, 2, 3], ev
        assert ev["cipher"] == "des-cbc", ev
        v = subprocess.run(["openssl", "verify", "-CAfile", str(root.pem), str(crt)],
                           capture_output=True, text=True)
        assert v.returncode == 0, v.stdout + v.stderr
    finally:
        ca.stop()


def test_a_wrong_challenge_is_refused(chain, tmp_path):
    """A wrong challenge: FAILURE with badRequest, no certificate."""
    root, _, _ = chain
    ca = ScepCa("127.0.0.1", 0, [root.pem], pki=Pki(root.pem, root.key.pem, "s3cret"))
    try:
        r, crt = enrol(tmp_path, ca.port, "wrong")
        assert r.returncode != 0
        assert not crt.exists()
        [ev] = pki_events(ca)
        assert ev["status"] == 2 and not ev["challenge_ok"], ev
    finally:
        ca.stop()
