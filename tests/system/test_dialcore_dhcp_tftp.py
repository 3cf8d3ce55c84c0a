"""dialcore with no call server configured and no "VarloCM1" to resolve takes its servers from
the TFTP servers the DHCP lease named (option 150): the first and the second become slots 0 and
1 on port 2000, so the handset registers with the first and keeps the second as its standby."""

import re

from callsite import MARGIN, site_factory  # noqa: F401

SUBNET = "10.101.0"
FIRST, SECOND = f"{SUBNET}.1", f"{SUBNET}.3"


def hexaddr(dotted):
    return "%x" % int.from_bytes(bytes(int(x) for x in dotted.split(".")), "big")


def test_the_option_150_servers_of_the_lease_are_the_call_servers(site_factory):
    """Both option-150 addresses become candidates on port 2000: a register on the first and
    keep-alives to the second as the standby."""
    site = site_factory(SUBNET, [], configure=False, dhcp={"tftp": [FIRST, SECOND]},
                        listen={"first": FIRST, "second": SECOND})
    site.start()
    first, second = site["first"], site["second"]
    first.expect("Register", timeout=30 + MARGIN)
    second.expect("KeepAlive", timeout=30 + MARGIN)
    assert second.received("Register") == []
    log = site.sb.log()
    assert re.search(r"SCCP: tftpcm\[0\]:%s\(2000\)" % hexaddr(FIRST), log), log[-2000:]
    assert re.search(r"SCCP: tftpcm\[1\]:%s\(2000\)" % hexaddr(SECOND), log), log[-2000:]
