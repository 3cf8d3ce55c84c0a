"""relayd in a device sandbox: subscribers with their class masks, priority
order within a batch, the batch cap, departed and stalled subscribers,
prefsd's configuration events, and readiness in init's journal. Subscribers
and producers are /usr/local/bin/relaydprobe."""

import queue
import re
import threading

from handset import wait_until

START = ["wait /sbin/relayd"]
ALL_CLASSES = [1, 4, 8, 16, 32, 64, 128, 256]


class Subscriber:
    """A relaydprobe subscriber whose output lines are collected as they come."""

    def __init__(self, sb, args):
        self.proc = sb.spawn(["/usr/local/bin/relaydprobe", *args])
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, daemon=True).start()
        assert self.next(timeout=15) == "ready", self.proc.stderr

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def next(self, timeout=10):
        line = self.lines.get(timeout=timeout)
        self.seen.append(line)
        return line

    def events(self, n, timeout=10):
        """The next n event lines as (class, [data words])."""
        got = []
        for _ in range(n):
            m = re.fullmatch(r"event class=(\d+) count=(\d+) data=([\d,]*)", self.next(timeout))
            assert m, self.seen[-1]
            words = [int(w) for w in m.group(3).split(",") if w]
            assert len(words) == int(m.group(2))
            got.append((int(m.group(1)), words))
        return got

    def nothing_more(self, wait=0.5):
        try:
            line = self.lines.get(timeout=wait)
        except queue.Empty:
            return True
        self.seen.append(line)
        return False


def post(sb, cls, prio, *words):
    sb.run(["/usr/local/bin/relaydprobe", "post", str(cls), str(prio), *map(str, words)], check=True)


def relayd_pid(sb):
    return sb.run(["cat", "/var/run/relayd.pid"], check=True).stdout.strip()


def test_subscribers_get_exactly_the_classes_of_their_masks(make_sandbox):
    sb = make_sandbox(START)
    masks = {73: [1, 8, 64], 112: [16, 32, 64], 320: [64, 256]}
    subs = {73: Subscriber(sb, ["sub", "73", "--ack"]),
            112: Subscriber(sb, ["sub", "112"]),
            320: Subscriber(sb, ["sub", "320", "--ack"])}
    for i, cls in enumerate(ALL_CLASSES):
        post(sb, cls, i % 2, cls, 100 + i)
    for mask, sub in subs.items():
        want = [(cls, [cls, 100 + ALL_CLASSES.index(cls)]) for cls in masks[mask]]
        assert sub.events(len(want)) == want, f"mask {mask}"
        assert sub.nothing_more(), f"mask {mask}: {sub.seen[-1]}"


def test_high_priority_goes_first_in_a_batch_and_a_batch_holds_fifty(make_sandbox):
    sb = make_sandbox(START)
    sub = Subscriber(sb, ["sub", "64"])
    pid = relayd_pid(sb)

    sb.run(["kill", "-STOP", pid], check=True)
    post(sb, 64, 0, 1)
    post(sb, 64, 1, 2)
    post(sb, 64, 0, 3)
    post(sb, 64, 2, 4)  # any priority but 1 is normal
    sb.run(["kill", "-CONT", pid], check=True)
    assert [w for _, w in sub.events(4)] == [[2], [1], [3], [4]]

    sb.run(["kill", "-STOP", pid], check=True)
    sb.run(["/usr/local/bin/relaydprobe", "burst", "50", "64", "0", "500"], check=True)
    post(sb, 64, 1, 999)
    sb.run(["kill", "-CONT", pid], check=True)
    got = [w for _, w in sub.events(51)]
    assert got[:50] == [[500, i] for i in range(50)]
    assert got[50] == [999], "the 51st record waits for the next batch despite its priority"


def test_departed_and_stalled_subscribers_are_dropped_and_the_others_go_on(make_sandbox):
    sb = make_sandbox(START)
    keep = [Subscriber(sb, ["sub", "64"]), Subscriber(sb, ["sub", "8", "--ack"])]
    gone = Subscriber(sb, ["sub", "64"])
    stalled = Subscriber(sb, ["stall"])

    console_before = sb.console()
    closes_before = len(re.findall(r"close:\d+", console_before))
    gone.proc.kill()
    gone.proc.wait()
    wait_until(lambda: len(re.findall(r"close:\d+", sb.console())) > closes_before, 10,
               "relayd closing the departed subscriber")

    # Big records fill the stalled subscriber's socket; the others read on.
    # 1,200 records of 248 bytes overflow one socket's buffer, yet a reader
    # that keeps reading can never fall the 256 KiB behind that relayd allows:
    # only the stalled one is dropped, whatever the machine's load.
    words = list(range(60))
    burst = 1200
    sb.run(["/usr/local/bin/relaydprobe", "burst", str(burst), "64", "0", *map(str, words)], check=True,
           timeout=60)
    got = keep[0].events(burst, timeout=30)
    assert [w[-1] for _, w in got] == list(range(burst))
    sb.wait_log(r"RELAYD.*subscriber \d+ (does not read|has read nothing).*dropped", timeout=15)
    assert stalled.proc.poll() is None, "only relayd's side of it is closed"

    post(sb, 8, 1, 2, 0)
    post(sb, 64, 0, 5)
    assert keep[0].events(1) == [(64, [5])]
    assert keep[1].events(1) == [(8, [2, 0])]


def test_a_commit_in_prefsd_reaches_a_subscriber_as_a_configuration_event(make_sandbox):
    sb = make_sandbox(["wait /sbin/prefsd", "wait /sbin/relayd"])
    sub = Subscriber(sb, ["sub", "64", "--ack"])
    sb.run(["/usr/local/bin/cfgclient", "set-usb", "10.9.8.7"], check=True)
    assert sub.events(1) == [(64, [13])]
    sb.run(["/usr/local/bin/cfgclient", "commit", "4"], check=True)
    assert sub.events(1) == [(64, [4])]


