"""The power chip's nodes in a device sandbox: the board loads gpio3 and
tps65010; "/proc/tps65010" and "/dev/TPS" are reached through devio as the
media server reaches them, and the board's control socket shows the chip."""

import re

from handset import wait_until

BOARD = "wait /sbin/board gpio3 tps65010"
BOARDCTL = "/usr/local/bin/boardctl"
DEVIOPROBE = "/usr/local/bin/devioprobe"
TPSPROBE = "/usr/local/bin/tpsprobe"


def regs(sb):
    """The chip's registers as the board's model holds them: {number: value}."""
    out = sb.run([BOARDCTL, "tps", "regs"], check=True).stdout
    return {int(n): int(v, 16) for _, n, _, v in (line.split() for line in out.splitlines())}


def first_round(sb):
    """Waits until the chip's monitor has read the chip once and set its masks."""
    wait_until(lambda: "TPS regs:" in sb.run([BOARDCTL, "log"], check=True).stdout, 10, "the monitor's first round")


def dsp_state(sb):
    out = sb.run([BOARDCTL, "dsp", "state"], check=True).stdout
    return dict(line.split(" ", 1) for line in out.splitlines())


def supply(sb):
    return sb.run([BOARDCTL, "tps", "supply"], check=True).stdout.strip()


def test_led_command_and_led_ioctl_leave_the_chips_led_registers(make_sandbox):
    sb = make_sandbox([BOARD])
    assert sb.run([BOARDCTL, "modules"], check=True).stdout.split() == ["gpio3", "tps65010"]
    sb.run([DEVIOPROBE, "write", "/proc/tps65010", "led 0 1 10 20"], check=True)
    r = sb.run([TPSPROBE, "ioctl", "22", "1", "2", "5", "7"], check=True)
    assert r.stdout.split() == ["rc", "0", "1", "2", "5", "7"]
    chip = regs(sb)
    # LED 0: on 10, period 20 with mode 1's bit 7; LED 1: on 5 with mode 2's bit 7, period 7.
    assert (chip[8], chip[9], chip[10], chip[11]) == (0x0A, 0x94, 0x85, 0x07)


def test_dsp_supply_goes_off_through_the_library_and_on_through_the_node(make_sandbox):
    sb = make_sandbox([BOARD])
    assert supply(sb) == "dsp on"
    assert dsp_state(sb)["power"] == "on"
    assert sb.run([TPSPROBE, "power", "25", "0"], check=True).stdout.strip() == "rc 0"
    assert supply(sb) == "dsp off"
    state = dsp_state(sb)
    assert (state["power"], state["phase"]) == ("off", "reset")
    assert regs(sb)[16] & 0x11 == 0x11  # GPIO1 an output, driven high
    sb.run([DEVIOPROBE, "write", "/proc/tps65010", "dsp 1"], check=True)
    assert supply(sb) == "dsp on"
    assert dsp_state(sb)["power"] == "on"
    assert regs(sb)[16] & 0x11 == 0x10


def test_register_dump_read_through_devio_lists_what_the_chip_holds(make_sandbox):
    sb = make_sandbox([BOARD])
    first_round(sb)
    sb.run([DEVIOPROBE, "write", "/proc/tps65010", "write 0x0c 8"], check=True)
    text = sb.run([DEVIOPROBE, "read", "/proc/tps65010"], check=True).stdout
    lines = text.splitlines()
    assert lines[0] == "TPS65010 MODULE, dumping registers..     "
    dumped = {int(m[1], 16): int(m[2], 16) for m in (re.fullmatch(r"reg (\w+)=(\w+)", l) for l in lines[1:17])}
    assert dumped == regs(sb)
    assert sorted(dumped) == list(range(1, 17))
    assert dumped[12] == 8
    # Nothing is plugged: the monitor has found no charger.
    assert lines[17:] == ["chgstatus 0x0, regstatus 0x10, defgpio 0x0", "chg_mode = 9",
                          "chgr_reset_count = 0", "ac_status = 0"]


def test_bad_command_and_unknown_ioctl_are_refused_and_change_nothing(make_sandbox):
    sb = make_sandbox([BOARD])
    first_round(sb)
    before = regs(sb)
    r = sb.run([DEVIOPROBE, "write", "/proc/tps65010", "read"])
    assert r.returncode == 1 and "Invalid argument" in r.stderr
    assert "TPS65010_CMD: illegal cmd\nUsage:\n" in sb.run([BOARDCTL, "log"], check=True).stdout
    r = sb.run([TPSPROBE, "ioctl", "36", "0"])
    assert r.returncode == 1 and r.stdout.split()[:2] == ["rc", "-515"]
    assert regs(sb) == before
