"""The firmware upgrade pages in a device sandbox: pagehost with the GUI
stand-in, the board and seald; "/sbin/fwcheck" and "/sbin/fwinstall" hand the
unpacked tree to imageflip; curl as the administrator's browser. A tar of a
signed load is unpacked with rising prompts, checked, installed and running
after the restart; a tampered one gives "Error in uploaded image." and nothing
is installed; a slow check (seald held), a "../" member, FIPS mode and
read-only access."""

import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import threading
import time
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

from handset import wait_until  # noqa: E402
from test_backup import START, Handset  # noqa: E402
from test_pagehost import NET, default_password  # noqa: E402
from test_site import prefput  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
LOADBUILD = ROOT / "tests" / "fixtures" / "loadbuild" / "loadbuild.py"
KEYS = ROOT / "tests" / "fixtures" / "sealkeys"
SIGNERS = ROOT / "update" / "seald" / "signers"
BOARDCTL = "/usr/local/bin/boardctl"
MOSKPROBE = "/usr/local/bin/moskprobe"
# imageflip verifies through seald and checks the battery through the board.
UPGRADE_START = START + ["wait /sbin/board gpio3 keypad tps65010", "wait /sbin/seald"]
# A file large enough for the upload's prompts to rise in many steps.
BIG = {"length": 4 * 1024 * 1024, "seed": 31}


def loadbuild(*args):
    subprocess.run([sys.executable, str(LOADBUILD), *args], check=True)


def sign(name):
    return {"key": str(KEYS / "platform-current.pem"),
            "seal": str(SIGNERS / "platform-current.signer"), "filename": name}


def tar_of(members):
    """A tar of [(name, bytes)], plain members in order."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size, info.mtime = len(data), 1_700_000_000
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def signed_load(tmp_path, name="LT-2", big=False, tamper=False):
    """The members of a signed load NAME: NAME.LOADS and core.sbn (a flipped byte in the
    archive with tamper). The archive holds /usr/share/loadtest/hello.txt, and with big a
    4 MB file /usr/share/loadtest/big.bin."""
    d = tmp_path / f"load-{name}-{int(big)}{int(tamper)}"
    d.mkdir()
    entries = [{"type": 8, "name": "/usr/share/loadtest/hello.txt", "text": f"hello {name}\n"}]
    if big:
        entries.append({"type": 8, "name": "/usr/share/loadtest/big.bin", "image": BIG})
    core = d / "core.sbn"
    loadbuild(json.dumps({"out": str(core), "load_id": "CORE-" + name, "entries": entries,
                          "sign": sign("core.sbn")}))
    if tamper:
        data = bytearray(core.read_bytes())
        data[-100] ^= 0x01
        core.write_bytes(bytes(data))
    loads = d / f"{name}.LOADS"
    loadbuild(json.dumps({"out": str(loads), "sign": sign(loads.name),
                          "description": {"directives": [["SW_CAP", "VSFIX"]],
                                          "archives": [["core.sbn", core.stat().st_size,
                                                        "CORE-" + name]]}}))
    return [(loads.name, loads.read_bytes()), ("core.sbn", core.read_bytes())]


def big_digest(tmp_path):
    out = tmp_path / "big.img"
    loadbuild("image", json.dumps(dict(BIG, out=str(out))))
    return hashlib.sha256(out.read_bytes()).hexdigest()


def upgrade_handset(make_sandbox, make_net, tmp_path):
    net = make_net(addr=NET, dhcp=False)
    h = Handset(make_sandbox, net, tmp_path, "10.60.0.2", start=UPGRADE_START)
    wait_until(lambda: "TPS_NO_CHGER detected" in h.sb.run([BOARDCTL, "log"], check=True).stdout,
               10, "the power chip's first round")
    h.sb.run([MOSKPROBE, "battery-set", "3"], check=True)
    return h


def from_the_install(cmd):
    return cmd.startswith("/sbin/imageflip") and "local:/etc/tmpload" in cmd and "--dnonly" not in cmd


def wait_installed(sb, mark=None):
    """The install's restart: imageflip run by fwinstall asks for the upgrade, then for the
    restart (it exits right after, often before init reads its command line: its pid comes
    from the first request)."""
    kw = {"after": mark} if mark is not None else {}
    flip = sb.wait_journal("request", timeout=60, name="upgrading", cmd=from_the_install, **kw)
    sb.wait_journal("request", timeout=60, name="shutdown", pid=flip["pid"])


def nothing_installed(sb):
    assert sb.find("request", name="upgrading") == []
    assert sb.run(["test", "-e", "/etc/loads.hist"]).returncode != 0
    assert sb.run(["test", "-e", "/usr/share/loadtest"]).returncode != 0


def seald_pid(sb):
    return sb.wait_journal("start", prog="/sbin/seald")["pid"]


def running(sb):
    return sb.run(["ps", "-eo", "args"]).stdout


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


def test_a_signed_load_is_checked_installed_and_running_after_the_restart(
        make_sandbox, make_net, tmp_path):
    """Opening the page empties /etc/tmpload; the tar of a signed load gives rising 7999
    prompts up to 100, passes the check (imageflip "--dnonly" on the tree), leads to
    /PhoneUpgradeStatus, and the install restarts the handset into the load: its files in
    place, the history naming it, and imageflip finding it good."""
    h = upgrade_handset(make_sandbox, make_net, tmp_path)
    h.sb.run("mkdir -p /etc/tmpload && echo old > /etc/tmpload/stale", check=True)
    assert h.get("/PhoneUpgrade")[0] == 200
    assert tmpload(h.sb) == []
    (tmp_path / "load.tar").write_bytes(tar_of(signed_load(tmp_path, big=True)))
    mark = h.sb.journal()[-1]
    status, loc, _ = upload(h, tmp_path / "load.tar")
    assert (status, loc) == (303, h.at("/PhoneUpgradeStatus"))
    seen = all_prompts(h.sb)
    assert len(seen) > 10 and seen == sorted(seen) and seen[-1] == 100, seen
    assert h.sb.find("request", name="upgrading",
                     cmd=lambda c: "--dnonly" in c) == []   # the check installs nothing
    wait_installed(h.sb, mark)
    h.sb.wait_journal("boot", boot="2", reason="shutdown", timeout=90)
    h.sb.wait_up(after_boot=1, timeout=90)
    r = h.sb.run("cat /usr/share/loadtest/hello.txt; head -1 /etc/loads.hist", check=True)
    assert r.stdout == "hello LT-2\n[LT-2.LOADS]\n"
    r = h.sb.run(["sha256sum", "/usr/share/loadtest/big.bin"], check=True)
    assert r.stdout.split()[0] == big_digest(tmp_path)
    r = h.sb.run(["/sbin/imageflip", "-n", "--nogui"], timeout=180)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out
    assert "Current load(LT-2.LOADS) is good\n" in out, out


def test_a_tampered_load_is_refused_and_a_slow_check_holds_only_its_own_reply(
        make_sandbox, make_net, tmp_path):
    """A flipped byte in the signed archive fails the check: "Error in uploaded image.", an
    empty /etc/tmpload and nothing installed. A check held by seald (stopped, then let go)
    holds only its own reply: another tab's status page is served first."""
    h = upgrade_handset(make_sandbox, make_net, tmp_path)
    (tmp_path / "bad.tar").write_bytes(tar_of(signed_load(tmp_path, tamper=True)))
    status, loc, _ = upload(h, tmp_path / "bad.tar")
    assert (status, loc) == (303, h.at("/StatusMessage?13,1"))
    assert "Error in uploaded image." in h.get("/StatusMessage?13,1")[2]
    assert tmpload(h.sb) == []
    nothing_installed(h.sb)

    (tmp_path / "good.tar").write_bytes(tar_of(signed_load(tmp_path)))
    seald = seald_pid(h.sb)
    h.sb.run(["kill", "-STOP", seald], check=True)
    result = {}
    tok = h.token("/PhoneUpgrade", "/Forms/PhoneUpgrade")

    def held():
        result["r"] = h.curl("--form-string", f"FormToken={tok}",
                             "--form-string", "UpgradeHidden=hidden",
                             "-F", f"UpgradeFile=@{tmp_path / 'good.tar'}",
                             h.at("/Forms/PhoneUpgrade"))
        result["t"] = time.monotonic()
    t = threading.Thread(target=held)
    t.start()
    try:
        wait_until(lambda: "--dnonly" in running(h.sb), 20, "the check")
        assert h.get("/PhoneUpgradeStatus")[0] == 200
        served = time.monotonic()
        time.sleep(1)   # the check stays held a moment after the other tab's page
    finally:
        h.sb.run(["kill", "-CONT", seald], check=True)
    t.join(100)
    assert result["r"][:2] == (303, h.at("/PhoneUpgradeStatus"))
    assert result["t"] > served
    wait_installed(h.sb)


