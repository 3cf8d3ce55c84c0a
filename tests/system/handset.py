"""The system-test harness: device sandboxes and test networks.

A Sandbox boots the handset (sim/devroot with sim/init as process 1) from a
start list, with a state folder that survives restarts. Tests run commands
inside it, wait for init's journal or for log lines, restart it and stop it.
Everything a test starts is stopped again by the fixtures in conftest.py,
also when the test fails.
"""

import ipaddress
import os
import re
import shlex
import signal
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


class SandboxError(Exception):
    """The sandbox could not be created, or did not do what was awaited."""


def build_dir():
    return Path(os.environ.get("HANDSET_BUILD", ROOT / "build")).resolve()


def devroot_path():
    path = build_dir() / "sim" / "devroot" / "devroot"
    if not os.access(path, os.X_OK):
        raise SandboxError(f"{path} is missing: build the tree first")
    return path


class Entry(dict):
    """One journal line: time, event, and its key=value fields (strings)."""

    def __init__(self, line):
        words = shlex.split(line)
        super().__init__()
        self.line = line
        self["time"] = words[0] if words else ""
        self["event"] = words[1] if len(words) > 1 else ""
        for w in words[2:]:
            key, _, value = w.partition("=")
            self[key] = value

    @property
    def event(self):
        return self["event"]

    @property
    def boot(self):
        return int(self.get("boot", "0"))

    def matches(self, event=None, **fields):
        if event is not None and self.event != event:
            return False
        for k, v in fields.items():
            if callable(v):
                if k not in self or not v(self[k]):
                    return False
            elif self.get(k) != str(v):
                return False
        return True


def parse_journal(text):
    return [Entry(line) for line in text.splitlines() if line.strip()]


def _complete_lines(text):
    """What a writer has finished: a file read while a line is being written
    ends in part of that line."""
    end = text.rfind("\n")
    return text[:end + 1] if end >= 0 else ""


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls predicate until it returns something truthy; raises after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise SandboxError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def _start_list_text(start_list):
    if start_list is None:
        return ""
    if isinstance(start_list, str):
        return start_list
    return "\n".join(start_list) + "\n"


