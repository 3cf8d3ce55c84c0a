"""The small drivers in a device sandbox with the board: the random-number device read and
selected through devio, the USB transceiver connecting the gadget stand-in when USB power comes,
and the watchdog resetting the handset only when the timer interrupt stalls."""

import time

from handset import wait_until

BOARD = ("wait /sbin/board gpio3 keypad tps65010 usbotg gadgetstub omap_rng watchdog "
         "watchdog.margin=2 fiqroute heapscope")
BOARDCTL = "/usr/local/bin/boardctl"
DEVIOPROBE = "/usr/local/bin/devioprobe"


def log(sb):
    return sb.run([BOARDCTL, "log"], check=True).stdout


def rng_words(sb):
    out = sb.run([BOARDCTL, "rng"], check=True).stdout.split()
    assert out[0] == "words", out
    return int(out[1])


def read_rng(sb, count):
    n, data = sb.run([DEVIOPROBE, "read", "/dev/omap_rng", str(count), "hex"], check=True).stdout.split()
    return int(n), bytes.fromhex(data)


def test_the_random_device_gives_whole_reads_that_differ_and_is_readable_at_once(make_sandbox):
    """1000-byte reads of /dev/omap_rng give 1000 bytes, 250 words each, never twice the same."""
    sb = make_sandbox([BOARD])
    before = rng_words(sb)
    n1, a = read_rng(sb, 1000)
    n2, b = read_rng(sb, 1000)
    assert (n1, len(a), n2, len(b)) == (1000, 1000, 1000, 1000)
    assert a != b
    assert rng_words(sb) - before == 500
    # The generator always has a word: a select does not wait.
    out = sb.run([DEVIOPROBE, "select", "/dev/omap_rng", "5000"], check=True).stdout
    assert out.startswith("readable after "), out
    assert int(out.split()[2]) < 1000, out
    assert "random Poll" in log(sb)


def test_usb_power_connects_the_gadget_and_its_loss_disconnects_it(make_sandbox):
    """boardctl power usb on: "isp1105: UDC connect" and the stand-in's session on; off undoes it."""
    sb = make_sandbox([BOARD])
    assert "gadgetstub: bound to isp1105" in log(sb)
    assert sb.run([BOARDCTL, "power", "usb", "on"], check=True).stdout == "ok\n"
    wait_until(lambda: "isp1105: UDC connect\n" in log(sb), 10, "the connect")
    assert "gadgetstub: vbus session on" in log(sb)
    bank3 = sb.run([BOARDCTL, "gpio", "bank", "3"], check=True).stdout
    dataout = int(dict(l.split() for l in bank3.splitlines())["dataout"], 16)
    assert dataout & 0x108 == 0x108  # GPIO 35 (power) and 40 (pull-up)
    assert sb.run([BOARDCTL, "power", "usb", "off"], check=True).stdout == "ok\n"
    wait_until(lambda: "isp1105: UDC disconnect\n" in log(sb), 10, "the disconnect")
    assert "gadgetstub: vbus session off" in log(sb)


def test_a_stalled_timer_interrupt_resets_the_handset_after_the_margin_and_only_then(make_sandbox):
    """With the hook running nothing resets; stalled, the watchdog cuts power no sooner than 2 s."""
    sb = make_sandbox([BOARD])
    time.sleep(3)  # longer than the margin, with the timer interrupt feeding it
    assert sb.boot == 1
    assert "watchdog reset" not in log(sb)
    stalled = time.monotonic()
    assert sb.run([BOARDCTL, "timer-irq", "stall"], check=True).stdout == "ok\n"
    sb.wait_journal("sandbox", action="reboot", cause="restart", timeout=15)
    took = time.monotonic() - stalled
    sb.wait_up(after_boot=1)
    assert sb.boot == 2
    assert took >= 2.0, took
    assert "board: watchdog reset" in sb.console()
    # The new boot runs with its watchdog fed again.
    assert sb.find("start", boot="2", prog="/sbin/board")
