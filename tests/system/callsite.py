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


# Two handsets calling each other: the board and the media server beside the base list.
BOARD = "wait /sbin/board gpio3 tps65010 dspchan"
VOXHUB = "wait /sbin/voxhub"
GUICTL = "/usr/local/bin/guictl"
MOSKPROBE = "/usr/local/bin/moskprobe"
# The template's keys (event codes) and the sets the server selects, by index into it.
CALL_SOFTKEYS = [("Redial", 1), ("NewCall", 2), ("Hold", 3), ("EndCall", 9), ("Resume", 10),
                 ("Answer", 11)]
CALL_SETS = [[1, 2], [6, 4], [4, 3], [4]]    # idle; ringing; connected; ring-out
IDLE, RINGING, CONNECTED, RING_OUT = range(4)
ANSWER_EVENT, END_EVENT = 11, 9
EVENT_PT = 101       # RFC 2833 telephone events
# Call states the server sends.
OFF_HOOK, ON_HOOK, RING_OUT_STATE, CONNECTED_STATE = 1, 2, 3, 5


class Phone:
    """One handset of a call site: its sandbox, number, leased address and the id of its
    connection on the site's server."""

    def __init__(self, name, sb, number):
        self.name, self.sb, self.number = name, sb, number
        self.addr = None
        self.conn = None

    def guictl(self, *args):
        r = self.sb.run([GUICTL, *args])
        assert r.returncode == 0, (self.name, args, r.stdout, r.stderr)
        return r.stdout

    def keys(self):
        return self.sb.run([GUICTL, "keys"]).stdout

    def wait_keys(self, *parts, timeout=10):
        wait_until(lambda: all(p in self.keys() for p in parts), timeout,
                   "%s's keys holding %s" % (self.name, parts))

    def call_state(self):
        out = self.sb.run([MOSKPROBE, "call-state"], check=True).stdout
        return dict(line.split("=", 1) for line in out.splitlines())["callState"]

    def leased(self):
        out = self.sb.run(["ip", "-4", "-o", "addr", "show", "dev", "tiwlan0"]).stdout.split()
        return out[out.index("inet") + 1].split("/")[0] if "inet" in out else None


