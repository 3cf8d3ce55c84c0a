"""vaultd's TLS listeners in a device sandbox on a test network: openssl
s_client, curl and a Python client on the network reach httpsprobe (a local
plaintext server) through the listener; the identity presented, the protocol
versions, the two slots, closes by path, a silent client, and the listeners
reopened after init restarts vaultd."""

import base64
import hashlib
import os
import re
import select
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import pki  # noqa: E402
from test_vaultd import RAND_REQ  # noqa: E402
from test_vaultd_certs import boot as certs_boot, list_status, plant_mic  # noqa: E402

NET = "10.54.0.1/24"
PEER = "10.54.0.1"
HANDSET = "10.54.0.2"
START_LIST = ["wait /sbin/airlinkd -r", "wait /sbin/prefsd", "wait /sbin/relayd",
              "wait respawn /sbin/vaultd"]
PROBE = "/usr/local/bin/httpsprobe"
LSC_DIR = "/flash0/sec/lsc0"

# A TCP client from a source port of its own choosing: one request, its echo.
KNOWN_PORT_CLIENT = r"""
import socket, ssl, sys
s = socket.socket()
s.bind((sys.argv[2], int(sys.argv[3])))
s.connect((sys.argv[1], 443))
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
t = ctx.wrap_socket(s)
t.sendall(b"from a known port\n\n")
got = b""
while True:
    b = t.recv(4096)
    if not b:
        break
    got += b
print(t.version(), got.decode().split("\n")[0])
"""

# A TCP client that sends nothing: prints when it is connected, then how long
# the handset kept it.
SILENT_CLIENT = r"""
import socket, sys, time
s = socket.create_connection((sys.argv[1], 443))
t0 = time.monotonic()
print("connected", flush=True)
s.settimeout(60)
try:
    s.recv(1)
except OSError:
    pass
print("closed after %.3f" % (time.monotonic() - t0), flush=True)
"""


def boot(make_sandbox, make_net, tmp_path, mic_bits=2048):
    """The handset on a test network with vaultd under init; a MIC planted
    (none for mic_bits=None) and taken by a vaultd that init started again."""
    net = make_net(addr=NET, dhcp=False)
    sb = certs_boot(make_sandbox, START_LIST, net=net, addr=HANDSET + "/24")
    p = pki.Pki(tmp_path / "pki")
    ca = p.cert("ca", "/O=Example/CN=Test CA", ca=True)
    if mic_bits:
        mic = p.cert("mic", "/CN=SEP0054MIC/O=Example", issuer=ca, bits=mic_bits)
        plant_mic(sb, mic, mic.key.pkcs1_der_bytes())
        restart_vaultd(sb)
    return net, sb, p, ca


def vaultd_pid(sb):
    return sb.run("cat /var/tmp/sec/vaultd.pid", check=True).stdout.split()[0]


def restart_vaultd(sb):
    """vaultd ended with SIGTERM; returns once init's new one is ready."""
    old = vaultd_pid(sb)
    mark = sb.journal()[-1]
    sb.run(f"kill -TERM {old}", check=True)
    sb.wait_journal("exit", prog="/sbin/vaultd", pid=old, timeout=15)
    start = sb.wait_journal("start", prog="/sbin/vaultd", after=mark, timeout=15)
    sb.wait_journal("signal", sig="SIGCONT", after=mark, timeout=15, **{"from": start["pid"]})
    return start["pid"]


def plant_lsc(sb, cert):
    """An LSC as the LSC store leaves it: certificate, encrypted key, hash."""
    lsc = sb.state / "flash0" / "sec" / "lsc0"
    lsc.mkdir(parents=True, exist_ok=True)
    der, key = cert.der_bytes(), cert.key.pkcs1_der_bytes()
    (lsc / "phone.crt").write_bytes(der)
    sb.run(f"base64 -d | /usr/local/bin/encfileprobe write {LSC_DIR}/phoneKey.pvt",
           input=base64.b64encode(key).decode(), check=True)
    h = bytes([1]) + hashlib.sha1(der).digest() + bytes([2]) + hashlib.sha1(key).digest()
    (lsc / "hash").write_bytes(h)
    (lsc / "hash").chmod(0o600)


class Probe:
    """httpsprobe serving a port; its lines are read as they come."""

    def __init__(self, sb, port, *args):
        self.p = sb.spawn([PROBE, "serve", str(port), *args], stdin=subprocess.PIPE)
        self.result = self.p.stdout.readline().strip()

    def line(self):
        return self.p.stdout.readline().strip()

    def close(self):
        self.p.stdin.write("close\n")
        self.p.stdin.flush()
        out = self.p.stdout.read()
        self.p.wait(10)
        return out


