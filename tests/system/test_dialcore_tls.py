"""dialcore registering over TLS through vaultd's client proxy, on a test network
with the call-server simulator behind TLS: the security settings give the
secure mode, a builder-signed trust list names the simulator's certificate in
an HVM record with its address, the MIC is the client certificate. tshark,
told that 2443 carries TLS, sees the handshake and the application data there
and nothing on 2000, and with the simulator's key log decodes every message
inside TLS as the simulator received it. A certificate re-issued with another
key, or with the same key, gives no registration and a certificate error each
round; after a restart of vaultd the next connection resumes."""

import os
import re
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "sgnfile"))

import pki  # noqa: E402
import sgnfile  # noqa: E402
import tshark  # noqa: E402
from handset import wait_until  # noqa: E402
from sccp_server.remote import RemoteSimulator  # noqa: E402
from test_vaultd_certs import BASE, boot, plant_mic, start_vaultd  # noqa: E402
from test_vaultd_trustlist import ISSUER, put, update  # noqa: E402

TLS_PORT = 2443
# The suites each mode offers (IANA ids): NULL-SHA in AUTH, the AES suites in ENCR.
SUITES = {2: {"0x0002"}, 3: {"0x0035", "0x002f"}}
SERVER_SUITES = "NULL-SHA:AES256-SHA:AES128-SHA:@SECLEVEL=0"


def count(sb, pattern):
    return len(re.findall(pattern, sb.log()))


class SecureSite:
    """A handset in secure mode `mode` (the security settings' word) whose trust list names
    the call server's certificate `cm` in an HVM record for the network's address."""

    def __init__(self, make_net, make_sandbox, tmp_path, subnet, mode):
        self.tmp = tmp_path
        self.subnet = subnet
        self.mode = mode
        self.cm_addr = f"{subnet}.1"
        keys = pki.Pki(tmp_path / "pki")
        self.keys = keys
        sast = keys.key("sast")
        self.ca = keys.cert("ca", "/O=Example/CN=Test CA", ca=True)
        self.mic = keys.cert("mic", "/CN=SEP001122334455/O=Example", issuer=self.ca, serial=0x10)
        self.cm = keys.cert("cm", "/CN=cm/O=Example", issuer=self.ca, serial=0x11)
        recs = [{"role": 0, "issuer": ISSUER, "serial": "0a0b", "subject": "CN=SAST;O=Example",
                 "pubkey": str(sast.pem)},
                {"role": 1, "issuer": ISSUER, "serial": "11", "ip": self.cm_addr,
                 "subject": "CN=cm;O=Example", "cert": str(self.cm.der)}]
        ctl = sgnfile.build({"out": str(tmp_path / "ctl.tlv"), "key": str(sast.pem),
                             "filename": "CTLFile.tlv", "timestamp": 1700000000,
                             "signer": {"name": "CN=SAST signer", "serial": "0a0b",
                                        "issuer": ISSUER},
                             "ctl": recs})
        self.net = make_net(addr=f"{self.cm_addr}/24")
        self.sb = sb = boot(make_sandbox, BASE, net=self.net, addr=f"{subnet}.2/24")
        plant_mic(sb, self.mic, self.mic.key.pkcs1_der_bytes())
        sb.run(["/usr/local/bin/relaydprobe", "trace", "4", "6"], check=True)
        sb.run(["/usr/local/bin/dialcoreprobe", "set-server", "0", self.cm_addr, "2000"],
               check=True)
        sb.run(["/usr/local/bin/dialcoreprobe", "set-security", str(mode)], check=True)
        self.vaultd = start_vaultd(sb)
        put(sb, "/usr/tmp/CTLFile.tlv", ctl)
        assert update(sb)[-1] == 6
        # A first trust list sets AUTH; the settings' mode is what the handset runs in.
        sb.run(["/usr/local/bin/secreqprobe", "setmode", str(mode - 1)], check=True)
        self.keylog = tmp_path / "keys.log"
        self.pcap = tmp_path / "wire.pcap"
        self.sim = None
        self.capture = None

    def serve(self, cert, tls_max="TLSv1_2", tls_min=None, name="sim", **settings):
        """The simulator behind TLS on 2443 with `cert`, asking for a client certificate of
        the test CA and writing its key log."""
        tls = {"ciphers": SERVER_SUITES, "max": tls_max, "client_ca": self.ca.pem,
               "keylog": self.keylog}
        if tls_min:
            tls["min"] = tls_min
        settings.setdefault("keepalive", 2)
        self.sim = RemoteSimulator([f"active={self.cm_addr}:{TLS_PORT}"],
                                   pcap=self.tmp / f"{name}.pcap",
                                   prefix=["ip", "netns", "exec", self.net.netns],
                                   tls_cert=cert.pem, tls_key=cert.key.pem, tls=tls,
                                   settings=settings)
        return self.sim["active"]

    def start_capture(self):
        self.capture = self.net.capture(self.pcap, bpf=f"host {self.subnet}.2 and tcp")

    def stop_capture(self):
        if self.capture is not None and self.capture.poll() is None:
            self.capture.terminate()   # tshark writes what it holds once told to stop
            self.capture.wait(15)

    def stop(self):
        self.stop_capture()
        if self.sim is not None:
            self.sim.stop()
            self.sim = None

    def keylog_prefs(self):
        return ["-o", f"tls.keylog_file:{self.keylog}", "-d", f"tcp.port=={TLS_PORT},tls"]

    def tshark(self, *fields, display_filter=None):
        """Rows of the given fields, the capture read with the key log and 2443 as TLS."""
        cmd = ["tshark", "-n", "-r", str(self.pcap), *self.keylog_prefs(),
               "-T", "fields", "-E", "separator=|"]
        if display_filter:
            cmd += ["-Y", display_filter]
        for f in fields:
            cmd += ["-e", f]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        return [line.split("|") for line in r.stdout.splitlines()]


