"""A call's audio both ways: dialcore against the call-server simulator, with the board, the
DSP model and the media server in the sandbox. The open receive channel is acknowledged with
the port the media server listens on (tshark decodes it); GStreamer's 1 kHz PCMU sent there is
heard on the earpiece; start media transmission makes the media server send the microphone's
697 Hz to GStreamer; the WLAN model holds both classifiers while the channels are open; after
the closes nothing more leaves the handset and no codec or classifier is left. Two receive
channels opened back to back get ports of their own."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import audio  # noqa: E402
import gst  # noqa: E402
import tshark  # noqa: E402
from handset import wait_until  # noqa: E402

from callsite import site_factory  # noqa: E402,F401
from test_dsp_model import on_blocks, wait_file  # noqa: E402
from test_voxhub import BOARD, BOARDCTL, VOXHUB  # noqa: E402

AIRLINKCTL = "/usr/local/bin/airlinkctl"
PEER_PORT = 24000


def dsp(sb, *args):
    return sb.run([BOARDCTL, "dsp", *args], check=True).stdout


def udp_bound(sb, port):
    return f":{port}" in sb.run(["ss", "-Huln", f"sport = :{port}"]).stdout


def vcds(sb):
    return sb.run([BOARDCTL, "dsp", "model"], check=True).stdout


def connected(site_factory, subnet, before_start=None):
    """A call rung in and connected; before_start(site) runs before dialcore starts (e.g. to
    change the handset's link while nothing uses it yet)."""
    site = site_factory(subnet, ["active"], protocol_version=17, extra=[BOARD, VOXHUB])
    if before_start is not None:
        before_start(site)
    site.start()
    act = site["active"]
    act.expect("Register", timeout=30)
    act.expect("KeepAlive", timeout=15)
    act.ring_in(call_ref=0x701, calling_number="1001", calling_name="Alice")
    act.set_ringer(1, 0, 1, 0x701)
    act.call_state(5, 1, 0x701)
    return site, act, site.sb


def open_rx(act, sb, pass_through, mark=None):
    mark = act.mark() if mark is None else mark
    act.open_receive_channel(call_ref=0x701, conference_id=1, pass_through_id=pass_through)
    ack = act.expect("OpenReceiveChannelAck", timeout=15, since=mark)
    assert ack.fields["status"] == 0, ack.fields
    assert ack.fields["pass_through_id"] == pass_through
    port = ack.fields["port"]
    wait_until(lambda: udp_bound(sb, port), 10, f"the media server on port {port}")
    return port


def test_a_connected_call_carries_audio_both_ways_and_its_closes_leave_nothing(site_factory, tmp_path):
    site, act, sb = connected(site_factory, "10.187.0")
    port = open_rx(act, sb, 1)

    # GStreamer's 1 kHz on the acknowledged port is heard on the earpiece.
    assert dsp(sb, "record", "earpiece", "3000", "/sim/ear.wav").strip() == "0"
    tx = gst.Sender(site.net, site.handset, port, "pcmu", hz=1000, seconds=2.5)
    assert tx.wait() == 0
    rate, s = audio.read_wav(wait_file(sb.state / "sim" / "ear.wav"))
    heard = on_blocks(s, 1000)
    assert len(heard) >= 150, len(heard)
    assert audio.margin(sum(heard[5:-5], []), 1000, (500, 2000)) >= 20

    # Start media transmission: the microphone's 697 Hz reaches GStreamer.
    assert dsp(sb, "tap", "handset", "tone", "697", "-12").strip() == "0"
    pcap = tmp_path / "media.pcap"
    cap = site.net.capture(pcap, f"udp port {PEER_PORT}")
    rx = gst.Receiver(site.net, PEER_PORT, "pcmu", tmp_path / "rx.wav")
    act.start_media_transmission(site.host, PEER_PORT, call_ref=0x701, conference_id=1, pass_through_id=1)
    time.sleep(3.0)
    classifiers = sb.run([AIRLINKCTL, "classifiers"], check=True).stdout
    rate, s = audio.read_wav(rx.stop())
    assert len(s) >= 2 * rate, len(s)
    assert audio.margin(s[rate // 5:], 697, (500, 1000, 1209), rate) >= 20
    assert str(port) in classifiers and str(PEER_PORT) in classifiers, classifiers

    # The closes: nothing more from the handset, no decoder, encoder or classifier left.
    act.close_channels(call_ref=0x701, conference_id=1, pass_through_id=1)
    wait_until(lambda: not udp_bound(sb, port), 10, "the receive socket closed")
    closed = time.time()
    time.sleep(1.0)
    cap.terminate()
    cap.wait(timeout=10)
    r = subprocess.run(["tshark", "-n", "-r", str(pcap), "-Y", f"ip.src=={site.handset}", "-T", "fields", "-e",
                        "frame.time_epoch"], capture_output=True, text=True, timeout=60, check=True)
    sent = [float(t) for t in r.stdout.split()]
    assert len(sent) >= 100
    assert not [t for t in sent if t > closed + 0.1]
    model = vcds(sb)
    assert "vcd 0x200" not in model and "vcd 0x300" not in model, model
    classifiers = sb.run([AIRLINKCTL, "classifiers"], check=True).stdout
    assert str(port) not in classifiers and str(PEER_PORT) not in classifiers, classifiers
    messages = act.messages
    site.close()
    assert tshark.check_sent(messages, str(tmp_path / "cm.pcap"))


def test_two_receive_channels_back_to_back_get_their_own_ports_and_both_tones_are_heard(site_factory,
                                                                                        tmp_path):
    site, act, sb = connected(site_factory, "10.188.0")
    mark = act.mark()
    act.open_receive_channel(call_ref=0x701, conference_id=1, pass_through_id=1)
    act.open_receive_channel(call_ref=0x701, conference_id=1, pass_through_id=2)
    wait_until(lambda: len([m for m in act.messages[mark:] if m.name == "OpenReceiveChannelAck"]) == 2, 15,
               "two acknowledges")
    acks = [m for m in act.messages[mark:] if m.name == "OpenReceiveChannelAck"]
    assert [a.fields["status"] for a in acks] == [0, 0]
    ports = [a.fields["port"] for a in acks]
    assert ports[0] != ports[1], ports
    for p in ports:
        wait_until(lambda: udp_bound(sb, p), 10, f"the media server on port {p}")
    assert dsp(sb, "record", "earpiece", "3000", "/sim/two.wav").strip() == "0"
    a = gst.Sender(site.net, site.handset, ports[0], "pcmu", hz=1000, seconds=2.5)
    b = gst.Sender(site.net, site.handset, ports[1], "pcmu", hz=1500, seconds=2.5)
    assert a.wait() == 0 and b.wait() == 0
    rate, s = audio.read_wav(wait_file(sb.state / "sim" / "two.wav"))
    voice = s[rate // 2: 2 * rate]
    assert audio.margin(voice, 1000, (500, 2000), rate) >= 20
    assert audio.margin(voice, 1500, (500, 2000), rate) >= 20
    site.close()
