"""The XML configuration in device sandboxes: an export opened by the test
alone (openssl, its own CRC, xml.etree and xmllint), the round trip from one
handset into another, containers the test makes with openssl, every refusal
leaving the record and both partitions as they were, the import's edge cases
with the events a subscriber reads, and a changed profile reaching the WLAN
model."""

import base64
import os
import re
import shutil
import struct
import subprocess
import xml.etree.ElementTree as ET

from checksums import crc32_bzip2
from handset import build_dir, wait_until
from test_relayd import Subscriber

# The board gives the file keys ("/dev/omap_rng").
START = ["wait /sbin/board omap_rng", "wait /sbin/airlinkd -r", "wait /sbin/prefsd -t 100", "wait /sbin/relayd"]
MAGIC = 0x2D464732
LEVELS = ["Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Info", "Debug"]
AUTH = ["Open", "Open+WEP", "Shared+WEP", "LEAP", "EAP-FAST", "Auto(AKM)", "EAP-TLS", "PEAP"]
A_CHANNELS = [36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136,
              140, 149, 153, 157, 161]
# Trace elements: the slot an export writes, the slots an import sets.
TRACE = [("ConfigurationLevel", [2, 3, 15]), ("CallControlLevel", [4]),
         ("NetworkServicesLevel", [6, 0, 1, 14, 11, 16]), ("SecurityLevel", [7]),
         ("UserInterfaceLevel", [8]), ("WirelessLevel", [9, 12]), ("AudioLevel", [10]),
         ("SystemLevel", [5, 13])]


# --- the record's blocks, as cfgclient dumps them --------------------------------

class Block:
    """A block's bytes with named fields: (offset, struct format or text width)."""
    FIELDS = {}

    def __init__(self, data):
        self.data = bytearray(data)

    def __getitem__(self, name):
        off, fmt = self.FIELDS[name]
        if isinstance(fmt, int):
            return self.data[off:off + fmt].split(b"\0", 1)[0].decode("utf-8", "replace")
        v = struct.unpack_from("<" + fmt, self.data, off)
        return v[0] if len(v) == 1 else list(v)

    def __setitem__(self, name, value):
        off, fmt = self.FIELDS[name]
        if isinstance(fmt, int):
            raw = value.encode() if isinstance(value, str) else value
            assert len(raw) < fmt or (len(raw) == fmt and name == "ssid")
            self.data[off:off + fmt] = raw.ljust(fmt, b"\0")
        elif isinstance(value, (list, tuple)):
            struct.pack_into("<" + fmt, self.data, off, *value)
        else:
            struct.pack_into("<" + fmt, self.data, off, value)


class Wlan(Block):
    FIELDS = {"enabled": (4, "B"), "ssid": (5, 33), "wlanMode": (40, "I"), "antennaA": (44, "I"),
              "antennaG": (48, "I"), "callPowerSave": (56, "I"), "minPhyRate": (64, "I"),
              "surplusBandwidth": (68, "f"), "exportCredentials": (76, "I"), "authMode": (84, "I"),
              "username": (88, 64), "password": (152, 64), "preSharedKey": (216, 65),
              "keyFormat": (284, "I"), "wepTxKey": (288, "I"), "channelPower": (988, "194B")}
    for k in range(4):
        FIELDS[f"wepLength{k}"] = (292 + 44 * k + 8, "I")
        FIELDS[f"wepValue{k}"] = (292 + 44 * k + 12, 32)


class Network(Block):
    FIELDS = {"useStaticDhcp": (0, "I"), "useStaticTftp": (4, "I"), "ipAddr": (12, "4s"),
              "subnetMask": (16, "4s"), "gateways": (20, "5I"), "tftpServers": (40, "2I"),
              "dnsServers": (48, "8I"), "domainName": (80, 64)}


class Usb(Block):
    FIELDS = {"useStaticDhcp": (0, "I"), "ipAddr": (4, "4s"), "subnetMask": (8, "4s")}


class Syslog(Block):
    FIELDS = {"trace_level": (2, "64H"), "num_files": (132, "H"), "destination": (134, "H"),
              "remote_addr": (140, "4s"), "remot_port": (144, "H"), "kernel_level": (146, "H")}


class Misc(Block):
    FIELDS = {"greetingMsg": (0, 15), "adminPassword": (36, 64), "mwi_enabled": (100, "I"),
              "network_led_enabled": (104, "I"), "promptMode": (116, "I")}


class Wavelink(Block):
    FIELDS = {"enable": (0, "I"), "useAltServer": (68, "I"), "altServer": (72, 64)}
    for k in range(8):
        FIELDS[f"custom{k}"] = (395 + 100 * k, 100)


