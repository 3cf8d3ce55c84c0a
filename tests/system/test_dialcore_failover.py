"""dialcore fails over to its standby call server when the active one is lost: it goes silent
(keep-alives unanswered, the connection left open), stops reading (while it floods the handset
with requests, so the handset's answers fill the buffers and its sends wait), resets the
connection, or goes away (closes it and stops listening). Each time the handset registers on the connection it kept to
the standby, within the time its timers give. A lost standby is only replaced: the handset
stays registered on the active. Times come from the simulator's records."""

import pytest

from callsite import (CLOCK_STEP, KEEPALIVE, MARGIN, SELECT_TICK, SUPERVISION,  # noqa: F401
                      last_sent, registered_with_standby, site_factory)

LOSSES = [
    # how, bound in s, the handset's part of it
    ("silent", 3 * KEEPALIVE + SUPERVISION + SELECT_TICK + CLOCK_STEP + MARGIN,
     "3 x %d + %d supervision + %d select + %d clock + %d margin"
     % (KEEPALIVE, SUPERVISION, SELECT_TICK, CLOCK_STEP, MARGIN)),
    ("stops reading", 3 * KEEPALIVE + SUPERVISION + SELECT_TICK + CLOCK_STEP + MARGIN,
     "3 x %d + %d supervision + %d select + %d clock + %d margin"
     % (KEEPALIVE, SUPERVISION, SELECT_TICK, CLOCK_STEP, MARGIN)),
    ("reset", SELECT_TICK + MARGIN, "%d select + %d margin" % (SELECT_TICK, MARGIN)),
    ("gone", SELECT_TICK + MARGIN, "%d select + %d margin" % (SELECT_TICK, MARGIN)),
]


@pytest.mark.parametrize("how,bound,parts", LOSSES, ids=[x[0] for x in LOSSES])
def test_the_standby_takes_over_a_lost_active_within_the_timers(site_factory, how, bound,
                                                               parts):
    site = site_factory({"silent": "10.91.0", "stops reading": "10.90.0", "reset": "10.92.0",
                         "gone": "10.93.0"}[how], ["active", "standby"])
    site.start()
    act, sby = site["active"], site["standby"]
    conn, standby_conn = registered_with_standby(site)
    if how == "silent":
        act.ignore_keepalives()
    elif how == "stops reading":
        stopped = conn.stop_reading(flood=20000)
    elif how == "reset":
        conn.reset()
    else:
        act.stop_listening()
        conn.close()
    reg = sby.expect("Register", timeout=bound + 30)
    # Lost from the last byte the handset got from the active (a close or reset is the last).
    if how == "silent":
        lost = last_sent(act, conn.id, reg.time)
    elif how == "stops reading":
        lost = stopped
    else:
        lost = conn.closed_at
    took = reg.time - lost
    print("fail-over (active %s): registered on the standby %.2f s after the loss "
          "(bound %d s = %s)" % (how, took, bound, parts))
    assert reg.conn == standby_conn, "registered on a new connection, not the standby's"
    assert took <= bound
    if how == "silent":
        # never before the supervision ran out
        assert took >= 3 * KEEPALIVE + SUPERVISION - CLOCK_STEP
        assert conn.wait_closed(10) == "peer"
    if how == "stops reading":
        # The handset's sends filled the buffers and waited until their deadline.
        assert conn.info()["flooded"] > 0
        site.sb.wait_log(r"SCCP: SCCP send timed out\[0\]")
        site.sb.wait_log(r"SCCP: pri-tcp send timeout<\d+>")
    # The standby is the primary now: registered there, the handset tells it its headset state.
    assert sby.expect("HeadsetStatus", timeout=10).conn == standby_conn


def test_a_lost_standby_is_connected_again_and_the_active_keeps_the_registration(site_factory):
    site = site_factory("10.98.0", ["active", "standby"])
    site.start()
    act, sby = site["active"], site["standby"]
    conn, standby_conn = registered_with_standby(site)
    sby.connection(standby_conn).close()
    lost = sby.connection(standby_conn).closed_at
    # The receive thread wakes the reconnect loop, whose next pass connects the standby again;
    # its first keep-alive follows within the standby interval.
    bound = SELECT_TICK + CLOCK_STEP + KEEPALIVE + MARGIN
    ka = sby.expect("KeepAlive", timeout=bound + 30, since=sby.mark())
    took = ka.time - lost
    print("standby lost: kept alive on a new standby connection %.2f s later (bound %d s = "
          "%d select + %d clock + %d keep-alive + %d margin)"
          % (took, bound, SELECT_TICK, CLOCK_STEP, KEEPALIVE, MARGIN))
    assert ka.conn != standby_conn
    assert took <= bound
    # The active's registration goes on as it was: the same connection, no second register.
    assert act.expect("KeepAlive", timeout=10, since=act.mark()).conn == conn.id
    assert len(act.received("Register")) == 1 and not conn.closed
    assert sby.received("Register") == []
    site.sb.wait_log(r"SCCP: lost standby tcp<\d+>")
