"""The administration site in a device sandbox: pagehost behind vaultd's TLS
listener with a planted MIC. curl reaches every page, form and image over
http and https with no credentials, the administrator's and a wrong password;
Chromium, trusting the test CA as a person's browser does, reads the status
message page and the left menu at each access level."""

import os
import re
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import pki  # noqa: E402
from browser import Browser  # noqa: E402
from handset import wait_until  # noqa: E402
from test_pagehost import BASE, NET, TITLE, default_password  # noqa: E402
from test_vaultd_certs import boot as certs_boot, plant_mic  # noqa: E402
from test_vaultd_tls_server import restart_vaultd  # noqa: E402

HANDSET = "10.60.0.2"
USB_ADDRESS = "10.60.0.3"
USB_LINK = "10.61.0.2"   # the handset's end of a "usb0" link (its peer 10.61.0.1)

# Every page and form: URL, kind (P page, F form, M multipart form), access word.
SITE = """
/index.html P 0
/NetworkProfile P 1
/Forms/NetworkProfile F 1
/NetworkProfileInformation P 0
/NetworkProfiles P 1
/Forms/NetworkProfiles F 1
/NetworkProfilesInformation P 0
/Syslog P 1
/Forms/Syslog F 1
/TraceInformation P 1
/USBSettings P 1
/Forms/USBSettings F 1
/USBSettingsInformation P 0
/WLANInformation P 0
/NetworkInformation P 0
/DeviceInformation P 0
/NetworkStatistics P 0
/WLANStatistics P 0
/RTPStatistics P 0
/TraceLogs P 1
/Forms/SystemTraceDownload M 1
/Backup P 1
/Forms/ImportConfiguration M 1
/Forms/ExportConfiguration M 1
/PhoneUpgrade P 1
/Forms/PhoneUpgrade M 1
/StatusMessage P 0
/Forms/StatusMessage F 1
/AdvancedProfile P 1
/Forms/AdvancedProfile F 1
/AdvancedProfileInformation P 0
/ChangePasswd P 1
/Forms/ChangePasswd M 1
/PhoneUpgradeStatus P 0
/PhoneUpgradeUpload P 0
/WavelinkSettings P 1
/Forms/WavelinkSettings F 1
/WavelinkSettingsInformation P 0
/SiteSurvey P 1
/PerDirConfigs P 1
/Forms/PerDirConfigs F 1
/PerDirConfigsEdit P 1
/Forms/PerDirConfigsEdit F 1
/PerDirConfigsImport P 1
/Forms/PerDirConfigsImport M 1
/Forms/PerDirConfigsExport M 1
/Forms/PerDirConfigsExitImport F 1
/SpeedDialSelection P 1
/Forms/speeddialSelection F 1
/CertMain P 1
/CertMainForms P 1
/Forms/UserCertMain F 1
/Forms/AuthServerCertMain F 1
/Forms/ManuCACertMain M 1
/Forms/ManuRootCertMain M 1
/CertContinue P 1
/Forms/CertContinue M 1
/CertReq P 1
/Forms/CertReq M 1
/CertGenCSRStatus P 1
/Forms/CertGenCSR F 1
/CertSignRequest P 1
/Forms/CertSignRequest_1 F 1
/Forms/CertSignRequest F 1
/CertUpload P 1
/Forms/CertUpload M 1
/CertAuthServer P 1
/Forms/CertAuthServer M 1
/SystemTime P 1
/Forms/SystemTime F 1
/SystemTimeInformation P 0
/SystemRestart P 1
/Forms/SystemRestart F 1
/PhoneFIPSAccess P 1
/Forms/PhoneFIPSAccess M 1
/PhoneFIPSAccessUpload P 0
/PhoneFIPSAccessResults P 1
/Forms/PhoneFIPSAccessResults F 1
"""
OBJECTS = [(u, k, int(a)) for u, k, a in (line.split() for line in SITE.strip().splitlines())]
BUILT = {"/StatusMessage"}
IMAGE_TYPES = {3: "image/gif", 5: "image/png"}
BUILT |= {"/NetworkProfile", "/NetworkProfileInformation", "/NetworkProfiles",
          "/AdvancedProfile", "/AdvancedProfileInformation",
          "/NetworkProfilesInformation",
          "/WLANStatistics"}


