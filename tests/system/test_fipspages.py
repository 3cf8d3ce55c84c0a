"""The FIPS 140-2 test pages in a device sandbox: pagehost behind vaultd's TLS listener,
Chromium (trusting the test CA) uploading test files made here, vaultd and the media server
running them, and the results checked against Python's hashlib; curl for the posts a browser
does not make."""

import concurrent.futures
import hashlib
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import pki  # noqa: E402
from browser import Browser  # noqa: E402
from handset import wait_until  # noqa: E402
from test_cert import Admin  # noqa: E402
from test_pagehost import BASE, NET, default_password  # noqa: E402
from test_site import HANDSET, curl_many, prefput  # noqa: E402
from test_vaultd_certs import boot as certs_boot, plant_mic  # noqa: E402
from test_vaultd_fips import MSG  # noqa: E402
from test_vaultd_tls_server import restart_vaultd  # noqa: E402
from test_voxhub import BOARD, VOXHUB  # noqa: E402

ORIGIN = f"https://{HANDSET}"
SECREQPROBE = "/usr/local/bin/secreqprobe"
# The single SHA-1 vector of vaultd's own tests.
SHA1 = f"library=rsa\ntest=sha1\ntest_type=single\nmessage={MSG}\n"
SHA1_MD = f"MD={hashlib.sha1(bytes.fromhex(MSG)).hexdigest()}\n"


def boot(make_sandbox, make_net, tmp_path, voxhub=False):
    """The handset on a test network with vaultd, a MIC naming its address and pagehost; with
    voxhub, the board and the media server too."""
    net = make_net(addr=NET, dhcp=False)
    start = ([BOARD] if voxhub else []) + BASE + ["wait respawn /sbin/vaultd"] + \
        ([VOXHUB] if voxhub else [])
    sb = certs_boot(make_sandbox, start, net=net, addr=HANDSET + "/24")
    sb.run(["/usr/local/bin/cfgclient", "set-trace", "14", "7"], check=True)
    p = pki.Pki(tmp_path / "pki")
    ca = p.cert("ca", "/O=Example/CN=Test CA", ca=True)
    cert = p.cert("mic", "/CN=SEP0060MIC/O=Example", issuer=ca, san=f"IP:{HANDSET}")
    plant_mic(sb, cert, cert.key.pkcs1_der_bytes())
    restart_vaultd(sb)
    sb.spawn(["/sbin/pagehost"])
    wait_until(lambda: "The TCP listener is running." in sb.log(), 60, "the listener")
    wait_until(lambda: curl_many(net, ca, [f"{ORIGIN}/StatusMessage"])[0][0] == 200,
               60, "HTTPS from the handset")
    return net, sb, ca


def fips_word(sb):
    out = sb.run([SECREQPROBE, "fipsstatus"], check=True).stdout
    return int(re.search(r"fipsTestStatus=(\d+)", out)[1])


def uploads(sb):
    """The files in the upload folder (the handset's /var/log)."""
    return sorted(sb.run(["/bin/ls", "/var/log"], check=True).stdout.split())


def upload(b, path, wait=120):
    """Chooses the file on the test page and presses Upload; the page the held reply leads to."""
    b.get(f"{ORIGIN}/PhoneFIPSAccess")
    b.fill("input[name=FIPSAccessFile]", str(path))
    return b.click("input[value=Upload]", wait=wait)


def results_of(b):
    """(title, the text shown in <pre>, the download link) of the results page."""
    source = b.source()
    link = re.search(r'<a href="(/FS/log/[^"]+)">([^<]+)</a>', source)
    pre = b.texts("pre")
    return b.text("#fipstitle"), (pre[0] if pre else b.text("#fipsresults")), link