def addr(dotted):
    return bytes(int(x) for x in dotted.split(".")) if dotted else b"\0\0\0\0"


def dotted(raw):
    return "" if raw == b"\0\0\0\0" else ".".join(str(b) for b in raw)


def client(sb, *args, check=True):
    r = sb.run(["/usr/local/bin/cfgclient", *map(str, args)], check=check)
    return r.stdout.strip()


def dump(sb, block, index=None):
    args = ["dump", block] + ([index] if index is not None else [])
    return bytes.fromhex(client(sb, *args))


def load(sb, block, data, index=None):
    args = ["load", block] + ([index] if index is not None else []) + [bytes(data).hex()]
    client(sb, *args)


def record(sb):
    """Every block an import may touch, as the accessors read them (one run)."""
    c = "/usr/local/bin/cfgclient dump"
    r = sb.run(f"for b in misc usb globalmode syslog wavelink; do {c} $b; done; "
               f"for i in 0 1 2 3; do {c} wlan $i; {c} wlan-name $i; {c} network $i; done",
               check=True)
    lines = r.stdout.split()
    assert len(lines) == 5 + 12
    return lines


def put_file(sb, path, data):
    sb.run(f"/usr/bin/base64 -d > {path}", input=base64.b64encode(data).decode(), check=True)


def get_file(sb, path):
    return base64.b64decode(sb.run(["/usr/bin/base64", "-w0", path], check=True).stdout)


def partitions(sb):
    return [(sb.state / "mtd" / n).read_bytes() for n in ("3", "7")]


def import_xml(sb, path):
    """(status, code) of an XML import."""
    out = client(sb, "xml-import", path, check=False)
    return tuple(int(w) for w in out.split())


# --- the container, made and opened the test's own way ----------------------------

def wrap_key():
    for line in (build_dir() / "stage" / "etc" / "product.conf").read_text().splitlines():
        if line.startswith("prefsd.xmlcfg.wrapKey="):
            value = line.split("=", 1)[1].encode() + b"\0"
            assert len(value) == 32
            return value
    raise AssertionError("no wrapping key in the product settings")


def openssl(decrypt, key32, data):
    """AES-128-CBC through the openssl tool: (exit status, output)."""
    args = ["openssl", "enc", "-d" if decrypt else "-e", "-aes-128-cbc",
            "-K", key32[:16].hex(), "-iv", key32[16:32].hex()]
    r = subprocess.run(args, input=data, capture_output=True)
    return r.returncode, r.stdout


def open_container(data):
    """The wrapper inside a container, each layer checked."""
    key_len = struct.unpack_from(">I", data, 0)[0]
    assert key_len == 48
    status, file_key = openssl(True, wrap_key(), data[4:4 + key_len])
    assert status == 0 and len(file_key) == 32
    data_len = struct.unpack_from(">I", data, 4 + key_len)[0]
    assert len(data) == 8 + key_len + data_len
    status, wrapper = openssl(True, file_key, data[8 + key_len:])
    assert status == 0
    return wrapper


def unwrap(wrapper):
    magic, crc, length = struct.unpack_from("<III", wrapper, 0)
    assert magic == MAGIC
    assert length == len(wrapper) - 12
    text = wrapper[12:12 + length]
    assert crc32_bzip2(text) == crc
    return text


def make_container(text, key_len=None, data_len=None):
    wrapper = struct.pack("<III", MAGIC, crc32_bzip2(text), len(text)) + text
    file_key = os.urandom(32)
    _, wrapped = openssl(False, wrap_key(), file_key)
    _, enc = openssl(False, file_key, wrapper)
    return (struct.pack(">I", len(wrapped) if key_len is None else key_len) + wrapped
            + struct.pack(">I", len(enc) if data_len is None else data_len) + enc)


def prepare(make_sandbox, name):
    sb = make_sandbox(START, name=name, start=False)
    (sb.state / "etc").mkdir(parents=True, exist_ok=True)
    shutil.copy(build_dir() / "stage" / "etc" / "product.conf", sb.state / "etc" / "product.conf")
    (sb.state / "etc" / "product.conf").chmod(0o600)
    sb.start()
    sb.wait_journal("ready", prog="/sbin/prefsd")
    return sb


INJECTED = "</ProfileName><SystemSettings><AdminPassword>x"


