"""initevent in a device sandbox: each command reaches the sandbox's init as
the request it stands for, with or without SIGUSR1."""

import pytest

INITEVENT = "/bin/initevent"

# command, action, journal name, mtype, data fields in the request entry
QUIET_COMMANDS = [
    ("chargingstart", "0x800", "charging-update", 255, {"flag": "1"}),
    ("ChargingStop", "0x800", "charging-update", 255, {"flag": "0"}),
    ("POWERON", "0x8", "poweron", 255, {}),
    ("networkup", "0x10", "networkup", 255, {"ifname": "tiwlan0"}),
    ("NetworkDown", "0x80", "networkdown", 254, {"ifname": "tiwlan0"}),
]


def last_entry(sb):
    entries = sb.journal()
    return entries[-1] if entries else None


def request_after(sb, mark, action, timeout=10):
    return sb.wait_journal("request", after=mark, action=action, timeout=timeout)


def check_signal(sb, mark, req, mtype):
    """SIGUSR1 from the requester exactly when the request's mtype is 254."""
    sender = req["from"]
    if mtype == 254:
        sb.wait_journal("signal", after=mark, sig="SIGUSR1", **{"from": sender})
    else:
        assert not sb.find("signal", after=mark, sig="SIGUSR1", **{"from": sender})


def test_each_quiet_command_posts_its_request_in_any_case(sandbox):
    for arg, action, name, mtype, fields in QUIET_COMMANDS:
        for form in (arg, arg.upper(), arg.lower()):
            mark = last_entry(sandbox)
            r = sandbox.run([INITEVENT, form])
            assert r.returncode == 0, (form, r.stdout, r.stderr)
            req = request_after(sandbox, mark, action)
            assert req["mtype"] == str(mtype), form
            assert req["name"] == name
            if "cmd" in req:  # known while the sender still runs
                assert req["cmd"] == f"{INITEVENT} {form}"
            for k, v in fields.items():
                assert req[k] == v, (form, k)
            if "ifname" in fields:
                assert req["pid"] == req["from"]
            check_signal(sandbox, mark, req, mtype)
    sandbox.wait_log(r"initevent: SendPowerOnKeyEventToInit\.\.\.\.\.")


@pytest.mark.parametrize("form,action,reason", [
    ("restart", "0x20", "shutdown"),
    ("RESET", "0x200", "reset"),
    ("Shutdown", "0x20", "shutdown"),
])
def test_restart_reset_and_shutdown_boot_the_handset_again(sandbox, form, action, reason):
    before = sandbox.boot
    mark = last_entry(sandbox)
    r = sandbox.run([INITEVENT, form])
    # init may stop the handset, initevent with it, before initevent has exited.
    assert r.returncode in (0, 128 + 15), (r.returncode, r.stdout, r.stderr)
    req = request_after(sandbox, mark, action)
    assert req["mtype"] == "254" and req["length"] == "4"
    assert req["pid"] == req["from"]
    # No check of the SIGUSR1 here: init may take the request on its own poll
    # and stop before the signal is journalled (networkdown shows the signal).
    sandbox.wait_up(after_boot=before)
    boot = sandbox.wait_journal("boot", after=mark)
    assert boot["reason"] == reason


def test_only_shutdown_writes_the_boot_loader_action(make_sandbox):
    sb = make_sandbox(["wait /sbin/board --sram /sim/sram bootcookie"])

    def bl_action():
        r = sb.run(["/usr/local/bin/boardctl", "cookie"], check=True)
        return dict(line.split() for line in r.stdout.splitlines())["bl_action"]

    assert bl_action() == "0x00000000"
    for form, want in (("restart", "0x00000000"), ("shutdown", "0x00000002")):
        before = sb.boot
        mark = last_entry(sb)
        sb.run([INITEVENT, form])
        request_after(sb, mark, "0x20")
        sb.wait_up(after_boot=before)
        assert bl_action() == want, form


def test_powerdown_stops_the_handset(sandbox):
    mark = last_entry(sandbox)
    r = sandbox.run([INITEVENT, "PowerDown"])
    assert r.returncode in (0, 128 + 15), (r.returncode, r.stdout, r.stderr)
    req = request_after(sandbox, mark, "0x100")
    assert req["mtype"] == "254" and req["length"] == "0"
    sandbox.wait_journal("halt", after=mark, reason="powerdown")
    sandbox.wait_exit()


def test_upgrading_waits_for_inits_answer(sandbox):
    mark = last_entry(sandbox)
    p = sandbox.spawn([INITEVENT, "UPGRADING"])
    out, err = p.communicate(timeout=20)
    assert p.returncode == 0, err
    assert out == "Received sigcont.....\nReady for upgrade........\n"
    req = request_after(sandbox, mark, "0x400")
    assert req["mtype"] == "254"
    sandbox.wait_journal("answer", after=mark, to=req["pid"], result="ok")


@pytest.mark.parametrize("args,status,text", [
    ([], 255, "usage:/bin/initevent -[chargingstart| chargingstop | poweron | powerdown | "
              "networkup | networkdown | restart | reset | shutdown | upgrading]\n"),
    (["reset", "now"], 255, None),
    (["reboot"], 254, " invalid init cmd reboot\n"),
    (["-reset"], 254, " invalid init cmd -reset\n"),
])
def test_bad_arguments_give_their_status_and_post_nothing(sandbox, args, status, text):
    mark = last_entry(sandbox)
    r = sandbox.run([INITEVENT] + args)
    assert r.returncode == status
    if text is not None:
        assert r.stdout == text
    # A request of our own afterwards: once it is journalled, nothing came before it.
    sandbox.run([INITEVENT, "poweron"], check=True)
    request_after(sandbox, mark, "0x8")
    assert [e["action"] for e in sandbox.find("request", after=mark)] == ["0x8"]