class CallSite:
    """Handsets "a" and "b" in sandboxes of their own on one test network, each with the
    board and the media server, both registered with one call-server simulator ("active",
    on the network's address, port 2000). Each leases its address from the network's DHCP
    server; the server gives each its own number on line 1 (`numbers`). `call` dials one
    from the other's keys card through the server and the answer on the callee's Answer
    key, and the server's `join_call` joins their media; `hang_up` ends it from one side."""

    def __init__(self, make_net, make_sandbox, tmp_path, subnet, numbers=("1001", "1002"),
                 **settings):
        self.host = f"{subnet}.1"
        self.net = make_net(addr=f"{self.host}/24",
                            dhcp={"pool": (f"{subnet}.2", f"{subnet}.3")})
        self.phones = {}
        for name, number in zip(("a", "b"), numbers):
            sb = make_sandbox(START_LIST + [BOARD, VOXHUB, NETD], name=name, net=self.net)
            sb.run(["/usr/local/bin/relaydprobe", "trace", "4", "6"], check=True)
            sb.run(["/usr/local/bin/dialcoreprobe", "set-server", "0", self.host, "2000"],
                   check=True)
            sb.run(["/usr/local/bin/dialcoreprobe", "set-srst", "1"], check=True)
            self.phones[name] = Phone(name, sb, number)
        auto = {"keepalive": KEEPALIVE, "secondary_keepalive": KEEPALIVE,
                "protocol_version": 17, "softkey_template": CALL_SOFTKEYS,
                "softkey_sets": CALL_SETS}
        auto.update(settings)
        self.sim = RemoteSimulator([f"active={self.host}:2000"], pcap=tmp_path / "cm.pcap",
                                   prefix=["ip", "netns", "exec", self.net.netns],
                                   settings=auto)
        self.server = self.sim["active"]

    def __getitem__(self, name):
        return self.phones[name]

    def start(self):
        """Both leased, numbered and registered, their idle keys shown."""
        for p in self.phones.values():
            wait_until(lambda: p.leased() is not None, LEASE_WAIT, f"{p.name}'s DHCP lease")
            p.addr = p.leased()
        self.server.set(peer_line_stat={p.addr: {1: (p.number, p.name, p.number)}
                                        for p in self.phones.values()})
        for p in self.phones.values():
            p.sb.spawn(["/sbin/dialcore"])
        for p in self.phones.values():
            wait_until(lambda: self._conn_of(p) is not None, 30, f"{p.name}'s connection")
            p.conn = self._conn_of(p)
            self.server.expect("Register", timeout=30, since=0, conn=p.conn)
            self.server.expect("SoftKeySetReq", timeout=30, since=0, conn=p.conn)
            self.select_keys(p, 0, IDLE)
            p.wait_keys('id="NewCall"', 'id="KEY_2"', timeout=20)

    def _conn_of(self, phone):
        for c in self.server._call("info")["connections"]:
            if c["peer"][0] == phone.addr and not c["closed"]:
                return c["id"]
        return None

    def select_keys(self, phone, call_ref, which):
        self.server.send("SelectSoftKeys", conn=phone.conn, line=1, call_ref=call_ref,
                         set_index=which, valid_mask=0xFFFF)

    def received(self, phone, name, mark):
        return [x for x in self.server.messages[mark:]
                if x.direction == "in" and x.conn == phone.conn and x.name == name]

    def call(self, caller, callee, refs=(0x901, 0x902), crypto=None, timeout=15):
        """caller dials callee's number from its keys card: the server answers the off hook
        with the off-hook state, the digits with ring-out, and rings callee (ring-in, the
        caller's information, the ringing keys); callee's Answer key connects both, and
        their media is joined (crypto: {phone name: encryption fields of what it
        receives}). Returns join_call's {connection id: (address, port)}."""
        a, b = self.phones[caller], self.phones[callee]
        ref_a, ref_b = refs
        mark = self.server.mark()
        for digit in b.number:
            a.guictl("pick", f"KEY_{digit}")
            a.wait_keys('id="Dial"')
        a.guictl("pick", "Dial")
        wait_until(lambda: self.received(a, "OffHook", mark) or self.received(a, "SoftKeyEvent", mark),
                   timeout, f"{a.name}'s off hook")
        self.server.call_state(OFF_HOOK, 1, ref_a, conn=a.conn)
        wait_until(lambda: len(self.received(a, "KeypadButton", mark)) >= len(b.number), timeout,
                   f"{a.name}'s digits of {b.number}")
        digits = "".join(str(k.fields["key"]) for k in self.received(a, "KeypadButton", mark))
        assert digits == b.number, digits
        self.server.call_state(RING_OUT_STATE, 1, ref_a, conn=a.conn)
        self.server.call_info(1, ref_a, 2, conn=a.conn, calling_number=a.number,
                              calling_name=a.name, called_number=b.number, called_name=b.name)
        self.select_keys(a, ref_a, RING_OUT)
        self.server.ring_in(call_ref=ref_b, calling_number=a.number, calling_name=a.name,
                            conn=b.conn)
        self.select_keys(b, ref_b, RINGING)
        wait_until(lambda: b.call_state() == "4", timeout, f"{b.name} rung in")
        b.wait_keys('id="Answer"')
        mark = self.server.mark()
        b.guictl("pick", "Answer")
        key = self.server.expect("SoftKeyEvent", timeout=timeout, since=mark, conn=b.conn)
        assert (key.fields["event"], key.fields["call_ref"]) == (ANSWER_EVENT, ref_b), key.fields
        self.server.set_ringer(1, 0, 1, ref_b, conn=b.conn)
        for p, ref in ((a, ref_a), (b, ref_b)):
            self.server.call_state(CONNECTED_STATE, 1, ref, conn=p.conn)
            self.select_keys(p, ref, CONNECTED)
        crypto = crypto or {}
        bound = self.server.join_call(a.conn, b.conn, ref_a, ref_b, rfc2833_payload=EVENT_PT,
                                      crypto_a=crypto.get(caller), crypto_b=crypto.get(callee))
        for p in (a, b):
            wait_until(lambda: p.call_state() == str(CONNECTED_STATE), timeout,
                       f"{p.name} connected")
        return {int(k): tuple(v) for k, v in bound.items()}

    def hang_up(self, who, other, refs=(0x901, 0x902), timeout=15):
        """EndCall picked on who's keys: the server closes both sides' channels and sends
        both on hook."""
        p, q = self.phones[who], self.phones[other]
        p.wait_keys('id="EndCall"')
        mark = self.server.mark()
        p.guictl("pick", "EndCall")
        key = self.server.expect("SoftKeyEvent", timeout=timeout, since=mark, conn=p.conn)
        assert (key.fields["event"], key.fields["call_ref"]) == (END_EVENT, refs[0]), key.fields
        for phone, ref in ((p, refs[0]), (q, refs[1])):
            self.server.end_call(call_ref=ref, conn=phone.conn)
        for phone in (p, q):
            wait_until(lambda: phone.call_state() == str(ON_HOOK), timeout, f"{phone.name} on hook")

    def close(self):
        self.sim.stop()


@pytest.fixture
def call_site(make_net, make_sandbox, tmp_path):
    sites = []

    def make(subnet, **kw):
        s = CallSite(make_net, make_sandbox, tmp_path, subnet, **kw)
        sites.append(s)
        return s
    yield make
    for s in sites:
        s.close()
