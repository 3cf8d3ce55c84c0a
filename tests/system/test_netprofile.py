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
