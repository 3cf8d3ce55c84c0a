"""prefput in a device sandbox, driven through a pseudo-terminal: the editors'
prompts in order with the current values, empty answers leaving each block
byte-identical, cut texts, hidden secrets read with echo off, bad answers
refused, the WLAN security modes, the status record, export and import
between two handsets, and the exit statuses."""

import base64
import struct

import pytest

from console_fixture import MFG_ITEMS, SECRETS, fixture_image, mfg_record, prepare
from console_pty import Console, converse

USAGE = ("Usage: prefput -factory -wlan -netprofile -sccp -misc -mode -syslog -ui -url -network "
         "-status -usb -gmode -import -export -gwlan -netdefault -userdefault -security -wavelink")


@pytest.fixture
def handset(make_sandbox):
    return prepare(make_sandbox, image_bytes=fixture_image(), mfg=mfg_record(MFG_ITEMS))


def dump(sb, block, index=None):
    argv = ["/usr/local/bin/cfgclient", "dump", block] + ([str(index)] if index is not None else [])
    return bytes.fromhex(sb.run(argv, check=True).stdout.strip())


def answer_all_empty(c, last_profile_number=None):
    """Answers every prompt empty; a WLAN editor's second profile number ends it."""
    numbers = 0
    while (prompt := c.wait_prompt()) is not None:
        if prompt.startswith("Profile Number") and last_profile_number is not None:
            numbers += 1
            if numbers > 1:
                c.answer(last_profile_number)
                continue
        c.answer("")
    return c.finish()


def names(c):
    return [p.rsplit(" [", 1)[0].rstrip(":") for p in c.prompts]


BLOCK_EDITORS = [
    ("-misc", "misc", None, "greetingMsg [Good morning]: ", "Prompt Mode"),
    ("-sccp", "sccp", None, "HalvaneName-0 [cm1.corp]: ", "minimumRingVolume"),
    ("-syslog", "syslog", None, "reset_on_reboot [0]: ", "trace_level[other]"),
    ("-ui", "ui", None, "backlightOn [1]: ", "displayIdleTimeout"),
    ("-url", "url", None, "serUrl [http://svc.corp/services]: ", "pushToTalkURL"),
    ("-usb", "usb", None, "useStaticDhcp [1]: ", "dnsServers-7"),
    ("-gmode", "globalmode", None, "ringVolume [3]: ", "Ring for line 6"),
    ("-security", "security", None, "deviceSecurityMode [2]: ", "capfProcessNodeName"),
    ("-wavelink", "wavelink", None, "enableWavelink [1]: ", "customPropertyValue4"),
    ("-netprofile", "network", 0, "Profile Number [0]: ", "Domain Name"),
]


@pytest.mark.parametrize("switch,block,index,first,last", BLOCK_EDITORS,
                         ids=[e[0] for e in BLOCK_EDITORS])
def test_empty_answers_leave_the_block_byte_identical(handset, switch, block, index, first, last):
    """Each editor asks every field with its current value, from the first to the last, and
    empty answers write the block back unchanged."""
    before = dump(handset, block, index)
    c = Console(handset, ["/bin/prefput", switch])
    assert answer_all_empty(c) == 0, c.shown
    assert c.prompts[0] == first
    assert names(c)[-1] == last
    assert len(set(names(c))) == len(names(c)) - (switch == "-sccp")  # connMonDuration twice
    assert dump(handset, block, index) == before
    for secret in SECRETS:
        assert secret not in c.shown


def test_misc_prompts_in_order_cuts_the_greeting_and_keeps_the_hidden_password(handset):
    """A 40-character greeting stores 14 characters, and "<hidden text>" keeps the password."""
    before = dump(handset, "misc")
    rc, c = converse(handset, ["/bin/prefput", "-misc"],
                     ["G" * 40, "", "", "", "<hidden text>", "", "", "", "", ""])
    assert rc == 0
    assert c.prompts == [
        "greetingMsg [Good morning]: ", "welcomeMsg [Welcome]: ", "languageChoice [2]: ",
        "xnp_enabled [0]: ", "adminPassword [<hidden text>]: ", "unlockSettingsSequence [3]: ",
        "mwi_enabled [1]: ", "network_led_enabled [1]: ", "Left Softkey [4]: ",
        "Prompt Mode [0]: "]
    after = dump(handset, "misc")
    assert after[:15] == b"G" * 14 + b"\0"
    assert after[15:] == before[15:]
    assert "Fixture-Admin-7" not in c.shown


