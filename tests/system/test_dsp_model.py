"""The DSP firmware model in a device sandbox: a voice client with the media
server's device layer (dspvox) boots the DSP and opens decoders and encoders;
GStreamer in the test network is the other end of the codecs, and boardctl
feeds the microphone tap and records the speakers."""

import os
import queue
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import audio  # noqa: E402
import gst  # noqa: E402

BOARD = "wait /sbin/board gpio3 tps65010 dspchan"
BOARDCTL = "/usr/local/bin/boardctl"
PEER, HANDSET = "10.79.0.1", "10.79.0.2"

# codec name, DSP codec code, frame type, frame bytes, GStreamer codec
ENCODERS = [
    ("mu-law", 0x10, 0x10, 80, "pcmu"),
    ("a-law", 0x11, 0x11, 80, "pcma"),
    ("g722-64", 0x20, 0x20, 80, "g722"),
    ("g722-56", 0x21, 0x20, 80, "g722"),
    ("g722-48", 0x22, 0x20, 80, "g722"),
    ("g729", 0x92, 0x90, 10, "g729"),
    ("g729b", 0x93, 0x90, 10, "g729"),
    ("linear-16k", 0xB0, 0xB0, 320, "l16"),
]


class Vox:
    """dspvox inside the sandbox, one command a line, one answer a line."""

    def __init__(self, sb):
        self.p = sb.spawn(["/usr/local/bin/dspvox"], stdin=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))

    def cmd(self, text, timeout=30):
        self.p.stdin.write(text + "\n")
        self.p.stdin.flush()
        try:
            return self.lines.get(timeout=timeout).split()
        except queue.Empty:
            raise AssertionError(f"dspvox gave no answer to {text!r}") from None


def dsp(sb, *args):
    return sb.run([BOARDCTL, "dsp", *args], check=True).stdout


def frames(path):
    """The ingress frames dspvox wrote: [(time, type, bytes)]."""
    data, out, at = path.read_bytes(), [], 0
    while at + 8 <= len(data):
        t = int.from_bytes(data[at:at + 4], "little")
        typ = int.from_bytes(data[at + 4:at + 6], "little")
        n = int.from_bytes(data[at + 6:at + 8], "little")
        out.append((t, typ, data[at + 8:at + 8 + n]))
        at += 8 + n
    return out


# A frame time. The DSP's ticks keep to 10 ms boundaries, so one that came late can
# be followed by the next at once; a pump kept from its turn this long by the host
# may then find the ingress ring's two frames overrun.
STARVED_US = 10_000


def in_time(run, attempts=5):
    """run(attempt) talks through dspvox and checks what it got. A run that
    fails while the host starved dspvox's pump says nothing of the DSP model
    and is run again; any other failure stands."""
    for attempt in range(attempts):
        try:
            return run(attempt)
        except AssertionError as e:
            talk = getattr(e, "talk", None)
            if not talk or int(talk[5]) < STARVED_US or attempt == attempts - 1:
                raise


def talk(vox, args):
    answer = vox.cmd(f"talk {args}")
    assert answer[0] == "talk" and len(answer) == 6, answer
    return answer


class Starvable:
    """Marks a failed check with the talk answer, for in_time."""

    def __init__(self, answer):
        self.answer = answer

    def __enter__(self):
        return self

    def __exit__(self, kind, e, tb):
        if isinstance(e, AssertionError):
            e.talk = self.answer
        return False


def wait_file(path, timeout=20):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, f"{path} never came"
        time.sleep(0.05)
    return path


def on_blocks(samples, hz, rate=16000):
    """The signal from the first to the last 10 ms block that carries hz."""
    bs = audio.blocks(samples, 10, rate)
    on = [i for i, b in enumerate(bs) if audio.margin(b, hz, (500, 2000), rate) >= 20]
    assert on, f"no {hz} Hz at all"
    return bs[on[0]:on[-1] + 1]


@pytest.fixture
def handset(make_sandbox, make_net):
    net = make_net(addr=PEER + "/24", dhcp=False)
    sb = make_sandbox([BOARD], net=net, addr=HANDSET + "/24")
    vox = Vox(sb)
    assert vox.cmd("boot") == ["boot", "0"]
    return net, sb, vox


