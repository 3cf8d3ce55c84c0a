"""vaultd's identities in a device sandbox: a MIC planted as the enrolment
program writes it, its summary through CERT_INFO and list_status, a bad MIC
reported to the user, a cipher list the kit refuses, and a start without
identities."""

import base64
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import pki  # noqa: E402
from handset import wait_until  # noqa: E402

PASSWD = "Vaultd-Test-14"
BASE = ["wait /sbin/airlinkd -r", "wait /sbin/prefsd", "wait /sbin/relayd", "wait /sbin/gui -r"]
MIC_KEY = "/flash1/dovrCert/keys/phoneKey.pvtPKCS1"

SEND_CMD = r"""
import socket, sys
pw, args = sys.argv[1].encode(), sys.argv[2].encode()
m = bytes([4]) + pw + b"\0"
m = (m + bytes(36 - len(m)) + args + bytes(164))[:164]
socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(m, "/tmp/secCmdSock")
"""


def boot(make_sandbox, start_list=BASE, **sandbox_args):
    """The handset (without vaultd unless start_list has it), its log level
    raised so that vaultd's warnings and printouts reach the log."""
    sb = make_sandbox(start_list, start=False, **sandbox_args)
    d = sb.state / "flash0" / "sec"
    d.mkdir(parents=True, exist_ok=True)
    (d / "cmdPasswd").write_text(PASSWD + "\n")
    (d / "cmdPasswd").chmod(0o600)
    sb.start()
    sb.run(["/usr/local/bin/cfgclient", "set-trace", "7", "7"], check=True)
    return sb


def start_vaultd(sb, *args):
    """vaultd started in the running handset, as init would; returns once it is ready."""
    p = sb.spawn(["/sbin/vaultd", *args])
    pid = str(p.inner_pid())
    sb.wait_journal("signal", sig="SIGCONT", timeout=15, **{"from": pid})
    return p


def plant_mic(sb, cert, key_bytes):
    """The MIC as the enrolment program leaves it: the certificate in DER and
    the key in an EncFile under the handset's own key."""
    certs = sb.state / "flash1" / "dovrCert" / "certs"
    certs.mkdir(parents=True, exist_ok=True)
    (certs / "phone.crt").write_bytes(cert.der_bytes())
    sb.run(["mkdir", "-p", os.path.dirname(MIC_KEY)], check=True)
    sb.run(f"base64 -d | /usr/local/bin/encfileprobe write {MIC_KEY}",
           input=base64.b64encode(key_bytes).decode(), check=True)


def list_status(sb, modules):
    sb.run(["/usr/bin/python3", "-c", SEND_CMD, PASSWD, modules], check=True)
    end = f"END   sec info,  modules: {modules},"
    wait_until(lambda: end in sb.log(), 10, "the status dump")
    text = sb.log()
    return text[text.rindex(f"BEGIN sec info,  modules: {modules},"):text.rindex(end)]


def certinfo(sb, which):
    r = sb.run(["/usr/local/bin/secreqprobe", "certinfo", str(which)], check=True)
    assert re.search(r"rc=0 err=0/0 <>", r.stdout), r.stdout
    return dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line
                and not line.startswith("rc="))


def openssl_fields(der_path):
    out = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", str(der_path), "-noout",
                          "-nameopt", "compat", "-fingerprint", "-md5", "-serial", "-subject",
                          "-issuer", "-startdate", "-enddate"],
                         capture_output=True, text=True, check=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines())


