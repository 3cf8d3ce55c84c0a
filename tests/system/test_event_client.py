"""The event manager's client in a device sandbox, against a small stand-in
for relayd's subscriber socket that is stopped and started again."""

import os
import select
import subprocess
import time

from handset import SandboxError

# Binds relayd's socket, answers "RELAYD_REG" with the 24-byte answer, prints
# "client N" and "registered N" as subscribers come, and sends every record
# read from its standard input ("CLASS WORD ...") to every subscriber.
FAKE_RELAYD = r'''
import os, select, socket, struct, sys
path = "/var/tmp/relaydsoc"
try:
    os.unlink(path)
except FileNotFoundError:
    pass
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(path)
srv.listen(32)
print("listening", flush=True)
clients = []
ack = struct.pack("<II", 64, 4) + b"RELAYD_REG_ACK".ljust(16, b"\0")
regs = 0
while True:
    r, _, _ = select.select([srv, sys.stdin] + clients, [], [])
    for s in r:
        if s is srv:
            c, _ = srv.accept()
            clients.append(c)
            print("client", len(clients), flush=True)
        elif s is sys.stdin:
            line = sys.stdin.readline()
            if not line:
                sys.exit(0)
            words = [int(w, 0) for w in line.split()]
            rec = struct.pack("<%dI" % (len(words) + 1), words[0], len(words) - 1, *words[1:])
            for c in clients:
                c.sendall(rec)
            print("sent", line.strip(), flush=True)
        else:
            data = s.recv(8192)
            if not data:
                clients.remove(s)
                s.close()
            elif data.startswith(b"RELAYD_REG"):
                s.sendall(ack)
                regs += 1
                print("registered", regs, flush=True)
'''


def read_line(p, timeout=10):
    """The next line of p's standard output, waiting at most timeout seconds.

    Reads the descriptor itself: a buffered readline would hide a second line
    that came in the same read from the next select."""
    buf = getattr(p, "_lines", b"")
    deadline = time.monotonic() + timeout
    while b"\n" not in buf:
        left = deadline - time.monotonic()
        if left <= 0:
            raise SandboxError(f"no output from {p.args[-3:]} within {timeout} s")
        r, _, _ = select.select([p.stdout], [], [], left)
        if r:
            chunk = os.read(p.stdout.fileno(), 4096)
            if not chunk:
                raise SandboxError(f"{p.args[-3:]} ended: {p.stderr.read()}")
            buf += chunk
    line, _, p._lines = buf.partition(b"\n")
    return line.decode()


def expect_line(p, want, timeout=10):
    line = read_line(p, timeout)
    assert line == want
    return line


def start_fake(sb):
    p = sb.spawn(["/usr/bin/python3", "-c", FAKE_RELAYD], stdin=subprocess.PIPE)
    expect_line(p, "listening")
    return p


def post(fake, line):
    fake.stdin.write(line + "\n")
    fake.stdin.flush()
    expect_line(fake, "sent " + line)


def test_a_subscriber_gets_its_classes_and_keeps_them_across_a_relayd_restart(sandbox):
    fake = start_fake(sandbox)
    sub = sandbox.spawn(["/usr/local/bin/evclient", "sub", "73", "--ack"])  # classes 1, 8, 64
    expect_line(sub, "subscribed")
    expect_line(fake, "client 1")
    expect_line(fake, "registered 1")

    for line in ["1 1 0", "4 5", "256 5 1", "64 7", "8 2 0"]:
        post(fake, line)
    assert read_line(sub) == "event 1 2 1 0"
    assert read_line(sub) == "event 64 1 7"
    assert read_line(sub) == "event 8 2 2 0"

    for round_ in (1, 2):
        fake.stdin.close()
        fake.wait(timeout=10)
        fake = start_fake(sandbox)
        expect_line(fake, "client 1")
        expect_line(fake, "registered 1")
        post(fake, f"64 {round_}")
        assert read_line(sub) == f"event 64 1 {round_}", "the answer to the new registration is not a record"
    fake.stdin.close()
