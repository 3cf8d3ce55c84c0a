"""Tones and telephone events of the media server in a device sandbox on a
test network, the channels opened through the platform library's audio client
(voxprobe) as a call opens them: an RFC 2833 digit (audio event 100) that
tshark decodes and GStreamer's rtpdtmfdepay recovers, an in-band DTMF digit
(code 50) in GStreamer's recording, and the call-waiting tone (code 46) on the
earpiece over the far party's audio."""

import os
import re
import subprocess
import sys
import time

from test_dsp_model import wait_file
from test_voxhub import PROBE
from test_voxhub_channels import HANDSET, PEER, dsp, media_up, probe, udp_bound

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import audio  # noqa: E402
import gst  # noqa: E402

PORT = 5020
EVENT_PT = 101


def rtp_events(pcap):
    """The handset's telephone-event packets as tshark decodes them."""
    r = subprocess.run(["tshark", "-n", "-r", str(pcap), "-d", f"udp.port=={PORT},rtp",
                        "-o", f"rtpevent.event_payload_type_value:{EVENT_PT}",
                        "-Y", f"ip.src=={HANDSET} && rtp.p_type=={EVENT_PT}", "-T", "fields",
                        "-e", "frame.time_epoch", "-e", "rtp.marker", "-e", "rtp.timestamp", "-e", "rtpevent.event_id",
                        "-e", "rtpevent.end_of_event", "-e", "rtpevent.duration"],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:  # tshark without the preference: decode the payload type as the events
        r = subprocess.run(["tshark", "-n", "-r", str(pcap), "-d", f"udp.port=={PORT},rtp",
                            "-d", f"rtp.pt=={EVENT_PT},rtpevent",
                            "-Y", f"ip.src=={HANDSET} && rtp.p_type=={EVENT_PT}", "-T", "fields",
                            "-e", "frame.time_epoch", "-e", "rtp.marker", "-e", "rtp.timestamp",
                            "-e", "rtpevent.event_id", "-e", "rtpevent.end_of_event", "-e", "rtpevent.duration"],
                           capture_output=True, text=True, timeout=60, check=True)
    rows = []
    for line in r.stdout.splitlines():
        t, marker, ts, event, end, duration = line.split("\t")
        truth = lambda v: v in ("1", "True", "true")  # noqa: E731
        rows.append((float(t), truth(marker), int(ts), int(event), truth(end), int(duration)))
    return rows


def dtmfdepay_digits(pcap, tmp_path):
    """The digits GStreamer's rtpdtmfdepay finds in the telephone-event packets."""
    events = tmp_path / "events.pcap"
    subprocess.run(["tshark", "-n", "-r", str(pcap), "-d", f"udp.port=={PORT},rtp",
                    "-Y", f"ip.src=={HANDSET} && rtp.p_type=={EVENT_PT}", "-F", "pcap", "-w", str(events)],
                   capture_output=True, timeout=60, check=True)
    caps = ("application/x-rtp,media=audio,clock-rate=8000,encoding-name=TELEPHONE-EVENT,"
            f"payload={EVENT_PT}")
    r = subprocess.run([gst.GST, "-m", "filesrc", f"location={events}", "!", "pcapparse", "!", caps, "!",
                        "rtpdtmfdepay", "!", "fakesink"], capture_output=True, text=True, timeout=60)
    return [int(n) for n in re.findall(r"dtmf-event.*?number=\(int\)(\d+)", r.stdout)]


def test_a_telephone_event_goes_out_as_rfc2833_and_an_in_band_digit_reaches_the_far_end(
        make_sandbox, make_net, tmp_path):
    net, sb = media_up(make_sandbox, make_net)
    pcap = tmp_path / "tx.pcap"
    cap = net.capture(pcap, f"udp port {PORT}")
    rx = gst.Receiver(net, PORT, "pcmu", tmp_path / "rx.wav")
    probe(sb, "open-in", 1, 1, PEER, PORT, 4, 20, EVENT_PT)
    sb.wait_log(rf"RFC2833 payload type {EVENT_PT} on channel \d+, every 20 ms")
    time.sleep(1.0)
    # Audio event 100: digit 5 for 200 ms (digit in the top byte of w2, the duration below).
    probe(sb, "event", 100, 0, 0, (5 << 24) | 200)
    time.sleep(1.0)
    # Code 50: DTMF digit 1 on, into the encoder (mode 3), then off (51).
    probe(sb, "event", 50, 1, 3)
    time.sleep(0.8)
    probe(sb, "event", 51)
    time.sleep(0.5)
    rate, s = audio.read_wav(rx.stop())
    cap.terminate()
    cap.wait(timeout=10)

    ev = rtp_events(pcap)
    assert len(ev) >= 12, ev
    assert all(e[3] == 5 for e in ev), ev
    assert ev[0][1] and not any(e[1] for e in ev[1:]), "the marker on the first packet only"
    assert len({e[2] for e in ev}) == 1, "one RTP timestamp for the event"
    ends = [e for e in ev if e[4]]
    assert len(ends) == 3 and ev[-3:] == ends, ends
    assert {e[5] for e in ends} == {1600}, ends
    updates = [e for e in ev if not e[4]]
    gaps = [b[0] - a[0] for a, b in zip(updates, updates[1:])]
    assert all(0.005 <= g <= 0.06 for g in gaps), gaps  # every packet period (20 ms)
    steps = [b[5] - a[5] for a, b in zip(updates, updates[1:])]
    assert set(steps) == {160}, steps
    assert dtmfdepay_digits(pcap, tmp_path) == [5]

    assert "1" in audio.dtmf_digits(s, rate), audio.dtmf_digits(s, rate)
    on = [b for b in audio.blocks(s, 20, rate) if audio.rms(b) > 300]
    assert on, "no in-band digit"
    assert audio.margin(sum(on[2:-2], []), 697, (770, 852, 941), rate) >= 10
    assert audio.margin(sum(on[2:-2], []), 1209, (1336, 1477), rate) >= 10


def test_the_call_waiting_tone_sounds_on_the_earpiece_over_the_far_partys_audio(make_sandbox, make_net):
    net, sb = media_up(make_sandbox, make_net)
    port = int(probe(sb, "port").split()[1])
    probe(sb, "open-eg", 1, 1, 4, 20, port)
    assert dsp(sb, "record", "earpiece", "3000", "/sim/ear.wav").strip() == "0"
    tx = gst.Sender(net, HANDSET, port, "pcmu", hz=1000, seconds=3.0)
    time.sleep(1.0)
    probe(sb, "event", 46, 6, 1)  # tone 6: 440 Hz for 400 ms
    assert tx.wait() == 0
    rate, s = audio.read_wav(wait_file(sb.state / "sim" / "ear.wav"))
    blocks = audio.blocks(s, 20, rate)
    far = [b for b in blocks if audio.margin(b, 1000, (500, 2000), rate) >= 20]
    # The far party's 1 kHz leaks into 440 Hz some 35 dB down; the tone lifts 440 to near its level.
    tone = [i for i, b in enumerate(blocks)
            if audio.rms(b) > 300
            and audio.db(audio.goertzel(b, 440, rate)) > audio.db(audio.goertzel(b, 1000, rate)) - 20]
    assert len(far) >= 50, len(far)
    assert 17 <= len(tone) <= 22, len(tone)  # 400 ms of 20 ms blocks
    assert tone[-1] - tone[0] == len(tone) - 1, tone
    # While the tone sounds, the far party is still heard under it.
    mid = blocks[tone[len(tone) // 2]]
    assert audio.db(audio.goertzel(mid, 1000, rate)) > audio.db(audio.goertzel(mid, 2000, rate)) + 20
    assert udp_bound(sb, port)
