"""The status pages in a device sandbox (airlinkd, prefsd, relayd, vaultd with a planted MIC,
pagehost; netd with dnsmasq for the lease): curl reads each page over https without a password
and compares its rows with what the peers and the sandbox hold."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import pki  # noqa: E402
from browser import Browser  # noqa: E402
from handset import wait_until  # noqa: E402
from test_pagehost import BASE  # noqa: E402
from test_site import HANDSET, boot, curl  # noqa: E402
from test_vaultd_certs import boot as certs_boot, plant_mic  # noqa: E402
from test_vaultd_tls_server import restart_vaultd  # noqa: E402

AIRLINKCTL = "/usr/local/bin/airlinkctl"
MOSKPROBE = "/usr/local/bin/moskprobe"
PAGES = ["/index.html", "/NetworkInformation", "/DeviceInformation", "/WLANInformation",
         "/NetworkStatistics", "/RTPStatistics?1", "/RTPStatistics?2"]

SUBNET = "10.58.0"
BRIDGE = f"{SUBNET}.1"
LEASED = f"{SUBNET}.50"


def cells(body, table):
    """(label, value) of each cell pair of a page's table, in order."""
    start = body.index(f'<table id="{table}"')
    part = body[start:body.index("</table>", start)]
    return re.findall(r'<td>(.*?)</td><td class="value">(.*?)</td>', part)


def page(net, ca, address, url, table):
    status, _, body = curl(net, ca, f"https://{address}{url}")
    assert status == 200, (url, status)
    return dict(cells(body, table))


def lease_boot(make_sandbox, make_net, tmp_path, dhcp):
    """The handset leasing its one address of the pool from dnsmasq, with a MIC naming that
    address, vaultd restarted on it and pagehost; returns once https answers."""
    net = make_net(addr=f"{BRIDGE}/24", dhcp=dict(dhcp, pool=(LEASED, LEASED)))
    sb = certs_boot(make_sandbox, BASE + ["wait /sbin/netd -r", "wait respawn /sbin/vaultd"],
                    net=net)
    sb.wait_journal("request", timeout=30, name="networkup", ifname="tiwlan0")
    p = pki.Pki(tmp_path / "pki")
    ca = p.cert("ca", "/O=Example/CN=Test CA", ca=True)
    cert = p.cert("mic", "/CN=SEP0060MIC/O=Example", issuer=ca, san=f"IP:{LEASED}")
    plant_mic(sb, cert, cert.key.pkcs1_der_bytes())
    restart_vaultd(sb)
    sb.spawn(["/sbin/pagehost"])
    wait_until(lambda: curl(net, ca, f"https://{LEASED}/StatusMessage")[0] == 200, 60,
               "HTTPS from the handset")
    return net, sb, ca


def test_home_and_network_pages_show_the_lease(make_sandbox, make_net, tmp_path):
    """The lease's address, mask, router, both DNS servers, domain, DHCP server and option-150
    servers are on the home and network pages; anyone reads the six pages on https without a
    password, and on http they are sent to https."""
    dhcp = {"router": BRIDGE, "dns": [BRIDGE, f"{SUBNET}.3"], "domain": "status.test",
            "tftp": [f"{SUBNET}.7", f"{SUBNET}.8"]}
    net, sb, ca = lease_boot(make_sandbox, make_net, tmp_path, dhcp)
    home = page(net, ca, LEASED, "/index.html", "home")
    assert home["IP Address"] == LEASED
    assert home["Subnet Mask"] == "255.255.255.0"
    assert home["Default Router"] == BRIDGE
    assert home["TFTP Server"] == f"{SUBNET}.7"
    mac = sb.run("cat /sys/class/net/tiwlan0/address", check=True).stdout.strip()
    assert home["MAC Address"] == mac.replace(":", "").upper()

    info = page(net, ca, LEASED, "/NetworkInformation", "network")
    assert len(info) == 46
    assert info["DHCP Server"] == BRIDGE
    assert info["IP Address"] == LEASED and info["Subnet Mask"] == "255.255.255.0"
    assert info["Default Router1"] == BRIDGE
    assert (info["DNS Server1"], info["DNS Server2"]) == (BRIDGE, f"{SUBNET}.3")
    assert info["Domain Name"] == "status.test"
    assert (info["TFTP Server1"], info["TFTP Server2"]) == (f"{SUBNET}.7", f"{SUBNET}.8")
    assert info["Alternate TFTP enabled"] == "No"
    assert info["Host Name"] == "QDN" + mac.replace(":", "").upper()

    for url in PAGES:
        status, head, _ = curl(net, ca, f"http://{LEASED}{url}")
        assert status == 302 and f"Location: https://{LEASED}{url}\n" in head + "\n", url
        status, _, _ = curl(net, ca, f"https://{LEASED}{url}")
        assert status == 200, url


