"""One WLAN profile's edit page in a device sandbox (airlinkd, prefsd, relayd, vaultd, pagehost):
every field of the form stored through prefsd and read back with cfgclient, the server's own
checks of what the page's script checks, prompt mode for profile 1 only, the locked profile's
redirect and the duplicate-address check against a peer on the test network."""

import os
import re
import socket
import struct
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

from browser import Browser  # noqa: E402
from test_netpages import CFGCLIENT, profile  # noqa: E402
from test_pagehost import PEER, default_password  # noqa: E402
from test_site import HANDSET, boot, curl, token_of  # noqa: E402

FREE = "10.60.0.77"


def dump(sb, block, index=None):
    args = [CFGCLIENT, "dump", block] + ([str(index)] if index is not None else [])
    return bytearray.fromhex(sb.run(args, check=True).stdout.strip())


def load(sb, block, data, index=None):
    args = [CFGCLIENT, "load", block] + ([str(index)] if index is not None else [])
    sb.run(args + [bytes(data).hex()], check=True)


def text(b, at, size):
    return bytes(b[at:at + size]).split(b"\0")[0].decode()


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def ip(b, at):
    return socket.inet_ntoa(bytes(b[at:at + 4]))


def wlan_fields(p):
    """The stored profile's fields the edit page takes."""
    keys = [(u32(p, 292 + 44 * k + 8), text(p, 292 + 44 * k + 12, 32)) for k in range(4)]
    return {"ssid": text(p, 5, 33), "wlanMode": u32(p, 40), "callPowerSave": u32(p, 56),
            "exportCredentials": u32(p, 76), "checkPeapServerCert": u32(p, 80),
            "authMode": u32(p, 84), "username": text(p, 88, 64), "password": text(p, 152, 64),
            "preSharedKey": text(p, 216, 65), "keyFormat": u32(p, 284), "wepTxKey": u32(p, 288),
            "wepKeys": keys, "certType": u32(p, 984)}


def net_fields(n):
    return {"useStaticDhcp": u32(n, 0), "useStaticTftp": u32(n, 4), "ipAddr": ip(n, 12),
            "subnetMask": ip(n, 16), "gateway": ip(n, 20), "tftp": [ip(n, 40), ip(n, 44)],
            "dns": [ip(n, 48), ip(n, 52)], "domainName": text(n, 80, 64)}


def save(net, ca, auth, n, fields):
    """Posts profile n's form with a fresh token: (status, location, body)."""
    _, _, page = curl(net, ca, f"https://{HANDSET}/NetworkProfile?{n}", *auth)
    body = f"FormToken={token_of(page)}&" + urllib.parse.urlencode(fields)
    status, head, reply = curl(net, ca, f"https://{HANDSET}/Forms/NetworkProfile", *auth,
                               "--data-raw", body)
    m = re.search(r"^Location: (\S+)", head, re.M)
    return status, m[1] if m else "", reply


def input_value(body, name):
    m = re.search(rf'<input type="\w+" name="{name}" value="([^"]*)"', body)
    return m[1] if m else None


def chosen(body, name):
    m = re.search(rf'<input type="radio" name="{name}" value="(\d+)" checked', body)
    if m:
        return m[1]
    m = re.search(rf'<select name="{name}">.*?<option value="(\d+)" selected', body, re.S)
    return m[1] if m else ""


PSK = "0123456789abcdef" * 4
EVERY_FIELD = [
    ("ProfileName", "Ward 7"), ("SSID", "ward-net"), ("CallPoweSaveMode", "2"),
    ("80211Mode", "3"), ("WLANSecurityMode", "7"), ("ExportCredentials", "2"),
    ("ExportHidden", "0"), ("UserName", "bob"), ("Password", "Pass-Word-1"),
    ("PassphraseType", "2"), ("Passphrase", PSK), ("KeyType", "2"), ("WepKeyIndex", "3"),
    ("WEPKey1", "abcde"), ("keySize1", "1"), ("WEPKey2", "abcdefghijklm"), ("keySize2", "2"),
    ("WEPKey3", ""), ("keySize3", "1"), ("WEPKey4", "vwxyz"), ("keySize4", "1"),
    ("WLANEAPTLSCertType", "2"), ("validateServerCert", "1"), ("DHCPEnabled", "2"),
    ("IPAddress", FREE), ("SubnetMask", "255.255.255.0"), ("DefaultRouter1", PEER),
    ("DnsServer1", PEER), ("DnsServer2", "10.60.0.3"), ("DomainName", "ward.example"),
    ("AlternateTFTP", "1"), ("TftpServer1", "10.60.0.9"), ("TftpServer2", ""), ("Save", "Save"),
]


