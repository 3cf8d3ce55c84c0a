"""The media server's RTP module in a device sandbox on a test network: rtpvox
boots the DSP for its media clock, receives into the jitter FIFO and reads it
every 10 ms, and sends G.711 frames every 10 ms. GStreamer in the test network
is the other end, tshark reads what went over the bridge."""

import os
import queue
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import audio  # noqa: E402
import gst  # noqa: E402

BOARD = "wait /sbin/board gpio3 tps65010 dspchan"
PEER, OTHER, HANDSET = "10.83.0.1", "10.83.0.3", "10.83.0.2"


class Vox:
    """rtpvox inside the sandbox, one command a line, one answer a line."""

    def __init__(self, sb):
        self.p = sb.spawn(["/usr/local/bin/rtpvox"], stdin=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))

    def send(self, text):
        self.p.stdin.write(text + "\n")
        self.p.stdin.flush()

    def answer(self, what, timeout=30):
        try:
            return self.lines.get(timeout=timeout).split()
        except queue.Empty:
            raise AssertionError(f"rtpvox gave no answer to {what!r}") from None

    def cmd(self, text, timeout=30):
        self.send(text)
        return self.answer(text, timeout)


def handset_up(make_sandbox, make_net):
    net = make_net(addr=PEER + "/24", dhcp=False)
    sb = make_sandbox([BOARD], net=net, addr=HANDSET + "/24")
    vox = Vox(sb)
    assert vox.cmd("boot") == ["boot", "0"]
    return net, sb, vox


def to_wav(ulaw, wav):
    subprocess.run([gst.GST, "-q", "filesrc", f"location={ulaw}", "!", "audio/x-mulaw,rate=8000,channels=1",
                    "!", "mulawdec", "!"] + gst.TO_WAV.split() + ["!", "filesink", f"location={wav}"],
                   check=True, timeout=60)
    return audio.read_wav(wav)


def rtp_fields(pcap, port, *fields):
    args = ["tshark", "-n", "-r", str(pcap), "-d", f"udp.port=={port},rtp", "-Y", f"rtp && udp.dstport=={port}",
            "-T", "fields", "-E", "separator=,"]
    for f in fields:
        args += ["-e", f]
    out = subprocess.run(args, capture_output=True, text=True, timeout=60, check=True).stdout
    return [line.split(",") for line in out.splitlines() if line]


def test_a_pcmu_tone_reaches_the_fifo_whole_after_60_ms_and_a_second_sender_reaches_nothing(make_sandbox,
                                                                                             make_net, tmp_path):
    net, sb, vox = handset_up(make_sandbox, make_net)
    assert net.run(["ip", "addr", "add", OTHER + "/24", "dev", "br0"]).returncode == 0
    vox.send("rx 5008 6.5 /sim/rx.ulaw")
    time.sleep(0.3)
    tx = gst.Sender(net, HANDSET, 5008, "pcmu", hz=1000, seconds=5.0)
    time.sleep(1.0)
    other = net.run_peer([gst.GST, "-q", "audiotestsrc", "is-live=true", "freq=440", "samplesperbuffer=160",
                          "num-buffers=100", "!", "audio/x-raw,format=S16LE,rate=8000,channels=1", "!",
                          "mulawenc", "!", "rtppcmupay", "ssrc=0x51515151", "!", "udpsink", f"host={HANDSET}",
                          "port=5008", f"bind-address={OTHER}"], stdout=subprocess.DEVNULL)
    got = vox.answer("rx", timeout=40)
    assert tx.wait() == 0
    other.wait(timeout=30)
    assert got[0] == "rx", got
    frames, received, foreign, first_ms, gaps, late, discards = map(int, got[1:])
    # 5 s of packets, the first taken by probation; none lost, none late.
    assert received >= 490, got
    assert frames >= received - 2, got  # 10 ms packets of one 80-byte frame each
    assert gaps == 0 and late == 0 and discards == 0, got
    assert 60 <= first_ms < 200, got
    assert foreign >= 50, got
    rate, s = to_wav(sb.state / "sim" / "rx.ulaw", tmp_path / "rx.wav")
    assert len(s) >= 4 * rate
    assert audio.margin(s, 1000, (440, 500, 2000), rate) >= 20
    assert not audio.tone_gaps(s, 1000, rate, others=(440, 500, 2000))


