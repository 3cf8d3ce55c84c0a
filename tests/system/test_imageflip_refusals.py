"""Loads that /sbin/imageflip must refuse, served by in.tftpd to one handset:
each gives its code, its line and its prompt, and leaves the history, the
installed files and both partitions as they were, with nothing downloaded
left and no restart asked for. Loads refused by their description or their
name are refused before any archive is requested."""

import json
import os

import pytest

from tftp_site import stop_capture, tftp_packets
from test_imageflip_update import ENTRIES, KEYS, handset, imageflip, loadbuild, sign

RETIRED = {"key": str(KEYS / "common-retired.pem"),
           "seal": str(KEYS / "common-retired.signer"), "filename": "core.sbn"}
VSFIX = [["SW_CAP", "VSFIX"]]

# id, what the load differs in, exit code, the line, the prompt (None: none), the
# archive is requested.
CASES = [
    ("flipped", {"flip": True}, -3, "TFTP RF-FLIPPED/core.sbn authentication fail\n", 7994, True),
    ("truncated", {"truncate": True}, -3, "TFTP RF-TRUNCATED/core.sbn authentication fail\n", 7994,
     True),
    ("signer", {"signer": RETIRED}, -3, "TFTP RF-SIGNER/core.sbn authentication fail\n", 7994,
     True),
    ("older", {"archive_id": "CORE-1"}, -1, "load_ID doesn't match: CORE-2, CORE-1\n", 7997, True),
    ("dotdot", {"listed": "../core.sbn"}, -1, "Refused archive name ../core.sbn\n", 7997, False),
    ("entry", {"entries": [{"type": 8, "name": "/usr/share/../../../x", "text": "x\n"}]}, -1,
     "core.sbn: entry 0: refused name\n", 7997, True),
    ("hwrev", {"directives": VSFIX + [["HW_REV", "9000-9001"]]}, -4, "HW_REV check fail\n", 7997,
     False),
    ("sn", {"directives": VSFIX + [["SN", "ZZ0000000000"]]}, -7, "Serial number check fail\n",
     7997, False),
    ("vsfix", {"directives": []}, -9, "VSFIX not supported by the target load\n", 7997, False),
]


def build_case(root, name, flip=False, truncate=False, signer=None, archive_id="CORE-2",
               listed="core.sbn", entries=ENTRIES, directives=VSFIX):
    d = root / name
    d.mkdir(mode=0o755)
    os.chmod(d, 0o755)
    core = d / "core.sbn"
    loadbuild(json.dumps({"out": str(core), "load_id": archive_id, "entries": entries,
                          "sign": signer or sign("core.sbn")}))
    size = core.stat().st_size
    data = bytearray(core.read_bytes())
    if flip:
        data[-100] ^= 0x01
    if truncate:
        data = data[:len(data) // 2]
    core.write_bytes(bytes(data))
    loadbuild(json.dumps({"out": str(d / f"{name}.LOADS"), "sign": sign(f"{name}.LOADS"),
                          "description": {"directives": directives,
                                          "archives": [[listed, size, "CORE-2"]]}}))
    for p in d.iterdir():
        os.chmod(p, 0o644)


def test_refused_loads_change_nothing(make_sandbox, make_net, tmp_path):
    """Every refused load gives its code, line and prompt, requests what the table says and
    no more, and leaves history, files and partitions byte-equal; a revoked target is
    refused before any request."""
    site = handset(make_sandbox, make_net, tmp_path)
    sb = site.sb
    root = site.root()
    for case, change, *_ in CASES:
        build_case(root, f"RF-{case.upper()}", **change)
    site.in_tftpd(root)
    parts = {n: (sb.state / "mtd" / str(n)).read_bytes() for n in (4, 5)}
    before = sb.run("ls -lR /etc /usr/share /bin 2>&1 | md5sum", check=True).stdout
    pcap, cap = site.capture()
    expected_rrqs = []
    failures = []
    runs = [(f"RF-{c.upper()}", code, line, prompt, arch) for c, _, code, line, prompt, arch in CASES]
    runs.append(("ZRMoskG-1.0.1", -1, "Revoked Load: ZRMOSKG-1.0.1.LOADS\n", None, None))
    for load, code, line, prompt, archive in runs:
        rc, out = imageflip(sb, "-t", site.server, "-l", load)
        if archive is not None:
            expected_rrqs.append(f"{load}/{load}.LOADS")
        if archive:
            expected_rrqs.append(f"{load}/core.sbn")
        ok = rc == 256 + code and line in out
        ok = ok and (prompt is None or f"phrase {prompt} " in out)
        ok = ok and (prompt is not None or "phrase 79" not in out)
        left = sb.run("find /var/fwdnld /var/upgtmp /fwdnld -mindepth 1 2>/dev/null").stdout
        if not ok or left:
            failures.append((load, rc, left, out))
    stop_capture(cap)
    assert not failures, failures
    rrqs = [p["file"] for p in tftp_packets(pcap) if p["opcode"] == 1]
    assert rrqs == expected_rrqs
    assert sb.run(["test", "-e", "/etc/loads.hist"]).returncode != 0
    assert sb.run("ls -lR /etc /usr/share /bin 2>&1 | md5sum", check=True).stdout == before
    for n, data in parts.items():
        assert (sb.state / "mtd" / str(n)).read_bytes() == data, n
    assert not sb.find("request", name="shutdown")
    assert not sb.find("request", name="reset")