def s_client(net, port, *opts, line="ping"):
    """s_client from the network with one request; its output and status."""
    r = net.run(f"printf '{line}\\n\\n' | timeout 20 openssl s_client -connect {HANDSET}:{port} "
                + " ".join(opts) + " -ign_eof", timeout=30)
    return r.stdout + r.stderr, r.returncode


def served(net, port, *opts):
    out, rc = s_client(net, port, *opts)
    return rc == 0 and "\nping\n" in out


def request(sb, *args):
    r = sb.run([PROBE, *args], check=True)
    m = re.search(r"rc=(-?\d+) err=(\d+)/(-?\d+) <([^>]*)>", r.stdout)
    assert m, r.stdout + r.stderr
    return int(m[1]), int(m[2]), int(m[3]), m[4]


def test_clients_on_the_network_get_the_identity_and_their_request_echoed(
        make_sandbox, make_net, tmp_path):
    """s_client gets the MIC and its line back, TLS 1.0 is refused, httpsprobe
    sees a Python client's address and source port and the handset's address
    with 443, curl -k gets its request echoed; after an LSC of 1024 bits is
    planted and init restarts vaultd, the listener presents the LSC."""
    net, sb, p, ca = boot(make_sandbox, make_net, tmp_path)
    probe = Probe(sb, 443)
    assert probe.result.startswith("listen rc=0 "), probe.result
    for version in ("-tls1_2", "-tls1_3"):
        out, rc = s_client(net, 443, version)
        assert rc == 0 and "subject=CN = SEP0054MIC, O = Example" in out, out
        assert "\nping\n" in out, out
        assert probe.line().startswith(f"accept peer={PEER}:")
        assert probe.line().startswith("eof peer=")
    out, rc = s_client(net, 443, "-tls1", "-cipher", "DEFAULT@SECLEVEL=0")
    assert rc != 0 and "\nping\n" not in out, out

    r = net.run(["/usr/bin/python3", "-c", KNOWN_PORT_CLIENT, HANDSET, PEER, "40054"])
    assert r.stdout.split() == ["TLSv1.3", "from", "a", "known", "port"], r.stdout + r.stderr
    assert probe.line() == f"accept peer={PEER}:40054 local={HANDSET}:443"
    assert probe.line() == f"eof peer={PEER}:40054"

    r = net.run(["curl", "-k", "-s", "--http0.9", "--max-time", "20", f"https://{HANDSET}/x"])
    # The output is read as text: its CRLFs come as "\n".
    assert r.returncode == 0 and r.stdout.startswith("GET /x HTTP/1.1\n"), r
    assert f"Host: {HANDSET}\n" in r.stdout
    assert probe.line().startswith(f"accept peer={PEER}:")

    plant_lsc(sb, p.cert("lsc", "/CN=SEP0054LSC/O=Example", issuer=ca, bits=1024))
    restart_vaultd(sb)
    for version in ("-tls1_2", "-tls1_3"):
        out, rc = s_client(net, 443, version)
        assert rc == 0 and "subject=CN = SEP0054LSC, O = Example" in out, out
        assert "\nping\n" in out, out
    out, rc = s_client(net, 443, "-tls1", "-cipher", "DEFAULT@SECLEVEL=0")
    assert rc != 0 and "\nping\n" not in out, out
    assert re.search(r"TLS proxies       : server 1/2 listeners \d+ conns, client 0 conns",
                     list_status(sb, "G"))
    assert "close rc=0 " in probe.close()


