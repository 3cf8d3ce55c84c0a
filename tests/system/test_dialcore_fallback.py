"""dialcore falls back to its first call server when it comes back: after a fail-over to the
second, the reconnect loop connects the first again as a temporary connection, asks it for a
registration token, and on the grant unregisters from the second and registers with the first;
the second is kept as the standby again. A refused token is asked for again after the wait the
server gives. Times come from the simulator's records."""

from callsite import (ATTEMPT_SLEEP, BACKOFF_MAX, CLOCK_STEP, MARGIN,  # noqa: F401
                      REGISTER_BOUND, SELECT_TICK, TOKEN_BOUND, fail_over_to_the_second,
                      site_factory)


def test_falls_back_to_the_first_server_once_it_grants_the_token(site_factory):
    site = site_factory("10.94.0", ["active", "standby"])
    site.start()
    act, sby = site["active"], site["standby"]
    standby_conn = fail_over_to_the_second(site)
    back = act.listen()

    tok = act.expect("RegisterTokenReq", timeout=TOKEN_BOUND + 30)
    grant = act.expect_sent("RegisterTokenAck", timeout=5, conn=tok.conn)
    unreg = sby.expect("Unregister", timeout=10)
    reg = act.expect("Register", timeout=REGISTER_BOUND + 30)
    token_took, reg_took = tok.time - back, reg.time - grant.time
    print("fall-back: token request %.2f s after the first server was back (bound %d s = %d "
          "back-off + %d sleep + %d clock + %d margin)"
          % (token_took, TOKEN_BOUND, BACKOFF_MAX, ATTEMPT_SLEEP, CLOCK_STEP, MARGIN))
    print("fall-back: registered on the first server %.2f s after the grant (bound %d s), "
          "%.2f s after it was back" % (reg_took, REGISTER_BOUND, reg.time - back))
    assert tok.conn >= 1, "the token request went on the first, dead connection"
    assert token_took <= TOKEN_BOUND
    # Unregistered from the second only after the grant, then registered over the very
    # connection that was granted the token.
    assert unreg.conn == standby_conn and unreg.time >= grant.time
    assert reg.conn == tok.conn and reg.time >= unreg.time
    assert reg_took <= REGISTER_BOUND
    site.sb.wait_log(r"SCCP: SK_ReconnectTcp: Got reconnected \(ch=0\)")
    # The second is the standby again: a new connection kept alive, never registered with.
    mark = sby.mark()
    ka = sby.expect("KeepAlive", timeout=BACKOFF_MAX + MARGIN, since=mark)
    assert ka.conn != standby_conn
    assert [x for x in sby.received("Register") if x.conn == ka.conn] == []


def test_a_refused_token_is_asked_for_again_after_the_wait_given(site_factory):
    wait = 3
    site = site_factory("10.95.0", ["active", "standby"], token="reject", token_wait=wait)
    site.start()
    act, sby = site["active"], site["standby"]
    fail_over_to_the_second(site)
    act.listen()

    first = act.expect("RegisterTokenReq", timeout=TOKEN_BOUND + 30)
    refusal = act.expect_sent("RegisterTokenReject", timeout=5, conn=first.conn)
    act.set(token="ack")
    # The token timer is looked at once a receive round.
    bound = wait + SELECT_TICK + CLOCK_STEP + MARGIN
    again = act.expect("RegisterTokenReq", timeout=bound + 30)
    took = again.time - refusal.time
    print("fall-back: token asked for again %.2f s after a refusal to wait %d s (bound %d s = "
          "%d wait + %d select + %d clock + %d margin)"
          % (took, wait, bound, wait, SELECT_TICK, CLOCK_STEP, MARGIN))
    assert again.conn == first.conn
    assert wait - CLOCK_STEP <= took <= bound
    # No unregister from the second while refused; it follows the grant.
    assert [x for x in sby.received("Unregister") if x.time < again.time] == []
    reg = act.expect("Register", timeout=REGISTER_BOUND + 30)
    assert reg.conn == first.conn

