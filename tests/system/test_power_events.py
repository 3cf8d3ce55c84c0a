"""The power chip's monitor in a device sandbox: the board loads the line
drivers and tps65010; what the board's control socket plugs in reaches
"/dev/input/event0" and the power chip's ioctls as relayd reads them."""

import subprocess

from handset import wait_until

BOARD = "wait /sbin/board gpio3 keypad tps65010"
BOARDCTL = "/usr/local/bin/boardctl"
DEVIOPROBE = "/usr/local/bin/devioprobe"
TPSPROBE = "/usr/local/bin/tpsprobe"


def log(sb):
    return sb.run([BOARDCTL, "log"], check=True).stdout


def plug(sb, what, how, seen):
    """Plugs a supply and waits until the monitor has reported it."""
    assert sb.run([BOARDCTL, "power", what, how], check=True).stdout == "ok\n"
    wait_until(lambda: seen in log(sb), 10, seen)


def ioctl_out(sb, code):
    out = sb.run([TPSPROBE, "ioctl", str(code), "0"], check=True).stdout.split()
    assert out[:2] == ["rc", "0"], out
    return int(out[2])


def test_usb_ac_and_docking_reach_event0_in_order_and_the_ioctls_follow(make_sandbox):
    sb = make_sandbox([BOARD])
    wait_until(lambda: "TPS_NO_CHGER detected" in log(sb), 10, "the monitor's first round")
    assert ioctl_out(sb, 40) == 9
    reader = sb.spawn([DEVIOPROBE, "events", "/dev/input/event0", "4"])
    assert reader.stdout.readline() == "ready\n"
    plug(sb, "usb", "on", "TPS_USB(1) detected")
    plug(sb, "ac", "on", "TPS_AC(1) detected")
    plug(sb, "dock", "on", "TPS_AC(1)->TPS_DOCKING(1) detected")
    out, err = reader.communicate(timeout=10)
    events = [tuple(int(w) for w in l.split()[2:]) for l in out.splitlines() if l.startswith("event ")]
    assert events == [(9, 7, 1), (9, 6, 1), (5, 7, 1), (9, 1, 1)], err
    assert ioctl_out(sb, 40) == 7
    assert ioctl_out(sb, 18) & 0xD == 0xD  # external power, docking, USB
    for what in ("dock", "ac", "usb"):
        sb.run([BOARDCTL, "power", what, "off"], check=True)
    wait_until(lambda: "TPS_USB(0) detected" in log(sb), 10, "USB gone")
    wait_until(lambda: ioctl_out(sb, 18) & 0x9 == 0, 10, "no external power")


def test_board_commands_refuse_bad_words(make_sandbox):
    sb = make_sandbox([BOARD])
    for args, usage in ((["power", "wall", "on"], "error: power ac|usb|dock on|off\n"),
                        (["power", "ac"], "error: power ac|usb|dock on|off\n"),
                        (["charger", "hot"], "error: charger taper|timeout|suspend|nocharger|clear\n"),
                        (["irq", "167", "0"], "error: irq LINE(0-255) COUNT(1-1000)\n"),
                        (["irq", "300", "1"], "error: irq LINE(0-255) COUNT(1-1000)\n")):
        assert sb.run([BOARDCTL] + args).stdout == usage, args


def test_an_interrupt_flood_from_the_board_disables_the_line_for_a_while(make_sandbox):
    sb = make_sandbox([BOARD])
    wait_until(lambda: "TPS_NO_CHGER detected" in log(sb), 10, "the monitor's first round")
    assert sb.run([BOARDCTL, "irq", "167", "50"], check=True).stdout == "ok\n"
    assert "<3>TPS Error: interrupt flooding" in log(sb)
    wait_until(lambda: "TPS Error: enable_irq_delay = 0" in log(sb), 20, "the line enabled again")
    assert sb.run([BOARDCTL, "charger", "timeout"], check=True).stdout == "ok\n"
    # No charger is in: the time-out bit alone is a charge error.
    wait_until(lambda: "TPS_CHG_ERROR detected" in log(sb), 10, "the charge error")
    assert ioctl_out(sb, 40) == 10