def test_a_new_admin_password_is_stored_without_showing_on_the_terminal(handset):
    """The password typed at a hidden prompt is not echoed, and it is stored."""
    rc, c = converse(handset, ["/bin/prefput", "-misc"],
                     ["", "", "", "", "New-Admin-Pass-5", "", "", "", "", ""])
    assert rc == 0
    assert "New-Admin-Pass-5" not in c.shown
    assert b"New-Admin-Pass-5\0" in dump(handset, "misc")


def test_bad_answers_print_their_message_and_change_nothing(handset):
    """Bad number, hexadecimal, fraction and address answers are refused with their messages."""
    misc, wlan, net = dump(handset, "misc"), dump(handset, "wlan", 0), dump(handset, "network", 0)
    rc, c = converse(handset, ["/bin/prefput", "-misc"], ["", "", "two", "", "", "", "", "", "", ""])
    assert rc == 0 and "Unable to parse the number string" in c.shown
    rc, c = converse(handset, ["/bin/prefput", "-netprofile"],
                     ["0", "", "", "", "10.20.30", "", "", "", "", "", "", "", "", "", "", "",
                      "", "", "", "", "", ""])
    assert rc == 0 and "Unable to convert ip addr: 10.20.30" in c.shown
    # Profile 0, advanced channel settings: a bad fraction, then a bad channel power.
    answers = ["0", "", "", "", "", "1", "", "1.2.3", "", "", "", "", "zz"]
    c = Console(handset, ["/bin/prefput", "-wlan"])
    for a in answers:
        c.answer(a)
    assert answer_all_empty(c, last_profile_number="9") == 0
    assert "Unable to parse the float string" in c.shown
    assert "Unable to parse the hex string" in c.shown
    assert "TSPEC SurplusBandwidthAllowance [1.250000]: " in c.prompts
    assert "Channel 1 [0xcc]: " in c.prompts
    # Mode 0 (2.4 GHz only): no 5 GHz channel is asked.
    assert not [p for p in c.prompts if p.startswith("Channel 36 ")]
    assert (dump(handset, "misc"), dump(handset, "wlan", 0), dump(handset, "network", 0)) == \
        (misc, wlan, net)


def wlan_fields(raw):
    text = lambda off, n: raw[off:off + n].split(b"\0")[0].decode()
    return {
        "auth": struct.unpack_from("<I", raw, 84)[0],
        "user": text(88, 64), "password": text(152, 64), "psk": text(216, 65),
        "keyFormat": struct.unpack_from("<I", raw, 284)[0],
        "txKey": struct.unpack_from("<I", raw, 288)[0],
        "wep": [(struct.unpack_from("<I", raw, 292 + 44 * k + 8)[0], text(292 + 44 * k + 12, 32))
                for k in range(4)],
        "peap": struct.unpack_from("<I", raw, 80)[0],
        "certFile": text(468, 257), "keyFile": text(725, 257),
        "certType": struct.unpack_from("<I", raw, 984)[0],
    }


