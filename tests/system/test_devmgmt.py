"""relayd's device management in a device sandbox with the board and its
modules, prefsd and relayd: what the board plugs in reaches dmprobe clients as
notifications, subscribers as events, the GPIO status words and init's
journal; dmprobe's commands reach the power chip, the display and the
framebuffer through relayd."""

import queue
import re
import threading

from handset import wait_until

BOARD = "wait /sbin/board gpio3 keypad tps65010 omapfb mpuio"
START = [BOARD, "wait /sbin/prefsd", "wait /sbin/relayd"]
BOARDCTL = "/usr/local/bin/boardctl"
DMPROBE = "/usr/local/bin/dmprobe"
RELAYDPROBE = "/usr/local/bin/relaydprobe"
DEVIOPROBE = "/usr/local/bin/devioprobe"
TPSPROBE = "/usr/local/bin/tpsprobe"


class Lines:
    """A spawned probe whose output lines are collected as they come."""

    def __init__(self, sb, args):
        self.proc = sb.spawn(args)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def next(self, timeout=10):
        line = self.lines.get(timeout=timeout)
        self.seen.append(line)
        return line

    def until(self, wanted, timeout=10):
        """Lines up to the first one equal to wanted, which ends the list."""
        got = []
        while True:
            got.append(self.next(timeout))
            if got[-1] == wanted:
                return got

    def quiet(self, wait=0.5):
        try:
            line = self.lines.get(timeout=wait)
        except queue.Empty:
            return True
        self.seen.append(line)
        return False


class Client(Lines):
    def __init__(self, sb, mask, tag):
        super().__init__(sb, [DMPROBE, "listen", hex(mask), tag])
        m = re.fullmatch(r"registered (\d+) (\S+)", self.next(15))
        assert m, self.seen
        self.number, self.path = int(m.group(1)), m.group(2)


class Events(Lines):
    def __init__(self, sb, mask):
        super().__init__(sb, [RELAYDPROBE, "sub", str(mask)])
        assert self.next(15) == "ready"

        self.others = []  # (class, words) of events not asked for yet, in order

    def event(self, cls, timeout=10):
        """The data words of the next event of class cls; other classes wait their turn."""
        for i, (c, words) in enumerate(self.others):
            if c == cls:
                del self.others[i]
                return words
        while True:
            m = re.fullmatch(r"event class=(\d+) count=\d+ data=([\d,]*)", self.next(timeout))
            assert m, self.seen[-1]
            words = [int(w) for w in m.group(2).split(",") if w]
            if int(m.group(1)) == cls:
                return words
            self.others.append((int(m.group(1)), words))


def send(sb, *words):
    assert sb.run([DMPROBE, "send", *map(hex, words)], check=True).stdout == "sent\n"


def gpio(sb, index):
    return int(sb.run([RELAYDPROBE, "gpio", str(index)], check=True).stdout)


def board(sb, *args):
    return sb.run([BOARDCTL, *args], check=True).stdout


def charging_update(sb, flag, after):
    return sb.wait_journal("request", after=after, action="0x800", flag=str(flag), timeout=10)


def last_entry(sb):
    entries = sb.journal()
    return entries[-1] if entries else None


def start(make_sandbox):
    sb = make_sandbox(START)
    wait_until(lambda: "TPS_NO_CHGER detected" in board(sb, "log"), 10, "the power chip's first round")
    wait_until(lambda: sb.run(["test", "-S", "/var/tmp/dm_server_socket"]).returncode == 0, 10,
               "the device-management server")
    inputs = Client(sb, 0x200, "inputs")
    results = Client(sb, 0x302, "results")
    # The watcher has replayed its start-up: a replay now comes back at once.
    send(sb, 0x200012)
    assert inputs.until("note 200000a1 0")[-4:] == [
        "note 200000a0 0", "note 200000a2 0", "note 200000a3 0", "note 200000a1 0"]
    results.until("note 200000a1 0")
    return sb, inputs, results


