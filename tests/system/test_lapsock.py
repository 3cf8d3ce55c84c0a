"""The link-access socket family through devio, on the board's "tiwlan0" in a device sandbox, with a
raw peer on the test network and tshark reading what goes on the wire."""
import subprocess

import pytest

from handset import wait_until
from lapnet import (LAPPROBE, PEER_MAC, XNP_DEST, XNP_PROTO, XNP_SNAP, Probe, capture_ready, fields, if_index,
                    in_netns, maddrs, peer_send, snap_ether, xnp_frame)

BOARD = "wait /sbin/board lapsock"


@pytest.fixture
def site(make_sandbox, make_net):
    net = make_net(addr="10.91.0.1/24", dhcp=False)
    sb = make_sandbox([BOARD], net=net, addr="10.91.0.2/24")
    return sb, net


def probe(sb, *commands):
    r = sb.run([LAPPROBE] + [str(c) for c in commands])
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def test_the_familys_refusals(site):
    """SOCK_RAW, a 16-byte bind, a send without address on index 0 and getpeername are refused
    with the family's errors; getsockname tells the bound interface."""
    sb, _ = site
    idx = if_index(sb, "tiwlan0")
    assert probe(sb, "socket", "raw", XNP_PROTO) == ["socket -94"]
    out = probe(sb, "socket", "dgram", XNP_PROTO, "bind", idx, 16, "bind", 0, "send", "-", "0102", "peer",
                "bind", 999, "bindif", "tiwlan0", "name")
    assert out[:6] == ["socket 0", "bind -22", "bind 0", "send -6", "peer -95", "bind -19"]
    assert out[6] == "bind 0"
    name = fields(out[7])
    assert (name["len"], name["family"], name["protocol"]) == ("20", "29", "0x1d00")
    assert int(name["ifindex"]) == idx and name["halen"] == "6"
    r = in_netns(sb, ["ip", "-o", "link", "show", "tiwlan0"])
    assert name["addr"] == r.stdout.split("link/ether ", 1)[1].split()[0]


def test_a_caller_without_raw_access_is_refused(site):
    """Creating a family-29 socket needs CAP_NET_RAW in the caller's credentials."""
    sb, _ = site
    assert probe(sb, "dropraw", "socket", "dgram", XNP_PROTO) == ["dropraw 0", "socket -1"]
    assert probe(sb, "socket", "dgram", XNP_PROTO) == ["socket 0"]


def test_two_sockets_of_one_protocol_both_receive_each_frame_with_the_senders_address(site):
    """A SNAP frame of the protocol from a peer reaches both sockets bound to "tiwlan0" (and one
    bound to every interface) with the peer's MAC, the interface index and packet type multicast;
    0x541B gives the next datagram's length, MSG_TRUNC the full one, SO_TIMESTAMP the arrival."""
    sb, net = site
    idx = if_index(sb, "tiwlan0")
    frame = xnp_frame(load=b"PEERLOAD7", addr=[10, 91, 0, 9])
    common = ["socket", "dgram", XNP_PROTO]
    a = Probe(sb, *common, "bindif", "tiwlan0", "snap", XNP_SNAP, "recv", 1, 8000)
    b = Probe(sb, *common, "bindif", "tiwlan0", "snap", XNP_SNAP, "timestamp", "recv", 1, 8000, 2048, "peek",
              "inq", "recv", 1, 100, 16, "trunc", "recv", 1, 300)
    anyif = Probe(sb, *common, "bind", 0, "snap", XNP_SNAP, "recv", 1, 8000)
    unbound = Probe(sb, *common, "snap", XNP_SNAP, "recv", 1, 2500)
    for p in (a, b, anyif, unbound):
        p.wait_line("snap 0")
    peer_send(net, snap_ether(frame))
    for p in (a, anyif):
        lines = p.finish()
        got = fields(next(l for l in lines if l.startswith("recv len=")))
        assert got["len"] == str(len(frame))
        assert (got["family"], got["protocol"], got["ifindex"]) == ("29", "0x1d00", str(idx))
        assert got["pkttype"] == "2" and got["hatype"] == "1" and got["halen"] == "6"
        assert got["addr"] == ":".join(PEER_MAC[i:i + 2] for i in range(0, 12, 2))
        xnp = fields(next(l for l in lines if l.startswith("xnp ")))
        assert xnp["deviceid"] == "QDN02AABBCCDDEE" and xnp["software"] == "PEERLOAD7"
        assert xnp["address"] == "10.91.0.9" and xnp["capabilities"] == "0x90"
    lines = b.finish()
    recvs = [fields(l) for l in lines if l.startswith("recv len=")]
    assert [r["len"] for r in recvs] == [str(len(frame)), str(len(frame))]  # the peek, then MSG_TRUNC's full length
    assert recvs[1]["trunc"] == "1"
    assert recvs[0]["stamp"] != "-"
    assert f"inq 0 {len(frame)}" in lines
    assert lines[-1] == "recv timeout"  # one frame, read once
    assert unbound.finish()[-1] == "recv timeout"  # never bound: receives nothing


