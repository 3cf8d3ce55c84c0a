"""Ringing end to end: dialcore against the call-server simulator with the board, the DSP
model, the media server and the TFTP daemon in the sandbox, and Debian's in.tftpd on the test
network as the lease's TFTP server. After the registration dialcore reads "Ringlist.xml" with
its own TFTP client (tshark sees the request); a ring-in with line 1's ring set to a 1 kHz
µ-law file makes the media server fetch the file and ring it on the loudspeaker, and the
server's ringer off silences it."""

import math
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import audio  # noqa: E402
from handset import wait_until  # noqa: E402

from callsite import MARGIN, site_factory  # noqa: E402,F401
from test_dsp_model import on_blocks, wait_file  # noqa: E402
from test_voxhub import BOARD, BOARDCTL, VOXHUB  # noqa: E402
from tftp_site import stop_capture, tftp_packets  # noqa: E402

SUBNET = "10.189.0"
HOST = f"{SUBNET}.1"
TFTPD = "wait /sbin/tftpd -t 1000 -n 3"
CFG = "/usr/local/bin/cfgclient"
PROBE = "/usr/local/bin/moskprobe"
RING_NAME_AT = 24 + 32 * 1   # line 1's ring record in the global mode settings
VIBRATE_AT = 254


def ulaw(sample):
    """G.711 µ-law of one 16-bit sample."""
    sign = 0x80 if sample < 0 else 0
    v = min(abs(sample), 32635) + 0x84
    exp, mask = 7, 0x4000
    while exp > 0 and not v & mask:
        exp, mask = exp - 1, mask >> 1
    return ~(sign | (exp << 4) | ((v >> (exp + 3)) & 0x0F)) & 0xFF


def tone_file(hz, seconds):
    return bytes(ulaw(int(12000 * math.sin(2 * math.pi * hz * i / 8000)))
                 for i in range(int(8000 * seconds)))


def set_global_mode(sb, ring=None, vibrate=None):
    """Line 1's ring name and the vibrate mode (u16 at 254) in the global mode settings."""
    raw = bytearray.fromhex(sb.run([CFG, "dump", "globalmode"], check=True).stdout.strip())
    if ring is not None:
        raw[RING_NAME_AT:RING_NAME_AT + 32] = ring.encode().ljust(32, b"\0")
    if vibrate is not None:
        raw[VIBRATE_AT:VIBRATE_AT + 2] = vibrate.to_bytes(2, "little")
    sb.run([CFG, "load", "globalmode", raw.hex()], check=True)


def dsp(sb, *args):
    return sb.run([BOARDCTL, "dsp", *args], check=True).stdout


def record(sb, ms, name, tap="loudspeaker"):
    assert dsp(sb, "record", tap, str(ms), f"/sim/{name}").strip() == "0"
    _, s = audio.read_wav(wait_file(sb.state / "sim" / name))
    return s


def test_a_ring_in_fetches_and_rings_the_lines_file_until_the_ringer_is_off(site_factory, tmp_path):
    """Ringlist.xml is read by dialcore after the registration; the line's 1 kHz ring file is
    fetched and rung on the loudspeaker until the ringer off, after which the tap is silent."""
    root = tmp_path / "tftproot"
    root.mkdir(mode=0o755)
    os.chmod(root, 0o755)
    files = {
        "Ringlist.xml": b"<RingList><Ring><DisplayName>Tone</DisplayName>"
                        b"<FileName>tone1k.raw</FileName></Ring></RingList>",
        "tone1k.raw": tone_file(1000, 6),
    }
    for name, data in files.items():
        (root / name).write_bytes(data)
        os.chmod(root / name, 0o644)
    site = site_factory(SUBNET, ["active"], dhcp={"tftp": [HOST]}, extra=[BOARD, VOXHUB, TFTPD])
    site.net.run_peer(["/usr/sbin/in.tftpd", "-L", "-s", "-a", f"{HOST}:69", str(root)])
    wait_until(lambda: f"{HOST}:69" in site.net.run(["ss", "-uln"]).stdout, 10, "in.tftpd")
    set_global_mode(site.sb, ring="tone1k.raw")
    site.sb.run(["/usr/local/bin/relaydprobe", "trace", "10", "7"], check=True)
    pcap = tmp_path / "tftp.pcap"
    cap = site.net.capture(pcap, "udp")
    time.sleep(2)
    site.start()
    act = site["active"]
    act.expect("Register", timeout=30 + MARGIN)
    act.expect("KeepAlive", timeout=15 + MARGIN)

    def list_read():
        return [p for p in tftp_packets(pcap) if p["opcode"] == 1 and p["file"] == "Ringlist.xml"]
    wait_until(list_read, 20, "dialcore's read request of Ringlist.xml")

    act.ring_in(call_ref=0x801, calling_number="1001", calling_name="Alice")
    wait_until(lambda: site.sb.run("test -s /audio/tone1k.raw").returncode == 0, 20,
               "the media server's fetch of the ring file")
    s = record(site.sb, 2000, "ring.wav")
    heard = on_blocks(s, 1000)
    assert len(heard) >= 50, len(heard)
    assert audio.margin(sum(heard, []), 1000, (600, 1500)) >= 20

    act.set_ringer(1, 1, 1, 0x801)
    time.sleep(1.5)
    s = record(site.sb, 1000, "after.wav")
    assert audio.rms(s) < 50, audio.rms(s)
    stop_capture(cap)
    rrqs = [p["file"] for p in tftp_packets(pcap) if p["opcode"] == 1]
    assert "Ringlist.xml" in rrqs and "tone1k.raw" in rrqs, rrqs

    # Connected, a second call's ring plays the call-waiting tone on the earpiece, no ring.
    act.call_state(5, 1, 0x801)
    time.sleep(0.5)
    act.call_state(4, 1, 0x802)
    act.set_ringer(3, 1, 1, 0x802)
    ear = record(site.sb, 1500, "waiting.wav", "earpiece")
    assert audio.margin(ear, 440, (600, 1000)) >= 20
    assert audio.rms(record(site.sb, 1000, "noring.wav")) < 50


