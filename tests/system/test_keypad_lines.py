"""The keypad and the headset lines in a device sandbox: the board loads gpio3,
keypad, tps65010 and mpuio in boot order; keys and the headset worked through
boardctl reach the input nodes, read through devio by the GUI stand-in and by
devioprobe."""

import time

from handset import wait_until

BOARD = "wait /sbin/board gpio3 keypad tps65010 mpuio"
GUI = "wait /sbin/gui -r"
BOARDCTL = "/usr/local/bin/boardctl"
DEVIOPROBE = "/usr/local/bin/devioprobe"
MOSKPROBE = "/usr/local/bin/moskprobe"


def started(p):
    """The probe's first line, once it is reading."""
    line = p.stdout.readline()
    assert line == "ready\n", line + p.stderr.read()
    return p


def records(lines):
    """(type, code, value) of each "event" line, and the byte count of each read."""
    events = [tuple(int(w) for w in l.split()[2:]) for l in lines if l.startswith("event ")]
    reads = [int(l.split()[1]) for l in lines if l.startswith("read ")]
    return events, reads


def gui_inputs(sb):
    text = sb.run(["/usr/local/bin/guictl", "log"]).stdout
    return [l for l in text.splitlines() if l.startswith("INPUT ")]


def test_a_key_held_two_seconds_reaches_the_gui_as_four_reports_a_release_and_its_digit(make_sandbox):
    sb = make_sandbox([BOARD, GUI])
    assert sb.run([BOARDCTL, "modules"], check=True).stdout.split() == ["gpio3", "keypad", "tps65010", "mpuio"]
    sb.wait_log(r"GUI.*keys from /dev/input/event1")
    dialcore = started(sb.spawn([MOSKPROBE, "fifo-read", "/var/tmp/skcpque", "1", "1"]))
    t0 = time.monotonic()
    sb.run([BOARDCTL, "key", "1", "0", "down"], check=True)  # "2" in the GUI's key map
    # Reports come at 50, 800, 1550 and 1800 ms, the fifth would at 2050.
    time.sleep(max(0.0, t0 + 1.92 - time.monotonic()))
    sb.run([BOARDCTL, "key", "1", "0", "up"], check=True)
    lines = wait_until(lambda: len(gui_inputs(sb)) >= 5 and gui_inputs(sb), 10, "five input lines")
    assert lines == ["INPUT type=24 code=1 value=16", "INPUT type=24 code=2 value=16",
                     "INPUT type=24 code=3 value=16", "INPUT type=24 code=4 value=16",
                     "INPUT type=24 code=4 value=-16"]
    out, _ = dialcore.communicate(timeout=10)
    kind = (ord("2") << 24) | (0x17 << 16) | 9  # digit event 0x17 with the character, as guictl sends it
    got = out.splitlines()[0].split()
    assert got[:3] == [f"kind={kind}", "count=21", str(kind)]
    assert set(got[3:]) == {"0"}


def test_the_enabled_headset_line_posts_one_record_on_event0(make_sandbox):
    sb = make_sandbox([BOARD])
    # The power chip's monitor reports on event0 too: its first round (no charger) comes first.
    wait_until(lambda: "TPS_NO_CHGER detected" in sb.run([BOARDCTL, "log"], check=True).stdout, 10, "the monitor")
    reader = started(sb.spawn([DEVIOPROBE, "events", "/dev/input/event0", "1"]))
    assert sb.run([DEVIOPROBE, "ioctl", "/dev/GPIO3", "1", "1"], check=True).stdout == "rc 0\n"
    sb.run([BOARDCTL, "headset", "in", "10", "20", "10"], check=True)
    out, err = reader.communicate(timeout=10)
    events, reads = records(out.splitlines())
    assert (events, reads) == ([(7, 45, 0)], [16]), err
    assert "Report Event: gpio3_preval=4096 value=0 times 1" in sb.run([BOARDCTL, "log"], check=True).stdout
    r = sb.run([DEVIOPROBE, "ioctl", "/dev/GPIO3", "2", "1"])
    assert (r.returncode, r.stdout) == (1, "rc -25\n")


def test_two_readers_of_the_keypad_see_the_same_events_each_woken_by_select(make_sandbox):
    sb = make_sandbox([BOARD])
    a = started(sb.spawn([DEVIOPROBE, "events", "/dev/input/event1", "2"]))
    b = started(sb.spawn([DEVIOPROBE, "events", "/dev/input/event1", "2"]))
    sb.run([BOARDCTL, "key", "5", "4", "down", "10", "10"], check=True)
    time.sleep(0.4)
    sb.run([BOARDCTL, "key", "5", "4", "up"], check=True)
    outs = [p.communicate(timeout=10)[0].splitlines() for p in (a, b)]
    for lines in outs:
        assert records(lines) == ([(24, 1, 1 << 26), (24, 1, -(1 << 26))], [16, 16]), lines
    assert outs[0] == outs[1], "the same records, with the same times"
    r = sb.run([BOARDCTL, "key", "2", "4", "down"])
    assert r.returncode == 1 and r.stdout.startswith("error:")


def test_the_gui_without_a_board_says_so_once_and_goes_on(make_sandbox):
    sb = make_sandbox([GUI])
    sb.wait_log(r"GUI.*no keypad device /dev/input/event1")
    time.sleep(1.5)
    assert sum("no keypad device" in l for l in sb.log().splitlines()) == 1
    assert sb.running()
