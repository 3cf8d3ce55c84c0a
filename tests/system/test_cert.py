"""The certificate pages in a device sandbox: pagehost behind vaultd's TLS
listener with a planted MIC, curl as the administrator's browser and openssl
as the certificate authority. The user certificate is requested with the CA
certificate uploaded, its request read from the text area is signed and
imported, wrong certificates are refused, and server CAs are uploaded."""

import base64
import datetime
import html
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

from test_keysmith import EXTN_CONF  # noqa: E402
from test_pagehost import default_password  # noqa: E402
from test_site import HANDSET, boot  # noqa: E402


def openssl(*args, cwd):
    r = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return r.stdout


class Admin:
    """curl over https with the administrator's password."""

    def __init__(self, net, ca_pem):
        self.net = net
        self.args = ["-s", "-i", "--max-time", "60", "--cacert", str(ca_pem),
                     "-u", f"admin:{default_password()}"]

    def _run(self, *args):
        r = self.net.run(["curl", *self.args, *args], timeout=90)
        head, _, body = r.stdout.replace("\r\n", "\n").partition("\n\n")
        m = re.match(r"HTTP/1\.[01] (\d+)", head)
        loc = re.search(r"(?im)^location: (\S+)", head)
        return (int(m[1]) if m else -r.returncode), (loc[1] if loc else ""), body

    def get(self, path):
        return self._run(f"https://{HANDSET}{path}")

    def post(self, path, fields, files=(), multipart=None):
        """A post as the page's form sends it: multipart with a file field, else encoded."""
        multipart = bool(files) if multipart is None else multipart
        args = []
        for name, value in fields:
            args += ["--form-string" if multipart else "--data-urlencode", f"{name}={value}"]
        for name, file in files:
            args += ["-F", f"{name}=@{file}"]
        return self._run(*args, f"https://{HANDSET}{path}")


def token(body, action):
    m = re.search(r'action="' + re.escape(action) + r'"[^>]*><input type="hidden" '
                  r'name="FormToken" value="([0-9a-f]{32})"', body)
    assert m, (action, body[-2000:])
    return m[1]


def at(path):
    return f"https://{HANDSET}{path}"


def shown_date(openssl_date):
    """A date of `openssl x509 -dates` as the overview shows it (the handset's zone is UTC)."""
    t = datetime.datetime.strptime(openssl_date.strip(), "%b %d %H:%M:%S %Y GMT")
    return t.strftime("%m/%d/%Y %H:%M:%S")


