"""The configuration backup page in device sandboxes: pagehost behind
vaultd's TLS listener with prefsd, curl as the administrator's browser. An
export downloads once and is gone; imported on a second handset it gives
equal settings and a restart by the delayed-reboot stand-in; wrong, short,
long pass phrases, a missing file and a stopped prefsd change nothing."""

import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import pki  # noqa: E402
from handset import wait_until  # noqa: E402
from test_pagehost import NET, default_password  # noqa: E402
from test_vaultd_certs import boot as certs_boot, plant_mic  # noqa: E402
from test_vaultd_tls_server import restart_vaultd  # noqa: E402

START = ["wait /sbin/airlinkd -r", "wait /sbin/prefsd", "wait /sbin/relayd", "wait /sbin/gui -r",
         "wait respawn /sbin/vaultd"]
CFGCLIENT = "/usr/local/bin/cfgclient"
# The blocks an export carries.
BLOCKS = ["misc", "usb", "globalmode", "syslog", "wavelink"] + [
    f"{b} {i}" for b in ("wlan", "wlan-name", "network") for i in range(4)]
# A profile's credentials (user name to the WEP keys), which an export leaves out while the
# profile's exportCredentials is 0.
CREDENTIALS = slice(88, 468)


# The trace levels of the syslog block, which a restart sets back (reset_on_reboot).
TRACE_LEVELS = slice(2, 130)


def after_restart(dumps):
    """The blocks as a restart leaves them: the trace levels cleared."""
    out = dict(dumps)
    raw = bytearray.fromhex(out["syslog"].strip())
    raw[TRACE_LEVELS] = bytes(TRACE_LEVELS.stop - TRACE_LEVELS.start)
    out["syslog"] = raw.hex() + "\n"
    return out


def without_credentials(dumps):
    out = dict(dumps)
    for i in range(4):
        raw = bytearray.fromhex(out[f"wlan {i}"].strip())
        assert raw[76:80] == bytes(4)   # exportCredentials
        raw[CREDENTIALS] = bytes(CREDENTIALS.stop - CREDENTIALS.start)
        out[f"wlan {i}"] = raw.hex() + "\n"
    return out


class Handset:
    """One handset with pagehost, reached over https by curl with the test CA."""

    def __init__(self, make_sandbox, net, tmp_path, address, name="handset", ca=None, start=START):
        self.net, self.address = net, address
        self.sb = certs_boot(make_sandbox, start, net=net, addr=address + "/24", name=name)
        self.sb.run([CFGCLIENT, "set-trace", "14", "7"], check=True)
        p = pki.Pki(tmp_path / f"pki-{name}")
        self.ca = ca or p.cert("ca", "/O=Example/CN=Test CA", ca=True)
        cert = p.cert("mic", "/CN=SEP0060MIC/O=Example", issuer=self.ca, san=f"IP:{address}")
        plant_mic(self.sb, cert, cert.key.pkcs1_der_bytes())
        restart_vaultd(self.sb)
        self.pagehost = self.sb.spawn(["/sbin/pagehost"])
        wait_until(lambda: "The TCP listener is running." in self.sb.log(), 20, "the listener")
        wait_until(lambda: self.get("/StatusMessage")[0] == 200, 60, "HTTPS from the handset")

    def at(self, path):
        return f"https://{self.address}{path}"

    def curl(self, *args, timeout=90):
        r = self.net.run(["curl", "-s", "-i", "--max-time", "80", "--cacert", str(self.ca.pem),
                          "-u", f"admin:{default_password()}", *args], timeout=timeout)
        head, _, body = r.stdout.replace("\r\n", "\n").partition("\n\n")
        while re.match(r"HTTP/1\.[01] 100", head):   # the answer to Expect: 100-continue
            head, _, body = body.partition("\n\n")
        m = re.match(r"HTTP/1\.[01] (\d+)", head)
        loc = re.search(r"(?im)^location: (\S+)", head)
        return (int(m[1]) if m else -r.returncode), (loc[1] if loc else ""), body

    def get(self, path):
        return self.curl(self.at(path))

    def download(self, path, out):
        r = self.net.run(["curl", "-s", "--max-time", "30", "--cacert", str(self.ca.pem), "-u",
                          f"admin:{default_password()}", "-o", str(out), "-w", "%{http_code}",
                          self.at(path)], timeout=60)
        return int(r.stdout or 0)

    def token(self, page, action):
        return self.tokens(page, [action])[action]

    def tokens(self, page, actions):
        """The form tokens of one serving of the page (a later one makes them stale)."""
        status, _, body = self.get(page)
        assert status == 200, (page, status, body[-500:])
        return {a: self.token_in(body, a) for a in actions}

    @staticmethod
    def token_in(body, action):
        m = re.search(r'action="' + re.escape(action) + r'"[^>]*><input type="hidden" '
                      r'name="FormToken" value="([0-9a-f]{32})"', body)
        assert m, body[-2000:]
        return m[1]

    def post(self, page, action, fields, files=()):
        args = ["--form-string", f"FormToken={self.token(page, action)}"]
        for name, value in fields:
            args += ["--form-string", f"{name}={value}"]
        for name, path in files:
            args += ["-F", f"{name}=@{path}"]
        return self.curl(*args, self.at(action))

    def export(self, phrase):
        return self.post("/Backup", "/Forms/ExportConfiguration",
                         [("ExportPassword", phrase), ("submit", "Export")])

    def import_(self, phrase, path=None):
        return self.post("/Backup", "/Forms/ImportConfiguration",
                         [("ImportPassword", phrase), ("submit", "Import")],
                         [("FileUpload", path)] if path else ())

    def dumps(self):
        return {b: self.sb.run([CFGCLIENT, "dump", *b.split()], check=True).stdout
                for b in BLOCKS}

    def mac(self):
        out = self.sb.run(["cat", "/sys/class/net/tiwlan0/address"], check=True).stdout
        return out.strip().replace(":", "").upper()

    def log_dir(self):
        return self.sb.run(["ls", "/var/log"], check=True).stdout.split()

    def prefsd_clients(self):
        return len(re.findall(r"prefsd\[\d+\]: Got client connection", self.sb.log()))

    def restarts(self, after=None):
        return self.sb.find("request", after=after, cmd=lambda c: "delayreboot" in c)


