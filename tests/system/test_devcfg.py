"""The device configuration end to end: a handset after a factory reset, on a test network where
dnsmasq leases its address and names the TFTP server only through option 150, provisions itself
from in.tftpd with provfetch and registers with the call-server simulator at the address its
device file names (another address than the TFTP server's); with the TFTP server gone it
registers there again after a restart, from what flash holds. tshark reads the TFTP requests and
the register. Then a table of device files served to the handset, each read back from the
blocks, vaultd's request dump, init's journal and the files on flash."""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import tshark  # noqa: E402
from handset import wait_until  # noqa: E402
from sccp_server.remote import RemoteSimulator  # noqa: E402
from test_provfetch import (CFG, EXTRA, dump, mac, provfetch, read, rrqs,  # noqa: E402
                            samples, status, ui, verbose, wlan_package)
from tftp_site import Site, stop_capture  # noqa: E402

PASSWORD = "Adm1n-Secret"

# Offsets in the blocks as cfgclient dumps them.
SCCP_NAMES, SCCP_PORTS, SCCP_PRIORITIES = 0, 660, 680
SCCP_SRST_IP, SCCP_SRST_OPTION = 828, 836
SEC_MODE = 0
MISC_PASSWORD = 36
UI_USER_LOCALE, UI_NETWORK_LOCALE, UI_LOCALE_STATUS = 20, 125, 236
UI_DISPLAY_ON_TIME = 264


def text(raw, at, width):
    return raw[at:at + width].split(b"\0")[0].decode()


def word(raw, at):
    return int.from_bytes(raw[at:at + 4], "little")


def device_file(cm, inner="", mode=1):
    """A device file naming the call server `cm` (port 2000, priority 0), the French_France
    user locale, the France network locale and an administrator password."""
    return (f'<?xml version="1.0"?><device><deviceProtocol>SCCP</deviceProtocol>'
            f"<devicePool><halvaneGroup><members><member priority=\"0\"><halvane><ports>"
            f"<ethernetPhonePort>2000</ethernetPhonePort></ports><processNodeName>{cm}"
            f"</processNodeName></halvane></member></members></halvaneGroup></devicePool>"
            f"<vendorConfig><adminPassword>{PASSWORD}</adminPassword></vendorConfig>"
            f"<userLocale><name>French_France</name><version>1</version></userLocale>"
            f"<networkLocaleInfo><name>France</name></networkLocaleInfo>"
            f"<deviceSecurityMode>{mode}</deviceSecurityMode>{inner}</device>").encode()


def factory_reset(s):
    """Reset type 0 through prefsd, then a restart; waits for the lease again."""
    sb = s.sb
    assert sb.run([CFG, "reset", "0"], check=True).stdout.strip() == "6 0"
    last = sb.journal()[-1]
    sb.restart(timeout=30)
    sb.wait_journal("ready", prog="/sbin/tftpd", after=last)
    s.address = wait_until(s._leased, 30, "the handset's lease after the reset")


def add_address(net, address):
    r = net.run(["ip", "addr", "add", f"{address}/24", "dev", "br0"])
    assert r.returncode == 0, r.stderr


def registers(pcap, cm):
    """The register requests tshark reads in a capture, as (source, destination, port)."""
    return [(p.src, p.dst, p.dport) for p in tshark.decode(str(pcap), ports=(2000,))
            if p.message_name == "RegisterReq" and p.dst == cm]


