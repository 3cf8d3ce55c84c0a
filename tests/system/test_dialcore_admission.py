"""dialcore's WLAN admission against the radio model (airlinkd, driven by airlinkctl), the
call-server simulator and the stand-in GUI: a ring waits for the admission's answer, a refusal
ends the ringing call with "Network Busy", a silent access point counts as a grant after 5 s, a
held answer rings only when it is given, and a revoked admission ends a connected call with an
EndCall soft-key event that tshark reads like every other message."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import tshark  # noqa: E402
from handset import wait_until  # noqa: E402

from callsite import site_factory  # noqa: E402,F401

AIRLINKCTL = "/usr/local/bin/airlinkctl"
PROBE = "/usr/local/bin/moskprobe"
BUSY_PROMPT = "area=6&flags=327684&priority=0&wait=5&style=9&phrase=5820"   # "Network Busy"


def airlink(sb, *args):
    return sb.run([AIRLINKCTL, *args], check=True).stdout


def requests(sb, since=0):
    """dialcore's admission requests as the radio model saw them, from the index `since` on:
    (packet, bandwidth, answer)."""
    out = []
    for line in airlink(sb, "requests").splitlines():
        f = dict(kv.split("=", 1) for kv in line.split(" ")[1:])
        if f.get("name") == "dialcore":
            out.append((int(f["packet"]), int(f["bandwidth"]), f["answer"]))
    return out[since:]


def gui_log(sb):
    return sb.run(["cat", "/var/tmp/gui.log"]).stdout.splitlines()


def log_lines(sb, pattern):
    return [line for line in sb.log().splitlines() if re.search(pattern, line)]


def registered(site_factory, subnet):
    site = site_factory(subnet, ["active"], protocol_version=17)
    site.start()
    act = site["active"]
    act.expect("Register", timeout=30)
    act.expect("KeepAlive", timeout=15)
    # The resets of the start ask for nothing; the tests look at what comes after them.
    wait_until(lambda: requests(site.sb), 10, "the reset's release")
    return site, act, site.sb


def ring_in(act, ref):
    act.call_state(4, 1, ref)
    act.call_info(1, ref, 1, calling_number="1001", calling_name="Alice", called_number="1000")
    act.set_ringer(2, 1, 1, ref)


def ringer_lines(sb, ref):
    return log_lines(sb, r"ringer command ref=%x line=1 mode=2" % ref)


def call_state(sb):
    out = sb.run([PROBE, "call-state"], check=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines())["callState"]


def test_a_granted_ring_rings_after_the_answer_and_releases_at_the_end(site_factory):
    site, act, sb = registered(site_factory, "10.171.0")
    before = len(requests(sb))
    ring_in(act, 0x201)
    wait_until(lambda: ringer_lines(sb, 0x201), 10, "the ringer command")
    assert requests(sb, before) == [(208, 83200, "granted")]
    log = sb.log()
    assert log.index("Got success TSPEC reply") < log.index("ringer command ref=201")
    act.call_state(2, 1, 0x201)
    wait_until(lambda: requests(sb)[-1:] == [(0, 0, "release")], 10, "the release")
    wait_until(lambda: "bandwidth=0 " in airlink(sb, "list"), 10, "nothing reserved")


def test_a_refused_ring_shows_network_busy_and_makes_a_missed_call(site_factory):
    site, act, sb = registered(site_factory, "10.172.0")
    airlink(sb, "admission", "refuse")
    before = len(requests(sb))
    mark = len(gui_log(sb))
    act.call_state(4, 1, 0x202)
    wait_until(lambda: any(BUSY_PROMPT in line for line in gui_log(sb)[mark:]), 10,
               "Network Busy")
    wait_until(lambda: "XMLMSG kind=81 text=0" in gui_log(sb)[mark:], 10, "the call cleared")
    assert requests(sb, before)[:1] == [(208, 83200, "refused")]
    # The server's call information for the call the phone ended makes a missed entry.
    act.call_info(1, 0x202, 1, calling_number="1002", calling_name="Bob", called_number="1000")

    def missed():
        out = sb.run([PROBE, "cid-list", "0"], check=True).stdout
        return [line for line in out.splitlines() if "number=1002" in line]
    wait_until(missed, 10, "the missed-call entry")
    assert ringer_lines(sb, 0x202) == []


def test_a_silent_access_point_counts_as_a_grant_after_five_seconds(site_factory):
    site, act, sb = registered(site_factory, "10.173.0")
    airlink(sb, "admission", "ignore")
    before = len(requests(sb))
    asked = time.monotonic()
    ring_in(act, 0x203)
    wait_until(lambda: requests(sb, before), 10, "the request")
    wait_until(lambda: log_lines(sb, "Failed to receive TSPEC response from WLAN! Auto-reply to self."),
               15, "the timer's own answer")
    waited = time.monotonic() - asked
    assert waited >= 4.5, waited
    wait_until(lambda: ringer_lines(sb, 0x203), 10, "the ringer command")
    log = sb.log()
    assert log.index("Auto-reply to self.") < log.index("ringer command ref=203")
    assert requests(sb, before) == [(208, 83200, "ignored")]


def test_a_held_answer_rings_only_when_given(site_factory):
    site, act, sb = registered(site_factory, "10.174.0")
    airlink(sb, "admission", "hold")
    before = len(requests(sb))
    ring_in(act, 0x204)
    wait_until(lambda: requests(sb, before), 10, "the request")
    time.sleep(2)
    assert ringer_lines(sb, 0x204) == []
    assert airlink(sb, "answer", "grant").strip() == "answered 1"
    wait_until(lambda: ringer_lines(sb, 0x204), 10, "the ringer command")


def test_a_revoked_admission_ends_the_connected_call(site_factory, tmp_path):
    site, act, sb = registered(site_factory, "10.175.0")
    ring_in(act, 0x205)
    act.call_state(5, 1, 0x205)
    wait_until(lambda: call_state(sb) == "5", 10, "connected published")
    wait_until(lambda: "bandwidth=83200 " in airlink(sb, "list"), 10, "the admission")
    mark = act.mark()
    gui_mark = len(gui_log(sb))
    assert airlink(sb, "revoke").strip() == "revoked 1"
    end = act.expect("SoftKeyEvent", timeout=10, since=mark)
    assert (end.fields["event"], end.fields["line"], end.fields["call_ref"]) == (9, 1, 0x205)
    assert any(BUSY_PROMPT in line for line in gui_log(sb)[gui_mark:])
    act.call_state(2, 1, 0x205)
    wait_until(lambda: call_state(sb) == "2", 10, "the call ended")
    messages = act.messages
    site.close()
    assert tshark.check_sent(messages, str(tmp_path / "cm.pcap"))
