"""obtaincred in a device sandbox against Debian's scepserver on a test network:
the first enrolment packs the certificate area onto partition 2 and mounts it,
the handset mounts it again at boot, a later run verifies it and a clean start
packs a new one; refused command lines and a CA that is not there fail with
partition 2 untouched; the clock setting's server is one argument."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from handset import build_dir, wait_until  # noqa: E402
from test_obtaincred_chain import mfg_record  # noqa: E402
from test_obtaincred_enrol import SERIAL, start_ca  # noqa: E402
from test_vaultd_certs import PASSWD, certinfo, openssl_fields  # noqa: E402

START = ["wait /sbin/board omap_rng", "wait /sbin/airlinkd -r", "wait /sbin/prefsd -t 100",
         "wait /sbin/relayd", "wait /sbin/gui -r"]
PROG = "/bin/obtaincred"
PART2 = 1048576


def boot_on(make_sandbox, net, addr, anchor, extra=()):
    sb = make_sandbox(START + list(extra), net=net, addr=addr, start=False)
    etc = sb.state / "etc"
    (etc / "obtaincred").mkdir(parents=True, exist_ok=True)
    (etc / "product.conf").write_bytes((build_dir() / "stage" / "etc" / "product.conf").read_bytes())
    (etc / "product.conf").chmod(0o600)
    (etc / "obtaincred" / "anchor1.der").write_bytes(anchor)
    (sb.state / "mtd").mkdir(parents=True, exist_ok=True)
    (sb.state / "mtd" / "1").write_bytes(mfg_record("ZR-MoskG HS", SERIAL))
    sec = sb.state / "flash0" / "sec"
    sec.mkdir(parents=True, exist_ok=True)
    (sec / "cmdPasswd").write_text(PASSWD + "\n")
    (sec / "cmdPasswd").chmod(0o600)
    sb.start()
    return sb


def configure(sb, host, extra=""):
    (sb.state / "flash0" / "gc.cfg").write_text(
        f"ca-type verisign\nca-url http://{host}:8080/scep\n{extra}")


def obtaincred(sb, *args, log="/tmp/gc.log"):
    r = sb.run([PROG, "-f", "/flash0/gc.cfg", "-l", log, "-i", "-d", *args], timeout=180)
    return r, r.stdout + r.stderr + sb.run(["cat", log]).stdout


def gui_texts(sb):
    lines = sb.run(["cat", "/var/tmp/gui.log"]).stdout.splitlines()
    return [l.split(" text=", 1)[1] for l in lines if l.startswith("XMLMSG kind=60 text=")]


def flash1_mount(sb):
    """The file system type and super-block options of what is mounted last on /flash1."""
    found = (None, None)
    for line in sb.run(["cat", "/proc/self/mountinfo"]).stdout.splitlines():
        if line.split()[4] == "/flash1":
            last = line.split(" - ", 1)[1].split()
            found = (last[0], last[2])
    return found


def listing(path):
    return subprocess.run(["unsquashfs", "-l", str(path)], capture_output=True, text=True,
                          check=True).stdout


def test_enrols_packs_and_mounts_the_certificate_area(make_net, make_sandbox, tmp_path):
    """The first enrolment installs, verifies and packs partition 2 (its size
    kept), "/flash1" is then a read-only squashfs, the handset mounts it at boot,
    a run without -c verifies it and leaves it byte-equal, and -c packs a new
    certificate with another serial."""
    net = make_net(addr="10.91.0.1/24", dhcp=False)
    # A clean start enrols the same name again.
    depot, _, ca_der = start_ca(net, tmp_path, SERIAL, "10.91.0.1", extra=("-allowrenew", "0"))
    sb = boot_on(make_sandbox, net, "10.91.0.2/24", anchor=ca_der,
                 extra=["wait respawn /sbin/vaultd"])
    configure(sb, "10.91.0.1")
    part = sb.state / "mtd" / "2"

    r, out = obtaincred(sb, "-n", "1")
    assert r.returncode == 0, out
    assert "main: cert installation SUCCESS" in out
    assert "GC_main: verify SUCCESS" in out and "main: install verification SUCCESS" in out
    assert "  ----------- RUN STAT SUMMARY -----------\n" in out  # "\n\r" read as text
    assert "     numSuccess : 1\n" in out and "     remaining  : 0\n" in out
    texts = gui_texts(sb)
    order = ["MIC generation started", "MIC Key generation done", "contacting CA...",
             "Waiting for CA to respond", "Contacting CA....", "Acquired CA signed certificate",
             " MIC Install certificate verified", "MIC  installation done", "Success"]
    assert [t for t in texts if t in order] == order, texts
    assert part.stat().st_size == PART2
    lst = listing(part)
    for name in ("dovrCert/certOK", "dovrCert/certs/phone.crt", "dovrCert/keys/phoneKey.pvtPKCS8"):
        assert f"squashfs-root/{name}\n" in lst, lst
    fs, opts = flash1_mount(sb)
    assert fs == "squashfs" and opts.startswith("ro,"), (fs, opts)
    cert = sb.run(["openssl", "x509", "-inform", "DER", "-in", "/flash1/dovrCert/certs/phone.crt"])
    (tmp_path / "phone.pem").write_text(cert.stdout)
    v = subprocess.run(["openssl", "verify", "-CAfile", str(depot / "ca.pem"),
                        str(tmp_path / "phone.pem")], capture_output=True, text=True)
    assert v.returncode == 0, v.stdout + v.stderr + cert.stderr

    # The handset mounts the packed area at boot, and vaultd presents the MIC.
    sb.restart()
    assert flash1_mount(sb)[0] == "squashfs"
    subprocess.run(["openssl", "x509", "-in", str(tmp_path / "phone.pem"), "-outform", "DER",
                    "-out", str(tmp_path / "phone.der")], check=True)
    got, want = certinfo(sb, 0), openssl_fields(tmp_path / "phone.der")
    assert (got["hasCert"], got["isValid"]) == ("1", "1"), got
    assert got["md5 Fingerprint"] == want["md5 Fingerprint"]
    assert got["serial"] == want["serial"]
    packed = part.read_bytes()
    r, out = obtaincred(sb, log="/tmp/gc2.log")
    assert r.returncode == 0 and "GC_main: verify SUCCESS" in out, out
    assert part.read_bytes() == packed

    serial1 = sb.run(["openssl", "x509", "-inform", "DER", "-noout", "-serial", "-in",
                      "/flash1/dovrCert/certs/phone.crt"]).stdout
    r, out = obtaincred(sb, "-c", log="/tmp/gc3.log")
    assert r.returncode == 0 and "main: cert installation SUCCESS" in out, out
    assert part.read_bytes() != packed and part.stat().st_size == PART2
    assert flash1_mount(sb)[0] == "squashfs"
    serial2 = sb.run(["openssl", "x509", "-inform", "DER", "-noout", "-serial", "-in",
                      "/flash1/dovrCert/certs/phone.crt"]).stdout
    assert serial1 and serial2 and serial1 != serial2


def test_refusals_and_a_missing_ca_leave_partition_2_erased(make_net, make_sandbox, tmp_path):
    """-h, -v and -n 0 print their texts, post "failed" and exit 1; with no CA
    the run fails, leaves no tree and partition 2 erased; the NTP server
    reaches the clock tool as its one argument and no shell runs it."""
    net = make_net(addr="10.92.0.1/24", dhcp=False)
    sb = boot_on(make_sandbox, net, "10.92.0.2/24", anchor=b"\x30\x00")
    configure(sb, "10.92.0.1", "ntp-server a;touch /tmp/x\n")
    part = sb.state / "mtd" / "2"
    for args, text in ((["-h"], "Usage"), (["-v"], "Version"), (["-n", "0"], "Usage")):
        before = len(gui_texts(sb))
        r = sb.run([PROG, *args], timeout=30)
        assert r.returncode == 1, (args, r.stdout, r.stderr)
        assert text.lower() in (r.stdout + r.stderr).lower(), (args, r.stdout)
        assert gui_texts(sb)[before:] == ["MIC generation started", "failed"], gui_texts(sb)

    r, out = obtaincred(sb)
    assert r.returncode == 1, out
    assert "GC_main: GC_fetchCAcerts failed" in out and "main: install/verify FAILED" in out
    assert gui_texts(sb)[-1] == "failed"
    assert not (sb.state / "flash1" / "dovrCert").exists()
    assert part.read_bytes() == b"\xff" * PART2
    ntp = sb.run(["cat", "/var/log/ntpdate.log"]).stdout
    assert "ntpdate: 1 argument(s)\nntpdate: argument <a;touch /tmp/x>\n" in ntp, ntp
    assert sb.run(["test", "-e", "/tmp/x"]).returncode != 0


def test_a_failed_clean_start_or_packing_leaves_partition_2_as_it_was(make_net, make_sandbox, tmp_path):
    """-c while the CA refuses: three fetch/request attempts, exit 1, "failed",
    partition 2 byte-equal and the old tree back on /flash1."""
    net = make_net(addr="10.93.0.1/24", dhcp=False)
    depot, _, ca_der = start_ca(net, tmp_path, SERIAL, "10.93.0.1")
    sb = boot_on(make_sandbox, net, "10.93.0.2/24", anchor=ca_der)
    configure(sb, "10.93.0.1")
    part = sb.state / "mtd" / "2"
    r, out = obtaincred(sb)
    assert r.returncode == 0, out
    packed = part.read_bytes()
    old = sb.run(["sha256sum", "/flash1/dovrCert/certs/phone.crt"]).stdout

    configure(sb, "10.93.0.1", "scep-challenge not-the-serial\n")
    r, out = obtaincred(sb, "-c", log="/tmp/gc2.log")
    assert r.returncode == 1, out
    log = sb.run(["cat", "/tmp/gc2.log"]).stdout
    assert log.count("GC_main: requesting phone's cert from CA") == 3, log
    assert "GC_main: fetch/acquire failed 2 retries, give up" in out
    assert gui_texts(sb)[-1] == "failed"
    assert part.read_bytes() == packed
    assert flash1_mount(sb)[0] == "squashfs"
    assert sb.run(["sha256sum", "/flash1/dovrCert/certs/phone.crt"]).stdout == old



def test_a_failed_packing_keeps_the_tree_and_partition_2(make_net, make_sandbox, tmp_path):
    """A packing whose mksquashfs fails (/var/tmp too small for the image) gives
    a non-zero result, keeps the tree and leaves partition 2 erased; that tree,
    its certificate then for another key, fails verification and is kept."""
    net = make_net(addr="10.94.0.1/24", dhcp=False)
    depot, _, ca_der = start_ca(net, tmp_path, SERIAL, "10.94.0.1")
    sb2 = boot_on(make_sandbox, net, "10.94.0.2/24", anchor=ca_der)
    configure(sb2, "10.94.0.1")
    assert sb2.run(["mount", "-t", "tmpfs", "-o", "size=64k", "small", "/var/tmp"]).returncode == 0
    sb2.run("dd if=/dev/zero of=/var/tmp/fill bs=1k 2>/dev/null; true")
    part2 = sb2.state / "mtd" / "2"
    r, out = obtaincred(sb2)
    assert r.returncode == 1, out
    assert "InstallCertToMtdBlock squash FS certifciate block Image creation  failed" in out, out
    assert "GC_main: InstallCertToMtdBlock failed " in out
    assert (sb2.state / "flash1" / "dovrCert" / "certs" / "phone.crt").exists()
    assert (sb2.state / "flash1" / "dovrCert" / "certOK").exists()
    assert part2.read_bytes() == b"\xff" * PART2

    # The unpacked tree with a certificate for another key fails its
    # verification and is kept.
    assert sb2.run(["umount", "/var/tmp"]).returncode == 0
    tree = sb2.state / "flash1" / "dovrCert"
    (tree / "certs" / "phone.crt").write_bytes(ca_der)
    r, out = obtaincred(sb2, log="/tmp/gc2.log")
    assert r.returncode == 1, out
    assert "GC_main: existing installation failed verification" in out
    assert gui_texts(sb2)[-1] == "failed"
    assert (tree / "certs" / "phone.crt").read_bytes() == ca_der
    assert (tree / "certOK").exists() and (tree / "keys" / "phoneKey.pvtPKCS8").exists()


SILENT_CA = ("import socket, time\n"
             "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
             "s.bind(('0.0.0.0', 8080)); s.listen(8); held = []\n"
             "while True: held.append(s.accept())\n")


def test_sigterm_while_the_ca_is_silent_removes_the_partial_tree(make_net, make_sandbox, tmp_path):
    """SIGTERM while a silent CA holds the request: the wait ends, the signal is
    logged by the main flow, the exit handler deletes the partial installation,
    exit 1."""
    net = make_net(addr="10.95.0.1/24", dhcp=False)
    net.run_peer(["/usr/bin/python3", "-c", SILENT_CA])
    sb = boot_on(make_sandbox, net, "10.95.0.2/24", anchor=b"\x30\x00")
    configure(sb, "10.95.0.1")
    p = sb.spawn([PROG, "-f", "/flash0/gc.cfg", "-l", "/tmp/gc.log", "-i", "-d"])
    wait_until(lambda: "Waiting for CA to respond" in gui_texts(sb), 30, "the request to the CA")
    assert (sb.state / "flash1" / "dovrCert" / "keys").exists()
    sb.run(["kill", "-TERM", str(p.inner_pid())], check=True)
    out, err = p.communicate(timeout=20)
    log = sb.run(["cat", "/tmp/gc.log"]).stdout
    assert p.returncode == 1, out + err + log
    assert "GC_sigHandler: got signal 15" in out + log
    assert "GC_exitHandler: abnormal exit, deleting partial installation" in out + log
    assert "setCertGenerationStatus(0) done" in out + log
    assert not (sb.state / "flash1" / "dovrCert").exists()
    assert gui_texts(sb)[-1] == "failed"