def boot(make_sandbox, make_net, tmp_path, usb_net=None):
    """The handset on a test network with vaultd, a MIC naming its test addresses (the
    USB link's too), and pagehost; usb_net joins it on "usb0" as well."""
    net = make_net(addr=NET, dhcp=False)
    sb = certs_boot(make_sandbox, BASE + ["wait respawn /sbin/vaultd"], net=net,
                    addr=HANDSET + "/24", usb_net=usb_net)
    sb.run(["/usr/local/bin/cfgclient", "set-trace", "14", "7"], check=True)
    p = pki.Pki(tmp_path / "pki")
    ca = p.cert("ca", "/O=Example/CN=Test CA", ca=True)
    cert = p.cert("mic", "/CN=SEP0060MIC/O=Example", issuer=ca,
                  san=f"IP:{HANDSET},IP:{USB_ADDRESS},IP:{USB_LINK}")
    plant_mic(sb, cert, cert.key.pkcs1_der_bytes())
    restart_vaultd(sb)
    sb.spawn(["/sbin/pagehost"])
    wait_until(lambda: "The TCP listener is running." in sb.log(), 20, "the listener")
    wait_until(lambda: curl_many(net, ca, [f"https://{HANDSET}/StatusMessage"])[0][0] == 200,
               60, "HTTPS from the handset")
    return net, sb, ca


# Built pages that answer other than 200 on a fresh handset: no request is
# pending, so these lead to the request page or its message.
LEADS_ON = {"/CertContinue": (302, f"https://{HANDSET}/CertReq"),
            "/CertSignRequest": (302, f"https://{HANDSET}/StatusMessage?19,3"),
            "/CertUpload": (302, f"https://{HANDSET}/StatusMessage?19,3")}
CERT_PAGES = {"/CertMain", "/CertMainForms", "/CertReq", "/CertGenCSRStatus", "/CertAuthServer"}
BUILT |= {"/Backup", "/PhoneUpgrade", "/PhoneUpgradeStatus", "/PhoneUpgradeUpload"}
SETTINGS_PAGES = {"/USBSettings", "/USBSettingsInformation", "/ChangePasswd", "/WavelinkSettings",
                  "/WavelinkSettingsInformation", "/SystemTime", "/SystemTimeInformation",
                  "/SystemRestart"}
LEADS_ON["/SiteSurvey"] = (302, f"https://{HANDSET}/StatusMessage?17,0")
BUILT |= {"/PerDirConfigs", "/PerDirConfigsEdit", "/PerDirConfigsImport", "/SpeedDialSelection"}
SETTINGS_PAGES |= {"/Syslog", "/TraceInformation", "/TraceLogs"}
SETTINGS_PAGES |= {"/PhoneFIPSAccess", "/PhoneFIPSAccessUpload", "/PhoneFIPSAccessResults"}
BUILT |= {"/index.html", "/NetworkInformation", "/DeviceInformation", "/WLANInformation",
          "/NetworkStatistics", "/RTPStatistics"}

FORMAT = "%{http_code}\\t%{redirect_url}\\t%{content_type}\\t%header{www-authenticate}\\n"


def curl_many(net, ca, urls, *args):
    """One curl for many URLs: (status, location, type, realm header) of each, in order."""
    outputs = [a for u in urls for a in ("-o", "/dev/null", u)]
    r = net.run(["curl", "-s", "--max-time", "20", "--cacert", str(ca.pem), "-w", FORMAT, *args,
                 *outputs], timeout=300)
    out = [tuple(line.split("\t")) for line in r.stdout.splitlines()]
    assert len(out) == len(urls), (r.stdout, r.stderr)
    return [(int(s), loc, ctype, realm) for s, loc, ctype, realm in out]