def test_plugged_inputs_reach_clients_events_words_and_init(make_sandbox):
    sb, inputs, results = start(make_sandbox)
    assert (inputs.number, results.number) == (1, 2)
    assert inputs.path.endswith("-inputs/client1_socket")
    events = Events(sb, 1 | 4 | 8 | 16 | 32)

    mark = last_entry(sb)
    board(sb, "power", "ac", "on")
    assert "note 200000a0 1" in inputs.until("note 200000a0 1")
    assert events.event(1) == [1, 0]
    charging_update(sb, 1, mark)
    assert gpio(sb, 0) == 1
    # Charging starts with it: a charger state goes out at once as class 4.
    assert events.event(4) == [0]
    assert "note 200000a9 0" in results.until("note 200000a9 0")

    mark = last_entry(sb)
    board(sb, "power", "ac", "off")
    inputs.until("note 200000a0 0")
    assert events.event(1) == [0, 0]
    charging_update(sb, 0, mark)
    assert gpio(sb, 0) == 0

    board(sb, "power", "usb", "on")
    inputs.until("note 200000a1 8")
    assert events.event(8) == [2, 0]
    assert gpio(sb, 1) == 3
    before = int(board(sb, "usb-gadget").split()[1])
    board(sb, "power", "usb", "off")
    inputs.until("note 200000a1 0")
    assert events.event(8) == [3, 0]
    assert gpio(sb, 1) == 2

    def gadget():
        return board(sb, "usb-gadget").splitlines()[1 + before:]

    wait_until(lambda: len(gadget()) == 4, 10, "the gadget reset")
    steps = [l.split() for l in gadget()]
    assert [(n, c) for _, n, c in steps] == [("/dev/g_ether", "513"), ("/dev/omap_udc", "515"),
                                             ("/dev/omap_udc", "516"), ("/dev/g_ether", "514")]
    times = [int(t) for t, _, _ in steps]
    assert all(b - a >= 60000 for a, b in zip(times, times[1:])), times

    # The headset line reports once the media server enables its interrupt.
    assert "rc 0" in sb.run([DEVIOPROBE, "ioctl", "/dev/GPIO3", "1", "1"], check=True).stdout
    board(sb, "headset", "in")
    inputs.until("note 200000a2 2")
    assert events.event(32) == [0, 1, 0]
    assert gpio(sb, 3) == 1

    # Unplugging AC while USB still charges tells init nothing.
    board(sb, "power", "usb", "on")
    inputs.until("note 200000a1 8")
    board(sb, "power", "ac", "on")
    inputs.until("note 200000a0 1")
    mark = last_entry(sb)
    board(sb, "power", "ac", "off")
    inputs.until("note 200000a0 0")
    # The AC report and the update to init go out together: a headset change after it is reported
    # after both.
    board(sb, "headset", "out")
    inputs.until("note 200000a2 0")
    assert not sb.find("request", after=mark, action="0x800", flag="0")


def test_commands_reach_the_power_chip_display_and_framebuffer(make_sandbox):
    sb, inputs, results = start(make_sandbox)

    def vreg_ldo1():
        regs = dict(l.split(" ", 1)[1].split(" ", 1) for l in board(sb, "tps", "regs").splitlines())
        return int(regs["14"].split()[1], 16) & 0x08

    assert vreg_ldo1()
    send(sb, 0x400035, 0)
    assert results.until("note 200010 400035")[-1] == "note 200010 400035"
    assert not vreg_ldo1()
    send(sb, 0x400035, 1)
    results.until("note 200010 400035")
    assert vreg_ldo1()
    assert inputs.quiet(), "DM_RESULT goes to category 2 only"

    def lcd(what):
        return dict(l.split(" ", 1) for l in board(sb, "lcd", "state").splitlines())[what]

    send(sb, 0x400036, 0)
    results.until("note 200010 400036")
    assert lcd("backlight") == "off"
    assert sb.run([DMPROBE, "display", "0x400036", "1"], check=True).stdout == "0\n"
    wait_until(lambda: lcd("backlight") == "on", 10, "backlight on")
    assert sb.run([DMPROBE, "display", "0x100000b1", "0"], check=True).stdout == "0\n"
    wait_until(lambda: lcd("controller") == "off" and lcd("powered") == "off", 10, "display off")
    assert sb.run([DMPROBE, "display", "0x100000b1", "1"], check=True).stdout == "0\n"
    wait_until(lambda: lcd("controller") == "on" and lcd("setup") == "yes", 10, "display on")

    vib_before = int(board(sb, "tps", "vib").split()[1])
    send(sb, 0x800040, 1, 700, 500)

    def vib():
        return [l.split() for l in board(sb, "tps", "vib").splitlines()[1 + vib_before:]]

    wait_until(lambda: len(vib()) >= 3, 10, "the vibrator on, off and on again")
    (t_on, on), (t_off, off), (t_again, again) = vib()[:3]
    assert (on, off, again) == ("on", "off", "on")
    assert (int(t_off) - int(t_on), int(t_again) - int(t_off)) == (70, 50)  # jiffies of 10 ms
    send(sb, 0x800040, 0, 700, 500)

    # The LED through the server, which drives it with the power chip's LED command.
    assert sb.run([DMPROBE, "led", "0x2000061", "1", "500", "500"], check=True).stdout == "0\n"

    def regs():
        return {int(l.split()[1]): int(l.split()[3], 16) for l in board(sb, "tps", "regs").splitlines()}

    wait_until(lambda: (regs()[10], regs()[11]) == (0xB2, 0x8A), 10, "LED 2 blinking 500 ms in 1 s")

    enable = sb.run([TPSPROBE, "ioctl", "17", "0"], check=True).stdout.split()[2]
    send(sb, 0x10000099, 0x1000009a)
    assert results.until("note 10000099 1000009a %x" % int(enable))
    send(sb, 0x10000099, 5)
    assert sb.run([DMPROBE, "bigsleep", "0x10000091"], check=True).stdout == "0\n"

    frames = len(board(sb, "lcd", "frames").splitlines())
    send(sb, 0x4000070, 0x4600)  # FBIOGET_VSCREENINFO: refused before any driver
    # The query with 5 answered nothing; the big-sleep cancel reached this client too.
    assert results.until("note 200010 4000075") == ["note 10000091 0", "note 200010 4000075"]
    assert len(board(sb, "lcd", "frames").splitlines()) == frames
    send(sb, 0x4000070, 0x401)
    assert results.until("note 200010 3e7") == ["note 200010 3e7"]
    assert len(board(sb, "lcd", "frames").splitlines()) > frames  # standby reached the module