def configure(sb):
    """Handset A: every group the file carries away from the defaults."""
    for i in range(4):
        w = Wlan(dump(sb, "wlan", i))
        w["enabled"] = 1 if i != 3 else 0
        w["ssid"] = ["corp & co", "a<b</SSID><AdminPassword>x", "lab", "spare"][i]
        w["wlanMode"] = i
        w["antennaA"], w["antennaG"] = 1, 0
        w["callPowerSave"] = 3 if i == 1 else 0
        w["minPhyRate"] = 6 + i
        w["surplusBandwidth"] = 1.75
        w["authMode"] = [6, 7, 3, 0][i]   # EAP-TLS, PEAP, LEAP, Open
        w["exportCredentials"] = 1 if i in (0, 2) else 0
        w["username"] = f"user{i}"
        w["password"] = f"password-{i}"
        w["preSharedKey"] = f"passphrase-{i}"
        w["keyFormat"] = 1
        w["wepTxKey"] = i
        for k in range(4):
            w[f"wepLength{k}"] = 40
            w[f"wepValue{k}"] = "abcde"
        power = w["channelPower"]
        power[0] = 0x0C              # channel 1 off at 12 dBm
        power[13] = 0xC0 | 9         # channel 14 on at 9
        power[149 + 13] = 0xC0 | 4
        w["channelPower"] = power
        load(sb, "wlan", w.data, i)
        name = [f"Site {i} & <main>", INJECTED, "Lab", "Spare"][i]
        load(sb, "wlan-name", name.encode().ljust(64, b"\0"), i)
        n = Network(dump(sb, "network", i))
        n["useStaticDhcp"] = i % 2
        if i % 2:
            n["ipAddr"], n["subnetMask"] = addr("10.20.0.5"), addr("255.255.0.0")
            n["gateways"] = [struct.unpack("<I", addr("10.20.0.1"))[0], 0, 0, 0, 0]
            n["dnsServers"] = [struct.unpack("<I", addr("10.20.0.53"))[0], 0, 0, 0, 0, 0, 0, 0]
            n["domainName"] = "corp.example"
        n["useStaticTftp"] = 1 if i == 1 else 0
        if i == 1:
            n["tftpServers"] = [struct.unpack("<I", addr("10.20.0.69"))[0], 0]
        load(sb, "network", n.data, i)
    u = Usb(dump(sb, "usb"))
    u["useStaticDhcp"], u["ipAddr"], u["subnetMask"] = 1, addr("192.168.50.2"), addr("255.255.255.0")
    load(sb, "usb", u.data)
    s = Syslog(dump(sb, "syslog"))
    levels = s["trace_level"]
    for e, (_, slots) in enumerate(TRACE):
        for slot in slots:
            levels[slot] = e % 8
    s["trace_level"] = levels
    s["num_files"], s["destination"], s["remote_addr"] = 1, 1, addr("")
    s["remot_port"], s["kernel_level"] = 1600, 6
    load(sb, "syslog", s.data)
    v = Wavelink(dump(sb, "wavelink"))
    v["enable"], v["useAltServer"], v["altServer"] = 0, 1, "ava.corp.example"
    for k in range(8):
        v[f"custom{k}"] = f"custom {k} & more"
    load(sb, "wavelink", v.data)


def rng_words(sb):
    out = sb.run(["/usr/local/bin/boardctl", "rng"], check=True).stdout.split()
    assert out[0] == "words", out
    return int(out[1])


def export(sb, path):
    """An export's file key is 32 bytes of /dev/omap_rng: eight of the generator's words."""
    before = rng_words(sb)
    assert client(sb, "xml-export", path) == "6 0"
    assert rng_words(sb) - before == 8
    return get_file(sb, path)


