"""provfetch in a handset sandbox (prefsd, relayd, vaultd, airlinkd, the GUI stand-in, netd and
the TFTP daemon) against Debian's in.tftpd and the scripted server on a test network with DHCP,
tshark capturing: after each run the ten download fields, the decryption status and the files
are read back. The fixed files are compared byte for byte with images a Python script builds
from the same XML with xml.etree."""

import base64
import importlib.util
import re
from pathlib import Path

from handset import ROOT
from test_event_client import read_line
from tftp_site import Site, stop_capture, tftp_packets

spec = importlib.util.spec_from_file_location(
    "locale_files", ROOT / "config" / "provfetch" / "tests" / "locale_files.py")
locale_files = importlib.util.module_from_spec(spec)
spec.loader.exec_module(locale_files)

# The board gives the XML packages' file keys ("/dev/omap_rng").
EXTRA = ["wait /sbin/board omap_rng", "wait /sbin/relayd", "wait /sbin/vaultd", "wait /sbin/gui -r"]
CFG = "/usr/local/bin/cfgclient"
FIELDS = ["wlanmac_download", "wlandef_download", "qdnmac_download", "defmac_download",
          "ringlist_download", "distringlist_download", "dictionary_download", "kate_download",
          "font_download", "tones_download"]
UI_USER_LOCALE = 20
UI_NETWORK_LOCALE = 125
UI_DICT_ENCODING = 192
UI_LOCALE_STATUS = 236

DEVICE = (b'<?xml version="1.0"?><device><deviceProtocol>SCCP</deviceProtocol>'
          b"<userLocale><name>French_France</name></userLocale>"
          b"<networkLocaleInfo><name>France</name></networkLocaleInfo>"
          b"<vendorConfig><adminPassword>Secret-9</adminPassword></vendorConfig>"
          b"<deviceSecurityMode>1</deviceSecurityMode></device>")
WAVELINK_ALT = slice(72, 136)


def site(make_sandbox, make_net, tmp_path, subnet):
    return Site(make_sandbox, make_net, tmp_path, subnet, extra=EXTRA)


def mac(sb):
    return sb.run(["cat", "/sys/class/net/tiwlan0/address"], check=True).stdout.strip() \
        .replace(":", "").upper()


def status(sb):
    out = sb.run(["/bin/prefdump", "-status"], check=True).stdout
    found = dict(re.findall(r"^\s+(\w+): (-?\d+)$", out, re.M))
    return [int(found[f]) for f in FIELDS]


def ui(sb):
    return bytes.fromhex(sb.run([CFG, "dump", "ui"], check=True).stdout.strip())


def set_locale(sb, user, network, bits=0):
    raw = bytearray(ui(sb))
    raw[UI_USER_LOCALE:UI_USER_LOCALE + 33] = user.encode().ljust(33, b"\0")
    raw[UI_NETWORK_LOCALE:UI_NETWORK_LOCALE + 33] = network.encode().ljust(33, b"\0")
    raw[UI_LOCALE_STATUS:UI_LOCALE_STATUS + 4] = bits.to_bytes(4, "little")
    sb.run([CFG, "load", "ui", raw.hex()], check=True)


def locale_bits(sb):
    return int.from_bytes(ui(sb)[UI_LOCALE_STATUS:UI_LOCALE_STATUS + 4], "little")


def read(sb, path):
    r = sb.run(["base64", "-w0", path])
    return base64.b64decode(r.stdout) if r.returncode == 0 else None


