"""Link-access sockets in a device sandbox: lapprobe runs, XNP frames, a raw peer on the bridge."""
import shlex
import struct
import subprocess
import threading

from handset import wait_until

LAPPROBE = "/usr/local/bin/lapprobe"
XNP_PROTO = "0x1D00"           # as the host passes it: 0x001D in network order
XNP_SNAP = "00000c2000"        # the protocol's organisation identifier and protocol id
XNP_DEST = "01000ccccccc"      # the protocol's multicast address
PEER_MAC = "02aabbccddee"


def xnp_sum(b):
    s = 0
    for i in range(0, len(b) - 1, 2):
        s += b[i] | b[i + 1] << 8
    if len(b) & 1:
        s += b[-1] << 8
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def xnp_frame(device_id=b"QDN02AABBCCDDEE", load=b"PEERLOAD", platform=b"PEER", addr=None):
    def tlv(t, v):
        return struct.pack(">HH", t, len(v) + 4) + v
    body = (tlv(1, device_id) + tlv(3, b"Port 0") + tlv(4, struct.pack(">I", 0x90)) + tlv(5, load)
            + tlv(6, platform))
    if addr:
        body += tlv(2, struct.pack(">IBBBH", 1, 1, 1, 0xCC, 4) + bytes(addr))
    f = bytearray(b"\x02\xb4\x00\x00" + body)
    c = ~xnp_sum(f) & 0xFFFF
    f[2], f[3] = c & 0xFF, c >> 8
    return bytes(f)


def snap_ether(payload, dst=XNP_DEST, src=PEER_MAC, snap=XNP_SNAP):
    llc = bytes.fromhex("aaaa03" + snap) + payload
    return bytes.fromhex(dst) + bytes.fromhex(src) + struct.pack(">H", len(llc)) + llc


def peer_send(net, frame, count=1):
    """Sends raw Ethernet frames onto the test network's bridge."""
    code = ("import socket,sys\n"
            "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\n"
            "s.bind(('br0',0))\n"
            "for _ in range(int(sys.argv[2])): s.send(bytes.fromhex(sys.argv[1]))\n")
    r = net.run(["/usr/bin/python3", "-c", code, frame.hex(), str(count)])
    assert r.returncode == 0, r.stderr


def capture_ready(net, pcap, bpf):
    """tshark on the bridge, once it has written a marker frame from the peer: what is sent
    afterwards is in the capture. The markers come from PEER_MAC."""
    cap = net.capture(pcap, bpf)
    marker = snap_ether(b"capture-marker")

    def seen():
        peer_send(net, marker)
        r = subprocess.run(["tshark", "-n", "-r", str(pcap), "-T", "fields", "-e", "eth.src"], capture_output=True,
                           text=True, timeout=30)
        return r.returncode == 0 and r.stdout.strip() != ""
    wait_until(seen, 15, "tshark to capture the marker", interval=0.2)
    return cap


class Probe:
    """A lapprobe run inside the sandbox whose output lines are read as they come."""

    def __init__(self, sb, *commands):
        self.p = sb.spawn([LAPPROBE] + [str(c) for c in commands])
        self.lines = []
        self._lock = threading.Lock()
        self._t = threading.Thread(target=self._read, daemon=True)
        self._t.start()

    def _read(self):
        for line in self.p.stdout:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def wait_line(self, prefix, timeout=10):
        def found():
            with self._lock:
                return next((l for l in self.lines if l.startswith(prefix)), None)
        return wait_until(found, timeout, f"lapprobe to print {prefix!r}")

    def finish(self, timeout=20):
        self.p.wait(timeout=timeout)
        self._t.join(timeout=5)
        with self._lock:
            return list(self.lines)


def fields(line):
    """The key=value words of a lapprobe line."""
    out = {}
    for w in shlex.split(line):
        if "=" in w:
            k, v = w.split("=", 1)
            out[k] = v
    return out


def in_netns(sb, cmd, timeout=15):
    """A host command in the sandbox's network namespace (ip, for instance)."""
    return subprocess.run(["nsenter", "-t", str(sb.init_pid()), "-n"] + cmd, capture_output=True, text=True,
                          timeout=timeout)


def if_index(sb, name):
    r = in_netns(sb, ["cat", f"/sys/class/net/{name}/ifindex"])
    if r.returncode != 0:
        # /sys is the host's; ask ip instead
        r = in_netns(sb, ["ip", "-o", "link", "show", name])
        return int(r.stdout.split(":", 1)[0])
    return int(r.stdout)


def maddrs(sb, dev="tiwlan0"):
    return in_netns(sb, ["ip", "maddr", "show", "dev", dev]).stdout

