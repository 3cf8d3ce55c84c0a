"""The settings pages in a device sandbox: pagehost behind vaultd's TLS
listener, curl as the administrator's browser (with a fresh form token for
every post) and Chromium for the scripts. The USB link is a second link
"usb0" into a network of its own whose bridge plays the PC; init's journal
shows the reset and restart requests; moskprobe reads the handset's clock."""

import datetime
import os
import re
import sys
import time
import zoneinfo

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

from handset import wait_until  # noqa: E402
from test_cert import Admin, token  # noqa: E402
from test_pagehost import default_password  # noqa: E402
from test_prefsd import partitions, wait_committed  # noqa: E402
from test_site import HANDSET, USB_LINK, boot, prefput  # noqa: E402

PC = "10.61.0.1"   # the USB peer's address


class Site(Admin):
    """curl as the administrator, on the handset's address or its USB link's."""

    def __init__(self, net, ca, password=None, host=HANDSET):
        super().__init__(net, ca.pem)
        self.host = host
        if password is not None:
            self.args[self.args.index("-u") + 1] = f"admin:{password}"

    def get(self, path):
        return self._run(f"https://{self.host}{path}")

    def submit(self, page, form, fields, multipart=False):
        """The form posted as its page sends it, with the page's fresh token first."""
        status, _, body = self.get(page)
        assert status == 200, (page, status, body[-500:])
        fields = [("FormToken", token(body, form))] + list(fields)
        args = []
        for name, value in fields:
            args += ["--form-string" if multipart else "--data-urlencode", f"{name}={value}"]
        return self._run(*args, f"https://{self.host}{form}")


def usb_boot(make_sandbox, make_net, tmp_path):
    usb = make_net(addr=PC + "/24", dhcp=False)
    net, sb, ca = boot(make_sandbox, make_net, tmp_path, usb_net=usb)
    sb.set_usb_addr(USB_LINK + "/24")
    return net, usb, sb, ca


def dump(sb, block):
    return bytes.fromhex(sb.run(["/usr/local/bin/cfgclient", "dump", block],
                                check=True).stdout.strip())


def usb_block(sb):
    """(useStaticDhcp, address, mask) as stored."""
    raw = dump(sb, "usb")
    word = int.from_bytes(raw[0:4], "little")
    return word, ".".join(str(b) for b in raw[4:8]), ".".join(str(b) for b in raw[8:12])


def requests(sb, action, after=None):
    return [e for e in sb.journal() if e.event == "request" and e["action"] == action
            and (after is None or e.boot > after)]


