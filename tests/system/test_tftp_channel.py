"""The TFTP channel in a device sandbox on a test network: the probe calls GetFileUsingTFTP
(and getdhcpinfo) inside the handset, the local TFTP daemon reads from Debian's in.tftpd (or
from the scripted server where a peer must misbehave), and tshark decodes what went over the
wire."""

import os
import re
import time

from tftp_site import Site, stop_capture, tftp_packets
from handset import wait_until


def content(n, seed=1):
    return bytes((i * 131 + seed + i // 512) & 0xFF for i in range(n))


FILES = {
    "empty.bin": b"",
    "b511.bin": content(511),
    "b512.bin": content(512),
    "b513.bin": content(513),
    "mega.bin": content(1 << 20),
    "French_France/Mosk-dictionary.xml": b"<dictionary>" + content(3000) + b"</dictionary>",
}


def test_files_arrive_byte_equal_and_tshark_reads_each_request_block_and_ack(
        make_sandbox, make_net, tmp_path):
    """Files of 0, 511, 512, 513 bytes and 1 MB, and one from a sub-folder, arrive byte-equal
    at their local paths; tshark sees each read request (name, octet mode, no options) and
    every block and acknowledgement in lock step."""
    site = Site(make_sandbox, make_net, tmp_path, "10.141.0")
    site.in_tftpd(site.root(files=FILES))
    pcap, cap = site.capture()
    for i, (name, data) in enumerate(FILES.items()):
        assert site.get(name, f"/etc/dl{i}.bin") == (0, 0), name
        assert site.etc(f"dl{i}.bin") == data, name
        assert (site.sb.state / "etc" / f"dl{i}.bin").stat().st_mode & 0o777 == 0o644
    stop_capture(cap)
    pkts = tftp_packets(pcap)
    rrqs = [p for p in pkts if p["opcode"] == 1]
    assert [p["file"] for p in rrqs] == list(FILES)
    assert all(p["mode"] == "octet" and p["dst"] == site.server and p["dport"] == 69
               for p in rrqs)
    # Per transfer (the handset's port): DATA 1..n from the server, each acknowledged once.
    for rrq, (name, data) in zip(rrqs, FILES.items()):
        port = rrq["sport"]
        blocks = [p["block"] for p in pkts if p["opcode"] == 3 and p["dport"] == port]
        acks = [p["block"] for p in pkts if p["opcode"] == 4 and p["sport"] == port]
        n = len(data) // 512 + 1
        assert blocks == [b & 0xFFFF for b in range(1, n + 1)], name
        assert acks == blocks, name
    # A fresh socket for every transfer.
    assert len({p["sport"] for p in rrqs}) == len(rrqs)
    # Nothing but TFTP in octet mode: no option acknowledgements, no errors.
    assert not [p for p in pkts if p["opcode"] in (5, 6)]


def test_a_missing_file_gives_2_its_log_line_and_nothing_at_the_path(make_sandbox, make_net,
                                                                    tmp_path):
    """A missing file gives status 2, the caller's "downloading ... failed: File not
    found[2]" line, and nothing at the local path."""
    site = Site(make_sandbox, make_net, tmp_path, "10.142.0")
    site.in_tftpd(site.root(files={"here.xml": b"x"}))
    assert site.get("missing.xml", "/etc/missing.xml") == (0, 2)
    site.sb.wait_log(r"tftpprobe\[\d+\]: downloading missing.xml failed: File not found\[2\]")
    assert site.etc("missing.xml") is None
    assert site.sb.run("ls -A /var/tmp | grep tftpd-").stdout == ""


def test_a_silent_peer_gives_11_after_the_retries_and_dotdot_sends_nothing(make_sandbox, make_net,
                                                                          tmp_path):
    """A server that never answers gives 11 after the request and its three resends, a second
    apart; a "../" remote name gives 3 with no packet on the wire; an earlier file stays."""
    site = Site(make_sandbox, make_net, tmp_path, "10.143.0")
    events = site.scripted(site.root(files={"cfg.xml": b"new"}), script="never")
    site.sb.run("printf old > /etc/cfg.xml", check=True)
    pcap, cap = site.capture()
    t0 = time.monotonic()
    assert site.get("cfg.xml", "/etc/cfg.xml") == (0, 11)
    took = time.monotonic() - t0
    assert site.get("../cfg.xml", "/etc/cfg.xml") == (0, 3)
    assert site.get("a/../../cfg.xml", "/etc/cfg.xml") == (0, 3)
    time.sleep(0.5)
    stop_capture(cap)
    assert site.etc("cfg.xml") == b"old"
    rrqs = [p for p in tftp_packets(pcap) if p["opcode"] == 1]
    assert [p["file"] for p in rrqs] == ["cfg.xml"] * 4
    assert len(events.find("rrq")) == 4
    assert 3.9 <= took < 15, took
    assert [p["sport"] for p in rrqs] == [rrqs[0]["sport"]] * 4


def test_the_status_records_server_wins_over_the_dhcp_pair(make_sandbox, make_net, tmp_path):
    """With a TFTP server in the status record the daemon reads from it, not from the lease's
    option-150 server."""
    site = Site(make_sandbox, make_net, tmp_path, "10.144.0")
    other = "10.144.0.5"
    site.net.run(["ip", "addr", "add", f"{other}/24", "dev", "br0"], check=True)
    site.in_tftpd(site.root("dhcp-root", {"f.xml": b"from the lease's server"}))
    site.in_tftpd(site.root("load-root", {"f.xml": b"from the status record's server"}), other)
    assert site.get("f.xml", "/etc/f.xml") == (0, 0)
    assert site.etc("f.xml") == b"from the lease's server"
    site.sb.run(["/usr/local/bin/tftpprobe", "load-server", other], check=True)
    pcap, cap = site.capture()
    assert site.get("f.xml", "/etc/f.xml") == (0, 0)
    stop_capture(cap)
    assert site.etc("f.xml") == b"from the status record's server"
    assert [p["dst"] for p in tftp_packets(pcap) if p["opcode"] == 1] == [other]


def test_wait_0_returns_at_once_and_the_file_still_arrives(make_sandbox, make_net, tmp_path):
    """A caller that does not wait gets result 0 and no status at once; the file arrives."""
    site = Site(make_sandbox, make_net, tmp_path, "10.145.0")
    data = content(200_000, 7)
    site.in_tftpd(site.root(files={"big.bin": data}))
    assert site.get("big.bin", "/etc/big.bin", wait=0) == (0, -1)
    wait_until(lambda: site.etc("big.bin") == data, 20, "the file to arrive")


def test_sigterm_answers_a_waiting_caller_and_the_caller_sees_the_daemon_exit(
        make_sandbox, make_net, tmp_path):
    """SIGTERM of the daemon while a caller waits: the caller gets -1 without a status and
    logs that tftpd exited; the daemon logs that it answered one caller."""
    site = Site(make_sandbox, make_net, tmp_path, "10.146.0")
    events = site.scripted(site.root(files={"slow.xml": b"x"}), script="never")
    probe = site.sb.spawn(["/usr/local/bin/tftpprobe", "get", "slow.xml", "/etc/slow.xml"])
    events.wait("rrq", name="slow.xml")
    pid = site.sb.find("start", prog="/sbin/tftpd")[-1]["pid"]
    site.sb.run(["kill", "-TERM", pid], check=True)
    out, _ = probe.communicate(timeout=20)
    assert "result=-1 status=-1" in out
    site.sb.wait_log(r"tftpprobe\[\d+\]: GetFileUsingTFTPWithPriority\(\): tftpd exited, "
                     r"closing the channel")
    site.sb.wait_log(r"tftpd\[\d+\]: tftpd exited: 1 waiting callers answered")
    site.sb.wait_journal("exit", prog="/sbin/tftpd", code="0")
    assert site.etc("slow.xml") is None


def test_a_signed_kind_without_a_trust_list_reads_the_plain_name_and_answers_20(
        make_sandbox, make_net, tmp_path):
    """Kind 1 with vaultd and no trust list: vaultd calls the server NONSECURE, the daemon reads
    the plain name (no ".sgn" request on the wire) and answers 20 with the file in place."""
    site = Site(make_sandbox, make_net, tmp_path, "10.147.0", extra=["wait /sbin/vaultd"])
    site.in_tftpd(site.root(files={"Ringlist.xml": b"<ringlist/>"}))
    pcap, cap = site.capture()
    assert site.get("Ringlist.xml", "/etc/Ringlist.xml", kind=1) == (0, 20)
    stop_capture(cap)
    assert site.etc("Ringlist.xml") == b"<ringlist/>"
    assert [p["file"] for p in tftp_packets(pcap) if p["opcode"] == 1] == ["Ringlist.xml"]


def test_the_lease_query_returns_the_leased_address(make_sandbox, make_net, tmp_path):
    """getdhcpinfo gets the network record from netd: the address dnsmasq leased."""
    site = Site(make_sandbox, make_net, tmp_path, "10.148.0")
    leased = [x["ip"] for x in site.net.dhcp.leases()]
    assert site.address in leased, (site.address, leased)
