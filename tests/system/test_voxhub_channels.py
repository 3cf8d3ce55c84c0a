"""The media server's channels in a device sandbox on a test network, opened
without the call control through the platform library's audio client
(voxprobe): the receive side plays GStreamer's RTP on the earpiece, the send
side carries the microphone to GStreamer, and audio event 95 closes both; in G.711, in G.722
both ways, and in G.729 towards GStreamer's decoder."""

import os
import subprocess
import sys
import time

import pytest

from handset import wait_until
from test_dsp_model import on_blocks, wait_file
from test_voxhub import AUDIO_SLOT, BASE, BOARD, BOARDCTL, PROBE, RELAYDPROBE, VOXHUB, voxhub_pid
from test_voxhub_dsp import dsp_status

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import audio  # noqa: E402
import gst  # noqa: E402

PEER, HANDSET = "10.86.0.1", "10.86.0.2"


def dsp(sb, *args):
    return sb.run([BOARDCTL, "dsp", *args], check=True).stdout


def probe(sb, *args):
    return sb.run([PROBE, *map(str, args)], check=True).stdout


def media_up(make_sandbox, make_net):
    net = make_net(addr=PEER + "/24", dhcp=False)
    sb = make_sandbox([BOARD] + BASE + [VOXHUB], net=net, addr=HANDSET + "/24")
    pid = voxhub_pid(sb)
    sb.wait_journal("signal", sig="SIGCONT", **{"from": str(pid)})
    sb.run([RELAYDPROBE, "trace", AUDIO_SLOT, "7"], check=True)
    sb.wait_log(r"log levels 0\.\.7")
    wait_until(lambda: dsp_status(sb) == [pid, 1], 30, "the DSP running")
    return net, sb


def udp_bound(sb, port):
    return f":{port}" in sb.run(["ss", "-Huln", f"sport = :{port}"]).stdout


def packets_from_handset(pcap, port):
    r = subprocess.run(["tshark", "-n", "-r", str(pcap), "-Y", f"ip.src=={HANDSET} && udp.dstport=={port}", "-T",
                        "fields", "-e", "frame.time_epoch"], capture_output=True, text=True, timeout=60, check=True)
    return [float(t) for t in r.stdout.split()]


# media type of the open, the codec GStreamer sends to the earpiece (None: the receive side is not
# tried), the codec GStreamer decodes from the microphone.
CODECS = [("pcmu", 4, "pcmu", "pcmu"), ("g722", 6, "g722", "g722"), ("g729", 12, None, "g729")]


@pytest.mark.parametrize("name,media,rx_codec,tx_codec", CODECS, ids=[c[0] for c in CODECS])
def test_a_channel_pair_opened_by_the_audio_client_carries_audio_both_ways_and_event_95_closes_it(
        make_sandbox, make_net, tmp_path, name, media, rx_codec, tx_codec):
    net, sb = media_up(make_sandbox, make_net)
    port = int(probe(sb, "port").split()[1])
    assert port > 0
    # The receive side: GStreamer's 1 kHz on the port plays on the earpiece.
    probe(sb, "open-eg", 1, 1, media, 20, port)
    wait_until(lambda: udp_bound(sb, port), 10, "the receive socket bound")
    if rx_codec:
        assert dsp(sb, "record", "earpiece", "3000", "/sim/ear.wav").strip() == "0"
        tx = gst.Sender(net, HANDSET, port, rx_codec, hz=1000, seconds=2.5)
        assert tx.wait() == 0
        rate, s = audio.read_wav(wait_file(sb.state / "sim" / "ear.wav"))
        heard = on_blocks(s, 1000)
        assert len(heard) >= 150, len(heard)
        assert audio.margin(sum(heard[5:-5], []), 1000, (500, 2000)) >= 20

    # The send side on the same channel: the microphone's 697 Hz reaches GStreamer.
    assert dsp(sb, "tap", "handset", "tone", "697", "-12").strip() == "0"
    pcap = tmp_path / "tx.pcap"
    cap = net.capture(pcap, "udp port 5020")
    rx = gst.Receiver(net, 5020, tx_codec, tmp_path / "rx.wav")
    probe(sb, "open-in", 1, 1, PEER, 5020, media, 20)
    time.sleep(3.0)
    rate, s = audio.read_wav(rx.stop())
    assert len(s) >= 2 * rate, len(s)
    assert audio.margin(s[rate // 5:], 697, (500, 1000, 1209), rate) >= 20

    # Event 95 closes both sides: nothing more goes out, and no codec is left.
    probe(sb, "event", 95)
    sb.wait_log(r"RTP removes TX/RX chan 0")
    closed = time.time()
    time.sleep(1.0)
    cap.terminate()
    cap.wait(timeout=10)
    sent = packets_from_handset(pcap, 5020)
    assert len(sent) >= 100
    assert not [t for t in sent if t > closed + 0.1]
    wait_until(lambda: not udp_bound(sb, port), 10, "the receive socket closed")
    model = sb.run([BOARDCTL, "dsp", "model"], check=True).stdout
    assert "vcd 0x200" not in model and "vcd 0x300" not in model, model
