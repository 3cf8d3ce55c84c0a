"""The enrolment's CA chain fetch (gcprobe) against real peers on a test
network: Debian's scepserver, the same through Debian's tinyproxy, the SCEP CA
fixture's RA chain, a stopped CA (also behind the proxy) and a silent one; tshark on the network's
bridge sees what the handset sent, the GUI stand-in what it was told."""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import pki  # noqa: E402
from handset import wait_until  # noqa: E402
from test_obtaincred_chain import PROBE, boot, fields  # noqa: E402
from tftp_site import stop_capture  # noqa: E402

SUBNET = "10.71.0"
PEER = SUBNET + ".1"
HANDSET = SUBNET + ".2"
CA_PORT = 8080      # both in tshark's HTTP ports
PROXY_PORT = 3128
GUI = ["wait /sbin/gui -r"]
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")


def der_of(pem):
    return subprocess.run(["openssl", "x509", "-in", str(pem), "-outform", "DER"],
                          capture_output=True, check=True).stdout


def listening(net, port):
    probe = f"import socket; socket.create_connection(('{PEER}', {port}), 1)"
    wait_until(lambda: net.run(["/usr/bin/python3", "-c", probe]).returncode == 0, 15,
               f"a peer listening on {port}")


def scep_server(net, tmp_path):
    """Debian's scepserver with a CA of its own (its depot in tmp_path); returns
    (the Popen, the CA's DER, the server's log file)."""
    depot = tmp_path / "depot"
    subprocess.run(["scepserver", "ca", "-init", "-depot", str(depot)],
                   check=True, capture_output=True)
    log = tmp_path / "scepserver.log"
    with open(log, "wb") as f:
        p = net.run_peer(["scepserver", "-depot", str(depot), "-port", str(CA_PORT)],
                         stdout=f, stderr=subprocess.STDOUT)
    listening(net, CA_PORT)
    return p, der_of(depot / "ca.pem"), log