def test_usb_settings_duplicate_address_checks_and_site_survey(make_sandbox, make_net, tmp_path):
    """A static USB address and mask are stored and automatic keeps them; the PC's own
    address is found on "usb0" and refused; each value the script refuses is refused by the
    server too (ErrorItem) with nothing stored; the information rows follow; the site survey
    leads to the report when the handset wrote one, else to 17/0 whose OK leads home."""
    net, usb, sb, ca = usb_boot(make_sandbox, make_net, tmp_path)
    admin = Site(net, ca)
    form = [("DHCPEnabled", "2"), ("IPAddress", "10.61.0.9"), ("SubnetMask", "255.255.255.0"),
            ("Save", "Save")]
    status, location, body = admin.submit("/USBSettings", "/Forms/USBSettings", form)
    assert (status, location) == (303, f"https://{HANDSET}/USBSettings"), body[-800:]
    assert usb_block(sb) == (1, "10.61.0.9", "255.255.255.0")
    wait_committed(sb, "10.61.0.9")
    status, location, _ = admin.submit("/USBSettings", "/Forms/USBSettings",
                                       [("DHCPEnabled", "1")])
    assert (status, location) == (303, f"https://{HANDSET}/USBSettings")
    assert usb_block(sb) == (0, "10.61.0.9", "255.255.255.0")
    _, _, info = admin.get("/USBSettingsInformation")
    rows = re.findall(r'<tr class="info"><td>(.*?)</td><td>(.*?)</td></tr>', info)
    assert rows == [("DHCP Enabled", "Yes"), ("IP Address", "10.61.0.9"),
                    ("Subnet Mask", "255.255.255.0")]

    status, location, _ = admin.submit("/USBSettings", "/Forms/USBSettings",
                                       [("DHCPEnabled", "2"), ("IPAddress", PC),
                                        ("SubnetMask", "255.255.255.0")])
    assert (status, location) == (303, f"https://{HANDSET}/StatusMessage?4,1")
    _, _, page = admin.get("/StatusMessage?4,1")
    assert "Duplicate IP has been detected. Please select different IP address" in page
    assert usb_block(sb) == (0, "10.61.0.9", "255.255.255.0")
    assert "Duplicate IP[10.61.0.1] detected on usb0 interface" in sb.log()

    for address, mask in (("0.0.0.0", "255.0.0.0"), ("0.1.2.3", "255.0.0.0"),
                          ("255.255.255.255", "255.0.0.0"), ("10.1.2.3", "0.0.0.0"),
                          ("10.1.2.3", "0.255.0.0"), ("10.1.2.256", "255.0.0.0"),
                          ("10.1.2.3", "")):
        status, _, body = admin.submit("/USBSettings", "/Forms/USBSettings",
                                       [("DHCPEnabled", "2"), ("IPAddress", address),
                                        ("SubnetMask", mask)])
        assert status == 400 and "/RpError/ErrorItem" in body, (address, mask, body)
        assert usb_block(sb) == (0, "10.61.0.9", "255.255.255.0")

    status, location, _ = admin.get("/SiteSurvey")
    assert (status, location) == (302, f"https://{HANDSET}/StatusMessage?17,0")
    _, _, page = admin.get("/StatusMessage?17,0")
    assert "Site survey log is not found." in page and "/index.html" in page
    sb.run(["mkdir", "-p", "/var/log"], check=True)
    sb.run("echo '<html>survey report</html>' > /var/log/sitesurvey.html", check=True)
    status, location, _ = admin.get("/SiteSurvey")
    assert (status, location) == (302, f"https://{HANDSET}/FS/log/sitesurvey.html")
    nobody = net.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                      str(ca.pem), f"https://{HANDSET}/FS/log/sitesurvey.html"])
    assert nobody.stdout == "401"
    status, _, body = admin.get("/FS/log/sitesurvey.html")
    assert status == 200 and "survey report" in body


def passwd(site, old, new, confirm):
    return site.submit("/ChangePasswd", "/Forms/ChangePasswd",
                       [("OldPassword", old), ("NewPassword", new), ("ConfirmPassword", confirm),
                        ("Save", "Save")], multipart=True)


