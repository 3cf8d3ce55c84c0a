"""The media server's voice-quality estimate and diagnostics in a device sandbox with a call's
channels opened through the audio client (voxprobe): GStreamer's PCMU gives 4.5 MOS without loss
and a lower score with 5 % of its packets dropped, a second channel's close leaves the estimate
running; DSPX requests on "/tmp/mqMT": a pass-through answered by the DSP model, and the jitter
recorder capturing the call's packets into "/audio/jitter.bny" and its text; with the transducer bit
in "/vxr/mfginfo" a full "/voice_cfg/dspParms.txt" gives the headset path's first AEC set, a short
one changes nothing."""

import os
import struct
import sys
import time

from handset import wait_until
from test_voxhub import AUDIO_SLOT, BASE, BOARD, BOARDCTL, RELAYDPROBE, VOXHUB, voxhub_pid
from test_voxhub_channels import HANDSET, PEER, media_up, probe, udp_bound
from test_voxhub_dsp import dsp_status

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import gst  # noqa: E402

PCMU = 4


def send_pcmu(net, port, seconds, drop=0.0):
    """A 1 kHz sine as PCMU to the handset; identity drops the given share of the packets."""
    _, _, rate, encode, _ = gst.CODECS["pcmu"]
    dropper = f"identity drop-probability={drop} ! " if drop else ""
    pipeline = (f"audiotestsrc is-live=true freq=1000 volume=0.3 samplesperbuffer={rate // 50} "
                f"num-buffers={int(seconds * 50)} ! audio/x-raw,format=S16LE,rate={rate},channels=1 ! "
                f"{encode} ! {dropper}udpsink host={HANDSET} port={port}")
    return net.run_peer([gst.GST, "-q"] + pipeline.split())


def vq(sb, stream=0):
    """The report's texts: last, mean, minimum, maximum score, version, overall, current, maximum loss
    ratio, loss runs, severe runs."""
    words = probe(sb, "stats", stream).splitlines()[0].split()
    assert words[0] == "vq", words
    return words[1:]


def rtcp(sb, stream=0):
    """The report's RTCP fields: active sessions, the channel's reports and BYEs sent, its session
    active, compounds taken and dropped."""
    for line in probe(sb, "stats", stream).splitlines():
        if line.startswith("rtcp "):
            return [int(w) for w in line.split()[1:]]
    raise AssertionError("no rtcp line")


def call(sb, stream):
    """A receive and a send side of one stream, as a call opens them; the receive port."""
    port = int(probe(sb, "port").split()[1])
    probe(sb, "open-eg", 1, stream, PCMU, 20, port)
    wait_until(lambda: udp_bound(sb, port), 10, "the receive socket bound")
    probe(sb, "open-in", 1, stream, PEER, 5020 + 2 * stream, PCMU, 20)
    return port


def test_a_clean_pcmu_stream_scores_4_5_without_loss(make_sandbox, make_net):
    net, sb = media_up(make_sandbox, make_net)
    port = call(sb, 1)
    tx = send_pcmu(net, port, 16)
    time.sleep(13)
    last, mean, low, high, version, overall, current, worst, runs, severe = vq(sb)
    assert tx.wait(timeout=30) == 0
    assert version == "0.95"
    assert float(mean) == 4.5 and float(last) == 4.5, (last, mean, low, high)
    assert float(overall) == 0 and float(worst) == 0, (overall, current, worst)
    assert (runs, severe) == ("0", "0")
    # The call's RTCP session reports on its own timer; the statistics report shows it.
    wait_until(lambda: rtcp(sb)[1] >= 1, 15, "the session's first RTCP report")
    sessions, _, byes, active, _, _ = rtcp(sb)
    assert (sessions, byes, active) == (1, 0, 1)


def test_dropped_packets_lower_the_score_and_a_second_channels_close_keeps_the_estimate_moving(
        make_sandbox, make_net):
    net, sb = media_up(make_sandbox, make_net)
    port = call(sb, 1)
    call(sb, 2)
    tx = send_pcmu(net, port, 26, drop=0.05)
    time.sleep(13)
    first = vq(sb)
    assert 0.02 <= float(first[5]) <= 0.09, first
    assert float(first[1]) < 4.5, first
    assert int(first[8]) > 0, first
    # The second channel closes; the first one's estimate goes on once a second.
    probe(sb, "close-eg", 1, 2)
    sb.wait_log(r"CloseEgStrm- ChType 0 StrmID\(1:2\) Chan 1", timeout=10)
    time.sleep(6)
    later = vq(sb)
    assert tx.wait(timeout=30) == 0
    assert int(later[8]) > int(first[8]) or later[0] != first[0], (first, later)


def dspx(sb, mtype, dest, command, op1=0, op2=0):
    probe(sb, "mtq", mtype, dest | 7 << 16, command, op1, op2, 0)


def dspx_reply(sb, mtype):
    out = probe(sb, "mtq-reply", mtype + 100).split()
    assert out[0] == "reply" and int(out[1]) == mtype + 100, out
    body = bytes.fromhex(out[3])
    dest, app, command, _, op1, op2, length = struct.unpack_from("<4H3I", body)
    return int(out[2]), dest, app, command, op1, op2, length


