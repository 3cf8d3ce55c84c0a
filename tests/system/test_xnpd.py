"""xnpd on a test network: tshark decodes its frames field by field with the protocol's dissector;
the link-up burst, the interval, the setting and the network events decide when they go; two
handsets' lapprobes read each other's frames."""
import itertools
import subprocess

import pytest

from handset import wait_until
from lapnet import PEER_MAC, XNP_PROTO, XNP_SNAP, Probe, capture_ready, fields, in_netns, peer_send, snap_ether

INTERVAL = 5
FIELDS = ["frame.time_epoch", "eth.src", "eth.dst", "llc.dsap", "llc.oui", "llc.cisco_pid", "cdp.version",
          "cdp.ttl", "cdp.checksum.status", "cdp.deviceid", "cdp.portid", "cdp.capabilities",
          "cdp.software_version", "cdp.platform", "cdp.number_of_addresses", "cdp.nrgyz.ip_address"]


def start_list():
    return [
        "wait /sbin/board lapsock",
        "wait /sbin/airlinkd -r",
        "wait /sbin/prefsd",
        "wait /sbin/relayd",
        f"wait respawn /sbin/xnpd -i {INTERVAL}",
        "wait /sbin/netd -r",
    ]


def frames(pcap, src):
    cmd = ["tshark", "-n", "-r", str(pcap), "-T", "fields", "-E", "separator=|", "-E", "occurrence=f"]
    for f in FIELDS:
        cmd += ["-e", f]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    out = []
    for line in r.stdout.splitlines():
        row = dict(zip(FIELDS, line.split("|")))
        if row.get("eth.src") == src:
            row["t"] = float(row["frame.time_epoch"])
            out.append(row)
    return out


def last_frame_at(net, pcap, src):
    """The time of src's last frame, once a marker sent now is in the capture: the bridge
    carries the marker after every frame sent before it, and dumpcap writes its file late."""
    peer = ":".join(PEER_MAC[i:i + 2] for i in range(0, len(PEER_MAC), 2))
    marks = len(frames(pcap, peer))
    peer_send(net, snap_ether(b"capture-marker"))
    wait_until(lambda: len(frames(pcap, peer)) > marks, 15, "the capture to hold the marker", interval=0.2)
    return max(f["t"] for f in frames(pcap, src))


def mac_of(sb):
    r = in_netns(sb, ["ip", "-o", "link", "show", "tiwlan0"])
    return r.stdout.split("link/ether ", 1)[1].split()[0]


def wait_frames(pcap, src, n, timeout, after=0.0, what="frames"):
    return wait_until(lambda: (lambda f: len(f) >= n and f)([x for x in frames(pcap, src) if x["t"] > after]),
                      timeout, what, interval=0.25)


def lease_of(net, mac):
    got = wait_until(lambda: next((l for l in net.dhcp.leases() if l["mac"] == mac), None), 20, "the lease")
    return got["ip"]


def set_load(sb, name):
    sb.run(["/bin/sh", "-c", f"printf '[{name}]\\n  app.tar\\n\\n' > /etc/loads.hist"], check=True)


@pytest.fixture
def handset(make_sandbox, make_net, tmp_path):
    net = make_net(addr="10.93.0.1/24")
    pcap = tmp_path / "xnp.pcap"
    cap = capture_ready(net, pcap, "ether dst 01:00:0c:cc:cc:cc")
    sb = make_sandbox(start_list(), net=net, start=False)
    etc = sb.state / "etc"
    etc.mkdir(parents=True, exist_ok=True)
    (etc / "loads.hist").write_text("[LOADEVEN1]\n  app.tar\n\n")
    sb.start()
    yield sb, net, pcap
    cap.terminate()


