"""dialcore's call messages against the call-server simulator in a sandbox without a media
server: calls rung in (ended unanswered, and answered then ended by the server) and an outbound
call, read back through the GUI's log, the caller-id lists and the published call state, with
tshark reading every message the handset sent; a connected call kept through the loss of the
primary, a ringing one ended by it."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import tshark  # noqa: E402
from handset import wait_until  # noqa: E402

from callsite import registered_with_standby, site_factory  # noqa: E402,F401

PROBE = "/usr/local/bin/moskprobe"
CALL_KINDS = {"55", "80", "81", "84", "85", "86"}


def gui_log(sb):
    return sb.run(["cat", "/var/tmp/gui.log"]).stdout.splitlines()


def call_posts(sb, since):
    """The GUI kinds of a call's life posted after the first `since` lines of the log."""
    out = []
    for line in gui_log(sb)[since:]:
        m = re.match(r"XMLMSG kind=(\d+)(?: text=(.*))?$", line)
        if m and m.group(1) in CALL_KINDS:
            out.append(m.group(1) + (":" + m.group(2) if m.group(2) else ""))
    return out


def probe(sb, *args):
    out = sb.run([PROBE, *args], check=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines())


def cid_list(sb, n):
    out = sb.run([PROBE, "cid-list", str(n)], check=True).stdout
    return [dict(kv.split("=", 1) for kv in line.split(" ")) for line in out.splitlines()]


def call_state(sb):
    return probe(sb, "call-state")["callState"]


def wait_posts(sb, since, want):
    wait_until(lambda: call_posts(sb, since)[-len(want):] == want, 10,
               "GUI posts %s" % want)


def test_calls_in_and_out_reach_the_gui_and_the_caller_id_lists(site_factory, tmp_path):
    site, act, _, sb = registered_site(site_factory, "10.97.0")
    wait_until(lambda: call_state(sb) == "2", 10, "the published call state on hook")
    today = time.strftime("%m/%d", time.gmtime())

    # Rung in and ended unanswered: a missed entry.
    mark = len(gui_log(sb))
    act.call_state(4, 1, 101)
    act.call_info(1, 101, 1, calling_number="1001", calling_name="Alice", called_number="1000")
    act.set_ringer(2, 1, 1, 101)
    wait_until(lambda: call_state(sb) == "4", 10, "ringing published")
    act.call_state(2, 1, 101)
    wait_posts(sb, mark, ["81:0", "80"])
    assert call_posts(sb, mark) == ["55", "84:0", "81:0", "80"]
    assert call_state(sb) == "2"
    missed = cid_list(sb, 0)
    assert [(e["number"], e["name"]) for e in missed] == [("1001", "Alice")]
    assert missed[0]["date"].startswith(today), missed

    # Rung in, answered, ended by the server: the entry is a received one.
    mark = len(gui_log(sb))
    act.call_state(4, 1, 102)
    act.call_info(1, 102, 1, calling_number="1002", calling_name="Bob", called_number="1000")
    act.call_state(5, 1, 102)
    wait_until(lambda: call_state(sb) == "5", 10, "connected published")
    act.call_state(2, 1, 102)
    wait_posts(sb, mark, ["81:0", "80"])
    assert call_posts(sb, mark) == ["55", "84:0", "55", "81:0", "80"]
    received = cid_list(sb, 2)
    assert [(e["number"], e["name"]) for e in received] == [("1002", "Bob")]
    assert received[0]["date"].startswith(today)
    assert len(cid_list(sb, 0)) == 1

    # Outbound: off hook, the dialled number, the call information of type 2.
    mark = len(gui_log(sb))
    act.call_state(1, 1, 103)
    act.send("DialedNumber", number="1003", line=1, call_ref=103)
    act.call_info(1, 103, 2, calling_number="1000", called_number="1003", called_name="Carol")
    act.start_tone(0x24, 1, 103)
    act.call_state(5, 1, 103)
    wait_until(lambda: call_state(sb) == "5", 10, "the outbound call connected")
    act.call_state(2, 1, 103)
    wait_posts(sb, mark, ["81:0", "80"])
    posts = call_posts(sb, mark)
    assert posts[:2] == ["55", "86"], posts
    assert posts[-3:] == ["55", "81:0", "80"], posts
    placed = cid_list(sb, 1)
    assert [(e["number"], e["name"]) for e in placed] == [("1003", "Carol")]
    assert placed[0]["date"].startswith(today)
    assert call_state(sb) == "2"

    # Without voxhub the media calls only log.
    log = sb.log()
    assert re.search(r"audio event 46 not sent: no queue /var/tmp/audioEventQ", log), log
    assert "SCCP: |->CallState=2 L=1 R=67" in log
    assert sb.find("request", name=lambda n: n in ("shutdown", "restart", "reset")) == []
    assert sb.run(["pidof", "dialcore"]).returncode == 0

    # What the handset sent reads the same in tshark, field by field.
    messages = act.messages
    site.close()
    assert tshark.check_sent(messages, str(tmp_path / "cm.pcap"))


def registered_site(site_factory, subnet):
    """A handset registered on "active" with "standby" warm."""
    site = site_factory(subnet, ["active", "standby"], protocol_version=17)
    site.start()
    registered_with_standby(site)
    return site, site["active"], site["standby"], site.sb


def lose_primary(site):
    act = site["active"]
    conn = act.connection()
    act.stop_listening()
    conn.close()


def test_a_connected_call_is_kept_through_the_loss_of_the_primary(site_factory):
    site, act, sby, sb = registered_site(site_factory, "10.98.0")
    act.call_state(4, 1, 201)
    act.call_state(5, 1, 201)
    wait_until(lambda: call_state(sb) == "5", 10, "connected published")
    lose_primary(site)
    mark = sby.mark()
    sby.expect("KeepAlive", timeout=10, since=mark)
    sby.expect_none("Register", 10)
    kept = [x for x in sby.messages[mark:] if x.direction == "in" and x.name == "KeepAlive"]
    assert len(kept) >= 5, kept
    assert call_state(sb) == "5"


def test_a_ringing_call_ends_with_the_primary(site_factory):
    site, act, sby, sb = registered_site(site_factory, "10.99.0")
    act.call_state(4, 1, 301)
    act.call_info(1, 301, 1, calling_number="1001", calling_name="Alice")
    wait_until(lambda: call_state(sb) == "4", 10, "ringing published")
    mark = len(gui_log(sb))
    lose_primary(site)
    sby.expect("Register", timeout=30)
    wait_until(lambda: call_state(sb) == "2", 10, "the call cleared")
    assert "81:0" in call_posts(sb, mark)