def test_a_sent_frame_carries_the_snap_header_to_the_protocols_address(site, tmp_path):
    """With a SNAP client a frame sent without an address goes to the protocol's multicast address on
    the bound interface, framed with the client's SNAP header; tshark on the test network reads it."""
    sb, net = site
    pcap = tmp_path / "lap.pcap"
    cap = capture_ready(net, pcap, "ether dst 01:00:0c:cc:cc:cc")
    odd, even = xnp_frame(load=b"ODD123"), xnp_frame(load=b"EVEN12X")
    assert len(odd) % 2 == 1 and len(even) % 2 == 0
    out = probe(sb, "socket", "dgram", XNP_PROTO, "bindif", "tiwlan0", "snap", XNP_SNAP, "send", "-", odd.hex())
    assert out[-1] == f"send {len(odd)}"
    idx = if_index(sb, "tiwlan0")
    out = probe(sb, "socket", "dgram", XNP_PROTO, "snap", XNP_SNAP, "send", idx, XNP_DEST, even.hex())
    assert out[-1] == f"send {len(even)}"
    r = in_netns(sb, ["ip", "-o", "link", "show", "tiwlan0"])
    src = r.stdout.split("link/ether ", 1)[1].split()[0]
    def read():
        t = subprocess.run(["tshark", "-n", "-r", str(pcap), "-T", "fields", "-E", "separator=|", "-e", "eth.src",
                            "-e", "eth.dst", "-e", "llc.dsap", "-e", "llc.oui", "-e", "llc.cisco_pid",
                            "-e", "cdp.version", "-e", "cdp.checksum.status", "-e", "cdp.software_version"],
                           capture_output=True, text=True, timeout=30)
        return [r for r in (l.split("|") for l in t.stdout.splitlines() if l) if r[0] == src]
    rows = wait_until(lambda: len(read()) >= 2 and read(), 10, "both frames in the capture")
    cap.terminate()
    assert [r[7] for r in rows] == ["ODD123", "EVEN12X"], rows
    for row in rows:
        assert row[0] == src and row[1] == "01:00:0c:cc:cc:cc"
        assert row[2] == "0xaa" and row[3] in ("0x00000c", "12") and row[4] in ("0x2000", "8192")
        assert row[5:7] == ["2", "1"]  # version 2, checksum good


def test_memberships_are_counted_and_go_with_the_socket(site):
    """Joining the protocol's address twice and leaving once keeps it on "tiwlan0" (ip maddr);
    closing the socket removes it."""
    sb, _ = site
    idx = if_index(sb, "tiwlan0")
    group = "01:00:0c:cc:cc:cc"
    assert group not in maddrs(sb)
    p = Probe(sb, "socket", "dgram", XNP_PROTO, "join", idx, "mc", XNP_DEST, "join", idx, "mc", XNP_DEST,
              "leave", idx, "mc", XNP_DEST, "hold", 4000, "close", "hold", 3000)
    p.wait_line("leave 0")
    assert group in maddrs(sb)
    p.wait_line("close 0", timeout=15)
    wait_until(lambda: group not in maddrs(sb), 5, "the membership to go")
    p.finish()


def test_a_socket_bound_to_an_interface_that_goes_falls_back_to_unbound(site):
    """A socket bound to an interface the test adds and then deletes reports index -1 afterwards."""
    sb, _ = site
    r = in_netns(sb, ["ip", "link", "add", "lt0", "type", "veth", "peer", "name", "lt1"])
    assert r.returncode == 0, r.stderr
    in_netns(sb, ["ip", "link", "set", "lt0", "up"])
    idx = if_index(sb, "lt0")
    wait_until(lambda: probe(sb, "socket", "dgram", XNP_PROTO, "bind", idx)[-1] == "bind 0", 5,
               "the board to see lt0")
    p = Probe(sb, "socket", "dgram", XNP_PROTO, "bind", idx, "name", "hold", 3000, "name")
    first = fields(p.wait_line("name 0"))
    assert first["ifindex"] == str(idx)
    assert in_netns(sb, ["ip", "link", "del", "lt0"]).returncode == 0
    lines = p.finish()
    assert fields(lines[-1])["ifindex"] == "-1"
    assert fields(lines[-1])["halen"] == "0"
