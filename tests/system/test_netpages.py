"""The network pages in a device sandbox (airlinkd, prefsd, relayd, vaultd, pagehost): the
profile list stores the enable boxes through prefsd, refusing a profile without an SSID; the
list's status follows the status record; the WLAN statistics show the radio model's counters
in their cells. Values are read back with cfgclient."""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

from browser import Browser  # noqa: E402
from test_pagehost import default_password  # noqa: E402
from test_site import HANDSET, boot, curl, token_of  # noqa: E402

CFGCLIENT = "/usr/local/bin/cfgclient"
AIRLINKCTL = "/usr/local/bin/airlinkctl"
MOSKPROBE = "/usr/local/bin/moskprobe"


def profile(sb, index):
    return bytearray.fromhex(sb.run([CFGCLIENT, "dump", "wlan", str(index)],
                                    check=True).stdout.strip())


def set_profile(sb, index, ssid, enabled):
    p = profile(sb, index)
    p[4] = enabled
    p[5:38] = ssid.encode().ljust(33, b"\0")
    sb.run([CFGCLIENT, "load", "wlan", str(index), p.hex()], check=True)


def rows(body):
    """Each profile row's cells, tags removed."""
    out = []
    for m in re.finditer(r'<tr id="profile\d">(.*?)</tr>', body):
        cells = re.split(r"</td><td[^>]*>", m[1])
        out.append([re.sub(r"<[^>]*>", "", c).strip() for c in cells])
    return out


def test_the_list_stores_the_boxes_and_refuses_a_profile_without_ssid(make_sandbox, make_net,
                                                                       tmp_path):
    """Checking profile 3, whose SSID is empty, stores profiles 1 and 2 and answers section 1
    message 1, leaving 3 and 4 as they were; unchecking all four disables all four; "Active"
    follows the status record's selected profile and all read "Inactive" at -1."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    auth = ["-u", f"admin:{default_password()}"]
    for i, (ssid, enabled) in enumerate([("one", 0), ("two", 0), ("", 0), ("four", 1)]):
        set_profile(sb, i, ssid, enabled)
    before = [profile(sb, i) for i in range(4)]

    status, _, body = curl(net, ca, f"https://{HANDSET}/NetworkProfiles", *auth)
    assert status == 200
    form = f"FormToken={token_of(body)}&ProfileEnabled1=on&ProfileEnabled2=on" \
           "&ProfileEnabled3=on&phidden3=forged&Save=Save"
    status, head, _ = curl(net, ca, f"https://{HANDSET}/Forms/NetworkProfiles", *auth, "-d", form)
    assert status == 303 and f"Location: https://{HANDSET}/StatusMessage?1,1\n" in head + "\n"
    after = [profile(sb, i) for i in range(4)]
    assert [p[4] for p in after] == [1, 1, 0, 1]
    assert after[2] == before[2] and after[3] == before[3]
    _, _, message = curl(net, ca, f"https://{HANDSET}/StatusMessage?1,1", *auth)
    assert "To enable a profile, SSID must be non-zero length." in message

    status, _, body = curl(net, ca, f"https://{HANDSET}/NetworkProfiles", *auth)
    status, head, _ = curl(net, ca, f"https://{HANDSET}/Forms/NetworkProfiles", *auth,
                           "-d", f"FormToken={token_of(body)}&Save=Save")
    assert status == 303 and f"Location: https://{HANDSET}/NetworkProfiles\n" in head + "\n"
    assert [profile(sb, i)[4] for i in range(4)] == [0, 0, 0, 0]

    sb.run([MOSKPROBE, "select-profile", "1"], check=True)
    for url in ("/NetworkProfiles", "/NetworkProfilesInformation"):
        _, _, body = curl(net, ca, f"https://{HANDSET}{url}", *auth)
        assert [r[-1] for r in rows(body)] == ["Inactive", "Active", "Inactive", "Inactive"]
        assert [r[-2] for r in rows(body)] == ["one", "two", "", "four"]
    sb.run([MOSKPROBE, "select-profile", "-1"], check=True)
    _, _, body = curl(net, ca, f"https://{HANDSET}/NetworkProfilesInformation")
    assert [r[-1] for r in rows(body)] == ["Inactive"] * 4
    assert [r[1] for r in rows(body)] == ["No"] * 4


# The statistics page's cells: label and counter word, left and right per row.
WORD_MAP = [
    ("Rx OK Frames", 0), ("Rx error frames", 4), ("Rx unicast frames", 1),
    ("Rx multicast frames", 2), ("Rx broadcast frames", 3), ("Rx FCS frames", 6),
    ("Rx beacons", 9), ("Association Rejects", 10), ("Association Timeouts", 11),
    ("Authentication Rejects", 12), ("Authentication Timeouts", 13),
] + [(label, base + 2 * r + side)
     for base in (31, 61)
     for r, pair in enumerate([("Tx OK Frames", "Tx error frames"),
                               ("Tx unicast frames", "Tx multicast frames"),
                               ("Tx broadcast frames", "RTS fail counter"),
                               ("ACK fail counter", "Retries counter"),
                               ("Multiple retries counter", "Failed retries counter"),
                               ("Tx timeout counter", "Other fail counter"),
                               ("Success counter", "Max retry limit counter")])
     for side, label in enumerate(pair)]


def test_the_statistics_show_the_radios_counters_by_the_word_map(make_sandbox, make_net,
                                                                   tmp_path):
    """Counters set in the radio model appear in the cell beside their label, each word in its
    own cell, read twice without being reset; the page needs no password."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    for label, word in WORD_MAP:
        sb.run([AIRLINKCTL, "stat", str(word), str(1000 + word * 7)], check=True)
    sb.run([AIRLINKCTL, "stat", "5", "4294967295"], check=True)   # not shown
    for _ in range(2):
        status, _, body = curl(net, ca, f"https://{HANDSET}/WLANStatistics")
        assert status == 200
        cells = re.findall(r'<td>([^<]+)</td><td id="w(\d+)" align="right">(\d+)</td>', body)
        assert [(label, int(w)) for label, w, _ in cells] == WORD_MAP
        assert all(int(v) == 1000 + int(w) * 7 for _, w, v in cells)
        assert "4294967295" not in body
    for title in ("Rx Statistics", "Tx Statistics (Best Effort)", "Tx Statistics (Voice)"):
        assert f"<b>{title}</b>" in body


