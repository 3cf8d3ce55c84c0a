"""The simulator as a peer on a test network, serving a handset sandbox: the
handset side is the codec peer, run inside the sandbox."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import tshark  # noqa: E402
from sccp_server.remote import RemoteSimulator  # noqa: E402

# Inside the sandbox the build tree may be out of sight (its /tmp is its own):
# the peer runs from the test stage.
PEER = "/usr/local/bin/sccp_codec_peer"


def test_simulator_on_the_test_network_serves_a_sandbox_on_port_2000(make_net, make_sandbox,
                                                                     tmp_path):
    net = make_net(addr="10.77.0.1/24")
    sb = make_sandbox(["wait /usr/local/bin/testd"], net=net, addr="10.77.0.2/24")
    pcap = tmp_path / "cm.pcap"
    with RemoteSimulator(["active=10.77.0.1:2000", "standby=10.77.0.1:2001"], pcap=pcap,
                         prefix=["ip", "netns", "exec", net.netns],
                         settings={"answers": False}) as sim:
        cm = sim["active"]
        assert cm.port == 2000
        peer = sb.spawn([PEER, "10.77.0.1", "2000"])
        reg = cm.expect("Register", timeout=20)
        assert reg["device_name"] == "QDN00A0C9123456"
        cm.expect("Unregister", timeout=20)
        cm.call_state(4, line=1, call_ref=99)
        cm.send_reset(1)
        cm.connection().close()
        out, err = peer.communicate(timeout=30)
        assert peer.returncode == 0, err
        assert sim["standby"].received() == []
    lines = out.splitlines()
    assert len(lines) == 2 and '"state": 4' in lines[0] and '"value": 1' in lines[1]
    pdus = tshark.decode(str(pcap))          # port 2000: tshark needs no decode-as
    reg_pdu = next(p for p in pdus if p.message_name == "RegisterReq")
    assert (reg_pdu.src, reg_pdu.dst, reg_pdu.dport) == ("10.77.0.2", "10.77.0.1", 2000)
    assert [p.message_name for p in pdus if p.sport == 2000] == ["CallState", "Reset"]
