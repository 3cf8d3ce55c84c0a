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

EXTRA = ["wait /sbin/relayd", "wait /sbin/vaultd", "wait /sbin/gui -r"]
CFG = "/usr/local/bin/cfgclient"
FIELDS = ["wlanmac_download", "wlandef_download", "qdnmac_download", "defmac_download",
          "ringlist_download", "distringlist_download", "dictionary_download", "kate_download",
          "font_download", "tones_download"]
UI_USER_LOCALE = 20
UI_NETWORK_LOCALE = 125
UI_DICT_ENCODING = 192
UI_LOCALE_STATUS = 236

DEVICE = (b'<?xml version="1.0"?><device><deviceProtocol>SCCP</deviceProtocol>'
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
    sb.wait_log(r"PROVFETCH\[\d+\]: device configuration apply not built")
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
    the end steps are still reached and provfetch exits 0."""
    s = site(make_sandbox, make_net, tmp_path, "10.162.0")
    s.scripted(s.root(), script="never")
    verbose(s.sb)
    provfetch(s.sb, timeout=180)
    assert status(s.sb) == [0] * 10
    s.sb.wait_log(r"PROVFETCH\[\d+\]: gratuitous ARP and phone services steps not built")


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