@pytest.fixture
def site(make_net, make_sandbox, tmp_path, request):
    subnet, mode = request.param
    s = SecureSite(make_net, make_sandbox, tmp_path, subnet, mode)
    yield s
    s.stop()


@pytest.mark.parametrize("site, tls_max, version", [
    (("10.191.0", 2), "TLSv1_2", "0x0303"),
    (("10.192.0", 3), "TLSv1_2", "0x0303"),
    (("10.193.0", 3), "TLSv1", "0x0301"),
], indirect=["site"], ids=["auth-tls1.2", "encr-tls1.2", "encr-tls1.0"])
def test_dialcore_registers_over_tls_and_tshark_decodes_it_with_the_key_log(site, tls_max,
                                                                             version):
    """dialcore registers through vaultd's proxy with the mode's suites only, the MIC as
    client certificate; on the wire TLS on 2443 and no SCCP in the clear; tshark with the
    key log decodes each message the simulator received, field by field."""
    cm = site.serve(site.cm, tls_max=tls_max, tls_min="TLSv1" if tls_max == "TLSv1" else None)
    site.start_capture()
    site.sb.spawn(["/sbin/dialcore"])
    cm.expect("Register", timeout=60)
    for _ in range(2):
        cm.expect("KeepAlive", timeout=15)
    info = cm.connection().info()
    # What the simulator has received is on the wire before it: taken before the capture
    # stops, every message of it is in the capture, which may hold later keep-alives too.
    record = cm.messages
    time.sleep(1)   # the capture's last segments reach its file
    site.stop_capture()
    site.stop()

    assert ["commonName", "SEP001122334455"] in [list(r[0]) for r in info["client_subject"]]
    log = site.sb.log()
    assert "SCCP: secure SCCP connect ok" in log
    assert "SIG3GUI_setSccpCosInfo" in log

    # Every segment on the wire is to or from 2443; nothing to 2000.
    ports = site.tshark("tcp.srcport", "tcp.dstport")
    assert ports and all(TLS_PORT in (int(a), int(b)) for a, b in ports), ports
    assert not site.tshark("frame.number", display_filter="tcp.port==2000")
    # The ClientHello offers the mode's suites only (and the renegotiation signal).
    hello = site.tshark("tls.handshake.ciphersuite", "tls.handshake.version",
                        display_filter="tls.handshake.type==1")
    assert len(hello) == 1, hello
    assert set(hello[0][0].split(",")) - {"0x00ff"} == SUITES[site.mode], hello
    server = site.tshark("tls.handshake.version", "tls.handshake.ciphersuite",
                         display_filter="tls.handshake.type==2")
    assert server and server[0][0] == version, server
    assert site.tshark("frame.number", display_filter="tls.handshake.type==11")  # Certificate
    assert site.tshark("frame.number", display_filter="tls.record.content_type==23")
    # Inside TLS: the messages the simulator received, one for one and field by field.
    received = [x for x in record if x.direction == "in"]
    pdus = [p for p in tshark.decode(str(site.pcap), ports=(), extra=site.keylog_prefs())
            if p.dport == TLS_PORT]
    assert [p.message_id for p in pdus][:len(received)] == [x.id for x in received]
    for x, p in zip(received, pdus):
        assert tshark.compare(x.name, x.fields, p) == [], (x.name, p)
    assert "RegisterReq" in [p.message_name for p in pdus]


