"""The web server in a device sandbox on a test network, behind vaultd's TLS
listener with a planted MIC: curl, openssl s_client and Python clients on the
network reach webprobe (pagehost with the tests' own pages) on ports 80 and 443."""

import base64
import os
import re
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import pki  # noqa: E402
from handset import wait_until  # noqa: E402
from test_vaultd_certs import boot as certs_boot, plant_mic, start_vaultd  # noqa: E402
from test_vaultd_tls_server import restart_vaultd  # noqa: E402

NET = "10.60.0.1/24"
PEER = "10.60.0.1"
HANDSET = "10.60.0.2"
PROBE = "/usr/local/bin/webprobe"
LOCAL_SOCKET = "/var/secServer.sd.0.1bb"
TITLE = "Varlo Wireless Phone MoskG-HS"
BASE = ["wait /sbin/airlinkd -r", "wait /sbin/prefsd", "wait /sbin/relayd"]
PRODUCT_CONF = Path(__file__).resolve().parents[2] / "security" / "encfile" / "product.conf"


def default_password():
    return next(line.split("=", 1)[1] for line in PRODUCT_CONF.read_text().splitlines()
                if line.startswith("prefsd.admin.defaultPassword="))


def boot(make_sandbox, make_net, tmp_path, vaultd=True, mic=True):
    """The handset on a test network; with vaultd under init and the MIC
    (naming the handset's address) taken by it."""
    net = make_net(addr=NET, dhcp=False)
    start = BASE + (["wait respawn /sbin/vaultd"] if vaultd else [])
    sb = certs_boot(make_sandbox, start, net=net, addr=HANDSET + "/24")
    sb.run(["/usr/local/bin/cfgclient", "set-trace", "14", "7"], check=True)
    p = pki.Pki(tmp_path / "pki")
    ca = p.cert("ca", "/O=Example/CN=Test CA", ca=True)
    if mic:
        cert = p.cert("mic", "/CN=SEP0060MIC/O=Example", issuer=ca, san=f"IP:{HANDSET}")
        plant_mic(sb, cert, cert.key.pkcs1_der_bytes())
        if vaultd:
            restart_vaultd(sb)
    return net, sb, ca


def curl(net, url, *args):
    """curl from the network: status, headers and body."""
    r = net.run(["curl", "-s", "-i", "--max-time", "20", *args, url], timeout=40)
    head, _, body = r.stdout.replace("\r\n", "\n").partition("\n\n")
    m = re.match(r"HTTP/1\.[01] (\d+)", head)
    return (int(m[1]) if m else r.returncode), head, body


def https(net, ca, path, *args):
    return curl(net, f"https://{HANDSET}{path}", "--cacert", str(ca.pem), *args)


def wait_https(net, ca, timeout=60):
    wait_until(lambda: https(net, ca, "/open")[0] == 200, timeout, "HTTPS from the handset")


def webprobe(sb):
    p = sb.spawn([PROBE])
    wait_until(lambda: "The TCP listener is running." in sb.log(), 20, "the listener")
    return p


# Connects from a chosen source port over TLS and fetches a page.
BOUND_CLIENT = r"""
import base64, socket, ssl, sys
s = socket.socket()
s.bind((sys.argv[2], int(sys.argv[3])))
s.connect((sys.argv[1], 443))
ctx = ssl.create_default_context(cafile=sys.argv[4])
t = ctx.wrap_socket(s, server_hostname=sys.argv[1])
auth = base64.b64encode(sys.argv[5].encode()).decode()
t.sendall(("GET /Secret HTTP/1.1\r\nHost: %s\r\nAuthorization: Basic %s\r\n"
           "Connection: close\r\n\r\n" % (sys.argv[1], auth)).encode())
got = b""
while True:
    b = t.recv(4096)
    if not b:
        break
    got += b
print(got.decode())
"""

# n clients that connect and send nothing; prints how many the handset closed.
SILENT_CLIENTS = r"""
import selectors, socket, sys, time
n, host = int(sys.argv[1]), sys.argv[2]
socks = [socket.create_connection((host, 80)) for _ in range(n)]
print("connected", flush=True)
sel = selectors.DefaultSelector()
for s in socks:
    sel.register(s, selectors.EVENT_READ)
left, end = n, time.monotonic() + 60
while left and time.monotonic() < end:
    for key, _ in sel.select(1):
        try:
            key.fileobj.recv(1)
        except OSError:
            pass
        sel.unregister(key.fileobj)
        left -= 1
print("closed", n - left, flush=True)
"""

# n clients that each ask for the held feed; prints each one answered, in turn.
HELD_CLIENTS = r"""
import selectors, socket, sys
n, host = int(sys.argv[1]), sys.argv[2]
sel = selectors.DefaultSelector()
for i in range(n):
    s = socket.create_connection((host, 80))
    s.sendall(("GET /StreamingStatisticsX HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
               % host).encode())
    sel.register(s, selectors.EVENT_READ, [i, b""])
print("sent", flush=True)
left = n
while left:
    for key, _ in sel.select(90):
        b = key.fileobj.recv(4096)
        key.data[1] += b
        if not b:
            sel.unregister(key.fileobj)
            left -= 1
            print("answered", key.data[0], b"released" in key.data[1], flush=True)
"""


