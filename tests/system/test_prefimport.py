"""prefimport in a device sandbox: a good package changes the settings and
posts status message 6108, a damaged one posts 6107, the package is deleted
either way, and an unreadable path exits with -1."""

import re

from console_fixture import prepare
from console_pty import converse

WAVELINK_ALT = slice(72, 136)


def dump(sb, block):
    return bytes.fromhex(sb.run(["/usr/local/bin/cfgclient", "dump", block],
                                check=True).stdout.strip())


def gui_log(sb):
    return sb.run(["cat", "/var/tmp/gui.log"]).stdout


def exists(sb, path):
    return sb.run(["test", "-e", path]).returncode == 0


def package_from(make_sandbox):
    """An XML package of a handset whose alternate Wavelink server was set."""
    a = prepare(make_sandbox, name="source")
    rc, c = converse(a, ["/bin/prefput", "-wavelink"], ["1", "", "", "1", "alt.example"] + [""] * 9)
    assert rc == 0, c.shown
    assert a.run(["/usr/local/bin/cfgclient", "xml-export", "/var/tmp/pkg.xml"]).stdout == "6 0\n"
    return a.run(["base64", "/var/tmp/pkg.xml"], check=True).stdout


def put(sb, path, b64):
    sb.run(["/bin/sh", "-c", f"base64 -d > {path}"], input=b64, check=True)


def test_a_good_package_changes_the_settings_posts_6108_and_is_deleted(make_sandbox):
    """The import changes the settings, the status-message log gets 6108, the file is gone."""
    pkg = package_from(make_sandbox)
    b = prepare(make_sandbox, name="b")
    put(b, "/var/tmp/pkg.xml", pkg)
    r = b.run(["/bin/sh", "-c", "cd /var/tmp && exec /bin/prefimport pkg.xml"])
    assert r.returncode == 0, r.stdout + r.stderr
    assert dump(b, "wavelink")[WAVELINK_ALT].startswith(b"alt.example\0")
    b.wait_log(r"prefimport\[\d+\]: importXMLPhoneConfig /var/tmp/pkg.xml done")
    assert re.search(r"text=phrase=6108&text=Configuration package updated successfully",
                     gui_log(b)), gui_log(b)
    assert not exists(b, "/var/tmp/pkg.xml")
    b.wait_log(r"Deleting config package file /var/tmp/pkg.xml from system")


def test_a_damaged_package_posts_6107_changes_nothing_and_is_deleted(make_sandbox):
    """A package that does not open is refused: 6107, no change, the file is gone."""
    pkg = package_from(make_sandbox)
    b = prepare(make_sandbox, name="b")
    raw = bytearray(__import__("base64").b64decode(pkg))
    raw[len(raw) // 2] ^= 0xFF
    put(b, "/var/tmp/bad.xml", __import__("base64").b64encode(bytes(raw)).decode())
    before = dump(b, "wavelink")
    r = b.run(["/bin/prefimport", "/var/tmp/bad.xml"])
    assert r.returncode == 0
    assert dump(b, "wavelink") == before
    assert "text=phrase=6107&text=Configuration package update failed" in gui_log(b)
    assert "6108" not in gui_log(b)
    assert not exists(b, "/var/tmp/bad.xml")
    b.wait_log(r"prefimport\[\d+\]: importXMLPhoneConfig failed")


def test_an_unreadable_path_exits_with_minus_one(make_sandbox):
    """A file that cannot be read is logged and the tool exits with -1, posting nothing."""
    sb = prepare(make_sandbox)
    r = sb.run(["/bin/prefimport", "/var/tmp/none.xml"])
    assert r.returncode == 255
    sb.wait_log(r"prefimport\[\d+\]: File:/var/tmp/none.xml is not accessible")
    assert "phrase=610" not in gui_log(sb)
