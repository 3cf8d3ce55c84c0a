"""dialcore's user actions in a sandbox against the call-server simulator, airlinkd and the
stand-in GUI, the keys pressed through `guictl` as the GUI presses them: a call rung in is
answered with the key of the simulator's template, ended with EndCall, and the server's on-hook
leaves the idle screen; a hang-up the server never confirms is cleared by the handset itself
about 2 s after the OnHook; digits picked from the keys card open the predial list with a number
placed earlier, whose row dials it (NewCall, then one KeypadButton per digit into the off-hook
call), as does another module's dial-out request; a held admission holds the NewCall until it is
granted, a refused one shows "Network Busy" and sends nothing. tshark decodes every message the
handset sent, and every card validates against the card DTD."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import cardxml  # noqa: E402
import tshark  # noqa: E402
from handset import wait_until  # noqa: E402

from callsite import site_factory  # noqa: E402,F401

GUICTL = "/usr/local/bin/guictl"
MOSKPROBE = "/usr/local/bin/moskprobe"
DIALCOREPROBE = "/usr/local/bin/dialcoreprobe"
AIRLINKCTL = "/usr/local/bin/airlinkctl"
BUSY_PROMPT = "phrase=5820"   # "Network Busy"

# The template: the answer key carries a label of the test's own, found through its label.
SOFTKEYS = [("Redial", 1), ("NewCall", 2), ("Hold", 3), ("EndCall", 9), ("Resume", 10),
            ("TakeIt", 11)]
SETS = [[1, 2], [6, 4], [4, 3]]    # idle: Redial NewCall; ringing: TakeIt EndCall; talk


def gui_log(sb):
    return sb.run(["cat", "/var/tmp/gui.log"]).stdout.splitlines()


def guictl(sb, *args):
    r = sb.run([GUICTL, *args])
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r.stdout


def kept(sb, what):
    return sb.run([GUICTL, what]).stdout


def wait_kept(sb, what, *parts, timeout=10):
    wait_until(lambda: all(p in kept(sb, what) for p in parts), timeout,
               "the GUI's %s holding %s" % (what, parts))
    return kept(sb, what)


def call_state(sb):
    out = sb.run([MOSKPROBE, "call-state"], check=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines())["callState"]


def since(sb, mark):
    return gui_log(sb)[mark:]


def registered(site_factory, subnet):
    site = site_factory(subnet, ["active"], protocol_version=17, softkey_template=SOFTKEYS,
                        softkey_sets=SETS)
    site.start()
    act = site["active"]
    act.expect("Register", timeout=30)
    act.expect("KeepAlive", timeout=15)
    act.expect("SoftKeySetReq", timeout=15)
    # The keys with no call: NewCall offered.
    act.send("SelectSoftKeys", line=1, call_ref=0, set_index=0, valid_mask=3)
    wait_kept(site.sb, "keys", 'id="NewCall"', 'id="KEY_2"')
    return site, act, site.sb


def finish(site, act, tmp_path):
    # What other modules post reaches call actions: the queue stays root's alone.
    assert site.sb.run(["stat", "-c", "%a %U", "/var/tmp/skcpque"]).stdout.strip() == "600 root"
    log = gui_log(site.sb)
    assert cardxml.invalid_cards(log) == []
    assert site.sb.run(["pidof", "dialcore"]).returncode == 0
    messages = act.messages
    site.close()
    assert tshark.check_sent(messages, str(tmp_path / "cm.pcap"))


def sent_after(act, name, mark):
    return [m for m in act.messages[mark:] if m.name == name and m.direction == "in"]


def test_answer_end_and_an_unconfirmed_hang_up(site_factory, tmp_path):
    site, act, sb = registered(site_factory, "10.181.0")

    # Rung in; the keys of the ringing call; the answer key of the template.
    act.ring_in(call_ref=0x601, calling_number="1001", calling_name="Alice")
    act.send("SelectSoftKeys", line=1, call_ref=0x601, set_index=1, valid_mask=3)
    wait_kept(sb, "keys", 'id="TakeIt" onpick="event=CMSK_TakeIt 0"', 'id="EndCall"')
    mark = act.mark()
    out = guictl(sb, "pick", "TakeIt")
    assert "event=0x7b value=0 text=TakeIt" in out, out
    key = act.expect("SoftKeyEvent", timeout=10, since=mark)
    assert (key.fields["event"], key.fields["line"], key.fields["call_ref"]) == (11, 1, 0x601)

    # Connected with both media directions; the keys of the talk; EndCall picked.
    act.connect_call(site.host, 24000, call_ref=0x601)
    act.send("SelectSoftKeys", line=1, call_ref=0x601, set_index=2, valid_mask=3)
    wait_until(lambda: call_state(sb) == "5", 10, "the connected state published")
    wait_kept(sb, "keys", 'id="Hold" onpick="event=CMSK_Hold 0"')
    mark = act.mark()
    guictl(sb, "pick", "EndCall")
    key = act.expect("SoftKeyEvent", timeout=10, since=mark)
    assert (key.fields["event"], key.fields["line"], key.fields["call_ref"]) == (9, 1, 0x601)

    # The server's on-hook: the idle screen.
    mark_gui = len(gui_log(sb))
    act.end_call(call_ref=0x601)
    wait_until(lambda: "XMLMSG kind=91" in since(sb, mark_gui), 10, "the idle screen")
    wait_until(lambda: call_state(sb) == "2", 10, "on hook published")

    # A hang-up the server never confirms: OnHook, and the handset clears the call itself.
    act.ring_in(call_ref=0x602, calling_number="1002", calling_name="Bob")
    act.call_state(5, 1, 0x602)
    wait_until(lambda: call_state(sb) == "5", 10, "the second call connected")
    mark, mark_gui = act.mark(), len(gui_log(sb))
    guictl(sb, "key", "0x04")
    onhook = act.expect("OnHook", timeout=10, since=mark)
    wait_until(lambda: "XMLMSG kind=81 text=0" in since(sb, mark_gui), 10, "the call cleared here")
    waited = time.time() - onhook.time
    assert 1.0 <= waited <= 6.0, waited
    wait_until(lambda: "XMLMSG kind=91" in since(sb, mark_gui), 10, "the idle screen")
    assert call_state(sb) == "2"
    finish(site, act, tmp_path)


def dial_out_digits(act, sb, ref, number, mark):
    """After the server's off-hook state, one KeypadButton per digit with line and reference."""
    act.call_state(1, 1, ref)
    want = [int(d) for d in number]
    wait_until(lambda: len(sent_after(act, "KeypadButton", mark)) >= len(want), 10,
               "a KeypadButton per digit of %s" % number)
    keys = sent_after(act, "KeypadButton", mark)
    assert [k.fields["key"] for k in keys] == want
    assert all((k.fields["line"], k.fields["call_ref"]) == (1, ref) for k in keys)


