"""powerwise in a device sandbox with the board and its modules, airlinkd, netd,
prefsd, relayd and the GUI stand-in: the power manager's objects and policies as
the handset is used, the display, backlight and keypad backlight through relayd,
the power chip's big sleep, a charger keeping it awake, the link going down and
the statistics file of SIGUSR1."""

import re
import time

from handset import wait_until

BOARD = "wait /sbin/board gpio3 keypad tps65010 omapfb mpuio"
IDLE_S = 3
START = [BOARD, "wait /sbin/airlinkd -r", "wait /sbin/prefsd", "wait /sbin/netd -r", "wait /sbin/relayd",
         f"wait /sbin/gui -r -i {IDLE_S}", "/sbin/powerwise -t 6"]
BOARDCTL = "/usr/local/bin/boardctl"
AIRLINKCTL = "/usr/local/bin/airlinkctl"
RELAYDPROBE = "/usr/local/bin/relaydprobe"


def board(sb, *args):
    return sb.run([BOARDCTL, *args], check=True).stdout


def dpm(sb):
    """The power manager: its counts, the active policy, the board's time and the selections."""
    text = board(sb, "dpm")
    info = {"sets": []}
    for line in text.splitlines():
        word, rest = line.split(" ", 1)
        if word == "set":
            t, name = rest.split()
            info["sets"].append((float(t), name))
        else:
            info[word] = rest
    return info


def active(sb):
    return dpm(sb)["active"]


def lcd(sb):
    return dict(l.split(" ", 1) for l in board(sb, "lcd", "state").splitlines())


def big_sleep(sb):
    return board(sb, "kernel").split()[1] == "1"


def keypad_light(sb):
    regs = dict(l.split(" ", 1)[1].split(" ", 1) for l in board(sb, "tps", "regs").splitlines())
    return bool(int(regs["14"].split()[1], 16) & 0x80)


def display_off(sb):
    s = lcd(sb)
    return s["controller"] == "off" and s["backlight"] == "off" and not keypad_light(sb)


def display_on(sb):
    s = lcd(sb)
    return s["controller"] == "on" and s["backlight"] == "on" and keypad_light(sb)


def press(sb):
    board(sb, "key", "1", "0", "down")
    time.sleep(0.2)
    board(sb, "key", "1", "0", "up")


def asleep(sb):
    return big_sleep(sb) and active(sb) == "policy_big_sleep"