def test_browser_rsa_results_download_and_second_view(make_sandbox, make_net, tmp_path,
                                                      request):
    """A sha1 test file naming RSA, uploaded in Chromium, shows its input and vaultd's output
    (hashlib's digest) with a link that downloads the results; the upload window gives its
    progress; a second view shows the input message; an input over 1,023 bytes shows "Input
    too large to display" and is removed; a <script> line shows as text and runs nothing."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    b = Browser(net, tmp_path, ca.pem, request.node.name)
    try:
        b.login(ORIGIN, "admin", default_password(), "/PhoneFIPSAccess")
        # Every request of the tab carries the credentials: the upload window's own challenge
        # can otherwise leave the post without them.
        b.authorization("admin", default_password())
        assert b.text("#fipstitle") == "FIPS 140-2 Test Interface"
        vector = tmp_path / "sha1.req"
        vector.write_text(SHA1)
        landed = upload(b, vector)
        assert landed == f"{ORIGIN}/PhoneFIPSAccessResults", landed
        title, shown, link = results_of(b)
        m = re.fullmatch(r"FIPS 140-2 Test Results for (/htdocs/log/upload-\d+-sha1\.req)", title)
        assert m, title
        path = m[1]
        assert shown == f"Input:\n{SHA1}\n\nOutput:\n{SHA1_MD}".strip(), shown
        assert link, b.source()
        href, name = link[1], link[2]
        assert name == path[len("/htdocs/log/"):] + "_results" and href == "/FS/log/" + name
        assert os.path.basename(path) not in uploads(sb), "the input stays after it was shown"
        # The upload window opened with the post and showed its progress.
        assert b.windows() == 2
        assert b.window(1).endswith("/PhoneFIPSAccessUpload")
        assert re.search(r"setCount\(\d+\)", b.source())
        b.window(0)

        assert b.click(f'a[href="{href}"]') == ORIGIN + href
        assert b.text("body").strip() == SHA1_MD.strip()
        status, _, body = Admin(net, ca.pem).get(href)
        assert status == 200 and body == SHA1_MD

        b.get(f"{ORIGIN}/PhoneFIPSAccessResults")
        assert b.text("#fipsresults") == "Unable to retrieve FIPS 140-2 input test results."

        big = tmp_path / "big.req"
        big.write_text(SHA1 + "#" + "x" * 1100 + "\n")
        assert upload(b, big) == f"{ORIGIN}/PhoneFIPSAccessResults"
        _, shown, _ = results_of(b)
        assert shown == f"Input:\nInput too large to display\n\n\nOutput:\n{SHA1_MD}".strip(), shown
        assert not [n for n in uploads(sb) if n.endswith("-big.req")], uploads(sb)

        script = tmp_path / "script.req"
        line = "#<script>alert('from the file')</script>"
        script.write_text(SHA1 + line + "\n")
        assert upload(b, script) == f"{ORIGIN}/PhoneFIPSAccessResults"
        assert b.alert() is None
        _, shown, _ = results_of(b)
        assert line in shown, shown
        assert "&lt;script&gt;" in b.source()
    finally:
        b.close()


def test_read_only_user_starts_no_test(make_sandbox, make_net, tmp_path, request):
    """With web access read-only the test page leads to the read-only notice, and an upload
    (from a page shown before the change) leads there too: no test starts, no upload stays."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    b = Browser(net, tmp_path, ca.pem, request.node.name)
    try:
        b.login(ORIGIN, "admin", default_password(), "/PhoneFIPSAccess")
        # Every request of the tab carries the credentials: the upload window's own challenge
        # can otherwise leave the post without them.
        b.authorization("admin", default_password())
        vector = tmp_path / "sha1.req"
        vector.write_text(SHA1)
        b.fill("input[name=FIPSAccessFile]", str(vector))
        before = uploads(sb)
        prefput(sb, "-sccp", {"webAccess": "1"})
        assert b.click("input[value=Upload]", wait=60) == f"{ORIGIN}/StatusMessage?0,1"
        assert b.text("#statusmessage") == \
            "You do not have permission to change the configuration."
        assert b.get(f"{ORIGIN}/PhoneFIPSAccess") == f"{ORIGIN}/StatusMessage?0,1"
        assert uploads(sb) == before
        assert "sendFIPSTestMsg" not in sb.log()
    finally:
        b.close()


def test_srtp_reaches_voxhub_and_the_word_goes_5_then_2(make_sandbox, make_net, tmp_path,
                                                       request):
    """A test file naming SRTP in capitals goes to voxhub: held by SIGSTOP, the test word stays
    5 and the upload's reply waits; after SIGCONT the word goes 2 and the browser lands on the
    results, voxhub's output being hashlib's digest."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path, voxhub=True)
    pid = int(sb.wait_journal("start", prog="/sbin/voxhub")["pid"])
    sb.wait_journal("signal", sig="SIGCONT", **{"from": str(pid)})
    b = Browser(net, tmp_path, ca.pem, request.node.name)
    stopped = False
    try:
        b.login(ORIGIN, "admin", default_password(), "/PhoneFIPSAccess")
        # Every request of the tab carries the credentials: the upload window's own challenge
        # can otherwise leave the post without them.
        b.authorization("admin", default_password())
        vector = tmp_path / "srtp.req"
        vector.write_text(f"library=SRTP\ntest=sha1\ntest_type=single\nmessage={MSG}\n")
        b.fill("input[name=FIPSAccessFile]", str(vector))
        sb.run(["kill", "-STOP", str(pid)], check=True)
        stopped = True
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            landed = pool.submit(b.click, "input[value=Upload]", 180)
            wait_until(lambda: "SENDING sRTP Test" in sb.log(), 60, "the test sent")
            assert fips_word(sb) == 5
            assert not landed.done()
            sb.run(["kill", "-CONT", str(pid)], check=True)
            stopped = False
            wait_until(lambda: fips_word(sb) == 2, 60, "the test's end")
            assert landed.result(timeout=120) == f"{ORIGIN}/PhoneFIPSAccessResults"
        title, shown, _ = results_of(b)
        assert re.fullmatch(r"FIPS 140-2 Test Results for /htdocs/log/upload-\d+-srtp\.req", title)
        assert shown.endswith(f"Output:\n{SHA1_MD}".strip()), shown
    finally:
        if stopped:
            sb.run(["kill", "-CONT", str(pid)])
        b.close()