def epoch(text):
    return subprocess.run(["date", "-u", "-d", text, "+%s"], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_a_planted_mic_is_loaded_and_summarised_as_openssl_reads_it(make_sandbox, tmp_path):
    """A MIC planted as the enrolment program writes it gives "MIC yes", the
    cert section and, through CERT_INFO, the fields openssl reads in its file."""
    p = pki.Pki(tmp_path / "pki")
    ca = p.cert("ca", "/O=Example/OU=Manufacturing/CN=Test MIC CA", ca=True)
    mic = p.cert("mic", "/CN=SEP001122334455/OU=Phones/O=Example", issuer=ca, serial=0x7E57AB)
    sb = boot(make_sandbox)
    plant_mic(sb, mic, mic.key.pkcs1_der_bytes())
    start_vaultd(sb)
    log = sb.log()
    assert "** don't have MIC or LSC cert+pkey" not in log
    assert "phone has no LSC cert" in log
    general = list_status(sb, "G")
    assert "   MIC               : yes" in general
    assert "   LSC               : NO " in general
    ce = list_status(sb, "CE")
    for line in [" * BEGIN cert info", "    cert type   : MIC", "      has cert  : YES",
                 "      is valid  : YES", "      fingerprt : 16 bytes", "    cert type   : LSC",
                 "      has cert  : ** NO **", " * END   cert info",
                 " * BEGIN CAPF info", "         CAPF table has no entries", " * END   CAPF info"]:
        assert line in ce, line
    got = certinfo(sb, 0)
    want = openssl_fields(mic.der)
    assert (got["hasCert"], got["isValid"]) == ("1", "1")
    assert got["md5 Fingerprint"] == want["md5 Fingerprint"]
    assert got["serial"] == want["serial"] == "7E57AB"
    assert got["subject"] == want["subject"] == "/CN=SEP001122334455/OU=Phones/O=Example"
    assert got["issuer"] == want["issuer"] == "/O=Example/OU=Manufacturing/CN=Test MIC CA"
    assert got["notBefore"] == epoch(want["notBefore"])
    assert got["notAfter"] == epoch(want["notAfter"])
    assert f"      not after : {got['notAfter']} (seconds, gmtime)" in ce
    lsc = certinfo(sb, 1)
    assert (lsc["certType"], lsc["hasCert"], lsc["isValid"]) == ("1", "0", "0")


def test_an_empty_mic_key_is_refused_and_reported_to_the_user(make_sandbox, tmp_path):
    """A MIC whose key file holds no key is refused with its line and phrase
    5853 ("Bad MIC on phone") reaches the GUI's status log."""
    mic = pki.Pki(tmp_path / "pki").cert("mic", "/CN=SEP0011/O=Example")
    sb = boot(make_sandbox)
    plant_mic(sb, mic, b"")
    start_vaultd(sb)
    log = sb.log()
    assert "phone has bad MIC pkey" in log
    assert "** don't have MIC or LSC cert+pkey" in log
    wait_until(lambda: "XMLMSG kind=79 text=phrase=5853&text=\n" in
               sb.run(["cat", "/var/tmp/gui.log"]).stdout, 10, "the status message at the GUI")
    assert certinfo(sb, 0)["hasCert"] == "0"


def test_a_cipher_list_the_kit_takes_nothing_of_ends_the_start_with_10001(make_sandbox):
    """vaultd -ciphers with no suite the kit knows exits with 10001 (17 as a status)."""
    sb = boot(make_sandbox)
    p = sb.spawn(["/sbin/vaultd", "-ciphers", "NO-SUCH-SUITE"])
    assert p.wait(timeout=15) == 10001 & 0xFF
    log = sb.log()
    assert "failed to apply supplied ciphers for TLS <NO-SUCH-SUITE>, err " in log
    assert re.search(r"\*\* ssl lib err \*\* : lib:20/func:0/reason:\d+", log)


def test_without_identities_the_start_goes_on_and_says_so(make_sandbox):
    """With neither MIC nor LSC vaultd says so and serves requests."""
    sb = boot(make_sandbox)
    start_vaultd(sb)
    log = sb.log()
    assert "phone has no MIC cert" in log
    assert "** don't have MIC or LSC cert+pkey" in log
    assert certinfo(sb, 0)["hasCert"] == "0"