def test_the_browser_refuses_a_box_without_ssid_and_shows_each_page(make_sandbox, make_net,
                                                                    tmp_path, request):
    """Chromium: ticking the box of a profile without an SSID shows the script's alert and the
    box stays clear, so saving leaves the profile disabled; the list, its information twin, a
    profile's information page and the statistics are shown (a screenshot of each kept)."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    for i, (ssid, enabled) in enumerate([("one", 1), ("two", 0), ("", 0), ("four", 0)]):
        set_profile(sb, i, ssid, enabled)
    sb.run([AIRLINKCTL, "stat", "0", "4242"], check=True)
    b = Browser(net, tmp_path, ca.pem, request.node.name)
    try:
        b.login(f"https://{HANDSET}", "admin", default_password(), path="/NetworkProfiles")
        assert b.texts("td.ssid") == ["one", "two", "", "four"]
        b.click("input[name=ProfileEnabled3]")
        assert b.alert() == "To enable a profile, SSID must be non-zero length"
        assert b.click("input[type=submit]") == f"https://{HANDSET}/NetworkProfiles"
        assert [profile(sb, i)[4] for i in range(4)] == [1, 0, 0, 0]
        b.get(f"https://{HANDSET}/NetworkProfilesInformation")
        assert b.texts("td.enabled") == ["Yes", "No", "No", "No"]
        b.get(f"https://{HANDSET}/NetworkProfileInformation?1")
        assert "\nSSID one\n" in b.text("table#wireless")
        b.get(f"https://{HANDSET}/WLANStatistics")
        assert b.text("td#w0") == "4242"
    finally:
        b.close()
