"""radiofab in a device sandbox: profile 1 set to the factory's network, open
or with a pass phrase and the manufacturing credentials of the product
settings, which it never prints; the usage."""

import struct

import pytest

from console_fixture import MFG_ITEMS, fixture_image, mfg_record, prepare

USAGE = "Usage: radiofab ssid <wpa-psk phrase>\n"


@pytest.fixture
def handset(make_sandbox):
    return prepare(make_sandbox, image_bytes=fixture_image(), mfg=mfg_record(MFG_ITEMS))


def profile(sb, index=0):
    raw = bytes.fromhex(sb.run(["/usr/local/bin/cfgclient", "dump", "wlan", str(index)],
                               check=True).stdout.strip())
    text = lambda off, n: raw[off:off + n].split(b"\0")[0].decode()
    return {"enabled": raw[4], "ssid": text(5, 33), "auth": struct.unpack_from("<I", raw, 84)[0],
            "user": text(88, 64), "password": text(152, 64), "psk": text(216, 65)}


def product_setting(sb, name):
    for line in (sb.state / "etc" / "product.conf").read_text().splitlines():
        if line.startswith(name + "="):
            return line.split("=", 1)[1]
    raise AssertionError(f"no product setting {name}")


def test_a_name_alone_leaves_profile_one_open_and_enabled(handset):
    """With an SSID alone the profile is enabled, open, with that SSID; the others stay."""
    other = profile(handset, 1)
    r = handset.run(["/bin/radiofab", "fab-line-3"])
    assert (r.returncode, r.stdout) == (0, "")
    p = profile(handset)
    assert (p["enabled"], p["ssid"], p["auth"]) == (1, "fab-line-3", 0)
    assert profile(handset, 1) == other


def test_a_pass_phrase_sets_auto_akm_with_the_product_credentials(handset):
    """With a pass phrase the profile holds Auto(AKM), the product setting's credentials and
    the phrase; a name past 32 characters is cut, and no credential is printed."""
    user = product_setting(handset, "radiofab.mfg.username")
    password = product_setting(handset, "radiofab.mfg.password")
    r = handset.run(["/bin/radiofab", "F" * 40, "factory-Phrase-77"])
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    p = profile(handset)
    assert p == {"enabled": 1, "ssid": "F" * 32, "auth": 5, "user": user, "password": password,
                 "psk": "factory-Phrase-77"}
    log = "\n".join(str(e) for e in handset.log())
    assert password not in log and "factory-Phrase-77" not in log


def test_without_the_product_credentials_nothing_is_written(handset):
    """A product file without the credentials refuses the pass phrase form and keeps the profile."""
    before = profile(handset)
    conf = handset.state / "etc" / "product.conf"
    conf.write_text("".join(l + "\n" for l in conf.read_text().splitlines()
                            if not l.startswith("radiofab.")))
    r = handset.run(["/bin/radiofab", "fab", "factory-Phrase-77"])
    assert (r.returncode, r.stdout) == (1, "Unable to read the manufacturing credentials\n")
    assert profile(handset) == before


@pytest.mark.parametrize("args", [[], ["a", "b", "c"]])
def test_no_argument_or_three_give_the_usage_and_status_one(handset, args):
    """The usage text and status 1, nothing written."""
    before = profile(handset)
    r = handset.run(["/bin/radiofab", *args])
    assert (r.returncode, r.stdout) == (1, USAGE)
    assert profile(handset) == before