@pytest.mark.parametrize("name,code,ftype,size,codec", ENCODERS, ids=[e[0] for e in ENCODERS])
def test_encoder_fed_1khz_gives_frames_of_its_size_that_gstreamer_decodes_to_1khz(handset, tmp_path, name,
                                                                                   code, ftype, size, codec):
    net, sb, vox = handset
    assert vox.cmd(f"open-enc 0 {code} 0") == ["open-enc", "0"]
    assert dsp(sb, "tap", "handset", "tone", "1000", "-12").strip() == "0"
    # Frames of the codec's size and type, with none missing once the two
    # that waited in the ring before the client read are through.
    def run(attempt):
        answer = talk(vox, "0 0.5 - /sim/sizes.bin")
        with Starvable(answer):
            got = frames(sb.state / "sim" / "sizes.bin")
            assert len(got) >= 35, answer
            assert {(typ, len(b)) for _, typ, b in got} == {(ftype, size)}
            assert all(b[0] - a[0] == 160 for a, b in zip(got[2:], got[3:]))

    in_time(run)
    # Carried as RTP to GStreamer's decoder: 1 kHz.
    rx = gst.Receiver(net, 5004, codec, tmp_path / "rx.wav")
    sent = vox.cmd(f"rtp-out 0 {PEER} 5004 {gst.payload_type(codec)} 2")
    assert sent[0] == "rtp-out" and int(sent[1]) >= 150, sent
    rate, s = audio.read_wav(rx.stop())
    assert len(s) >= rate, f"GStreamer decoded {len(s)} samples"
    voice = s[rate // 5:]
    assert audio.margin(voice, 1000, (500, 2000), rate) >= 20


@pytest.mark.parametrize("codec,code,size", [("pcmu", 0x10, 80), ("pcma", 0x11, 80), ("g722", 0x20, 80)])
def test_rtp_that_gstreamer_encoded_of_1khz_plays_as_1khz_on_the_earpiece(handset, codec, code, size):
    net, sb, vox = handset
    assert vox.cmd(f"open-dec 0 {code} {size}") == ["open-dec", "0"]
    # GStreamer's 2 s start when its pipeline is up, a while later on a busy host: the
    # recording and the client's listening hold them with room to spare.
    assert dsp(sb, "record", "earpiece", "4500", "/sim/ear.wav").strip() == "0"
    tx = gst.Sender(net, HANDSET, 5006, codec, hz=1000, seconds=2.0)
    got = vox.cmd("rtp-in 0 5006 4.5")
    assert tx.wait() == 0
    assert got[0] == "rtp-in" and int(got[1]) >= 90 and int(got[2]) >= 150, got
    rate, s = audio.read_wav(wait_file(sb.state / "sim" / "ear.wav"))
    heard = on_blocks(s, 1000)
    assert len(heard) >= 150
    assert audio.margin(sum(heard[5:-5], []), 1000, (500, 2000)) >= 20


def test_silence_gives_one_comfort_noise_frame_then_empty_frames_sids_for_g729b_and_ilbc_is_refused(handset):
    net, sb, vox = handset
    assert vox.cmd("open-enc 0 0x10 1") == ["open-enc", "0"]
    vox.cmd("talk 0 0.5 - /sim/g711.bin")
    got = frames(sb.state / "sim" / "g711.bin")
    assert (got[0][1], len(got[0][2]), got[0][2][0]) == (0xD0, 4, 127)
    assert len(got) >= 35 and all((typ, len(b)) == (0x10, 0) for _, typ, b in got[1:])

    assert vox.cmd("open-enc 1 0x93 1") == ["open-enc", "0"]
    assert dsp(sb, "tap", "handset", "tone", "1000").strip() == "0"
    vox.cmd("talk 1 0.6 - -")
    assert dsp(sb, "tap", "handset", "off").strip() == "0"
    vox.cmd("talk 1 1.0 - /sim/g729b.bin")
    lens = [len(b) for _, _, b in frames(sb.state / "sim" / "g729b.bin")]
    assert 2 in lens and set(lens[20:]) <= {0, 2}, lens

    # No iLBC coder: its decoder and encoder opens are refused (word 4).
    assert vox.cmd("open-dec 2 0x40 38") == ["open-dec", "4"]
    assert vox.cmd("open-enc 2 0x40 0") == ["open-enc", "4"]
    assert "vcd 0x202" not in dsp(sb, "model")


def test_g711_both_ways_for_five_seconds_in_real_time(handset, tmp_path):
    """A G.711 decoder and encoder on DSP channel 0 for 5 s: the microphone's
    697 Hz comes back in every ingress frame, and the earpiece holds the
    egress frames' 1 kHz without a gap."""
    net, sb, vox = handset
    egress = gst.encode_file("pcmu", 1000, 6.0, sb.state / "sim" / "egress.ulaw")
    assert vox.cmd("open-dec 0 0x10 80") == ["open-dec", "0"]
    assert vox.cmd("open-enc 0 0x10 0") == ["open-enc", "0"]
    assert dsp(sb, "tap", "handset", "tone", "697", "-12").strip() == "0"

    def run(attempt):
        if attempt:  # the last run's recording ends before the next starts
            wait_file(sb.state / "sim" / f"ear{attempt - 1}.wav")
        assert dsp(sb, "record", "earpiece", "5200", f"/sim/ear{attempt}.wav").strip() == "0"
        answer = talk(vox, "0 5 /sim/egress.ulaw /sim/ingress.bin")
        with Starvable(answer):
            assert int(answer[1]) >= 480, answer
            assert answer[4] == "0", f"ingress frames overran the ring: {answer}"

            got = frames(sb.state / "sim" / "ingress.bin")[2:]
            assert len(got) >= 480
            assert all(b[0] - a[0] == 160 for a, b in zip(got, got[1:])), "an ingress frame is missing"
            assert {(typ, len(b)) for _, typ, b in got} == {(0x10, 80)}
            ulaw = tmp_path / "ingress.ulaw"
            ulaw.write_bytes(b"".join(b for _, _, b in got))
            wav = tmp_path / "ingress.wav"
            subprocess.run([gst.GST, "-q", "filesrc", f"location={ulaw}", "!",
                            "audio/x-mulaw,rate=8000,channels=1", "!", "mulawdec", "!"]
                           + gst.TO_WAV.split() + ["!", "filesink", f"location={wav}"],
                           check=True, timeout=60)
            rate, s = audio.read_wav(wav)
            assert audio.margin(s[rate // 10:], 697, (500, 1000, 1209), rate) >= 20
            assert not audio.tone_gaps(s[rate // 10:], 697, rate, others=(500, 1000))

            rate, ear = audio.read_wav(wait_file(sb.state / "sim" / f"ear{attempt}.wav"))
            heard = on_blocks(ear, 1000)
            assert len(heard) >= 480
            assert not audio.tone_gaps(sum(heard, []), 1000), "a gap in the earpiece's 1 kHz"

    in_time(run)


def words_hex(*words):
    return "".join(f"{w & 0xFF:02x}{(w >> 8) & 0xFF:02x}" for w in words)


def test_tones_heard_on_the_earpiece_have_their_cadence_and_dtmf_bursts_their_digits(handset):
    """Tone 1's 480 and 620 Hz come in 250 ms bursts with 250 ms of silence
    between; DTMF bursts of 1, 5 and 9 are heard as those digits."""
    net, sb, vox = handset
    for gen in (0x0400, 0x0401):
        assert vox.cmd(f"cmd 0x8107 0x0101 {words_hex(gen)}")[5:7] == ["0001", "0000"]
        connect = words_hex(gen, 2, 0x80FF, 0, 0, 0, 0, 0)
        assert vox.cmd(f"cmd 0x8108 0x0101 {connect}")[6] == "0000"
    tone1 = words_hex(1, 0x7703, 0, -1104, 0x711F, 0, -1404, *[0] * 6, 250, 250, *[0] * 6, 0xFFFF, 2)
    # Room for a late start of the tone: four whole runs must fit after it.
    assert dsp(sb, "record", "earpiece", "2600", "/sim/tone.wav").strip() == "0"
    assert vox.cmd(f"cmd 0x8401 0x0400 {tone1}")[6] == "0000"
    rate, s = audio.read_wav(wait_file(sb.state / "sim" / "tone.wav"))
    runs = audio.segments(s, rate)
    inner = runs[1:-1] if not runs[0][0] else runs[:-1]  # whole runs only
    assert len(inner) >= 4, runs
    assert all(abs(length - 250) <= 10 for _, length in inner), runs
    first_on = sum(length for on, length in runs[:runs.index(next(r for r in runs if r[0]))]) * rate // 1000
    burst = s[first_on + 160:first_on + 3840]
    assert audio.margin(burst, 480, (350, 440, 700), rate) >= 20
    assert audio.margin(burst, 620, (350, 440, 700), rate) >= 20
    assert vox.cmd("cmd 0x8402 0x0400")[6] == "0000"

    digits = {"1": (0x6D4C, -1561, 0x4A81, -2439), "5": (0x694C, -1706, 0x3FC5, -2601),
              "9": (0x6465, -1861, 0x331D, -2750)}
    # Three commands and their pauses; each command may wait on a busy host.
    assert dsp(sb, "record", "earpiece", "3000", "/sim/dtmf.wav").strip() == "0"
    for d in "159":
        f1, g1, f2, g2 = digits[d]
        burst = words_hex(0, f1, 0, g1, f2, 0, g2, *[0] * 6, 120, *[0] * 7, 1, 2)
        assert vox.cmd(f"cmd 0x8401 0x0401 {burst}")[6] == "0000"
        time.sleep(0.3)
    rate, s = audio.read_wav(wait_file(sb.state / "sim" / "dtmf.wav"))
    assert audio.dtmf_digits(s, rate) == ["1", "5", "9"]