def provfetch(sb, timeout=120):
    # An imported WLAN package may carry other trace levels.
    verbose(sb)
    r = sb.run(["/bin/provfetch"], timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr
    return r


def rrqs(pcap):
    return [p["file"] for p in tftp_packets(pcap) if p["opcode"] == 1]


def gui_log(sb):
    return sb.run(["cat", "/var/tmp/gui.log"]).stdout


def dump(sb, block):
    return bytes.fromhex(sb.run([CFG, "dump", block], check=True).stdout.strip())


def wlan_package(sb):
    """An XML configuration package of this handset with its alternate Wavelink server set to
    "alt.example" (the handset's own settings are left as they were)."""
    before = dump(sb, "wavelink")
    changed = bytearray(before)
    changed[WAVELINK_ALT] = b"alt.example".ljust(64, b"\0")
    sb.run([CFG, "load", "wavelink", changed.hex()], check=True)
    assert sb.run([CFG, "xml-export", "/var/tmp/pkg.xml"]).stdout == "6 0\n"
    pkg = read(sb, "/var/tmp/pkg.xml")
    sb.run([CFG, "load", "wavelink", before.hex()], check=True)
    sb.run(["rm", "/var/tmp/pkg.xml"], check=True)
    return pkg


def verbose(sb):
    """provfetch's progress lines (trace slot 3) reach the log."""
    sb.run([CFG, "set-trace", "3", "7"], check=True)


def samples(tmp_path):
    folder = tmp_path / "samples"
    locale_files.build(folder)
    return folder


def test_a_plain_site_is_fetched_in_order_and_converted_byte_for_byte(
        make_sandbox, make_net, tmp_path):
    """Without a trust list every request is plain and in the sequence's order; no
    "WLAN<MAC>.xml" but "WLANDefault.xml" gives 2 and 1 and the default's settings; the ring
    lists, dictionary, kate and tone files equal the Python images; the three locale files are
    renamed and kind 62 reaches the GUI; the tone rewrite reaches a class-64 subscriber as
    sub-id 14; no download is left in /var/tmp; a second run with all four bits set asks no
    locale file, and a malformed ring list then keeps the earlier binary and gives 2."""
    s = site(make_sandbox, make_net, tmp_path, "10.161.0")
    sb = s.sb
    name = mac(sb)
    x = samples(tmp_path)
    verbose(sb)
    files = {
        "WLANDefault.xml": wlan_package(sb),
        f"QDN{name}.cnf.xml": DEVICE,
        "Ringlist.xml": (x / "ring51.xml").read_bytes(),
        "DistinctiveRingList.xml": (x / "ring2.xml").read_bytes(),
        "French_France/Mosk-dictionary.xml": (x / "dictionary.xml").read_bytes(),
        "French_France/Mosk-kate.utf-8.xml": (x / "kate.xml").read_bytes(),
        "French_France/Mosk-font.dat": bytes(range(256)) * 8,
        "France/Tarn-tones.xml": (x / "tones3.xml").read_bytes(),
    }
    root = s.root(files=files)
    s.in_tftpd(root)
    set_locale(sb, "French_France", "France")
    sub = sb.spawn(["/usr/local/bin/evclient", "sub", "64"])
    assert read_line(sub) == "subscribed"

    pcap, cap = s.capture()
    provfetch(sb)
    stop_capture(cap)
    assert status(sb) == [2, 1, 1, 0, 1, 1, 1, 1, 1, 1]
    assert [n for n in rrqs(pcap) if not n.startswith("CTL")] == [
        f"WLAN{name}.xml", "WLANDefault.xml", f"QDN{name}.cnf.xml", "Ringlist.xml",
        "DistinctiveRingList.xml", "French_France/Mosk-dictionary.xml",
        "French_France/Mosk-kate.utf-8.xml", "French_France/Mosk-font.dat",
        "France/Tarn-tones.xml"]
    assert not [n for n in rrqs(pcap) if n.endswith(".sgn")]

    assert read(sb, "/var/etc/Ringlist.bin") == (x / "ring51.bin").read_bytes()
    assert read(sb, "/var/etc/DistinctiveRingList.bin") == (x / "ring2.bin").read_bytes()
    assert s.etc("Mosk-dictionary.bin") == (x / "dictionary.bin").read_bytes()
    assert s.etc("Mosk-kate.bin") == (x / "kate.bin").read_bytes()
    assert s.etc("Mosk-font.dat") == files["French_France/Mosk-font.dat"]
    assert s.etc("Tarn-tones.bin") == (x / "tones3.bin").read_bytes()
    for gone in ("Mosk-dictionary-new.bin", "Mosk-kate-new.bin", "Mosk-font-new.dat"):
        assert s.etc(gone) is None
    assert sb.run("ls /var/tmp/*.xml /var/tmp/*.XML").stdout == ""
    assert locale_bits(sb) == 15
    assert int.from_bytes(ui(sb)[UI_DICT_ENCODING:UI_DICT_ENCODING + 4], "little") == 1
    assert "XMLMSG kind=62\n" in gui_log(sb), gui_log(sb)
    assert f"text=QDN{name}.cnf.xml" in gui_log(sb)
    assert dump(sb, "wavelink")[WAVELINK_ALT].startswith(b"alt.example\0")
    seen = []
    while "event 64 1 14" not in seen:   # each commit's event, until the tones' one
        seen.append(read_line(sub))
    sb.wait_log(r"PROVFETCH\[\d+\]: Storging Services data to config,provision=0")
    sb.wait_log(r"PROVFETCH\[\d+\]: Setting Config decryption status to 0")

    # Second run: the locale bits are all set; the ring list on the server is damaged.
    (root / "Ringlist.xml").write_bytes(b"<VarloIPPhoneRingList><Ring><DisplayName>cut")
    pcap, cap = s.capture("second.pcap")
    provfetch(sb)
    stop_capture(cap)
    assert status(sb) == [2, 1, 1, 0, 2, 1, 0, 0, 0, 0]
    assert not [n for n in rrqs(pcap) if "/" in n]
    assert read(sb, "/var/etc/Ringlist.bin") == (x / "ring51.bin").read_bytes()
    assert gui_log(sb).count("XMLMSG kind=62\n") == 1
    sb.wait_log(r"Unable to convert /var/tmp/Ringlist.xml: .*/var/etc/Ringlist.bin kept")


def test_a_server_that_never_answers_leaves_every_field_zero(make_sandbox, make_net, tmp_path):
    """A server that never answers: the trust list's download times out, all ten fields stay 0,
    the end steps still run and provfetch exits 0."""
    s = site(make_sandbox, make_net, tmp_path, "10.162.0")
    s.scripted(s.root(), script="never")
    verbose(s.sb)
    provfetch(s.sb, timeout=180)
    assert status(s.sb) == [0] * 10
    # The end steps: the services pass ran.
    s.sb.wait_log(r"PROVFETCH\[\d+\]: Unsubscribed Midlet suite removal done")


def test_a_server_silent_at_the_ring_list_ends_the_sequence_there(
        make_sandbox, make_net, tmp_path):
    """A server that falls silent at "Ringlist.xml": the device file was fetched (1), the ring
    list is fatal (3) and every later field stays 0, with no later request on the wire."""
    s = site(make_sandbox, make_net, tmp_path, "10.163.0")
    name = mac(s.sb)
    events = s.scripted(s.root(files={f"QDN{name}.cnf.xml": DEVICE,
                                      "Ringlist.xml": b"<VarloIPPhoneRingList/>"}),
                        rules={"Ringlist.xml": "never"})
    provfetch(s.sb, timeout=180)
    assert status(s.sb) == [2, 2, 1, 0, 3, 0, 0, 0, 0, 0]
    asked = [e["name"] for e in events.find("rrq")]
    assert asked[-1] == "Ringlist.xml", asked
    assert f"QDN{name}.cnf.xml" in asked


# -- a trust list naming the server, signed and encrypted files ------------------------------

def secure_site(make_sandbox, make_net, tmp_path, subnet):
    """A site whose vaultd (started here, after its MIC is planted) has no trust list yet; the
    server's files are signed by the SAST of the list served as "CTLQDN<MAC>.tlv", whose TFTP
    entry names the server with a key. Returns (site, builder)."""
    import os
    import sys
    fixtures = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
    sys.path.insert(0, fixtures)
    sys.path.insert(0, os.path.join(fixtures, "sgnfile"))
    import pki
    import sgnfile
    from test_vaultd_certs import PASSWD, plant_mic, start_vaultd

    s = Site(make_sandbox, make_net, tmp_path, subnet,
             extra=["wait /sbin/board omap_rng", "wait /sbin/relayd", "wait /sbin/gui -r"])
    sb = s.sb
    d = sb.state / "flash0" / "sec"
    d.mkdir(parents=True, exist_ok=True)
    (d / "cmdPasswd").write_text(PASSWD + "\n")
    (d / "cmdPasswd").chmod(0o600)
    keys = pki.Pki(tmp_path / "pki")
    sast, tftp = keys.key("sast"), keys.key("tftp")
    ca = keys.cert("ca", "/O=Example/CN=Test MIC CA", ca=True)
    mic = keys.cert("mic", "/CN=SEP001122334455/O=Example", issuer=ca, serial=0x4D)
    plant_mic(sb, mic, mic.key.pkcs1_der_bytes())
    start_vaultd(sb)
    mic_pub = tmp_path / "mic.pub.pem"
    __import__("subprocess").run(["openssl", "rsa", "-in", str(mic.key.pem), "-pubout", "-out",
                                  str(mic_pub)], check=True, capture_output=True)
    issuer = "CN=Test CA;O=Example"
    signer = {"name": "CN=SAST", "serial": "01", "issuer": issuer}
    out = tmp_path / "built"
    out.mkdir()

    class Builder:
        def trust_list(self):
            records = [{"role": 0, "issuer": issuer, "serial": "01", "subject": "CN=SAST;O=Example",
                        "pubkey": str(sast.pem)},
                       {"role": 3, "issuer": issuer, "serial": "03", "ip": s.server,
                        "subject": "CN=TFTP;O=Example", "pubkey": str(tftp.pem)}]
            return sgnfile.build({"out": str(out / "ctl.tlv"), "key": str(sast.pem),
                                  "filename": "CTLFile.tlv", "timestamp": 1700000000,
                                  "signer": signer, "ctl": records})

        def signed(self, name, content, encrypt=None):
            suffix = ".enc.sgn" if encrypt is not None else ".sgn"
            spec = {"out": str(out / (name.replace("/", "_") + suffix)), "key": str(sast.pem),
                    "filename": name + suffix, "content": content.hex(), "signer": signer}
            if encrypt is not None:
                spec["encrypt"] = dict({"pubkey": str(mic_pub)}, **encrypt)
            return name + suffix, sgnfile.build(spec)

    return s, Builder()


def decrypt_status(sb):
    out = sb.run(["/bin/prefdump", "-status"], check=True).stdout
    return int(re.search(r"config_decryptionStatus: (-?\d+)", out)[1])


def set_encr_config(sb, value):
    raw = bytearray(dump(sb, "security"))
    raw[148:152] = value.to_bytes(4, "little")
    sb.run([CFG, "load", "security", raw.hex()], check=True)


def test_a_trust_list_signs_every_later_request_and_encr_config_encrypts_the_device_file(
        make_sandbox, make_net, tmp_path):
    """With a trust list naming the server every name after it ends ".sgn" and the plain
    contents are converted; with encrConfig the device file is asked as ".enc.sgn" (encrypted
    for the MIC) and parsed; without the encrypted file the ".sgn" partial file is fetched
    and ".enc.sgn" asked again, then decryption status 4 and result 4 with no
    "XMLDefault.cnf.xml" request and the ring lists still fetched; a file encrypted for an LSC
    the handset lacks gives 272 and status 3."""
    s, b = secure_site(make_sandbox, make_net, tmp_path, "10.164.0")
    sb = s.sb
    verbose(sb)
    name = mac(sb)
    x = samples(tmp_path)
    qdn = f"QDN{name}.cnf.xml"
    plain = {"WLANDefault.xml": wlan_package(sb), qdn: DEVICE,
             "Ringlist.xml": (x / "ring51.xml").read_bytes(),
             "DistinctiveRingList.xml": (x / "ring2.xml").read_bytes()}
    files = {f"CTLQDN{name}.tlv": b.trust_list()}
    for n, c in plain.items():
        k, v = b.signed(n, c)
        files[k] = v
    files.update({n: b"<unsigned copy/>" for n in plain})   # never to be asked for
    root = s.root(files=files)
    s.in_tftpd(root)
    set_locale(sb, "French_France", "France", bits=15)

    pcap, cap = s.capture()
    provfetch(sb)
    stop_capture(cap)
    names = rrqs(pcap)
    assert names[0] == f"CTLQDN{name}.tlv", names
    assert names[1:] == [f"WLAN{name}.xml.sgn", "WLANDefault.xml.sgn", qdn + ".sgn",
                         "Ringlist.xml.sgn", "DistinctiveRingList.xml.sgn"], names
    assert status(sb) == [2, 1, 1, 0, 1, 1, 0, 0, 0, 0]
    assert read(sb, "/var/etc/Ringlist.bin") == (x / "ring51.bin").read_bytes()
    assert dump(sb, "wavelink")[WAVELINK_ALT].startswith(b"alt.example\0")
    sb.wait_log(r"PROVFETCH\[\d+\]: CTL file exits, going to request signed files")

    # encrConfig: the encrypted device file, its plain content parsed.
    set_encr_config(sb, 1)
    k, v = b.signed(qdn, DEVICE, encrypt={})
    (root / k).write_bytes(v)
    (root / k).chmod(0o644)
    pcap, cap = s.capture("encrypted.pcap")
    provfetch(sb)
    stop_capture(cap)
    assert qdn + ".enc.sgn" in rrqs(pcap)
    assert qdn + ".sgn" not in rrqs(pcap)
    assert status(sb)[2] == 1
    assert decrypt_status(sb) == 0
    sb.wait_log(r"PROVFETCH\[\d+\]: Successfully downloaded encrypted Configuration file")

    # No encrypted file: the partial one says encrConfig with a certificate hash. (The
    # encrypted file applied above said no encrConfig, so it is set again.)
    (root / k).unlink()
    set_encr_config(sb, 1)
    partial = (b'<device><encrConfig>true</encrConfig><certHash>3f2a</certHash></device>')
    kp, vp = b.signed(qdn, partial)
    (root / kp).write_bytes(vp)
    pcap, cap = s.capture("partial.pcap")
    provfetch(sb)
    stop_capture(cap)
    dev = [n for n in rrqs(pcap) if n.startswith("QDN")]
    assert dev == [qdn + ".enc.sgn", qdn + ".sgn", qdn + ".enc.sgn"], dev
    assert not [n for n in rrqs(pcap) if n.startswith("XMLDefault")]
    assert "Ringlist.xml.sgn" in rrqs(pcap)
    assert status(sb)[2:5] == [4, 0, 1]
    assert decrypt_status(sb) == 4

    # Encrypted for an LSC the handset lacks: 272, enrolment needed.
    k, v = b.signed(qdn, DEVICE, encrypt={"source": 1})
    (root / k).write_bytes(v)
    (root / k).chmod(0o644)
    provfetch(sb)
    assert status(sb)[2] == 4
    assert decrypt_status(sb) == 3
    sb.wait_log(r"PROVFETCH\[\d+\]: Decryption failed Public key mismatch")
