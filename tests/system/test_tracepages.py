"""The trace settings and trace log pages in a device sandbox: pagehost behind vaultd's TLS
listener, curl as the administrator (a fresh form token for every post), cfgclient reading the
stored block, Python's tarfile opening the downloaded archive, and Chromium for the scripts."""

import base64
import os
import re
import struct
import sys
import tarfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

from handset import wait_until  # noqa: E402
from test_pagehost import default_password  # noqa: E402
from test_settings import Site, dump  # noqa: E402
from test_site import HANDSET, boot  # noqa: E402

CFGCLIENT = "/usr/local/bin/cfgclient"


def syslog(sb):
    """The stored SyslogSettings as a dict of the fields the pages write."""
    raw = dump(sb, "syslog")
    return {"levels": list(struct.unpack_from("<64H", raw, 2)),
            "filesize": struct.unpack_from("<H", raw, 130)[0],
            "num_files": struct.unpack_from("<H", raw, 132)[0],
            "destination": struct.unpack_from("<H", raw, 134)[0],
            "remote_addr": ".".join(str(b) for b in raw[140:144]),
            "remot_port": struct.unpack_from("<H", raw, 144)[0],
            "file_path": raw[150:214].split(b"\0", 1)[0].decode(),
            "reset_on_reboot": struct.unpack_from("<H", raw, 214)[0]}


def store(sb, **fields):
    """Writes fields of the block through the accessors, as another program would."""
    raw = bytearray(dump(sb, "syslog"))
    at = {"filesize": 130, "num_files": 132, "destination": 134, "remot_port": 144}
    for name, value in fields.items():
        struct.pack_into("<H", raw, at[name], value)
    sb.run([CFGCLIENT, "load", "syslog", raw.hex()], check=True)


def selected(page, name):
    m = re.search(r'<select name="' + re.escape(name) + r'">(.*?)</select>', page, re.S)
    assert m, name
    s = re.search(r'<option value="(\d+)" selected>', m[1])
    return s[1] if s else None


def info_rows(page):
    return dict(re.findall(r'<tr class="info"><td>(.*?)</td><td>(.*?)</td></tr>', page))