def test_option_66_alone_names_the_first_server(make_sandbox, make_net, tmp_path):
    """A lease with option 66 and no option 150 shows the server's name as "TFTP Server1" on
    the network page and as the home page's TFTP server."""
    dhcp = {"router": BRIDGE, "dns": [BRIDGE], "tftp_name": "tftp.status.test"}
    net, sb, ca = lease_boot(make_sandbox, make_net, tmp_path, dhcp)
    info = page(net, ca, LEASED, "/NetworkInformation", "network")
    assert info["TFTP Server1"] == "tftp.status.test"
    assert page(net, ca, LEASED, "/index.html", "home")["TFTP Server"] == "tftp.status.test"


def test_wlan_page_follows_the_radio_model(make_sandbox, make_net, tmp_path):
    """BSSID, channel, RSSI, utilisation and transmit power are those set through airlinkctl,
    and the new ones after they are set again; while the WLAN is down the radio rows keep
    what they showed."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    sb.run([MOSKPROBE, "select-profile", "0"], check=True)

    def radio(bss, channel, rssi, util, power):
        sb.run([AIRLINKCTL, "bss", bss, str(channel), str(rssi)], check=True)
        sb.run([AIRLINKCTL, "util", str(util)], check=True)
        sb.run([AIRLINKCTL, "txpower", str(power)], check=True)

    def shown():
        w = page(net, ca, HANDSET, "/WLANInformation", "wlan")
        return (w["BSSID"], w["Channel"], w["RSSI"], w["Channel Utilization"], w["Tx Power"])

    radio("02:11:22:33:44:55", 6, -47, 31, 17)
    assert shown() == ("021122334455", "6", "-47", "31", "17 dBm")
    radio("02:aa:bb:cc:dd:ee", 149, -71, 64, 12)
    assert shown() == ("02aabbccddee", "149", "-71", "64", "12 dBm")

    sb.run([AIRLINKCTL, "down"], check=True)
    radio("02:01:01:01:01:01", 1, -90, 5, 3)
    assert shown() == ("02aabbccddee", "149", "-71", "64", "12 dBm")
    sb.run([AIRLINKCTL, "up"], check=True)
    assert shown() == ("020101010101", "1", "-90", "5", "3 dBm")


def rss(sb, pid):
    status = sb.run(["cat", f"/proc/{pid}/status"], check=True).stdout
    return int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M)[1])


def test_device_memory_and_network_statistics(make_sandbox, make_net, tmp_path):
    """The MIDlet row shows the resident size of the process whose pid is in
    "/var/run/javaMidletMgr.pid" (0 kB without the file); each network counter lies between
    two reads of the sandbox's "/proc/net/snmp" taken around the request."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    assert page(net, ca, HANDSET, "/DeviceInformation", "device")["MIDlet Memory Usage"] == "0 kB"
    pid = str(sb.spawn(["sleep", "600"]).inner_pid())
    sb.run(f"echo {pid} > /var/run/javaMidletMgr.pid", check=True)
    before = rss(sb, pid)
    shown = page(net, ca, HANDSET, "/DeviceInformation", "device")["MIDlet Memory Usage"]
    after = rss(sb, pid)
    kb = int(shown.split()[0])
    assert min(before, after) * 0.9 <= kb <= max(before, after) * 1.1, (kb, before, after)

    def snmp():
        lines = sb.run(["cat", "/proc/net/snmp"], check=True).stdout.splitlines()
        values = {}
        for names, nums in zip(lines[::2], lines[1::2]):
            group = names.split(":")[0]
            for n, v in zip(names.split()[1:], nums.split()[1:]):
                values[group + n] = int(v)
        return values

    low = snmp()
    stats = page(net, ca, HANDSET, "/NetworkStatistics", "netstats")
    high = snmp()
    assert len([k for k in stats if k]) == 35
    for name, value in stats.items():
        if not name or name == "TcpCurrEstab":   # a gauge: the request's own connections
            continue
        assert low[name] <= int(value) <= high[name], (name, low[name], value, high[name])