# Per mode: the answers after the mode, and what the profile then holds.
WEP = ["1", "2"] + sum([["128", f"wepkey{k}-Secret"] for k in range(4)], [])
MODES = [
    (0, [], {}),
    (1, WEP, {"keyFormat": 1, "txKey": 2, "wep": [(128, f"wepkey{k}-Secret") for k in range(4)]}),
    (2, WEP, {"keyFormat": 1, "txKey": 2}),
    (3, ["leap-user", "leap-Secret-3"], {"user": "leap-user", "password": "leap-Secret-3"}),
    (4, ["fast-user", "fast-Secret-4"], {"user": "fast-user", "password": "fast-Secret-4"}),
    (5, ["akm-user", "akm-Secret-5", "0", "abcdef0123456789" * 4],
     {"user": "akm-user", "password": "akm-Secret-5", "keyFormat": 2, "psk": "abcdef0123456789" * 4}),
    (6, ["3", "tls-user", "tls-Secret-6", "/flash0/c.pem", "/flash0/k.pem"],
     {"certType": 3, "user": "tls-user", "password": "tls-Secret-6", "certFile": "/flash0/c.pem",
      "keyFile": "/flash0/k.pem"}),
    (7, ["peap-user", "peap-Secret-7", "1"],
     {"user": "peap-user", "password": "peap-Secret-7", "peap": 1}),
]


@pytest.mark.parametrize("mode,answers,expect", MODES, ids=[f"mode{m[0]}" for m in MODES])
def test_each_security_mode_stores_what_was_typed(handset, mode, answers, expect):
    """Modes 0 to 7 ask their own credentials, store them, and show no secret on the terminal."""
    c = Console(handset, ["/bin/prefput", "-wlan"])
    for a in ["1"] + [""] * 8 + [str(mode)] + answers + ["9"]:
        c.answer(a)
    assert c.finish() == 0, c.shown
    held = wlan_fields(dump(handset, "wlan", 1))
    assert held["auth"] == mode
    for key, value in expect.items():
        assert held[key] == value, key
    for a in answers:
        if "Secret" in a or a == "abcdef0123456789" * 4:
            assert a not in c.shown
    if mode == 0:
        assert "Open-no-WEP selected" in c.shown
    assert "5 = Auto(AKM)" in c.shown


def test_mode_eight_is_refused_and_the_profile_stays(handset):
    """A security mode past 7 prints "Invalid Wlan_security_mode" and writes nothing."""
    before = dump(handset, "wlan", 1)
    c = Console(handset, ["/bin/prefput", "-wlan"])
    for a in ["1"] + [""] * 8 + ["8", "9"]:
        c.answer(a)
    assert c.finish() == 1
    assert "Invalid Wlan_security_mode" in c.shown
    assert dump(handset, "wlan", 1) == before


def test_changed_status_entries_reach_the_record_and_the_packet_size_the_radio(handset):
    """Only changed entries are written: they show in prefdump -status, and a new packet
    size reaches the WLAN model as a bandwidth request."""
    handset.run(["/usr/local/bin/airlinkctl", "admission", "grant"], check=True)
    answers = {"tos_value": "184", "rtp_packet_size": "40", "rtp_mean_rate": "64000",
               "ap_name": "ap-test-7", "led_index": "2", "led_status": "1", "led_color": "3",
               "try_roaming": "1", "load_server": "10.9.8.7"}
    c = Console(handset, ["/bin/prefput", "-status"])
    while (prompt := c.wait_prompt()) is not None:
        name = prompt.rsplit(" [", 1)[0].rstrip(":")
        c.answer(answers.get(name, ""))
    assert c.finish() == 0, c.shown
    assert names(c)[:11] == ["wlanmac_download", "wlandef_download", "qdnmac_download",
                             "defmac_download", "distringlist_download", "dictionary_download",
                             "kate_download", "font_download", "tones_download",
                             "network_profiles_download", "selected WLAN Profile"]
    assert names(c)[-4:] == ["led_index", "led_status", "led_color", "try_roaming"]
    shown = handset.run(["/bin/prefdump", "-status"], check=True).stdout.splitlines()
    for line in ["  tos_value: 184", "  ap_name: ap-test-7", "  load_server: 10.9.8.7",
                 "  led_status[2]: 1 led_color[2]: 3", "  try_roaming: 1"]:
        assert line in shown
    requests = handset.run(["/usr/local/bin/airlinkctl", "requests"], check=True).stdout
    assert "name=prefput packet=40 bandwidth=64000" in requests