def test_every_field_is_stored_and_shown_and_bad_values_change_nothing(make_sandbox, make_net,
                                                                     tmp_path):
    """Profile 2 saved through every field stores each value in its profile, name and address
    blocks, and both pages show them (the information page without a password, neither page a
    secret); each bad value of the script's checks, sent by curl with a fresh token, gets
    ErrorItem with the script's message and leaves the blocks byte for byte."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    auth = ["-u", f"admin:{default_password()}"]
    status, location, _ = save(net, ca, auth, 2, EVERY_FIELD)
    assert (status, location) == (303, f"https://{HANDSET}/NetworkProfile?2")
    assert wlan_fields(profile(sb, 1)) == {
        "ssid": "ward-net", "wlanMode": 2, "callPowerSave": 3, "exportCredentials": 0,
        "checkPeapServerCert": 1, "authMode": 6, "username": "bob", "password": "Pass-Word-1",
        "preSharedKey": PSK, "keyFormat": 3, "wepTxKey": 2,
        "wepKeys": [(40, "abcde"), (128, "abcdefghijklm"), (40, ""), (40, "vwxyz")],
        "certType": 1}
    assert text(dump(sb, "wlan-name", 1), 0, 64) == "Ward 7"
    assert net_fields(dump(sb, "network", 1)) == {
        "useStaticDhcp": 1, "useStaticTftp": 0, "ipAddr": FREE, "subnetMask": "255.255.255.0",
        "gateway": PEER, "tftp": ["10.60.0.9", "0.0.0.0"], "dns": [PEER, "10.60.0.3"],
        "domainName": "ward.example"}

    _, _, page = curl(net, ca, f"https://{HANDSET}/NetworkProfile?2", *auth)
    assert {n: input_value(page, n) for n in
            ("ProfileName", "SSID", "UserName", "Password", "Passphrase", "WEPKey1", "WEPKey2",
             "WEPKey3", "IPAddress", "DomainName", "TftpServer1", "TftpServer2")} == {
        "ProfileName": "Ward 7", "SSID": "ward-net", "UserName": "bob", "Password": "********",
        "Passphrase": "*" * 64, "WEPKey1": "*****", "WEPKey2": "*" * 13, "WEPKey3": "",
        "IPAddress": FREE, "DomainName": "ward.example", "TftpServer1": "10.60.0.9",
        "TftpServer2": ""}
    assert {n: chosen(page, n) for n in
            ("CallPoweSaveMode", "80211Mode", "WLANSecurityMode", "ExportCredentials",
             "KeyType", "WepKeyIndex", "keySize2", "WLANEAPTLSCertType", "validateServerCert",
             "DHCPEnabled", "AlternateTFTP", "PromptMode")} == {
        "CallPoweSaveMode": "2", "80211Mode": "3", "WLANSecurityMode": "7",
        "ExportCredentials": "2", "KeyType": "2", "WepKeyIndex": "3", "keySize2": "2",
        "WLANEAPTLSCertType": "2", "validateServerCert": "1", "DHCPEnabled": "2",
        "AlternateTFTP": "1", "PromptMode": "2"}
    status, _, info = curl(net, ca, f"https://{HANDSET}/NetworkProfileInformation?2")
    assert status == 200
    for row in ("Profile Name</td><td class=\"value\">Ward 7", "SSID</td><td class=\"value\">ward-net",
                "Authentication Mode</td><td class=\"value\">EAP-TLS",
                "Certificate Type</td><td class=\"value\">Manufacturing Issued",
                f"IP Address</td><td class=\"value\">{FREE}",
                "Domain Name</td><td class=\"value\">ward.example"):
        assert row in info
    for secret in ("Pass-Word-1", PSK, "abcdefghijklm", "vwxyz"):
        assert secret not in page and secret not in info

    before = (profile(sb, 1), dump(sb, "wlan-name", 1), dump(sb, "network", 1))
    static = {"DHCPEnabled": "2", "IPAddress": FREE, "SubnetMask": "255.255.255.0",
              "DefaultRouter1": PEER}
    for fields, message in [
        ({"WLANSecurityMode": "6", "PassphraseType": "1", "Passphrase": "1234567"},
         "Passphrase: WPA Pre-shared key must have at least 8 characters."),
        ({"WLANSecurityMode": "6", "PassphraseType": "2", "Passphrase": "g" * 64},
         "Passphrase: WPA Pre-shared Hex key has non-hexadecimal characters."),
        ({"WLANSecurityMode": "2", "KeyType": "2", "keySize1": "2", "WEPKey1": "abcde"},
         "WEPKey1: WEP Key 1 must have 13 characters."),
        ({"WLANSecurityMode": "3", "KeyType": "1", "keySize2": "1", "WEPKey2": "abc"},
         "WEPKey2: WEP Key 2 must have 10 hexadecimal characters."),
        (dict(static, DefaultRouter1="0.0.0.0"),
         "DefaultRouter1: Default Router: 0.0.0.0 is an invalid IP address."),
        (dict(static, SubnetMask=""), "SubnetMask: Subnet Mask must not be null"),
        ({"AlternateTFTP": "2", "TftpServer1": "10.60.0.9", "TftpServer2": "300.1.1.1"},
         "TftpServer2: TFTP Server 2: 300.1.1.1 is an invalid IP address."),
    ]:
        status, _, reply = save(net, ca, auth, 2, dict(fields, SSID="changed", Save="Save"))
        assert status == 400 and "/RpError/ErrorItem" in reply and message in reply, reply
        assert (profile(sb, 1), dump(sb, "wlan-name", 1), dump(sb, "network", 1)) == before


def test_prompt_mode_lock_and_duplicate_address(make_sandbox, make_net, tmp_path):
    """Prompt mode true stores 0 from profile 2 and 1 from profile 1; a locked profile's edit
    URL leads to its information page; the static address of a peer on the test network is
    refused with the duplicate-address message after the wireless part is stored, leaving the
    address block unchanged, and a free address is stored."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    auth = ["-u", f"admin:{default_password()}"]
    misc = dump(sb, "misc")
    struct.pack_into("<I", misc, 116, 0)
    load(sb, "misc", misc)
    for n, stored in ((2, 0), (1, 1)):
        status, _, _ = save(net, ca, auth, n, {"PromptMode": "1", "Save": "Save"})
        assert status == 303
        assert u32(dump(sb, "misc"), 116) == stored, n
    _, _, page = curl(net, ca, f"https://{HANDSET}/NetworkProfile?1", *auth)
    assert chosen(page, "PromptMode") == "1"

    ui = dump(sb, "ui")
    struct.pack_into("<I", ui, 200 + 4 * 2, 1)
    load(sb, "ui", ui)
    status, head, _ = curl(net, ca, f"https://{HANDSET}/NetworkProfile?3", *auth)
    assert status == 302 and f"Location: https://{HANDSET}/NetworkProfileInformation?3" in head

    before = dump(sb, "network", 1)
    static = {"DHCPEnabled": "2", "SubnetMask": "255.255.255.0", "DefaultRouter1": PEER,
              "SSID": "stored-first", "Save": "Save"}
    status, location, _ = save(net, ca, auth, 2, dict(static, IPAddress=PEER))
    assert (status, location) == (303, f"https://{HANDSET}/StatusMessage?2,2,1")
    assert dump(sb, "network", 1) == before
    assert wlan_fields(profile(sb, 1))["ssid"] == "stored-first"
    _, _, message = curl(net, ca, location, *auth)
    assert "Duplicate IP has been detected. Please select different IP address" in message
    assert f"Duplicate IP[{PEER}] detected on tiwlan0" in sb.log()
    status, location, _ = save(net, ca, auth, 2, dict(static, IPAddress=FREE))
    assert (status, location) == (303, f"https://{HANDSET}/NetworkProfile?2")
    assert net_fields(dump(sb, "network", 1))["ipAddr"] == FREE