def test_a_reset_handset_provisions_itself_and_registers_where_its_device_file_says(
        make_sandbox, make_net, tmp_path):
    """After a factory reset the handset asks for the trust list (none), then every file in the
    sequence's order, all plain; the ten fields are 1 where a file was served; the blocks hold
    the file's call server and locales and the converted files equal the Python images; dialcore
    registers at the device file's call server (tshark reads the register there, not at the
    TFTP server); the password is stored and in no log line. With in.tftpd stopped the handset
    registers there again after a restart."""
    s = Site(make_sandbox, make_net, tmp_path, "10.171.0", extra=EXTRA)
    sb, net = s.sb, s.net
    cm = "10.171.0.5"
    add_address(net, cm)
    name = mac(sb)
    wlan = wlan_package(sb)
    factory_reset(s)
    x = samples(tmp_path)
    files = {
        f"WLAN{name}.xml": wlan,
        f"QDN{name}.cnf.xml": device_file(cm),
        "Ringlist.xml": (x / "ring51.xml").read_bytes(),
        "DistinctiveRingList.xml": (x / "ring2.xml").read_bytes(),
        "French_France/Mosk-dictionary.xml": (x / "dictionary.xml").read_bytes(),
        "French_France/Mosk-kate.utf-8.xml": (x / "kate.xml").read_bytes(),
        "French_France/Mosk-font.dat": bytes(range(256)) * 4,
        "France/Tarn-tones.xml": (x / "tones3.xml").read_bytes(),
    }
    root = s.root(files=files)
    tftp = s.in_tftpd(root)
    pcap, cap = s.capture()
    provfetch(sb)
    stop_capture(cap)
    assert rrqs(pcap) == [
        f"CTLQDN{name}.tlv", f"WLAN{name}.xml", f"QDN{name}.cnf.xml", "Ringlist.xml",
        "DistinctiveRingList.xml", "French_France/Mosk-dictionary.xml",
        "French_France/Mosk-kate.utf-8.xml", "French_France/Mosk-font.dat",
        "France/Tarn-tones.xml"]
    assert status(sb) == [1, 0, 1, 0, 1, 1, 1, 1, 1, 1]

    sccp = dump(sb, "sccp")
    assert text(sccp, SCCP_NAMES, 128) == cm
    assert word(sccp, SCCP_PORTS) == 2000
    assert word(sccp, SCCP_PRIORITIES) == 0
    raw = ui(sb)
    assert text(raw, UI_USER_LOCALE, 33) == "French_France"
    assert text(raw, UI_NETWORK_LOCALE, 33) == "France"
    assert word(raw, UI_LOCALE_STATUS) == 15
    assert text(raw, UI_DISPLAY_ON_TIME, 6) == "07:30"
    assert word(dump(sb, "security"), SEC_MODE) == 1
    assert s.etc("Mosk-dictionary.bin") == (x / "dictionary.bin").read_bytes()
    assert s.etc("Mosk-kate.bin") == (x / "kate.bin").read_bytes()
    assert s.etc("Tarn-tones.bin") == (x / "tones3.bin").read_bytes()
    assert read(sb, "/var/etc/Ringlist.bin") == (x / "ring51.bin").read_bytes()
    assert dump(sb, "misc")[MISC_PASSWORD:MISC_PASSWORD + 64].split(b"\0")[0] == PASSWORD.encode()
    assert PASSWORD not in sb.log() + sb.console()

    sim = RemoteSimulator([f"cm={cm}:2000"], prefix=["ip", "netns", "exec", net.netns],
                          settings={"keepalive": 2})
    try:
        sccp_pcap = tmp_path / "sccp.pcap"
        cap = net.capture(sccp_pcap, "tcp port 2000")
        sb.spawn(["/sbin/dialcore"])
        sim["cm"].expect("Register", timeout=60)
        sim["cm"].expect("KeepAlive", timeout=30)
        # The settings reach flash before the restart.
        wait_until(lambda: cm.encode() in (sb.state / "mtd" / "3").read_bytes(), 20,
                   "the call server on flash")
        tftp.terminate()
        tftp.wait(10)
        sb.restart(timeout=30)
        wait_until(s._leased, 30, "the lease after the restart")
        assert text(dump(sb, "sccp"), SCCP_NAMES, 128) == cm
        sb.spawn(["/sbin/dialcore"])
        sim["cm"].expect("Register", timeout=60)
        sim["cm"].expect("KeepAlive", timeout=30)
        stop_capture(cap)
    finally:
        sim.stop()
    seen = registers(sccp_pcap, cm)
    assert len(seen) == 2, seen
    assert all(dst == cm and port == 2000 for _, dst, port in seen), seen
    assert not [p for p in tshark.decode(str(sccp_pcap), ports=(2000,)) if p.dst == s.server]


