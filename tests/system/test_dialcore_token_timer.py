"""dialcore falls back to its first call server when the token request to it goes unanswered:
the token timer (4 x keep-alive + 0..63 s) ends the wait, the handset unregisters from the second
and registers with the first. Times come from the simulator's records."""

import re

from callsite import (CLOCK_STEP, KEEPALIVE, MARGIN, REGISTER_BOUND,  # noqa: F401
                      SELECT_TICK, TOKEN_BOUND, fail_over_to_the_second, site_factory)


def test_an_unanswered_token_request_falls_back_when_the_token_timer_ends(site_factory):
    site = site_factory("10.100.0", ["active", "standby"], token=None)
    site.start()
    act, sby = site["active"], site["standby"]
    standby_conn = fail_over_to_the_second(site)
    act.listen()

    tok = act.expect("RegisterTokenReq", timeout=TOKEN_BOUND + 30)
    # The timer is armed for 4 x keep-alive + 0..63 s; the log says for how long.
    line = site.sb.wait_log(r"SCCP: enable token timer:\d+")
    armed = int(re.search(r"enable token timer:(\d+)", line).group(1))
    assert 4 * KEEPALIVE <= armed <= 4 * KEEPALIVE + 63
    bound = armed + SELECT_TICK + CLOCK_STEP + MARGIN
    unreg = sby.expect("Unregister", timeout=bound + 30)
    took = unreg.time - tok.time
    print("fall-back without a token answer: unregistered %.2f s after the request (timer %d s, "
          "bound %d s = %d timer + %d select + %d clock + %d margin)"
          % (took, armed, bound, armed, SELECT_TICK, CLOCK_STEP, MARGIN))
    assert unreg.conn == standby_conn
    assert armed - CLOCK_STEP <= took <= bound
    reg = act.expect("Register", timeout=REGISTER_BOUND + 30)
    assert reg.conn == tok.conn
    assert len(act.received("RegisterTokenReq")) == 1