def test_two_slots_closes_by_path_and_the_local_path_rule(make_sandbox, make_net, tmp_path):
    """Without identity a listen fails (10001); with the MIC planted and
    vaultd started again two listeners run, a third gets -1, the same address and port again is
    served by the newer probe, a close in another letter case closes it, an
    unknown path gives -1 and a path outside "/var/secServer.sd." is refused."""
    net, sb, p, ca = boot(make_sandbox, make_net, tmp_path, mic_bits=None)
    probe = Probe(sb, 443)
    assert probe.result.startswith("listen rc=-1 "), probe.result
    for port in (443, 8443):
        path = f"/var/secServer.sd.0.{port:x}"
        assert request(sb, "listenpath", str(port), path)[::2] == (1, 10001)
    mic = p.cert("mic", "/CN=SEP0054MIC/O=Example", issuer=ca)
    plant_mic(sb, mic, mic.key.pkcs1_der_bytes())
    restart_vaultd(sb)

    a, b = Probe(sb, 443), Probe(sb, 8443, HANDSET)
    assert a.result.startswith("listen rc=0 ") and b.result.startswith("listen rc=0 ")
    assert request(sb, "listenpath", "9443", "/var/secServer.sd.0.24e3")[::2] == (1, -1)
    assert served(net, 8443, "-tls1_2")
    assert b.line().startswith(f"accept peer={PEER}:") and b.line().startswith("eof ")

    again = Probe(sb, 443)
    assert again.result.startswith("listen rc=0 "), again.result
    assert served(net, 443, "-tls1_3")
    assert again.line().startswith(f"accept peer={PEER}:")

    assert request(sb, "close", "/var/SECSERVER.SD.0.1BB")[0] == 0
    assert not served(net, 443, "-tls1_3")
    rc, _, sub, _ = request(sb, "close", "/var/secServer.sd.0.1bb")
    assert (rc, sub) == (1, -1)
    rc, _, sub, desc = request(sb, "listenpath", "9443", "/var/secServerX.sd.0.24e3")
    assert (rc, sub, desc) == (1, 1, "invalid arguments")
    # The closed listener's slot is free again; this one's local server is gone at once,
    # so its client is dropped.
    assert request(sb, "listenpath", "9443", "/var/secServer.sd.0.24e3")[::2] == (0, 0)
    assert not served(net, 9443, "-tls1_2")
    assert served(net, 8443, "-tls1_2")


def test_a_silent_client_stalls_nobody_and_is_closed_after_ten_seconds(
        make_sandbox, make_net, tmp_path):
    """While a TCP client on 443 stays connected and sends nothing, random
    bytes round trips and another client's handshake and echo succeed; the
    handset closes the silent one once its 10 s handshake limit has passed."""
    net, sb, _, _ = boot(make_sandbox, make_net, tmp_path)
    probe = Probe(sb, 443)
    assert probe.result.startswith("listen rc=0 "), probe.result
    silent = net.run_peer(["/usr/bin/python3", "-c", SILENT_CLIENT, HANDSET],
                          stdout=subprocess.PIPE, text=True)
    assert silent.stdout.readline().strip() == "connected"
    r = sb.run(["/bin/sh", "-c", 'for i in 1 2 3; do rm -f /tmp/secClnt_systest; '
                '/usr/bin/python3 -c "$0" || exit 1; done', RAND_REQ], check=True)
    assert r.stdout.splitlines() == ["344 0 0 0 32"] * 3, r.stdout
    out, rc = s_client(net, 443, "-tls1_3")
    assert rc == 0 and "\nping\n" in out, out
    # Served while the silent client was still connected: it has not been closed yet.
    assert not select.select([silent.stdout], [], [], 0)[0], "the others waited for it"
    m = re.match(r"closed after (\d+\.\d+)", silent.stdout.readline())
    assert m and 10.0 <= float(m[1]) < 20, m
    probe.close()


def test_init_restarting_vaultd_reopens_the_cached_listeners(make_sandbox, make_net, tmp_path):
    """vaultd ended with SIGTERM and started by init again listens on both
    ports when it is ready; a cache whose last record is cut reopens the
    first listener only."""
    net, sb, _, _ = boot(make_sandbox, make_net, tmp_path)
    a, b = Probe(sb, 443), Probe(sb, 8443)
    assert a.result.startswith("listen rc=0 ") and b.result.startswith("listen rc=0 ")
    cache = "/var/.sslsrvlisencache"
    assert sb.run(f"stat -c %s {cache}", check=True).stdout.strip() == "280"
    restart_vaultd(sb)
    assert listening(sb) >= {443, 8443}
    assert served(net, 443, "-tls1_2") and served(net, 8443, "-tls1_3")

    sb.run(f"truncate -s 279 {cache}", check=True)
    restart_vaultd(sb)
    ports = listening(sb)
    assert 443 in ports and 8443 not in ports
    assert served(net, 443, "-tls1_2") and not served(net, 8443, "-tls1_2")


def listening(sb):
    """The TCP ports listening in the handset (from /proc/net/tcp)."""
    lines = sb.run("cat /proc/net/tcp", check=True).stdout.splitlines()[1:]
    return {int(f[1].split(":")[1], 16) for f in map(str.split, lines) if f[3] == "0A"}