def test_an_export_downloads_once_and_imports_on_a_second_handset(make_sandbox, make_net,
                                                                  tmp_path):
    """An export with an 8-character pass phrase is sent as QDN<MAC>.cfg and removed once sent
    (a second fetch is 404); imported on a second handset it answers 12/0, gives equal settings
    in every block it carries, and that handset restarts through delayreboot."""
    net = make_net(addr=NET, dhcp=False)
    a = Handset(make_sandbox, net, tmp_path, "10.60.0.2", "a")
    b = Handset(make_sandbox, net, tmp_path, "10.60.0.3", "b")
    for name, value in [("greeting", "Handset A"), ("ringVolume", "5"), ("speakerVolume", "3")]:
        a.sb.run([CFGCLIENT, "set", name, value], check=True)
    assert a.dumps() != b.dumps()

    status, loc, _ = a.export("Backup-8")
    name = f"QDN{a.mac()}.cfg"
    assert (status, loc) == (303, a.at(f"/FS/log/{name}"))
    assert name in a.log_dir()
    out = tmp_path / name
    assert a.download(f"/FS/log/{name}", out) == 200
    assert out.stat().st_size > 0 and b"Handset A" not in out.read_bytes()
    wait_until(lambda: name not in a.log_dir(), 10, "the export's removal")
    assert a.download(f"/FS/log/{name}", tmp_path / "again") == 404

    mark = b.sb.journal()[-1]
    want = without_credentials(a.dumps())
    status, loc, _ = b.import_("Backup-8", out)
    assert (status, loc) == (303, b.at("/StatusMessage?12,0"))
    assert [f for f in b.log_dir() if f.startswith("upload-")] == []
    b.sb.wait_journal("request", timeout=20, after=mark, cmd=lambda c: "delayreboot" in c)
    # The settings as the restarted handset loads them from its flash.
    b.sb.wait_up(mark.boot, timeout=30)
    assert after_restart(b.dumps()) == after_restart(want)