def test_a_user_certificate_is_requested_signed_and_installed(make_sandbox, make_net, tmp_path):
    """The request page filled in as a person would, with the CA certificate, leads through the
    waiting page to the request text; the request verifies and carries the typed subject and key
    size; certificates of another key or another CA are refused; the CA-signed one installs and
    row 1 shows its subject, issuer and dates; Delete empties the row and Install leads to the
    request page again. No upload stays in /htdocs/log."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    # The handset's time of day, as its time server would give it.
    sb.run(["/usr/local/bin/moskprobe", "clock-set", str(int(time.time()) + 1)], check=True)
    for d in ["/flash0/sec/usr/keys", "/flash0/sec/usr/misc", "/flash0/sec/usr/certs",
              "/flash0/sec/misc", "/flash1/dovrCert/misc", "/voice"]:
        sb.run(["mkdir", "-p", d], check=True)
    (tmp_path / "extn.conf").write_text(EXTN_CONF)
    openssl("asn1parse", "-genconf", "extn.conf", "-noout", "-out",
            str(sb.state / "flash1" / "dovrCert" / "misc" / "phone_extn.ber"), cwd=tmp_path)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "userca.key", "-out",
            "userca.pem", "-subj", "/O=Example/CN=User CA", "-days", "30", cwd=tmp_path)
    openssl("x509", "-in", "userca.pem", "-outform", "DER", "-out", "userca.der", cwd=tmp_path)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-out",
            "other.pem", "-subj", "/CN=Other CA", "-days", "30", cwd=tmp_path)
    web = Admin(net, ca.pem)

    status, _, page = web.get("/CertReq")
    assert status == 200
    assert re.search(r'name="CommonName" value="ZR-[^"]*-QDN[0-9A-F]{12}"', page)
    status, loc, _ = web.post("/Forms/CertReq", [
        ("FormToken", token(page, "/Forms/CertReq")), ("CommonName", "phone-7.example.com"),
        ("Organization", "Example Org"), ("OrganizationUnit", "Voice"), ("City", "Portland"),
        ("State", "Oregon"), ("Country", "US"), ("KeySize", "2")],
        [("CACertFile", tmp_path / "userca.der")])
    assert (status, loc) == (303, at("/CertGenCSRStatus"))
    status, _, wait = web.get("/CertGenCSRStatus")
    assert "Generating Certificate Signing Request, Please wait" in wait
    status, loc, _ = web.post("/Forms/CertGenCSR", [
        ("FormToken", token(wait, "/Forms/CertGenCSR")), ("submit", "Generate")])
    assert (status, loc) == (303, at("/CertSignRequest")), sb.log()[-3000:]

    status, _, sign = web.get("/CertSignRequest")
    m = re.search(r'<textarea name="CSRTextArea"[^>]*>(.*?)</textarea>', sign, re.S)
    csr = html.unescape(m[1])
    (tmp_path / "req.pem").write_text(csr)
    openssl("req", "-in", "req.pem", "-verify", "-noout", cwd=tmp_path)
    text = openssl("req", "-in", "req.pem", "-noout", "-text", cwd=tmp_path)
    subject = openssl("req", "-in", "req.pem", "-noout", "-subject", cwd=tmp_path)
    for part in ["CN = phone-7.example.com", "O = Example Org", "OU = Voice", "L = Portland",
                 "ST = Oregon", "C = US"]:
        assert part in subject, subject
    assert "Public-Key: (2048 bit)" in text

    for name, ca_name, req in [("wrongkey", "userca", None), ("otherca", "other", "req.pem"),
                               ("signed", "userca", "req.pem")]:
        if req is None:
            openssl("req", "-new", "-newkey", "rsa:1024", "-nodes", "-keyout", "k2", "-subj",
                    "/CN=x", "-out", "r2", cwd=tmp_path)
            req = "r2"
        openssl("x509", "-req", "-in", req, "-CA", f"{ca_name}.pem", "-CAkey", f"{ca_name}.key",
                "-CAcreateserial", "-days", "20", "-outform", "DER", "-out", f"{name}.der",
                cwd=tmp_path)
    installed = sb.state / "flash0" / "sec" / "usr" / "certs" / "phone.cer"
    for name, want in [("wrongkey", "19,6"), ("otherca", "19,5"), ("signed", "19,0")]:
        status, _, up = web.get("/CertUpload")
        assert status == 200, name
        status, loc, _ = web.post("/Forms/CertUpload", [
            ("FormToken", token(up, "/Forms/CertUpload")), ("submit", "Import")],
            [("PhoneCertFile", tmp_path / f"{name}.der")])
        assert (status, loc) == (303, at(f"/StatusMessage?{want}")), name
        assert installed.exists() == (name == "signed"), name
    assert "Certificate installed successfully." in web.get("/StatusMessage?19,0")[2]
    assert sb.run("ls -A /htdocs/log/ | grep upload-").stdout == ""

    _, _, main = web.get("/CertMain")
    row = re.search(r"<tr><td>User Installed</td>(.*?)</tr>", main)[1]
    dates = openssl("x509", "-in", "signed.der", "-inform", "DER", "-noout", "-dates",
                    cwd=tmp_path)
    start = shown_date(re.search(r"notBefore=(.*)", dates)[1])
    end = shown_date(re.search(r"notAfter=(.*)", dates)[1])
    assert "phone-7.example.com" in row and "User CA" in row, row
    assert f"<td>{start}</td><td><FONT color=#0000FF>{end}</FONT></td>" in row, row

    status, loc, _ = web.post("/Forms/UserCertMain", [
        ("FormToken", token(main, "/Forms/UserCertMain")), ("submit", "Delete")])
    assert (status, loc) == (303, at("/CertMain"))
    _, _, main = web.get("/CertMain")
    assert "<tr><td>User Installed</td><td>&#60not installed&#62</td>" in main
    assert not installed.exists()
    status, loc, _ = web.post("/Forms/UserCertMain", [
        ("FormToken", token(main, "/Forms/UserCertMain")), ("submit", "Install ")])
    assert (status, loc) == (303, at("/CertReq"))


def test_server_cas_are_uploaded_listed_and_refused(make_sandbox, make_net, tmp_path):
    """An authentication-server CA upload gives 23/0 and a row; a file that is not a certificate
    gives 19/7 and adds none."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    sb.run(["mkdir", "-p", "/flash0/sec/misc"], check=True)
    openssl("req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", "s.key", "-out",
            "s.pem", "-subj", "/CN=Radius CA", "-days", "30", cwd=tmp_path)
    openssl("x509", "-in", "s.pem", "-outform", "DER", "-out", "s.der", cwd=tmp_path)
    (tmp_path / "junk.cer").write_text("not a certificate\n")
    web = Admin(net, ca.pem)
    for file, want in [("s.der", "23,0"), ("junk.cer", "19,7")]:
        _, _, page = web.get("/CertAuthServer")
        status, loc, _ = web.post("/Forms/CertAuthServer", [
            ("FormToken", token(page, "/Forms/CertAuthServer")), ("submit", "Submit")],
            [("PhoneCertFile", tmp_path / file)])
        assert (status, loc) == (303, at(f"/StatusMessage?{want}")), file
    _, _, main = web.get("/CertMain")
    rows = re.findall(r"<tr><td>Authentication Server CA</td><td>([^<]*)</td>", main)
    assert rows == ["cn=Radius CA", "&#60not installed&#62"], rows
    assert sb.run("ls -A /htdocs/log/ | grep upload-").stdout == ""


