"""tests/fixtures/pki.py: what it issues is what openssl reads back."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import pki  # noqa: E402


def text_of(cert):
    return subprocess.run(["openssl", "x509", "-in", str(cert.pem), "-noout", "-text",
                           "-nameopt", "compat"], capture_output=True, text=True,
                          check=True).stdout


def test_certificates_carry_the_chosen_serial_names_usages_and_constraints(tmp_path):
    """Serial, subject and issuer order, key usage and basic constraints are as asked."""
    p = pki.Pki(tmp_path)
    ca = p.cert("ca", "/O=Example/OU=Lab/CN=Test CA", serial=0x0102, ca=True)
    leaf = p.cert("leaf", "/CN=SEP0011/OU=Phones/O=Example", issuer=ca, serial=0xABCDEF,
                  ku="critical,digitalSignature", bc="critical,CA:FALSE",
                  start="20240102030405Z", end="99991231235959Z")
    t = text_of(leaf)
    assert "Serial Number: 11259375 (0xabcdef)" in t
    assert "Issuer: O=Example, OU=Lab, CN=Test CA" in t
    assert "Subject: CN=SEP0011, OU=Phones, O=Example" in t
    assert "X509v3 Key Usage: critical\n                Digital Signature\n" in t
    assert "X509v3 Basic Constraints: critical\n                CA:FALSE" in t
    assert "Not Before: Jan  2 03:04:05 2024 GMT" in t and "Not After : Dec 31 23:59:59 9999 GMT" in t
    c = text_of(ca)
    assert "CA:TRUE" in c and "Certificate Sign, CRL Sign" in c
    subprocess.run(["openssl", "verify", "-CAfile", str(ca.pem), str(leaf.pem)], check=True,
                   capture_output=True)
    assert leaf.der_bytes()[0] == 0x30


def test_a_reissue_keeps_the_key_and_changes_the_bytes(tmp_path):
    """A second certificate over the same key (another serial) has the same public key and
    other DER bytes."""
    p = pki.Pki(tmp_path)
    first = p.cert("a", "/CN=srv", serial=1)
    again = p.cert("b", "/CN=srv", serial=2, key=first.key)
    assert again.key is first.key
    assert first.der_bytes() != again.der_bytes()

    def pub(c):
        return subprocess.run(["openssl", "x509", "-in", str(c.pem), "-noout", "-pubkey"],
                              capture_output=True, text=True, check=True).stdout
    assert pub(first) == pub(again)


def test_keys_come_in_pkcs1_and_pkcs8(tmp_path):
    """The PKCS#1 DER starts with the version and modulus, the PKCS#8 DER with the algorithm."""
    k = pki.Pki(tmp_path).key("k", bits=1024)
    p1 = subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-in", str(k.pkcs1_der)],
                        capture_output=True, text=True, check=True).stdout.splitlines()
    p8 = subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-in", str(k.pkcs8_der)],
                        capture_output=True, text=True, check=True).stdout.splitlines()
    assert "INTEGER" in p1[2] and "SEQUENCE" in p8[2]
    assert "rsaEncryption" in p8[3]
    assert "BEGIN RSA PRIVATE KEY" in k.pem.read_text()