def test_an_export_opens_alone_and_carries_the_record(make_sandbox):
    sb = prepare(make_sandbox, "a")
    configure(sb)
    data = export(sb, "/var/tmp/a.xml")
    assert sb.run("stat -c %a /var/tmp/a.xml", check=True).stdout.strip() == "600"
    assert sb.run("ls /var/tmp", check=True).stdout.split().count("a.xml.tmp") == 0
    text = unwrap(open_container(data))
    r = subprocess.run(["xmllint", "--noout", "-"], input=text, capture_output=True)
    assert r.returncode == 0, r.stderr
    assert b"\n                 <PreSharedKeyType>ASCII</PreSharedKeyType>\n" in text
    root = ET.fromstring(text)
    assert root.tag == "VarloMoskPhoneConfig" and root.get("version") == "1"
    assert [e.tag for e in root] == ["ProfileSettings", "USBSettings", "TraceSettings",
                                     "WavelinkSettings"]
    for i in range(4):
        w = Wlan(dump(sb, "wlan", i))
        n = Network(dump(sb, "network", i))
        p = root.find(f"ProfileSettings/Profile{i + 1}")
        assert p.findtext("ProfileNumber") == str(i + 1)
        assert p.findtext("ProfileName") == dump(sb, "wlan-name", i).split(b"\0")[0].decode()
        assert p.findtext("ProfileEnabled") == ("Yes" if w["enabled"] else "No")
        ws = p.find("WLANSettings")
        assert ws.findtext("SSID") == w["ssid"]
        assert ws.findtext("AuthenticationMode") == AUTH[w["authMode"]]
        assert ws.findtext("CallPowerSaveMode") == ("None" if w["callPowerSave"] == 3 else "U-APSD/PS-POLL")
        credentials = ["Username", "Password", "PromptMode", "PreSharedKeyType",
                       "PreSharedKeyValue", "WepKeysType", "WepKeysTxKey"]
        if w["exportCredentials"]:
            assert ws.findtext("Username") == w["username"]
            assert ws.findtext("Password") == w["password"]
            assert ws.findtext("WepKeysTxKey") == str(w["wepTxKey"] + 1)
            assert ws.findtext("WepKey3Value") == w["wepValue2"]
        else:
            for tag in credentials + [f"WepKey{k}{x}" for k in range(1, 5) for x in ("Length", "Value")]:
                assert ws.find(tag) is None, tag
            assert f"password-{i}".encode() not in text
        adv = ws.find("AdvancedWLANSettings")
        assert adv.findtext("MinimumPhyRate") == str(w["minPhyRate"])
        assert float(adv.findtext("SurplusBandwidth")) == w["surplusBandwidth"]
        power = w["channelPower"]
        g = adv.findall("GPowerSettings/*")
        assert [e.tag for e in g] == [f"GChannel{c}" for c in range(1, 15)]
        a = adv.findall("APowerSettings/*")
        assert [e.tag for e in a] == [f"AChannel{c}" for c in A_CHANNELS]
        for e, byte in list(zip(g, power[:14])) + [(x, power[c + 13]) for x, c in zip(a, A_CHANNELS)]:
            assert e.get("maxTxPower") == str(byte & 0x1F), e.tag
            assert e.get("enabled") == ("Yes" if byte & 0x40 else "No"), e.tag
        ns = p.find("NetworkSettings")
        assert ns.findtext("DHCPEnabled") == ("No" if n["useStaticDhcp"] else "Yes")
        # An address of 0 is an empty element.
        assert (ns.findtext("IPAddress") or "") == dotted(n["ipAddr"])
        assert (ns.findtext("DefaultGateway") or "") == dotted(struct.pack("<I", n["gateways"][0]))
        assert (ns.findtext("DomainName") or "") == n["domainName"]
    assert root.find("ProfileSettings/Profile2/ProfileName").text == INJECTED
    assert root.find("SystemSettings") is None
    s = Syslog(dump(sb, "syslog"))
    t = root.find("TraceSettings")
    assert t.findtext("NumberOfFiles") == str(s["num_files"] + 1) == "2"
    assert t.findtext("EnableRemoteSyslog") == "No"
    assert t.find("RemoteAddress").text is None
    assert t.findtext("RemotePort") == "1600"
    assert t.findtext("KernelLevel") == LEVELS[s["kernel_level"]]
    for name, slots in TRACE:
        assert t.findtext(name) == LEVELS[s["trace_level"][slots[0]]], name
    u = root.find("USBSettings")
    assert [u.findtext(x) for x in ("DHCPEnabled", "IPAddress", "SubnetMask")] == \
        ["No", "192.168.50.2", "255.255.255.0"]
    v = root.find("WavelinkSettings")
    assert v.findtext("CustomValue4") == "custom 7 & more"
    assert v.findtext("UseAlternateServer") == "Yes"