def test_dspx_pass_through_and_the_jitter_recorder(make_sandbox, make_net):
    net, sb = media_up(make_sandbox, make_net)
    # A pass-through to the DSP is answered to the requester's type + 100 from 97 with the model's
    # status; the command is the answer's code, 0 for a plain reply.
    dspx(sb, 9, 257, 0x8103)
    size, dest, app, command, op1, op2, length = dspx_reply(sb, 9)
    assert (size, dest, app, command) == (28, 97, 7, 0)
    assert (op1, op2) == (0, 0)
    sb.wait_log(r"DSPX - dsp fw command was sent 8103 ok")
    # Audio event 84 carries a whole request, its type word first: the same answer to that type + 100.
    probe(sb, "event", 84, 11, 257 | 7 << 16, 0x8103, 0, 0, 0)
    assert dspx_reply(sb, 11)[:4] == (28, 97, 7, 0)

    # The jitter recorder: memory, start at once, on while the call's packets arrive, off, capture, text.
    port = call(sb, 1)
    dspx(sb, 5, 99, 0xDE0F, 400)
    dspx(sb, 5, 99, 0xDE12, 1)
    tx = send_pcmu(net, port, 2)
    assert tx.wait(timeout=30) == 0
    dspx(sb, 5, 99, 0xDE12, 0)
    dspx(sb, 5, 99, 0xDE13)
    line = sb.wait_log(r" jtFILE- Capture Done \d+ lines")
    captured = int(line.split("Capture Done ")[1].split()[0])
    assert captured > 50, line
    dspx(sb, 5, 99, 0xDE14)
    sb.wait_log(r"jtREADER Done \d+ lines")
    bny = (sb.state / "audio" / "jitter.bny").read_bytes()
    zero, size, records, tags, state = struct.unpack_from("<I4H", bny)
    assert (zero, size, records, tags, state) == (0, 32, 400, 16, 4)
    assert len(bny) == 32 + 32 * captured
    text = (sb.state / "audio" / "jitter.txt").read_text()
    assert "OUE NORMAL" in text and "OUT NORMAL" in text, text[:2000]
    assert text.count("\n") > captured


def parms_sandbox(make_sandbox, values):
    """The media server started with the transducer bit, a full coefficient file and a parameter file
    of `values`."""
    sb = make_sandbox([BOARD] + BASE + [VOXHUB], start=False)
    mfginfo = bytearray(160)
    struct.pack_into("<H", mfginfo, 38, 0x0002)
    (sb.state / "vxr").mkdir(parents=True, exist_ok=True)
    (sb.state / "vxr" / "mfginfo").write_bytes(bytes(mfginfo))
    (sb.state / "voice_cfg").mkdir(parents=True, exist_ok=True)
    # The coefficient file must be there for the parameters to be read.
    (sb.state / "voice_cfg" / "dspCoefs.txt").write_bytes(b"".join(b"%d\r\n" % (i + 1) for i in range(100)))
    (sb.state / "voice_cfg" / "dspParms.txt").write_bytes(
        b"! parameters\r\n" + b"".join(b"%d\r\n" % v for v in values))
    sb.start(timeout=20)
    pid = voxhub_pid(sb)
    sb.wait_journal("signal", sig="SIGCONT", **{"from": str(pid)})
    sb.run([RELAYDPROBE, "trace", AUDIO_SLOT, "7"], check=True)
    wait_until(lambda: dsp_status(sb) == [pid, 1], 30, "the DSP running")
    return sb


def headset_aec_set(sb):
    """The first AEC set the model holds once the headset path is taken: its 30 words."""
    def aec():
        for line in sb.run([BOARDCTL, "dsp", "model"], check=True).stdout.splitlines():
            if line.startswith("aec-set1 "):
                n, *words = line.split()[1:]
                return int(n), [int(w, 16) for w in words]
        return 0, []
    # The DSP's start takes the handset path first; a count read before that set arrives would
    # take the handset's set for the headset's.
    wait_until(lambda: aec()[0] >= 1, 10, "the start's handset path AEC set")
    before = aec()[0]
    probe(sb, "event", 3)
    wait_until(lambda: aec()[0] > before, 10, "the headset path's AEC set")
    return aec()[1]


def test_the_transducer_bit_and_a_full_parameter_file_give_the_headset_aec_set(make_sandbox):
    sb = parms_sandbox(make_sandbox, [1000 + i for i in range(450)])
    assert headset_aec_set(sb) == [1000 + i for i in range(30)]


def test_a_parameter_file_of_449_values_changes_nothing(make_sandbox):
    sb = parms_sandbox(make_sandbox, [1000 + i for i in range(449)])
    sb.wait_log(r"Parms Substitution \*\*\*ERROR\*\*\*  Tables require 450 entries; Only 449 valid entries.")
    aec = headset_aec_set(sb)
    assert len(aec) == 30
    assert aec != [1000 + i for i in range(30)]