def test_https_pages_the_account_and_the_redirects_from_port_80(make_sandbox, make_net, tmp_path):
    """On 443 the protected page asks for the password with the product title, serves admin,
    challenges a wrong password and shows the client's real address and port with local port
    443; s_client sees the MIC; port 80 serves the feed, redirects everything else to https
    with its query kept, credentials included; a new password takes effect on SIGHUP."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    webprobe(sb)
    wait_https(net, ca)
    password = default_password()

    status, head, _ = https(net, ca, "/Secret")
    assert status == 401 and f'realm="{TITLE}"' in head, head
    status, _, body = https(net, ca, "/Secret", "-u", f"admin:{password}")
    assert status == 200 and "secret page" in body, body
    assert f"local={HANDSET}:443 engine-port=443" in body and f"peer={PEER}:" in body, body
    assert https(net, ca, "/Secret", "-u", "admin:wrong-one")[0] == 401

    r = net.run(["/usr/bin/python3", "-c", BOUND_CLIENT, HANDSET, PEER, "40060", str(ca.pem),
                 f"admin:{password}"], timeout=40)
    assert f"peer={PEER}:40060 local={HANDSET}:443 engine-port=443" in r.stdout, r

    r = net.run(f"echo | timeout 20 openssl s_client -connect {HANDSET}:443 -CAfile {ca.pem}",
                timeout=30)
    assert "subject=CN = SEP0060MIC, O = Example" in r.stdout, r.stdout
    assert "Verify return code: 0 (ok)" in r.stdout, r.stdout

    status, _, body = curl(net, f"http://{HANDSET}/PhoneStatusX.xml")
    assert status == 200 and "<PhoneStatus>" in body
    for query in ("?3,2,1", "?level=3", ""):
        status, head, _ = curl(net, f"http://{HANDSET}/Secret{query}")
        assert status == 302 and f"Location: https://{HANDSET}/Secret{query}\n" in head + "\n", head
    status, head, _ = curl(net, f"http://{HANDSET}/PhoneStatusX.xml", "-u", f"admin:{password}")
    assert status == 302 and f"Location: https://{HANDSET}/PhoneStatusX.xml" in head, head
    assert password not in sb.log()

    sb.run(["/bin/prefput", "-misc"], input="\n\n\n\nNew-Admin-Pass-60\n\n\n\n\n\n", check=True)
    pid = sb.run("cat /var/run/pagehost.pid", check=True).stdout.strip()
    sb.run(f"kill -HUP {pid}", check=True)
    wait_until(lambda: https(net, ca, "/Secret", "-u", "admin:New-Admin-Pass-60")[0] == 200, 20,
               "the new password")
    assert https(net, ca, "/Secret", "-u", f"admin:{password}")[0] == 401
    assert "New-Admin-Pass-60" not in sb.log()


def spki_pin(cert):
    """The base64 SHA-256 of a certificate's public key, as Chromium pins it."""
    pub = subprocess.run(["openssl", "x509", "-in", str(cert.pem), "-pubkey", "-noout"],
                         capture_output=True, check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=pub,
                         capture_output=True, check=True).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der,
                            capture_output=True, check=True).stdout
    return base64.b64encode(digest).decode()


def chromium(net, tmp_path, pin, url):
    """Headless Chromium on the network: the page's DOM after it loaded. Only the MIC's key is
    trusted (the test CA is in no store of Chromium's)."""
    r = net.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                 f"--user-data-dir={tmp_path / 'chromium'}",
                 f"--ignore-certificate-errors-spki-list={pin}", "--dump-dom", url], timeout=90)
    return r.stdout