def test_the_browser_checks_confirms_and_saves_the_profile(make_sandbox, make_net, tmp_path,
                                                           request):
    """Chromium on profile 2: each script check shows its alert for its bad value and posts
    nothing, so the record is unchanged; confirming the credential removal clears the form's
    credentials and selects the defaults, dismissing it puts the radio back; a save through the
    fields stores them and both pages show them (a screenshot of each kept)."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    p = profile(sb, 1)
    p[88:88 + 64] = b"carol".ljust(64, b"\0")
    p[152:152 + 64] = b"Old-Secret".ljust(64, b"\0")
    struct.pack_into("<I", p, 76, 0)
    load(sb, "wlan", p, 1)
    before = (profile(sb, 1), dump(sb, "network", 1))
    b = Browser(net, tmp_path, ca.pem, request.node.name)
    page = f"https://{HANDSET}/NetworkProfile?2"
    try:
        b.login(f"https://{HANDSET}", "admin", default_password(), path="/NetworkProfile?2")
        for mode, steps, message in [
            ("6", [("click", "input[name=PassphraseType][value='1']"),
                   ("fill", "input[name=Passphrase]", "1234567")],
             "WPA Pre-shared key must have at least 8 characters."),
            ("6", [("click", "input[name=PassphraseType][value='2']"),
                   ("fill", "input[name=Passphrase]", "abc")],
             "WPA Pre-shared Hex key size must be 64"),
            ("2", [("click", "input[name=KeyType][value='2']"),
                   ("click", "input[name=keySize1][value='1']"),
                   ("fill", "input[name=WEPKey1]", "abc")],
             "WEP Key 1 must have 5 characters."),
            ("3", [("click", "input[name=KeyType][value='1']"),
                   ("click", "input[name=keySize2][value='2']"),
                   ("fill", "input[name=WEPKey2]", "0123456789abcdef0123456789".replace("f", "g"))],
             "WEP Key 2 has non-hexadecimal characters."),
            ("1", [("click", "input[name=DHCPEnabled][value='2']"),
                   ("fill", "input[name=IPAddress]", "10.60.0.300")],
             "IP Address: 10.60.0.300 is an invalid IP address."),
            ("1", [("click", "input[name=DHCPEnabled][value='2']"),
                   ("fill", "input[name=IPAddress]", FREE),
                   ("fill", "input[name=SubnetMask]", "")],
             "Subnet Mask must not be null"),
            ("1", [("click", "input[name=AlternateTFTP][value='2']"),
                   ("fill", "input[name=TftpServer1]", "0.0.0.0")],
             "TFTP Server 1: 0.0.0.0 is an invalid IP address."),
        ]:
            b.get(page)
            b.choose("select[name=WLANSecurityMode]", mode)
            for op, css, *value in steps:
                b.press(css) if op == "click" else b.fill(css, value[0])
            assert b.click("input[type=submit]") is None
            assert b.alert() == message
            assert b.url() == page
            assert (profile(sb, 1), dump(sb, "network", 1)) == before

        b.get(page)
        b.press("input[name=ExportCredentials][value='1']")
        assert b.alert(accept=False) == "All the security credentials will be removed. Continue?"
        assert b.checked("input[name=ExportCredentials][value='2']")
        b.choose("select[name=WLANSecurityMode]", "2")
        b.press("input[name=KeyType][value='2']")
        b.press("input[name=keySize3][value='2']")
        b.press("input[name=WepKeyIndex][value='4']")
        b.press("input[name=ExportCredentials][value='1']")
        assert b.alert(accept=True) == "All the security credentials will be removed. Continue?"
        assert [b.value(f"input[name={n}]") for n in
                ("UserName", "Password", "Passphrase", "WEPKey1", "WEPKey2", "WEPKey3",
                 "WEPKey4")] == [""] * 7
        for css in ("PassphraseType][value='1'", "KeyType][value='1'", "WepKeyIndex][value='1'",
                    "keySize3][value='1'", "ExportCredentials][value='1'"):
            assert b.checked(f"input[name={css}]"), css
        b.screenshot("credentials-removed")

        b.get(page)
        b.fill("input[name=ProfileName]", "Browser Ward")
        b.fill("input[name=SSID]", "browser-net")
        b.choose("select[name=CallPoweSaveMode]", "2")
        b.choose("select[name='80211Mode']", "5")
        b.choose("select[name=WLANSecurityMode]", "6")
        b.fill("input[name=UserName]", "dave")
        b.fill("input[name=Password]", "New-Secret")
        b.press("input[name=PassphraseType][value='1']")
        b.fill("input[name=Passphrase]", "long enough phrase")
        b.press("input[name=DHCPEnabled][value='2']")
        assert b.checked("input[name=AlternateTFTP][value='2']")   # forced by static addressing
        b.press("input[name=DHCPEnabled][value='1']")
        b.press("input[name=AlternateTFTP][value='1']")
        b.fill("input[name=DomainName]", "browser.example")
        assert b.click("input[type=submit]") == page
        stored = wlan_fields(profile(sb, 1))
        assert (stored["ssid"], stored["callPowerSave"], stored["wlanMode"], stored["authMode"],
                stored["username"], stored["password"], stored["preSharedKey"],
                stored["keyFormat"] & 2) == \
            ("browser-net", 3, 4, 5, "dave", "New-Secret", "long enough phrase", 0)
        assert text(dump(sb, "wlan-name", 1), 0, 64) == "Browser Ward"
        addr = net_fields(dump(sb, "network", 1))
        assert (addr["useStaticDhcp"], addr["useStaticTftp"], addr["domainName"]) == \
            (0, 0, "browser.example")
        assert b.value("input[name=Passphrase]") == "********"
        assert b.value("input[name=SSID]") == "browser-net"
        b.get(f"https://{HANDSET}/NetworkProfileInformation?2")
        assert "\nSSID browser-net\n" in b.text("table#wireless")
        assert "\nAuthentication Mode Auto(AKM)\n" in b.text("table#security")
    finally:
        b.close()


def test_alternate_tftp_servers_must_be_in_the_trust_list(make_sandbox, make_net, tmp_path):
    """With a trust list from the builder naming TFTP server A: A is stored; B is refused with
    "TFTP Server Not In CTL" and the address block unchanged; server 1 of 0.0.0.0 with server 2
    B is refused (the check runs with the reply held, off the engine's thread)."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures",
                                    "sgnfile"))
    import pki
    import sgnfile
    from test_vaultd_trustlist import ISSUER, put, update

    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    auth = ["-u", f"admin:{default_password()}"]
    keys = pki.Pki(tmp_path / "ctl-pki")
    sast, tftp = keys.key("sast"), keys.key("tftp")
    server_a, server_b = "10.60.0.9", "10.60.0.10"
    recs = [{"role": 0, "issuer": ISSUER, "serial": "0a0b", "subject": "CN=SAST;O=Example",
             "pubkey": str(sast.pem)},
            {"role": 3, "issuer": ISSUER, "serial": "03", "ip": server_a,
             "pubkey": str(tftp.pem)}]
    ctl = sgnfile.build({"out": str(tmp_path / "ctl.tlv"), "key": str(sast.pem),
                         "filename": "CTLFile.tlv", "timestamp": 1700000000,
                         "signer": {"name": "CN=SAST signer", "serial": "0a0b",
                                    "issuer": ISSUER},
                         "ctl": recs})
    put(sb, "/usr/tmp/CTLFile.tlv", ctl)
    assert update(sb)[-1] == 6

    tftp_fields = {"AlternateTFTP": "2", "Save": "Save"}
    status, location, _ = save(net, ca, auth, 2, dict(tftp_fields, TftpServer1=server_a))
    assert (status, location) == (303, f"https://{HANDSET}/NetworkProfile?2")
    assert net_fields(dump(sb, "network", 1))["tftp"] == [server_a, "0.0.0.0"]
    before = dump(sb, "network", 1)
    for first, second in ((server_b, ""), (server_a, server_b)):
        status, location, _ = save(net, ca, auth, 2,
                                   dict(tftp_fields, TftpServer1=first, TftpServer2=second))
        assert (status, location) == (303, f"https://{HANDSET}/StatusMessage?2,2,2")
        assert dump(sb, "network", 1) == before
    _, _, message = curl(net, ca, location, *auth)
    assert "TFTP Server Not In CTL" in message
    assert f"TFTP Server1={server_b} is not found in CTL" in sb.log()
    status, _, reply = save(net, ca, auth, 2,
                            dict(tftp_fields, TftpServer1="0.0.0.0", TftpServer2=server_b))
    assert status == 400 and "TFTP Server 1: 0.0.0.0 is an invalid IP address." in reply
    assert dump(sb, "network", 1) == before