def test_in_the_browser(make_sandbox, make_net, tmp_path, request):
    """Opened as http://<address>/, the browser ends on https://<address>/index.html; each
    page's labels and values in the DOM are those curl reads; "Refresh" reloads the stream page
    on its period until "Stop" ends it, as the access hook's debug lines count. A screenshot of
    each page is kept."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    sb.run([MOSKPROBE, "select-profile", "0"], check=True)
    sb.run([AIRLINKCTL, "bss", "02:11:22:33:44:55", "11", "-52"], check=True)
    b = Browser(net, tmp_path, ca.pem, request.node.name)
    try:
        assert b.get(f"http://{HANDSET}/") == f"https://{HANDSET}/index.html"
        tables = {"/index.html": "home", "/NetworkInformation": "network",
                  "/DeviceInformation": "device", "/WLANInformation": "wlan",
                  "/NetworkStatistics": "netstats", "/RTPStatistics?1": "stream",
                  "/RTPStatistics?2": "stream"}
        for url, table in tables.items():
            b.get(f"https://{HANDSET}{url}")
            shown = b.texts(f"table#{table} td")
            _, _, body = curl(net, ca, f"https://{HANDSET}{url}")
            start = body.index(f'<table id="{table}"')
            want = [re.sub(r"<[^>]*>", "", c).strip()
                    for c in re.findall(r"<td[^>]*>(.*?)</td>",
                                        body[start:body.index("</table>", start)])]
            # Cells that change between two reads: the clock and the counters.
            volatile = {"Time", "Date"} if table == "device" else set()
            if table == "netstats":   # the counters rise between two reads: the labels only
                shown = [t for t in shown if re.match(r"(Ip|Tcp|Udp)[A-Z]", t)]
                want = [label for label, _ in cells(body, table) if label]
            for i, (a, w) in enumerate(zip(shown, want)):
                if i > 0 and shown[i - 1] in volatile:
                    continue
                assert a == w.replace("&amp;", "&"), (url, i, a, w)
            assert len(shown) == len(want), url
        b.get(f"https://{HANDSET}/WLANInformation")
        texts = b.texts("table#wlan td")
        assert texts[texts.index("BSSID") + 1] == "021122334455"
        assert texts[texts.index("Channel") + 1] == "11"

        def loads():
            return sb.log().count("RpCheckAcess(URL=/RTPStatistics)")

        b.get(f"https://{HANDSET}/RTPStatistics?2")
        start = loads()
        b.click("input#refresh")
        wait_until(lambda: loads() >= start + 3, 60, "three reloads of the stream page")
        b.click("input#stop")
        stopped = loads()
        time.sleep(7)   # two periods without a reload
        assert loads() <= stopped + 1
        b.screenshot("stream-stopped")
    finally:
        b.close()


def test_device_page_shows_the_load_and_the_manufacturing_record(make_sandbox, make_net,
                                                                 tmp_path):
    """The load id of the installed load's history and the fields of the manufacturing record
    on partition 1, laid before the boot in fabstamp's format, are the device page's."""
    from test_fabstamp import BOARD, PARTITION_SIZE, be32, record, text

    items = [("uvid", text("0x1F2E")), ("upid", text("0x0007")), ("wreg", be32(0x1050)),
             ("hwmaj", be32(2)), ("hwmin", be32(11)), ("uhaddr", text("02:00:5e:10:20:30"))]
    data = record(items, pid="ZR-MoskG", vid="V07", sn="FCH2026ST1", mac="00:1b:2c:3d:4e:5f")

    def laid(start_list, **kwargs):
        # The board answers the partition's size; prefsd reads the record at its start.
        sb = make_sandbox([BOARD] + start_list, **kwargs)
        (sb.state / "mtd").mkdir(parents=True, exist_ok=True)
        (sb.state / "mtd" / "1").write_bytes(data + b"\xff" * (PARTITION_SIZE - len(data)))
        (sb.state / "etc").mkdir(parents=True, exist_ok=True)
        (sb.state / "etc" / "loads.hist").write_text("[STATUS26.1-0-0-1]\nrest of the history\n")
        return sb

    net, sb, ca = boot(laid, make_net, tmp_path)
    d = page(net, ca, HANDSET, "/DeviceInformation", "device")
    assert d["System Load ID"] == "STATUS26.1-0-0-1"
    assert (d["Version"], d["Serial Number"], d["Model Number"]) == ("V07", "FCH2026ST1",
                                                                    "ZR-MoskG")
    assert d["Hardware Revision"] == "2.11"
    assert d["WLAN Regulatory Domain"] == "0x1050"
    assert d["USB Vendor/Product ID"] == "0x1F2E / 0x0007"
    assert d["USB RNDIS Device Address"] == "001b2c3d4e5f"
    assert d["USB RNDIS Host Address"] == "02005E102030"
    assert d["Message Waiting"] == "False"


def test_network_page_marks_the_registered_and_the_standby_server(make_sandbox, make_net,
                                                                 tmp_path):
    """With dialcore registered with the first of two simulator servers and holding the second
    as its standby, "Halcore 1" reads "   : Active" and "Halcore 2" "   : Standby"."""
    from sccp_server.remote import RemoteSimulator

    def with_gui(start_list, **kwargs):
        return make_sandbox(start_list + ["wait /sbin/gui -r"], **kwargs)

    net, sb, ca = boot(with_gui, make_net, tmp_path)
    active, standby = "10.60.0.1", "10.60.0.3"
    assert net.run(["ip", "addr", "add", f"{standby}/24", "dev", "br0"]).returncode == 0
    probe = "/usr/local/bin/dialcoreprobe"
    sb.run([probe, "set-server", "0", active, "2000", active], check=True)
    sb.run([probe, "set-server", "1", standby, "2000", standby], check=True)
    with RemoteSimulator([f"active={active}:2000", f"standby={standby}:2000"],
                         pcap=tmp_path / "cm.pcap", prefix=["ip", "netns", "exec", net.netns],
                         settings={"keepalive": 2, "secondary_keepalive": 2}) as sim:
        sb.spawn(["/sbin/dialcore"])
        sim["active"].expect("Register", timeout=30)
        sim["standby"].wait_connection(timeout=30)

        def marks():
            info = page(net, ca, HANDSET, "/NetworkInformation", "network")
            return info["Halcore 1"], info["Halcore 2"], info["Halcore 3"]

        # The bridge publishes the standby once dialcore has connected it: wait for both.
        want = (f"{active}   : Active", f"{standby}   : Standby", "")
        wait_until(lambda: marks() == want, 30, f"the marks {want}")
        home = page(net, ca, HANDSET, "/index.html", "home")
        assert home["Active Halcore"] == active


def test_stream_page_during_a_call_with_gstreamer(make_sandbox, make_net, tmp_path):
    """While voxhub sends to GStreamer's address and port and receives GStreamer's PCMU,
    "/RTPStatistics?1" shows that address and port, sender and receiver packets that rise
    between two loads, and a MOS text; the phone status and streaming feeds show the stream's
    values, not zero; "?2" shows the empty second stream."""
    import gst
    from test_voxhub import AUDIO_SLOT, RELAYDPROBE, VOXHUB, voxhub_pid
    from test_voxhub_dsp import dsp_status

    peer, peer_port, pcmu = "10.60.0.1", 5020, 4
    voxprobe = "/usr/local/bin/voxprobe"

    def with_media(start_list, **kwargs):
        return make_sandbox(["wait /sbin/board gpio3 tps65010 dspchan"] + start_list
                            + ["wait /sbin/gui -r", VOXHUB], **kwargs)

    net, sb, ca = boot(with_media, make_net, tmp_path)
    pid = voxhub_pid(sb)
    sb.wait_journal("signal", sig="SIGCONT", **{"from": str(pid)})
    sb.run([RELAYDPROBE, "trace", AUDIO_SLOT, "7"], check=True)
    wait_until(lambda: dsp_status(sb) == [pid, 1], 30, "the DSP running")

    port = int(sb.run([voxprobe, "port"], check=True).stdout.split()[1])
    sb.run([voxprobe, "open-eg", "1", "1", str(pcmu), "20", str(port)], check=True)
    wait_until(lambda: f":{port}" in sb.run(["ss", "-Huln", f"sport = :{port}"]).stdout, 10,
               "the receive socket bound")
    sb.run([voxprobe, "open-in", "1", "1", peer, str(peer_port), str(pcmu), "20"], check=True)
    _, _, rate, encode, _ = gst.CODECS["pcmu"]
    pipeline = (f"audiotestsrc is-live=true freq=1000 volume=0.3 samplesperbuffer={rate // 50} "
                f"num-buffers=1000 ! audio/x-raw,format=S16LE,rate={rate},channels=1 ! "
                f"{encode} ! udpsink host={HANDSET} port={port}")
    tx = net.run_peer([gst.GST, "-q"] + pipeline.split())
    try:
        def stream():
            return page(net, ca, HANDSET, "/RTPStatistics?1", "stream")

        first = wait_until(lambda: (lambda s: s if int(s["Receiver Packets"]) > 0
                                    and int(s["Sender Packets"]) > 0 else None)(stream()),
                           30, "packets both ways")
        second = wait_until(lambda: (lambda s: s if int(s["Receiver Packets"])
                                     > int(first["Receiver Packets"])
                                     and int(s["Sender Packets"])
                                     > int(first["Sender Packets"]) else None)(stream()),
                            30, "the packet counts rising")
        assert (second["Remote Address"], second["Remote Port"]) == (peer, str(peer_port))
        assert second["Row Status"] == "Active"
        mos = wait_until(lambda: stream()["MOS LQK"], 30, "a MOS text")
        assert re.fullmatch(r"\d+\.\d+", mos), mos

        # The feeds carry the same live stream.
        from test_feeds import fetch, well_formed

        def feed(url):
            status, _, body = fetch(net, ca, f"http://{HANDSET}{url}")
            assert status == 200, url
            return well_formed(body, tmp_path)

        def phone_status_counts():
            rtp = feed("/PhoneStatusX.xml?page=6").find("RTPStat")
            counts = [int(rtp.findtext(n)) for n in ("RcvrPackets", "SenderPackets")]
            return counts if min(counts) > 0 else None

        wait_until(phone_status_counts, 30, "the phone status feed's stream values")
        streaming = wait_until(
            lambda: (lambda r: r if int(r.findtext("RcvrPackets")) > 0
                     and int(r.findtext("SenderPackets")) > 0 else None)(
                feed("/StreamingStatisticsX")), 30, "the streaming feed's packet counts")
        assert streaming.findtext("RowStatus") == "Active"
        assert streaming.findtext("RemoteAddr") == f"{peer}/{peer_port}"

        empty = page(net, ca, HANDSET, "/RTPStatistics?2", "stream")
        assert empty["Remote Address"] == "0.0.0.0" and empty["Sender Packets"] == "0"
        assert empty["Row Status"] == "Not Ready" and empty["Receiver Packets"] == "0"
    finally:
        tx.terminate()
        tx.wait(timeout=10)
