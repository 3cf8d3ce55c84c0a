"""dialcore's temporary connection to a better call server that came back: while its
registration token is pending it is asked once, the servers between it and the active one are
not connected, and once the token is granted it becomes the primary and the next server becomes
the standby. Times come from the simulator's records."""

from callsite import (ATTEMPT_SLEEP, BACKOFF_MAX, MARGIN, REGISTER_BOUND, TOKEN_BOUND,  # noqa: F401
                      site_factory)


def connections(server):
    return len(server.info()["connections"])


def test_a_pending_temporary_is_asked_once_and_skips_the_servers_before_the_active(site_factory):
    # The first answers no token request by itself: the test grants it, well before the token
    # timer (4 x the keep-alive of 15 s and up to 63 s more) would end the wait.
    site = site_factory("10.96.0", ["first", "second", "third"], keepalive=15)
    first, second, third = site["first"], site["second"], site["third"]
    first.set(token=None)
    first.stop_listening()
    second.stop_listening()
    site.start()
    # Registered on the third; both better servers are back before the first reconnect pass.
    third.expect("Register", timeout=60)
    back = first.listen()
    second.listen()
    assert connections(first) == 0 and connections(second) == 0

    # The first is the temporary connection: asked for a token, and asked only once while the
    # answer is pending, whatever passes follow.
    tok = first.expect("RegisterTokenReq", timeout=TOKEN_BOUND + 30)
    print("temporary: token request %.2f s after the servers were back (bound %d s)"
          % (tok.time - back, TOKEN_BOUND))
    assert tok.time - back <= TOKEN_BOUND
    site.sb.wait_log(r"SCCP: skip ch:1", timeout=ATTEMPT_SLEEP + MARGIN)
    first.expect_none("RegisterTokenReq", BACKOFF_MAX + ATTEMPT_SLEEP, since=first.mark())
    site.sb.wait_log(r"SCCP: SK_ReconnectTcp: \(ch==reconnect=0\), gFallBack=1")
    # The second lies between the temporary and the active: it is not connected meanwhile.
    assert connections(second) == 0, "a server before the active was connected beside the temporary"

    granted = first.send("RegisterTokenAck", conn=tok.conn)
    third.expect("Unregister", timeout=10)
    reg = first.expect("Register", timeout=REGISTER_BOUND + 30)
    assert reg.conn == tok.conn, "the register did not go over the granted temporary connection"
    print("temporary: registered over it %.2f s after the grant (bound %d s)"
          % (reg.time - granted.time, REGISTER_BOUND))
    assert reg.time - granted.time <= REGISTER_BOUND
    # Now the second is the standby: kept alive, never registered with.
    ka = second.expect("KeepAlive", timeout=BACKOFF_MAX + 2 * ATTEMPT_SLEEP + MARGIN + 15)
    assert [x for x in second.received("Register") if x.conn == ka.conn] == []
    site.sb.wait_log(r"SCCP: conn standby:1")