def ring_type(sb):
    for line in sb.run([PROBE, "line-get"], check=True).stdout.splitlines():
        if line.startswith("ringType="):
            return int(line.split("=", 1)[1])
    return None


def test_a_ring_list_naming_a_missing_file_sets_ring_type_0_and_reports_its_name(site_factory, tmp_path):
    """With ring type 2 and a ring list whose second entry is not on the server, the fetch after
    the registration reports the file's name as not found and sets the built-in ring type 0."""
    subnet = "10.186.0"
    host = f"{subnet}.1"
    root = tmp_path / "tftproot"
    root.mkdir(mode=0o755)
    os.chmod(root, 0o755)
    (root / "Ringlist.xml").write_bytes(
        b"<RingList><Ring><DisplayName>Tone</DisplayName><FileName>tone1k.raw</FileName></Ring>"
        b"<Ring><DisplayName>Gone</DisplayName><FileName>gone2.raw</FileName></Ring></RingList>")
    (root / "tone1k.raw").write_bytes(tone_file(1000, 1))
    for f in root.iterdir():
        os.chmod(f, 0o644)
    site = site_factory(subnet, ["active"], dhcp={"tftp": [host]}, extra=[BOARD, VOXHUB, TFTPD])
    site.net.run_peer(["/usr/sbin/in.tftpd", "-L", "-s", "-a", f"{host}:69", str(root)])
    wait_until(lambda: f"{host}:69" in site.net.run(["ss", "-uln"]).stdout, 10, "in.tftpd")
    site.sb.run([PROBE, "ring-type-set", "2"], check=True)
    assert ring_type(site.sb) == 2
    site.start()
    act = site["active"]
    act.expect("Register", timeout=30 + MARGIN)
    site.sb.wait_log(r"File not found: gone2\.raw", timeout=30)
    wait_until(lambda: ring_type(site.sb) == 0, 10, "ring type 0")
    # Only the missing file was reported: the list itself was read.
    assert "File not found: Ringlist.xml" not in site.sb.log()


def test_vibrate_mode_toggles_the_vibrator_and_leaves_the_loudspeaker_silent(site_factory):
    """With the vibrate mode set a ring-in switches the power chip's vibrator on, off after
    500 ms and then every 1,000 ms, and nothing rings; the ringer off ends the toggling."""
    site = site_factory("10.190.0", ["active"], extra=[BOARD, VOXHUB])
    set_global_mode(site.sb, vibrate=1)
    site.start()
    act = site["active"]
    act.expect("Register", timeout=30 + MARGIN)
    act.expect("KeepAlive", timeout=15 + MARGIN)

    def toggles():
        return [l.split() for l in site.sb.run([BOARDCTL, "tps", "vib"], check=True).stdout.splitlines()[1:]]
    before = len(toggles())
    act.ring_in(call_ref=0x901, calling_number="1001", calling_name="Alice")
    s = record(site.sb, 3000, "vib.wav")
    assert audio.rms(s) < 50, audio.rms(s)
    wait_until(lambda: len(toggles()) >= before + 4, 10, "four vibrator toggles")
    t = toggles()[before:before + 4]
    assert [on for _, on in t] == ["on", "off", "on", "off"], t
    gaps = [int(b[0]) - int(a[0]) for a, b in zip(t, t[1:])]  # jiffies of 10 ms
    assert 45 <= gaps[0] <= 80 and all(90 <= g <= 135 for g in gaps[1:]), gaps
    act.set_ringer(1, 1, 1, 0x901)
    time.sleep(1.5)
    n = len(toggles())
    time.sleep(2.5)
    assert len(toggles()) == n, toggles()[n:]
    assert toggles()[-1][1] == "off"