def test_an_export_imports_into_another_handset_with_credentials_only_where_exported(make_sandbox):
    a = prepare(make_sandbox, "a")
    configure(a)
    first = export(a, "/var/tmp/one.xml")
    second = export(a, "/var/tmp/two.xml")
    assert first != second  # a fresh file key each time
    assert unwrap(open_container(first)) == unwrap(open_container(second))

    b = prepare(make_sandbox, "b")
    sub = Subscriber(b, ["sub", "64"])
    put_file(b, "/var/tmp/one.xml", first)
    assert import_xml(b, "/var/tmp/one.xml") == (6, 0)
    assert sub.events(3) == [(64, [13]), (64, [7]), (64, [37])]
    assert sub.nothing_more()
    assert get_file(b, "/var/tmp/one.xml") == first  # the input is never rewritten

    for i in range(4):
        wa, wb = Wlan(dump(a, "wlan", i)), Wlan(dump(b, "wlan", i))
        for f in ("enabled", "ssid", "wlanMode", "antennaA", "antennaG", "callPowerSave",
                  "minPhyRate", "surplusBandwidth", "authMode", "channelPower"):
            assert wb[f] == wa[f], (i, f)
        secrets = ["username", "password", "preSharedKey", "wepTxKey"] + \
                  [f"wepValue{k}" for k in range(4)]
        for f in secrets:
            if wa["exportCredentials"]:
                assert wb[f] == wa[f], (i, f)
            else:
                assert wb[f] in ("", 0), (i, f)  # b's own, the defaults
        assert dump(b, "wlan-name", i) == dump(a, "wlan-name", i)
        na, nb = Network(dump(a, "network", i)), Network(dump(b, "network", i))
        for f in ("useStaticDhcp", "ipAddr", "subnetMask", "domainName", "useStaticTftp"):
            assert nb[f] == na[f], (i, f)
        assert nb["gateways"][0] == na["gateways"][0] and nb["dnsServers"][0] == na["dnsServers"][0]
        assert nb["tftpServers"][0] == na["tftpServers"][0]
    ua, ub = Usb(dump(a, "usb")), Usb(dump(b, "usb"))
    assert (ub["useStaticDhcp"], ub["ipAddr"], ub["subnetMask"]) == \
        (ua["useStaticDhcp"], ua["ipAddr"], ua["subnetMask"])
    sa, sbl = Syslog(dump(a, "syslog")), Syslog(dump(b, "syslog"))
    for f in ("num_files", "destination", "remote_addr", "remot_port", "kernel_level"):
        assert sbl[f] == sa[f], f
    for _, slots in TRACE:
        for slot in slots:
            assert sbl["trace_level"][slot] == sa["trace_level"][slot], slot
    va, vb = Wavelink(dump(a, "wavelink")), Wavelink(dump(b, "wavelink"))
    for f in ["enable", "useAltServer", "altServer"] + [f"custom{k}" for k in range(8)]:
        assert vb[f] == va[f], f
    # A name that looked like markup stayed text.
    assert Misc(dump(b, "misc"))["adminPassword"] == "Pelmo"

    # The profiles reached the WLAN model.
    profiles = b.run(["/usr/local/bin/airlinkctl", "profiles"], check=True).stdout
    assert "profile index=2 enabled=1 mode=2 auth=3 ssid=lab\n" in profiles, profiles
    assert "profile index=0 enabled=1 mode=0 auth=6 ssid=corp?&?co\n" in profiles, profiles

    # The second export imports as well, once something differs again.
    client(b, "set-usb", "10.0.0.9")
    put_file(b, "/var/tmp/two.xml", second)
    assert import_xml(b, "/var/tmp/two.xml") == (6, 0)
    assert client(b, "get-usb") == "192.168.50.2"


def test_containers_made_with_openssl_import_and_every_damage_leaves_all_as_it_was(make_sandbox):
    sb = prepare(make_sandbox, "handset")
    text = (b'<VarloMoskPhoneConfig version="1"><USBSettings><DHCPEnabled>Yes</DHCPEnabled>'
            b'</USBSettings><SystemSettings><GreetingMessage>made by openssl</GreetingMessage>'
            b'</SystemSettings></VarloMoskPhoneConfig>\n')
    put_file(sb, "/var/tmp/good.xml", make_container(text))
    assert import_xml(sb, "/var/tmp/good.xml") == (6, 0)
    assert Misc(dump(sb, "misc"))["greetingMsg"] == "made by openss"

    def damaged(part):
        """A container whose wrapped key or data openssl itself refuses."""
        while True:
            c = bytearray(make_container(text.replace(b"openssl", b"damage!")))
            start, end = (4, 52) if part == "key" else (56, len(c))
            c[start + os.urandom(1)[0] % (end - start)] ^= 1 + os.urandom(1)[0] % 255
            key = wrap_key()
            if part == "data":
                _, key = openssl(True, key, bytes(c[4:52]))
            if openssl(True, key, bytes(c[start:end]))[0] != 0:
                return bytes(c)

    entities = "".join(f'<!ENTITY {n} "{("&" + p + ";") * 10}">'
                       for p, n in zip("abcdefgh", "bcdefghi"))
    laughs = ('<?xml version="1.0"?><!DOCTYPE VarloMoskPhoneConfig [<!ENTITY a "aaaaaaaaaa">'
              + entities + ']><VarloMoskPhoneConfig><SystemSettings><GreetingMessage>&i;'
              '</GreetingMessage></SystemSettings></VarloMoskPhoneConfig>').encode()
    cases = [
        ("a key length of 49", make_container(text, key_len=49),
         [r"Invalid format keylen=49", r"Unabled to decrypt xml file: 1"]),
        ("a data length of 0", make_container(text, data_len=0),
         [r"Invalid Cfg Data length", r"Unabled to decrypt xml file: 1"]),
        ("a damaged wrapped key", damaged("key"),
         [r"decrypt_data failed\(enc_key\)", r"Unabled to decrypt xml file: 5"]),
        ("damaged data", damaged("data"),
         [r"decrypt_data failed\(enc_cfg\)", r"Unabled to decrypt xml file: 4"]),
        ("malformed XML", make_container(text[:60] + b"</USBSettings>"),
         [r"Unable to parse the phone config XML file: /var/tmp/bad.xml"]),
        ("a billion laughs", make_container(laughs),
         [r"Unable to parse the phone config XML file: /var/tmp/bad.xml"]),
    ]
    before, flash = record(sb), partitions(sb)
    for what, container, logged in cases:
        put_file(sb, "/var/tmp/bad.xml", container)
        mark = len(sb.log())
        assert import_xml(sb, "/var/tmp/bad.xml") == (7, 3), what
        for line in logged:
            log = logged_since(sb, mark, r"PREFSD\[\d+\]: " + line)
            assert re.search(r"PREFSD\[\d+\]: " + line, log), (what, line, log)
        assert record(sb) == before, what
        assert partitions(sb) == flash, what


