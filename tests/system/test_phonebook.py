"""The phone book pages in a device sandbox: pagehost behind vaultd's TLS listener, curl as the
administrator's browser (a fresh form token for every post), Python's csv module and xmllint as
independent readers of the exports, moskprobe filling the book and holding it in its loading
state, and Chromium for the pages' scripts and the speed-dial pop-up."""

import csv
import io
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

from handset import wait_until  # noqa: E402
from test_cert import Admin, token  # noqa: E402
from test_pagehost import default_password  # noqa: E402
from test_site import HANDSET, boot, prefput  # noqa: E402

MOSKPROBE = "/usr/local/bin/moskprobe"
PAGES = ["/PerDirConfigs?0,0", "/PerDirConfigsEdit?0,0", "/PerDirConfigsImport?0",
         "/SpeedDialSelection?0,1"]
FORMS = ["/Forms/PerDirConfigs", "/Forms/PerDirConfigsEdit", "/Forms/PerDirConfigsExitImport",
         "/Forms/speeddialSelection"]
COLUMNS = ["UID", "First Name", "Last Name", "Nickname", "Company", "Street", "City", "State",
           "Postal Code", "Country", "E-mail", "IM", "Work Phone", "Home Phone", "Mobile Phone",
           "Other Phone", "Work Speed Dial", "Home Speed Dial", "Mobile Speed Dial",
           "Other Speed Dial", "Default Phone"]


def at(path):
    return f"https://{HANDSET}{path}"


class Book(Admin):
    """curl as the administrator on the phone book's pages."""

    def submit(self, page, form, fields, files=()):
        status, _, body = self.get(page)
        assert status == 200, (page, status, body[-500:])
        multipart = bool(files)
        return self.post(form, [("FormToken", token(body, form))] + list(fields), files,
                         multipart=multipart)

    def save(self, fields, page="/PerDirConfigsEdit?0,0"):
        return self.submit(page, "/Forms/PerDirConfigsEdit", list(fields) + [("Submit", "Save")])

    def listing(self, path="/PerDirConfigs?0,0"):
        status, _, body = self.get(path)
        assert status == 200, (path, status, body[-500:])
        return body

    def download(self, url, out):
        ca = self.args[self.args.index("--cacert") + 1]
        r = self.net.run(["curl", "-s", "--max-time", "30", "--cacert", ca, "-u",
                          f"admin:{default_password()}", "-o", str(out), "-w", "%{http_code}",
                          url], timeout=60)
        return int(r.stdout or 0)


def heading(body):
    return re.search(r'<span id="count">([^<]*)</span>', body)[1]


def rows(body):
    """(link, shown name, icon, number) of each row."""
    return re.findall(r'<tr class="contact">.*?<a href="([^"]*)"[^>]*>(.*?)</a></td>'
                      r'<td class="icon">(?:<img src="([^"]*)")?.*?<td class="number">(.*?)</td>',
                      body, re.S)


def contacts_csv(path):
    """25 contacts written as a spreadsheet would: commas and quotes in fields, a line break
    inside one, UTF-8 names, twelve named Ann Lee <n>."""
    people = []
    for i in range(25):
        first, last = ("Ann", f"Lee {i:02d}") if i < 12 else (f"Zoë{i}", "Müller")
        people.append({"UID": f"uid-{i:02d}", "First Name": first, "Last Name": last,
                       "Company": "Acme, \"Inc.\"" if i % 5 == 0 else "",
                       "Street": "1 Main St\nSuite 4" if i == 3 else "",
                       "Work Phone": f"+1 (555) 01-{i:02d}", "Mobile Phone": f"777{i:02d}",
                       "Default Phone": "Mobile" if i % 2 else "Work",
                       "Mobile Speed Dial": str(10 + i) if i < 5 else ""})
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.DictWriter(f, fieldnames=COLUMNS)
        w.writeheader()
        for p in people:
            w.writerow(p)
    return people


def names_of_csv(text):
    return sorted((r["First Name"], r["Last Name"], r["Company"], r["Street"], r["Work Phone"],
                   r["Mobile Phone"]) for r in csv.DictReader(io.StringIO(text, newline="")))


def names_of_xml(text):
    root = ET.fromstring(text.encode("utf-8"))
    return sorted(tuple((c.findtext(t) or "") for t in ("FirstName", "LastName", "Company",
                                                          "Street", "WorkPhone", "MobilePhone"))
                  for c in root.findall("Contact"))