def test_chromium_is_sent_to_https_and_logs_in(make_sandbox, make_net, tmp_path):
    """Chromium asking for a page on port 80 is sent to https and gets the page; with the
    administrator's credentials it gets the protected page, with its own address and 443."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    webprobe(sb)
    wait_https(net, ca)
    pin = spki_pin(pki.Cert(tmp_path / "pki" / "mic", None, None, None))
    assert "<p>open page</p>" in chromium(net, tmp_path, pin, f"http://{HANDSET}/open")
    dom = chromium(net, tmp_path, pin, f"https://admin:{default_password()}@{HANDSET}/Secret")
    assert "secret page" in dom and f"peer={PEER}:" in dom and f"local={HANDSET}:443" in dom, dom


def test_silent_clients_leave_the_server_serving(make_sandbox, make_net, tmp_path):
    """Eight clients that connect and send nothing do not stop curl being served, and the
    handset closes them."""
    net, sb, _ = boot(make_sandbox, make_net, tmp_path, vaultd=False, mic=False)
    webprobe(sb)
    silent = net.run_peer(["/usr/bin/python3", "-c", SILENT_CLIENTS, "8", HANDSET],
                          stdout=subprocess.PIPE, text=True)
    assert silent.stdout.readline().strip() == "connected"
    status, _, body = curl(net, f"http://{HANDSET}/PhoneStatusX.xml")
    assert status == 200 and "<PhoneStatus>" in body
    assert silent.stdout.readline().strip() == "closed 8"
    silent.wait(10)


def test_with_24_replies_held_a_25th_client_waits_for_a_release(make_sandbox, make_net,
                                                                tmp_path):
    """With 24 replies held, a 25th client waits in the backlog until the test releases one,
    and is then served in its turn."""
    net, sb, _ = boot(make_sandbox, make_net, tmp_path, vaultd=False, mic=False)
    probe = webprobe(sb)
    held = net.run_peer(["/usr/bin/python3", "-c", HELD_CLIENTS, "25", HANDSET],
                        stdout=subprocess.PIPE, text=True)
    assert held.stdout.readline().strip() == "sent"
    wait_until(lambda: sb.log().count("TcpListener sending msg/connection") >= 24, 20,
               "24 accepted")
    time.sleep(1)   # the 25th, in the backlog, stays there
    assert sb.log().count("TcpListener sending msg/connection") == 24
    pid = probe.inner_pid()
    answered = []
    for _ in range(25):
        sb.run(f"kill -USR1 {pid}", check=True)
        answered.append(held.stdout.readline().split())
        if len(answered) == 1:
            wait_until(lambda: sb.log().count("TcpListener sending msg/connection") == 25, 20,
                       "the 25th accepted")
    assert all(a[2] == "True" for a in answered), answered
    assert sorted(int(a[1]) for a in answered) == list(range(25)), answered
    assert answered[-1][1] == "24", answered
    held.wait(10)


def test_https_comes_when_vaultd_does_and_after_a_vaultd_restart(make_sandbox, make_net,
                                                                 tmp_path):
    """Started before vaultd, pagehost serves HTTP at once and HTTPS once vaultd runs; after
    vaultd is killed and started again it serves HTTPS without a restart. A local client of
    another user is refused, and SIGTERM ends it with 0, its local socket gone."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path, vaultd=False)
    probe = webprobe(sb)
    assert curl(net, f"http://{HANDSET}/PhoneStatusX.xml")[0] == 200
    vaultd = start_vaultd(sb)
    wait_https(net, ca)
    assert sb.log().count("secure port 443 not open") == 1

    pid = sb.run("cat /var/tmp/sec/vaultd.pid", check=True).stdout.split()[0]
    sb.run(f"kill -KILL {pid}", check=True)
    vaultd.wait(10)
    start_vaultd(sb)
    wait_https(net, ca)

    # Mode 0600: another user cannot connect; given the mode, it is closed unserved.
    other = ("import socket\ns = socket.socket(socket.AF_UNIX)\n"
             "s.bind('/var/secServerPrxy0100000A:D204:0200000A:BB01')\n"
             f"s.connect('{LOCAL_SOCKET}')\n"
             "try:\n"
             "    s.sendall(b'GET /open HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
             "    print('got', s.recv(4096))\n"
             "except (BrokenPipeError, ConnectionResetError):\n"
             "    print('got closed')\n")
    r = sb.run(["setpriv", "--reuid", "1000", "--regid", "1000", "--clear-groups",
                "/usr/bin/python3", "-c", other.replace("/var/secServerPrxy", "/tmp/p")])
    assert "PermissionError" in r.stderr, r
    sb.run(["chmod", "0666", LOCAL_SOCKET], check=True)
    sb.run(["chmod", "1777", "/var"], check=True)
    r = sb.run(["setpriv", "--reuid", "1000", "--regid", "1000", "--clear-groups",
                "/usr/bin/python3", "-c", other])
    assert r.stdout in ("got b''\n", "got closed\n"), r
    assert "TcpListenerTask, accept ERROR, errno = 13" in sb.log()

    sb.run(f"kill -TERM {probe.inner_pid()}", check=True)
    assert probe.wait(20) == 0
    assert sb.run(["test", "-e", LOCAL_SOCKET]).returncode != 0
    wait_until(lambda: https(net, ca, "/open")[0] != 200, 20, "vaultd's listener closed")


def test_without_a_certificate_only_port_80_serves(make_sandbox, make_net, tmp_path):
    """With no readable factory certificate pagehost serves port 80 only, and says so once."""
    net, sb, _ = boot(make_sandbox, make_net, tmp_path, mic=False)
    webprobe(sb)
    assert curl(net, f"http://{HANDSET}/PhoneStatusX.xml")[0] == 200
    assert sb.log().count("Manufactering Installed Certifciated not found") == 1
    assert sb.run(["test", "-e", LOCAL_SOCKET]).returncode != 0
    assert curl(net, f"https://{HANDSET}/open", "-k")[0] not in (200, 302, 401)