def logged_since(sb, mark, pattern, timeout=5):
    """The log after mark, once it holds pattern: init's collector writes what prefsd logged
    a moment after prefsd has answered, so the answer alone does not mean the line is there."""
    try:
        return wait_until(lambda: re.search(pattern, sb.log()[mark:]) and sb.log()[mark:], timeout,
                          f"/{pattern}/ in the log")
    except Exception:
        return sb.log()[mark:]


def import_text(sb, text, path="/var/tmp/edge.xml"):
    put_file(sb, path, make_container(text.encode()))
    return import_xml(sb, path)


USB_DHCP = "<USBSettings><DHCPEnabled>Yes</DHCPEnabled></USBSettings>"


def doc(body):
    usb = "" if "<USBSettings>" in body else USB_DHCP
    return f'<VarloMoskPhoneConfig version="1">{usb}{body}</VarloMoskPhoneConfig>\n'


def test_the_imports_edge_cases_through_the_socket_with_their_events(make_sandbox):
    sb = prepare(make_sandbox, "handset")
    sub = Subscriber(sb, ["sub", "64"])
    assert import_text(sb, doc("")) == (6, 0)  # the USB interface goes to DHCP
    assert sub.events(1) == [(64, [13])]

    # A file identical to the settings: failure, no event, the reason logged.
    own = export(sb, "/var/tmp/own.xml")
    put_file(sb, "/var/tmp/own-copy.xml", own)
    mark = len(sb.log())
    assert import_xml(sb, "/var/tmp/own-copy.xml") == (7, 3)
    pattern = r"PREFSD\[\d+\]: XML import of /var/tmp/own-copy.xml: nothing changed"
    assert re.search(pattern, logged_since(sb, mark, pattern))
    assert sub.nothing_more()

    # Only the remote port differs: exactly one event, 7.
    text = unwrap(open_container(own)).decode()
    assert import_text(sb, text.replace("<RemotePort>514<", "<RemotePort>2000<")) == (6, 0)
    assert sub.events(1) == [(64, [7])]
    assert sub.nothing_more()
    assert Syslog(dump(sb, "syslog"))["remot_port"] == 2000

    # ProfileNumber 5 is skipped; Profile2 numbered 4 changes profile 4.
    names = [dump(sb, "wlan-name", i) for i in range(4)]
    profiles = ("<ProfileSettings><Profile1><ProfileNumber>5</ProfileNumber><ProfileName>Five"
                "</ProfileName></Profile1><Profile2><ProfileNumber>4</ProfileNumber><ProfileName>"
                "Four</ProfileName><NetworkSettings><DHCPEnabled>Yes</DHCPEnabled></NetworkSettings>"
                "</Profile2></ProfileSettings>")
    assert import_text(sb, doc(profiles)) == (6, 0)
    assert dump(sb, "wlan-name", 3).split(b"\0")[0] == b"Four"
    assert [dump(sb, "wlan-name", i) for i in range(3)] == names[:3]
    assert sub.nothing_more()

    # NumberOfFiles 1 keeps no file beyond the current one.
    assert import_text(sb, doc("<TraceSettings><NumberOfFiles>1</NumberOfFiles></TraceSettings>")) == (6, 0)
    assert Syslog(dump(sb, "syslog"))["num_files"] == 0
    assert sub.events(1) == [(64, [7])]

    # DHCP "Yes": the file's static addresses are not applied.
    before = dump(sb, "network", 1)
    net = ("<ProfileSettings><Profile1><ProfileNumber>2</ProfileNumber><NetworkSettings>"
           "<DHCPEnabled>Yes</DHCPEnabled><IPAddress>10.1.1.1</IPAddress><SubnetMask>255.0.0.0"
           "</SubnetMask></NetworkSettings></Profile1></ProfileSettings>")
    assert import_text(sb, doc(net)) == (7, 3)
    assert dump(sb, "network", 1) == before

    # The MWI and LED pair stores exactly those two values.
    misc = Misc(dump(sb, "misc"))
    assert import_text(sb, doc("<SystemSettings><MWIEnabled>Yes</MWIEnabled><NetworkLEDEnabled>"
                               "No</NetworkLEDEnabled></SystemSettings>")) == (6, 0)
    after = Misc(dump(sb, "misc"))
    assert (after["mwi_enabled"], after["network_led_enabled"]) == (1, 0)
    misc["mwi_enabled"], misc["network_led_enabled"] = 1, 0
    assert after.data == misc.data
    assert sub.events(1) == [(64, [5])]
    assert sub.nothing_more()

    # Prompt mode goes out at once, before the groups that follow.
    pm = ("<ProfileSettings><Profile1><ProfileNumber>1</ProfileNumber><WLANSettings><PromptMode>Yes"
          "</PromptMode></WLANSettings><NetworkSettings><DHCPEnabled>Yes</DHCPEnabled>"
          "</NetworkSettings></Profile1></ProfileSettings><WavelinkSettings><CustomName1>x"
          "</CustomName1></WavelinkSettings>")
    assert import_text(sb, doc(pm)) == (6, 0)
    assert sub.events(2) == [(64, [5]), (64, [37])]