def requests(sb, since=0):
    """vaultd's dumps of the entity and mode requests, from the `since`th on, as
    (kind, type or mode, address)."""
    out = []
    lines = (sb.log() + sb.console()).splitlines()
    for i, line in enumerate(lines):
        for kind in ("DEL ENITYT REQ", "ADD ENTITY REQ", "SEC MODE REQ"):
            if kind in line:
                nxt = "\n".join(lines[i + 1:i + 4])
                num = re.search(r"(?:type|requested mode)\s*: (\d+)", nxt)
                addr = re.search(r"ipAddr\s*: (\S+)", nxt)
                out.append((kind.split()[0], int(num[1]) if num else None,
                            addr[1] if addr else None))
    return out[since:]


def test_device_files_reach_the_security_service_init_and_flash(
        make_sandbox, make_net, tmp_path):
    """Served device files, each read back: deviceSecurityMode 7 is stored as 1 and requested as
    mode 0; every SRST entity is deleted before the reference is added; an SRST address "../x"
    adds no entity; a load server lands in the status record and is added as a TFTP entity; the
    administrator password is in no log line; a changed fipsMode rewrites the FIPS-mode file,
    zeroes the LSC before removing it (a hard link shows zeros) and init's journal holds the
    restart request."""
    from test_vaultd_certs import start_vaultd
    s = Site(make_sandbox, make_net, tmp_path, "10.172.0",
             extra=[e for e in EXTRA if "vaultd" not in e])
    sb = s.sb
    # vaultd's request dumps reach the log at its trace slot's debug level, read at its start.
    sb.run([CFG, "set-trace", "7", "7"], check=True)
    start_vaultd(sb)
    name = mac(sb)
    qdn = f"QDN{name}.cnf.xml"
    root = s.root(files={qdn: b"<device/>"})
    s.in_tftpd(root)

    def serve(inner, mode=1):
        (root / qdn).write_bytes(device_file("10.172.0.5", inner, mode))
        before = len(requests(sb))
        provfetch(sb)
        assert status(sb)[2] == 1
        return before

    srst = ("<devicePool><srstInfo><name>srst</name><ipAddr1>{}</ipAddr1><port1>2000</port1>"
            "<srstOption>User Specific</srstOption></srstInfo></devicePool>")
    load = "<vendorConfig><loadServer>10.172.0.1</loadServer></vendorConfig>"
    before = serve(srst.format("10.172.0.9") + load, mode=7)
    assert word(dump(sb, "security"), SEC_MODE) == 1
    seen = wait_until(lambda: len(requests(sb, before)) >= 4 and requests(sb, before), 10,
                      "vaultd's dumps")
    assert ("SEC", 0, None) in seen, seen
    ops = [r for r in seen if r[0] != "SEC"]
    assert ops[:3] == [("DEL", 1, "(delete"), ("ADD", 1, "10.172.0.9"), ("ADD", 5, "10.172.0.1")], seen
    assert re.search(r"load_server: 10\.172\.0\.1\b",
                     sb.run(["/bin/prefdump", "-status"], check=True).stdout)
    sccp = dump(sb, "sccp")
    assert sccp[SCCP_SRST_IP:SCCP_SRST_IP + 4] == bytes([10, 172, 0, 9])
    assert word(sccp, SCCP_SRST_OPTION) == 2

    before = serve(srst.format("../x"))
    seen = wait_until(lambda: requests(sb, before), 10, "vaultd's dumps")
    assert [r for r in seen if r[0] == "ADD"] == [], seen
    assert ("DEL", 1, "(delete") in seen
    sb.wait_log(r"PROVFETCH\[\d+\]: SRST address \.\./x is not an IPv4 address, no entity added")
    assert PASSWORD not in sb.log() + sb.console()

    # fipsMode 0 to 1: the file rewritten, the LSC zeroed and removed, a restart asked.
    sec = sb.state / "flash0" / "sec"
    (sec / "lsc0").mkdir(parents=True, exist_ok=True)
    (sec / "fipsMode").write_text("FipsMode=0")
    cert = b"LSC" * 300
    (sec / "lsc0" / "phone.crt").write_bytes(cert)
    kept = tmp_path / "kept.crt"
    os.link(sec / "lsc0" / "phone.crt", kept)
    last = sb.journal()[-1]
    (root / qdn).write_bytes(device_file("10.172.0.5", "<vendorConfig><fipsMode>1</fipsMode>"
                                         "</vendorConfig>"))
    sb.run(["/bin/provfetch"], timeout=120)
    sb.wait_journal("request", after=last, name="shutdown", timeout=30)
    assert (sec / "fipsMode").read_text() == "FipsMode=1"
    assert kept.read_bytes() == bytes(len(cert))
    assert not (sec / "lsc0" / "phone.crt").exists()


