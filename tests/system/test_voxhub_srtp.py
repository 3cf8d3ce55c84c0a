"""An SRTP call with GStreamer as the far end: dialcore against the call-server simulator with
the board, the DSP model and the media server in the sandbox. The open receive channel and the
start media transmission carry algorithm 1 with a 16-byte key and a 14-byte salt. GStreamer's
srtpenc (aes-128-icm, hmac-sha1-32) sends a 1 kHz tone that the earpiece hears, and a packet
with a flipped bit is dropped and logged while the genuine one after it plays; the
microphone's 697 Hz leaves as RTP 4 bytes longer than plain and reaches GStreamer through
srtpdec with the key the simulator sent; the handset's SRTCP passes srtpdec (hmac-sha1-32)
with that key and not with another. With the 10-byte SRTCP setting the tag is hmac-sha1-80's."""

import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import audio  # noqa: E402
import gst  # noqa: E402
import tshark  # noqa: E402
from handset import wait_until  # noqa: E402

from callsite import site_factory  # noqa: E402,F401
from test_dialcore_media import connected, dsp, udp_bound  # noqa: E402
from test_dsp_model import on_blocks, wait_file  # noqa: E402

PEER_PORT = 24200
KEY = bytes(range(1, 17))
SALT = bytes(range(0xA1, 0xAF))
HEX = (KEY + SALT).hex()
SRTP = dict(encryption_algorithm=1, key_length=16, salt_length=14, key=KEY, salt=SALT + b"\0\0")
CIPHERS = ("srtp-cipher=(string)aes-128-icm,srtp-auth=(string)hmac-sha1-32,"
           "srtcp-cipher=(string)aes-128-icm,srtcp-auth=(string)hmac-sha1-32")


# Sends the files of a folder in name order, one each 20 ms, to host and port.
SENDER = """
import pathlib, socket, sys, time
host, port, folder = sys.argv[1], int(sys.argv[2]), pathlib.Path(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
due = time.monotonic()
for f in sorted(folder.iterdir()):
    s.sendto(f.read_bytes(), (host, port))
    due += 0.02
    time.sleep(max(0.0, due - time.monotonic()))
"""


def srtp_packets(folder, count):
    """count 20-ms packets of 1 kHz from srtpenc (a new SSRC, the simulator's key), one file each."""
    folder.mkdir()
    pipe = (f"audiotestsrc freq=1000 volume=0.3 samplesperbuffer=160 num-buffers={count} ! "
            f"audio/x-raw,format=S16LE,rate=8000,channels=1 ! mulawenc ! rtppcmupay ssrc=195948557 ! "
            f"srtpenc key={HEX} rtp-cipher=aes-128-icm rtp-auth=hmac-sha1-32 rtcp-cipher=aes-128-icm "
            f"rtcp-auth=hmac-sha1-32 ! multifilesink location={folder}/p%03d")
    subprocess.run([gst.GST, "-q"] + pipe.split(), check=True, timeout=60)
    assert {len(f.read_bytes()) for f in folder.iterdir()} == {12 + 160 + 4}
    return folder


def failures(sb):
    """The error codes of the received packets that failed to open, in order."""
    return re.findall(r"RTP RX: srtp_unprotect\(\) failed with error code (\d+)", sb.log())


def ssrc_of(pcap, port):
    out = subprocess.run([tshark.TSHARK, "-n", "-r", str(pcap), "-d", f"udp.port=={port},rtp", "-Y", "rtp", "-T",
                          "fields", "-e", "rtp.ssrc", "-e", "udp.length"], capture_output=True, text=True,
                         timeout=60, check=True).stdout.split()
    return int(out[0], 16), [int(n) for n in out[1::2]]