def curl(net, ca, url, *args):
    r = net.run(["curl", "-s", "-i", "--max-time", "20", "--cacert", str(ca.pem), *args, url],
                timeout=40)
    head, _, body = r.stdout.replace("\r\n", "\n").partition("\n\n")
    m = re.match(r"HTTP/1\.[01] (\d+)", head)
    return (int(m[1]) if m else r.returncode), head, body


def expected(url, kind, access, creds, secure):
    """What a request of the object answers: (status, location, realm)."""
    post = kind != "P"
    if not secure:
        return (303 if post else 302), f"https://{HANDSET}{url}", ""
    realm = f'Basic realm="{TITLE}"'
    if access and creds != "admin":
        return 401, "", realm
    if post:
        return 403, "", ""   # no form token
    if url in LEADS_ON:
        return LEADS_ON[url][0], LEADS_ON[url][1], ""
    return (200 if url in BUILT or url in CERT_PAGES or url in SETTINGS_PAGES else 501), "", ""


def test_every_url_answers_its_access_rule(make_sandbox, make_net, tmp_path):
    """Every page and form, over http and https, with no credentials, the administrator's and
    a wrong password, answers the status, location or realm its row gives; the images answer
    their exact bytes and type."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    password = default_password()
    creds = {"none": [], "admin": ["-u", f"admin:{password}"], "wrong": ["-u", "admin:Wrong-9"]}
    for secure in (False, True):
        scheme = "https" if secure else "http"
        for who, args in creds.items():
            for kind_post in (False, True):
                rows = [o for o in OBJECTS if (o[1] != "P") == kind_post]
                urls = [f"{scheme}://{HANDSET}{u}" for u, _, _ in rows]
                extra = ["-X", "POST", "-d", "a=1"] if kind_post else []
                got = curl_many(net, ca, urls, *args, *extra)
                for (url, kind, access), (status, location, _, realm) in zip(rows, got):
                    want = expected(url, kind, access, who, secure)
                    assert (status, location, realm.strip()) == want, (scheme, who, url)
    # The images: the bytes and type the server holds, to anyone on https.
    listing = sb.run(["/usr/local/bin/siteimages"], check=True).stdout.split("\n")
    images = [line.split(" ") for line in listing if line]
    assert len(images) == 20
    for url, dtype, hexbytes in images:
        out = tmp_path / "image"
        r = net.run(["curl", "-s", "--max-time", "20", "--cacert", str(ca.pem), "-o", str(out),
                     "-w", "%{http_code} %{content_type}", f"https://{HANDSET}{url}"])
        assert r.stdout == f"200 {IMAGE_TYPES[int(dtype)]}", url
        assert out.read_bytes() == bytes.fromhex(hexbytes), url
    logo = next(h for u, _, h in images if u == "/Images/Logo")
    assert len(bytes.fromhex(logo)) == 11934 and logo.startswith("424d")
    status, location, _, _ = curl_many(net, ca, [f"http://{HANDSET}/Images/Logo"])[0]
    assert (status, location) == (302, f"https://{HANDSET}/Images/Logo")


def token_of(body):
    m = re.search(r'name="FormToken" value="([^"]+)"', body)
    return m[1] if m else ""


def test_ok_leads_to_the_sections_page_and_never_off_the_site(make_sandbox, make_net, tmp_path):
    """OK on a status message leads to https on the handset's address and the section's page;
    a posted next page that is not a path of the site is not followed."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    auth = ["-u", f"admin:{default_password()}"]
    for hidden in (None, "@evil.example/", "//evil.example/", "/\\evil", "https://x/",
                   f"https://{HANDSET}@evil.example/"):
        status, _, body = curl(net, ca, f"https://{HANDSET}/StatusMessage?3,2,1", *auth)
        assert status == 200 and "Duplicate IP has been detected" in body
        form = f"FormToken={token_of(body)}"
        if hidden is not None:
            form += "&Hidden=" + urllib.parse.quote(hidden, safe="")
        status, head, _ = curl(net, ca, f"https://{HANDSET}/Forms/StatusMessage", *auth,
                               "-d", form + "&OK=+OK+")
        assert status == 303, head
        assert f"Location: https://{HANDSET}/NetworkProfile?3\n" in head + "\n", (hidden, head)
    # Plain HTTP with the status query goes to https with the query kept.
    status, head, _ = curl(net, ca, f"http://{HANDSET}/StatusMessage?13,1")
    assert status == 302 and f"Location: https://{HANDSET}/StatusMessage?13,1" in head