def test_the_server_stops_during_a_check(make_sandbox, make_net, tmp_path):
    """pagehost told to stop while a check waits for seald ends the check (imageflip with it)
    and exits at once, and nothing is installed."""
    h = upgrade_handset(make_sandbox, make_net, tmp_path)
    (tmp_path / "small.tar").write_bytes(tar_of(signed_load(tmp_path)))
    seald = seald_pid(h.sb)
    h.sb.run(["kill", "-STOP", seald], check=True)
    try:
        t = threading.Thread(target=upload, args=(h, tmp_path / "small.tar"))
        t.start()
        wait_until(lambda: "--dnonly" in running(h.sb), 20, "the check")
        pid = h.pagehost.inner_pid()
        h.sb.run(["kill", "-TERM", str(pid)], check=True)
        wait_until(lambda: h.sb.run(["test", "-d", f"/proc/{pid}"]).returncode != 0, 15,
                   "pagehost's exit")
    finally:
        h.sb.run(["kill", "-CONT", seald], check=True)
    wait_until(lambda: "fwcheck" not in running(h.sb) and "imageflip" not in running(h.sb), 60,
               "the check's end")
    t.join(60)
    assert "the server stops: nothing is installed" in h.sb.log()
    assert "fwinstall" not in running(h.sb)
    nothing_installed(h.sb)


def test_a_parent_member_is_refused(make_sandbox, make_net, tmp_path):
    """A tar with a "../" member never reaches the check, and nothing is written outside
    /etc/tmpload."""
    net = make_net(addr=NET, dhcp=False)
    h = Handset(make_sandbox, net, tmp_path, "10.60.0.2")
    (tmp_path / "evil.tar").write_bytes(tar_of(signed_load(tmp_path) + [("../escaped", b"bad")]))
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
    (tmp_path / "small.tar").write_bytes(tar_of(signed_load(tmp_path)))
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
    """Chromium trusting the test CA: the tar of a 4 MB signed load chosen in the file field
    opens the progress pop-up, which shows 100 % once the upload is through; the page lands on
    the status page, the GUI stand-in showed rising prompts and the install restarts the
    handset."""
    from browser import Browser
    h = upgrade_handset(make_sandbox, make_net, tmp_path)
    net = h.net
    (tmp_path / "load.tar").write_bytes(tar_of(signed_load(tmp_path, big=True)))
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
    wait_installed(h.sb, mark)