def test_the_advanced_page_stores_channels_and_powers(make_sandbox, make_net, tmp_path, request):
    """Through the advanced form (curl, read back with cfgclient, as one table): an unchecked
    channel keeps its power and loses bits 6 and 7, "17 dBm" stores 17, every 5 GHz element
    outside the page's 23 is cleared; 5,500,000 selects "5.5 Mbps" and shows 5; a negative
    surplus shows an empty field and 8.0 is refused. Chromium: "Clear All" of a band gets its
    alert, "Check Non-Overlap" leaves 1, 6, 11 and 14 checked; both pages are kept as
    screenshots."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    auth = ["-u", f"admin:{default_password()}"]
    p = profile(sb, 1)
    cp = 988
    p[cp + 0] = 0xC0 | 10
    p[cp + 1] = 0xC0 | 5
    p[cp + 37 + 13] = 0xC0 | 7
    p[cp + 180 + 13] = 0xC0 | 3
    struct.pack_into("<I", p, 64, 5500000)
    struct.pack_into("<f", p, 68, -1.0)
    load(sb, "wlan", p, 1)
    _, _, page = curl(net, ca, f"https://{HANDSET}/AdvancedProfile?2", *auth)
    assert chosen(page, "MinPhyRate") == "3" and input_value(page, "SurplusBandwidth") == ""
    _, _, info = curl(net, ca, f"https://{HANDSET}/AdvancedProfileInformation?2")
    assert 'Minimum PHY Rate</td><td class="value">5<' in info

    fields = {"MinPhyRate": "3", "SurplusBandwidth": "", "80211GEnabled1": "on",
              "Channel1Power": "16", "Channel2Power": "3", "80211AEnabled36": "on",
              "Channel36Power": "11", "Save": "Save"}
    _, _, page = curl(net, ca, f"https://{HANDSET}/AdvancedProfile?2", *auth)
    status, head, _ = curl(net, ca, f"https://{HANDSET}/Forms/AdvancedProfile", *auth, "--data-raw",
                           f"FormToken={token_of(page)}&" + urllib.parse.urlencode(fields))
    assert status == 303 and f"Location: https://{HANDSET}/AdvancedProfile?2" in head
    stored = profile(sb, 1)[cp:cp + 194]
    assert [(e, stored[e]) for e in (0, 1, 2, 36 + 13, 37 + 13, 180 + 13)] == \
        [(0, 0xC0 | 17), (1, 4), (2, p[cp + 2] & 0x3F), (49, 0xC0 | 12), (50, 7), (193, 3)]
    _, _, info = curl(net, ca, f"https://{HANDSET}/AdvancedProfileInformation?2")
    assert '<td class="channel">1</td><td class="state">Enabled</td><td class="power">17 dBm' \
        in info
    assert '<td class="channel">2</td><td class="state">Disabled</td><td class="power">4 dBm' \
        in info

    before = profile(sb, 1)
    _, _, page = curl(net, ca, f"https://{HANDSET}/AdvancedProfile?2", *auth)
    status, _, reply = curl(net, ca, f"https://{HANDSET}/Forms/AdvancedProfile", *auth,
                            "--data-raw", f"FormToken={token_of(page)}&" +
                            urllib.parse.urlencode(dict(fields, SurplusBandwidth="8.0")))
    assert status == 400 and \
        "Surplus bandwidth must be a positive value less than or equal to 7.9." in reply
    assert profile(sb, 1) == before

    b = Browser(net, tmp_path, ca.pem, request.node.name)
    try:
        b.login(f"https://{HANDSET}", "admin", default_password(), path="/AdvancedProfile?2")
        b.press("input[value='Check Non-Overlap']")
        assert [b.checked(f"input[name='80211GEnabled{c}']") for c in range(1, 15)] == \
            [c in (1, 6, 11, 14) for c in range(1, 15)]
        b.press("input[value='Clear All']")
        assert b.click("input[type=submit]") is None
        assert b.alert() == "At least one channel should be active in 802.11G"
        assert profile(sb, 1) == before
        b.get(f"https://{HANDSET}/AdvancedProfileInformation?2")
    finally:
        b.close()
