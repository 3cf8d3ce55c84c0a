"""The web server's file port in a device sandbox: curl on the test network,
over https with the test CA, downloads files under /FS/, uploads through
webprobe's two forms, and watches the firmware form's unpack stream and its
progress prompts in the GUI stand-in's log."""

import hashlib
import io
import os
import re
import subprocess
import sys
import tarfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import pki  # noqa: E402
from handset import wait_until  # noqa: E402
from test_pagehost import HANDSET, NET, PROBE, default_password, https, wait_https  # noqa: E402
from test_vaultd_certs import boot as certs_boot, plant_mic  # noqa: E402
from test_vaultd_tls_server import restart_vaultd  # noqa: E402

START = ["wait /sbin/airlinkd -r", "wait /sbin/prefsd", "wait /sbin/relayd", "wait /sbin/gui -r",
         "wait respawn /sbin/vaultd"]


def boot(make_sandbox, make_net, tmp_path):
    net = make_net(addr=NET, dhcp=False)
    sb = certs_boot(make_sandbox, START, net=net, addr=HANDSET + "/24")
    sb.run(["/usr/local/bin/cfgclient", "set-trace", "14", "7"], check=True)
    p = pki.Pki(tmp_path / "pki")
    ca = p.cert("ca", "/O=Example/CN=Test CA", ca=True)
    cert = p.cert("mic", "/CN=SEP0060MIC/O=Example", issuer=ca, san=f"IP:{HANDSET}")
    plant_mic(sb, cert, cert.key.pkcs1_der_bytes())
    restart_vaultd(sb)
    sb.spawn([PROBE])
    wait_until(lambda: "The TCP listener is running." in sb.log(), 20, "the listener")
    wait_https(net, ca)
    return net, sb, ca


def admin():
    return ["-u", "admin:" + default_password()]


def sh(sb, script):
    return sb.run(["sh", "-c", script], check=True).stdout


def token(net, ca, page):
    status, _, body = https(net, ca, page, *admin())
    assert status == 200, body
    return re.search(r'name="FormToken" value="([0-9a-fA-F]+)"', body)[1]


def post(net, ca, page, form, fields, *extra):
    """A post of the page's form, its token first; status and body."""
    args = ["-F", "FormToken=" + token(net, ca, page)]
    for f in fields:
        args += ["-F", f]
    return https(net, ca, form, *admin(), *args, *extra)


def uploaded(body):
    return re.search(r"uploaded=(\S*)", body)[1]


# One TLS connection: the upload page's token, an upload, the token again and a
# post without a file; prints each post's answer on a line.
ONE_CONNECTION = r"""
import base64, http.client, re, ssl, sys
host, cafile, cred = sys.argv[1:4]
c = http.client.HTTPSConnection(host, context=ssl.create_default_context(cafile=cafile))
auth = {"Authorization": "Basic " + base64.b64encode(cred.encode()).decode()}
def token():
    c.request("GET", "/Upload", headers=auth)
    return re.search(r'name="FormToken" value="([0-9a-fA-F]+)"', c.getresponse().read().decode())[1]
def post(parts):
    body = b""
    for name, filename, value in parts:
        disp = 'form-data; name="%s"' % name + ('; filename="%s"' % filename if filename else "")
        body += b"--B0undary\r\nContent-Disposition: " + disp.encode() + b"\r\n\r\n" + value + b"\r\n"
    body += b"--B0undary--\r\n"
    c.request("POST", "/Forms/Upload", body=body,
              headers=dict(auth, **{"Content-Type": "multipart/form-data; boundary=B0undary"}))
    r = c.getresponse()
    return r.read().decode().replace("\n", " ")
print(post([("FormToken", None, token().encode()), ("Label", None, b"one"), ("File", "a.txt", b"data")]))
sock = c.sock
print(post([("FormToken", None, token().encode()), ("Label", None, b"two")]))
assert c.sock is sock, "the connection was not kept"
"""


