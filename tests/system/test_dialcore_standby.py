"""dialcore keeps a second configured server as its standby: the reconnect loop
connects it after the registration, and it gets keep-alives at the secondary
interval of the register acknowledge without being registered with."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

from sccp_server.remote import RemoteSimulator  # noqa: E402

from callsite import START_LIST  # noqa: E402


def test_second_server_becomes_the_standby_with_its_own_keepalives(make_net, make_sandbox,
                                                                   tmp_path):
    net = make_net(addr="10.85.0.1/24")
    sb = make_sandbox(START_LIST, net=net, addr="10.85.0.2/24")
    sb.run(["/usr/local/bin/relaydprobe", "trace", "4", "6"], check=True)
    sb.run(["/usr/local/bin/dialcoreprobe", "set-server", "0", "10.85.0.1", "2000"], check=True)
    sb.run(["/usr/local/bin/dialcoreprobe", "set-server", "1", "10.85.0.1", "2001"], check=True)
    with RemoteSimulator(["active=10.85.0.1:2000", "standby=10.85.0.1:2001"],
                         pcap=tmp_path / "cm.pcap", prefix=["ip", "netns", "exec", net.netns],
                         settings={"keepalive": 2, "secondary_keepalive": 2}) as sim:
        sb.spawn(["/sbin/dialcore"])
        sim["active"].expect("Register", timeout=30)
        sim["standby"].wait_connection(timeout=30)
        a = sim["standby"].expect("KeepAlive", timeout=15)
        b = sim["standby"].expect("KeepAlive", timeout=15)
        assert 1.5 <= b.time - a.time <= 3.5
        assert sim["standby"].received("Register") == []
    sb.wait_log(r"SCCP: conn standby:1")
