"""The media server boots the DSP on the board: the firmware model's VCDs,
idle and wake, power-off, a SIGHUP that must not restart it, and an MMU abort
that restarts it through the audio-event path."""

import re

from handset import wait_until
from test_voxhub import AUDIO_SLOT, BOARDCTL, RELAYDPROBE, probe, voxhub_pid, voxhub_sandbox


def dsp_status(sb):
    out = sb.run(["od", "-An", "-tu4", "/var/run/FileDspstart"], check=True).stdout.split()
    return [int(w) for w in out]


def board(sb, *args):
    out = sb.run([BOARDCTL, *args], check=True).stdout
    return dict(line.split(" ", 1) for line in out.splitlines() if " " in line)


def vcds(sb):
    out = sb.run([BOARDCTL, "dsp", "model"], check=True).stdout
    return sorted(int(m, 16) for m in re.findall(r"^vcd 0x([0-9a-f]+)", out, re.M))


def boots(sb):
    """DSP boots that ended with the tone and ring VCDs open."""
    return len(re.findall(r"DspInitToneRingVds- Handles: Tone=x400 Ringer=x500 DTMF=x401 AEC=x601 x602", sb.log()))


def threads(sb, pid):
    names = []
    for tid in sb.run(["ls", f"/proc/{pid}/task"], check=True).stdout.split():
        names.append(sb.run(["cat", f"/proc/{pid}/task/{tid}/comm"], check=True).stdout.strip())
    return names


def test_audio_event_28_boots_the_dsp_and_the_model_holds_its_vcds(make_sandbox):
    sb = voxhub_sandbox(make_sandbox)
    pid = voxhub_pid(sb)
    sb.wait_journal("signal", sig="SIGCONT", **{"from": str(pid)})
    sb.run([RELAYDPROBE, "trace", AUDIO_SLOT, "7"], check=True)
    sb.wait_log(r"log levels 0\.\.7")
    # The first command that needs the DSP boots it at start-up; MT Start (28) boots it again.
    wait_until(lambda: dsp_status(sb) == [pid, 1], 20, "the DSP running")
    started = boots(sb)
    probe(sb, "event", 28)
    wait_until(lambda: boots(sb) == started + 1, 20, "the DSP booted by MT Start")
    wait_until(lambda: dsp_status(sb) == [pid, 1], 20, "the DSP running")
    assert vcds(sb) == [0x400, 0x401, 0x500, 0x601, 0x602]
    assert board(sb, "dsp", "state")["phase"] == "running"
    first = boots(sb)

    # Sleep puts the model idle, wake-up brings it back.
    probe(sb, "event", 78)
    wait_until(lambda: board(sb, "dsp", "state")["idle"] in ("1", "yes", "true"), 10, "the DSP idle")
    probe(sb, "event", 79)
    wait_until(lambda: board(sb, "dsp", "state")["idle"] in ("0", "no", "false"), 10, "the DSP awake")

    # SIGHUP lands on any thread; the DSP is not restarted for it.
    sb.run(["kill", "-HUP", str(pid)], check=True)
    sb.wait_log(r"SIGHUP received, signal 1")
    probe(sb, "event", 79)
    assert boots(sb) == first
    assert "DSP MMU Abort happened" not in sb.log()

    # A real MMU abort restarts the DSP through the audio-event path.
    sb.run([BOARDCTL, "dsp", "abort", "mmu", "0x1234"], check=True)
    wait_until(lambda: boots(sb) == first + 1, 30, "the DSP booted again")
    wait_until(lambda: dsp_status(sb) == [pid, 1], 20, "the DSP running again")
    names = threads(sb, pid)
    assert names.count("DSP") == 1, names
    assert names.count("DSP Signal Thre") == 1, names

    # Power-down turns the DSP supply off and the status file says 0.
    probe(sb, "event", 76)
    wait_until(lambda: dsp_status(sb) == [pid, 0], 20, "the DSP off")
    wait_until(lambda: "dsp off" in sb.run([BOARDCTL, "tps", "supply"], check=True).stdout, 10, "the supply off")
