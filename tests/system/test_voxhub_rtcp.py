"""The media server's RTCP in a plain call, decoded by tshark: dialcore against the call-server
simulator with the board, the DSP model and the media server in the sandbox. After start media
transmission the handset sends sender reports to the far end's RTP port + 1 whose packet and
octet counts match the RTP tshark counted before each, with SDES (CNAME "<line>@<address>",
NAME and TOOL), none malformed; the close sends one BYE with the stream's SSRC and nothing
follows it. A send side that sends nothing (silence suppression, a quiet microphone) reports
with receiver reports. With GStreamer's rtpbin as the far end over a link delayed both ways, the
statistics report's round trip agrees with the one rtpbin's session computes."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import gst  # noqa: E402
import tshark  # noqa: E402
from handset import wait_until  # noqa: E402

from callsite import site_factory  # noqa: E402,F401
from linkdelay import link_delay  # noqa: E402,F401
from test_dialcore_media import connected, dsp, open_rx, udp_bound  # noqa: E402
from test_voxhub import probe  # noqa: E402

PEER_PORT = 24100
FIELDS = ["frame.number", "frame.time_epoch", "ip.src", "udp.dstport", "rtp.ssrc", "udp.length", "rtcp.pt",
          "rtcp.senderssrc", "rtcp.sender.packetcount", "rtcp.sender.octetcount", "rtcp.sdes.type",
          "rtcp.sdes.text", "rtcp.ssrc.identifier", "_ws.malformed"]


def frames(pcap):
    cmd = [tshark.TSHARK, "-n", "-r", str(pcap), "-d", f"udp.port=={PEER_PORT},rtp", "-d",
           f"udp.port=={PEER_PORT + 1},rtcp", "-T", "fields", "-E", "separator=\t", "-E", "occurrence=a",
           "-E", "aggregator=|"]
    for f in FIELDS:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=120, check=True).stdout
    rows = []
    for line in out.splitlines():
        cols = line.split("\t")
        rows.append({f: (cols[i].split("|") if i < len(cols) and cols[i] else []) for i, f in enumerate(FIELDS)})
    return rows


def end_call(site, act, sb, port, cap=None):
    """Closes the call's channels and waits for the receive socket to close; a capture gets a
    second more for what the close sent, then stops; the call server stops."""
    act.close_channels(call_ref=0x701, conference_id=1, pass_through_id=1)
    wait_until(lambda: not udp_bound(sb, port), 10, "the receive socket closed")
    if cap is not None:
        time.sleep(1.0)
        cap.terminate()
        cap.wait(timeout=10)
    site.close()


def test_a_plain_calls_rtcp_carries_counts_that_match_the_rtp_and_ends_with_one_bye(site_factory, tmp_path):
    site, act, sb = connected(site_factory, "10.189.0")
    port = open_rx(act, sb, 1)
    assert dsp(sb, "tap", "handset", "tone", "697", "-12").strip() == "0"
    pcap = tmp_path / "rtcp.pcap"
    cap = site.net.capture(pcap, f"udp port {PEER_PORT} or udp port {PEER_PORT + 1}")
    act.start_media_transmission(site.host, PEER_PORT, call_ref=0x701, conference_id=1, pass_through_id=1)
    time.sleep(9.0)  # the first report within 3.75 s, the next within 7.5 s of it
    end_call(site, act, sb, port, cap)

    rows = [r for r in frames(pcap) if r["ip.src"] == [site.handset]]
    assert not [r for r in rows if r["_ws.malformed"]], "tshark marked a packet malformed"
    rtp = [r for r in rows if r["udp.dstport"] == [str(PEER_PORT)]]
    rtcp = [r for r in rows if r["udp.dstport"] == [str(PEER_PORT + 1)]]
    assert len(rtp) >= 100, len(rtp)
    ssrc = rtp[0]["rtp.ssrc"][0]
    reports = [r for r in rtcp if "200" in r["rtcp.pt"]]
    assert len(reports) >= 1, rtcp
    for r in reports:
        assert r["rtcp.senderssrc"][0] == ssrc
        packets = int(r["rtcp.sender.packetcount"][0])
        before = [p for p in rtp if int(p["frame.number"][0]) < int(r["frame.number"][0])]
        # The report is built after reading the count; a packet or two may pass it on the wire.
        assert packets <= len(before) <= packets + 2, (packets, len(before))
        octets = sum(int(p["udp.length"][0]) - 8 for p in before[:packets])
        assert int(r["rtcp.sender.octetcount"][0]) == octets
        items = dict(zip(r["rtcp.sdes.type"], r["rtcp.sdes.text"]))
        assert items.get("1", "").endswith("@" + site.handset), items
        assert "2" in r["rtcp.sdes.type"] and "6" in r["rtcp.sdes.type"], items
    byes = [r for r in rtcp if "203" in r["rtcp.pt"]]
    assert len(byes) == 1, rtcp
    assert byes[0]["rtcp.ssrc.identifier"] == [ssrc] or ssrc in byes[0]["rtcp.ssrc.identifier"]
    assert rtcp[-1] is byes[0]


def test_a_send_side_that_sends_nothing_reports_with_a_receiver_report(site_factory, tmp_path):
    """With silence suppression and no sound at the microphone the handset sends no RTP, and its
    reports are receiver reports with the stream's SSRC and the SDES, no sender report."""
    site, act, sb = connected(site_factory, "10.186.0")
    port = open_rx(act, sb, 1)
    pcap = tmp_path / "rr.pcap"
    cap = site.net.capture(pcap, f"udp port {PEER_PORT} or udp port {PEER_PORT + 1}")
    act.start_media_transmission(site.host, PEER_PORT, call_ref=0x701, conference_id=1, pass_through_id=1,
                                 silence_suppression=1)

    def rtcp_of_handset():
        try:
            rows = frames(pcap)
        except subprocess.CalledProcessError:  # the capture's last frame half written
            return []
        return [r for r in rows if r["ip.src"] == [site.handset] and r["udp.dstport"] == [str(PEER_PORT + 1)]]
    # The first report comes within 3.75 s; one the send side may have filled with its
    # comfort-noise frame is an SR, the next within 7.5 s has nothing sent since.
    wait_until(lambda: [r for r in rtcp_of_handset() if "201" in r["rtcp.pt"]], 20, "a receiver report")
    end_call(site, act, sb, port, cap)

    rows = [r for r in frames(pcap) if r["ip.src"] == [site.handset]]
    assert not [r for r in rows if r["_ws.malformed"]], "tshark marked a packet malformed"
    rtp = [r for r in rows if r["udp.dstport"] == [str(PEER_PORT)]]
    rtcp = [r for r in rows if r["udp.dstport"] == [str(PEER_PORT + 1)]]
    assert len(rtp) <= 10, len(rtp)  # no more than the frames before the silence was found
    rr = next(r for r in rtcp if "201" in r["rtcp.pt"])
    assert "200" not in rr["rtcp.pt"] and not rr["rtcp.sender.packetcount"], rr
    assert not rtp or int(rtp[-1]["frame.number"][0]) < int(rr["frame.number"][0])
    if rtp:
        assert rr["rtcp.senderssrc"][0] == rtp[0]["rtp.ssrc"][0]
    items = dict(zip(rr["rtcp.sdes.type"], rr["rtcp.sdes.text"]))
    assert items.get("1", "").endswith("@" + site.handset), items
    # An SR may come only while packets were sent since the last report.
    for r in rtcp:
        if "200" in r["rtcp.pt"]:
            assert rtp and int(rtp[0]["frame.number"][0]) < int(r["frame.number"][0]), r