class Sandbox:
    """A device sandbox with its own state folder.

    start_list: the start list's text, or a list of its lines, e.g.
        ["wait /usr/local/bin/testd", "respawn /sbin/other -x"].
    net, addr: join the test network net with address addr on "tiwlan0".
    usb_net: a second test network joined on "usb0" (the USB cable; set_usb_addr gives the
        link its address).
    """

    def __init__(self, state, start_list=None, net=None, addr=None, hostname=None, usb_net=None):
        self.state = Path(state)
        self.state.mkdir(parents=True, exist_ok=True)
        self.start_list = _start_list_text(start_list)
        self.net = net.name if isinstance(net, TestNet) else net
        self.addr = addr
        self.hostname = hostname
        self.usb_net = usb_net.name if isinstance(usb_net, TestNet) else usb_net
        self.proc = None
        self.spawned = []
        self._devroot_out = None

    # -- files of the state folder ------------------------------------------
    @property
    def journal_path(self):
        return self.state / "journal"

    @property
    def log_path(self):
        return self.state / "log"

    @property
    def console_path(self):
        return self.state / "console"

    def journal(self):
        """Every journal entry so far (init's and devroot's)."""
        try:
            return parse_journal(_complete_lines(self.journal_path.read_text(errors="replace")))
        except FileNotFoundError:
            return []

    def log(self):
        try:
            return _complete_lines(self.log_path.read_text(errors="replace"))
        except FileNotFoundError:
            return ""

    def messages(self, path="/var/log/messages"):
        """The handset's local syslog file with its rotated files, oldest first ("" when
        there is none yet)."""
        r = self.run(["/bin/sh", "-c",
                      'for n in 9 8 7 6 5 4 3 2 1 0; do [ -f "$1.$n" ] && cat "$1.$n"; done; '
                      '[ -f "$1" ] && cat "$1"; true', "messages", path])
        return _complete_lines(r.stdout) if r.returncode == 0 else ""

    def console(self):
        try:
            return self.console_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    @property
    def boot(self):
        """Number of the current (latest) boot, 0 before the first."""
        boots = [e.boot for e in self.journal() if e.event == "boot"]
        return max(boots) if boots else 0

    # -- life cycle ----------------------------------------------------------
    def start(self, timeout=20):
        """Boots the handset and waits until init has worked through the start list."""
        if self.proc is not None:
            raise SandboxError("sandbox already started")
        list_file = self.state.parent / (self.state.name + ".startlist")
        list_file.write_text(self.start_list)
        cmd = [str(devroot_path()), "boot", "--state", str(self.state),
               "--start-list", str(list_file)]
        if self.net:
            cmd += ["--net", self.net]
            if self.addr:
                cmd += ["--addr", self.addr]
        if self.usb_net:
            cmd += ["--usb-net", self.usb_net]
        if self.hostname:
            cmd += ["--hostname", self.hostname]
        before = self.boot
        self._devroot_out = open(self.state.parent / (self.state.name + ".devroot.out"), "ab")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self._devroot_out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.wait_up(after_boot=before, timeout=timeout)
        return self

    def wait_up(self, after_boot=0, timeout=20):
        """Waits for the "up" entry of a boot later than after_boot."""
        def check():
            if self.proc is not None and self.proc.poll() is not None:
                raise SandboxError(f"devroot exited with {self.proc.returncode}: "
                                   f"{self.devroot_output()}")
            for e in self.journal():
                if e.event == "up" and e.boot > after_boot:
                    return e
            return None
        return wait_until(check, timeout, f"the handset to come up (boot > {after_boot})")

    def devroot_output(self):
        path = self.state.parent / (self.state.name + ".devroot.out")
        try:
            return path.read_text(errors="replace")[-4000:]
        except FileNotFoundError:
            return ""

    def init_pid(self):
        """The host's pid of the sandbox's init (for /proc/<pid>/ns/...), or None."""
        try:
            return int((self.state / "init.pid").read_text().split()[0])
        except (FileNotFoundError, IndexError, ValueError):
            return None

    def set_usb_addr(self, cidr):
        """Puts cidr on the handset's "usb0" in place of what it held."""
        self.run(["ip", "addr", "flush", "dev", "usb0"], check=True)
        self.run(["ip", "addr", "add", cidr, "dev", "usb0"], check=True)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout=15):
        """Stops the sandbox and every process in it. Safe to call twice."""
        for p in self.spawned:
            if p.poll() is None:
                p.kill()
        for p in self.spawned:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        self.spawned = []
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(timeout=timeout)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait(timeout=timeout)
            self.proc = None
        if self._devroot_out is not None:
            self._devroot_out.close()
            self._devroot_out = None

    def wait_exit(self, timeout=20):
        """Waits for devroot to end by itself (power-down); returns its status."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise SandboxError(f"devroot still running after {timeout} s") from None

    def restart(self, timeout=20):
        """Asks init for a restart (INIT_SHUTDOWN with SIGUSR1), waits for the new boot."""
        before = self.boot
        self.run(["/usr/local/bin/initmsg", "shutdown"], timeout=timeout)
        return self.wait_up(after_boot=before, timeout=timeout)

    # -- commands inside -----------------------------------------------------
    def _enter(self, cmd, env=None, pid_file=None):
        if isinstance(cmd, str):
            cmd = ["/bin/sh", "-c", cmd]
        argv = [str(devroot_path()), "enter", "--state", str(self.state)]
        if pid_file:
            argv += ["--pid-file", str(pid_file)]
        for k, v in (env or {}).items():
            argv += ["--env", f"{k}={v}"]
        return argv + ["--"] + list(cmd)

    def run(self, cmd, timeout=30, input=None, check=False, env=None):
        """Runs cmd (argv list, or a string for /bin/sh -c) inside; returns CompletedProcess.

        stdout and stderr are text. check=True raises on a non-zero status."""
        if not self.running():
            raise SandboxError("the sandbox is not running")
        r = subprocess.run(self._enter(cmd, env), input=input, capture_output=True, text=True,
                           timeout=timeout)
        if check and r.returncode != 0:
            raise SandboxError(f"{cmd!r} exited with {r.returncode}: {r.stderr}{r.stdout}")
        return r

    def spawn(self, cmd, env=None, **popen_args):
        """Starts cmd inside without waiting; returns the Popen (stopped with the sandbox).

        The Popen gets an attribute inner_pid(): the command's pid inside the sandbox."""
        pid_file = self.state.parent / f"{self.state.name}.spawn{len(self.spawned)}.pid"
        if pid_file.exists():
            pid_file.unlink()
        popen_args.setdefault("stdin", subprocess.DEVNULL)
        popen_args.setdefault("stdout", subprocess.PIPE)
        popen_args.setdefault("stderr", subprocess.PIPE)
        p = subprocess.Popen(self._enter(cmd, env, pid_file), text=True, **popen_args)

        def inner_pid(timeout=10):
            text = wait_until(lambda: pid_file.exists() and pid_file.read_text().strip(),
                              timeout, "the spawned command's pid")
            return int(text)
        p.inner_pid = inner_pid
        self.spawned.append(p)
        return p

    # -- waiting -------------------------------------------------------------
    def find(self, event=None, after=None, **fields):
        """Journal entries matching event and fields (values compared as strings,
        or callables taking the string); after: only entries after that Entry."""
        entries = self.journal()
        if after is not None:
            for i, e in enumerate(entries):
                if e.line == after.line:
                    entries = entries[i + 1:]
                    break
        return [e for e in entries if e.matches(event, **fields)]

    def wait_journal(self, event=None, timeout=10, after=None, **fields):
        """Waits for a journal entry; returns the first matching one."""
        def check():
            found = self.find(event, after=after, **fields)
            return found[0] if found else None
        try:
            return wait_until(check, timeout, f"journal entry {event} {fields}")
        except SandboxError as e:
            raise SandboxError(f"{e}\njournal:\n{self.journal_path.read_text()[-3000:]}") from None

    def wait_log(self, pattern, timeout=10):
        """Waits for a /dev/log line matching the regular expression; returns the line."""
        rx = re.compile(pattern)

        def check():
            for line in self.log().splitlines():
                if rx.search(line):
                    return line
            return None
        try:
            return wait_until(check, timeout, f"log line /{pattern}/")
        except SandboxError as e:
            raise SandboxError(f"{e}\nlog:\n{self.log()[-3000:]}") from None


