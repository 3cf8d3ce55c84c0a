"""A handset with the TFTP daemon on a test network that leases its address (dnsmasq, option
150 naming the bridge), and the helpers the TFTP channel's tests share: the probe, the peers
(in.tftpd and the scripted server), and tshark's reading of the TFTP packets."""

import json
import os
import re
import subprocess
import time
from pathlib import Path

from handset import ROOT, wait_until

PROBE = "/usr/local/bin/tftpprobe"
START_LIST = ["wait /sbin/airlinkd -r", "wait /sbin/prefsd", "wait /sbin/netd -r"]
# Short packet time-outs keep the silent cases quick: 4 packets 1 s apart.
TFTPD = "wait /sbin/tftpd -t 1000 -n 3"


class Site:
    def __init__(self, make_sandbox, make_net, tmp_path, subnet, tftpd=TFTPD, extra=(),
                 dhcp=None, after=()):
        self.subnet = subnet
        self.server = f"{subnet}.1"
        self.tmp = tmp_path
        options = {"tftp": [self.server]}
        options.update(dhcp or {})
        self.net = make_net(addr=f"{self.server}/24", dhcp=options)
        # after: entries that need the TFTP daemon, started behind it.
        self.sb = make_sandbox(START_LIST + list(extra) + [tftpd] + list(after), net=self.net)
        self.sb.wait_journal("ready", prog="/sbin/tftpd")
        self.address = wait_until(self._leased, 20, "the handset's lease")

    def _leased(self):
        r = self.sb.run([PROBE, "dhcp"])
        m = re.search(r"result=0 addr=(\S+)", r.stdout)
        return m and m[1] != "0.0.0.0" and m[1]

    # -- peers ---------------------------------------------------------------
    def root(self, name="tftproot", files=None):
        """A server folder (0755, files 0644 for in.tftpd's user) holding `files`."""
        root = self.tmp / name
        root.mkdir(mode=0o755, exist_ok=True)
        os.chmod(root, 0o755)
        for rel, data in (files or {}).items():
            path = root / rel
            path.parent.mkdir(mode=0o755, parents=True, exist_ok=True)
            os.chmod(path.parent, 0o755)
            path.write_bytes(data)
            os.chmod(path, 0o644)
        return root

    def in_tftpd(self, root, address=None):
        """Debian's tftpd-hpa on address:69, chrooted to root."""
        address = address or self.server
        p = self.net.run_peer(["/usr/sbin/in.tftpd", "-L", "-s", "-a", f"{address}:69",
                               str(root)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: f"{address}:69" in self.net.run(["ss", "-uln"]).stdout, 10,
                   "in.tftpd to listen")
        return p

    def scripted(self, root, script="serve", rules=None, address=None):
        """The scripted server (tests/fixtures/tftp_server) on address:69; its events file."""
        address = address or self.server
        events = self.tmp / f"events-{address}.jsonl"
        cmd = ["/usr/bin/python3", "-m", "tftp_server", "--listen", f"{address}:69",
               "--root", str(root), "--script", script, "--events", str(events)]
        for name, action in (rules or {}).items():
            cmd += ["--rule", f"{name}={action}"]
        env = dict(os.environ, PYTHONPATH=str(ROOT / "tests" / "fixtures"))
        p = self.net.run_peer(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              env=env)
        line = p.stdout.readline()
        assert line.strip() == "ready", line + (p.stdout.read() if p.poll() is not None else "")
        return Events(events)

    def capture(self, name="tftp.pcap"):
        pcap = self.tmp / name
        proc = self.net.capture(pcap, "udp and not port 67 and not port 68")
        # tshark reports that it captures a moment before its first packet.
        time.sleep(1)
        return pcap, proc

    # -- the handset ---------------------------------------------------------
    def get(self, remote, local, wait=1, kind=0, option=0, timeout=60):
        r = self.sb.run([PROBE, "get", remote, local, str(wait), str(kind), str(option)],
                        timeout=timeout)
        m = re.search(r"result=(-?\d+) status=(-?\d+)", r.stdout)
        assert m, r.stdout + r.stderr
        return int(m[1]), int(m[2])

    def etc(self, name):
        """What the handset holds at /etc/<name> (its /etc layer in the state folder), or None."""
        path = self.sb.state / "etc" / name
        return path.read_bytes() if path.exists() else None


class Events:
    """The scripted server's events file."""

    def __init__(self, path):
        self.path = Path(path)

    def all(self):
        try:
            lines = self.path.read_text().splitlines()
        except FileNotFoundError:
            return []
        return [json.loads(x) for x in lines if x.strip()]

    def find(self, event, **fields):
        return [e for e in self.all()
                if e["event"] == event and all(e.get(k) == v for k, v in fields.items())]

    def wait(self, event, timeout=10, **fields):
        return wait_until(lambda: self.find(event, **fields), timeout, f"server event {event}")


def tftp_packets(pcap):
    """Every TFTP packet tshark decodes: dicts of opcode, source, destination, file, mode,
    block, error code."""
    fields = ["ip.src", "ip.dst", "udp.srcport", "udp.dstport", "tftp.opcode",
              "tftp.source_file", "tftp.type", "tftp.block", "tftp.error.code"]
    cmd = ["tshark", "-n", "-r", str(pcap), "-Y", "tftp", "-T", "fields", "-E", "separator=;"]
    for f in fields:
        cmd += ["-e", f]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    out = []
    for line in r.stdout.splitlines():
        v = line.split(";")
        out.append({"src": v[0], "dst": v[1], "sport": int(v[2]), "dport": int(v[3]),
                    "opcode": int(v[4]) if v[4] else None, "file": v[5], "mode": v[6],
                    "block": int(v[7]) if v[7] else None,
                    "error": int(v[8]) if v[8] else None})
    return out


def stop_capture(proc):
    # What tshark still holds is lost when it ends at once.
    time.sleep(1)
    proc.terminate()
    proc.wait(timeout=10)
