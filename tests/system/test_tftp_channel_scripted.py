"""The TFTP daemon against a server that misbehaves on purpose (tests/fixtures/tftp_server):
ERROR packets, a stray port, a block sent twice, blocks too long and too short, block numbers
rolling over and a server falling silent mid-file, each seen from the caller's status and the
file at its local path."""

from tftp_site import Site, stop_capture, tftp_packets


def content(n, seed=3):
    return bytes((i * 29 + seed + i // 512) & 0xFF for i in range(n))


def test_error_codes_0_to_7_give_statuses_1_to_8(make_sandbox, make_net, tmp_path):
    """An ERROR of code c in place of the file gives the caller c + 1, and the path keeps its
    earlier file."""
    site = Site(make_sandbox, make_net, tmp_path, "10.151.0")
    rules = {f"e{c}.xml": f"error:{c}:code {c}" for c in range(8)}
    site.scripted(site.root(files={f"e{c}.xml": b"never sent" for c in range(8)}),
                  rules=rules)
    site.sb.run("printf earlier > /etc/e.xml", check=True)
    for c in range(8):
        assert site.get(f"e{c}.xml", "/etc/e.xml") == (0, c + 1), c
    assert site.etc("e.xml") == b"earlier"
    log = site.sb.log()
    assert "downloading e1.xml failed: File not found[2]" in log
    assert "downloading e7.xml failed: No such user[8]" in log


def test_misbehaving_servers_give_their_statuses(make_sandbox, make_net, tmp_path):
    """A stray port gets ERROR 5 while the transfer goes on; a block sent twice is written
    once; a 517-byte block gives 16 and a 3-byte packet 14 (the server gets ERROR 4); a server
    silent after block 3 gives 11 and the earlier file stays byte-equal."""
    site = Site(make_sandbox, make_net, tmp_path, "10.152.0")
    data = content(5000)
    names = ["stray.bin", "dup.bin", "long.bin", "short.bin", "silent.bin"]
    events = site.scripted(site.root(files={n: data for n in names}),
                           rules={"stray.bin": "stray:3", "dup.bin": "duplicate:2",
                                  "long.bin": "long:3", "short.bin": "short:2",
                                  "silent.bin": "silent-after:3"})
    earlier = content(777, 9)
    (site.sb.state / "etc" / "keep.bin").write_bytes(earlier)
    pcap, cap = site.capture()
    assert site.get("stray.bin", "/etc/stray.bin") == (0, 0)
    assert site.etc("stray.bin") == data
    [answer] = events.find("stray-answer")
    assert (answer["opcode"], answer["code"]) == (5, 5)

    assert site.get("dup.bin", "/etc/dup.bin") == (0, 0)
    assert site.etc("dup.bin") == data
    assert events.find("duplicate-sent", block=2)

    for name, status, block in (("long.bin", 16, 3), ("short.bin", 14, 2)):
        assert site.get(name, "/etc/keep.bin") == (0, status), name
        [err] = events.find("client-error", name=name)
        assert (err["code"], err["block"]) == (4, block)

    assert site.get("silent.bin", "/etc/keep.bin") == (0, 11)
    assert site.etc("keep.bin") == earlier
    stop_capture(cap)
    pkts = tftp_packets(pcap)
    # The duplicate's block 2 was acknowledged twice, every other block once.
    rrq = next(p for p in pkts if p["opcode"] == 1 and p["file"] == "dup.bin")
    acks = [p["block"] for p in pkts if p["opcode"] == 4 and p["sport"] == rrq["sport"]]
    assert acks == [1, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10]
    # Silent after 3: the acknowledgement of block 3, then its three resends.
    rrq = next(p for p in pkts if p["opcode"] == 1 and p["file"] == "silent.bin")
    acks = [p["block"] for p in pkts if p["opcode"] == 4 and p["sport"] == rrq["sport"]]
    assert acks == [1, 2, 3, 3, 3, 3]


def test_block_numbers_roll_over_after_65535(make_sandbox, make_net, tmp_path):
    """A file of 65,538 blocks (past block 65535 the numbers start again at 0) arrives whole."""
    site = Site(make_sandbox, make_net, tmp_path, "10.153.0",
                tftpd="wait /sbin/tftpd -t 1000 -n 3 -m 67108864")
    data = content(512 * 65537 + 100)
    events = site.scripted(site.root(files={"huge.bin": data}))
    assert site.get("huge.bin", "/etc/huge.bin", timeout=300) == (0, 0)
    assert site.etc("huge.bin") == data
    acks = [e["block"] for e in events.find("ack", name="huge.bin")]
    assert len(acks) == 65538
    assert acks[65533:65538] == [65534, 65535, 0, 1, 2]