def test_the_list_the_editor_the_search_and_the_guards(make_sandbox, make_net, tmp_path):
    """Three contacts made in the editor (one named <b>&x) are listed with their icons and
    default numbers, the markup shown literally; a search for Ann Lee travels as the URL state
    through the pages; Delete removes the checked rows, DeleteAll empties the book; with 200
    contacts New gives 18/2; disabled web access answers 18/1 everywhere, loading 18/3 and
    20/2; the pop-up asks for the password."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    admin = Book(net, ca.pem)
    made = [[("FirstName", "<b>&x"), ("WorkPhone", "555 0101"), ("DefaultPhoneButtonGroup", "1")],
            [("FirstName", "Ann"), ("LastName", "Lee"), ("Nickname", "Annie"),
             ("HomePhone", "+1 (555) 123-4567"), ("DefaultPhoneButtonGroup", "2"),
             ("HomePhoneSpeedDial", "7a")],
            [("CompanyName", "Acme"), ("MobilePhone", "6000"), ("DefaultPhoneButtonGroup", "3")]]
    for fields in made:
        status, location, body = admin.save(fields)
        assert (status, location) == (303, at("/StatusMessage?18,0")), body[-800:]
    body = admin.listing()
    assert heading(body) == "(3 Contacts)"
    got = rows(body)
    assert [(n, icon, num) for _, n, icon, num in got] == [
        ("&lt;b&gt;&amp;x", "/Images/icon_work", "5550101"),
        ("Acme", "/Images/icon_cell", "6000"),
        ("Ann Lee", "/Images/icon_home", "+15551234567")]
    assert "<b>&x" not in body
    ann = got[2][0]
    assert re.fullmatch(r"/PerDirConfigsEdit\?\d+,0", ann)
    _, _, editor = admin.get(ann)
    assert "(Edit Contact)" in editor and 'value="7"' in editor

    # Twenty more Ann Lees: the search's pages keep it in their links.
    for i in range(20):
        status, _, _ = admin.save([("FirstName", "Ann"), ("LastName", f"Lee{i:02d}"),
                                   ("WorkPhone", f"{i}")])
        assert status == 303
    status, location, _ = admin.submit("/PerDirConfigs?0,0", "/Forms/PerDirConfigs",
                                       [("SearchText", "Ann Lee"), ("Submit", "Search")])
    assert (status, location) == (303, at("/US/Ann%20Lee/PerDirConfigs?1,0"))
    page0 = admin.listing("/US/Ann%20Lee/PerDirConfigs?1,0")
    assert heading(page0) == "(23 Contacts)"
    assert "<b>1-10 of 21</b>" in page0
    assert 'href="/US/Ann%20Lee/PerDirConfigs?1,1"' in page0
    assert all(link.startswith("/US/Ann%20Lee/PerDirConfigsEdit?") for link, *_ in rows(page0))
    page2 = admin.listing("/US/Ann%20Lee/PerDirConfigs?1,7")
    assert "<b>21-21 of 21</b>" in page2 and 'value="Ann Lee"' in page2
    fresh = admin.listing("/US/Ann%20Lee/PerDirConfigs?0,3")
    assert "<b>1-10 of 23</b>" in fresh

    # Delete with two rows checked, then DeleteAll.
    status, _, page = admin.get("/PerDirConfigs?0,0")
    gone = [n for _, n, _, _ in rows(page)[:2]]
    status, location, _ = admin.post("/Forms/PerDirConfigs", [
        ("FormToken", token(page, "/Forms/PerDirConfigs")), ("PerDirCheckbox0", "on"),
        ("PerDirCheckbox1", "on"), ("Submit", "Delete")])
    assert (status, location) == (303, at("/PerDirConfigs?1,0"))
    after = admin.listing()
    assert heading(after) == "(21 Contacts)"
    assert not set(gone) & {n for _, n, _, _ in rows(after)}
    status, location, _ = admin.submit("/PerDirConfigs?0,0", "/Forms/PerDirConfigs",
                                       [("Submit", "DeleteAll")])
    assert (status, location) == (303, at("/PerDirConfigs?0,0"))
    empty = admin.listing()
    assert heading(empty) == "(No Contacts)" and "<b>0-0 of 0</b>" in empty

    # A full book refuses New.
    assert sb.run([MOSKPROBE, "dir-fill", "200"], check=True).stdout.strip() == "200"
    assert heading(admin.listing()) == "(200 Contacts)"
    status, location, _ = admin.submit("/PerDirConfigs?0,0", "/Forms/PerDirConfigs",
                                       [("Submit", "New")])
    assert (status, location) == (303, at("/StatusMessage?18,2"))

    # The pop-up is the administrator's.
    r = net.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", str(ca.pem),
                 at("/SpeedDialSelection?0,1")])
    assert r.stdout == "401"

    # The loading state, then no web access.
    sb.run([MOSKPROBE, "dir-loading", "1"], check=True)
    for path, where in (("/PerDirConfigs?0,0", "18,3"), ("/PerDirConfigsEdit?0,0", "18,3"),
                        ("/PerDirConfigsImport?0", "20,2")):
        status, location, _ = admin.get(path)
        assert (status, location) == (302, at(f"/StatusMessage?{where}")), path
    status, _, _ = admin.get("/SpeedDialSelection?0,1")
    assert status == 200, "the pop-up has no loading guard"
    sb.run([MOSKPROBE, "dir-loading", "0"], check=True)
    prefput(sb, "-sccp", {"phoneBookWebAccess": "0"})
    wait_until(lambda: admin.get("/PerDirConfigs?0,0")[1] == at("/StatusMessage?18,1"), 30,
               "the phone book refused")
    for path in PAGES:
        status, location, _ = admin.get(path)
        assert (status, location) == (302, at("/StatusMessage?18,1")), path
    for form in FORMS:
        status, location, _ = admin.post(form, [("FormToken", "0" * 32), ("a", "1")])
        assert status in (303, 403), (form, status)
    _, _, message = admin.get("/StatusMessage?18,1")
    assert "Access to Phone Book via Webpage is not enabled." in message


def import_file(admin, path, handling=3, match=1):
    return admin.submit("/PerDirConfigsImport?0", "/Forms/PerDirConfigsImport",
                        [("HandleContactButtonGroup", str(handling)),
                         ("MatchFieldButtonGroup", str(match)), ("Import", "Import")],
                        files=[("FileUpload", path)])


def export(admin, kind, out):
    status, location, body = admin.submit("/PerDirConfigsImport?0", "/Forms/PerDirConfigsExport",
                                          [("ExportFileTypeButtonGroup", str(kind)),
                                           ("Export", "Export")])
    assert status == 303 and re.fullmatch(
        re.escape(at("/FS/log/perdir_")) + r"\d+\." + ("xml" if kind == 1 else "csv"),
        location), (status, location, body[-500:])
    assert admin.download(location, out) == 200
    wait_until(lambda: admin.download(location, str(out) + ".again") == 404, 15,
               "the export removed once sent")
    return out.read_text(encoding="utf-8")


def imported(admin, location):
    m = re.fullmatch(re.escape(at("/StatusMessage?")) + r"(\d+),20,0", location)
    assert m, location
    _, _, page = admin.get(f"/StatusMessage?{m[1]},20,0")
    assert f"Imported {m[1]} record(s) into Phone Book." in page
    return int(m[1])


def test_import_and_export_keep_the_same_book(make_sandbox, make_net, tmp_path):
    """A CSV of 25 contacts from Python's csv module imports whole; the XML export passes
    xmllint and the XML and CSV exports each hold the same 25; each download is removed once
    sent, and the upload is not left behind; re-importing an export with DELETE ALL gives the
    same book; merging by UID and by name each keep their own kind of duplicate; a damaged
    file imports what parses and the server goes on."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    admin = Book(net, ca.pem)
    source = tmp_path / "contacts.csv"
    people = contacts_csv(source)
    status, location, _ = import_file(admin, str(source))
    assert status == 303 and imported(admin, location) == 25
    assert heading(admin.listing()) == "(25 Contacts)"
    assert not [n for n in sb.run(["ls", "/var/log"], check=True).stdout.split()
                if n.startswith("upload-")], "the upload is removed"

    xml_text = export(admin, 1, tmp_path / "book.xml")
    lint = subprocess.run(["xmllint", "--noout", str(tmp_path / "book.xml")], capture_output=True,
                          text=True)
    assert lint.returncode == 0, lint.stderr
    csv_text = export(admin, 2, tmp_path / "book.csv")
    want = sorted((p["First Name"], p["Last Name"], p["Company"], p["Street"],
                   re.sub(r"[^0-9*#+]", "", p["Work Phone"]), p["Mobile Phone"]) for p in people)
    assert names_of_csv(csv_text) == want
    assert names_of_xml(xml_text) == want

    for path in (tmp_path / "book.xml", tmp_path / "book.csv"):
        status, location, _ = import_file(admin, str(path), handling=1)
        assert imported(admin, location) == 25
        assert names_of_csv(export(admin, 2, tmp_path / "again.csv")) == want

    # By UID: a name twin with a new UID is a contact of its own. By name: a UID twin is.
    twin = tmp_path / "twin.csv"
    twin.write_text("UID,First Name,Last Name,Work Phone\r\nuid-99,Ann,Lee 00,1\r\n", "utf-8")
    assert imported(admin, import_file(admin, str(twin), 3, 1)[1]) == 1
    assert heading(admin.listing()) == "(26 Contacts)"
    same_name = tmp_path / "same_name.csv"
    same_name.write_text("UID,First Name,Last Name,Work Phone\r\nuid-00,Bob,Ray,2\r\n", "utf-8")
    assert imported(admin, import_file(admin, str(same_name), 3, 2)[1]) == 1
    assert heading(admin.listing()) == "(27 Contacts)"
    assert imported(admin, import_file(admin, str(same_name), 3, 2)[1]) == 1
    assert heading(admin.listing()) == "(27 Contacts)", "merged into Bob Ray by name"

    damaged = tmp_path / "damaged.csv"
    damaged.write_bytes(b"First Name,Last Name\nGood,One\nshort\n" + b"x" * 80 + b",y\n"
                        b"Bad\xff,Two\nGood,Two\n\"never closed,\n")
    assert imported(admin, import_file(admin, str(damaged))[1]) == 2
    broken = tmp_path / "broken.xml"
    broken.write_text("<PhoneBook><Contact><FirstName>Xml</FirstName></Contact><Contact>"
                      "<FirstName>Cut", "utf-8")
    assert imported(admin, import_file(admin, str(broken))[1]) == 1
    assert heading(admin.listing()) == "(30 Contacts)"