def test_predial_list_row_and_a_modules_dial_out(site_factory, tmp_path):
    site, act, sb = registered(site_factory, "10.182.0")
    sb.run([MOSKPROBE, "cid-add", "1", "2001", "Carol"], check=True)
    sb.run([MOSKPROBE, "cid-add", "1", "3003", "Dave"], check=True)

    # Digits from the keys card's digit block: the predial list with the number placed earlier.
    guictl(sb, "pick", "KEY_2")
    wait_kept(sb, "keys", 'id="KEY_0"', 'id="Dial"')     # the GUI's own newonkeys
    guictl(sb, "pick", "KEY_0")
    card = wait_kept(sb, "card", "DIAL_PREDDIAL&amp;amp;phone=2001", 'value="20"')
    assert "phone=3003" not in card
    items = re.findall(r"<item\b[^>]*>", card)
    row = 1 + next(i for i, t in enumerate(items) if "DIAL_PREDDIAL" in t)
    out = guictl(sb, "row", str(row), "hilite")
    assert "event=0x7e value=1" in out, out

    # Its row dials it: NewCall, then the digits into the server's off-hook call.
    mark = act.mark()
    out = guictl(sb, "row", str(row))
    assert "event=0x67 value=0 text=2001" in out, out
    key = act.expect("SoftKeyEvent", timeout=10, since=mark)
    assert key.fields["event"] == 2
    dial_out_digits(act, sb, 0x701, "2001", mark)
    act.end_call(call_ref=0x701)
    wait_until(lambda: call_state(sb) == "2", 10, "on hook published")

    # Another module asks for a call: the same steps.
    mark = act.mark()
    sb.run([DIALCOREPROBE, "call-event", "dial", "3003", "7", "1", "0"], check=True)
    key = act.expect("SoftKeyEvent", timeout=10, since=mark)
    assert key.fields["event"] == 2
    dial_out_digits(act, sb, 0x702, "3003", mark)
    act.end_call(call_ref=0x702)
    wait_until(lambda: call_state(sb) == "2", 10, "on hook published")
    finish(site, act, tmp_path)


def test_a_held_admission_holds_the_new_call_and_a_refused_one_sends_nothing(site_factory, tmp_path):
    site, act, sb = registered(site_factory, "10.183.0")

    sb.run([AIRLINKCTL, "admission", "hold"], check=True)
    mark = act.mark()
    sb.run([DIALCOREPROBE, "call-event", "dial", "4004"], check=True)
    act.expect_none("SoftKeyEvent", 2)
    assert sb.run([AIRLINKCTL, "answer", "grant"], check=True).stdout.strip() == "answered 1"
    key = act.expect("SoftKeyEvent", timeout=10, since=mark)
    assert key.fields["event"] == 2
    dial_out_digits(act, sb, 0x801, "4004", mark)
    act.end_call(call_ref=0x801)
    wait_until(lambda: call_state(sb) == "2", 10, "on hook published")

    sb.run([AIRLINKCTL, "admission", "refuse"], check=True)
    mark, mark_gui = act.mark(), len(gui_log(sb))
    sb.run([DIALCOREPROBE, "call-event", "dial", "5005"], check=True)
    wait_until(lambda: any(BUSY_PROMPT in line for line in since(sb, mark_gui)), 10, "Network Busy")
    act.expect_none("SoftKeyEvent", 2)
    assert [m.name for m in act.messages[mark:] if m.direction == "in" and
            m.name not in ("KeepAlive", "PresenceSubscription")] == []
    # Dialling is over: a new digit opens the predial list again.
    guictl(sb, "pick", "KEY_5")
    wait_kept(sb, "card", 'value="5"')
    finish(site, act, tmp_path)