def _ip4(text):
    return ipaddress.IPv4Address(text)


class DhcpServer:
    """Debian's dnsmasq as the DHCP server of a test network: bound to the bridge alone, DNS
    off unless dns_server is set, its leases and log in folder. Stopped with the network.

    pool: (first, last) address; router: address or list (an empty list sends none);
    dns: list of DNS server addresses (option 6); domain: option 15; tftp: list of
    addresses (option 150); tftp_name: option 66; names: {host name: address} that
    dnsmasq answers when dns_server is set."""

    def __init__(self, net, folder, pool=None, router=None, dns=None, domain=None, tftp=None,
                 tftp_name=None, lease=120, dns_server=False, names=None):
        if not net.addr:
            raise SandboxError("a DHCP server needs a test network whose bridge has an address")
        bridge = ipaddress.IPv4Interface(net.addr)
        hosts = list(bridge.network.hosts())
        if pool is None:
            pool = (str(hosts[99]), str(hosts[198])) if len(hosts) > 199 else \
                (str(hosts[len(hosts) // 2]), str(hosts[-1]))
        if router is None:
            router = [str(bridge.ip)]
        elif isinstance(router, str):
            router = [router]
        self.net = net
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.leases_path = self.folder / "dnsmasq.leases"
        self.log_path = self.folder / "dnsmasq.log"
        self.leases_path.write_text("")
        opt = []
        opt.append("--dhcp-option=3" + "".join("," + str(_ip4(a)) for a in router))
        if dns:
            opt.append("--dhcp-option=6," + ",".join(str(_ip4(a)) for a in dns))
        if domain:
            opt.append(f"--dhcp-option=15,{domain}")
        if tftp:
            opt.append("--dhcp-option=150," + ",".join(str(_ip4(a)) for a in tftp))
        if tftp_name:
            opt.append(f"--dhcp-option=66,{tftp_name}")
        for name, a in (names or {}).items():
            opt.append(f"--host-record={name},{_ip4(a)}")
        cmd = ["dnsmasq", "--conf-file=/dev/null", "--keep-in-foreground", "--user=root",
               "--group=root", "--interface=br0", "--bind-interfaces", "--except-interface=lo",
               "--port=" + ("53" if dns_server else "0"), "--no-resolv", "--no-hosts",
               f"--dhcp-range={_ip4(pool[0])},{_ip4(pool[1])},{bridge.netmask},{int(lease)}",
               "--dhcp-authoritative", "--no-ping", "--log-dhcp", f"--log-facility={self.log_path}",
               f"--dhcp-leasefile={self.leases_path}",
               f"--pid-file={self.folder / 'dnsmasq.pid'}"] + opt
        self.proc = net.run_peer(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        wait_until(lambda: self._started(), 10, "dnsmasq to serve DHCP on br0")

    def _started(self):
        if self.proc.poll() is not None:
            raise SandboxError(f"dnsmasq exited with {self.proc.returncode}: {self.log()}")
        return "DHCP, sockets bound exclusively to interface br0" in self.log()

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def leases(self):
        """The leases dnsmasq holds: [{"mac", "ip", "expires"}]."""
        out = []
        for line in self.leases_path.read_text().splitlines():
            words = line.split()
            if len(words) >= 3:
                out.append({"expires": words[0], "mac": words[1], "ip": words[2]})
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)


class TestNet:
    """A test network: bridge "br0" in the network namespace "hsnet-<name>".

    Sandboxes join it with Sandbox(..., net=testnet, addr="10.77.0.2/24") for a fixed address,
    or without addr to lease one from the network's DHCP server (start_dhcp); peers run in its
    namespace through run_peer()."""

    __test__ = False  # not a pytest class

    def __init__(self, name, addr=None, folder=None):
        self.name = name
        self.addr = addr
        self.folder = Path(folder) if folder else None
        self.peers = []
        self.dhcp = None
        cmd = [str(devroot_path()), "net-up", name]
        if addr:
            cmd += ["--addr", addr]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise SandboxError(f"cannot create test network {name}: {r.stderr}")

    def start_dhcp(self, folder=None, **options):
        """Starts (or starts afresh) the network's DHCP server; options: see DhcpServer."""
        if self.dhcp is not None:
            self.dhcp.stop()
        folder = folder or self.folder
        if folder is None:
            raise SandboxError("the DHCP server needs a folder for its leases and log")
        self.dhcp = DhcpServer(self, folder, **options)
        return self.dhcp

    def capture(self, path, bpf="", timeout=30):
        """tshark capturing on the bridge into path (a pcap) until the network closes, or
        until the returned Popen is terminated."""
        cmd = ["tshark", "-n", "-q", "-i", "br0", "-w", str(path)]
        if bpf:
            cmd += ["-f", bpf]
        err = Path(str(path) + ".err")
        with open(err, "wb") as f:
            p = self.run_peer(cmd, stdout=subprocess.DEVNULL, stderr=f)
        # tshark prints "Capturing on" before dumpcap has even opened the interface; the
        # "Capture started" message comes once the filter is set and the file open.
        wait_until(lambda: p.poll() is not None
                   or "Capture started" in err.read_text(errors="replace"),
                   timeout, "tshark to capture on br0")
        if p.poll() is not None:
            raise SandboxError(f"tshark exited: {err.read_text(errors='replace')}")
        return p

    @property
    def netns(self):
        return "hsnet-" + self.name

    def run(self, cmd, timeout=30, **kw):
        """Runs a host command inside the network's namespace."""
        if isinstance(cmd, str):
            cmd = ["/bin/sh", "-c", cmd]
        return subprocess.run(["ip", "netns", "exec", self.netns] + list(cmd),
                              capture_output=True, text=True, timeout=timeout, **kw)

    def run_peer(self, cmd, **popen_args):
        """Starts a peer (a host program) in the network's namespace; stopped at close()."""
        if isinstance(cmd, str):
            cmd = ["/bin/sh", "-c", cmd]
        popen_args.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(["ip", "netns", "exec", self.netns] + list(cmd), **popen_args)
        self.peers.append(p)
        return p

    def close(self):
        for p in self.peers:
            if p.poll() is None:
                p.terminate()
        for p in self.peers:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=5)
        self.peers = []
        subprocess.run([str(devroot_path()), "net-down", self.name], capture_output=True,
                       timeout=30)