DELAY_MS = 25  # each way
RTT_TOLERANCE_MS = 20
RTT_WAIT = 60  # s: a report each way, then one about it back, at RTCP's 5 s intervals


def handset_rtt(sb, stream=0):
    """The statistics report's smoothed RTCP round trip (ms), 0 until one came back."""
    for line in probe(sb, "stats", stream).stdout.splitlines():
        if line.startswith("rtt "):
            return int(line.split()[1])
    raise AssertionError("no rtt line")


def test_the_reports_round_trip_agrees_with_rtpbins_over_a_delayed_link(site_factory, link_delay, tmp_path):
    """rtpbin sends PCMU with RTCP and takes the handset's; over a link that holds every frame
    DELAY_MS each way, both sessions see about twice that, and the handset's report within
    RTT_TOLERANCE_MS of rtpbin's."""
    site, act, sb = connected(site_factory, "10.184.0",
                              before_start=lambda s: link_delay(s.net, s.sb, DELAY_MS))
    port = open_rx(act, sb, 1)
    peer = gst.RtpbinPeer(site.net, site.handset, port, PEER_PORT, tmp_path / "rtpbin.log")
    act.start_media_transmission(site.host, PEER_PORT, call_ref=0x701, conference_id=1, pass_through_id=1)

    looks = []

    def look():
        looks.append((handset_rtt(sb), peer.round_trips()))
        return looks[-1]

    def both_known():
        handset, far = look()
        return handset > 0 and far
    wait_until(both_known, RTT_WAIT, "a round trip at both ends", interval=0.5)

    # Each figure moves with the reports; compare them at a moment neither moved between two looks.
    def settled():
        return look() == looks[-2]
    wait_until(settled, RTT_WAIT, "both round trips unchanged between two looks", interval=0.5)
    handset, far = looks[-1]
    peer.stop()
    end_call(site, act, sb, port)

    assert len(far) == 1, far
    (rtpbin,) = far.values()
    print(f"round trips: handset {handset} ms, rtpbin {rtpbin:.1f} ms")
    assert handset > 0, handset
    assert abs(handset - rtpbin) <= RTT_TOLERANCE_MS, (handset, rtpbin)
    for rtt in (handset, rtpbin):
        assert rtt >= 2 * DELAY_MS - 10, (handset, rtpbin)