def tinyproxy(net, tmp_path):
    """Debian's tinyproxy on the peer's address for the test subnet; returns its log file."""
    log = tmp_path / "tinyproxy.log"
    conf = tmp_path / "tinyproxy.conf"
    conf.write_text(f"Port {PROXY_PORT}\nListen {PEER}\nTimeout 30\nMaxClients 10\n"
                    f"Allow {SUBNET}.0/24\nLogFile \"{log}\"\nLogLevel Info\n")
    net.run_peer(["tinyproxy", "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
    listening(net, PROXY_PORT)
    return log


def handset(make_sandbox, net, anchor, ca_url, ca_type="verisign", extra=(), settings=None):
    sb = boot(make_sandbox, anchor=anchor, net=net, addr=HANDSET + "/24", extra=extra,
              settings=settings)
    (sb.state / "flash1").mkdir(parents=True, exist_ok=True)
    (sb.state / "flash1" / "gc.cfg").write_text(f"ca-type {ca_type}\nca-url {ca_url}\n")
    return sb


def fetch(sb, *options, timeout=90):
    r = sb.run([PROBE, "fetch", "-f", "/flash1/gc.cfg", "-l", "/tmp/gc.log", "-i", *options],
               timeout=timeout)
    log = sb.run(["cat", "/tmp/gc.log"]).stdout
    assert log, r.stdout + r.stderr
    return fields(r.stdout), log


def saved(sb):
    certs = sb.state / "flash1" / "dovrCert" / "certs"
    return {n: (certs / n).read_bytes() for n in sorted(os.listdir(certs))} if certs.exists() else {}


def capture(net, pcap, bpf):
    """tshark on the bridge, once it holds a marker datagram from the peer to the
    handset's discard port: what is sent afterwards is in the capture."""
    cap = net.capture(pcap, f"({bpf}) or udp port 9")
    send = f"import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'm', ('{HANDSET}', 9))"

    def seen():
        net.run(["/usr/bin/python3", "-c", send])
        r = subprocess.run(["tshark", "-n", "-r", str(pcap), "-Y", "udp.port==9"],
                           capture_output=True, text=True, timeout=30)
        return r.returncode == 0 and r.stdout.strip() != ""
    wait_until(seen, 15, "tshark to capture the marker", interval=0.2)
    return cap


def tshark(pcap, display, *fields_):
    cmd = ["tshark", "-n", "-r", str(pcap), "-Y", display, "-T", "fields", "-E", "separator=|"]
    for f in fields_:
        cmd += ["-e", f]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return [l.split("|") for l in r.stdout.splitlines()]


def syns(pcap, port):
    """Times of the handset's connection attempts to port."""
    rows = tshark(pcap, f"ip.src=={HANDSET} && tcp.dstport=={port} && tcp.flags.syn==1 && "
                  "tcp.flags.ack==0", "frame.time_epoch")
    return [float(r[0]) for r in rows]


def gui_texts(sb):
    return [l.split(" text=", 1)[1] for l in sb.run(["cat", "/var/tmp/gui.log"]).stdout.splitlines()
            if l.startswith("XMLMSG kind=60 text=")]


def test_debians_scep_server_ca_is_fetched_checked_and_saved(make_sandbox, make_net, tmp_path):
    """scepserver's own CA (one certificate, planted as the anchor of its
    subject): GetCACert with "keon" on the wire, "CA_root.crt" equal to the
    depot's CA, and nothing else saved."""
    net = make_net(addr=PEER + "/24", dhcp=False)
    _, ca, server_log = scep_server(net, tmp_path)
    sb = handset(make_sandbox, net, ca, f"http://{PEER}:{CA_PORT}/scep")
    pcap = tmp_path / "scep.pcap"
    cap = capture(net, pcap, f"tcp port {CA_PORT}")
    f, log = fetch(sb)
    stop_capture(cap)
    assert f.get("result") == "0", log
    assert saved(sb) == {"CA_root.crt": ca}
    assert "GC_VerifyCertChain: cert-0 matches trusted" in log, log
    gets = tshark(pcap, "http.request", "ip.src", "ip.dst", "http.request.method",
                  "http.request.uri")
    assert gets == [[HANDSET, PEER, "GET", "/scep?operation=GetCACert&message=keon"]], gets
    assert "method=GetCACert message=keon" in server_log.read_text()


def test_through_tinyproxy_the_handset_never_connects_to_the_ca(make_sandbox, make_net, tmp_path):
    """With -p the request goes to tinyproxy in absolute form: its log shows it,
    the CA is saved, and tshark sees no SYN from the handset to the CA's port."""
    net = make_net(addr=PEER + "/24", dhcp=False)
    _, ca, _ = scep_server(net, tmp_path)
    proxy_log = tinyproxy(net, tmp_path)
    url = f"http://{PEER}:{CA_PORT}/scep"
    sb = handset(make_sandbox, net, ca, url)
    pcap = tmp_path / "proxy.pcap"
    cap = capture(net, pcap, "tcp")
    f, log = fetch(sb, "-p", f"http://{PEER}:{PROXY_PORT}")
    stop_capture(cap)
    assert f.get("result") == "0", log
    assert saved(sb) == {"CA_root.crt": ca}
    assert f"GET {url}?operation=GetCACert&message=keon HTTP/1.1" in proxy_log.read_text()
    assert syns(pcap, CA_PORT) == []
    assert len(syns(pcap, PROXY_PORT)) == 1
    gets = tshark(pcap, "http.request", "ip.src", "http.request.uri")
    assert gets == [[HANDSET, f"{url}?operation=GetCACert&message=keon"]], gets


def test_a_proxy_that_cannot_reach_the_ca_is_retried_then_refused(make_sandbox, make_net,
                                                                  tmp_path):
    """scepserver stopped behind tinyproxy: the proxy's error page is no chain;
    three requests through the proxy, the fetch refused, the GUI told, nothing saved."""
    net = make_net(addr=PEER + "/24", dhcp=False)
    server, ca, _ = scep_server(net, tmp_path)
    server.terminate()
    server.wait(timeout=10)
    proxy_log = tinyproxy(net, tmp_path)
    sb = handset(make_sandbox, net, ca, f"http://{PEER}:{CA_PORT}/scep", extra=GUI)
    f, log = fetch(sb, "-p", f"http://{PEER}:{PROXY_PORT}")
    assert f.get("result") == "1", log
    assert log.count("GC_caCertsFromAnswer: refused HTTP 500, type <text/html>") == 3, log
    assert "GC_fetchCAcerts: failed 2 retries, give up" in log
    assert proxy_log.read_text().count("GET http://") == 3
    assert gui_texts(sb)[-1] == "Fetching CA Certificate failed"
    assert saved(sb) == {}


def test_the_fixtures_ra_chain_is_saved_as_three_verified_files(make_sandbox, make_net, tmp_path):
    """The SCEP CA fixture on the network answers an RA chain (encr, CA, auth):
    the three files equal the certificates and each passes `openssl verify`
    under the anchor."""
    p = pki.Pki(tmp_path / "pki")
    root = p.cert("root", "/O=Varlo/CN=Varlo Root CA", ca=True)
    auth = p.cert("auth", "/O=Example/CN=RA sign", issuer=root, serial=2,
                  ku="critical,digitalSignature", bc="CA:FALSE")
    encr = p.cert("encr", "/O=Example/CN=RA encr", issuer=root, serial=3,
                  ku="critical,keyEncipherment", bc="CA:FALSE")
    net = make_net(addr=PEER + "/24", dhcp=False)
    events = tmp_path / "ca.events"
    ca = net.run_peer(["/usr/bin/python3", "-m", "scep_ca", "--listen", f"{PEER}:{CA_PORT}",
                       "--cert", str(encr.pem), "--cert", str(root.pem), "--cert", str(auth.pem),
                       "--events", str(events)], stdout=subprocess.PIPE, text=True,
                      env=dict(os.environ, PYTHONPATH=FIXTURES))
    assert ca.stdout.readline().startswith("ready")
    sb = handset(make_sandbox, net, root.der_bytes(),
                 f"http://{PEER}:{CA_PORT}/certsrv/mscep/mscep.dll", ca_type="microsoft")
    f, log = fetch(sb)
    assert f.get("result") == "0", log
    got = saved(sb)
    assert got == {"CA_auth.crt": auth.der_bytes(), "CA_encr.crt": encr.der_bytes(),
                   "CA_root.crt": root.der_bytes()}
    for name, der in got.items():
        pem = tmp_path / (name + ".pem")
        subprocess.run(["openssl", "x509", "-inform", "DER", "-out", str(pem)], input=der,
                       check=True)
        v = subprocess.run(["openssl", "verify", "-CAfile", str(root.pem), str(pem)],
                           capture_output=True, text=True)
        assert v.returncode == 0 and ": OK" in v.stdout, v.stdout + v.stderr
    lines = [json.loads(l)["line"] for l in events.read_text().splitlines()]
    assert lines == ["GET /certsrv/mscep/mscep.dll?operation=GetCACert&message=keon HTTP/1.1"]


def test_a_stopped_ca_is_tried_three_times_5_s_apart_and_the_gui_told(make_sandbox, make_net,
                                                                     tmp_path):
    """scepserver stopped: three connection attempts about 5 s apart, each
    refused; the GUI is told "Fetching CA Certificate failed" and nothing is saved."""
    net = make_net(addr=PEER + "/24", dhcp=False)
    server, ca, _ = scep_server(net, tmp_path)
    server.terminate()
    server.wait(timeout=10)
    sb = handset(make_sandbox, net, ca, f"http://{PEER}:{CA_PORT}/scep", extra=GUI)
    pcap = tmp_path / "stopped.pcap"
    cap = capture(net, pcap, f"tcp port {CA_PORT}")
    f, log = fetch(sb)
    stop_capture(cap)
    assert f.get("result") == "1", log
    assert log.count("GC_httpGet: connect failed") == 3, log
    assert "GC_fetchCAcerts: failed 2 retries, give up" in log
    tries = syns(pcap, CA_PORT)
    assert len(tries) == 3, tries
    gaps = [b - a for a, b in zip(tries, tries[1:])]
    assert all(4.5 <= g <= 8 for g in gaps), gaps
    resets = tshark(pcap, f"ip.dst=={HANDSET} && tcp.flags.reset==1", "tcp.srcport")
    assert len(resets) == 3, resets
    assert gui_texts(sb) == ["contacting CA...", "Waiting for CA to respond"] * 3 + \
        ["Fetching CA Certificate failed"]
    assert saved(sb) == {}


def test_a_silent_ca_is_given_up_at_the_products_time_limit(make_sandbox, make_net, tmp_path):
    """A CA that accepts and reads but never answers, with obtaincred.ca.timeoutSec
    3: each try ends at 3 s (tries 3 + 5 s apart), then the fetch is refused and
    the GUI told."""
    root = pki.Pki(tmp_path / "pki").cert("root", "/O=Varlo/CN=Varlo Root CA", ca=True)
    net = make_net(addr=PEER + "/24", dhcp=False)
    events = tmp_path / "ca.events"
    ca = net.run_peer(["/usr/bin/python3", "-m", "scep_ca", "--listen", f"{PEER}:{CA_PORT}",
                       "--cert", str(root.pem), "--action", "silent", "--events", str(events)],
                      stdout=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=FIXTURES))
    assert ca.stdout.readline().startswith("ready")
    sb = handset(make_sandbox, net, root.der_bytes(), f"http://{PEER}:{CA_PORT}/scep", extra=GUI,
                 settings={"obtaincred.ca.timeoutSec": "3"})
    start = time.monotonic()
    f, log = fetch(sb)
    took = time.monotonic() - start
    assert f.get("result") == "1", log
    assert log.count("GC_httpGet: no answer in time") == 3, log
    seen = [json.loads(l) for l in events.read_text().splitlines()]
    assert [e["action"] for e in seen] == ["silent"] * 3, seen
    gaps = [b["time"] - a["time"] for a, b in zip(seen, seen[1:])]
    assert all(7.5 <= g <= 10.5 for g in gaps), gaps
    assert 18 <= took <= 40, took
    assert gui_texts(sb)[-1] == "Fetching CA Certificate failed"
    assert saved(sb) == {}