def test_the_administrator_password(make_sandbox, make_net, tmp_path):
    """The refusals by curl in their order store nothing; a new 8-character password gives
    15/0 and works at once (the old one gets 401), with no SIGHUP; prefdump masks it and
    neither partition holds it in the clear; with the configuration's tag the page leads
    to 15/5."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    old = default_password()
    admin = Site(net, ca)
    for new, confirm, message in ((("x" * 33), "y" * 20, 4), ("short12", "short12", 3),
                                  ("New-Pass", "New-Pasz", 2)):
        status, location, _ = passwd(admin, old, new, confirm)
        assert location == f"https://{HANDSET}/StatusMessage?15,{message}", (new, location)
    status, location, _ = passwd(admin, "Wrong-old1", "New-Pass", "New-Pass")
    assert location == f"https://{HANDSET}/StatusMessage?15,1"
    assert admin.get("/ChangePasswd")[0] == 200

    status, location, _ = passwd(admin, old, "New-Pass", "New-Pass")
    assert location == f"https://{HANDSET}/StatusMessage?15,0"
    assert admin.get("/ChangePasswd")[0] == 401
    fresh = Site(net, ca, "New-Pass")
    status, _, page = fresh.get("/StatusMessage?15,0")
    assert status == 200 and "Password is successfully Changed" in page
    assert not [e for e in sb.journal() if e.event == "signal" and e["sig"] == "SIGHUP"]

    dumped = sb.run(["/bin/prefdump", "-misc"], check=True).stdout
    assert "New-Pass" not in dumped
    for part in partitions(sb):
        wait_until(lambda: part.exists(), 10, "the partition")
        assert b"New-Pass" not in part.read_bytes()

    prefput(sb, "-sccp", {"admin_password_tag_exists": "1"})
    status, location, _ = fresh.get("/ChangePasswd")
    assert (status, location) == (302, f"https://{HANDSET}/StatusMessage?15,5")


def wavelink_form(enabled, value="plain"):
    return [("WavelinkEnabled", "1" if enabled else "2"), ("DHCPEnabled", "1"),
            ("FirstParamName", "Site7"), ("FirstParamValue", value), ("Save", "Save")]


def test_wavelink_settings_reset_only_when_enabled(make_sandbox, make_net, tmp_path):
    """Saving with the agent disabled stores and asks init for nothing; a value with "<"
    and "&" is stored as typed and shown escaped once; bad custom names are refused; a
    failed store (prefsd's socket out of reach) answers Process Error with no request; saving enabled
    sends the reset request (0x200)."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    admin = Site(net, ca)
    status, location, body = admin.submit("/WavelinkSettings", "/Forms/WavelinkSettings",
                                          wavelink_form(False, "a<b&c"))
    assert location == f"https://{HANDSET}/WavelinkSettings", (status, body[-500:])
    raw = dump(sb, "wavelink")
    assert raw[395:400] == b"Site7" and raw[495:500] == b"a<b&c"
    _, _, page = admin.get("/WavelinkSettings")
    assert 'name="FirstParamValue" value="a&lt;b&amp;c"' in page
    for name in ("Bad Name", "bad-name", ""):
        status, _, body = admin.submit("/WavelinkSettings", "/Forms/WavelinkSettings",
                                       [("FirstParamName", name), ("FirstParamValue", "v")])
        assert status == 400 and "/RpError/ErrorItem" in body, name
    assert dump(sb, "wavelink")[395:400] == b"Site7"
    time.sleep(1)
    assert requests(sb, "0x200") == []

    status, _, page = admin.get("/WavelinkSettings")
    form_token = token(page, "/Forms/WavelinkSettings")
    # prefsd out of reach: its socket moved away, so the commit cannot be sent.
    sb.run(["mv", "/var/prefsd.sd", "/var/prefsd.sd.away"], check=True)
    try:
        args = []
        for name, value in [("FormToken", form_token)] + wavelink_form(True):
            args += ["--data-urlencode", f"{name}={value}"]
        status, location, _ = admin._run(*args, f"https://{HANDSET}/Forms/WavelinkSettings")
    finally:
        sb.run(["mv", "/var/prefsd.sd.away", "/var/prefsd.sd"], check=True)
    assert location == f"https://{HANDSET}/StatusMessage?0,0", (status, location)
    time.sleep(1)
    assert requests(sb, "0x200") == []

    posted = time.time()
    status, location, _ = admin.submit("/WavelinkSettings", "/Forms/WavelinkSettings",
                                       wavelink_form(True))
    assert location == f"https://{HANDSET}/WavelinkSettings", status
    e = sb.wait_journal("request", timeout=30, action="0x200")
    assert e["name"] == "reset"
    assert time.time() - posted < 30


def clock(sb):
    return int(sb.run(["/usr/local/bin/moskprobe", "clock-get"], check=True).stdout.split()[0])


def test_date_and_time_set_only_the_handsets_clock(make_sandbox, make_net, tmp_path):
    """A specific 31 February 2011 10:20:30 becomes 3 March; hour 24 gives 21/2 and a local
    text with a non-English month 21/1, the clock unchanged; the page then shows the time;
    a read-only user lands on the information page; the host's clock never moves."""
    host_before = time.time()
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    admin = Site(net, ca)
    specific = [("UserMonth", "2"), ("UserDay", "31"), ("UserYear", "5"), ("UserHours", "10"),
                ("UserMinutes", "20"), ("UserSeconds", "30"),
                ("SetSpecific", "Set Phone to Specific Date & Time")]
    status, location, page = admin.submit("/SystemTime", "/Forms/SystemTime", specific)
    assert location == f"https://{HANDSET}/SystemTime", (status, page[-500:])
    page = admin.get("/SystemTime")[2]
    want = int(datetime.datetime(2011, 3, 3, 10, 20, 30, tzinfo=datetime.timezone.utc)
               .timestamp())
    assert want <= clock(sb) <= want + 10
    assert "March 03, 2011" in page
    for fields, message in (([("UserHours", "24")], 2), ([("UserSeconds", "6x")], 2)):
        f = [kv for kv in specific if kv[0] not in dict(fields)] + fields
        status, location, _ = admin.submit("/SystemTime", "/Forms/SystemTime", f)
        assert location == f"https://{HANDSET}/StatusMessage?21,{message}"
    status, location, _ = admin.submit("/SystemTime", "/Forms/SystemTime",
                                       [("LocalDateAndTime", "Mai 07, 2012     08:09:10"),
                                        ("SetLocal", "Set Phone to Local Date & Time")])
    assert location == f"https://{HANDSET}/StatusMessage?21,1"
    assert want <= clock(sb) <= want + 30
    prefput(sb, "-sccp", {"webAccess": "1"})
    status, location, _ = admin.get("/SystemTime")
    assert (status, location) == (302, f"https://{HANDSET}/SystemTimeInformation")
    status, _, page = admin.get("/SystemTimeInformation")
    assert status == 200 and "March 03, 2011" in page
    host_after = time.time()
    assert 0 <= host_after - host_before < 600
    assert datetime.datetime.now().year >= 2026


def test_restart_answers_first_and_asks_init_later(make_sandbox, make_net, tmp_path):
    """Cancel leads home with no request; with webAccess 2 only the USB address may restart;
    Restart brings 22/0 at once and init's journal then holds pagehost's restart request
    (0x20) no sooner than 3 s after the post, and the handset boots again."""
    net, usb, sb, ca = usb_boot(make_sandbox, make_net, tmp_path)
    admin = Site(net, ca)
    status, location, _ = admin.submit("/SystemRestart", "/Forms/SystemRestart",
                                       [("Cancel", "Cancel")])
    assert location.endswith("/index.html"), (status, location)
    prefput(sb, "-usb", {"ipAddr": USB_LINK})
    prefput(sb, "-sccp", {"webAccess": "2"})
    status, location, _ = admin.get("/SystemRestart")
    assert location == f"https://{HANDSET}/StatusMessage?0,1"
    time.sleep(1)
    assert requests(sb, "0x20") == []

    pc = Site(usb, ca, host=USB_LINK)
    boot_before = sb.boot
    pagehost = sb.run(["pidof", "-s", "pagehost"], check=True).stdout.strip()
    posted = time.time()
    status, location, _ = pc.submit("/SystemRestart", "/Forms/SystemRestart",
                                    [("Restart", "Restart")])
    answered = time.time()
    assert location == f"https://{USB_LINK}/StatusMessage?22,0", (status, location)
    assert answered - posted < 3
    e = sb.wait_journal("request", timeout=60, action="0x20")
    seen = time.time()
    assert e["pid"] == pagehost
    assert seen - posted >= 3
    sb.wait_up(after_boot=boot_before, timeout=60)


def test_browser_settings_pages(make_sandbox, make_net, tmp_path, request):
    """Chromium in another zone (TZ Asia/Tokyo): each USB alert for its bad value; the custom
    name alerts; "Set Phone to Local Date & Time" sets the handset clock to the browser's wall
    time read as the handset's local time (UTC) within 5 s, the host clock unchanged; hour 24
    raises its alert; a new password gives 15/0, the old one then gets 401 and the new one is
    served. A screenshot of each page is kept."""
    from browser import Browser
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    admin = Site(net, ca)
    admin.submit("/USBSettings", "/Forms/USBSettings",
                 [("DHCPEnabled", "2"), ("IPAddress", "10.61.0.9"),
                  ("SubnetMask", "255.255.255.0")])
    zone = "Asia/Tokyo"
    b = Browser(net, tmp_path, ca.pem, request.node.name, env={"TZ": zone})
    origin = f"https://{HANDSET}"
    try:
        b.login(origin, "admin", default_password(), "/USBSettings")
        for address, mask, text in (
                ("0.0.0.0", "255.0.0.0", "IP Address: 0.0.0.0 is an invalid IP address."),
                ("10.1.2.300", "255.0.0.0", "IP Address: 10.1.2.300 is an invalid IP address."),
                ("10.1.2.3", "", "Please specify a valid subnet mask."),
                ("10.1.2.3", "0.0.0.0", "0.0.0.0 is invalid subnet mask."),
                ("10.1.2.3", "0.255.0.0", "0.255.0.0 is invalid subnet mask.")):
            b.fill("input[name=IPAddress]", address)
            b.fill("input[name=SubnetMask]", mask)
            assert b.click("input[value=Save]") is None, (address, mask)
            assert b.alert(True) == text
        assert usb_block(sb) == (1, "10.61.0.9", "255.255.255.0")
        b.get(f"{origin}/USBSettingsInformation")
        assert "10.61.0.9" in b.text("table.usb")

        b.get(f"{origin}/WavelinkSettings")
        for name, value, text in (
                ("a b", "", "Invalid Wavelink Custom Parameter 1.\nSpaces are not allowed in "
                 "Wavelink Custom Parameter Name"),
                ("a-b", "", "Invalid character Wavelink Custom Parameter  name. Only Alpha "
                 "numeric characters are  allowed in Wavelink Custom Parameter name"),
                ("", "v", "Invalid Wavelink Custom Parameter 1\nMissing Wavelink Custom "
                 "Parameter Name")):
            b.fill("input[name=FirstParamName]", name)
            b.fill("input[name=FirstParamValue]", value)
            assert b.click("input[value=Save]") is None, name
            assert b.alert(True) == text
        b.get(f"{origin}/WavelinkSettingsInformation")

        host_before = time.time()
        b.get(f"{origin}/SystemTime")
        b.fill("input[name=UserHours]", "24")
        assert b.click("input[name=SetSpecific]") is None
        assert b.alert(True) == "Please enter value from 0 to 23 into the User Defined hours field."
        assert b.click("input[name=SetLocal]") == f"{origin}/SystemTime"
        shown = datetime.datetime.now(zoneinfo.ZoneInfo(zone)).replace(tzinfo=None)
        want = shown.replace(tzinfo=datetime.timezone.utc).timestamp()
        assert abs(clock(sb) - want) <= 5, (clock(sb), want)
        assert abs(time.time() - host_before) < 120
        b.get(f"{origin}/SystemTimeInformation")
        b.get(f"{origin}/SystemRestart")
        assert b.click("input[value=Cancel]") == f"{origin}/index.html"
        b.get(f"{origin}/SiteSurvey")

        b.get(f"{origin}/ChangePasswd")
        b.fill("input[name=NewPassword]", "New-Pass")
        b.fill("input[name=ConfirmPassword]", "New-Pasz")
        assert b.click("input[value=Save]") is None
        assert b.alert(True) == "The confirmation does not match the new password."
        b.fill("input[name=OldPassword]", default_password())
        b.fill("input[name=NewPassword]", "New-Pass")
        b.fill("input[name=ConfirmPassword]", "New-Pass")
        assert b.click("input[value=Save]") == f"{origin}/StatusMessage?15,0"
        assert "Password is successfully Changed" in b.text("#statusmessage")
        assert Site(net, ca).get("/ChangePasswd")[0] == 401
        b.login(origin, "admin", "New-Pass", "/ChangePasswd")
        assert b.url().endswith("/ChangePasswd") and "validate_passwd" in b.source()
    finally:
        b.close()
