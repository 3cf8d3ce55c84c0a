"""The firmware upgrade pages in a device sandbox: pagehost with the GUI
stand-in and the firmware stand-ins of sim/fwtools, curl as the
administrator's browser. A good image is unpacked with rising prompts,
checked, recorded by the install and the handset restarts; a failing check,
a slow check, a "../" member, FIPS mode and read-only access."""

import hashlib
import io
import os
import re
import sys
import tarfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

from handset import wait_until  # noqa: E402
from test_backup import Handset  # noqa: E402
from test_pagehost import NET, default_password  # noqa: E402
from test_site import prefput  # noqa: E402


def image(files, manifest=True, extra=()):
    """A tar of {name: bytes} with a folder, its manifest.sha256 and extra raw members."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as t:
        info = tarfile.TarInfo("bin")
        info.type, info.mode = tarfile.DIRTYPE, 0o755
        t.addfile(info)
        members = dict(files)
        if manifest:
            members["manifest.sha256"] = "".join(
                f"{hashlib.sha256(d).hexdigest()}  {n}\n" for n, d in files.items()).encode()
        for name, data in list(members.items()) + list(extra):
            info = tarfile.TarInfo(name)
            info.size, info.mtime = len(data), 1_700_000_000
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


FILES = {"bin/app": os.urandom(6 * 1024 * 1024), "load.txt": b"load 2.0\n"}


def prompts(sb):
    log = sb.run(["cat", "/var/tmp/gui.log"]).stdout
    return [int(v) for v in re.findall(r"phrase=7999&value=(\d+)", log)]


def all_prompts(sb):
    """The prompts once the last (100) is logged: the GUI reads its queue on its own, so
    the reply to the upload can come before the GUI has written what was sent before it.
    The list is the one read when it was complete: the install that follows restarts the
    handset, and a read during that restart finds no log."""
    return wait_until(lambda: (seen := prompts(sb))[-1:] == [100] and seen, 20,
                      "the GUI to log the 100 % prompt")


def tmpload(sb):
    return sb.run(["ls", "-A", "/etc/tmpload"], check=True).stdout.split()


def upload(h, path):
    return h.post("/PhoneUpgrade", "/Forms/PhoneUpgrade",
                  [("UpgradeHidden", "hidden"), ("submit", "Upload")], [("UpgradeFile", path)])


def test_a_good_image_is_checked_installed_and_restarts(make_sandbox, make_net, tmp_path):
    """Opening the page empties /etc/tmpload; a 6 MB image gives rising 7999 prompts up to 100,
    passes fwcheck, leads to /PhoneUpgradeStatus, fwinstall records every file with its digest
    and the handset restarts."""
    net = make_net(addr=NET, dhcp=False)
    h = Handset(make_sandbox, net, tmp_path, "10.60.0.2")
    h.sb.run("mkdir -p /etc/tmpload && echo old > /etc/tmpload/stale", check=True)
    assert h.get("/PhoneUpgrade")[0] == 200
    assert tmpload(h.sb) == []
    (tmp_path / "load.tar").write_bytes(image(FILES))
    mark = h.sb.journal()[-1]
    status, loc, _ = upload(h, tmp_path / "load.tar")
    assert (status, loc) == (303, h.at("/PhoneUpgradeStatus"))
    seen = all_prompts(h.sb)
    assert len(seen) > 10 and seen == sorted(seen) and seen[-1] == 100, seen
    h.sb.wait_journal("request", timeout=20, after=mark, cmd=lambda c: "fwinstall" in c)
    record = (h.sb.state / "etc" / "fwinstall.record").read_text().splitlines()
    want = {n: hashlib.sha256(d).hexdigest() for n, d in FILES.items()}
    got = {line[66:]: line[:64] for line in record}
    assert {n: got.get(n) for n in want} == want
    assert set(got) == set(want) | {"manifest.sha256"}


def test_failing_slow_and_unsafe_images(make_sandbox, make_net, tmp_path):
    """fwcheck ending 1 gives "Error in uploaded image." and an empty /etc/tmpload; a check of
    5 s holds only its own reply (another tab's status page is served first); a "../" member is
    refused with nothing written outside /etc/tmpload."""
    net = make_net(addr=NET, dhcp=False)
    h = Handset(make_sandbox, net, tmp_path, "10.60.0.2")
    small = {"load.txt": b"load 2.1\n"}
    (tmp_path / "small.tar").write_bytes(image(small))

    h.sb.run("echo 'status 1' > /etc/fwcheck.test", check=True)
    status, loc, _ = upload(h, tmp_path / "small.tar")
    assert (status, loc) == (303, h.at("/StatusMessage?13,1"))
    assert "Error in uploaded image." in h.get("/StatusMessage?13,1")[2]
    assert tmpload(h.sb) == []

    h.sb.run("echo 'delay 5' > /etc/fwcheck.test", check=True)
    result = {}
    tok = h.token("/PhoneUpgrade", "/Forms/PhoneUpgrade")

    def held():
        result["r"] = h.curl("--form-string", f"FormToken={tok}",
                             "--form-string", "UpgradeHidden=hidden",
                             "-F", f"UpgradeFile=@{tmp_path / 'small.tar'}",
                             h.at("/Forms/PhoneUpgrade"))
        result["t"] = time.monotonic()
    t = threading.Thread(target=held)
    t.start()
    wait_until(lambda: "fwcheck" in h.sb.run(["ps", "-eo", "args"]).stdout, 20, "the check")
    assert h.get("/PhoneUpgradeStatus")[0] == 200
    served = time.monotonic()
    t.join(60)
    assert result["r"][:2] == (303, h.at("/PhoneUpgradeStatus"))
    assert result["t"] > served
    h.sb.wait_journal("request", timeout=20, cmd=lambda c: "fwinstall" in c)


def test_the_server_stops_during_a_check(make_sandbox, make_net, tmp_path):
    """pagehost told to stop while a check of 60 s runs ends the check and exits at once, and
    nothing is installed."""
    net = make_net(addr=NET, dhcp=False)
    h = Handset(make_sandbox, net, tmp_path, "10.60.0.2")
    (tmp_path / "small.tar").write_bytes(image({"load.txt": b"load\n"}))
    h.sb.run("echo 'delay 60' > /etc/fwcheck.test", check=True)
    t = threading.Thread(target=upload, args=(h, tmp_path / "small.tar"))
    t.start()
    wait_until(lambda: "fwcheck" in h.sb.run(["ps", "-eo", "args"]).stdout, 20, "the check")
    pid = h.pagehost.inner_pid()
    h.sb.run(["kill", "-TERM", str(pid)], check=True)
    wait_until(lambda: h.sb.run(["test", "-d", f"/proc/{pid}"]).returncode != 0, 15,
               "pagehost's exit")
    assert "fwcheck" not in h.sb.run(["ps", "-eo", "args"]).stdout
    t.join(60)
    assert h.sb.find("request", cmd=lambda c: "fwinstall" in c) == []
    assert "the server stops: nothing is installed" in h.sb.log()


def test_a_parent_member_is_refused(make_sandbox, make_net, tmp_path):
    """A tar with a "../" member never reaches the check, and nothing is written outside
    /etc/tmpload."""
    net = make_net(addr=NET, dhcp=False)
    h = Handset(make_sandbox, net, tmp_path, "10.60.0.2")
    (tmp_path / "evil.tar").write_bytes(image({"load.txt": b"x"}, extra=[("../escaped", b"bad")]))
    mark = len(h.sb.log())
    status, _, _ = upload(h, tmp_path / "evil.tar")
    assert status == 500
    assert h.sb.run(["test", "-e", "/etc/escaped"]).returncode != 0
    assert tmpload(h.sb) == []
    assert "fwcheck" not in h.sb.log()[mark:]


def test_fips_mode_and_read_only_refuse(make_sandbox, make_net, tmp_path):
    """In FIPS mode the page answers "FIPS 140-2 Mode, upgrade disabled!" and a file in
    /etc/tmpload stays; with webAccess 1 both pages and the three forms refuse: nothing is
    exported, imported, unpacked or checked."""
    net = make_net(addr=NET, dhcp=False)
    h = Handset(make_sandbox, net, tmp_path, "10.60.0.2")
    (tmp_path / "small.tar").write_bytes(image({"load.txt": b"load\n"}))
    status, loc, _ = h.export("Backup-8")
    saved = tmp_path / "saved.cfg"
    assert h.download(loc[len(h.at("")):], saved) == 200

    prefput(h.sb, "-security", {"fipsMode": "1"})
    h.sb.run("mkdir -p /etc/tmpload && echo keep > /etc/tmpload/kept", check=True)
    status, loc, _ = h.get("/PhoneUpgrade")
    assert (status, loc) == (302, h.at("/StatusMessage?13,2"))
    assert "FIPS 140-2 Mode, upgrade disabled!" in h.get("/StatusMessage?13,2")[2]
    assert tmpload(h.sb) == ["kept"]
    prefput(h.sb, "-security", {"fipsMode": "0"})

    tokens = h.tokens("/Backup", ["/Forms/ImportConfiguration", "/Forms/ExportConfiguration"])
    tokens.update(h.tokens("/PhoneUpgrade", ["/Forms/PhoneUpgrade"]))
    prefput(h.sb, "-sccp", {"webAccess": "1"})
    before = h.dumps()
    logs = len(h.sb.log())
    readonly = (303, h.at("/StatusMessage?0,1"))

    def post(action, *args):
        return h.curl("--form-string", f"FormToken={tokens[action]}", *args, h.at(action))[:2]
    assert post("/Forms/ExportConfiguration", "--form-string", "ExportPassword=Backup-8") == readonly
    assert post("/Forms/ImportConfiguration", "--form-string", "ImportPassword=Backup-8",
                "-F", f"FileUpload=@{saved}") == readonly
    assert post("/Forms/PhoneUpgrade", "--form-string", "UpgradeHidden=hidden",
                "-F", f"UpgradeFile=@{tmp_path / 'small.tar'}") == readonly
    for page in ["/Backup", "/PhoneUpgrade"]:
        assert h.get(page)[:2] == (302, h.at("/StatusMessage?0,1"))
    assert tmpload(h.sb) == []
    assert [f for f in h.log_dir() if f.startswith("upload-") or f.endswith(".cfg")] == []
    assert h.dumps() == before
    assert "fwcheck" not in h.sb.log()[logs:]


def popup_percent(web):
    """The pop-up's percentage, None while it reloads itself (its page is between two loads)."""
    from browser import BrowserError
    try:
        return web.text("#percentText")
    except BrowserError:
        return None


def test_the_browser_uploads_an_image(make_sandbox, make_net, tmp_path, request):
    """Chromium trusting the test CA: the 6 MB image chosen in the file field opens the progress
    pop-up, which shows 100 % once the upload is through; the page lands on the status page, the
    GUI stand-in showed rising prompts and the install restarts the handset."""
    from browser import Browser
    net = make_net(addr=NET, dhcp=False)
    h = Handset(make_sandbox, net, tmp_path, "10.60.0.2")
    (tmp_path / "load.tar").write_bytes(image(FILES))
    mark = h.sb.journal()[-1]
    web = Browser(net, tmp_path, h.ca.pem, request.node.name)
    try:
        web.login(h.at(""), "admin", default_password(), "/PhoneUpgrade")
        web.fill("input[name=UpgradeFile]", str(tmp_path / "load.tar"))
        # The answer waits for the upload and the image check: on a loaded host that is more
        # than a click's usual wait.
        landed = web.click("input[value=Upload]", wait=150)
        # Where it landed otherwise, the page and the server's log tell why (printed whole: an
        # assertion's message is cut short).
        if landed != h.at("/PhoneUpgradeStatus"):
            print("landed on", landed, sorted(set(re.findall(r"ERR_[A-Z_]+", web.source()))))
            print(h.sb.log())
        assert landed == h.at("/PhoneUpgradeStatus")
        assert "Writing to flash. Please wait..." in web.source()
        assert web.windows() == 2
        assert web.window(1).endswith("/PhoneUpgradeUpload")
        wait_until(lambda: popup_percent(web) == "100%", 20, "the pop-up at 100 %")
        web.screenshot("popup")
    finally:
        web.close()
    seen = all_prompts(h.sb)
    assert len(seen) > 10 and seen == sorted(seen) and seen[-1] == 100, seen
    h.sb.wait_journal("request", timeout=20, after=mark, cmd=lambda c: "fwinstall" in c)