def test_signed_then_encrypted_provisioning_from_factory_resets(make_sandbox, make_net, tmp_path):
    """Twice from a factory reset, each time with the simulator at a new address: a trust list
    naming the TFTP server and the call server, every file ".sgn" and device security mode 1
    (signalling stays on TCP); then the device file as ".enc.sgn" for the handset's MIC, reached
    through the partial ".sgn" file with encrConfig and certHash. Each time tshark shows only
    ".sgn" and ".enc.sgn" names after the trust list, the values land in the blocks and the
    handset registers at the new address."""
    fixtures = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
    sys.path.insert(0, os.path.join(fixtures, "sgnfile"))
    import pki
    import sgnfile
    from test_vaultd_certs import PASSWD, plant_mic

    subnet = "10.174.0"
    s = Site(make_sandbox, make_net, tmp_path, subnet, extra=EXTRA)
    sb, net = s.sb, s.net
    name = mac(sb)
    qdn = f"QDN{name}.cnf.xml"
    keys = pki.Pki(tmp_path / "pki")
    sast, tftp, hvm = keys.key("sast"), keys.key("tftp"), keys.key("hvm")
    ca = keys.cert("ca", "/O=Example/CN=Test MIC CA", ca=True)
    mic = keys.cert("mic", "/CN=SEP001122334455/O=Example", issuer=ca, serial=0x4D)
    mic_pub = tmp_path / "mic.pub.pem"
    subprocess.run(["openssl", "rsa", "-in", str(mic.key.pem), "-pubout", "-out", str(mic_pub)],
                   check=True, capture_output=True)
    issuer = "CN=Test CA;O=Example"
    signer = {"name": "CN=SAST", "serial": "01", "issuer": issuer}
    built = tmp_path / "built"
    built.mkdir()

    def trust_list(cm):
        records = [{"role": 0, "issuer": issuer, "serial": "01", "subject": "CN=SAST;O=Example",
                    "pubkey": str(sast.pem)},
                   {"role": 3, "issuer": issuer, "serial": "03", "ip": s.server,
                    "subject": "CN=TFTP;O=Example", "pubkey": str(tftp.pem)},
                   {"role": 1, "issuer": issuer, "serial": "02", "ip": cm,
                    "subject": "CN=HVM;O=Example", "pubkey": str(hvm.pem)}]
        return sgnfile.build({"out": str(built / f"ctl-{cm}.tlv"), "key": str(sast.pem),
                              "filename": "CTLFile.tlv", "timestamp": 1700000000,
                              "signer": signer, "ctl": records})

    def signed(remote, content, encrypt=False):
        suffix = ".enc.sgn" if encrypt else ".sgn"
        spec = {"out": str(built / (remote.replace("/", "_") + suffix)), "key": str(sast.pem),
                "filename": remote + suffix, "content": content.hex(), "signer": signer}
        if encrypt:
            spec["encrypt"] = {"pubkey": str(mic_pub)}
        return remote + suffix, sgnfile.build(spec)

    def provision(cm, files, folder):
        """From a factory reset: the site in `folder`, provfetch, the names asked, then the
        register at cm."""
        factory_reset(s)
        sec = sb.state / "flash0" / "sec"
        sec.mkdir(parents=True, exist_ok=True)
        (sec / "cmdPasswd").write_text(PASSWD + "\n")
        (sec / "cmdPasswd").chmod(0o600)
        add_address(net, cm)
        root = s.root(folder, files=files)
        tftp_peer = s.in_tftpd(root)
        pcap, cap = s.capture(f"{folder}.pcap")
        provfetch(sb)
        stop_capture(cap)
        tftp_peer.terminate()
        tftp_peer.wait(10)
        names = rrqs(pcap)
        assert names[0] == f"CTLQDN{name}.tlv", names
        assert names[1:] and all(n.endswith((".sgn", ".enc.sgn")) for n in names[1:]), names
        assert text(dump(sb, "sccp"), SCCP_NAMES, 128) == cm
        assert word(dump(sb, "security"), SEC_MODE) == 1
        sim = RemoteSimulator([f"cm={cm}:2000"], prefix=["ip", "netns", "exec", net.netns],
                              settings={"keepalive": 2})
        try:
            sccp_pcap = tmp_path / f"{folder}-sccp.pcap"
            cap = net.capture(sccp_pcap, "tcp port 2000")
            dialcore = sb.spawn(["/sbin/dialcore"])
            sim["cm"].expect("Register", timeout=60)
            stop_capture(cap)
            dialcore.kill()
        finally:
            sim.stop()
        assert registers(sccp_pcap, cm), tshark.decode(str(sccp_pcap), ports=(2000,))
        return names

    plant_mic(sb, mic, mic.key.pkcs1_der_bytes())
    x = samples(tmp_path)
    plain = {
        f"WLAN{name}.xml": wlan_package(sb),
        "Ringlist.xml": (x / "ring51.xml").read_bytes(),
        "DistinctiveRingList.xml": (x / "ring2.xml").read_bytes(),
        "French_France/Mosk-dictionary.xml": (x / "dictionary.xml").read_bytes(),
        "French_France/Mosk-kate.utf-8.xml": (x / "kate.xml").read_bytes(),
        "French_France/Mosk-font.dat": bytes(range(256)),
        "France/Tarn-tones.xml": (x / "tones3.xml").read_bytes(),
    }

    # Signed: every file ".sgn".
    cm = f"{subnet}.6"
    files = {f"CTLQDN{name}.tlv": trust_list(cm)}
    for n, c in dict(plain, **{qdn: device_file(cm)}).items():
        k, v = signed(n, c)
        files[k] = v
    names = provision(cm, files, "signed")
    assert qdn + ".sgn" in names
    assert status(sb) == [1, 0, 1, 0, 1, 1, 1, 1, 1, 1]
    assert s.etc("Tarn-tones.bin") == (x / "tones3.bin").read_bytes()

    # Encrypted: the partial ".sgn" file names the encryption; the ".enc.sgn" one the server.
    cm = f"{subnet}.7"
    crypt = "<encrConfig>true</encrConfig><certHash>3f2a</certHash>"
    files = {f"CTLQDN{name}.tlv": trust_list(cm)}
    for n, c in plain.items():
        k, v = signed(n, c)
        files[k] = v
    k, v = signed(qdn, f"<device>{crypt}</device>".encode())
    files[k] = v
    k, v = signed(qdn, device_file(cm, crypt), encrypt=True)
    files[k] = v
    names = provision(cm, files, "encrypted")
    assert [n for n in names if n.startswith("QDN")] == [qdn + ".sgn", qdn + ".enc.sgn"], names
    assert status(sb)[2] == 1
    assert word(dump(sb, "security"), 148) == 1   # encrConfig