def test_bad_imports_change_nothing(make_sandbox, make_net, tmp_path):
    """A wrong pass phrase gives "Error in importing the file." with the record unchanged and no
    restart; 7 characters give 12/3 and prefsd hears of nothing, 21 characters ErrorItem, no
    file 12/1; with prefsd stopped an import answers 12/1 within its bound while another client
    is served, and nothing restarts."""
    net = make_net(addr=NET, dhcp=False)
    h = Handset(make_sandbox, net, tmp_path, "10.60.0.2")
    status, loc, _ = h.export("Backup-8")
    assert status == 303
    out = tmp_path / "saved.cfg"
    assert h.download(loc[len(h.at("")):], out) == 200
    h.sb.run([CFGCLIENT, "set", "greeting", "After export"], check=True)
    before = h.dumps()
    mark = h.sb.journal()[-1]

    status, loc, _ = h.import_("Wrong-pass", out)
    assert (status, loc) == (303, h.at("/StatusMessage?12,1"))
    status, _, page = h.get("/StatusMessage?12,1")
    assert "Error in importing the file." in page

    clients = h.prefsd_clients()
    status, loc, _ = h.import_("Seven77", out)
    assert (status, loc) == (303, h.at("/StatusMessage?12,3"))
    status, loc, _ = h.export("Seven77")
    assert (status, loc) == (303, h.at("/StatusMessage?12,4"))
    status, _, body = h.import_("p" * 21, out)
    assert status == 400 and "ErrorItem" in body
    status, loc, _ = h.import_("Backup-8")
    assert (status, loc) == (303, h.at("/StatusMessage?12,1"))
    assert h.prefsd_clients() == clients

    prefsd = h.sb.find("start", prog="/sbin/prefsd")[-1]["pid"]
    h.sb.run(["kill", "-STOP", prefsd], check=True)
    try:
        result = {}
        tok = h.token("/Backup", "/Forms/ImportConfiguration")

        def stalled():
            result["r"] = h.curl("--form-string", f"FormToken={tok}",
                                 "--form-string", "ImportPassword=Backup-8",
                                 "-F", f"FileUpload=@{out}", h.at("/Forms/ImportConfiguration"))
        t = threading.Thread(target=stalled)
        start = time.monotonic()
        t.start()
        time.sleep(1)
        assert h.get("/StatusMessage")[0] == 200
        assert t.is_alive() or time.monotonic() - start < 60
        t.join(70)
        assert time.monotonic() - start < 60
        assert result["r"][:2] == (303, h.at("/StatusMessage?12,1"))
    finally:
        h.sb.run(["kill", "-CONT", prefsd], check=True)
    time.sleep(4)   # longer than delayreboot would wait
    assert h.restarts(after=mark) == []
    assert h.dumps() == before
    assert [f for f in h.log_dir() if f.startswith("upload-")] == []


def test_the_browser_exports_and_imports(make_sandbox, make_net, tmp_path, request):
    """Chromium trusting the test CA: 7 characters bring up the page script's alert; 8 download
    QDN<MAC>.cfg, which is then gone from the handset; chosen in the second handset's import
    form it answers "The file was successfully imported. Rebooting phone now." and that
    handset restarts."""
    from browser import Browser
    net = make_net(addr=NET, dhcp=False)
    a = Handset(make_sandbox, net, tmp_path, "10.60.0.2", "a")
    b = Handset(make_sandbox, net, tmp_path, "10.60.0.3", "b", ca=a.ca)
    a.sb.run([CFGCLIENT, "set", "greeting", "From the browser"], check=True)
    folder = tmp_path / "downloads"
    folder.mkdir()
    name = f"QDN{a.mac()}.cfg"
    web = Browser(net, tmp_path, a.ca.pem, request.node.name)
    try:
        web.downloads(folder)
        web.login(a.at(""), "admin", default_password(), "/Backup")
        assert web.source().count('type="password"') == 2
        web.fill("input[name=ExportPassword]", "Seven77")
        assert web.click("input[value=Export]") is None
        assert web.alert(True) == "Export Password must be atleast 8 characters"
        web.fill("input[name=ImportPassword]", "Seven77")
        assert web.click("input[value=Import]") is None
        assert web.alert(True) == "Import Password must be atleast 8 characters"
        web.fill("input[name=ExportPassword]", "Backup-8")
        web.click("input[value=Export]")
        wait_until(lambda: (folder / name).exists() and not list(folder.glob("*.crdownload")),
                   30, "the download")
        wait_until(lambda: name not in a.log_dir(), 10, "the export's removal")
        assert a.download(f"/FS/log/{name}", tmp_path / "again") == 404

        mark = b.sb.journal()[-1]
        web.login(b.at(""), "admin", default_password(), "/Backup")
        web.fill("input[name=ImportPassword]", "Backup-8")
        web.fill("input[name=FileUpload]", str(folder / name))
        assert web.click("input[value=Import]") == b.at("/StatusMessage?12,0")
        assert "The file was successfully imported. Rebooting phone now." in web.source()
        b.sb.wait_journal("request", timeout=20, after=mark, cmd=lambda c: "delayreboot" in c)
    finally:
        web.close()
    b.sb.wait_up(mark.boot, timeout=30)
    assert after_restart(b.dumps()) == after_restart(without_credentials(a.dumps()))