def test_mode_alone_prints_nothing_and_changes_nothing(handset):
    """-mode is accepted, prints nothing and succeeds."""
    before = [dump(handset, b) for b in ("misc", "sccp", "globalmode")]
    r = handset.run(["/bin/prefput", "-mode"])
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert [dump(handset, b) for b in ("misc", "sccp", "globalmode")] == before


@pytest.mark.parametrize("args", [[], ["-bogus"], ["-misc", "misc"], ["-all"]])
def test_a_bad_command_line_prints_the_usage_and_fails(handset, args):
    """No switch, or one not matched exactly, prints the usage and exits 1."""
    r = handset.run(["/bin/prefput", *args])
    assert (r.returncode, r.stdout) == (1, USAGE + "\n")


def test_netdefault_prints_its_failure_text(handset):
    """prefsd refuses the network reset: the tool says so and exits 1."""
    r = handset.run(["/bin/prefput", "-netdefault"])
    assert (r.returncode, r.stdout) == (1, "Unable to set the network config to defaults\n")


def copy_file(src, src_path, dst, dst_path):
    data = src.run(["base64", src_path], check=True).stdout
    dst.run(["/bin/sh", "-c", f"base64 -d > {dst_path}"], input=data, check=True)
    return base64.b64decode(data)


def in_var_tmp(argv):
    return ["/bin/sh", "-c", "cd /var/tmp && exec " + " ".join(argv)]


def wavelink_carried(raw):
    """enable, useAltServer and altServer: what both forms carry."""
    return raw[0:4], raw[68:72], raw[72:136]


@pytest.mark.parametrize("kind", ["xml", "binary"])
def test_export_then_import_on_a_second_handset_carries_the_settings(make_sandbox, kind):
    """A relative file name is made absolute under the current folder; what one handset
    exports, the other imports (the binary form with its pass phrase)."""
    a = prepare(make_sandbox, name="a")
    b = prepare(make_sandbox, name="b")
    rc, c = converse(a, ["/bin/prefput", "-wavelink"],
                     ["1", "", "", "1", "alt.example"] + [""] * 9)
    assert rc == 0, c.shown
    assert "altAvalancheServer []: " in c.prompts
    phrase = ["Pass-Phrase-31"] if kind == "binary" else []
    export, import_ = ("-xmlexport", "-xmlimport") if kind == "xml" else ("-export", "-import")
    rc, c = converse(a, in_var_tmp(["/bin/prefput", export]), ["settings.pkg"] + phrase)
    assert rc == 0, c.shown
    assert "Pass-Phrase-31" not in c.shown
    assert copy_file(a, "/var/tmp/settings.pkg", b, "/var/tmp/settings.pkg")
    carried = wavelink_carried(dump(a, "wavelink"))
    assert carried[2].startswith(b"alt.example\0")
    assert wavelink_carried(dump(b, "wavelink")) != carried
    rc, c = converse(b, in_var_tmp(["/bin/prefput", import_]), ["settings.pkg"] + phrase)
    assert rc == 0, c.shown
    assert wavelink_carried(dump(b, "wavelink")) == carried


def test_an_export_outside_prefsds_folders_prints_the_failure_text(handset):
    """prefsd's folder table refuses a file elsewhere; an empty name skips the export."""
    rc, c = converse(handset, ["/bin/prefput", "-xmlexport"], ["/flash0/out.pkg"])
    assert rc == 1 and "Unable to export XML configuration" in c.shown
    rc, c = converse(handset, ["/bin/prefput", "-xmlexport"], [""])
    assert rc == 0 and "Unable to" not in c.shown


