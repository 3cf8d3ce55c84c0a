"""prefdump in a device sandbox: every printout of a handset booted from a
configuration image and a manufacturing record the test wrote by hand, line
for line against a golden output written from that fixture; the fixed order,
the usage and the switches that print nothing."""

from pathlib import Path

import pytest

from console_fixture import MFG_ITEMS, SECRETS, fixture_image, mfg_record, prepare

GOLDEN = Path(__file__).parent / "golden" / "prefdump-all.txt"
USAGE = ("Usage: prefdump -all -wlan -netprofile -sccp -misc -mode -syslog -ui -url -network "
         "-mfg -security -status -usb -gmode -gwlan -wavelink -services")


@pytest.fixture
def handset(make_sandbox):
    return prepare(make_sandbox, image_bytes=fixture_image(), mfg=mfg_record(MFG_ITEMS))


def prefdump(sb, *args):
    return sb.run(["/bin/prefdump", *args])


def test_all_prints_the_fixture_line_for_line_and_no_secret(handset):
    """-all on the hand-written record prints the golden output, and none of
    the fixture's passwords, pre-shared key or WEP keys appears anywhere."""
    r = prefdump(handset, "-all")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == GOLDEN.read_text().splitlines()
    for section in ("-wlan", "-misc", "-all"):
        out = prefdump(handset, section)
        for secret in SECRETS:
            assert secret not in out.stdout + out.stderr
    # The settings themselves still hold them (the printer hides, not loses).
    raw = handset.run(["/usr/local/bin/cfgclient", "dump", "misc"], check=True).stdout
    assert "Fixture-Admin-7".encode().hex() in raw


def test_the_printouts_keep_their_order_whatever_the_switches(handset):
    """Switches given in any order print in the fixed order; repeating one prints it once."""
    r = prefdump(handset, "-services", "-misc", "-mfg", "-misc")
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    heads = [l for l in lines if l in ("Misc Settings:", "MFG Info:", "Services Settings: ")]
    assert heads == ["Misc Settings:", "MFG Info:", "Services Settings: "]
    assert "  lcmtype: undefined" in lines
    assert "  hwmaj: 2(0x00000002)" in lines
    assert "  adminPassword: ******" in lines


@pytest.mark.parametrize("args", [["-mode"], ["-gwlan"], ["-mode", "-gwlan"]])
def test_mode_and_gwlan_print_nothing(handset, args):
    """-mode and -gwlan are accepted and print nothing."""
    r = prefdump(handset, *args)
    assert (r.returncode, r.stdout) == (0, "")


@pytest.mark.parametrize("args", [[], ["-bogus"], ["-misc", "misc"], ["-MISC"]])
def test_an_unknown_switch_or_none_prints_the_usage_and_fails(handset, args):
    """No switch, or one that is not matched exactly, prints the usage and exits 1."""
    r = prefdump(handset, *args)
    assert (r.returncode, r.stdout) == (1, USAGE + "\n")
