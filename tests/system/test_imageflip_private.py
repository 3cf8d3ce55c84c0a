"""The private-file walk of /sbin/imageflip in a device sandbox: after an update
with "gc" a private file under /etc goes and one the keep file names stays; a
factory reset deletes the handset's private files and nothing of the host's:
a canary in a host folder the sandbox shows, the host's /etc as the sandbox
shows it and a source file are byte-equal afterwards, the sandbox boots again,
and a write to a host folder fails with EROFS inside."""

import hashlib

from test_imageflip_update import ROOT, build_load, handset, imageflip
from test_sandbox_isolation import host_place  # noqa: F401

# Digests of the files under /etc that are not the handset's (not in its
# layer): the host's and the stage's, as the sandbox shows them.
DIGEST_ETC = r"""
import hashlib, os, sys
out = []
for top, dirs, files in os.walk('/etc'):
    dirs.sort()
    for n in sorted(files):
        p = os.path.join(top, n)
        if os.path.lexists('/.handset-layers' + p) or os.path.islink(p) or not os.path.isfile(p):
            continue
        try:
            with open(p, 'rb') as f:
                out.append(p + ' ' + hashlib.sha256(f.read()).hexdigest())
        except OSError as e:
            out.append(p + ' ' + e.strerror)
print('\n'.join(out))
"""


def sha(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def install(site, tmp_path, *extra):
    root = site.root()
    build_load(root, tmp_path)
    site.in_tftpd(root)
    rc, out = imageflip(site.sb, "-t", site.server, "-l", "lt-2", "--nogui", *extra)
    assert rc == 0, out
    assert "Load LT-2.LOADS was updated successfully.\n" in out
    # The restart that ends the update: the handset boots again.
    sb = site.sb
    flip = sb.wait_journal("request", name="upgrading", cmd=lambda c: c.startswith("/sbin/imageflip"))
    sb.wait_journal("request", name="shutdown", pid=flip["pid"])
    sb.wait_journal("boot", boot="2", reason="shutdown", timeout=60)
    sb.wait_up(after_boot=1, timeout=60)
    return out


def test_gc_after_an_update_removes_a_private_file_and_keeps_a_named_one(
        make_sandbox, make_net, tmp_path):
    site = handset(make_sandbox, make_net, tmp_path)
    sb = site.sb
    sb.run("echo p > /etc/private.cfg && mkdir -p /etc/junk && echo j > '/etc/junk/a b' && "
           "echo k > /etc/srststate.dat && echo u > /flash0/user.cfg", check=True)
    out = install(site, tmp_path, "--gc")
    assert "removing /etc/private.cfg\n" in out, out
    assert "removing /etc/junk/a b\n" in out, out
    assert "keep /etc/srststate.dat(matches /etc/srststate.dat)\n" in out, out
    assert "keep /flash0/user.cfg(matches /flash0/*)\n" in out, out
    r = sb.run("ls /etc/private.cfg '/etc/junk/a b'; cat /etc/srststate.dat /flash0/user.cfg; "
               "test -d /etc/junk && echo dir; head -1 /etc/loads.hist")
    assert r.stdout == "k\nu\ndir\n[LT-2.LOADS]\n", r.stdout + r.stderr
    # The host's files below the overlay are never the handset's.
    assert "/etc/passwd" not in out and "/usr/lib" not in out

    # "priv" alone lists what it would remove and removes nothing.
    sb.run("echo q > /etc/listed.only", check=True)
    rc, out = imageflip(sb, "--priv", "--nogui")
    assert rc == 0, out
    assert "need to remove /etc/listed.only\n" in out, out
    sb.run("test -f /etc/listed.only", check=True)


def test_a_factory_reset_touches_nothing_of_the_host(make_sandbox, make_net, tmp_path, host_place):
    site = handset(make_sandbox, make_net, tmp_path)
    sb = site.sb
    canary = host_place / "canary.txt"
    canary.write_text("host canary\n")
    source = ROOT / "update" / "imageflip" / "lspriv.cpp"
    before = {"canary": sha(canary), "source": sha(source)}
    assert sb.run(["cat", str(canary)], check=True).stdout == "host canary\n"
    install(site, tmp_path)
    sb.run("echo x > /etc/mine && echo y > /flash0/settings && mkdir -p /voice/a && echo z > /voice/a/b",
           check=True)
    etc_before = sb.run(["/usr/bin/python3", "-c", DIGEST_ETC], check=True).stdout
    assert etc_before.count("\n") > 50 and "/etc/passwd " in etc_before

    rc, out = imageflip(sb, "--factory-reset", "--nogui")
    assert rc == 0, out
    assert "skip deleting /etc/loads.hist\n" in out, out
    for gone in ("/etc/mine", "/flash0/settings", "/voice/a/b"):
        assert f"deleting {gone}\n" in out, out
    r = sb.run("ls /etc/mine /flash0/settings /voice/a/b; test -d /voice/a && echo dir; "
               "cat /usr/share/loadtest/hello.txt")
    assert r.stdout == "dir\nhello 2\n", r.stdout + r.stderr
    assert str(host_place) not in out and "/work" not in out and "/opt" not in out

    assert {"canary": sha(canary), "source": sha(source)} == before
    assert sb.run(["/usr/bin/python3", "-c", DIGEST_ETC], check=True).stdout == etc_before
    r = sb.run(["touch", str(host_place / "written.txt")])
    assert r.returncode != 0 and "Read-only file system" in r.stderr, r.stderr
    assert not (host_place / "written.txt").exists()

    sb.restart(timeout=60)
    assert sb.run("head -1 /etc/loads.hist", check=True).stdout == "[LT-2.LOADS]\n"