def test_the_wlan_editor_asks_in_order_and_stores_a_new_profile_name(handset):
    """Profile 0's prompts come in order with its values (2.4 GHz only: no 5 GHz channel),
    a new name is stored with the profile, and the editor asks for the next profile."""
    c = Console(handset, ["/bin/prefput", "-wlan"])
    for a in ["0", "Renamed", "", "", "", "1"] + [""] * 20 + ["", "", "", "", "", "", "", "", "9"]:
        c.answer(a)
    assert c.finish() == 0, c.shown
    assert c.prompts[:7] == [
        "Profile Number [0]: ", "Profile Name [Office]: ", "ProfileEnabled [1]: ",
        "SSID [corp-voice]: ", "band 0) 2.4ghz only, 1) 5.0Ghz only, 2) Auto [0]: ",
        "Advance Channel/Power configuration? [0]: ", "TSPEC MinimumPHYRate [12]: "]
    assert names(c)[7:12] == [
        "TSPEC SurplusBandwidthAllowance", "AntennaSelectA: (0) Vertical, (1) Horizontal, (2) Diversity",
        "AntennaSelectG: (0) Vertical, (1) Horizontal, (2) Diversity",
        "CCA Threshold (1) -50, (2) -60, (3) -70, (4) -80",
        "CCA Threshold (1) -50, (2) -60, (3) -70, (4) -84"]
    assert names(c)[12:26] == [f"Channel {n}" for n in range(1, 15)]
    assert names(c)[26:30] == ["scan mode 0) Auto, 1) Single AP, 2) Continuous",
                               "voice power save protocol [0-3]", "Export Credentials",
                               "Wlan_security_mode"]
    assert names(c)[30:34] == ["UserName", "Password", "WPA-PSK key style 0-HEX 1-ASCII",
                               "PassPhrase (ASCII = 8-63 chars or HEX = 64 chars)"]
    assert names(c)[34] == "Profile Number"
    assert dump(handset, "wlan-name", 0)[:8] == b"Renamed\0"


def test_empty_status_answers_write_nothing(handset):
    """With every status prompt answered empty no setter runs: the record reads as before and
    the WLAN model got no bandwidth request."""
    before = handset.run(["/bin/prefdump", "-status"], check=True).stdout
    c = Console(handset, ["/bin/prefput", "-status"])
    assert answer_all_empty(c) == 0, c.shown
    assert len(c.prompts) == 31
    assert handset.run(["/bin/prefdump", "-status"], check=True).stdout == before
    assert "name=prefput" not in handset.run(["/usr/local/bin/airlinkctl", "requests"]).stdout


@pytest.mark.parametrize("switch", ["-userdefault", "-factory"])
def test_the_resets_bring_the_password_back_to_its_default(handset, switch):
    """Both resets set the administrator password back to the product's default; the user
    reset keeps the greeting, the factory reset does not."""
    default = next(l.split("=", 1)[1] for l in
                   (handset.state / "etc" / "product.conf").read_text().splitlines()
                   if l.startswith("prefsd.admin.defaultPassword="))
    r = handset.run(["/bin/prefput", switch])
    assert (r.returncode, r.stdout) == (0, ""), r.stdout
    misc = dump(handset, "misc")
    assert misc[36:36 + len(default) + 1] == default.encode() + b"\0"
    assert (misc[:13] == b"Good morning\0") == (switch == "-userdefault")


def test_an_import_with_the_wrong_pass_phrase_fails_and_changes_nothing(handset):
    """A binary import under another pass phrase prints its failure text and keeps the settings."""
    rc, c = converse(handset, ["/bin/prefput", "-export"], ["/var/tmp/saved.cfg", "Right-Phrase-1"])
    assert rc == 0, c.shown
    set_wavelink = converse(handset, ["/bin/prefput", "-wavelink"], ["0"] + [""] * 13)
    assert set_wavelink[0] == 0
    before = dump(handset, "wavelink")
    rc, c = converse(handset, ["/bin/prefput", "-import"], ["/var/tmp/saved.cfg", "Wrong-Phrase-2"])
    assert rc == 1 and "Unable to import configuration" in c.shown
    assert dump(handset, "wavelink") == before
    rc, c = converse(handset, ["/bin/prefput", "-import"], ["/var/tmp/saved.cfg", "Right-Phrase-1"])
    assert rc == 0, c.shown
    assert dump(handset, "wavelink")[:4] == struct.pack("<I", 1)
