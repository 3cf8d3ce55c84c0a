"""The Java services through provfetch in a handset sandbox, with the application manager's
model (midletctl): each run serves a device file with its services list, the list of the run
before is the one kept, and the registry is read back with `midletctl list`; the GUI stand-in
sees prompts 8004 and 7986."""

import re

from test_provfetch import mac, verbose
from tftp_site import Site

MIDLETCTL = "/bin/midletctl"
# No board: the gratuitous-ARP step finds no node.
START = ["wait /sbin/relayd", "wait /sbin/vaultd", "wait /sbin/gui -r"]


def services(*entries):
    """A device file whose services are (name, version) pairs, all Java (category 1)."""
    items = "".join(
        f"<phoneService><type>1</type><category>1</category><displayName>{n}</displayName>"
        f"<name>{n}</name><url>http://apps.example/{n}.jad</url><vendor>Acme</vendor>"
        f"<version>{v}</version></phoneService>" for n, v in entries)
    return (f"<device><userLocale><name>French_France</name></userLocale><networkLocaleInfo>"
            f"<name>France</name></networkLocaleInfo><phoneServices><provisioning>1"
            f"</provisioning>{items}</phoneServices></device>").encode()


def registry(sb):
    """{name: (id, version)} as midletctl lists it."""
    out = sb.run([MIDLETCTL, "list"], check=True).stdout
    suites = {}
    for line in out.splitlines():
        sid, url, vendor, version, name = line.split("\t")
        suites[name] = (sid, version)
    return suites


def prompts(sb):
    return re.findall(r"phrase=(\d+)", "\n".join(
        l for l in sb.run(["cat", "/var/tmp/gui.log"]).stdout.splitlines() if "kind=" in l
        and "&wait=" in l))


def test_suites_are_installed_kept_updated_and_removed_as_the_list_says(
        make_sandbox, make_net, tmp_path):
    """Without the application manager an install fails and is logged. With it: new suites are
    installed with prompt 8004; an unchanged suite keeps its id and is not installed again; a
    changed version is installed again from the old id, which is not uninstalled; a suite gone
    from the list is uninstalled by its id; a suite without a version is installed again with
    its old id; an installer that hangs is killed at the 2-s limit and the next suite is
    installed; a failing one is logged and the rest carried on; prompt 7986 ends each run. Without
    the board the gratuitous-ARP step logs its missing node and nothing else."""
    s = Site(make_sandbox, make_net, tmp_path, "10.175.0", extra=START)
    sb = s.sb
    qdn = f"QDN{mac(sb)}.cnf.xml"
    root = s.root(files={qdn: services(("mail", "1.0"))})
    s.in_tftpd(root)

    def run(*entries):
        (root / qdn).write_bytes(services(*entries))
        sb.run(["rm", "-f", "/var/tmp/gui.log"])
        verbose(sb)
        sb.run(["/bin/provfetch", "-l", "2"], timeout=120, check=True)

    run(("mail", "1.0"))
    # Without the board the gratuitous-ARP step logs the missing node and does nothing else.
    log = sb.log()
    assert "Varlo GARP is not compiled into kernel" in log
    assert "Enabling GARP" not in log and "Disabling GARP" not in log and "reason=" not in log
    assert registry(sb) == {}
    sb.wait_log(r"midlet: no Java application manager on this board")
    sb.wait_log(r"PROVFETCH\[\d+\]: Installing Java Midlet mail failed \(status 1\)")

    sb.run([MIDLETCTL, "next", "ok"], check=True)
    run(("mail", "1.0"), ("news", "1.0"), ("maps", ""))
    first = registry(sb)
    assert set(first) == {"mail", "news", "maps"}, first
    assert prompts(sb) == ["460"] + ["8004"] * 3 + ["7986"], prompts(sb)

    run(("mail", "1.0"), ("news", "2.0"), ("maps", ""), ("clock", "1"))
    second = registry(sb)
    assert second["mail"] == first["mail"]                      # kept, not installed again
    assert second["news"] == (first["news"][0], "2.0")          # updated from its old id
    assert second["maps"] == first["maps"]                      # no version: installed again
    assert "clock" in second
    assert prompts(sb) == ["460"] + ["8004"] * 3 + ["7986"], prompts(sb)
    sb.wait_log(r"PROVFETCH\[\d+\]: Java Service mail \( url=http://apps.example/mail.jad \) is "
                r"already installed")

    run(("mail", "1.0"), ("news", "2.0"), ("clock", "1"))
    third = registry(sb)
    assert set(third) == {"mail", "news", "clock"}, third
    sb.wait_log(r"PROVFETCH\[\d+\]: Uninstalling  Midle suitet maps, suite ID=%s" % first["maps"][0])

    # A hanging installer, then a failing one, then the rest installed.
    sb.run([MIDLETCTL, "next", "hang", "30", "fail", "ok"], check=True)
    run(("mail", "1.0"), ("news", "2.0"), ("clock", "1"), ("a", "1"), ("b", "1"), ("c", "1"))
    fourth = registry(sb)
    assert "a" not in fourth and "b" not in fourth and "c" in fourth, fourth
    sb.wait_log(r"PROVFETCH\[\d+\]: Downloading MIDlet time limit exceeded, Forcibly Killing")
    sb.wait_log(r"PROVFETCH\[\d+\]: Installing Java Midlet b failed \(status 1\)")
    assert prompts(sb)[-1] == "7986"
