"""Fixtures of the system tests: sandboxes and test networks that are always
cleaned up, also when a test fails. See README.md."""

import itertools
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from handset import Sandbox, TestNet, devroot_path  # noqa: E402

_net_numbers = itertools.count(1)


@pytest.fixture(scope="session", autouse=True)
def _built_tree():
    # A missing build fails every test; it never skips one.
    devroot = devroot_path()
    # Test networks of test runs that were killed: their names begin with the
    # pid of a pytest that is gone.
    for ns in Path("/run/netns").glob("hsnet-*-*"):
        owner = ns.name[len("hsnet-"):].split("-")[0]
        if owner.isdigit() and not Path(f"/proc/{owner}").exists():
            subprocess.run([str(devroot), "net-down", ns.name[len("hsnet-"):]],
                           capture_output=True, timeout=30)


@pytest.fixture
def make_sandbox(tmp_path):
    """make_sandbox(start_list=None, name="handset", net=None, addr=None,
    hostname=None, start=True, usb_net=None) -> a Sandbox with its state in tmp_path/name."""
    made = []

    def make(start_list=None, name="handset", net=None, addr=None, hostname=None, start=True,
             timeout=20, usb_net=None):
        sb = Sandbox(tmp_path / name, start_list, net=net, addr=addr, hostname=hostname,
                     usb_net=usb_net)
        made.append(sb)
        if start:
            sb.start(timeout=timeout)
        return sb

    yield make
    for sb in reversed(made):
        sb.stop()


@pytest.fixture
def sandbox(make_sandbox):
    """A running sandbox whose start list is the test daemon alone."""
    return make_sandbox(["wait /usr/local/bin/testd"])


@pytest.fixture
def make_net(tmp_path):
    """make_net(addr=None, dhcp=True) -> a TestNet with a name no parallel test uses. A bridge
    with an address gets a DHCP server (dnsmasq) unless dhcp is False; dhcp may be a dict of
    DhcpServer options. Its leases and log are in tmp_path/net-N."""
    nets = []

    def make(addr=None, dhcp=True):
        n = next(_net_numbers)
        net = TestNet(f"{os.getpid()}-{n}", addr=addr, folder=tmp_path / f"net-{n}")
        nets.append(net)
        if addr and dhcp:
            net.start_dhcp(**(dhcp if isinstance(dhcp, dict) else {}))
        return net

    yield make
    for net in reversed(nets):
        net.close()