RULES = [
    ("<ProfileSettings><Profile1><ProfileNumber>1</ProfileNumber><ProfileEnabled>Yes</ProfileEnabled>"
     "</Profile1></ProfileSettings>", "SSID length is zero. The profile can not be enabled."),
    ("<ProfileSettings><Profile2><ProfileNumber>2</ProfileNumber><WLANSettings><PreSharedKeyType>ASCII"
     "</PreSharedKeyType><PreSharedKeyValue>" + "a" * 64 + "</PreSharedKeyValue></WLANSettings>"
     "</Profile2></ProfileSettings>", "Preshared key size is 64 for ASCII"),
    ("<ProfileSettings><Profile1><ProfileNumber>1</ProfileNumber><WLANSettings><PreSharedKeyType>ASCII"
     "</PreSharedKeyType><PreSharedKeyValue>short</PreSharedKeyValue></WLANSettings></Profile1>"
     "</ProfileSettings>", "Preshared key should be at least 8 characters"),
    ("<ProfileSettings><Profile1><ProfileNumber>3</ProfileNumber><WLANSettings><PreSharedKeyType>Hex"
     "</PreSharedKeyType><PreSharedKeyValue>abc</PreSharedKeyValue></WLANSettings></Profile1>"
     "</ProfileSettings>", "Preshared key size is not 64 for Hex"),
    ("<ProfileSettings><Profile1><ProfileNumber>1</ProfileNumber><WLANSettings><PreSharedKeyType>Hex"
     "</PreSharedKeyType><PreSharedKeyValue>" + "x" * 64 + "</PreSharedKeyValue></WLANSettings>"
     "</Profile1></ProfileSettings>", "Preshared key is type is Hex. But it contains non-hex chars."),
    ("<ProfileSettings><Profile1><ProfileNumber>1</ProfileNumber><WLANSettings><WepKeysType>ASCII"
     "</WepKeysType><WepKey1Length>40</WepKey1Length><WepKey1Value>abc</WepKey1Value></WLANSettings>"
     "</Profile1></ProfileSettings>", "WEP Key 1 must be 5 chars."),
    ("<ProfileSettings><Profile1><ProfileNumber>1</ProfileNumber><WLANSettings><WepKeysType>ASCII"
     "</WepKeysType><WepKey2Length>128</WepKey2Length><WepKey2Value>abc</WepKey2Value></WLANSettings>"
     "</Profile1></ProfileSettings>", "WEP Key 2 must be 13 chars."),
    ("<ProfileSettings><Profile1><ProfileNumber>1</ProfileNumber><WLANSettings><WepKeysType>Hex"
     "</WepKeysType><WepKey3Length>40</WepKey3Length><WepKey3Value>abc</WepKey3Value></WLANSettings>"
     "</Profile1></ProfileSettings>", "WEP Key 3 must be 10 hexdecimals."),
    ("<ProfileSettings><Profile1><ProfileNumber>1</ProfileNumber><WLANSettings><WepKeysType>Hex"
     "</WepKeysType><WepKey4Length>128</WepKey4Length><WepKey4Value>abc</WepKey4Value></WLANSettings>"
     "</Profile1></ProfileSettings>", "WEP Key 4 must be 26 hexdecimals."),
    ("<ProfileSettings><Profile1><ProfileNumber>1</ProfileNumber><WLANSettings><WepKeysType>Hex"
     "</WepKeysType><WepKey1Length>40</WepKey1Length><WepKey1Value>abcdefghij</WepKey1Value>"
     "</WLANSettings></Profile1></ProfileSettings>", "WEP Key 1 contains non-hex characters."),
    ("<ProfileSettings><Profile1><ProfileNumber>1</ProfileNumber><NetworkSettings><DHCPEnabled>No"
     "</DHCPEnabled><IPAddress>0.0.0.0</IPAddress></NetworkSettings></Profile1></ProfileSettings>",
     "For WLAN, DHCP is disabled. But the IP address is invalid"),
    ("<ProfileSettings><Profile1><ProfileNumber>1</ProfileNumber><NetworkSettings><DHCPEnabled>No"
     "</DHCPEnabled><IPAddress>10.0.0.1</IPAddress></NetworkSettings></Profile1></ProfileSettings>",
     "For WLAN, DHCP is disabled. But the subnet is invalid."),
    ("<ProfileSettings><Profile1><ProfileNumber>1</ProfileNumber><NetworkSettings><DHCPEnabled>Yes"
     "</DHCPEnabled><AlternateTFTP>Yes</AlternateTFTP></NetworkSettings></Profile1></ProfileSettings>",
     "Alternate TFTP is enabled. But the TFTP servers are invalid."),
    ("<TraceSettings><EnableRemoteSyslog>Yes</EnableRemoteSyslog></TraceSettings>",
     "Remote syslog is enabled. But the remote address is invalid."),
    ("<TraceSettings><EnableRemoteSyslog>Yes</EnableRemoteSyslog><RemoteAddress>10.0.0.1"
     "</RemoteAddress><RemotePort>600</RemotePort></TraceSettings>",
     "Remote syslog is enabled. But the remote port is invalid(valid range: 514, 1024-65535)."),
    ("<WavelinkSettings><UseAlternateServer>Yes</UseAlternateServer></WavelinkSettings>",
     "Using alternate avalanche server. But the alternate avalanche server is invalid."),
    ("<USBSettings><DHCPEnabled>No</DHCPEnabled><SubnetMask>255.0.0.0</SubnetMask></USBSettings>",
     "For USB, DHCP is disabled. But the IP address is invalid."),
    # An absent DHCPEnabled counts as "No".
    ("<USBSettings><IPAddress>10.0.0.2</IPAddress></USBSettings>",
     "For USB, DHCP is disabled. But the subnet is invalid."),
]