def test_browser_install(make_sandbox, make_net, tmp_path, request):
    """Chromium trusting the test CA: the request page filled in with the CA certificate chosen
    leads by itself through the waiting page to the request text; the pending request's
    question resumes to the upload page, the signed certificate installs, and Delete with its
    confirmation accepted empties row 1. A screenshot of each page is kept."""
    from browser import Browser
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    sb.run(["/usr/local/bin/moskprobe", "clock-set", str(int(time.time()) + 1)], check=True)
    for d in ["/flash0/sec/usr/keys", "/flash0/sec/usr/misc", "/flash0/sec/usr/certs",
              "/flash0/sec/misc", "/flash1/dovrCert/misc", "/voice"]:
        sb.run(["mkdir", "-p", d], check=True)
    (tmp_path / "extn.conf").write_text(EXTN_CONF)
    openssl("asn1parse", "-genconf", "extn.conf", "-noout", "-out",
            str(sb.state / "flash1" / "dovrCert" / "misc" / "phone_extn.ber"), cwd=tmp_path)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "userca.key", "-out",
            "userca.pem", "-subj", "/O=Example/CN=User CA", "-days", "30", cwd=tmp_path)
    openssl("x509", "-in", "userca.pem", "-outform", "DER", "-out", "userca.der", cwd=tmp_path)
    b = Browser(net, tmp_path, ca.pem, request.node.name)
    try:
        b.login(f"https://{HANDSET}", "admin", default_password(), "/CertMain")
        assert b.click("input[value='Install ']") == at("/CertReq")
        b.fill("input[name=CommonName]", "browser.example.com")
        b.fill("input[name=Organization]", "Example Org")
        b.fill("input[name=Country]", "US")
        b.set_value("select[name=KeySize]", "2")
        b.fill("input[name=CACertFile]", str(tmp_path / "userca.der"))
        b.click("input[value=Next]")
        deadline = time.time() + 60
        while not b.url().endswith("/CertSignRequest") and time.time() < deadline:
            time.sleep(0.5)
        assert b.url() == at("/CertSignRequest"), sb.log()[-2000:]
        b.screenshot("signrequest")
        csr = b.source()
        assert "BEGIN CERTIFICATE REQUEST" in csr
        (tmp_path / "req.pem").write_text(
            html.unescape(re.search(r"<textarea[^>]*>(.*?)</textarea>", csr, re.S)[1]))
        openssl("x509", "-req", "-in", "req.pem", "-CA", "userca.pem", "-CAkey", "userca.key",
                "-CAcreateserial", "-days", "60", "-outform", "DER", "-out", "signed.der",
                cwd=tmp_path)
        assert b.click("input[value=Postpone]") == at("/CertMain")
        assert b.click("input[value='Install ']") == at("/CertContinue")
        assert b.click("input[value=Resume]") == at("/CertUpload")
        b.fill("input[name=PhoneCertFile]", str(tmp_path / "signed.der"))
        assert b.click("input[value=Import]") == at("/StatusMessage?19,0")
        assert "Certificate installed successfully." in b.text("#statusmessage")
        b.get(at("/CertMain"))
        assert "cn=browser.example.com" in b.text("table.certs")
        assert b.click("input[value=Delete]") is None
        assert b.alert(True) == "Do you really want to delete this certificate?"
        deadline = time.time() + 20
        while "browser.example.com" in b.source() and time.time() < deadline:
            time.sleep(0.3)
        b.screenshot("deleted")
        assert "browser.example.com" not in b.source()
        b.get(at("/CertAuthServer"))
    finally:
        b.close()