def test_frames_decode_field_by_field_and_carry_the_lease_once_there_is_one(handset):
    """The first link-up burst goes before the lease without an Addresses field; then a frame
    each interval carries version 2, time to live 180, a good checksum for even and odd lengths,
    "QDN" and the MAC, "Port 0", capabilities 0x90, the load name, the product id and the leased
    address, over SNAP to the protocol's multicast address."""
    sb, net, pcap = handset
    mac = mac_of(sb)
    ip = lease_of(net, mac)
    got = wait_frames(pcap, mac, 5, 30, what="the burst and two interval frames")
    assert got[0]["cdp.number_of_addresses"] == ""  # before the lease
    with_addr = [f for f in got if f["cdp.nrgyz.ip_address"] == ip]
    assert len(with_addr) >= 1
    even = with_addr[-1]
    want_id = "QDN" + mac.replace(":", "").upper()
    for f in got:
        assert f["eth.dst"] == "01:00:0c:cc:cc:cc"
        assert f["llc.dsap"] == "0xaa" and f["llc.oui"] in ("12", "0x00000c") and f["llc.cisco_pid"] == "0x2000"
        assert (f["cdp.version"], f["cdp.ttl"], f["cdp.checksum.status"]) == ("2", "180", "1")
        assert f["cdp.deviceid"] == want_id and f["cdp.portid"] == "Port 0"
        assert f["cdp.capabilities"] == "0x00000090"
        assert f["cdp.software_version"] == "LOADEVEN1" and f["cdp.platform"] == "ZR-MoskG-HS"

    # A load name of the other length's parity: the frame is odd, its checksum still good.
    set_load(sb, "LOADODD12")
    pid = [e for e in sb.journal() if e.event == "start" and e.get("prog") == "/sbin/xnpd"][-1]["pid"]
    sb.run(["/bin/sh", "-c", f"kill {pid}"], check=True)
    t0 = max(f["t"] for f in frames(pcap, mac))
    # The new xnpd knows of no network until the next network-up record, which the test posts
    # until the new instance, once subscribed, sends.
    wait_until(lambda: [e for e in sb.journal() if e.event == "start" and e.get("prog") == "/sbin/xnpd"
                        and e.get("pid") != pid], 15, "xnpd started again")

    def odd_frame():
        sb.run(["/usr/local/bin/relaydprobe", "post", "256", "0", "2", "1"], check=True)
        return next((f for f in frames(pcap, mac) if f["t"] > t0 and f["cdp.software_version"] == "LOADODD12"
                     and f["cdp.nrgyz.ip_address"] == ip), None)
    odd = wait_until(odd_frame, 40, "a frame of the odd load", interval=1.0)
    assert odd["cdp.checksum.status"] == "1"
    lens = subprocess.run(["tshark", "-n", "-r", str(pcap), "-T", "fields", "-e", "cdp.software_version",
                           "-e", "eth.len"], capture_output=True, text=True).stdout
    parities = {int(l.split("\t")[1]) % 2 for l in lens.splitlines()
                if l.split("\t")[0] in ("LOADEVEN1", "LOADODD12") and l.split("\t")[1]}
    assert parities == {0, 1}, lens


