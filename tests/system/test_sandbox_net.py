"""Test networks: sandboxes and peers on one bridge."""

SERVER = """
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.77.0.2", 5000))
s.listen(1)
print("listening", flush=True)
c, addr = s.accept()
c.sendall(b"hello " + addr[0].encode())
c.close()
"""

CLIENT = """
import socket, sys
c = socket.create_connection((sys.argv[1], 5000), timeout=10)
print(c.recv(100).decode())
"""


def test_two_sandboxes_reach_each_other_over_tiwlan0(make_sandbox, make_net):
    net = make_net(addr="10.77.0.1/24")
    a = make_sandbox(["wait /usr/local/bin/testd"], name="a", net=net, addr="10.77.0.2/24", hostname="a")
    b = make_sandbox(["wait /usr/local/bin/testd"], name="b", net=net, addr="10.77.0.3/24", hostname="b")
    assert "10.77.0.2/24" in a.run("ip -o addr show tiwlan0", check=True).stdout

    server = a.spawn(["/usr/bin/python3", "-c", SERVER])
    assert server.stdout.readline().strip() == "listening"
    r = b.run(["/usr/bin/python3", "-c", CLIENT, "10.77.0.2"], check=True, timeout=20)
    assert r.stdout.strip() == "hello 10.77.0.3"
    server.wait(timeout=10)

    # A peer in the network's own namespace reaches a handset too.
    server = a.spawn(["/usr/bin/python3", "-c", SERVER])
    assert server.stdout.readline().strip() == "listening"
    r = net.run(["/usr/bin/python3", "-c", CLIENT, "10.77.0.2"], timeout=20)
    assert r.stdout.strip() == "hello 10.77.0.1", r.stderr


def test_the_host_network_is_out_of_reach(make_sandbox, make_net):
    net = make_net()
    sb = make_sandbox(["wait /usr/local/bin/testd"], net=net, addr="10.77.0.2/24")
    links = sb.run("ip -o link | awk '{print $2}'", check=True).stdout.split()
    assert [n.split("@")[0].rstrip(":") for n in links] == ["lo", "tiwlan0"]
    r = sb.run("ip route", check=True)
    assert "default" not in r.stdout


def test_the_test_networks_dhcp_server_leases_from_its_pool_to_a_sandbox(make_sandbox, make_net):
    """dnsmasq on the bridge answers a DHCP client in a sandbox from the pool it was given, and
    two networks with the same addresses never see each other's server."""
    nets = [make_net(addr="10.78.0.1/24", dhcp={"pool": ("10.78.0.50", "10.78.0.50")}),
            make_net(addr="10.78.0.1/24", dhcp={"pool": ("10.78.0.60", "10.78.0.60")})]
    for net, want in zip(nets, ("10.78.0.50", "10.78.0.60")):
        sb = make_sandbox(["wait /usr/local/bin/testd"], name=f"h{want[-2:]}", net=net)
        mac = sb.run("cat /sys/class/net/tiwlan0/address", check=True).stdout.strip()
        r = sb.run(["/sbin/udhcpc", "-f", "-q", "-n", "-B", "-i", "tiwlan0", "-s", "/bin/true",
                    "-t", "5", "-T", "1"], timeout=30)
        assert r.returncode == 0, r.stderr
        assert f"lease of {want} obtained" in r.stderr
        assert net.dhcp.leases() and net.dhcp.leases()[0]["ip"] == want
        assert net.dhcp.leases()[0]["mac"] == mac
