"""The platform library's named queues and handset clock between the
programs of one handset, driven by /usr/local/bin/moskprobe inside a device sandbox."""

import time

from handset import wait_until

QUEUE = "/var/tmp/skcpque"


def read_lines(p, timeout=20):
    out, _ = p.communicate(timeout=timeout)
    return out.splitlines()


def send_when_ready(sb, path, *args):
    """The reader creates the queue; until then a send says there is none."""
    def sent():
        return sb.run(["/usr/local/bin/moskprobe", "fifo-send", path, *map(str, args)]).returncode == 0
    wait_until(sent, 10, f"a send to {path}")


def test_records_cross_programs_in_order_and_intact(sandbox):
    r = sandbox.run(["/usr/local/bin/moskprobe", "fifo-send", QUEUE, "1"])
    assert r.stdout.strip() == "rc=-5", "no queue before its reader makes it"
    reader = sandbox.spawn(["/usr/local/bin/moskprobe", "fifo-read", QUEUE, "3", "1"])
    send_when_ready(sandbox, QUEUE, 0x10009, 9, 1)
    words = [str(0xFFFFFFFF - i) for i in range(64)]
    sandbox.run(["/usr/local/bin/moskprobe", "fifo-send", QUEUE, "19", *words], check=True)
    sandbox.run(["/usr/local/bin/moskprobe", "fifo-send", QUEUE, "2"], check=True)
    lines = read_lines(reader)
    assert lines == ["ready",
                     "kind=65545 count=2 9 1",
                     "kind=19 count=64 " + " ".join(words),
                     "kind=2 count=0",
                     "read 3"]
    r = sandbox.run(["/usr/local/bin/moskprobe", "fifo-send", QUEUE, "1", *words, "5"])
    assert r.stdout.strip() == "rc=-2", "65 words are refused"


def test_a_full_queue_is_reported_and_every_accepted_record_is_read(sandbox):
    q = "/var/tmp/relaydque"
    sandbox.run(["/usr/local/bin/moskprobe", "fifo-read", q, "1", "0"], check=True)  # creates it
    fill = sandbox.run(["/usr/local/bin/moskprobe", "fifo-fill", q, "64"], check=True, timeout=60)
    accepted = int(fill.stdout.split()[-1])
    assert accepted > 0
    sandbox.wait_log(r"fifo /var/tmp/relaydque full")
    drain = sandbox.run(["/usr/local/bin/moskprobe", "fifo-read", q, str(accepted + 10), "0"],
                        check=True, timeout=60)
    lines = drain.stdout.splitlines()
    assert lines[-2:] == ["empty", f"read {accepted}"]
    kinds = [int(line.split()[0][5:]) for line in lines[1:-2]]
    assert kinds == list(range(accepted)), "nothing lost, nothing reordered"


def test_the_handset_clock_is_shared_by_its_programs_and_new_at_each_boot(sandbox):
    assert sandbox.run(["/usr/local/bin/moskprobe", "clock-get"], check=True).stdout.split()[0] == "0"
    host_before = time.time()
    sandbox.run(["/usr/local/bin/moskprobe", "clock-set", "946684801"], check=True)
    t = int(sandbox.run(["/usr/local/bin/moskprobe", "clock-get"], check=True).stdout.split()[0])
    assert 946684801 <= t < 946684801 + 600
    inside_date = int(sandbox.run("date +%s", check=True).stdout)
    assert inside_date >= int(host_before), "the host's clock is never set"
    assert time.time() >= host_before

    sandbox.restart()
    assert sandbox.run(["/usr/local/bin/moskprobe", "clock-get"], check=True).stdout.split()[0] == "0"
    r = sandbox.run(["/usr/local/bin/moskprobe", "fifo-send", QUEUE, "1"])
    assert r.stdout.strip() == "rc=-5", "a new boot starts without queues"


def cid_list(sb, lst):
    out = sb.run(["/usr/local/bin/moskprobe", "cid-list", str(lst)], check=True).stdout
    return [dict(kv.split("=", 1) for kv in line.split()) for line in out.splitlines()]


def test_caller_id_lists_are_shared_and_kept_on_flash_across_a_boot(sandbox):
    """Entries one program adds are seen by another, newest first; written to flash they come
    back after a restart, and without the write a restart starts with empty lists."""
    probe = "/usr/local/bin/moskprobe"
    for number, name in (("5550001", "Ana"), ("5550002", "Bo")):
        sandbox.run([probe, "cid-add", "1", number, name], check=True)
    sandbox.run([probe, "cid-add", "3", "5550009", "Intercom", "2", "0x77"], check=True)
    placed = cid_list(sandbox, 1)
    assert [(e["number"], e["name"]) for e in placed] == [("5550002", "Bo"), ("5550001", "Ana")]
    assert all(int(e["id"], 16) & 0xF == 1 for e in placed)
    assert [(e["id"], e["line"]) for e in cid_list(sandbox, 3)] == [("0x77", "2")]
    assert sandbox.run([probe, "cid-add", "4", "1"]).returncode == 2, "lists are 0..3"
    sandbox.run([probe, "cid-flash"], check=True)
    assert (sandbox.state / "flash0" / "cid" / "cidlists.dat").is_file()
    sandbox.run([probe, "cid-add", "0", "5550003"], check=True)   # not written to flash

    sandbox.restart()
    assert cid_list(sandbox, 1) == placed
    assert cid_list(sandbox, 0) == []