def test_powerwise_follows_the_handset_into_big_sleep_and_out(make_sandbox):
    sb = make_sandbox(START)
    counters = [str(1000 + i) for i in range(21)]
    sb.run([AIRLINKCTL, "counters", *counters], check=True)

    # Start-up: 22 points, classes and policies, disabled at full power.
    wait_until(lambda: dpm(sb).get("policies") == "22", 10, "the power manager's set-up")
    info = dpm(sb)
    assert (info["points"], info["classes"], info["policies"]) == ("22", "22", "22")
    assert info["active"] == "policy_roam_2_rtp_2_dsp_ui"
    started = info["sets"][0][0]
    assert big_sleep(sb) is False

    # The start-up timer ends: the walk to standby, the display goes, big sleep 2 s later.
    wait_until(lambda: active(sb) in ("policy_standby", "policy_big_sleep"), 15, "policy_standby")
    names = [n for _, n in dpm(sb)["sets"]]
    assert "policy_standby" in names
    wait_until(lambda: display_off(sb), 5, "display, backlight and keypad light off")
    wait_until(lambda: asleep(sb), 5, "big sleep")
    sets = dpm(sb)["sets"]
    t_standby = [t for t, n in sets if n == "policy_standby"][-1]
    t_sleep = [t for t, n in sets if n == "policy_big_sleep"][-1]
    assert 1.8 <= t_sleep - t_standby <= 4.0, sets

    # A key: display, backlight and keypad light on, big sleep off.
    press(sb)
    wait_until(lambda: active(sb) == "policy_standby_ui", 5, "policy_standby_ui")
    wait_until(lambda: display_on(sb) and not big_sleep(sb), 5, "display on, big sleep off")
    # The idle time passes: the display goes again, then big sleep.
    wait_until(lambda: display_off(sb), IDLE_S + 4, "display off after the idle time")
    wait_until(lambda: asleep(sb), 5, "big sleep again")

    # AC plugged before the next key: once idle, big sleep waits until it is unplugged.
    board(sb, "power", "ac", "on")
    wait_until(lambda: sb.run([RELAYDPROBE, "gpio", "0"], check=True).stdout.strip() == "1", 10, "AC in relayd")
    press(sb)
    wait_until(lambda: active(sb) == "policy_standby_ui", 5, "policy_standby_ui")
    wait_until(lambda: active(sb) == "policy_standby", IDLE_S + 4, "standby after the idle time")
    time.sleep(5)
    assert not big_sleep(sb) and active(sb) == "policy_standby"
    board(sb, "power", "ac", "off")
    wait_until(lambda: asleep(sb), 6, "big sleep once AC is gone")

    # The link goes down: scanning.
    sb.run([AIRLINKCTL, "down"], check=True)
    wait_until(lambda: active(sb) == "policy_scanning", 5, "policy_scanning")

    # SIGUSR1: a dated block whose seconds add up to the time since start.
    pid = sb.run(["pidof", "-s", "powerwise"], check=True).stdout.strip()
    sb.run(["kill", "-USR1", pid], check=True)
    text = wait_until(lambda: sb.run(["cat", "/etc/powerwise.stats"]).stdout.count("\n\n\n") >= 1 and
                      sb.run(["cat", "/etc/powerwise.stats"]).stdout, 5, "the statistics file")
    now = float(dpm(sb)["now"])
    assert text.startswith("Date/Time: ")
    assert re.match(r"Date/Time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n", text), text[:40]
    rows = re.findall(r"^ *(\d+) +(\d+)   (policy_\w+)$", text, re.M)
    assert len(rows) == 22, text
    total = sum(int(s) for s, _, _ in rows)
    assert abs(total - (now - started)) <= 2, (total, now - started, text)
    counts = {name: int(c) for _, c, name in rows}
    assert counts["policy_big_sleep"] >= 3 and counts["policy_standby_ui"] >= 2, counts
    pm = re.search(r"POWERWISE big sleep stats\n(.*?)\nWLAN Statistics:\n", text, re.S).group(1)
    assert re.search(r"^bigsleep entered: (\d+)$", pm, re.M) and \
        int(re.search(r"^bigsleep entered: (\d+)$", pm, re.M).group(1)) >= 3, pm
    c = counters
    assert (f"RecvOk: {c[0]} RecvError: {c[1]} DirectedFramesRecv: {c[2]} MulticastFramesRecv: {c[3]} \n"
            f"BroadcastFramesRecv: {c[4]} FcsErrors: {c[5]} BeaconsRecv: {c[6]} AssocRejects: {c[7]} \n"
            f"AssocTimeouts: {c[8]} AuthRejects: {c[9]} AuthTimeouts: {c[10]}\n\n"
            f"XmitOk: {c[11]} XmitError: {c[12]} DirectedFramesXmit: {c[13]}\n"
            f"MulticastFramesXmit: {c[14]} BroadcastFramesXmit: {c[15]}\n\n"
            f"XmitOk: {c[16]} XmitError: {c[17]} DirectedFramesXmit: {c[18]}\n"
            f"MulticastFramesXmit: {c[19]} BroadcastFramesXmit: {c[20]}\n\n\n") in text, text

    # SIGTERM: a second block, and exit 0.
    sb.run(["kill", "-TERM", pid], check=True)
    wait_until(lambda: sb.run(["cat", "/etc/powerwise.stats"]).stdout.count("Date/Time: ") == 2, 5,
               "the second block")
    wait_until(lambda: sb.run(["pidof", "powerwise"]).returncode != 0, 5, "powerwise's exit")
