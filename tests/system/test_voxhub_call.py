"""Two handsets calling each other: handsets "a" and "b" in sandboxes of their own on one test
network, each with the board, the DSP model and the media server, both registered with one
call-server simulator. a dials b's number from its keys card, the server rings b, b answers on
its Answer key and the server joins their media. 697 Hz fed to a's microphone is heard on b's
earpiece and 1,209 Hz from b's on a's; digit 5 keyed on a reaches the server as a keypad
button, whose send DTMF makes a send RFC 2833 digit 5 to b; EndCall on a ends the call on both
and leaves no RTP, decoder or encoder. The same call with SRTP keys per direction: both tones
heard, the RTP 4 bytes longer, its payloads hold neither tone as µ-law, and srtpdec with the
server's key gives the tone back."""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import audio  # noqa: E402
import gst  # noqa: E402
import tshark  # noqa: E402
from handset import wait_until  # noqa: E402

from callsite import EVENT_PT, call_site  # noqa: E402,F401
from test_dialcore_media import dsp, udp_bound, vcds  # noqa: E402
from test_dsp_model import on_blocks, wait_file  # noqa: E402

TONES = {"a": 697, "b": 1209}
RTP_PLAIN = 8 + 12 + 160       # UDP length of a 20 ms G.711 packet
SRTP_TAG = 4
KEYS = {  # what each handset receives with: key, salt
    "a": (bytes(range(0x11, 0x21)), bytes(range(0x31, 0x3F))),
    "b": (bytes(range(0x41, 0x51)), bytes(range(0x61, 0x6F))),
}
CIPHERS = ("srtp-cipher=(string)aes-128-icm,srtp-auth=(string)hmac-sha1-32,"
           "srtcp-cipher=(string)aes-128-icm,srtcp-auth=(string)hmac-sha1-32")


def crypto(name):
    key, salt = KEYS[name]
    return dict(encryption_algorithm=1, key_length=16, salt_length=14, key=key, salt=salt + b"\0\0")


def rtp_rows(pcap, src, port):
    """(udp length, payload type, marker, timestamp, event, end) of src's RTP to port."""
    r = subprocess.run([tshark.TSHARK, "-n", "-r", str(pcap), "-d", f"udp.port=={port},rtp",
                        "-d", f"rtp.pt=={EVENT_PT},rtpevent", "-Y", f"ip.src=={src} && udp.dstport=={port} && rtp",
                        "-T", "fields", "-e", "udp.length", "-e", "rtp.p_type", "-e", "rtp.marker",
                        "-e", "rtp.timestamp", "-e", "rtpevent.event_id", "-e", "rtpevent.end_of_event",
                        "-e", "frame.time_epoch", "-e", "rtp.ssrc"],
                       capture_output=True, text=True, timeout=60, check=True)
    truth = lambda v: v in ("1", "True", "true")  # noqa: E731
    rows = []
    for line in r.stdout.splitlines():
        length, pt, marker, ts, event, end, t, ssrc = (line.split("\t") + [""] * 8)[:8]
        rows.append(dict(length=int(length), pt=int(pt), marker=truth(marker), ts=int(ts),
                         event=int(event) if event else None, end=truth(end), time=float(t),
                         ssrc=int(ssrc, 16)))
    return rows


def ulaw(byte):
    """One G.711 µ-law byte as a 16-bit sample."""
    u = ~byte & 0xFF
    v = (((u & 0x0F) << 3) + 0x84) << ((u >> 4) & 7)
    return (0x84 - v) if u & 0x80 else (v - 0x84)


def payload_share(pcap, src, port, hz, after):
    """The share (dB) of hz in the whole power of src's audio payloads to port sent from the
    time after on, read as µ-law whether ciphered or not: near 0 dB where they carry the tone,
    far below for noise (a single bin of 2 s holds about 1/8000 of white noise)."""
    r = subprocess.run([tshark.TSHARK, "-n", "-r", str(pcap), "-d", f"udp.port=={port},rtp",
                        "-Y", f"ip.src=={src} && udp.dstport=={port} && rtp.p_type==0 && frame.time_epoch > {after}",
                        "-T", "fields", "-e", "rtp.payload"], capture_output=True, text=True, timeout=60, check=True)
    payload = bytes.fromhex("".join(r.stdout.split()).replace(":", ""))
    # The whole payload: RTP's 160 samples, with the SRTP tag where there is one.
    samples = [ulaw(x) for x in payload[:8000 * 2]]
    assert len(samples) >= 8000, len(samples)
    return audio.db(audio.goertzel(samples, hz, 8000)) - audio.db(audio.rms(samples) ** 2)


