#!/usr/bin/python3
"""What a user of the handset feels, measured on a booted device sandbox: boot to registered,
call set-up, CPU per second of a call and the daemons' memory. Each figure is printed beside a
reference taken in the same run, with the ratio.

Run by hand from the source tree after a build: python3 bench/handset/handset_bench.py
(HANDSET_BUILD names the build folder, ./build by default). Needs root, like the system tests.
It only reports: a figure that misses its target is printed as such, never an error."""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "system"))
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))

import gst  # noqa: E402
from callsite import KEEPALIVE, NETD, START_LIST  # noqa: E402
from handset import Sandbox, SandboxError, TestNet, build_dir, wait_until  # noqa: E402
from sccp_server.remote import RemoteSimulator  # noqa: E402

SUBNET = "10.231.0"
HOST, HANDSET = f"{SUBNET}.1", f"{SUBNET}.2"
BOARD = "wait /sbin/board gpio3 tps65010 dspchan"
VOXHUB = "wait /sbin/voxhub"
DIALCORE = "/sbin/dialcore"
PEER_PORT = 24000
CALL_CARD = 53
SETTINGS_MTD = 3    # the partition prefsd keeps the settings on
IDLE_BUDGET_KB = 12 * 1024
BOOT_REST_TARGET_MS = 300
CARD_TARGET_MS = 5
PACKET_MS = 20
CALL_SECONDS = 4
SETTLE_SECONDS = 30
VOXPROBE = "/usr/local/bin/voxprobe"
AUDIO_SLOT = "10"   # the media server's trace slot
RINGER_TAP = "loudspeaker"
RING_RECORD_MS = 1500
RING_THRESHOLD = 300


def line(name, value, unit, ref_name, ref, ref_unit=None, note=""):
    """One figure beside its reference and their ratio."""
    ratio = f"{value / ref:8.2f}" if ref else "     n/a"
    print(f"  {name:<44} {value:10.3f} {unit:<3} | {ref_name:<34} {ref:10.3f} "
          f"{ref_unit or unit:<3} | ratio {ratio}{'  ' + note if note else ''}", flush=True)


def heading(text):
    print(f"\n{text}", flush=True)


# -- the code's own waits ---------------------------------------------------------------------
def constant(path, name):
    """The value of `constexpr ... name = N;` in a source file (the code's own figure)."""
    text = (ROOT / path).read_text()
    m = re.search(r"\b%s\s*=\s*(\d+)" % re.escape(name), text)
    if not m:
        raise LookupError(f"{name} not found in {path}")
    return int(m.group(1))


# -- processes of the sandbox -----------------------------------------------------------------
def sandbox_processes(sb):
    """{host pid: (name, inner pid)} of every process in the sandbox's pid namespace but init."""
    init = sb.init_pid()
    ns = os.readlink(f"/proc/{init}/ns/pid")
    out = {}
    for d in Path("/proc").iterdir():
        if not d.name.isdigit() or int(d.name) == init:
            continue
        try:
            if os.readlink(d / "ns" / "pid") != ns:
                continue
            status = (d / "status").read_text()
            exe = os.readlink(d / "exe")
        except OSError:
            continue
        nspid = re.search(r"^NSpid:\s*(.*)$", status, re.M).group(1).split()
        out[int(d.name)] = (Path(exe).name, int(nspid[-1]))
    return out


def stand_ins():
    """Programs built from sim/ stand in for what is outside the handset."""
    return {p.name for p in (ROOT / "sim").iterdir() if p.is_dir()}


def handset_daemons(sb):
    """{name: host pid} of the handset's own daemons (the stand-ins and tools left out)."""
    skip = stand_ins() | {"devroot", "sh", "cat", "ss", "ip"}
    daemons = {}
    for pid, (name, _) in sandbox_processes(sb).items():
        if name not in skip and (Path(build_dir()) / "stage" / "sbin" / name).exists():
            daemons.setdefault(name, pid)
    return daemons


def rollup_kb(pid):
    """{field: kB} of a process's smaps_rollup."""
    text = Path(f"/proc/{pid}/smaps_rollup").read_text()
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"^(\w+):\s+(\d+) kB", text, re.M)}


def cpu_ticks(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])   # utime + stime


