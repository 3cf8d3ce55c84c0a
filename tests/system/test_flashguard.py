"""flashguard and flashunguard in a device sandbox: the board's "/proc/velk_mtd"
locks and unlocks a whole partition against devio writes."""

PROBE = "/usr/local/bin/devioprobe"


def write_ok(sb):
    return sb.run([PROBE, "mtd-write", "6", "32", "00"]).returncode == 0


def test_the_two_names_lock_and_unlock_and_any_other_refuses(make_sandbox):
    sb = make_sandbox(["wait /sbin/board"])
    sb.run([PROBE, "mtd-erase", "6", "0", "0x10000"], check=True)
    assert write_ok(sb)

    assert sb.run(["/bin/flashguard", "6"]).returncode == 0
    assert not write_ok(sb)

    # A third name and a missing argument act on nothing: the lock stays.
    sb.run(["cp", "/bin/flashguard", "/tmp/guardx"], check=True)
    r = sb.run(["/tmp/guardx", "6"])
    assert (r.returncode, r.stderr) == (255, "unknown prog name guardx\n")
    r = sb.run(["/bin/flashunguard"])
    assert (r.returncode, r.stderr) == (255, "usage: flashunguard <mtd_num>\n")
    assert sb.run(["/bin/flashunguard", "x6"]).returncode == 255
    assert not write_ok(sb)

    assert sb.run(["/bin/flashunguard", "6"]).returncode == 0
    assert write_ok(sb)
    # A partition the board does not have.
    assert sb.run(["/bin/flashguard", "42"]).returncode == 255