def hear_both_ways(site, tmp_path, tag):
    """Each handset's microphone tone on the other's earpiece, at least 20 dB above the 500 Hz
    and 2 kHz bins."""
    for name, hz in TONES.items():
        assert dsp(site[name].sb, "tap", "handset", "tone", str(hz), "-12").strip() == "0"
    tapped = time.time()
    for name, other in (("a", "b"), ("b", "a")):
        assert dsp(site[other].sb, "record", "earpiece", "3000", f"/sim/{tag}.wav").strip() == "0"
    for name, other in (("a", "b"), ("b", "a")):
        rate, s = audio.read_wav(wait_file(site[other].sb.state / "sim" / f"{tag}.wav"))
        heard = on_blocks(s, TONES[name])
        assert len(heard) >= 150, (other, len(heard))
        assert audio.margin(sum(heard[5:-5], []), TONES[name], (500, 2000)) >= 20, other
    return tapped


def media_flowing(site, bound):
    """Both media servers bound to their acknowledged ports, and RTP seen on the network from
    each to the other."""
    for p in (site["a"], site["b"]):
        port = bound[p.conn][1]
        wait_until(lambda: udp_bound(p.sb, port), 10, f"{p.name}'s media server on port {port}")
    for p, q in ((site["a"], site["b"]), (site["b"], site["a"])):
        bpf = f"udp and src host {p.addr} and dst port {bound[q.conn][1]}"
        r = site.net.run([tshark.TSHARK, "-n", "-q", "-i", "br0", "-f", bpf, "-c", "5", "-a", "duration:20",
                          "-w", "/dev/null"], timeout=40)
        assert "5 packets captured" in r.stderr, (p.name, r.stderr)


def ended_cleanly(site, bound, cap, pcap):
    """After the closes: no RTP from either, no decoder or encoder in either DSP model."""
    for p in (site["a"], site["b"]):
        port = bound[p.conn][1]
        wait_until(lambda: not udp_bound(p.sb, port), 10, f"{p.name}'s receive socket closed")
    closed = time.time()
    time.sleep(1.0)
    cap.terminate()
    cap.wait(timeout=10)
    for p, q in ((site["a"], site["b"]), (site["b"], site["a"])):
        rows = rtp_rows(pcap, p.addr, bound[q.conn][1])
        assert len(rows) >= 100, (p.name, len(rows))
        assert not [r for r in rows if r["time"] > closed + 0.1], p.name
        model = vcds(p.sb)
        assert "vcd 0x200" not in model and "vcd 0x300" not in model, (p.name, model)


def talking(call_site, subnet, tmp_path, crypto=None):
    """a calls b with the network captured; the tones heard both ways. Returns the site,
    join_call's ports, the capture, its file and when the tones began."""
    site = call_site(subnet)
    site.start()
    pcap = tmp_path / "call.pcap"
    cap = site.net.capture(pcap, "udp and not port 67 and not port 68")
    bound = site.call("a", "b", crypto=crypto)
    media_flowing(site, bound)
    tapped = hear_both_ways(site, tmp_path, "srtp" if crypto else "plain")
    return site, bound, cap, pcap, tapped


def test_a_calls_b_tones_both_ways_an_rfc2833_digit_and_end_call_leaves_nothing(call_site, tmp_path):
    site, bound, cap, pcap, tapped = talking(call_site, "10.191.0", tmp_path)
    a, b = site["a"], site["b"]

    # Digit 5 on a: a keypad button; the server's send DTMF makes a send RFC 2833 digit 5 to b.
    mark = site.server.mark()
    a.guictl("pick", "KEY_5")
    key = site.server.expect("KeypadButton", timeout=10, since=mark, conn=a.conn)
    assert key.fields["key"] == 5, key.fields
    site.server.send("SendDtmfTone", conn=a.conn, tone=5, conference_id=1, stream=1)
    time.sleep(1.5)

    site.hang_up("a", "b")
    ended_cleanly(site, bound, cap, pcap)
    ev = [r for r in rtp_rows(pcap, a.addr, bound[b.conn][1]) if r["pt"] == EVENT_PT]
    assert ev and all(e["event"] == 5 for e in ev), ev
    assert ev[0]["marker"] and not any(e["marker"] for e in ev[1:]), "the marker on the first packet only"
    assert len({e["ts"] for e in ev}) == 1, "one RTP timestamp for the event"
    ends = [e for e in ev if e["end"]]
    assert len(ends) == 3 and ev[-3:] == ends, ends
    # Plain RTP: 160 bytes of µ-law that hold the caller's tone.
    audio_rows = [r for r in rtp_rows(pcap, a.addr, bound[b.conn][1]) if r["pt"] == 0]
    assert {r["length"] for r in audio_rows} == {RTP_PLAIN}
    assert payload_share(pcap, a.addr, bound[b.conn][1], TONES["a"], tapped + 0.5) >= -3


