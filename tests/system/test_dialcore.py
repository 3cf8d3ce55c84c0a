"""dialcore's frame in a sandbox: start-up with a configured call-server list,
the main thread on its reconnect queue, settings changes through relayd, its
messages to the stand-in GUI, a key from the GUI, and SIGTERM."""

import re

from handset import wait_until

from callsite import START_LIST  # noqa: E402
MSGRCV = 70  # x86-64 system call number


def gui_log(sb):
    return sb.run(["cat", "/var/tmp/gui.log"]).stdout


def queue_id(sb, path):
    """The System V queue id of a named queue (key as ftok(path, 'Q'))."""
    dev, ino = sb.run(["stat", "-c", "%d %i", path], check=True).stdout.split()
    key = (ord("Q") << 24) | ((int(dev) & 0xFF) << 16) | (int(ino) & 0xFFFF)
    for line in sb.run(["cat", "/proc/sysvipc/msg"], check=True).stdout.splitlines()[1:]:
        f = line.split()
        if int(f[0]) & 0xFFFFFFFF == key:
            return int(f[1])
    return None


def main_thread_on(sb, pid, path):
    sc = sb.run(["cat", f"/proc/{pid}/syscall"]).stdout.split()
    if len(sc) < 2 or sc[0] != str(MSGRCV):
        return False
    return int(sc[1], 16) == queue_id(sb, path)


def alive(sb, pid):
    return sb.run(["test", "-d", f"/proc/{pid}"]).returncode == 0


def start_dialcore(sb, *args):
    p = sb.spawn(["/sbin/dialcore", *args])
    pid = p.inner_pid()
    wait_until(lambda: main_thread_on(sb, pid, "/var/tmp/skreconn"), 10,
               "dialcore's main thread blocked on /var/tmp/skreconn")
    return pid


def count(sb, pattern):
    return len(re.findall(pattern, sb.log()))


def test_dialcore_starts_follows_settings_talks_to_the_gui_and_stops_on_sigterm(make_sandbox):
    sb = make_sandbox(START_LIST)
    sb.run(["/usr/local/bin/relaydprobe", "trace", "4", "7"], check=True)  # dialcore's slot: debug
    sb.run(["/usr/local/bin/dialcoreprobe", "set-server", "0", "10.77.0.1", "2000"], check=True)

    pid = start_dialcore(sb)
    sb.wait_log(r"SCCP: hvmip\[0\]:a4d0001\(2000\)")
    sb.wait_log(r"SCCP: staticRTPPortNumber = 16384 4000")
    wait_until(lambda: "XMLMSG kind=56\n" in gui_log(sb), 10, "the start-up message at the GUI")

    # A setter's commit reaches dialcore through relayd as sub-id 4.
    sb.run(["/usr/local/bin/dialcoreprobe", "set-server", "0", "10.77.0.9", "2000"], check=True)
    sb.wait_log(r"SCCP: call-control settings changed")

    # The GUI's front end sends a key; the dispatcher gets kind 9.
    sb.run(["/usr/local/bin/guictl", "key", "42", "3"], check=True)
    sb.wait_log(r"SCCP: GUI event 42 value 3")
    # A key with a text (a GUI event from outside dialcore): its words reach the handler as sent.
    sb.run(["/usr/local/bin/guictl", "key", "43", "1", "http://10.77.0.1/menu"], check=True)
    sb.wait_log(r'SCCP: GUI event 43 value 1 text "http://10.77.0.1/menu"')

    # SIGTERM cleans up and leaves the process for init; a second one repeats it.
    sb.run(["kill", "-TERM", str(pid)], check=True)
    sb.wait_log(r"SCCP: stopped on SIGTERM")
    wait_until(lambda: "area=1&flags=0&priority=0&wait=0&style=0&text=\n" in gui_log(sb), 10,
               "the cleared status prompt")
    assert alive(sb, pid)
    sb.run(["kill", "-TERM", str(pid)], check=True)
    wait_until(lambda: count(sb, r"SCCP: stopped on SIGTERM") == 2, 10,
               "the second clean-up")
    assert alive(sb, pid)

    sb.run(["kill", "-KILL", str(pid)], check=True)
    wait_until(lambda: not alive(sb, pid), 10, "dialcore gone")

    # A new start finds its queues and shared state usable.
    # The receive thread of the first start read the changed list again itself: count from here.
    before = count(sb, r"SCCP: hvmip\[0\]")
    changed = count(sb, r"SCCP: hvmip\[0\]:a4d0009\(2000\)")
    pid2 = start_dialcore(sb, "20000")
    sb.wait_log(r"SCCP: staticRTPPortNumber = 20000 4e20")
    wait_until(lambda: count(sb, r"SCCP: hvmip\[0\]:a4d0009\(2000\)") == changed + 1, 10,
               "the list read again")
    assert count(sb, r"SCCP: hvmip\[0\]") == before + 1
    assert not re.search(r"SCCP: internal queues not created", sb.log())
    sb.run(["/usr/local/bin/guictl", "key", "7"], check=True)
    sb.wait_log(r"SCCP: GUI event 7 value 0")
    sb.run(["kill", "-KILL", str(pid2)])
