"""dialcore's call-server connections in a sandbox with the call-server simulator
on the test network: without vaultd no trust-list lookup succeeds, so the
configured server is never tried; in authenticated mode without a TLS proxy no
plain connection is made and each secure attempt's failure is logged."""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

from sccp_server.remote import RemoteSimulator  # noqa: E402
from handset import wait_until  # noqa: E402

START_LIST = [
    "wait /sbin/airlinkd -r",
    "wait /sbin/prefsd",
    "wait /sbin/relayd",
    "wait /sbin/gui -r",
]


def count(sb, pattern):
    return len(re.findall(pattern, sb.log()))


def boot(make_net, make_sandbox, subnet):
    net = make_net(addr=f"{subnet}.1/24")
    sb = make_sandbox(START_LIST, net=net, addr=f"{subnet}.2/24")
    sb.run(["/usr/local/bin/relaydprobe", "trace", "4", "7"], check=True)  # dialcore's slot: debug
    sb.run(["/usr/local/bin/dialcoreprobe", "set-server", "0", f"{subnet}.1", "2000"], check=True)
    return net, sb


def test_a_server_without_a_trust_list_answer_is_never_tried(make_net, make_sandbox, tmp_path):
    net, sb = boot(make_net, make_sandbox, "10.78.0")
    with RemoteSimulator(["active=10.78.0.1:2000"], pcap=tmp_path / "cm.pcap",
                         prefix=["ip", "netns", "exec", net.netns]) as sim:
        sb.spawn(["/sbin/dialcore"])
        sb.wait_log(r"SCCP: secReq_LookupSrvr failed\.\.\.or Server not authorized"
                    r"\(10\.78\.0\.1:HVM\)", timeout=20)
        sb.wait_log(r"SCCP: No TCP Connection tc:\d+ <-1:-1:-1>", timeout=20)
        sim["active"].expect_none("Register", 2)
        assert sim["active"].received() == []
    # One lookup per cycle: a refused server gets no second attempt in the same call.
    assert count(sb, r"Server not authorized\(10\.78\.0\.1:HVM\)") == \
        count(sb, r"SCCP: No TCP Connection")


def test_authenticated_mode_without_tls_proxy_makes_no_plain_connection(make_net, make_sandbox,
                                                                           tmp_path):
    net = make_net(addr="10.79.0.1/24")
    sb = make_sandbox(START_LIST + ["wait /sbin/vaultd"], net=net, addr="10.79.0.2/24")
    sb.run(["/usr/local/bin/relaydprobe", "trace", "4", "7"], check=True)
    sb.run(["/usr/local/bin/dialcoreprobe", "set-server", "0", "10.79.0.1", "2000"], check=True)
    sb.run(["/usr/local/bin/dialcoreprobe", "set-security", "2"], check=True)   # authenticated
    with RemoteSimulator(["active=10.79.0.1:2000", "tls=10.79.0.1:2443"],
                         pcap=tmp_path / "cm.pcap",
                         prefix=["ip", "netns", "exec", net.netns]) as sim:
        sb.spawn(["/sbin/dialcore"])
        sb.wait_log(r"SCCP: security setting  security mode=1,srstIsSecure=0", timeout=20)
        # Two rounds: each ends without a connection and tries the secure path again.
        wait_until(lambda: count(sb, r"SCCP: No TCP Connection") >= 2, 60, "two rounds")
        assert sim["active"].received() == [] and sim["tls"].received() == []
    rounds = count(sb, r"SCCP: No TCP Connection")
    # Both secure attempts of each round fail at the TLS connect, logged with the last error.
    assert count(sb, r"SCCP: Trying to open SSL connection with Server a4f0001\(2000\) type=2") >= 2 * rounds - 2
    assert count(sb, r"SCCP: secure SCCP connect failed!!") >= 2 * rounds - 2
    assert count(sb, r"SCCP: errDesc : <") >= 2 * rounds - 2
    assert count(sb, r"SCCP: SK_GetTcpConnection: Connect error") == 0
