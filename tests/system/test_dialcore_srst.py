"""dialcore and the SRST gateway: with both call servers gone the handset registers with the SRST
simulator, and the button template it got from its call server survives in "/etc/srststate.dat"
across a loss and a restart of the handset, so that the SRST peer's button-template request is
answered with it, not with the default. Back on the SRST, a returning call server is asked for
its token only after the connection-monitor time. Times come from the simulator's records."""

import struct

from callsite import (ATTEMPT_SLEEP, BACKOFF_MAX, CLOCK_STEP,  # noqa: F401
                      CONNECT_TIMEOUT, MARGIN, SELECT_TICK, registered_with_standby,
                      site_factory)

# From the active's loss to the register on the SRST: the receive thread's select, the pass
# that may be connecting the SRST as the standby, one connection time-out.
SRST_BOUND = SELECT_TICK + ATTEMPT_SLEEP + CONNECT_TIMEOUT + MARGIN

DEFAULT_TEMPLATE = [(1, 9), (2, 9), (1, 2), (2, 2), (3, 2), (4, 2)]
SERVER_TEMPLATE = [(1, 9), (2, 9), (3, 9), (1, 2), (2, 2)]     # three lines, two speed dials
SRST_TEMPLATE = [(1, 9), (1, 2)]                               # what the SRST itself answers
RECORD = 2956


def buttons(msg):
    return [(b["instance"], b["type"]) for b in msg["buttons"][:msg["count"]]]


def test_registers_with_the_srst_when_both_servers_are_gone(site_factory):
    site = site_factory("10.96.0", ["active", "standby"], srst=True)
    site.start()
    act, sby, srst = site["active"], site["standby"], site["srst"]
    conn, standby_conn = registered_with_standby(site)
    assert srst.received("Register") == []
    # Both go: nothing listens on either any more; the standby first, then the active.
    sby.stop_listening()
    act.stop_listening()
    sby.connection(standby_conn).close()
    conn.close()
    reg = srst.expect("Register", timeout=SRST_BOUND + 30)
    took = reg.time - conn.closed_at
    print("fail-over to the SRST: registered %.2f s after the active was gone, the standby "
          "%.2f s before it (bound %d s = %d select + %d sleep + %d connect + %d margin)"
          % (took, conn.closed_at - sby.connection(standby_conn).closed_at, SRST_BOUND,
             SELECT_TICK, ATTEMPT_SLEEP, CONNECT_TIMEOUT, MARGIN))
    assert took <= SRST_BOUND
    assert srst.expect("HeadsetStatus", timeout=10).conn == reg.conn
    assert act.received("Register")[-1].time < conn.closed_at
    assert [x for x in sby.received("Register") if x.time > conn.closed_at] == []


def test_the_stored_button_template_answers_the_srst_after_a_restart(site_factory):
    site = site_factory("10.97.0", ["active"], srst=True)
    act, srst = site["active"], site["srst"]
    act.set(button_template=SERVER_TEMPLATE)
    srst.set(button_template=SRST_TEMPLATE)
    site.start()
    act.expect("Register", timeout=30)
    assert buttons(act.expect_sent("ButtonTemplate", timeout=10)) == SERVER_TEMPLATE
    act.expect("KeepAlive", timeout=15)
    # The active goes away: the loss saves the cache and the handset moves to the SRST.
    conn = act.connection()
    act.stop_listening()
    conn.close()
    srst.expect("Register", timeout=SRST_BOUND + 30)
    cache = site.sb.state / "etc" / "srststate.dat"
    rec = cache.read_bytes()
    assert len(rec) == RECORD
    mid, offset, count, total = struct.unpack_from("<IIII", rec, 8)
    assert (mid, count, total) == (0x97, 5, 5)
    assert [tuple(rec[24 + 2 * i:26 + 2 * i]) for i in range(count)] == SERVER_TEMPLATE

    # A restart: the new process has only the file.
    site.sb.restart()
    site.trace()
    site.start()
    reg = srst.expect("Register", timeout=SRST_BOUND + 30)
    # The SRST's own answer to the handset's request is not taken into the cache...
    assert buttons(srst.expect_sent("ButtonTemplate", timeout=10, conn=reg.conn)) == \
        SRST_TEMPLATE
    srst.expect("HeadsetStatus", timeout=10, conn=reg.conn)
    # ... and the peer's request is answered from the stored template.
    asked = srst.send("ButtonTemplateReq", conn=reg.conn)
    answer = srst.expect("ButtonTemplate", timeout=10, conn=reg.conn)
    assert answer.time >= asked.time
    assert buttons(answer) == SERVER_TEMPLATE != DEFAULT_TEMPLATE
    assert (answer["offset"], answer["total"]) == (0, 5)
    assert cache.read_bytes() == rec
    site.sb.wait_log(r"SCCP: ButtonTemplate Responded")


def test_from_the_srst_the_token_waits_the_connection_monitor_time(site_factory):
    monitor = 4
    site = site_factory("10.99.0", ["active"], srst=True)
    site.probe("set-connmon", str(monitor))
    site.start()
    act, srst = site["active"], site["srst"]
    act.expect("Register", timeout=30)
    act.expect("KeepAlive", timeout=15)
    conn = act.connection()
    act.stop_listening()
    conn.close()
    srst.expect("Register", timeout=SRST_BOUND + 30)
    back = act.listen()
    # The next pass connects the server as temporary; the request waits the monitor time, then
    # the token timer is looked at once a receive round.
    bound = BACKOFF_MAX + ATTEMPT_SLEEP + CLOCK_STEP + monitor + SELECT_TICK + MARGIN
    tok = act.expect("RegisterTokenReq", timeout=bound + 30)
    temp = act.connection(tok.conn)
    waited = tok.time - temp.accepted_at
    print("fall-back from the SRST: token request %.2f s after the server was back, %.2f s "
          "after its connection (monitor %d s; bound %d s = %d back-off + %d sleep + %d clock + "
          "%d monitor + %d select + %d margin)"
          % (tok.time - back, waited, monitor, bound, BACKOFF_MAX, ATTEMPT_SLEEP, CLOCK_STEP,
             monitor, SELECT_TICK, MARGIN))
    assert tok.time - back <= bound
    assert waited >= monitor - CLOCK_STEP
    grant = act.expect_sent("RegisterTokenAck", timeout=5, conn=tok.conn)
    unreg = srst.expect("Unregister", timeout=10)
    reg = act.expect("Register", timeout=SELECT_TICK + MARGIN + 30)
    assert unreg.time >= grant.time and reg.time >= unreg.time
    assert reg.conn == tok.conn and reg.time - grant.time <= SELECT_TICK + MARGIN
    site.sb.wait_log(r"SCCP: SK_CPDispatcher: Started wait timer")