# -- Google Benchmark references --------------------------------------------------------------
def gbench(program, pattern):
    """{benchmark name: ns per iteration (real time)} of one bench program's matching runs."""
    exe = build_dir() / "bench" / program
    if not exe.exists():
        found = list((build_dir() / "bench").rglob(program))
        if not found:
            raise FileNotFoundError(f"{program} is not built")
        exe = found[0]
    r = subprocess.run([str(exe), f"--benchmark_filter={pattern}", "--benchmark_format=json"],
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise RuntimeError(f"{program}: {r.stderr[-500:]}")
    runs = json.loads(r.stdout)["benchmarks"]
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    return {b["name"]: b["real_time"] * scale[b.get("time_unit", "ns")] for b in runs
            if b.get("run_type", "iteration") == "iteration"}


# -- the handset on its network ---------------------------------------------------------------
class Bench:
    def __init__(self, folder):
        self.folder = Path(folder)
        self.net = TestNet(f"{os.getpid()}-b", addr=f"{HOST}/24", folder=self.folder / "net")
        self.net.start_dhcp(pool=(HANDSET, HANDSET))
        self.sb = Sandbox(self.folder / "handset", START_LIST + [BOARD, VOXHUB, NETD],
                          net=self.net)
        self.sim = None

    def configure(self):
        """First boot: the call server and dialcore's log slot go into the handset's settings."""
        self.sb.start(timeout=60)
        for cmd in (["/usr/local/bin/relaydprobe", "trace", "4", "6"],
                    ["/usr/local/bin/dialcoreprobe", "set-server", "0", HOST, "2000"],
                    ["/usr/local/bin/dialcoreprobe", "set-srst", "1"]):
            self.sb.run(cmd, check=True)
        self.wait_settings_on_flash()
        self.sb.stop()
        self.sim = RemoteSimulator([f"active={HOST}:2000"], pcap=self.folder / "cm.pcap",
                                   prefix=["ip", "netns", "exec", self.net.netns],
                                   settings={"keepalive": KEEPALIVE,
                                             "secondary_keepalive": KEEPALIVE,
                                             "protocol_version": 17})
        self.cm = self.sim["active"]

    def wait_settings_on_flash(self):
        """A commit has no reply: a stop before prefsd wrote it to flash loses it, and the next
        boot has no call server. prefsd's one thread serves the requests in turn, so the reply
        to an export sent after the commits comes after their flash writes."""
        r = self.sb.run(["/usr/local/bin/cfgclient", "xml-export", "/var/tmp/bench-sync.xml"])
        part = self.sb.state / "mtd" / str(SETTINGS_MTD)
        address = socket.inet_aton(HOST)

        def written():
            try:
                return address in part.read_bytes()
            except OSError:
                return False
        wait_until(written, 30, f"the settings written to flash (export: {r.stdout.strip()})")

    def boot_with_dialcore(self):
        # dialcore's log slot at info from its start, for the times of its steps.
        self.sb.start_list += "/usr/local/bin/relaydprobe trace 4 6\n" + DIALCORE + "\n"
        self.sb.start(timeout=60)

    def gui_log_path(self):
        return Path(f"/proc/{self.sb.init_pid()}/root/var/tmp/gui.log")

    def close(self):
        if self.sim is not None:
            self.sim.stop()
        self.sb.stop()
        self.net.close()


def journal_time(entry):
    t = entry["time"]
    return time.mktime(time.strptime(t[:19], "%Y-%m-%dT%H:%M:%S")) - time.timezone + \
        float("0" + t[19:-1])


# -- the figures ------------------------------------------------------------------------------
def boot_figure(b):
    heading("boot to registered (second boot, settings in place)")
    before = b.sb.boot
    mark = b.cm.mark()
    b.boot_with_dialcore()
    reg = b.cm.expect("Register", timeout=60, since=mark)
    boot = b.sb.find("boot", boot=before + 1)[0]
    up = b.sb.find("up", boot=before + 1)[0]
    t0 = journal_time(boot)
    total = (reg.time - t0) * 1000
    waits = {"kRegisterSleepMs (alarm to register)":
             constant("callctl/dialcore/core/dialcore_register.cpp", "kRegisterSleepMs")}
    # A pass that found no connection (dialcore starts before the lease) waits 5 + 0..15 s,
    # and says how long in its log.
    passes = [int(m) * 1000 for m in re.findall(r"No TCP Connection tc:(\d+)", boot_log(b.sb, t0))]
    for i, ms in enumerate(passes):
        waits[f"reconnect wait after pass {i + 1} (5 + 0..15 s)"] = ms
    imposed = sum(waits.values())
    for name, ms in waits.items():
        print(f"  imposed wait {name:<44} {ms:6d} ms")
    starts = b.sb.find("start")
    for e in starts:
        if e.boot == before + 1:
            print(f"    {e['prog']:<16} started at {(journal_time(e) - t0) * 1000:8.1f} ms")
    print(f"    start list done (up) at {(journal_time(up) - t0) * 1000:8.1f} ms")
    accepted = b.cm.connection().accepted_at
    print(f"    the server accepted dialcore's connection at {(accepted - t0) * 1000:8.1f} ms")
    for when, text in dialcore_lines(b.sb, t0):
        print(f"    {when:8.1f} ms  {text}")
    rest = total - imposed
    line("boot to register (all)", total, "ms", "sum of the imposed waits", imposed)
    line("boot to register less the imposed waits", rest, "ms", "sum of the imposed waits",
         imposed, note="target <= %d ms: %s" % (BOOT_REST_TARGET_MS,
                                                 "met" if rest <= BOOT_REST_TARGET_MS else "MISSED"))
    b.cm.expect("KeepAlive", timeout=30)
    return total


def boot_log(sb, t0):
    """The log lines written since t0."""
    rows = []
    for row in sb.log().splitlines():
        if row[:1].isdigit() and journal_time({"time": row.split(" ", 1)[0]}) >= t0:
            rows.append(row)
    return "\n".join(rows)


def dialcore_lines(sb, t0, limit=40):
    """(ms after boot, text) of dialcore's first log lines of this boot."""
    out = []
    for row in sb.log().splitlines():
        m = re.match(r"^(\S+Z) <\d+>\w+ +\d+ [\d:]+ (SCCP|dialcore[^:]*|AUD): (.*)$", row)
        if not m:
            continue
        when = (journal_time({"time": m.group(1)}) - t0) * 1000
        if when >= 0:
            out.append((when, f"{m.group(2)}: {m.group(3)[:100]}"))
    return out[:limit]


def memory_figure(b, when, daemons=None):
    heading(f"memory (PSS from smaps_rollup), {when}")
    daemons = daemons or handset_daemons(b.sb)
    total = own = rss = 0
    for name, pid in sorted(daemons.items()):
        r = rollup_kb(pid)
        total += r["Pss"]
        own += r.get("Private_Clean", 0) + r.get("Private_Dirty", 0)
        rss += r["Rss"]
        print(f"    {name:<16} {r['Pss']:8d} kB")
    line(f"PSS of the handset daemons, {when}", total / 1024, "MB", "budget at idle",
         IDLE_BUDGET_KB / 1024,
         note=("within budget" if total <= IDLE_BUDGET_KB else "OVER budget") if when == "idle"
         else "")
    # A shared library's pages are split among every process on the host that maps them, so
    # the PSS moves with the rest of the machine; the private pages and the RSS bound it.
    print(f"    private pages (USS) {own / 1024:.3f} MB, RSS {rss / 1024:.3f} MB: the PSS lies "
          f"between them and moves with what else maps the same libraries")
    return daemons


def wait_card(path, start_size, needle, timeout=10):
    """Polls the GUI stand-in's log from the host; the time the call card's line appeared."""
    deadline = time.monotonic() + timeout
    rx = re.compile(r"^XMLMSG kind=%d .*%s" % (CALL_CARD, re.escape(needle)), re.M)
    while time.monotonic() < deadline:
        with open(path, "rb") as f:
            f.seek(start_size)
            text = f.read().decode(errors="replace")
        now = time.time()
        if rx.search(text[:text.rfind("\n") + 1]):
            return now
        time.sleep(0.0002)
    raise TimeoutError("no call card")


def first_sound(wav, threshold):
    """(index, rate) of a recording's first sample louder than threshold (index None: silent)."""
    with wave.open(str(wav), "rb") as w:
        rate = w.getframerate()
        data = w.readframes(w.getnframes())
    for i in range(0, len(data) - 1, 2):
        if abs(int.from_bytes(data[i:i + 2], "little", signed=True)) > threshold:
            return i // 2, rate
    return None, rate


def start_recording(b, tap, ms, name):
    """A recording of a speaker tap into the sandbox's /sim; (host path, the command's start and
    return): the recording began between the two."""
    (b.sb.state / "sim").mkdir(exist_ok=True)
    wav = b.sb.state / "sim" / name
    if wav.exists():
        wav.unlink()
    before = time.time()
    r = b.sb.run(["/usr/local/bin/boardctl", "dsp", "record", tap, str(ms), f"/sim/{name}"])
    after = time.time()
    if r.stdout.strip() != "0":
        raise RuntimeError(f"dsp record: {r.stdout}{r.stderr}")
    return wav, before, after


def recording_done(wav, timeout=20):
    wait_until(lambda: wav.exists() and wav.stat().st_size > 44, timeout, f"the recording {wav.name}")


class Profile:
    """perf on the call set-up's programs during the ring-ins: CPU samples and the scheduler's
    switches with their call chains, on CLOCK_MONOTONIC, into the run's folder. Off when perf is
    missing or the kernel refuses it."""

    def __init__(self, b, names=("dialcore", "gui", "voxhub")):
        self.b, self.p = b, None
        daemons = {}
        for pid, (name, _) in sandbox_processes(b.sb).items():
            if name in names:
                daemons.setdefault(name, pid)
        self.data = b.folder / "callsetup.perf.data"
        self.pids = daemons
        # {thread id: program} of the profiled programs' threads.
        self.threads = {int(t.name): name for name, pid in daemons.items()
                        for t in Path(f"/proc/{pid}/task").iterdir()}
        self.threads_by_tid = {}
        for tid, name in self.threads.items():
            try:
                self.threads_by_tid[tid] = Path(f"/proc/{tid}/comm").read_text().strip()
            except OSError:
                pass
        cmd = ["/usr/bin/perf", "record", "-q", "-k", "CLOCK_MONOTONIC", "-g", "-e", "cpu-clock",
               "-F", "4000", "-e", "sched:sched_switch", "-e", "sched:sched_wakeup",
               "-p", ",".join(str(p) for p in daemons.values()), "-o", str(self.data)]
        try:
            self.p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            time.sleep(1.0)
            if self.p.poll() is not None:
                print(f"    (no profile: {self.p.stderr.read().decode(errors='replace')[-300:]})")
                self.p = None
        except OSError as e:
            print(f"    (no profile: {e})")
            self.p = None
        # dialcore's sleeps and lock waits of 5 ms or more, syscall by syscall.
        self.trace_file, self.trace = b.folder / "callsetup.trace", None
        if self.p is not None and "dialcore" in daemons:
            self.trace = subprocess.Popen(
                ["/usr/bin/perf", "trace", "--duration", "5", "-e", "clock_nanosleep,nanosleep,futex",
                 "-p", str(daemons["dialcore"]), "-o", str(self.trace_file)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # perf's times are CLOCK_MONOTONIC; the simulator's are wall-clock times.
        self.wall_minus_mono = time.time() - time.monotonic()

    def sleeps(self, start, end, program="dialcore", least_ms=5.0):
        """The profiled threads' sleeps that began between two wall-clock times and lasted at
        least least_ms: (wall start, ms, thread, the C library call it slept in). A sleep ends at
        the thread's next recorded event (a switch-in of a traced thread is not recorded)."""
        tids = {t for t, name in self.threads.items() if name == program}
        r = subprocess.run(["/usr/bin/perf", "script", "-i", str(self.data), "-F",
                            "tid,time,event,trace,ip,sym"], capture_output=True, text=True,
                           timeout=300)
        events = []
        for block in r.stdout.split("\n\n"):
            rows = block.strip("\n").splitlines()
            if not rows:
                continue
            m = re.match(r"^\s*(\d+)\s+([\d.]+):\s+(\S+):\s*(.*)$", rows[0])
            if not m:
                continue
            frames = [x.split(None, 1) for x in rows[1:] if len(x.split(None, 1)) == 2]
            user = [f[1] for f in frames if not f[0].startswith("ffffffff")]
            # The kernel's wait under the scheduler's own frames says what the thread waited on.
            kernel = [f[1] for f in frames if f[0].startswith("ffffffff")
                      and not f[1].startswith(("__schedule", "schedule"))]
            where = f"{kernel[0] if kernel else '?'} ({user[0] if user else '?'})"
            events.append((int(m.group(1)), float(m.group(2)) + self.wall_minus_mono, m.group(3),
                           m.group(4), where))
        events.sort(key=lambda e: e[1])
        out, asleep = [], {}
        for tid, t, event, trace, sym in events:
            if tid not in tids:
                continue
            if tid in asleep:
                began, name, where = asleep.pop(tid)
                if (t - began) * 1000 >= least_ms and start <= began <= end:
                    out.append((began, (t - began) * 1000, name, where))
            sw = re.search(r"prev_comm=(.*?) prev_pid=(\d+) .*prev_state=(\S+)", trace)
            if event.endswith("sched_switch") and sw and int(sw.group(2)) == tid and \
                    sw.group(3).startswith(("S", "D")):
                asleep[tid] = (t, sw.group(1), sym)
        return sorted(out)

    def stop(self):
        if self.p is None:
            return
        for p in (self.p, self.trace):
            if p is None:
                continue
            p.send_signal(signal.SIGINT)
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        print(f"    profile of {', '.join(f'{n} {p}' for n, p in sorted(self.pids.items()))} in "
              f"{self.data} (perf's clock is CLOCK_MONOTONIC, wall time = it + "
              f"{self.wall_minus_mono:.6f} s)")
        r = subprocess.run(["/usr/bin/perf", "report", "-i", str(self.data), "--stdio", "-q",
                            "--no-children", "--sort", "comm,dso,sym", "-g", "none",
                            "--percent-limit", "2"],
                           capture_output=True, text=True, timeout=120)
        # The first of perf's tables is the CPU samples' (cpu-clock), then the scheduler's events.
        print("    where the profiled programs' CPU went during the ring-ins (perf, cpu-clock):")
        for row in r.stdout.strip("\n").split("\n\n")[0].splitlines()[:12]:
            print(f"      {row.strip()}")
        if self.trace_file.exists():
            # "thread syscall" and its durations, all ring-ins together.
            waits = {}
            for row in self.trace_file.read_text(errors="replace").splitlines():
                m = re.search(r"\(\s*([\d.]+) ms\): (.+?)/(\d+) (\w+)\(", row)
                if m:
                    name = self.threads_by_tid.get(int(m.group(3)), m.group(2))
                    waits.setdefault(f"{name} {m.group(4)}", []).append(float(m.group(1)))
            print("    dialcore's sleeps and lock waits of 5 ms or more during the ring-ins (perf trace):")
            for what, ms in sorted(waits.items()):
                print(f"      {what:<36} {len(ms):3d} times, " + " ".join(f"{x:.1f}" for x in sorted(ms)[:12])
                      + " ms")
        return True


def call_info_wait():
    """The sleep dialcore's CallInfo handler takes on the receive thread, read from the code:
    the SetRinger sent right after the CallInfo waits for it."""
    text = (ROOT / "callctl/dialcore/skrecv/sk_call_msgs.cpp").read_text()
    m = re.search(r"\nvoid onCallInfo\(.*?\n\}", text, re.S)
    sleep = re.search(r"sk_sleepMs\((\d+)\)", m.group(0)) if m else None
    return int(sleep.group(1)) if sleep else 0


def call_setup_figure(b, rounds=5, profile=False):
    heading("call set-up: the server's ring-in to the call card in the GUI's log, "
            "and to the ring on the ringer's tap")
    ref = gbench("bench_platform", "BM_fifoRoundTripTwoProcesses/21$")
    ref_ms = next(iter(ref.values())) / 1e6
    path = b.gui_log_path()
    # Redraws are folded: the card waits for a quiet time after the last request.
    fold = constant("callctl/dialcore/screen/sk_screen.h", "SK_REFRESH_FOLD_MS")
    print(f"  imposed wait SK_REFRESH_FOLD_MS (quiet time before a folded redraw) {fold} ms")
    info_wait = call_info_wait()
    print(f"  imposed wait onCallInfo's sleep (the receive thread, before the next message) "
          f"{info_wait} ms")
    got, own, rung = [], [], []
    prof = Profile(b) if profile else None
    for i in range(rounds):
        ref_no = 0x300 + i
        name = f"Caller{i}"
        size = path.stat().st_size
        # The ring plays on the loudspeaker (the ringer's own output); the tap is silent before.
        wav, rec_before, rec_after = start_recording(b, RINGER_TAP, RING_RECORD_MS, f"ring{i}.wav")
        mark = b.cm.mark()
        b.cm.ring_in(call_ref=ref_no, calling_number="1001", calling_name=name)
        seen = wait_card(path, size, name)
        sent = b.cm.expect_sent("CallState", since=mark, timeout=5).time
        last = b.cm.expect_sent("SetRinger", since=mark, timeout=5).time
        got.append((seen - sent) * 1000)
        own.append((seen - last) * 1000 - fold - info_wait)
        recording_done(wav)
        first, rate = first_sound(wav, RING_THRESHOLD)
        if first is None:
            print(f"    ring-in {i + 1}: nothing on the {RINGER_TAP} tap in {RING_RECORD_MS} ms")
        else:
            # The recording began no later than the command's return: an upper bound.
            rung.append(((rec_after + first / rate - sent) * 1000, (rec_after - rec_before) * 1000))
        if i == 0:
            first_round = (sent, seen)
        if prof is not None:
            print(f"    ring-in {i + 1}: sent {sent:.6f}, SetRinger sent {last:.6f}, card seen "
                  f"{seen:.6f} (wall clock)")
        b.cm.set_ringer(1, 0, 1, ref_no)
        b.cm.call_state(2, 1, ref_no)
        time.sleep(0.5)
    # Read after the rounds: the log's lines can come later than the card.
    dialcore_steps(b.sb, *first_round)
    if prof is not None and prof.stop():
        sent, seen = first_round
        print("    dialcore's sleeps of 5 ms or more from the first ring-in to its card (perf):")
        for began, ms, name, where in prof.sleeps(sent, seen):
            print(f"      {(began - sent) * 1000:8.1f} ms  {ms:7.1f} ms  {name:<16} in {where}")
    got.sort()
    own.sort()
    median = got[len(got) // 2]
    rest = own[len(own) // 2]
    print("    each ring-in: " + " ".join(f"{g:.2f}" for g in got) + " ms")
    line("ring-in to call card (median)", median, "ms", "named-queue round trip, 2 procs",
         ref_ms, note="target <= %d ms: %s" % (CARD_TARGET_MS,
                                                "met" if median <= CARD_TARGET_MS else "MISSED"))
    line("last ring-in message to card, less both waits", rest, "ms",
         "named-queue round trip, 2 procs", ref_ms,
         note="target <= %d ms: %s" % (CARD_TARGET_MS,
                                        "met" if rest <= CARD_TARGET_MS else "MISSED"))
    if rung:
        rung.sort()
        print("    each ring-in to the ring: " + " ".join(f"{r:.1f}" for r, _ in rung) + " ms (record "
              "commands took " + " ".join(f"{c:.1f}" for _, c in rung) + " ms)")
        line("ring-in to the ring on the ringer's tap (median)", rung[len(rung) // 2][0], "ms",
             "ring-in to call card (median)", median, note="no target of its own")


def dialcore_steps(sb, sent, seen, timeout=20):
    """dialcore's log lines between a ring-in and its call card, in ms after the ring-in. The
    lines can reach the log well after the card: waits for dialcore's ringer command."""
    print("    dialcore and the media server between the first ring-in and its card:")

    def rows():
        out = []
        for row in sb.log().splitlines():
            m = re.match(r"^(\S+Z) <\d+>\w+ +\d+ [\d:]+ (\S+?): (.*)$", row)
            if m and sent - 0.001 <= journal_time({"time": m.group(1)}) <= seen:
                out.append((journal_time({"time": m.group(1)}), m.group(2), m.group(3)))
        return out if any("ringer command" in text for _, _, text in out) else None
    try:
        found = wait_until(rows, timeout, "dialcore's ringer command in the log")
    except SandboxError as e:
        print(f"      ({e})")
        return
    for when, tag, text in found:
        print(f"    {(when - sent) * 1000:8.1f} ms  {tag}: {text[:100]}")


def open_call(b, ref_no, payload_capability=4, **crypto):
    """An answered call with its receive channel open: the handset's receive port."""
    b.cm.ring_in(call_ref=ref_no, calling_number="1001", calling_name="Peer")
    b.cm.set_ringer(1, 0, 1, ref_no)
    b.cm.call_state(5, 1, ref_no)
    mark = b.cm.mark()
    b.cm.open_receive_channel(call_ref=ref_no, conference_id=1, pass_through_id=1,
                              payload_capability=payload_capability, **crypto)
    ack = b.cm.expect("OpenReceiveChannelAck", timeout=15, since=mark)
    if ack.fields["status"] != 0:
        raise RuntimeError(f"receive channel refused: {ack.fields}")
    port = ack.fields["port"]
    wait_until(lambda: f":{port}" in b.sb.run(["ss", "-Huln", f"sport = :{port}"]).stdout, 10,
               "the media server's port")
    return port


def close_call(b, ref_no):
    b.cm.close_channels(call_ref=ref_no, conference_id=1, pass_through_id=1)
    b.cm.call_state(2, 1, ref_no)


def call_cpu(b, daemons, what):
    """CPU ms per second of call by program over CALL_SECONDS; the handset daemons' sum."""
    hz = os.sysconf("SC_CLK_TCK")
    pids = sandbox_processes(b.sb)
    t0 = time.monotonic()
    c0 = {p: cpu_ticks(p) for p in pids if _alive(p)}
    time.sleep(CALL_SECONDS)
    c1 = {p: cpu_ticks(p) for p in c0 if _alive(p)}
    span = time.monotonic() - t0
    per = {}
    for p, t in c1.items():
        name = pids[p][0]
        per[name] = per.get(name, 0) + (t - c0[p]) / hz / span * 1000
    print(f"    CPU ms per second of {what}, by program:")
    for name, ms in sorted(per.items(), key=lambda kv: -kv[1]):
        if ms > 0:
            print(f"      {name:<16} {ms:8.2f}")
    return per, sum(ms for name, ms in per.items() if name in daemons)


def library_references():
    """ms per second of call of the libraries alone on the frames of a call: libsrtp2's protect
    and unprotect at 50 packets a second each way, the codec libraries' decode and encode of
    one 10 ms frame each way at 100 a second. {name: (label, ms per s)}; a missing one is left out."""
    refs = {}
    try:
        srtp = gbench("bench_srtp", "BM_Libsrtp(Protect|Unprotect)/")
        refs["srtp"] = ("libsrtp2 protect+unprotect, 50/s", sum(srtp.values()) * 1000 / PACKET_MS / 1e6)
    except (OSError, RuntimeError, ValueError) as e:
        print(f"    (no libsrtp2 reference: {e})")
    try:
        codecs = gbench("bench_dspmodel", "BM_(spandspG722|bcg729|modelTickG72[29])(Reference)?$")
        for n, ns in codecs.items():
            print(f"    {n}: {ns / 1e3:.2f} us per 10 ms frame each way")
        for key, bm, label in (("g722", "BM_spandspG722Reference", "spandsp G.722 dec+enc, 100/s"),
                               ("g729", "BM_bcg729Reference", "bcg729 dec+enc, 100/s"),
                               ("model-g722", "BM_modelTickG722", "DSP model's G.722 tick, 100/s"),
                               ("model-g729", "BM_modelTickG729", "DSP model's G.729 tick, 100/s")):
            if bm in codecs:
                refs[key] = (label, codecs[bm] * 100 / 1e6)
    except (OSError, RuntimeError, ValueError) as e:
        print(f"    (no codec reference: {e})")
    return refs


def call_figures(b, daemons):
    """A G.711 call with GStreamer as the far end: CPU per second of call, memory during it, and
    the voice path both ways."""
    heading(f"G.711 call with GStreamer as the far end, {CALL_SECONDS} s")
    refs = library_references()
    ref_no = 0x701
    port = open_call(b, ref_no)
    rx = gst.Receiver(b.net, PEER_PORT, "pcmu", b.folder / "rx.wav")
    b.cm.start_media_transmission(HOST, PEER_PORT, call_ref=ref_no, conference_id=1,
                                  pass_through_id=1)
    tx = gst.Sender(b.net, HANDSET, port, "pcmu", hz=1000, seconds=CALL_SECONDS + 2)
    time.sleep(1.0)      # the call settles: channels open both ways
    per, own = call_cpu(b, daemons, "G.711 call")
    memory_figure(b, "during a G.711 call", daemons)
    ref_name, lib_ms = refs.get("srtp", ("libsrtp2 (not measured)", 0))
    line("handset daemons' CPU per s of G.711 call", own, "ms", ref_name, lib_ms)
    try:
        mic_to_wire_figure(b)
    except (OSError, RuntimeError, subprocess.SubprocessError) as e:
        print(f"    (voice path not measured: {e})")
    tx.wait(timeout=30)
    try:
        wire_to_ear_figure(b, port)
    except (OSError, RuntimeError, subprocess.SubprocessError, TimeoutError) as e:
        print(f"    (earpiece path not measured: {e})")
    close_call(b, ref_no)
    rx.stop()
    for kind in ("g722", "g729", "srtp"):
        try:
            codec_call_figure(b, daemons, kind, refs)
        except (OSError, RuntimeError, subprocess.SubprocessError, TimeoutError, AssertionError,
                SandboxError) as e:
            print(f"    ({kind} call not measured: {e})")


# The far end of a G.729 call (GStreamer has no G.729 encoder): each RTP packet the handset sends
# goes back to it, so the handset decodes its own encoder's frames.
ECHO_SCRIPT = r"""
import socket, sys, time
listen, host, port, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", listen))
s.settimeout(0.5)
end = time.monotonic() + seconds
while time.monotonic() < end:
    try:
        data = s.recv(2048)
    except socket.timeout:
        continue
    s.sendto(data, (host, port))
"""

SRTP_KEY = bytes(range(1, 17))
SRTP_SALT = bytes(range(0xA1, 0xAF))
SRTP_FIELDS = dict(encryption_algorithm=1, key_length=16, salt_length=14, key=SRTP_KEY,
                   salt=SRTP_SALT + b"\0\0")

# kind: (heading, payload capability, the crypto fields, the reference's key). dialcore names
# G.722 and G.729 only with its low-bit-rate switch on, which nothing in the handset sets: those
# two calls' channels are opened with the platform library's audio client (voxprobe), as the
# media server's own tests do; the SRTP call is dialcore's.
CODEC_CALLS = {
    "g722": ("G.722 call (channels opened by the audio client), GStreamer's avenc_g722 and "
             "avdec_g722 as the far end", 6, {}, "g722"),
    "g729": ("G.729 call (channels opened by the audio client), the handset's own frames echoed "
             "back as the far end", 12, {}, "g729"),
    "srtp": ("SRTP call (G.711, AES-128-ICM, HMAC-SHA1-32), GStreamer's srtpenc as the far end",
             4, SRTP_FIELDS, "srtp"),
}
AUDIO_CLIENT = ("g722", "g729")


def open_client_channels(b, media):
    """The receive and send channels of stream 1:1 opened by the audio client: the receive port."""
    out = b.sb.run([VOXPROBE, "port"], check=True).stdout.split()
    port = int(out[1])
    b.sb.run([VOXPROBE, "open-eg", "1", "1", str(media), str(PACKET_MS), str(port)], check=True)
    wait_until(lambda: f":{port}" in b.sb.run(["ss", "-Huln", f"sport = :{port}"]).stdout, 10,
               "the media server's port")
    return port


def close_client_channels(b):
    """Audio event 95 closes both sides."""
    b.sb.run([VOXPROBE, "event", "95"], check=True)
    wait_until(lambda: "udp" not in b.sb.run(["ss", "-Huln", "sport >= :16384"]).stdout, 10,
               "the media server's ports closed")


def codec_call_figure(b, daemons, kind, refs):
    title, capability, crypto, ref_key = CODEC_CALLS[kind]
    heading(f"{title}, {CALL_SECONDS} s")
    ref_no = {"g722": 0x722, "g729": 0x729, "srtp": 0x7A0}[kind]
    client = kind in AUDIO_CLIENT
    port = open_client_channels(b, capability) if client else open_call(b, ref_no, capability, **crypto)
    # The microphone carries a tone, so that no codec sends only silence.
    b.sb.run(["/usr/local/bin/boardctl", "dsp", "tap", "handset", "tone", "697", "-12"], check=True)
    peers, rx = [], None
    seconds = CALL_SECONDS + 2
    if kind == "g722":
        rx = gst.Receiver(b.net, PEER_PORT, "g722", b.folder / "rx722.wav")
        peers.append(gst.Sender(b.net, HANDSET, port, "g722", hz=1000, seconds=seconds).p)
    elif kind == "g729":
        (b.folder / "echo.py").write_text(ECHO_SCRIPT)
        peers.append(b.net.run_peer(["/usr/bin/python3", str(b.folder / "echo.py"), str(PEER_PORT),
                                     HANDSET, str(port), str(seconds)]))
    else:
        key = (SRTP_KEY + SRTP_SALT).hex()
        send = (f"audiotestsrc is-live=true freq=1000 volume=0.3 samplesperbuffer=160 "
                f"num-buffers={seconds * 50} ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! "
                f"mulawenc ! rtppcmupay ! srtpenc key={key} rtp-cipher=aes-128-icm "
                f"rtp-auth=hmac-sha1-32 rtcp-cipher=aes-128-icm rtcp-auth=hmac-sha1-32 ! "
                f"udpsink host={HANDSET} port={port}")
        sink = f"udpsrc port={PEER_PORT} ! fakesink"
        peers.append(b.net.run_peer([gst.GST, "-q"] + sink.split(), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL))
        peers.append(b.net.run_peer([gst.GST, "-q"] + send.split(), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL))
    pcap = b.folder / f"{kind}.pcap"
    cap = b.net.capture(pcap, f"udp and host {HANDSET} and (port {PEER_PORT} or port {port})")
    try:
        if client:
            b.sb.run([VOXPROBE, "open-in", "1", "1", HOST, str(PEER_PORT), str(capability),
                      str(PACKET_MS)], check=True)
        else:
            b.cm.start_media_transmission(HOST, PEER_PORT, call_ref=ref_no, conference_id=1,
                                          pass_through_id=1, payload_capability=capability, **crypto)
        time.sleep(1.0)
        per, own = call_cpu(b, daemons, f"{kind} call")
    finally:
        cap.terminate()
        cap.wait(timeout=10)
        if client:
            close_client_channels(b)
        else:
            close_call(b, ref_no)
        b.sb.run(["/usr/local/bin/boardctl", "dsp", "tap", "handset", "off"])
        for p in peers:
            if p.poll() is None:
                p.terminate()
            p.wait(timeout=10)
        if rx is not None:
            rx.stop()
    sent, got = rtp_counts(pcap, port)
    print(f"    RTP packets in the capture: {sent} from the handset, {got} to it")
    label, lib_ms = refs.get(ref_key, (f"{ref_key} library (not measured)", 0))
    line(f"handset daemons' CPU per s of {kind} call", own, "ms", label, lib_ms)
    model = "model-" + kind
    if model in refs:
        board = per.get("board", 0)
        line(f"DSP model stand-in's CPU per s of {kind} call", board, "ms", refs[model][0],
             refs[model][1], note="the stand-in, not the handset")


def rtp_counts(pcap, port):
    """(packets from the handset to the far end, packets to the handset's port) in a capture."""
    out = subprocess.run(["tshark", "-n", "-r", str(pcap), "-T", "fields", "-e", "ip.src", "-e",
                          "udp.dstport"], capture_output=True, text=True, timeout=60).stdout
    sent = got = 0
    for row in out.splitlines():
        parts = row.split("\t")
        if len(parts) != 2 or not parts[1].isdigit():
            continue
        if parts[0] == HANDSET and int(parts[1]) == PEER_PORT:
            sent += 1
        elif parts[0] != HANDSET and int(parts[1]) == port:
            got += 1
    return sent, got


def ulaw_linear(byte):
    """G.711 µ-law byte to its 16-bit sample."""
    u = ~byte & 0xFF
    t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4)
    return (0x84 - t) if u & 0x80 else (t - 0x84)


def click_wav(path, rate=16000):
    """10 ms of a loud 1 kHz square and then silence: a click the first loud packet carries."""
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        loud = b"".join((20000 if (i // 8) % 2 else -20000).to_bytes(2, "little", signed=True)
                        for i in range(rate // 100))
        w.writeframes(loud + bytes(2 * rate // 5))


def mic_to_wire_figure(b, clicks=5):
    """A click fed to the microphone tap to the first RTP packet carrying it (tshark's time)."""
    heading("voice path: a click on the microphone tap to its first RTP packet on the wire")
    (b.sb.state / "sim").mkdir(exist_ok=True)
    click_wav(b.sb.state / "sim" / "click.wav")
    pcap = b.folder / "media.pcap"
    cap = b.net.capture(pcap, f"udp and src host {HANDSET} and dst port {PEER_PORT}")
    fed = []
    for _ in range(clicks):
        before = time.time()
        r = b.sb.run(["/usr/local/bin/boardctl", "dsp", "tap", "handset", "file", "/sim/click.wav"])
        after = time.time()
        if r.stdout.strip() != "0":
            raise RuntimeError(f"dsp tap: {r.stdout}{r.stderr}")
        fed.append((before, after))
        time.sleep(0.6)
    cap.terminate()
    cap.wait(timeout=10)
    out = subprocess.run(["tshark", "-n", "-r", str(pcap), "-T", "fields", "-e", "frame.time_epoch",
                          "-e", "udp.payload"], capture_output=True, text=True, timeout=60).stdout
    packets = []
    for row in out.splitlines():
        parts = row.split("\t")
        if len(parts) == 2 and parts[1]:
            payload = bytes.fromhex(parts[1].replace(":", ""))[12:]
            peak = max((abs(ulaw_linear(x)) for x in payload), default=0)
            packets.append((float(parts[0]), peak))
    delays = []
    for before, after in fed:
        loud = [t for t, peak in packets if t >= before and peak > 8000]
        if loud:
            # From the command's return: the tap cannot have been fed later than that.
            delays.append((loud[0] - after) * 1000)
    if not delays:
        print("    no packet carried a click")
        return
    delays.sort()
    median = delays[len(delays) // 2]
    print("    each click: " + " ".join(f"{d:.1f}" for d in delays) + " ms")
    line("microphone click to its RTP packet (median)", median, "ms", "one packet time",
         PACKET_MS, note="target <= %.0f ms: %s" % (1.5 * PACKET_MS,
                                                    "met" if median <= 1.5 * PACKET_MS else "MISSED"))


# The far end in the test network: 20 ms G.711 packets of silence, loud packets at the
# given indices (a comma list) among them.
PEER_SCRIPT = r"""
import socket, struct, sys, time
host, port, count, first = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[5])
loud = {int(n) for n in sys.argv[4].split(",")}
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
start = time.monotonic()
for i in range(count):
    body = bytes(([0x80] * 4 + [0x00] * 4) * 20) if i in loud else bytes([0xFF] * 160)
    n = first + i
    s.sendto(struct.pack("!BBHII", 0x80, 0, n & 0xFFFF, 160 * n, 0x5EED) + body, (host, port))
    time.sleep(max(0.0, start + 0.02 * (i + 1) - time.monotonic()))
"""


def wire_to_ear_figure(b, port, rounds=3):
    """An RTP packet's arrival (tshark's time) to its sound on the earpiece tap."""
    heading("voice path: an RTP packet's arrival to its sound on the earpiece tap")
    (b.folder / "peer.py").write_text(PEER_SCRIPT)
    delays = []
    for n in range(rounds):
        pcap = b.folder / f"ear{n}.pcap"
        cap = b.net.capture(pcap, f"udp and dst host {HANDSET} and dst port {port}")
        before = time.time()
        r = b.sb.run(["/usr/local/bin/boardctl", "dsp", "record", "earpiece", "2500", f"/sim/ear{n}.wav"])
        after = time.time()
        if r.stdout.strip() != "0":
            raise RuntimeError(f"dsp record: {r.stdout}{r.stderr}")
        peer = b.net.run_peer(["/usr/bin/python3", str(b.folder / "peer.py"), HANDSET, str(port),
                               "100", "50", str(1000 + 200 * n)])
        peer.wait(timeout=30)
        wav = b.sb.state / "sim" / f"ear{n}.wav"
        wait_until(lambda: wav.exists() and wav.stat().st_size > 44, 20, "the earpiece recording")
        time.sleep(0.2)
        cap.terminate()
        cap.wait(timeout=10)
        out = subprocess.run(["tshark", "-n", "-r", str(pcap), "-T", "fields", "-e",
                              "frame.time_epoch", "-e", "udp.payload"],
                             capture_output=True, text=True, timeout=60).stdout
        arrived = None
        for row in out.splitlines():
            parts = row.split("\t")
            if len(parts) == 2 and parts[1].replace(":", "")[24:32] == "80808080":
                arrived = float(parts[0])
                break
        with wave.open(str(wav), "rb") as w:
            rate = w.getframerate()
            data = w.readframes(w.getnframes())
        samples = [int.from_bytes(data[i:i + 2], "little", signed=True)
                   for i in range(0, len(data) - 1, 2)]
        # What was still playing before the packet is not its sound.
        skip = max(0, int((arrived - after) * rate)) if arrived else 0
        first = next((i for i, s in enumerate(samples[skip:], skip) if abs(s) > 4000), None)
        if arrived is None or first is None:
            print(f"    round {n + 1}: click not found (packet {arrived}, sound {first})")
            continue
        # The recording began no later than the command's return.
        delays.append((after + first / rate - arrived) * 1000)
        print(f"    round {n + 1}: {delays[-1]:.1f} ms (record command took "
              f"{(after - before) * 1000:.1f} ms)")
    if not delays:
        return
    delays.sort()
    median = delays[len(delays) // 2]
    print("    (the jitter FIFO at the depth the call set up, not at its minimum: it is in the figure)")
    line("RTP packet's arrival to its sound (median)", median, "ms", "one packet time",
         PACKET_MS, note="target <= %.0f ms beyond the FIFO: %s" % (
             1.5 * PACKET_MS, "met" if median <= 1.5 * PACKET_MS else "MISSED"))


def loud_arrivals(pcap):
    """frame times of the far end's loud packets in a capture, in order."""
    out = subprocess.run(["tshark", "-n", "-r", str(pcap), "-T", "fields", "-e", "frame.time_epoch",
                          "-e", "udp.payload"], capture_output=True, text=True, timeout=120).stdout
    times = []
    for row in out.splitlines():
        parts = row.split("\t")
        if len(parts) == 2 and parts[1].replace(":", "")[24:32] == "80808080":
            times.append(float(parts[0]))
    return times


def fifo_depth(b):
    """The first receive channel's jitter FIFO as the media server logs it on request (its
    diagnostics' jitter log): (depth now, delay target), in ms of 8 kHz units. The depth rises
    by a packet at each arrival and falls at each read."""
    rx = re.compile(r"CUR fifo = (-?\d+), CMPuted fifo +=")
    target_rx = re.compile(r"DEPTH1,2 = -?\d+, \d+, DELAY = (-?\d+),")
    seen = len(rx.findall(b.sb.log()))
    # Diagnostics request 0xDE0D runs an exec hook; hook 3 logs channel 0's jitter figures.
    b.sb.run([VOXPROBE, "mtq", "5", str(99 | 7 << 16), str(0xDE0D), "3", "0", "0"], check=True)
    wait_until(lambda: len(rx.findall(b.sb.log())) > seen, 10, "the jitter log")
    log = b.sb.log()
    depth = int(rx.findall(log)[-1])
    targets = target_rx.findall(log)
    return depth / 8, (int(targets[-1]) / 8 if targets else float("nan"))


def settled_ear_figure(b, rounds=4):
    """An RTP packet's arrival to its sound on the earpiece tap, late in one long steady stream:
    the jitter FIFO's filters have settled and the FIFO holds its minimum lead."""
    settle_s = SETTLE_SECONDS
    heading(f"voice path at the jitter FIFO's minimum depth: a steady G.711 stream, loud packets "
            f"after {settle_s} s")
    min_ms = constant("media/voxhub/rtp/rtp_rx.cpp", "minLead") / 8
    print(f"  the FIFO's minimum lead (minLead) {min_ms:.1f} ms")
    ref_no = 0x702
    port = open_call(b, ref_no)
    # The media server's debug lines carry the jitter log.
    b.sb.run(["/usr/local/bin/relaydprobe", "trace", AUDIO_SLOT, "7"], check=True)
    loud = [int(settle_s * 50) + 100 * k for k in range(rounds)]
    count = loud[-1] + 50
    (b.folder / "peer.py").write_text(PEER_SCRIPT)
    pcap = b.folder / "settled.pcap"
    cap = b.net.capture(pcap, f"udp and dst host {HANDSET} and dst port {port}")
    records = []
    try:
        start = time.time()
        peer = b.net.run_peer(["/usr/bin/python3", str(b.folder / "peer.py"), HANDSET, str(port),
                               str(count), ",".join(map(str, loud)), "5000"])
        for k, index in enumerate(loud):
            due = start + index * PACKET_MS / 1000
            # The lowest of a few readings: the wait a packet arriving then has before its read.
            # The depth is a saw of three 10 ms steps a packet time long; the readings are printed.
            time.sleep(max(0.0, due - 1.0 - time.time()))
            readings = [fifo_depth(b) for _ in range(3)]
            depth = (min(d for d, _ in readings), readings[-1][1], sorted({d for d, _ in readings}))
            time.sleep(max(0.0, due - 0.6 - time.time()))
            wav, before, after = start_recording(b, "earpiece", 1400, f"settled{k}.wav")
            records.append((wav, before, after, depth))
        held = egress_ring_held(b, 0.8)
        peer.wait(timeout=60)
        for wav, *_ in records:
            recording_done(wav)
        time.sleep(0.2)
    finally:
        cap.terminate()
        cap.wait(timeout=10)
        b.sb.run(["/usr/local/bin/relaydprobe", "trace", AUDIO_SLOT, "6"])
        close_call(b, ref_no)
    arrivals = loud_arrivals(pcap)
    delays, beyond, depths, targets = [], [], [], []
    for k, (wav, before, after, (depth, target, seen)) in enumerate(records):
        arrived = next((t for t in arrivals if t > after), None)
        first, rate = (None, 0)
        if arrived is not None:
            with wave.open(str(wav), "rb") as w:
                rate = w.getframerate()
            skip = max(0, int((arrived - after) * rate))
            first = next_loud(wav, skip, 4000)
        if arrived is None or first is None:
            print(f"    round {k + 1}: click not found (packet {arrived}, sound {first})")
            continue
        delay = (after + first / rate - arrived) * 1000
        delays.append(delay)
        beyond.append(delay - depth)
        depths.append(depth)
        targets.append(target)
        print(f"    round {k + 1}: {delay:.1f} ms, the FIFO {depth:.1f} ms deep (delay target "
              f"{target:.1f} ms) just before (readings {'/'.join('%.0f' % d for d in seen)}); record "
              f"command took {(after - before) * 1000:.1f} ms")
    if not delays:
        return
    mid = sorted(range(len(delays)), key=lambda i: delays[i])[len(delays) // 2]
    # Below the minimum lead the FIFO keeps the minimum: the delay target no longer counts.
    line("arrival to sound, FIFO settled (median)", delays[mid], "ms", "the FIFO's depth then",
         depths[mid], note="FIFO at its minimum" if targets[mid] <= min_ms else
         "FIFO above its minimum (delay target %.1f ms)" % targets[mid])
    line("the same less the FIFO's depth", beyond[mid], "ms", "one packet time", PACKET_MS,
         note="target <= %.0f ms beyond the FIFO: %s" % (
             1.5 * PACKET_MS, "met" if beyond[mid] <= 1.5 * PACKET_MS else "MISSED"))
    stages_beyond_fifo(held, beyond[mid])


def egress_ring_held(b, seconds):
    """Frames the DSP driver's egress ring holds for the call's decoder, read by dspprobe as
    often as it answers for a while: {DSP channel: [readings]} of the channels that held any."""
    p = b.sb.spawn(["/usr/local/bin/dspprobe"], stdin=subprocess.PIPE)
    seen = {ch: [] for ch in range(3)}
    try:
        def ask(text):
            p.stdin.write(text + "\n")
            p.stdin.flush()
            return p.stdout.readline().split()
        if ask("open") != ["open", "0"]:
            return {}
        end = time.time() + seconds
        while time.time() < end:
            for ch in seen:
                answer = ask(f"status {ch}")
                if len(answer) == 2 and answer[1].lstrip("-").isdigit() and int(answer[1]) >= 0:
                    seen[ch].append(int(answer[1]))
        p.stdin.write("quit\n")
        p.stdin.close()
    except (OSError, ValueError):
        pass
    finally:
        if p.poll() is None:
            p.kill()
        p.wait(timeout=10)
    return {ch: v for ch, v in seen.items() if any(v)}


def stages_beyond_fifo(held, beyond):
    """Where the time beyond the FIFO goes, from the code's constants and the ring's readings."""
    tick = constant("sim/board/dspfw_codec.h", "kDspFwBlock") * 1000 / 16000
    target = constant("media/voxhub/dspmsg/dsp_pump.cpp", "target")
    ring = constant("kernel/include/dspchan.h", "kDspEgressRingFrames")
    print(f"    stages after the FIFO (one DSP tick {tick:.0f} ms; the pump keeps {target} frames "
          f"queued in the driver's egress ring of {ring}):")
    for ch, v in sorted(held.items()):
        print(f"      egress ring, DSP channel {ch}: {min(v)}-{max(v)} frames held, mean "
              f"{sum(v) / len(v):.2f} over {len(v)} readings")
    # A frame the pump writes after tick N's interrupt waits behind the ring's other frames,
    # one leaves per interrupt into the DSP's egress buffer, which the next tick decodes.
    queued = target * tick
    print(f"      the pump's wait for its tick (FIFO read once a tick)  0-{tick:.0f} ms, mean {tick / 2:.1f}")
    print(f"      in the driver's egress ring, one frame leaves a tick  {queued:.1f} ms")
    print(f"      the DSP's egress buffer to the tick that decodes it   {tick:.1f} ms")
    print("      the tap: a decoded block is recorded in that tick     0 ms")
    model = tick / 2 + queued + tick
    print(f"      sum {model:.1f} ms; measured {beyond:.1f} ms beyond the FIFO; rest {beyond - model:.1f} ms "
          f"(the record command's return as the recording's start, the depth readings' phase)")


def next_loud(wav, skip, threshold):
    """The index of the first sample from skip on louder than threshold (None: none)."""
    with wave.open(str(wav), "rb") as w:
        data = w.readframes(w.getnframes())
    for i in range(2 * skip, len(data) - 1, 2):
        if abs(int.from_bytes(data[i:i + 2], "little", signed=True)) > threshold:
            return i // 2
    return None


def _alive(pid):
    return Path(f"/proc/{pid}").exists()


def mounts_below(folder):
    """Mount points at or below folder in this mount namespace (binds of the same file system too)."""
    top = os.path.realpath(folder)
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape")
            if point == top or point.startswith(top + "/"):
                found.append(point)
    return found


def remove_run_folder(folder):
    """Removes the run's temporary folder. With a mount left below it (a sandbox that did not come
    down) nothing is removed: emptying it could reach whatever that mount shows."""
    left = mounts_below(folder)
    if left:
        print(f"handset bench: {folder} kept, mounts below it: {left[:3]}")
        return
    shutil.rmtree(folder, ignore_errors=True)
    if folder.exists():
        print(f"handset bench: {folder} not removed whole")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--keep", help="folder for the run's files (kept); a temporary one otherwise")
    ap.add_argument("--perf", action="store_true",
                    help="profile the call set-up's programs with perf during the ring-ins")
    args = ap.parse_args()
    folder = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="handset-bench-"))
    folder.mkdir(parents=True, exist_ok=True)
    print(f"handset bench: build {build_dir()}, files in {folder}")
    # A time limit's SIGTERM still takes the sandbox and the test network down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
    b = Bench(folder)
    try:
        b.configure()
        boot_figure(b)
        daemons = memory_figure(b, "idle")
        # What the daemons take with no call: the base the calls' figures stand on.
        heading(f"CPU, idle (registered, no call), {CALL_SECONDS} s")
        _, idle = call_cpu(b, daemons, "idle")
        print(f"  handset daemons' CPU per s, idle              {idle:10.3f} ms")
        call_setup_figure(b, profile=args.perf)
        call_figures(b, daemons)
        try:
            settled_ear_figure(b)
        except (OSError, RuntimeError, subprocess.SubprocessError, TimeoutError, SandboxError) as e:
            print(f"    (earpiece path at the FIFO's minimum not measured: {e})")
    finally:
        b.close()
        if not args.keep:
            remove_run_folder(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
