"""Call-server simulators beside a handset on a test network, for the fail-over tests: the
timers the bounds are made of, a site with its servers in slot order, and waits on the
simulator's records."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

from handset import wait_until  # noqa: E402
from sccp_server.remote import RemoteSimulator  # noqa: E402

START_LIST = [
    "wait /sbin/airlinkd -r",
    "wait /sbin/prefsd",
    "wait /sbin/relayd",
    "wait /sbin/vaultd",
    "wait /sbin/gui -r",
]

KEEPALIVE = 1        # s, set by the register acknowledge (primary and standby)
SUPERVISION = 10     # s, the primary is lost after 3 x keep-alive + this without a byte
SELECT_TICK = 2      # s, the receive thread's select
CLOCK_STEP = 1       # s, the receive thread counts whole clock seconds
MARGIN = 10          # s, for a loaded machine
BACKOFF_MAX = 5 + 15     # s, the reconnect loop's wait between passes, 5 + 0..15
ATTEMPT_SLEEP = 2        # s, after each connection attempt of a reconnect pass
CONNECT_TIMEOUT = 8      # s, the fail-over's first connection time-out per slot
SRST_PORT = 2004
# The site's handset leases its address (always the first after the server's) from the
# network's DHCP server through netd.
NETD = "wait /sbin/netd -r"
LEASE_WAIT = 30      # s, from the boot to the lease


class Site:
    """A handset on a test network with call-server simulators on the network's address:
    `servers` in slot order (slot i listens on port 2000 + i), `srst` adds the SRST
    simulator as the SRST reference (else the handset has none). The handset leases its
    address from the network's DHCP server (options in `dhcp`); with `configure` False no
    call server is configured on the handset and the simulators listen on `listen`
    ({name: address} on port 2000) instead. `extra` programs start after the base list (the
    board and the media server, for calls with audio)."""

    def __init__(self, make_net, make_sandbox, tmp_path, subnet, servers, srst=False,
                 dhcp=None, configure=True, listen=None, extra=(), **settings):
        self.host = f"{subnet}.1"
        self.handset = f"{subnet}.2"
        options = {"pool": (self.handset, self.handset)}
        options.update(dhcp or {})
        self.net = make_net(addr=f"{self.host}/24", dhcp=options)
        self.sb = make_sandbox(START_LIST + list(extra) + [NETD], net=self.net)
        self.trace()
        for addr in set((listen or {}).values()) - {self.host}:
            r = self.net.run(["ip", "addr", "add", f"{addr}/24", "dev", "br0"])
            assert r.returncode == 0, r.stderr
        listen = [f"{name}={addr}:2000" for name, addr in (listen or {}).items()]
        for i, name in enumerate(servers if configure else []):
            self.probe("set-server", str(i), self.host, str(2000 + i))
            listen.append(f"{name}={self.host}:{2000 + i}")
        if srst:
            self.probe("set-srst", "2", self.host, str(SRST_PORT))
            listen.append(f"srst={self.host}:{SRST_PORT}")
        else:
            self.probe("set-srst", "1")
        auto = {"keepalive": KEEPALIVE, "secondary_keepalive": KEEPALIVE}
        auto.update(settings)
        self.sim = RemoteSimulator(listen, pcap=tmp_path / "cm.pcap",
                                   prefix=["ip", "netns", "exec", self.net.netns],
                                   settings=auto)

    def trace(self):
        """dialcore's log slot at info (again after a restart)."""
        self.sb.run(["/usr/local/bin/relaydprobe", "trace", "4", "6"], check=True)

    def probe(self, *args):
        self.sb.run(["/usr/local/bin/dialcoreprobe", *args], check=True)

    def ip_up(self):
        """Whether the IP-up flag (netutil byte 4) is set: the DHCP client script sets it with
        the lease, and the fall-back waits while it is 0."""
        r = self.sb.run(["/usr/local/bin/moskprobe", "var-get", "netutil", "1", "4"], check=True)
        return r.stdout.strip() == "1"

    def wait_lease(self):
        """Waits until the handset holds its lease (after a boot, too)."""
        wait_until(self.ip_up, LEASE_WAIT, "the handset's DHCP lease")

    def __getitem__(self, name):
        return self.sim[name]

    def start(self):
        self.wait_lease()
        self.sb.spawn(["/sbin/dialcore"])

    def close(self):
        self.sim.stop()


@pytest.fixture
def site_factory(make_net, make_sandbox, tmp_path):
    sites = []

    def make(subnet, servers, **kw):
        s = Site(make_net, make_sandbox, tmp_path, subnet, servers, **kw)
        sites.append(s)
        return s
    yield make
    for s in sites:
        s.close()


def registered_with_standby(site):
    """Registered on "active" with "standby" kept warm: the active's connection and the id of
    the connection the standby gets keep-alives on."""
    act, sby = site["active"], site["standby"]
    act.expect("Register", timeout=30)
    act.expect("KeepAlive", timeout=15)
    standby_conn = sby.expect("KeepAlive", timeout=30).conn
    assert sby.received("Register") == []
    return act.connection(), standby_conn


def last_sent(server, conn, before):
    """Time of the last message the server sent on a connection before a time."""
    return max(x.time for x in server.messages
               if x.direction == "out" and x.conn == conn and x.time < before)


# From the first server listening again to the token request on its new connection: one whole
# wait between passes, the sleep after an attempt, the loop's 1-second steps.
TOKEN_BOUND = BACKOFF_MAX + ATTEMPT_SLEEP + CLOCK_STEP + MARGIN
# From the grant to the register on the first server: the unregister and its acknowledge, the
# receive thread seeing the old primary closed.
REGISTER_BOUND = SELECT_TICK + MARGIN


def fail_over_to_the_second(site):
    """Registered on "active" with "standby" warm; the active goes away and the handset
    registers on the standby. Returns the standby's connection id."""
    act, sby = site["active"], site["standby"]
    conn, standby_conn = registered_with_standby(site)
    act.stop_listening()
    conn.close()
    reg = sby.expect("Register", timeout=SELECT_TICK + MARGIN + 20)
    assert reg.conn == standby_conn
    sby.expect("HeadsetStatus", timeout=10)
    return standby_conn
