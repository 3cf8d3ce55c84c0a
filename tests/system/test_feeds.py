"""The external CGI entries in a device sandbox: pagehost behind vaultd's TLS listener, curl as
the management tool and the administrator, xmllint checking every feed, cfgclient reading the
stored trace slot and the manufacturing record, moskprobe the handset's clock."""

import datetime
import os
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

from handset import wait_until  # noqa: E402
from test_pagehost import PRODUCT_CONF, TITLE, default_password  # noqa: E402
from test_settings import clock, dump  # noqa: E402
from test_site import HANDSET, boot  # noqa: E402

STREAM_ELEMENTS = [
    "Domain", "RemoteAddr", "LocalAddr", "SenderJoins", "ReceiverJoins", "Byes", "StartTime",
    "RowStatus", "Name", "SenderPackets", "SenderOctets", "SenderTool", "SenderReports",
    "SenderReportTime", "SenderStartTime", "RcvrLostPackets", "RcvrJitter", "ReceiverTool",
    "RcvrReports", "RcvrReportTime", "RcvrPackets", "RcvrOctets", "RcvrStartTime", "MOSLQK",
    "AvgMOSLQK", "MinMOSLQK", "MaxMOSLQK", "MOSLQKVersion", "CmltveConcealRatio",
    "IntervalConcealRatio", "MaxConcealRatio", "ConcealSecs", "SeverelyConcealSecs"]
DEVICE_ELEMENTS = [
    "MACAddress", "HostName", "phoneDN", "appLoadID", "bootLoadID", "versionID",
    "hardwareRevision", "serialNumber", "modelNumber", "MessageWaiting", "udi", "time",
    "timezone", "date", "wlanRegulatoryDomain", "USBvendorIdProductId", "USBRNDISDeviceAddress",
    "USBRNDISHostAddress"]


def fetch(net, ca, url, *args):
    """(status, headers text, body bytes) of one curl request."""
    r = subprocess.run(["ip", "netns", "exec", net.netns, "curl", "-s", "-i", "--max-time", "30",
                        "--cacert", str(ca.pem), *args, url], capture_output=True, timeout=60)
    head, _, body = r.stdout.replace(b"\r\n", b"\n").partition(b"\n\n")
    head = head.decode("latin-1")
    m = re.match(r"HTTP/1\.[01] (\d+)", head)
    return (int(m[1]) if m else -r.returncode), head, body


def header(head, name):
    m = re.search(rf"(?im)^{re.escape(name)}: (.*)$", head)
    return m[1].strip() if m else ""


def well_formed(body, tmp_path):
    path = tmp_path / "feed.xml"
    path.write_bytes(body)
    r = subprocess.run(["xmllint", "--noout", str(path)], capture_output=True, text=True)
    assert r.returncode == 0, (r.stderr, body)
    return ET.fromstring(body)


def qualmon(sb):
    return struct.unpack_from("<H", dump(sb, "syslog"), 2 + 2 * 17)[0]