@pytest.mark.parametrize("site", [("10.194.0", 2)], indirect=True)
def test_after_a_restart_of_vaultd_the_next_registration_resumes_from_the_cache_file(site):
    """The registration's TLS session is kept in a 0600 clntSessCache; once vaultd has
    restarted, dialcore connects again and that connection resumes: no Certificate
    message in its handshake."""
    cm = site.serve(site.cm)
    site.start_capture()
    site.sb.spawn(["/sbin/dialcore"])
    cm.expect("Register", timeout=60)
    cm.expect("KeepAlive", timeout=15)
    mode = site.sb.run(["stat", "-c", "%a", "/var/tmp/sec/clntSessCache"], check=True)
    assert mode.stdout.strip() == "600"
    mark = cm.mark()
    site.vaultd.terminate()
    site.vaultd.wait(15)
    site.vaultd = start_vaultd(site.sb)
    cm.expect("Register", timeout=90, since=mark)
    cm.expect("KeepAlive", timeout=15, since=mark)
    time.sleep(1)
    site.stop()
    assert "SSL session reused" in site.sb.log()
    # Per TCP stream: its handshake messages.
    streams = {}
    for stream, types in site.tshark("tcp.stream", "tls.handshake.type",
                                     display_filter="tls.handshake.type"):
        streams.setdefault(int(stream), []).extend(int(t) for t in types.split(","))
    first, *rest = sorted(streams)
    assert 11 in streams[first], streams           # full: both certificates
    last = streams[rest[-1]]
    assert 2 in last and 11 not in last, streams   # resumed: ServerHello, no Certificate


@pytest.mark.parametrize("site", [("10.195.0", 2)], indirect=True)
def test_a_certificate_re_issued_with_another_key_or_the_same_gives_no_registration(site):
    """The call server's certificate re-issued with the trust list's subject, issuer and
    serial, over another key or over the same key with other dates: no registration,
    and each round's failure in dialcore's log is CERT/HASHCHECK_FAILED."""
    other = site.keys.cert("other", "/CN=cm/O=Example", issuer=site.ca, serial=0x11)
    same = site.keys.cert("same", "/CN=cm/O=Example", issuer=site.ca, serial=0x11,
                          key=site.cm.key, days=200)
    assert same.key is site.cm.key and same.der_bytes() != site.cm.der_bytes()
    # After a first round on the configured server dialcore takes the default one.
    with open(site.sb.state / "etc" / "hosts", "a") as f:
        f.write(f"{site.cm_addr}\tVarloCM1\n")
    spawned = False
    for cert in (other, same):
        before = count(site.sb, r"SCCP: subErr  : \d+ \(HASHCHECK_FAILED\)")
        cm = site.serve(cert, name=cert.pem.stem)
        if not spawned:
            site.sb.spawn(["/sbin/dialcore"])
            spawned = True
        wait_until(lambda: count(site.sb, r"SCCP: subErr  : \d+ \(HASHCHECK_FAILED\)")
                   >= before + 3, 90, "refusals in two rounds")
        assert cm.received() == []
        site.stop()
    log = site.sb.log()
    # (An attempt between the two servers finds nothing listening.)
    refused = count(site.sb, r"SCCP: err     : \d+ \(CERT\)")
    assert refused == count(site.sb, r"SCCP: subErr  : \d+ \(HASHCHECK_FAILED\)") >= 6
    assert count(site.sb, r"SCCP: No TCP Connection") >= 3
    assert "SCCP: secure SCCP connect ok" not in log
