"""dialcore's call screens in a sandbox against the call-server simulator: a call rung in with a
caller name full of XML's special characters shows as a ring-in row of the call card, the soft
keys the simulator selects for it as CMSK events of its slot; unanswered, it leaves the idle screen
and a missed call on the prompt line; a connected call shows its timer and, kept through the loss
of the primary, brings the init card and the down keys. Every card the stand-in GUI got validates
against the card DTD; tshark decodes every message the handset sent."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import cardxml  # noqa: E402
import tshark  # noqa: E402
from handset import wait_until  # noqa: E402

from callsite import registered_with_standby, site_factory  # noqa: E402,F401

NAME = 'Al&ce <"Boss">'
NAME_IN_CARD = "Al&amp;ce &lt;&quot;Boss&quot;&gt;"


def gui_log(sb):
    return sb.run(["cat", "/var/tmp/gui.log"]).stdout.splitlines()


def posts_since(sb, mark, kinds=None):
    return cardxml.posts(gui_log(sb)[mark:], kinds)


def wait_post(sb, mark, kind, *parts, timeout=15):
    """The first post of the kind since the mark whose text holds every part."""
    found = []

    def look():
        for k, t in posts_since(sb, mark, {kind}):
            if all(p in t for p in parts):
                found.append(t)
                return True
        return False
    wait_until(look, timeout, "a post of kind %d holding %s" % (kind, parts))
    return found[0]


def test_call_card_keys_card_and_status_line(site_factory, tmp_path):
    site = site_factory("10.96.0", ["active", "standby"], protocol_version=17)
    site.start()
    registered_with_standby(site)
    act, sby, sb = site["active"], site["standby"], site.sb

    # Rung in with a name that would break the card unescaped; the server's keys for the call.
    mark = len(gui_log(sb))
    act.call_state(4, 1, 501)
    act.call_info(1, 501, 1, calling_number="1001", calling_name=NAME, called_number="1000")
    act.send("SelectSoftKeys", line=1, call_ref=501, set_index=0, valid_mask=7)
    card = wait_post(sb, mark, cardxml.CALL_CARD, "ringin.png", NAME_IN_CARD)
    assert "(1001)" in card, card
    assert 'onpick="event=KEY_OFFHOOK"' in card
    keys = wait_post(sb, mark, cardxml.KEYS_CARD, "CMSK_Redial")
    for label in ("Redial", "NewCall", "CFwdAll"):
        assert '<item id="%s" onpick="event=CMSK_%s 0">__%s;</item>' % (label, label, label) in keys, keys

    # Ended unanswered: the idle screen and the missed call on the prompt line.
    mark = len(gui_log(sb))
    act.call_state(2, 1, 501)
    wait_post(sb, mark, 91)
    wait_post(sb, mark, 78, "text=1 Missed Call")

    # A second call, connected: the connected row with its timer.
    mark = len(gui_log(sb))
    act.call_state(4, 1, 502)
    act.call_info(1, 502, 1, calling_number="1002", calling_name="Bob", called_number="1000")
    act.call_state(5, 1, 502)
    card = wait_post(sb, mark, cardxml.CALL_CARD, '<calltimer callid="0"', "Bob")
    assert "icon_activecall.png" in card, card

    # Kept through the loss of the primary: the init card and the down keys.
    mark = len(gui_log(sb))
    conn = act.connection()
    act.stop_listening()
    conn.close()
    wait_post(sb, mark, cardxml.CARD_TEXT, "card=init", timeout=30)
    wait_post(sb, mark, cardxml.CARD_TEXT, "card=cmdownkeys")
    sby.expect("KeepAlive", timeout=15)

    log = gui_log(sb)
    assert len(cardxml.cards(log)) >= 3
    assert cardxml.invalid_cards(log) == []
    assert sb.run(["pidof", "dialcore"]).returncode == 0

    messages = act.messages
    site.close()
    assert tshark.check_sent(messages, str(tmp_path / "cm.pcap"))