def test_the_browser_edits_picks_a_speed_dial_and_confirms(make_sandbox, make_net, tmp_path,
                                                          request):
    """Chromium trusting the test CA: the editor's name check; the pop-up opened from the
    editor shows 91 to 99 on page 11 and Voicemail with its button disabled on page 1, and
    picking 7 fills the editor's field and closes it; the saved contact is listed; Cancel
    returns to the list page the editor came from; Delete asks before it deletes; a screenshot
    of each page is kept."""
    from browser import Browser, BrowserError
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    b = Browser(net, tmp_path, ca.pem, request.node.name)
    try:
        b.login(at(""), "admin", default_password(), "/PerDirConfigs?0,0")
        b.screenshot("list-empty")
        assert b.click("input[value=New]") == at("/PerDirConfigsEdit?0,0")
        assert b.click("input[value=Save]") is None
        assert b.alert(True) == "Please enter at least one name into Name Information section"
        b.fill("input[name=FirstName]", "Ann")
        b.fill("input[name=LastName]", "Lee")
        b.fill("input[name=WorkPhone]", "555 0101")
        b.screenshot("editor")
        b.press("#pick1")
        wait_until(lambda: b.windows() == 2, 20, "the pop-up")
        b.window(1)
        b.get(at("/SpeedDialSelection?11,1"))
        assert b.texts("tr.speeddial button") == [str(n) for n in range(91, 100)]
        b.screenshot("speeddial-page10")
        b.get(at("/SpeedDialSelection?0,1"))
        assert b.texts("tr.speeddial button")[:2] == ["1", "2"]
        assert b.texts("tr.speeddial td.name")[:2] == ["Voicemail", "(Unassigned)"]
        assert b.source().count(" disabled") == 1
        b.screenshot("speeddial")
        try:
            b.press("button[value='7']")
        except BrowserError as e:   # the pop-up closed itself under the click
            assert "window" in str(e), e
        wait_until(lambda: b.windows() == 1, 20, "the pop-up closed")
        b.window(0)
        assert b.value("input[name=WorkPhoneSpeedDial]") == "7"
        assert b.click("input[value=Save]") == at("/StatusMessage?18,0")
        b.get(at("/PerDirConfigs?0,0"))
        assert b.texts("tr.contact td.name") == ["Ann Lee"]
        b.screenshot("list")
        link = re.search(r'href="(/PerDirConfigsEdit\?\d+),0"', b.source())[1]
        b.get(at(f"{link},3"))
        assert b.value("input[name=WorkPhoneSpeedDial]") == "7"
        assert b.click("input[value=Cancel]") == at("/PerDirConfigs?1,3")
        b.get(at("/PerDirConfigsImport?0"))
        b.screenshot("import")
        b.get(at("/PerDirConfigs?0,0"))
        assert b.click("input[value=Delete]") is None
        assert b.alert(True) == "Please select item(s) to Delete."
        b.press("input[name=PerDirCheckbox0]")
        assert b.click("input[value=Delete]") is None
        assert b.alert(True) == "Delete selected contact entry?"
        wait_until(lambda: b.url() == at("/PerDirConfigs?1,0"), 20, "the list after Delete")
        assert "(No Contacts)" in b.source()
    finally:
        b.close()