def test_relayd_reports_readiness_to_init_and_starts_what_is_built(make_sandbox):
    sb = make_sandbox(START)
    ready = sb.wait_journal("ready", prog="/sbin/relayd")
    pid = ready["pid"]
    assert sb.find("signal", sig="SIGCONT", **{"from": pid})
    assert relayd_pid(sb) == pid
    console = sb.console()
    assert "not built" not in console
    assert sb.run(["test", "-S", "/var/tmp/relaydsoc"]).returncode == 0
    wait_until(lambda: sb.run(["test", "-S", "/var/tmp/dm_server_socket"]).returncode == 0, 10,
               "the device-management server")


def test_in_the_recovery_image_relayd_brokers_without_hardware_services(make_sandbox):
    # Partition 5 erased, the factory image in 4: the boot loader takes the recovery image.
    sb = make_sandbox(["[recovery]", *START], start=False)
    (sb.state / "mtd").mkdir(parents=True, exist_ok=True)
    (sb.state / "mtd" / "5").write_bytes(b"\xff" * (8 << 20))
    sb.start()
    assert sb.find("boot", boot="1", image="recovery")
    assert sb.run(["cat", "/run/osmode"], check=True).stdout == "1\n"
    sb.wait_journal("ready", prog="/sbin/relayd")
    assert "relayd: OS mode 1: no device management, no input watcher" in sb.console()
    assert "not built" not in sb.console()
    assert sb.run(["test", "-e", "/var/tmp/dm_server_socket"]).returncode != 0
    sub = Subscriber(sb, ["sub", "256"])
    post(sb, 256, 0, 2, 1)
    assert sub.events(1) == [(256, [2, 1])]


def test_relayd_takes_its_log_mask_again_when_the_syslog_settings_change(make_sandbox):
    sb = make_sandbox(["wait /sbin/prefsd", "wait /sbin/relayd"])
    Subscriber(sb, ["sub", "256", "--ack"])
    assert not re.search(r"RELAYD.*recv reg msg", sb.log()), "debug lines are off at start"
    sb.run(["/usr/local/bin/relaydprobe", "trace", "5", "7"], check=True)  # commits sub-id 7
    wait_until(lambda: Subscriber(sb, ["sub", "256", "--ack"])
               and re.search(r"RELAYD.*recv reg msg and send ack back\[RELAYD_REG\]", sb.log()),
               10, "relayd's debug line of a registration")


def test_sigusr2_makes_relayd_take_its_log_mask_again(make_sandbox):
    sb = make_sandbox(["wait /sbin/prefsd", "wait /sbin/relayd"])
    # Written without a commit while prefsd's socket is out of the way, so no
    # event tells relayd: only the signal does.
    sb.run(["mv", "/var/prefsd.sd", "/var/prefsd.sd.away"], check=True)
    sb.run(["/usr/local/bin/relaydprobe", "trace", "5", "7"])
    sb.run(["mv", "/var/prefsd.sd.away", "/var/prefsd.sd"], check=True)
    Subscriber(sb, ["sub", "256", "--ack"])
    assert not re.search(r"RELAYD.*recv reg msg", sb.log())
    sb.run(["kill", "-USR2", relayd_pid(sb)], check=True)
    wait_until(lambda: Subscriber(sb, ["sub", "256", "--ack"])
               and re.search(r"RELAYD.*recv reg msg and send ack back\[RELAYD_REG\]", sb.log()),
               10, "relayd's debug line of a registration")


def test_a_restarted_relayd_serves_its_subscribers_again_with_a_new_block(make_sandbox):
    sb = make_sandbox(["wait respawn /sbin/relayd"])
    sub = Subscriber(sb, ["sub", "32"])
    first = relayd_pid(sb)
    assert sb.run(["/usr/local/bin/relaydprobe", "var"], check=True).stdout.strip() == f"pid={first}"
    sb.run(["/usr/local/bin/relaydprobe", "gpio", "3", "1"], check=True)
    sb.run(["kill", "-KILL", first], check=True)
    sb.wait_journal("signal", sig="SIGCONT", cmd="/sbin/relayd", **{"from": lambda p: p != first})
    second = relayd_pid(sb)
    assert second != first
    assert sb.run(["/usr/local/bin/relaydprobe", "var"], check=True).stdout.strip() == f"pid={second}"
    assert sb.run(["/usr/local/bin/relaydprobe", "gpio", "3"], check=True).stdout.strip() == "0"

    def delivered():
        post(sb, 32, 1, 0, 1, 0)
        try:
            return sub.events(1, timeout=0.5) == [(32, [0, 1, 0])]
        except queue.Empty:
            return False
    wait_until(delivered, 10, "an event through the restarted relayd")


def test_a_removed_queue_is_made_again_and_events_flow_on(make_sandbox):
    sb = make_sandbox(START)
    sub = Subscriber(sb, ["sub", "128"])
    dev, ino = map(int, sb.run(["stat", "-c", "%d %i", "/var/tmp/relaydque"],
                               check=True).stdout.split())
    key = (ord("Q") << 24) | ((dev & 0xFF) << 16) | (ino & 0xFFFF)
    sb.run(["ipcrm", "-Q", str(key)], check=True)
    sb.wait_log(r"RELAYD: Queue Read Error")
    sb.wait_log(r"RELAYD: /var/tmp/relaydque opened again")
    wait_until(lambda: sb.run(["/usr/local/bin/relaydprobe", "post", "128", "1", "3"]).returncode == 0,
               10, "a post to the queue made again")
    assert sub.events(1) == [(128, [3])]