def archive(members):
    """A tar of (name, data or None for a folder, kind) members."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, data, kind in members:
            info = tarfile.TarInfo(name)
            info.mtime = 1_700_000_000
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                t.addfile(info)
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = data
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def prompts(sb):
    log = sb.run(["cat", "/var/tmp/gui.log"]).stdout
    return [int(v) for v in re.findall(r"kind=78 text=area=1&flags=0&priority=0&wait=0&style=5"
                                       r"&phrase=7999&value=(\d+)", log)]


def tree(sb, folder="/etc/tmpload"):
    out = sh(sb, f"cd {folder} && find . -mindepth 1 | sort")
    return [line[2:] for line in out.split()]


def test_downloads_need_the_password_and_stay_inside_the_web_folder(make_sandbox, make_net, tmp_path):
    """A file under /FS/log/ comes back byte for byte with its size and type for the
    administrator, every file (a configuration export too) asks others for the password,
    and paths leaving the web folder, by "..", "%2e%2e" or a planted link, are refused."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    sh(sb, "i=0; while [ $i -lt 400 ]; do echo \"$i,row,$((i * 7))\"; i=$((i + 1)); done > /var/log/table.csv;"
           "echo export > /var/log/QDN001122334455.cfg; ln -s /etc/shadow /var/log/shadowlink")
    want = sb.run(["cat", "/var/log/table.csv"]).stdout
    status, head, body = https(net, ca, "/FS/log/table.csv", *admin())
    assert status == 200, head
    assert body == want
    assert f"Content-Length: {len(want)}" in head
    assert "Content-Type: text/csv" in head

    status, head, body = https(net, ca, "/FS/percent_bar.js", *admin())
    assert status == 200 and "application/javascript" in head
    assert "function setCount(" in body
    status, _, body = https(net, ca, "/FS/timerbar.js", *admin())
    assert status == 200 and "function startTimerBar(" in body

    for path in ["/FS/log/table.csv", "/FS/log/QDN001122334455.cfg"]:
        status, head, _ = https(net, ca, path)
        assert status == 401, (path, head)

    for path in ["/FS/../etc/passwd", "/FS/log/../../etc/passwd", "/FS/%2e%2e/etc/passwd",
                 "/FS/log/%2e%2e/%2e%2e/etc/passwd", "/FS/log/shadowlink"]:
        status, _, body = https(net, ca, path, *admin(), "--path-as-is")
        assert status in (400, 404), (path, status)
        assert "root:" not in body