def test_export_downloads_the_factory_cas_and_read_only_changes_nothing(make_sandbox, make_net,
                                                                         tmp_path):
    """Export of the factory issuing CA downloads its bytes over https (http is sent to https
    first); a missing root gives 19/8. Read only: no action column, and the forms posted with good
    tokens answer the read-only notice and change nothing."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    openssl("req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", "f.key", "-out",
            "f.pem", "-subj", "/O=Varlo/CN=Factory CA", "-days", "30", cwd=tmp_path)
    openssl("x509", "-in", "f.pem", "-outform", "DER", "-out", "f.der", cwd=tmp_path)
    factory = (tmp_path / "f.der").read_bytes()
    sb.run(["mkdir", "-p", "/flash0/sec/mic/certs", "/flash0/sec/misc"], check=True)
    for path in ["/flash0/sec/mic/certs/mic_ca.cer", "/htdocs/varloCA.cer",
                 "/flash0/sec/misc/authsrvroot.cer"]:
        sb.run(f"base64 -d > {path}", input=base64.b64encode(factory).decode(), check=True)
    web = Admin(net, ca.pem)
    _, _, forms = web.get("/CertMainForms")
    status, loc, _ = web.post("/Forms/ManuCACertMain", [
        ("FormToken", token(forms, "/Forms/ManuCACertMain")), ("submit", "Export")],
        multipart=True)
    assert (status, loc) == (303, at("/FS/varloCA.cer"))
    out = tmp_path / "download"
    r = net.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                 f"http://{HANDSET}/FS/varloCA.cer"])
    assert r.stdout == f"302 {at('/FS/varloCA.cer')}"
    r = net.run(["curl", "-s", "--location-trusted", "--max-time", "20", "--cacert", str(ca.pem), "-u",
                 f"admin:{default_password()}", "-o", str(out), "-w", "%{http_code}",
                 f"http://{HANDSET}/FS/varloCA.cer"])
    assert r.stdout == "200" and out.read_bytes() == factory
    status, loc, _ = web.post("/Forms/ManuRootCertMain", [
        ("FormToken", token(forms, "/Forms/ManuRootCertMain")), ("submit", "Export")],
        multipart=True)
    assert (status, loc) == (303, at("/StatusMessage?19,8"))

    _, _, forms = web.get("/CertMainForms")
    _, _, upload = web.get("/CertAuthServer")
    from test_site import prefput
    prefput(sb, "-sccp", {"webAccess": "1"})
    _, _, main = web.get("/CertMain")
    assert "<th>Action</th>" not in main and "<form" not in main.split("Certificates</h3>")[1]
    status, loc, _ = web.post("/Forms/AuthServerCertMain", [
        ("FormToken", token(forms, "/Forms/AuthServerCertMain")), ("AuthSrvCertItemId", "0"),
        ("submit", "Delete")])
    assert (status, loc) == (303, at("/StatusMessage?0,1"))
    status, loc, _ = web.post("/Forms/CertAuthServer", [
        ("FormToken", token(upload, "/Forms/CertAuthServer")), ("submit", "Submit")],
        [("PhoneCertFile", tmp_path / "f.der")])
    assert (status, loc) == (303, at("/StatusMessage?0,1"))
    listing = sb.run("ls /flash0/sec/misc", check=True).stdout.split()
    assert listing == ["authsrvroot.cer"]
