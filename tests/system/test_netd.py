"""The handset's network side on a test network with dnsmasq: netd runs the DHCP client while
the WLAN is up, and the DHCP client script puts the lease into the interface, resolv.conf, the
network record, the netutil store and init's journal. What the tests read of the record and the
store they read inside the sandbox through the platform library (moskprobe); tshark reads the
DHCP traffic on the bridge."""

import subprocess
import time

from handset import wait_until

START_LIST = [
    "wait /sbin/airlinkd -r",
    "wait /sbin/prefsd",
    "wait /sbin/netd -r",
]

SUBNET = "10.97.0"
BRIDGE = f"{SUBNET}.1"
DHCP = {"pool": (f"{SUBNET}.50", f"{SUBNET}.59"), "router": BRIDGE, "dns": [BRIDGE],
        "domain": "site.test", "tftp": [f"{SUBNET}.7", f"{SUBNET}.8"],
        "tftp_name": "tftp.site.test"}


def record(sb):
    out = sb.run(["/usr/local/bin/moskprobe", "net-get"], check=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines())


def store(sb, kind, place):
    return int(sb.run(["/usr/local/bin/moskprobe", "var-get", "netutil", str(kind), str(place)],
                      check=True).stdout)


def word(address):
    """A dotted address as the u32 that moskprobe prints of a network-order word."""
    return int.from_bytes(bytes(int(x) for x in address.split(".")), "little")


def addresses(sb):
    return sb.run("ip -4 -o addr show dev tiwlan0", check=True).stdout