def test_poff_writes_the_cookie_and_init_journals_sigint_from_the_board(make_sandbox):
    sb = make_sandbox([BOARD])
    sb.run([BOARDCTL, "cookie-magic", "clear"], check=True)
    sb.run([DEVIOPROBE, "write", "/proc/tps65010", "poff"], check=True)
    e = sb.wait_journal("signal", sig="SIGINT", cmd=lambda c: "board" in c)
    assert e is not None
    cookie = dict(l.split() for l in sb.run([BOARDCTL, "cookie"], check=True).stdout.splitlines())
    assert (cookie["magic"], cookie["bl_action"]) == ("0xDEADBEEF", "0x00000002")
    # The handset keeps running: the board still answers.
    assert sb.run([BOARDCTL, "modules"], check=True).stdout.split() == ["gpio3", "keypad", "tps65010"]


def test_the_charger_calls_follow_ac_in_and_out(make_sandbox):
    """IsBatteryChargerConeccted and getChargingStatus follow AC in and out."""
    sb = make_sandbox([BOARD])
    wait_until(lambda: "TPS_NO_CHGER detected" in log(sb), 10, "the monitor's first round")

    def charger():
        return sb.run([TPSPROBE, "charger"], check=True).stdout

    assert charger() == "connected 0 status 9\n"
    plug(sb, "ac", "on", "TPS_AC(1) detected")
    wait_until(lambda: charger() == "connected 1 status 7\n", 10, "AC seen and charging")
    sb.run([BOARDCTL, "power", "ac", "off"], check=True)
    wait_until(lambda: charger() == "connected 0 status 9\n", 10, "AC gone")


def test_big_sleep_shows_on_the_control_socket(make_sandbox):
    """The board kernel's big_sleep_enabled follows a granted request and its cancel."""
    sb = make_sandbox([BOARD])
    wait_until(lambda: "TPS_NO_CHGER detected" in log(sb), 10, "the monitor's first round")
    kernel = [BOARDCTL, "kernel"]

    def big_sleep():
        return sb.run(kernel, check=True).stdout.splitlines()[0]

    assert big_sleep() == "big_sleep_enabled 0"
    assert sb.run([TPSPROBE, "ioctl", "16", "1"], check=True).stdout.startswith("rc 0")
    wait_until(lambda: big_sleep() == "big_sleep_enabled 1", 10, "big sleep")
    assert sb.run([TPSPROBE, "ioctl", "16", "0"], check=True).stdout.startswith("rc 0")
    wait_until(lambda: big_sleep() == "big_sleep_enabled 0", 10, "awake")
    assert sb.run(kernel + ["x"]).stdout == "error: kernel takes no arguments\n"


def test_a_power_cut_ends_every_process_at_once_and_keeps_sram_and_flash(make_sandbox):
    """boardctl power cut: no orderly stop, a new boot, the cookie SRAM file and flash kept."""
    sb = make_sandbox(["wait /sbin/board --sram /sim/sram gpio3 keypad tps65010",
                       "wait /usr/local/bin/testd"])
    sb.run([BOARDCTL, "cookie-magic", "clear"], check=True)
    sb.run("echo kept > /flash1/kept", check=True)
    sb.run([DEVIOPROBE, "mtd-erase", "6", "0", "0x10000"], check=True)
    sb.run([DEVIOPROBE, "mtd-write", "6", "0", "a55a"], check=True)
    testd = sb.wait_journal("start", boot="1", prog="/usr/local/bin/testd")
    # The board dies with everything else: no answer comes back.
    sb.run([BOARDCTL, "power", "cut"])
    cut = sb.wait_journal("sandbox", action="reboot", cause="restart")
    sb.wait_up(after_boot=1)
    assert sb.boot == 2
    # Nobody was asked to stop: init never began an orderly shutdown,
    # and journalled no exit of the first boot's daemon.
    assert not sb.find("stopping", boot="1")
    assert not sb.find("exit", boot="1", pid=testd["pid"])
    assert sb.find("start", boot="2", prog="/usr/local/bin/testd", after=cut)
    cookie = dict(l.split() for l in sb.run([BOARDCTL, "cookie"], check=True).stdout.splitlines())
    assert cookie["magic"] == "0x00000000"
    assert sb.run("cat /flash1/kept", check=True).stdout == "kept\n"
    assert sb.run([DEVIOPROBE, "mtd-read", "6", "0", "2"], check=True).stdout.strip() == "a55a"