def test_an_srtp_call_carries_both_tones_through_gstreamers_srtpenc_and_srtpdec(site_factory, tmp_path):
    site, act, sb = connected(site_factory, "10.190.0")
    mark = act.mark()
    act.open_receive_channel(call_ref=0x701, conference_id=1, pass_through_id=1, **SRTP)
    ack = act.expect("OpenReceiveChannelAck", timeout=15, since=mark)
    assert ack.fields["status"] == 0, ack.fields
    port = ack.fields["port"]
    wait_until(lambda: udp_bound(sb, port), 10, f"the media server on port {port}")

    # GStreamer's srtpenc with the simulator's key and salt: 1 kHz on the earpiece.
    assert dsp(sb, "record", "earpiece", "3000", "/sim/ear.wav").strip() == "0"
    send = (f"audiotestsrc is-live=true freq=1000 volume=0.3 samplesperbuffer=80 num-buffers=250 ! "
            f"audio/x-raw,format=S16LE,rate=8000,channels=1 ! mulawenc ! rtppcmupay ssrc=305419896 ! "
            f"srtpenc key={HEX} rtp-cipher=aes-128-icm rtp-auth=hmac-sha1-32 rtcp-cipher=aes-128-icm "
            f"rtcp-auth=hmac-sha1-32 ! udpsink host={site.handset} port={port}")
    tx = site.net.run_peer([gst.GST, "-q"] + send.split(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert tx.wait(timeout=30) == 0
    rate, s = audio.read_wav(wait_file(sb.state / "sim" / "ear.wav"))
    heard = on_blocks(s, 1000)
    assert len(heard) >= 150, len(heard)
    assert audio.margin(sum(heard[5:-5], []), 1000, (500, 2000)) >= 20

    # A copy of one packet with a flipped bit fails its tag and is dropped and logged once;
    # the genuine packet with the same index, sent right after it, still plays.
    before = failures(sb)
    folder = srtp_packets(tmp_path / "flip", 100)
    good = (folder / "p050").read_bytes()
    bad = bytearray(good)
    bad[40] ^= 0x10
    (folder / "p049b").write_bytes(bytes(bad))
    assert dsp(sb, "record", "earpiece", "3000", "/sim/ear2.wav").strip() == "0"
    tx = site.net.run_peer([sys.executable, "-c", SENDER, site.handset, str(port), str(folder)])
    assert tx.wait(timeout=30) == 0
    rate, s = audio.read_wav(wait_file(sb.state / "sim" / "ear2.wav"))
    heard = on_blocks(s, 1000)
    assert len(heard) >= 180, len(heard)
    assert audio.margin(sum(heard[5:-5], []), 1000, (500, 2000)) >= 20
    wait_until(lambda: len(failures(sb)) > len(before), 10, "the refused packet logged")
    # One failed tag (7), and no replay failure for the genuine packet after it.
    assert failures(sb)[len(before):] == ["7"], sb.log()[-3000:]

    # Start media transmission with the keys: SRTP packets 4 bytes longer than plain.
    assert dsp(sb, "tap", "handset", "tone", "697", "-12").strip() == "0"
    first = tmp_path / "first.pcap"
    cap = site.net.capture(first, f"udp port {PEER_PORT}")
    act.start_media_transmission(site.host, PEER_PORT, call_ref=0x701, conference_id=1, pass_through_id=1, **SRTP)
    time.sleep(1.0)
    cap.terminate()
    cap.wait(timeout=10)
    ssrc, lengths = ssrc_of(first, PEER_PORT)
    assert lengths and set(lengths) == {8 + 172 + 4}, set(lengths)

    # srtpdec with the simulator's key opens them: 697 Hz.
    wav = tmp_path / "rx.wav"
    caps = (f"application/x-srtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0,ssrc=(uint){ssrc},"
            f"srtp-key=(buffer){HEX},{CIPHERS}")
    recv = (f"srtpdec name=d udpsrc port={PEER_PORT} caps={caps} ! d.rtp_sink d.rtp_src ! rtppcmudepay ! "
            f"mulawdec ! {gst.TO_WAV} ! filesink location={wav}")
    log = open(str(wav) + ".log", "wb")
    rtcp = tmp_path / "rtcp.pcap"
    rcap = site.net.capture(rtcp, f"udp dst port {PEER_PORT + 1}")
    rx = site.net.run_peer([gst.GST, "-q", "-e"] + recv.split(), stdout=log, stderr=subprocess.STDOUT)
    time.sleep(5.0)  # a report or two
    # Reports go 2.5 to 7.5 s apart: when the first went before this capture began, the next
    # can fall after the 5 s, so the capture runs on until it holds one.
    wait_until(lambda: packets(rtcp) >= 1, 20, "an SRTCP report in the capture", interval=0.5)
    rx.send_signal(signal.SIGINT)
    rx.wait(timeout=10)
    log.close()
    rcap.terminate()
    rcap.wait(timeout=10)
    rate, s = audio.read_wav(str(wav))
    assert len(s) >= 2 * rate, (len(s), open(str(wav) + ".log").read())
    assert audio.margin(s[rate // 5:], 697, (500, 1000, 1209), rate) >= 20

    act.close_channels(call_ref=0x701, conference_id=1, pass_through_id=1)
    wait_until(lambda: not udp_bound(sb, port), 10, "the receive socket closed")
    site.close()

    # The handset's SRTCP passes srtpdec (rtcp-auth hmac-sha1-32) with the same key; a wrong
    # key passes nothing.
    assert srtcp_passed(rtcp, PEER_PORT + 1, ssrc, HEX) >= 1
    assert srtcp_passed(rtcp, PEER_PORT + 1, ssrc, "ff" * 30) == 0


def packets(pcap):
    """The packets in a capture that may still be written."""
    r = subprocess.run([tshark.TSHARK, "-n", "-r", str(pcap), "-T", "fields", "-e", "frame.number"],
                       capture_output=True, text=True, timeout=60)
    return len(r.stdout.split())


def srtcp_passed(pcap, port, ssrc, key, ciphers=CIPHERS):
    """The SRTCP packets to port that srtpdec opens with key (pcapparse reads classic pcap)."""
    classic = f"{pcap}.classic"
    subprocess.run(["editcap", "-F", "pcap", str(pcap), classic], check=True, timeout=60)
    caps = f"application/x-srtcp,ssrc=(uint){ssrc},srtp-key=(buffer){key},{ciphers}"
    pipe = (f"srtpdec name=d filesrc location={classic} ! pcapparse dst-port={port} ! {caps} ! d.rtcp_sink "
            f"d.rtcp_src ! fakesink silent=false")
    r = subprocess.run([gst.GST, "-v", "-m"] + pipe.split(), capture_output=True, text=True, timeout=60)
    return r.stdout.count("chain   ******")


def test_the_ten_byte_setting_gives_srtcp_the_80_bit_tag_while_rtp_keeps_4_bytes(site_factory, tmp_path):
    """With voxhub.srtcp.tagBytes=10 the handset's SRTCP passes srtpdec with hmac-sha1-80 and not
    with hmac-sha1-32, and its RTP keeps the 4-byte tag."""
    site, act, sb = connected(site_factory, "10.196.0")
    # Read when the send session is made, so it may change after the start.
    sb.run(["/bin/sh", "-c", "echo voxhub.srtcp.tagBytes=10 >> /etc/product.conf && chmod 600 /etc/product.conf"],
           check=True)
    mark = act.mark()
    act.open_receive_channel(call_ref=0x701, conference_id=1, pass_through_id=1, **SRTP)
    ack = act.expect("OpenReceiveChannelAck", timeout=15, since=mark)
    assert ack.fields["status"] == 0, ack.fields
    port = ack.fields["port"]
    wait_until(lambda: udp_bound(sb, port), 10, f"the media server on port {port}")
    assert dsp(sb, "tap", "handset", "tone", "697", "-12").strip() == "0"
    pcap = tmp_path / "srtcp.pcap"
    cap = site.net.capture(pcap, f"udp dst port {PEER_PORT} or udp dst port {PEER_PORT + 1}")
    act.start_media_transmission(site.host, PEER_PORT, call_ref=0x701, conference_id=1, pass_through_id=1, **SRTP)

    def reports():
        r = subprocess.run([tshark.TSHARK, "-n", "-r", str(pcap), "-Y", f"udp.dstport=={PEER_PORT + 1}"],
                           capture_output=True, text=True, timeout=60)
        return len(r.stdout.splitlines())
    wait_until(lambda: reports() >= 1, 15, "a report")  # the first within 3.75 s
    act.close_channels(call_ref=0x701, conference_id=1, pass_through_id=1)
    wait_until(lambda: not udp_bound(sb, port), 10, "the receive socket closed")
    wait_until(lambda: not udp_bound(sb, port + 1), 10, "the RTCP socket closed")  # after its BYE, if any
    cap.terminate()
    cap.wait(timeout=10)
    site.close()

    ssrc, lengths = ssrc_of(pcap, PEER_PORT)
    assert lengths and set(lengths) == {8 + 172 + 4}, set(lengths)
    sha80 = CIPHERS.replace("srtcp-auth=(string)hmac-sha1-32", "srtcp-auth=(string)hmac-sha1-80")
    # Every RTCP packet opens: nothing, the reports after the send side's close included, in the clear.
    assert srtcp_passed(pcap, PEER_PORT + 1, ssrc, HEX, sha80) == reports() >= 1
    assert srtcp_passed(pcap, PEER_PORT + 1, ssrc, HEX) == 0