def test_every_validation_rule_refuses_the_file_with_its_message_and_merges_nothing(make_sandbox):
    sb = prepare(make_sandbox, "handset")
    sub = Subscriber(sb, ["sub", "64"])
    before, flash = record(sb), partitions(sb)
    for body, message in RULES:
        mark = len(sb.log())
        # Each file also carries changes that must not be merged.
        text = doc(body + "<SystemSettings><GreetingMessage>merged?</GreetingMessage></SystemSettings>"
                   "<PhoneSettings><SpeakerVolume>9</SpeakerVolume></PhoneSettings>")
        assert import_text(sb, text) == (7, 3), message
        pattern = r"PREFSD\[\d+\]: " + re.escape(message)
        assert re.search(pattern, logged_since(sb, mark, pattern)), message
        assert record(sb) == before, message
        assert partitions(sb) == flash, message
    assert sub.nothing_more()


def test_xml_requests_outside_the_file_folders_are_refused(make_sandbox):
    sb = prepare(make_sandbox, "handset")
    for path in ["/etc/exported.xml", "/var/tmp/../../etc/exported.xml", "relative.xml",
                 "/flash0/exported.xml", "/var/tmp/" + "x" * 115]:
        assert client(sb, "xml-export", path, check=False) == "7 4", path
        assert client(sb, "xml-import", path, check=False) == "7 3", path
    assert sb.run("test -e /etc/exported.xml").returncode != 0
    assert not (sb.state / "flash0" / "exported.xml").exists()
    sb.run("ln -s /etc/passwd /var/tmp/link.xml", check=True)
    assert import_xml(sb, "/var/tmp/link.xml") == (7, 3)
