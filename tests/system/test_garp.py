"""The gratuitous-ARP switch through provfetch in a handset sandbox with the board, on a test
network whose dnsmasq leases the handset its address with DNS servers: each case sets the
board's switch with `boardctl garp` and serves a device file with its `garp` element; tshark
captures the ARP frames."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

from test_provfetch import mac, verbose  # noqa: E402
from tftp_site import Site, stop_capture  # noqa: E402
from tshark import TSHARK  # noqa: E402

BOARDCTL = "/usr/local/bin/boardctl"
START = ["wait /sbin/board omap_rng", "wait /sbin/relayd", "wait /sbin/vaultd", "wait /sbin/gui -r"]
DNS = ["10.176.0.53", "10.176.0.54"]


def gratuitous(pcap):
    """The gratuitous ARP requests in a capture: their sender addresses."""
    out = subprocess.run([TSHARK, "-n", "-r", str(pcap), "-Y", "arp.opcode == 1",
                          "-T", "fields", "-e", "arp.src.proto_ipv4", "-e", "arp.dst.proto_ipv4"],
                         capture_output=True, text=True, check=True).stdout
    pairs = [line.split("\t") for line in out.splitlines() if line.strip()]
    return [src for src, dst in pairs if src == dst]


def device(garp):
    return (f"<device><userLocale><name>French_France</name></userLocale><networkLocaleInfo>"
            f"<name>France</name></networkLocaleInfo><vendorConfig><garp>{garp}</garp>"
            f"</vendorConfig></device>").encode()


def test_the_switch_follows_the_garp_element(make_sandbox, make_net, tmp_path):
    """"disabled" with garp 0 switches it on: one gratuitous ARP for the handset's address, and
    the script runs twice (DECONFIGURE, then the lease's state name without DNS servers); the
    address is back on tiwlan0 and the network record still holds the lease's DNS servers.
    "enabled" with garp 1 switches it off and runs no script; the two other cases do nothing."""
    s = Site(make_sandbox, make_net, tmp_path, "10.176.0", dhcp={"dns": DNS},
             extra=START)
    sb = s.sb
    qdn = f"QDN{mac(sb)}.cnf.xml"
    root = s.root(files={qdn: device(0)})
    s.in_tftpd(root)

    def case(switch, garp):
        assert sb.run([BOARDCTL, "garp", switch], check=True).stdout == "ok\n"
        (root / qdn).write_bytes(device(garp))
        verbose(sb)
        before = len(sb.log())
        cap_arp = s.net.capture(tmp_path / f"arp-{switch}-{garp}.pcap", "arp")
        time.sleep(1)
        sb.run(["/bin/provfetch"], timeout=120, check=True)
        stop_capture(cap_arp)
        log = sb.log()[before:]
        state = sb.run([BOARDCTL, "garp"], check=True).stdout.strip()
        return state, log, gratuitous(tmp_path / f"arp-{switch}-{garp}.pcap")

    state, log, arps = case("disable", 0)
    assert state == "enabled"
    assert arps == [s.address], arps
    assert "PROVFETCH" in log and "Enabling GARP" in log, log[-3000:]
    assert log.index("reason=DECONFIGURE") < log.index("reason=BOUND"), log[-3000:]
    assert "new_domain_name_servers" not in log
    addr = sb.run(["ip", "-4", "-o", "addr", "show", "tiwlan0"], check=True).stdout
    assert f" {s.address}/" in addr, addr
    net = sb.run(["/usr/local/bin/moskprobe", "net-get"], check=True).stdout
    for d in DNS:
        assert d in net, net

    state, log, arps = case("enable", 1)
    assert state == "disabled"
    assert "Disabling GARP" in log
    assert "reason=" not in log and arps == []

    for switch, garp, want in (("enable", 0, "enabled"), ("disable", 1, "disabled")):
        state, log, arps = case(switch, garp)
        assert state == want
        assert "GARP" not in log and "reason=" not in log and arps == [], (switch, garp)