def test_uploads_are_new_files_of_their_own_request(make_sandbox, make_net, tmp_path):
    """An upload named "messages" is stored under a new name and the system log keeps
    its bytes; names that are not plain are refused; a post without a file after an
    upload on the same connection sees no name; two clients at once each get their own file."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    before = sb.run(["head", "-c", "300", "/var/log/messages"]).stdout
    src = tmp_path / "messages"
    src.write_text("UPLOADED-CONTENT\n" * 50)
    status, _, body = post(net, ca, "/Upload", "/Forms/Upload", ["Label=first", f"File=@{src}"])
    assert status == 200, body
    stored = uploaded(body)
    assert re.fullmatch(r"/htdocs/log/upload-\d+-messages", stored), body
    assert "label=first" in body
    assert sb.run(["cat", stored]).stdout == src.read_text()
    assert sh(sb, f"stat -c %a {stored}").strip() == "600"
    log = sb.run(["cat", "/var/log/messages"]).stdout
    assert log.startswith(before) and "UPLOADED-CONTENT" not in log
    assert f"uploadedfile={stored} (sent as messages)" in sb.log()

    for name in ["../x", "a/b", ".x"]:
        status, _, body = post(net, ca, "/Upload", "/Forms/Upload", ["Label=bad", f"File=@{src};filename={name}"])
        assert status == 400, (name, body)
    assert sh(sb, "ls /var/log /htdocs /etc | grep -c '^x$' || true").strip() == "0"

    # One connection: an upload, then a post without a file.
    r = net.run(["python3", "-c", ONE_CONNECTION, HANDSET, str(ca.pem), "admin:" + default_password()],
                timeout=40)
    assert r.returncode == 0, r.stderr
    first, second = r.stdout.split("\n", 1)
    assert re.search(r"uploaded=/htdocs/log/upload-\d+-a.txt label=one", first), r.stdout
    assert "uploaded= label=two" in second, r.stdout

    # Two clients at once (on two forms: a new token of a page ends the page's older one).
    blobs = [tmp_path / "same.bin", tmp_path / "same2.bin"]
    for i, b in enumerate(blobs):
        b.write_bytes(bytes([65 + i]) * 400_000)
    forms = [("/Upload", "/Forms/Upload", "File"), ("/Firmware", "/Forms/Firmware", "UpgradeFile")]
    procs = []
    for (page, form, field), b in zip(forms, blobs):
        args = ["curl", "-s", "--max-time", "60", "--cacert", str(ca.pem), *admin(), "--limit-rate", "200k",
                "-F", f"FormToken={token(net, ca, page)}", "-F", f"{field}=@{b};filename=same.bin",
                f"https://{HANDSET}{form}"]
        procs.append(net.run_peer(args, stdout=subprocess.PIPE, text=True))
    outs = [p.communicate(timeout=60)[0] for p in procs]
    names = [uploaded(o) for o in outs]
    assert names[0] != names[1], outs
    for i, n in enumerate(names):
        assert n.endswith("-same.bin"), outs
        digest = sh(sb, f"sha256sum {n}").split()[0]
        assert digest == hashlib.sha256(blobs[i].read_bytes()).hexdigest()


def test_the_firmware_form_unpacks_with_rising_prompts(make_sandbox, make_net, tmp_path):
    """A tar sent slowly to the firmware form gives one 7999 prompt per percentage, rising,
    while it arrives, and leaves its tree in /etc/tmpload; the same tar to the other form is
    stored as it is; a tar with a "../" member fails, empties /etc/tmpload and leaves the
    canary outside it untouched."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    payload = os.urandom(600_000)
    fw = tmp_path / "image.tar"
    fw.write_bytes(archive([("img", None, "dir"), ("img/kernel.bin", payload, "file"),
                            ("version.txt", b"7.1\n", "file")]))
    args = ["curl", "-s", "--max-time", "90", "--cacert", str(ca.pem), *admin(), "--limit-rate", "100k",
            "-F", f"FormToken={token(net, ca, '/Firmware')}", "-F", "UpgradeHidden=hidden",
            "-F", f"UpgradeFile=@{fw}", f"https://{HANDSET}/Forms/Firmware"]
    proc = net.run_peer(args, stdout=subprocess.PIPE, text=True)
    wait_until(lambda: any(0 < p < 100 for p in prompts(sb)), 30, "a progress prompt")
    assert proc.poll() is None, "the upload ended before its prompts"
    out = proc.communicate(timeout=90)[0]
    assert "uploaded=image.tar" in out, out
    assert prompts(sb) == list(range(0, 101))
    assert tree(sb) == ["img", "img/kernel.bin", "version.txt"]
    assert sh(sb, "sha256sum /etc/tmpload/img/kernel.bin").split()[0] == hashlib.sha256(payload).hexdigest()
    assert "Uploaded file content size:" in sb.log()

    status, _, body = post(net, ca, "/Upload", "/Forms/Upload", ["Label=plain", f"File=@{fw}"])
    assert status == 200, body
    stored = uploaded(body)
    assert stored.endswith("-image.tar")
    assert sh(sb, f"sha256sum {stored}").split()[0] == hashlib.sha256(fw.read_bytes()).hexdigest()
    assert tree(sb) == ["img", "img/kernel.bin", "version.txt"]   # not touched
    assert len(prompts(sb)) == 101

    sh(sb, "echo canary > /etc/canary")
    bad = tmp_path / "bad.tar"
    bad.write_bytes(archive([("ok.txt", b"fine\n", "file"), ("../canary", b"overwritten\n", "file")]))
    status, _, body = post(net, ca, "/Firmware", "/Forms/Firmware", ["UpgradeHidden=hidden", f"UpgradeFile=@{bad}"])
    assert status == 500, body
    assert tree(sb) == []
    assert sb.run(["cat", "/etc/canary"]).stdout == "canary\n"
    assert "unpacking refused: member name is not a plain relative name" in sb.log()


def test_a_long_upload_never_blocks_a_download(make_sandbox, make_net, tmp_path):
    """While a 30 MB upload runs, another client's download completes."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    big = tmp_path / "big.bin"
    with open(big, "wb") as f:
        f.truncate(30 * 1024 * 1024)
    sh(sb, "head -c 100000 /dev/zero > /var/log/small.bin")
    args = ["curl", "-s", "--max-time", "120", "--cacert", str(ca.pem), *admin(), "--limit-rate", "3M",
            "-F", f"FormToken={token(net, ca, '/Upload')}", "-F", "Label=big",
            "-F", f"File=@{big}", f"https://{HANDSET}/Forms/Upload"]
    proc = net.run_peer(args, stdout=subprocess.PIPE, text=True)
    wait_until(lambda: sh(sb, "ls /var/log | grep -c 'upload-.*-big.bin' || true").strip() == "1", 20,
               "the upload's file")
    for _ in range(3):
        status, head, body = https(net, ca, "/FS/log/small.bin", *admin())
        assert status == 200 and len(body) == 100000
        assert proc.poll() is None, "the upload ended before the downloads"
    out = proc.communicate(timeout=120)[0]
    assert "label=big" in out, out
    name = uploaded(out)
    assert sh(sb, f"stat -c %s {name}").strip() == str(30 * 1024 * 1024)