def prefput(sb, switch, answers):
    """Runs a prefput editor, answering the named prompts and keeping every other value."""
    dry = sb.run(["/bin/prefput", switch], input="\n" * 600, check=True).stdout
    names = re.findall(r"([A-Za-z_][\w\-\[\]]*):? \[[^\]\n]*\]: ", dry)
    assert all(n in names for n in answers), names
    lines = [answers.get(n, "") for n in names]
    r = sb.run(["/bin/prefput", switch], input="\n".join(lines) + "\n" * 10, check=True)
    return r.stdout


def menu_of(b):
    return [t.strip() for t in b.texts("table.menu td.entry")]


def test_the_browser_reads_the_status_page_and_the_menu_at_each_level(make_sandbox, make_net,
                                                                      tmp_path, request):
    """Chromium trusting the test CA: the read-only notice shows "(Error)", OK on 3,2,1 lands on
    the profile page over https, and the left menu at each access level, on and off the USB
    address, shows what a person reads, the current entry's marker in amber."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    sb.run(["ip", "addr", "add", f"{USB_ADDRESS}/24", "dev", "tiwlan0"], check=True)
    prefput(sb, "-usb", {"ipAddr": USB_ADDRESS})
    password = default_password()
    b = Browser(net, tmp_path, ca.pem, request.node.name)
    try:
        b.login(f"https://{HANDSET}", "admin", password)
        b.get(f"https://{HANDSET}/StatusMessage?0,1")
        assert "(Error)" in b.text("#statustitle")
        assert b.text("#statusmessage") == \
            "You do not have permission to change the configuration."
        b.get(f"https://{HANDSET}/StatusMessage?3,2,1")
        assert b.click("input[type=submit]") == f"https://{HANDSET}/NetworkProfile?3"

        full_system = ["TRACE LOGS", "BACKUP SETTINGS", "PHONE UPGRADE", "CHANGE PASSWORD",
                       "SITE SURVEY", "DATE & TIME", "PHONE RESTART"]
        usb_system = ["TRACE LOGS", "SITE SURVEY", "DATE & TIME", "PHONE RESTART"]
        ro_system = ["TRACE LOGS", "SITE SURVEY", "DATE & TIME"]
        for level, address, setup_link, system, time_link in (
                (0, HANDSET, "/USBSettings", full_system, "/SystemTime"),
                (1, HANDSET, "/USBSettingsInformation", ro_system, "/SystemTimeInformation"),
                (1, USB_ADDRESS, "/USBSettingsInformation", ro_system, "/SystemTimeInformation"),
                (2, HANDSET, "/USBSettingsInformation", ro_system, "/SystemTimeInformation"),
                (2, USB_ADDRESS, "/USBSettingsInformation", usb_system, "/SystemTime")):
            prefput(sb, "-sccp", {"webAccess": str(level)})
            b.login(f"https://{address}", "admin", password, "/NetworkProfileInformation?2")
            entries = menu_of(b)
            assert entries[-len(system):] == system, (level, address, entries)
            assert entries[:3] == ["HOME", "NETWORK PROFILES", "Profile 1"]
            source = b.source()
            assert f'href="{setup_link}"' in source and f'href="{time_link}"' in source
            marked = [i for i, _ in enumerate(entries)
                      if b.style("table.menu td.mark", "background-color", i) ==
                      "rgba(251, 177, 23, 1)"]
            assert [entries[i] for i in marked] == ["Profile 2"], (level, address)
    finally:
        b.close()
