"""The random generator's continuous test and the product settings, in a device sandbox."""


def test_equal_generator_outputs_are_recorded_and_restart_the_handset(sandbox):
    before = sandbox.boot
    probe = sandbox.spawn(["/usr/local/bin/rngprobe", "--repeat"])
    pid = str(probe.inner_pid())
    req = sandbox.wait_journal("request", name="shutdown", pid=pid)
    sig = sandbox.wait_journal("signal", sig="SIGUSR1", **{"from": pid})
    assert sig.boot == req.boot == before
    sandbox.wait_up(after_boot=before)
    # The record survives the restart in /etc/preserve and carries no output.
    record = (sandbox.state / "etc" / "preserve" / "rng_errors").read_text()
    lines = record.splitlines()
    assert len(lines) == 2, record
    assert lines[0].endswith(":0000 ZR-DruxG user.err RSA: Continuous RNG Test Failed")
    assert lines[1] == "Length=20"
    assert "5A5A" not in record.upper() and "ZZZZ" not in record


def test_a_working_generator_asks_for_nothing(sandbox):
    r = sandbox.run(["/usr/local/bin/rngprobe"], check=True)
    assert "two draws done" in r.stdout
    assert not sandbox.find("request", name="shutdown")
    assert not (sandbox.state / "etc" / "preserve" / "rng_errors").exists()


def test_the_product_settings_are_in_the_handsets_etc_for_root_only(sandbox):
    r = sandbox.run("stat -c '%a %u' /etc/product.conf && grep -c '^encfile.syskey.piece' "
                    "/etc/product.conf", check=True)
    mode_owner, pieces = r.stdout.split("\n")[:2]
    assert mode_owner == "600 0"
    assert pieces == "3"