def test_feeds_are_the_records(make_sandbox, make_net, tmp_path):
    """Over plain HTTP without credentials both feeds are well-formed XML with exactly their
    elements: the stream record (no stream: not ready, zero counters), the device's name, the
    manufacturing record, the boot loader's product setting and the handset's clock."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    status, head, body = fetch(net, ca, f"http://{HANDSET}/StreamingStatisticsX")
    assert status == 200 and "text/xml" in header(head, "content-type"), head
    root = well_formed(body, tmp_path)
    assert root.tag == "StreamingStatistics"
    assert [e.tag for e in root] == STREAM_ELEMENTS
    s = {e.tag: e.text or "" for e in root}
    assert s["Domain"] == "snmpUDPDomain" and s["RowStatus"] == "Not Ready"
    assert s["SenderPackets"] == s["RcvrPackets"] == "0"

    mfg = dict(line.split(" ", 1) for line in
               sb.run(["/usr/local/bin/cfgclient", "get-mfg"], check=True).stdout.splitlines())
    before = clock(sb)
    status, head, body = fetch(net, ca, f"http://{HANDSET}/DeviceInformationX")
    after = clock(sb)
    assert status == 200, head
    root = well_formed(body, tmp_path)
    assert [e.tag for e in root] == DEVICE_ELEMENTS
    d = {e.tag: e.text or "" for e in root}
    assert d["HostName"] == "QDN" + d["MACAddress"] and re.fullmatch(r"[0-9A-F]{12}",
                                                                    d["MACAddress"])
    assert s["Name"] == d["HostName"]
    assert d["serialNumber"] == mfg["sn"].rstrip("\0").strip()
    assert d["modelNumber"] == mfg["pid"].rstrip("\0").strip()
    boot_loader = next(line.split("=", 1)[1] for line in PRODUCT_CONF.read_text().splitlines()
                       if line.startswith("product.bootLoader="))
    assert d["bootLoadID"] == boot_loader
    assert d["MessageWaiting"] in ("Yes", "No")
    shown = {datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%H.%M")
             for t in range(before - 60, after + 61)}
    assert d["time"] in shown, (d["time"], before, after)
    assert d["udi"] == f"phone Varlo IP Phone {d['modelNumber']} {d['versionID']} " \
                       f"{d['serialNumber']}"

    # The engine's own answers where no entry takes the request.
    status, _, _ = fetch(net, ca, f"http://{HANDSET}/StreamingStatisticsX", "-X", "POST",
                         "-d", "a=1")
    assert status == 404
    status, head, body = fetch(net, ca, f"http://{HANDSET}/DeviceInformationX", "-I")
    assert status == 200 and body == b"", head
    status, _, _ = fetch(net, ca, f"https://{HANDSET}/NoSuchEntry", "-I", "-u",
                         f"admin:{default_password()}")
    assert status == 404
    sb.run(["/bin/sh", "-c", "mkdir -p /var/log && echo 'a line' > /var/log/headcheck.log"],
           check=True)
    status, head, _ = fetch(net, ca, f"https://{HANDSET}/FS/log/headcheck.log", "-I", "-u",
                            f"admin:{default_password()}")
    assert status == 200 and header(head, "content-length") == "7", head


def test_airmagnet_sets_the_quality_trace_level(make_sandbox, make_net, tmp_path):
    """0 to 7 set slot 17 and redirect to /index.html; 9 and "x" change nothing and still
    redirect; without credentials, or with wrong ones, it is challenged with the product's
    title; over plain HTTP it is sent to https and changes nothing."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    admin = ["-u", f"admin:{default_password()}"]
    for level in range(8):
        status, head, _ = fetch(net, ca, f"https://{HANDSET}/AirMagnet?level={level}", *admin)
        assert status == 302 and header(head, "location").endswith("/index.html"), head
        assert qualmon(sb) == level
    for value in ("9", "x"):
        status, head, _ = fetch(net, ca, f"https://{HANDSET}/AirMagnet?level={value}", *admin)
        assert status == 302 and header(head, "location").endswith("/index.html"), head
        assert qualmon(sb) == 7
    for args in ([], ["-u", "admin:Wrong-9"]):
        status, head, _ = fetch(net, ca, f"https://{HANDSET}/AirMagnet?level=2", *args)
        assert status == 401, head
        assert header(head, "www-authenticate") == f'Basic realm="{TITLE}"'
        assert qualmon(sb) == 7
    status, head, _ = fetch(net, ca, f"http://{HANDSET}/AirMagnet?level=2", *admin)
    assert status == 302 and header(head, "location").startswith(f"https://{HANDSET}/"), head
    assert qualmon(sb) == 7


PAGE_ELEMENTS = {
    "head": ["PhoneStatus", "TraceNum"],
    "first": ["CallState", "SoftKeys", "Version", "PhoneSecurityMode", "CallSecurityMode"],
    "display": ["Display", "Title", "Prompt", "Selected", "Item", "Item"],
    "rtp": ["RTPStat", "ActiveRTP", "RcvrCodec", "SenderCodec", "RcvrSize", "SenderSize",
            "RcvrPackets", "SenderPackets", "AvgJitter", "MaxJitter", "RcvrDiscarded",
            "RcvrLostPackets", "MOSStat", "MOSLQK", "AvgMOSLQK", "MinMOSLQK", "MaxMOSLQK",
            "MOSLQKVersion"],
}