def test_link_up_bursts_three_then_one_each_interval_and_events_start_and_stop_frames(handset):
    """airlinkctl up gives three frames about 1 s apart, then one each interval once the lease is
    back; clearing xnp_enabled through prefsd stops them at the next interval and setting it starts
    them again with no network event; class 256 {5, 1} stops them until the next {2, 1}."""
    sb, net, pcap = handset
    mac = mac_of(sb)
    lease_of(net, mac)
    sb.run(["/usr/local/bin/cfgclient", "set-trace", "11", "7"], check=True)  # xnpd logs its info lines
    wait_frames(pcap, mac, 4, 30)
    sb.run(["/usr/local/bin/airlinkctl", "down"], check=True)
    down_at = max(f["t"] for f in frames(pcap, mac))
    sb.run(["/usr/local/bin/airlinkctl", "up"], check=True)
    got = wait_frames(pcap, mac, 5, 30, after=down_at, what="the burst and two interval frames")
    # The interval timer runs on its own, so once the lease is back one interval frame may fall
    # between the burst's frames: the burst is three of the first four, about 1 s apart.
    ts = [f["t"] for f in got[:4]]
    burst = next(((i, j, k) for i, j, k in itertools.combinations(range(len(ts)), 3)
                  if 0.8 <= ts[j] - ts[i] <= 1.6 and 0.8 <= ts[k] - ts[j] <= 1.6), None)
    assert burst, [round(t - ts[0], 2) for t in ts]
    extra = [t for n, t in enumerate(ts[:burst[2]]) if n not in burst]
    assert len(extra) <= 1, [round(t - ts[0], 2) for t in ts]
    last = burst[2]
    steady = wait_frames(pcap, mac, last + 4, 30, after=down_at)[last + 1:last + 4]
    steps = [b["t"] - a["t"] for a, b in zip(steady, steady[1:])]
    assert all(INTERVAL - 1.0 <= s <= INTERVAL + 1.5 for s in steps), steps

    # The setting off: at most the frame of the interval already running, then none.
    r = sb.run(["/usr/local/bin/cfgclient", "set", "xnpEnabled", "0"])
    assert r.returncode == 0, r.stderr
    sb.wait_log(r"xnpd: disabling xnp broadcasts")
    off_at = last_frame_at(net, pcap, mac)
    subprocess.run(["sleep", str(2 * INTERVAL + 2)])
    assert [f for f in frames(pcap, mac) if f["t"] > off_at + 0.5] == []
    sb.run(["/usr/local/bin/cfgclient", "set", "xnpEnabled", "1"], check=True)
    back = wait_frames(pcap, mac, 1, INTERVAL + 5, after=off_at + 0.5, what="frames after enabling")
    assert back

    # {5, 1}: stopped until the next {2, 1}.
    sb.run(["/usr/local/bin/relaydprobe", "post", "256", "0", "5", "1"], check=True)
    subprocess.run(["sleep", "1"])
    stop_at = last_frame_at(net, pcap, mac)
    subprocess.run(["sleep", str(2 * INTERVAL + 1)])
    assert [f for f in frames(pcap, mac) if f["t"] > stop_at + 0.5] == []
    sb.run(["/usr/local/bin/relaydprobe", "post", "256", "0", "2", "1"], check=True)
    wait_frames(pcap, mac, 1, INTERVAL + 5, after=stop_at + 0.5, what="frames after {2, 1}")


def test_two_handsets_read_each_others_frames(make_sandbox, make_net):
    """Each handset's lapprobe, with a SNAP client for the protocol, receives the other's xnpd
    frames with the sender's MAC, its interface index and packet type multicast, and decodes them."""
    net = make_net(addr="10.94.0.1/24")
    a = make_sandbox(start_list(), name="a", net=net)
    b = make_sandbox(start_list(), name="b", net=net)
    for me, other in ((a, b), (b, a)):
        p = Probe(me, "socket", "dgram", XNP_PROTO, "bindif", "tiwlan0", "snap", XNP_SNAP, "recv", 1, 3 * INTERVAL * 1000)
        peer_mac = mac_of(other)
        lines = p.finish(timeout=3 * INTERVAL + 10)
        got = fields(next(l for l in lines if l.startswith("recv len=")))
        idx = int(in_netns(me, ["ip", "-o", "link", "show", "tiwlan0"]).stdout.split(":", 1)[0])
        assert got["addr"] == peer_mac and got["ifindex"] == str(idx) and got["pkttype"] == "2"
        xnp = fields(next(l for l in lines if l.startswith("xnp ")))
        assert xnp["deviceid"] == "QDN" + peer_mac.replace(":", "").upper()
        assert xnp["version"] == "2" and xnp["ttl"] == "180" and xnp["port"] == "Port 0"