REPLAY_PORT = 24300
REPLAY = ("import socket, sys, time\n"
          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
          "for line in open(sys.argv[1]):\n"
          "    s.sendto(bytes.fromhex(line.strip()), (sys.argv[2], int(sys.argv[3])))\n"
          "    time.sleep(0.002)\n")


def srtpdec_wav(site, pcap, src, port, key, salt, tmp_path):
    """src's SRTP to port, replayed from the capture to GStreamer's srtpdec with key and salt
    on the network, decoded into a WAV file."""
    out = subprocess.run([tshark.TSHARK, "-n", "-r", str(pcap), "-Y", f"ip.src=={src} && udp.dstport=={port}",
                          "-T", "fields", "-e", "data.data"], capture_output=True, text=True, timeout=60,
                         check=True).stdout
    packets = tmp_path / f"{src}-{port}.hex"
    packets.write_text(out)
    ssrc = rtp_rows(pcap, src, port)[0]["ssrc"]
    caps = (f"application/x-srtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0,ssrc=(uint){ssrc},"
            f"srtp-key=(buffer){(key + salt).hex()},{CIPHERS}")
    wav = tmp_path / f"{src}-{port}.wav"
    pipe = (f"srtpdec name=d udpsrc address={site.host} port={REPLAY_PORT} caps={caps} ! d.rtp_sink d.rtp_src ! "
            f"rtppcmudepay ! mulawdec ! {gst.TO_WAV} ! filesink location={wav}")
    log = open(str(wav) + ".log", "wb")
    rx = site.net.run_peer([gst.GST, "-q", "-e"] + pipe.split(), stdout=log, stderr=subprocess.STDOUT)
    bound = lambda: f":{REPLAY_PORT}" in site.net.run(["ss", "-Huln", f"sport = :{REPLAY_PORT}"]).stdout  # noqa: E731
    wait_until(bound, 10, "srtpdec's socket")
    r = site.net.run(["/usr/bin/python3", "-c", REPLAY, str(packets), site.host, str(REPLAY_PORT)])
    assert r.returncode == 0, r.stderr
    time.sleep(0.5)
    rx.send_signal(signal.SIGINT)
    rx.wait(timeout=10)
    log.close()
    return audio.read_wav(str(wav))


def test_the_same_call_with_srtp_keys_per_direction_hides_the_tones_on_the_wire(call_site, tmp_path):
    site, bound, cap, pcap, tapped = talking(call_site, "10.192.0", tmp_path,
                                             crypto={"a": crypto("a"), "b": crypto("b")})
    a, b = site["a"], site["b"]
    site.hang_up("a", "b")
    ended_cleanly(site, bound, cap, pcap)
    site.close()

    for p, q in ((a, b), (b, a)):
        port = bound[q.conn][1]
        rows = [r for r in rtp_rows(pcap, p.addr, port) if r["pt"] == 0]
        assert {r["length"] for r in rows} == {RTP_PLAIN + SRTP_TAG}, (p.name, {r["length"] for r in rows})
        # On the wire, read as µ-law, the payloads hold neither tone.
        for hz in TONES.values():
            assert payload_share(pcap, p.addr, port, hz, tapped + 0.5) <= -20, (p.name, hz)
        # srtpdec with the key the server gave the receiver opens them: the sender's tone.
        rate, s = srtpdec_wav(site, pcap, p.addr, port, *KEYS[q.name], tmp_path)
        assert len(s) >= 2 * rate, (p.name, len(s))
        assert audio.margin(s[rate // 5:], TONES[p.name], (500, 2000), rate) >= 20, p.name