def test_phone_status_feed(make_sandbox, make_net, tmp_path):
    """Each page selector gives exactly its elements, well-formed with GUI texts holding "<",
    "&" and non-ASCII characters; the trace numbers follow on modulo 100,000; the default page
    ends with the stream and quality records."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    probe = "/usr/local/bin/moskprobe"
    for number, text in ((110, "Redial <&> café"), (510, "Calls & <more>"), (540, "Pick one"),
                         (656, "One\tT<w>o\tleft over")):
        sb.run([probe, "gui-text", str(number), text], check=True)
    e = PAGE_ELEMENTS
    cases = {"": e["head"] + e["first"] + e["rtp"], "?page=1": e["head"] + ["CallState"],
             "?page=2": e["head"] + ["SoftKeys"], "?page=3": e["head"] + ["Version"],
             "?page=4": e["head"] + ["PhoneSecurityMode", "CallSecurityMode"],
             "?page=5": e["head"] + e["display"], "?page=6": e["head"] + e["rtp"],
             "?page=all": e["head"] + e["first"] + e["display"] + e["rtp"]}
    traces = []
    for query, want in cases.items():
        status, head, body = fetch(net, ca, f"http://{HANDSET}/PhoneStatusX.xml{query}")
        assert status == 200 and "text/xml" in header(head, "content-type"), (query, head)
        root = well_formed(body, tmp_path)
        assert [root.tag] + [x.tag for x in root.iter() if x is not root] == want, (query, body)
        traces.append(int(root.findtext("TraceNum")))
        if query == "?page=all":
            assert root.findtext("SoftKeys") == "Redial <&> café"
            assert root.findtext("Display/Title") == "Calls & <more>"
            assert [i.text for i in root.iter("Item")] == ["One", "T<w>o"]
    assert traces == [(traces[0] + i) % 100000 for i in range(len(traces))], traces

    status, _, body = fetch(net, ca, f"http://{HANDSET}/PhoneStatusX.xml")
    assert status == 200
    assert [x.tag for x in well_formed(body, tmp_path)][-2:] == ["RTPStat", "MOSStat"]


def test_phone_status_feed_with_the_media_server_stopped(make_sandbox, make_net, tmp_path):
    """With voxhub held by SIGSTOP (its queue there, no answer) the platform library gives up on
    the statistics after its own 1 s wait, before the feed's 10 s limit: the feed answers whole
    with the stream's values zero, no sooner than that wait and well inside 10 s, another client
    is served meanwhile, and after SIGCONT the next feed gets voxhub's own answer again."""
    import threading
    import time

    from test_voxhub import VOXHUB, voxhub_pid

    def with_media(start_list, **kwargs):
        return make_sandbox(["wait /sbin/board gpio3 tps65010 dspchan"] + start_list
                            + ["wait /sbin/gui -r", VOXHUB], **kwargs)

    net, sb, ca = boot(with_media, make_net, tmp_path)
    pid = voxhub_pid(sb)
    no_reply = re.compile(r"audio event \d+: no reply within 1000 ms")
    feed = f"http://{HANDSET}/PhoneStatusX.xml?page=6"

    def rtp(body):
        root = well_formed(body, tmp_path)
        assert [e.tag for e in root] == ["TraceNum", "RTPStat", "MOSStat"], body
        return root

    def answered_by_voxhub():
        given_up = len(no_reply.findall(sb.log()))
        status, _, body = fetch(net, ca, feed)
        return status == 200 and rtp(body) is not None and \
            len(no_reply.findall(sb.log())) == given_up

    wait_until(answered_by_voxhub, 20, "voxhub answering the statistics")

    sb.run(["kill", "-STOP", str(pid)], check=True)
    try:
        held = {}

        def ask_feed():
            start = time.monotonic()
            held["answer"] = fetch(net, ca, feed)
            held["end"] = time.monotonic()
            held["took"] = held["end"] - start

        t = threading.Thread(target=ask_feed)
        t.start()
        time.sleep(0.2)   # the feed's request first; the other client needs no order
        status, _, body = fetch(net, ca, f"http://{HANDSET}/DeviceInformationX")
        other_end = time.monotonic()
        t.join(70)
        assert not t.is_alive()
        assert status == 200 and well_formed(body, tmp_path).tag == "DeviceInformation"
        status, head, body = held["answer"]
        assert status == 200, head
        assert 1.0 <= held["took"] < 10.0, held["took"]
        assert other_end < held["end"], (other_end, held["end"])
        root = rtp(body)
        assert root.findtext("RTPStat/RcvrPackets") == "0"
        assert root.findtext("RTPStat/SenderPackets") == "0"
        wait_until(lambda: no_reply.search(sb.log()), 10, "the library's give-up")
    finally:
        sb.run(["kill", "-CONT", str(pid)], check=True)

    # The answer voxhub sends late goes to a queue already removed; the next feed is whole.
    wait_until(answered_by_voxhub, 20, "voxhub answering again")
