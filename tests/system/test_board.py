"""The board in a device sandbox: its readiness, the boot-loader cookie that
initevent sets before a shutdown, and the NOR flash behind the partitions."""

BOARD = "wait /sbin/board --sram /sim/sram bootcookie"


def cookie(sb):
    r = sb.run(["/usr/local/bin/boardctl", "cookie"], check=True)
    return dict(line.split() for line in r.stdout.splitlines())


def test_board_is_ready_first_and_installs_the_cookie_node(make_sandbox):
    sb = make_sandbox([BOARD, "wait /usr/local/bin/testd"])
    start = sb.wait_journal("start", prog="/sbin/board")
    sb.wait_journal("ready", prog="/sbin/board", pid=start["pid"])
    r = sb.run(["/usr/local/bin/devioprobe", "read", "/proc/velk_cookie"], check=True)
    assert r.stdout.splitlines()[0] == "magic@0xD0001FF8            : 0xDEADBEEF"
    assert "<6>velk_cookie installed" in sb.run(["/usr/local/bin/boardctl", "log"], check=True).stdout


def test_initevent_shutdown_leaves_action_2_in_the_cookie_across_the_restart(make_sandbox):
    sb = make_sandbox([BOARD])
    assert cookie(sb)["bl_action"] == "0x00000000"
    boot = sb.boot
    sb.run(["/bin/initevent", "shutdown"])
    sb.wait_journal("request", action="0x20")
    sb.wait_up(after_boot=boot)
    assert sb.boot == boot + 1
    assert cookie(sb)["bl_action"] == "0x00000002"
    r = sb.run(["/usr/local/bin/devioprobe", "read", "/proc/velk_cookie"], check=True)
    assert "bl_action@0xD0001FFC        : 0x00000002" in r.stdout


def test_set_cookie_load_is_refused_when_the_magic_is_gone(make_sandbox):
    sb = make_sandbox([BOARD])
    sb.run(["/usr/local/bin/boardctl", "cookie-magic", "clear"], check=True)
    # A loaded module is not loaded again: take the node's module out first.
    assert sb.run(["/usr/local/bin/boardctl", "unload", "bootcookie"], check=True).stdout.strip() == "0"
    r = sb.run(["/usr/local/bin/boardctl", "load", "bootcookie", "set_cookie=1", "bl_action=2"], check=True)
    assert r.stdout.strip() == "-1"
    assert "Cookie is not initialized !!!" in sb.run(["/usr/local/bin/boardctl", "log"], check=True).stdout
    assert cookie(sb)["bl_action"] == "0x00000000"


def test_flash_erases_writes_only_clear_bits_and_survive_a_restart(make_sandbox):
    sb = make_sandbox([BOARD])
    probe = "/usr/local/bin/devioprobe"
    assert sb.run([probe, "mtd-info", "6"], check=True).stdout.split() == \
        ["size", str(1024 * 1024), "erasesize", str(64 * 1024)]
    sb.run([probe, "mtd-erase", "6", "0", "0x10000"], check=True)
    sb.run([probe, "mtd-write", "6", "16", "0ff055aa"], check=True)
    sb.run([probe, "mtd-write", "6", "16", "fffff00f"], check=True)  # no erase between
    read = [probe, "mtd-read", "6", "14", "8"]
    assert sb.run(read, check=True).stdout.strip() == "ffff0ff0500affff"
    size = (sb.state / "mtd" / "6").stat().st_size
    boot = sb.boot
    sb.restart()
    assert sb.boot == boot + 1
    assert sb.run(read, check=True).stdout.strip() == "ffff0ff0500affff"
    assert (sb.state / "mtd" / "6").stat().st_size == size