def dhcp_packets(pcap):
    """(message type, requested options) of every DHCP packet in the capture, as tshark reads it."""
    r = subprocess.run(["tshark", "-n", "-r", str(pcap), "-Y", "dhcp", "-T", "fields",
                        "-E", "separator=;", "-e", "dhcp.option.dhcp",
                        "-e", "dhcp.option.request_list_item"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    out = []
    for line in r.stdout.splitlines():
        kind, _, items = line.partition(";")
        out.append((int(kind or 0), {int(x) for x in items.split(",") if x}))
    return out


def test_a_handset_leases_its_address_and_tftp_servers_and_releases_them_with_the_wlan(
        make_sandbox, make_net, tmp_path):
    """On boot the handset leases an address; the record, the store, the interface, resolv.conf
    and init's journal show it; the request asks for options 66 and 150. The WLAN going down
    releases the lease and clears them all; up again leases anew."""
    net = make_net(addr=f"{BRIDGE}/24", dhcp=DHCP)
    pcap = tmp_path / "dhcp.pcap"
    cap = net.capture(pcap, "udp port 67 or udp port 68")
    sb = make_sandbox(START_LIST, net=net)
    up = sb.wait_journal("request", timeout=30, name="networkup", ifname="tiwlan0")
    lease = wait_until(lambda: net.dhcp.leases(), 10, "the lease in dnsmasq's file")[0]
    mac = sb.run("cat /sys/class/net/tiwlan0/address", check=True).stdout.strip()
    assert lease["mac"] == mac

    rec = record(sb)
    assert rec["state"] == "4"
    assert rec["ip"] == lease["ip"] and rec["mask"] == "255.255.255.0"
    assert rec["gw"] == BRIDGE
    assert rec["dns"].split(",")[0] == BRIDGE
    assert rec["tftp"] == f"{SUBNET}.7,{SUBNET}.8"
    assert rec["server"] == BRIDGE and rec["domain"] == "site.test"
    assert rec["tftp_name"] == "tftp.site.test"
    assert int(rec["status"], 16) & (1 << 16) == 0
    assert store(sb, 1, 4) == 1
    assert store(sb, 3, 16) == word(f"{SUBNET}.7")
    assert store(sb, 3, 20) == word(f"{SUBNET}.8")
    assert sb.run(["/usr/local/bin/moskprobe", "wlan-state"], check=True).stdout.split() == \
        ["wlanState=4", "network=1"]
    assert f"inet {lease['ip']}/24" in addresses(sb)
    assert f"default via {BRIDGE} dev tiwlan0" in sb.run("ip route", check=True).stdout
    resolv = (sb.state / "etc" / "resolv.conf").read_text()
    assert f"nameserver {BRIDGE}" in resolv and "search site.test" in resolv

    sb.run(["/usr/local/bin/airlinkctl", "down"], check=True)
    down = sb.wait_journal("request", timeout=15, after=up, name="networkdown", ifname="tiwlan0")
    wait_until(lambda: not net.dhcp.leases(), 10, "dnsmasq to drop the released lease")
    assert "DHCPRELEASE" in net.dhcp.log()
    rec = record(sb)
    assert rec["ip"] == "0.0.0.0" and rec["gw"] == "0.0.0.0" and rec["tftp"] == "0.0.0.0,0.0.0.0"
    assert store(sb, 1, 4) == 0 and store(sb, 3, 16) == 0 and store(sb, 3, 20) == 0
    assert "inet " not in addresses(sb)
    assert sb.run(["/usr/local/bin/moskprobe", "wlan-state"], check=True).stdout.split() == \
        ["wlanState=-1", "network=0"]

    sb.run(["/usr/local/bin/airlinkctl", "up"], check=True)
    sb.wait_journal("request", timeout=30, after=down, name="networkup", ifname="tiwlan0")
    assert record(sb)["ip"] == lease["ip"]
    assert wait_until(lambda: net.dhcp.leases(), 10, "the new lease")[0]["ip"] == lease["ip"]

    cap.terminate()
    cap.wait(timeout=10)
    packets = dhcp_packets(pcap)
    requests = [opts for kind, opts in packets if kind == 3]
    assert requests, packets
    assert all({66, 150} <= opts for opts in requests), requests
    assert any(kind == 7 for kind, _ in packets), "no DHCPRELEASE on the wire"


def test_a_static_profile_gets_its_addresses_without_dhcp(make_sandbox, make_net, tmp_path):
    """A selected profile with static addressing is applied by netd as a lease would be, and no
    DHCP packet goes out; its alternate TFTP servers are in the record."""
    net = make_net(addr=f"{BRIDGE}/24", dhcp=DHCP)
    pcap = tmp_path / "dhcp.pcap"
    cap = net.capture(pcap, "udp port 67 or udp port 68")
    sb = make_sandbox(START_LIST[:2], net=net)
    sb.run(["/usr/local/bin/moskprobe", "select-profile", "0"], check=True)
    sb.run(["/usr/local/bin/moskprobe", "netprofile-set", "0", "1", "1", f"{SUBNET}.33", "255.255.255.0",
            BRIDGE, f"{SUBNET}.53", f"{SUBNET}.21", f"{SUBNET}.22"], check=True)
    sb.spawn(["/sbin/netd"])
    sb.wait_journal("request", timeout=15, name="networkup", ifname="tiwlan0")
    rec = record(sb)
    assert rec["ip"] == f"{SUBNET}.33" and rec["gw"] == BRIDGE
    assert rec["dns"].split(",")[0] == f"{SUBNET}.53"
    assert rec["alt"] == f"{SUBNET}.21,{SUBNET}.22"
    assert store(sb, 1, 4) == 1
    assert f"inet {SUBNET}.33/24" in addresses(sb)
    assert f"nameserver {SUBNET}.53" in (sb.state / "etc" / "resolv.conf").read_text()
    time.sleep(2)   # a client started by mistake would have sent its discover by now
    cap.terminate()
    cap.wait(timeout=10)
    assert dhcp_packets(pcap) == []
    assert net.dhcp.leases() == []


def test_the_script_in_provfetchs_form_changes_only_the_interface(make_sandbox, make_net):
    """Re-run as provfetch runs it (DECONFIGURE, then BOUND with addresses and no DNS servers),
    the script removes the address and puts it back; the record, the store, resolv.conf and
    init's journal stay as they were."""
    net = make_net(addr=f"{BRIDGE}/24", dhcp=DHCP)
    sb = make_sandbox(START_LIST, net=net)
    sb.wait_journal("request", timeout=30, name="networkup", ifname="tiwlan0")
    before = record(sb)
    resolv = (sb.state / "etc" / "resolv.conf").read_text()
    last = sb.journal()[-1]
    path = ".:/usr/ucb:/usr/bin:/usr/sbin:/bin:/sbin"

    r = sb.run(["/sbin/dhcpClient-script"],
               env={"PATH": path, "interface": "tiwlan0", "reason": "DECONFIGURE"})
    assert r.returncode == 0, r.stderr
    assert "inet " not in addresses(sb)
    r = sb.run(["/sbin/dhcpClient-script"],
               env={"PATH": path, "interface": "tiwlan0", "reason": "BOUND",
                    "new_ip_address": before["ip"], "new_subnet_mask": before["mask"],
                    "new_domain_name": before["domain"], "new_routers": before["gw"]})
    assert r.returncode == 0, r.stderr
    assert f"inet {before['ip']}/24" in addresses(sb)
    assert f"default via {BRIDGE} dev tiwlan0" in sb.run("ip route", check=True).stdout

    assert record(sb) == before
    assert store(sb, 1, 4) == 1 and store(sb, 3, 16) == word(f"{SUBNET}.7")
    assert (sb.state / "etc" / "resolv.conf").read_text() == resolv
    assert sb.find("request", after=last) == []


def test_bad_environments_are_refused_and_leave_the_record_as_it_was(make_sandbox, make_net):
    """A lease without an address, the other form's names, an unknown reason or action exit 1
    with the reason logged, and the record is unchanged."""
    net = make_net(addr=f"{BRIDGE}/24", dhcp=DHCP)
    sb = make_sandbox(START_LIST, net=net)
    sb.wait_journal("request", timeout=30, name="networkup", ifname="tiwlan0")
    before = record(sb)
    cases = [
        (["bound"], {"interface": "tiwlan0", "reason": "BOUND", "new_ip_address": "10.97.0.9"}),
        (["renew"], {"interface": "tiwlan0", "ip": "10.97.0.300"}),
        ([], {"interface": "tiwlan0", "ip": "10.97.0.9"}),
        ([], {"interface": "tiwlan0", "reason": "REBOOT"}),
        (["explode"], {"interface": "tiwlan0"}),
        (["bound"], {"interface": "../tiwlan0", "ip": "10.97.0.9"}),
    ]
    for args, env in cases:
        r = sb.run(["/sbin/dhcpClient-script", *args], env=env)
        assert r.returncode == 1, (args, env)
    assert record(sb) == before
    assert f"inet {before['ip']}/24" in addresses(sb)
    log = sb.log()
    for text in ("the lease has no address (ip)", "ip is not a usable address", "no reason",
                 "unknown reason REBOOT", "unknown action explode", "no usable interface name"):
        assert text in log, text


def test_a_server_that_stops_answering_leaves_the_record_clear_until_it_is_back(
        make_sandbox, make_net):
    """With the DHCP server gone, a new client gets no lease: the record and the store stay
    cleared and netd keeps trying; once the server is back the handset leases again."""
    net = make_net(addr=f"{BRIDGE}/24", dhcp=DHCP)
    sb = make_sandbox(START_LIST, net=net)
    up = sb.wait_journal("request", timeout=30, name="networkup", ifname="tiwlan0")
    net.dhcp.stop()
    sb.run(["/usr/local/bin/airlinkctl", "down"], check=True)
    down = sb.wait_journal("request", timeout=15, after=up, name="networkdown", ifname="tiwlan0")
    sb.run(["/usr/local/bin/airlinkctl", "up"], check=True)
    sb.wait_log(r"dhcpClient-script\[\d+\]: leasefail on tiwlan0", timeout=30)
    rec = record(sb)
    assert rec["ip"] == "0.0.0.0" and rec["tftp"] == "0.0.0.0,0.0.0.0" and rec["domain"] == ""
    assert store(sb, 1, 4) == 0
    assert "inet " not in addresses(sb)
    assert "name=netd" in sb.run(["/usr/local/bin/airlinkctl", "list"], check=True).stdout

    net.start_dhcp(**DHCP)
    sb.wait_journal("request", timeout=30, after=down, name="networkup", ifname="tiwlan0")
    assert record(sb)["tftp"] == f"{SUBNET}.7,{SUBNET}.8"
    assert store(sb, 1, 4) == 1