def test_sent_frames_reach_gstreamer_as_one_697_hz_stream_marked_expedited(make_sandbox, make_net, tmp_path):
    net, sb, vox = handset_up(make_sandbox, make_net)
    pcap = tmp_path / "tx.pcap"
    cap = net.capture(pcap, "udp port 5010")
    wav = tmp_path / "tx.wav"
    log = open(str(wav) + ".log", "wb")
    pipeline = (f"udpsrc port=5010 caps=application/x-rtp,media=audio,{gst.CODECS['pcmu'][0]} ! "
                f"rtpjitterbuffer latency=60 ! rtppcmudepay ! mulawdec ! {gst.TO_WAV} ! filesink location={wav}")
    rx = net.run_peer([gst.GST, "-q", "-e"] + pipeline.split(), stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    while net.run(["ss", "-Huln", "sport = :5010"]).stdout.find(":5010") < 0:
        assert rx.poll() is None and time.monotonic() < deadline, "GStreamer receiver did not start"
        time.sleep(0.05)
    got = vox.cmd(f"tx {PEER} 5010 3 697", timeout=30)
    assert got[0] == "tx" and int(got[1]) >= 148 and got[2] == "0", got
    time.sleep(0.5)
    rx.send_signal(2)
    rx.wait(timeout=10)
    log.close()
    cap.terminate()
    cap.wait(timeout=10)
    rate, s = audio.read_wav(wav)
    assert len(s) >= 2 * rate
    assert audio.margin(s[rate // 10:], 697, (500, 1000, 1209), rate) >= 20
    rows = rtp_fields(pcap, 5010, "rtp.ssrc", "rtp.seq", "rtp.timestamp", "rtp.p_type", "rtp.marker",
                      "ip.dsfield.dscp", "udp.length")
    assert len(rows) >= 148
    assert len({r[0] for r in rows}) == 1
    seqs = [int(r[1]) for r in rows]
    stamps = [int(r[2]) for r in rows]
    assert all((b - a) % 65536 == 1 for a, b in zip(seqs, seqs[1:]))
    assert all(b - a == 160 for a, b in zip(stamps, stamps[1:]))
    assert {r[3] for r in rows} == {"0"}
    assert [r[4] for r in rows[:2]] == ["1", "0"] and {r[4] for r in rows[1:]} == {"0"}
    assert {r[5] for r in rows} == {"46"}
    assert {r[6] for r in rows} == {str(8 + 172)}


def test_a_multicast_receive_joins_and_leaves_its_group_and_one_socket_serves_both_sides(make_sandbox,
                                                                                         make_net, tmp_path):
    net, sb, vox = handset_up(make_sandbox, make_net)
    # The group is joined on the interface of the default route, as on the WLAN.
    r = sb.run(["ip", "route", "add", "default", "via", PEER])
    assert r.returncode == 0, r.stderr
    pcap = tmp_path / "igmp.pcap"
    cap = net.capture(pcap, "igmp")
    got = vox.cmd("mrx 239.9.8.7 5012 1.0")
    assert got[:2] == ["mrx", "0"], got
    time.sleep(1.0)
    cap.terminate()
    cap.wait(timeout=10)
    r = subprocess.run(["tshark", "-n", "-r", str(pcap), "-T", "fields", "-e", "igmp.type", "-e",
                          "igmp.maddr", "-e", "igmp.record_type"],
                         capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert "239.9.8.7" in out, out
    kinds = set(out.split())
    # IGMPv2 report (0x16) and leave (0x17), or an IGMPv3 report (0x22) changing to and from exclude.
    assert ({"0x16", "0x17"} <= kinds) or ("0x22" in kinds and ("3" in kinds or "4" in kinds)), out
    got = vox.cmd(f"share 5014 {PEER} 5016")
    assert got == ["share", "1", "5014"], got