def test_trace_settings_store_their_slots(make_sandbox, make_net, tmp_path):
    """Configuration at Debug writes 7 to slot 2 and prefsd then logs at debug; Network Services
    writes slots 6, 0, 1, 14, 11 and 16; remote on stores destination 3 and the server, off
    stores 1 and keeps it; each server the script refuses is refused by the server too with
    nothing stored; a stored size of 300 preselects nothing and saves as 50; preserve-logs
    reaches the status record and keeps num_files; the information page follows."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    admin = Site(net, ca)
    before = syslog(sb)
    status, location, body = admin.submit("/Syslog", "/Forms/Syslog",
                                          [("AppModuleTraceLevel1", "8"), ("Save", "Save")])
    assert (status, location) == (303, f"https://{HANDSET}/Syslog"), body[-800:]
    after = syslog(sb)
    assert after["levels"][2] == 7
    assert [i for i in range(64) if after["levels"][i] != before["levels"][i]] == [2]
    # prefsd logs its new level at info, under the level it had: below info that line is
    # only written by the next commit, once it logs at debug.
    assert before["levels"][2] < 6
    admin.submit("/Syslog", "/Forms/Syslog", [("Save", "Save")])
    wait_until(lambda: "Changing syslog setting to: 7" in sb.log(), 30, "prefsd at debug")

    admin.submit("/Syslog", "/Forms/Syslog", [("AppModuleTraceLevel3", "8")])
    levels = syslog(sb)["levels"]
    assert [levels[i] for i in (6, 0, 1, 14, 11, 16)] == [7] * 6
    assert selected(admin.get("/Syslog")[2], "AppModuleTraceLevel3") == "8"

    status, _, _ = admin.submit("/Syslog", "/Forms/Syslog",
                                [("RemoteSyslog", "on"), ("RemoteAddress", "10.60.0.1"),
                                 ("RemotePort", "1514")])
    assert status == 303
    s = syslog(sb)
    assert (s["destination"], s["remote_addr"], s["remot_port"]) == (3, "10.60.0.1", 1514)
    admin.submit("/Syslog", "/Forms/Syslog", [("Save", "Save")])
    s = syslog(sb)
    assert (s["destination"], s["remote_addr"], s["remot_port"]) == (1, "10.60.0.1", 1514)

    kept = dump(sb, "syslog")
    for address, port in (("0.0.0.0", "514"), ("255.255.255.255", "514"), ("10.1.1.1", "80"),
                          ("10.1.1.1", "abc"), ("10.1.1.1", "70000")):
        status, _, body = admin.submit("/Syslog", "/Forms/Syslog",
                                       [("RemoteSyslog", "on"), ("RemoteAddress", address),
                                        ("RemotePort", port)])
        assert status == 400 and "/RpError/ErrorItem" in body, (address, port, body[-500:])
        assert dump(sb, "syslog") == kept

    store(sb, filesize=300)
    page = admin.get("/Syslog")[2]
    assert selected(page, "FileSize") is None
    admin.submit("/Syslog", "/Forms/Syslog", [("FileSize", "1")])
    assert syslog(sb)["filesize"] == 50

    num_files = syslog(sb)["num_files"]
    admin.submit("/Syslog", "/Forms/Syslog", [("PreserveLogs", "1")])
    assert syslog(sb)["num_files"] == num_files
    rows = info_rows(admin.get("/TraceInformation")[2])
    assert rows["Preserve Logs"] == "Yes"
    assert rows["Number of Files"] == str(num_files + 1)
    assert rows["Configuration"] == "Debug" and rows["Network Services"] == "Debug"
    assert rows["Remote Syslog Enabled"] == "No" and rows["IP Address"] == "10.60.0.1"
    assert syslog(sb)["file_path"] == s["file_path"]


def test_trace_logs_list_and_download(make_sandbox, make_net, tmp_path):
    """The page lists messages.1 before messages and the preserved group, without syslog.1 or
    rng_errors; Download Logs leads to a tar.gz named after the device that tarfile finds
    holding exactly the three messages files, byte for byte; a second download replaces it."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    admin = Site(net, ca)
    rotated = base64.encodebytes(os.urandom(300000))
    sb.run(["mkdir", "-p", "/var/log", "/etc/preserve"], check=True)
    files = {"/var/log/messages.1": rotated, "/var/log/syslog.1": b"not packed\n",
             "/etc/preserve/messages": b"preserved <&> line\n",
             "/etc/preserve/rng_errors": b"not packed\n"}
    for path, data in files.items():
        sb.run(["/bin/sh", "-c", f"cat > {path}"], check=True, input=data.decode())
    sb.run(["/bin/sh", "-c", "echo 'current line' >> /var/log/messages"], check=True)

    status, _, page = admin.get("/TraceLogs")
    assert status == 200
    links = re.findall(r'href="(/FS/[a-z]+/[^"]+)"', page)
    assert links == ["/FS/log/messages.1", "/FS/log/messages", "/FS/preserve/messages"], links
    assert page.index("System Trace Logs") < page.index("Preserved Trace Logs")

    for round_ in range(2):
        status, location, body = admin.submit("/TraceLogs", "/Forms/SystemTraceDownload",
                                              [("Download", "Download Logs")], multipart=True)
        m = re.fullmatch(rf"https://{re.escape(HANDSET)}/FS/log/(QDN[0-9A-F]{{12}}_LOGS\.tar\.gz)",
                         location)
        assert status == 303 and m, (status, location, body[-500:])
        out = tmp_path / f"logs{round_}.tar.gz"
        r = net.run(["curl", "-s", "--max-time", "60", "--cacert", str(ca.pem), "-u",
                     f"admin:{default_password()}", "-o", str(out), "-w", "%{http_code}",
                     location], timeout=90)
        assert r.stdout == "200", r
        with tarfile.open(out, "r:gz") as t:
            members = {m.name: t.extractfile(m).read() for m in t.getmembers() if m.isfile()}
        assert sorted(members) == ["etc/preserve/messages", "var/log/messages",
                                   "var/log/messages.1"], sorted(members)
        assert members["var/log/messages.1"] == rotated
        assert members["etc/preserve/messages"] == files["/etc/preserve/messages"]
        # The current log keeps growing: what was packed is its beginning.
        now = sb.run(["/bin/cat", "/var/log/messages"], check=True).stdout
        assert b"current line" in members["var/log/messages"]
        assert now.startswith(members["var/log/messages"].decode("utf-8", "replace"))
    assert "Download Logs: file=" in sb.log()
    left = sb.run(["/bin/ls", "-a", "/var"], check=True).stdout.split()
    assert not [n for n in left if n.endswith(".part")], left


def test_browser_trace_checks_and_warnings(make_sandbox, make_net, tmp_path, request):
    """Chromium: each remote-server alert for its value with nothing stored; the preserve-logs
    and reset-on-reboot warnings; a good server saves and the information page shows it."""
    from browser import Browser
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    kept = dump(sb, "syslog")
    b = Browser(net, tmp_path, ca.pem, request.node.name)
    origin = f"https://{HANDSET}"
    try:
        b.login(origin, "admin", default_password(), "/Syslog")
        assert b.press("input[name=RemoteSyslog]") is None
        for address, port, text in (
                ("0.0.0.0", "514", "Remote Syslog Address: 0.0.0.0 is an invalid IP address."),
                ("10.1.2.300", "514",
                 "Remote Syslog Address: 10.1.2.300 is an invalid IP address."),
                ("10.1.2.3", "abc", "Remote Syslog Port must be an integer."),
                ("10.1.2.3", "80", "Remote Syslog Port is out of range.")):
            b.fill("input[name=RemoteAddress]", address)
            b.fill("input[name=RemotePort]", port)
            assert b.click("input[value=Save]") is None, (address, port)
            assert b.alert(True) == text
        assert dump(sb, "syslog") == kept
        assert b.press("input[name=PreserveLogs][value='1']") == \
            "Use with caution. Setting Preserve Logs to True will write to flash memory!"
        b.alert(True)
        assert b.press("input[name=resetSettingsOnReboot][value='2']") == \
            "Warning! Changing the default Trace Settings can effect voice quality"
        b.alert(True)
        b.fill("input[name=RemoteAddress]", "10.60.0.1")
        b.fill("input[name=RemotePort]", "514")
        assert b.click("input[value=Save]") == f"{origin}/Syslog"
        s = syslog(sb)
        assert (s["destination"], s["remote_addr"], s["remot_port"]) == (3, "10.60.0.1", 514)
        assert s["reset_on_reboot"] == 0
        b.get(f"{origin}/TraceInformation")
        assert "10.60.0.1" in b.source()
        b.get(f"{origin}/TraceLogs")
    finally:
        b.close()
