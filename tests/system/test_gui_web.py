"""The screenshot and command entries end to end in a device sandbox: curl on https through
vaultd and pagehost to the stand-in GUI (started with the web administrator's user), Pillow
reading the BMP, the GUI's cards posted on its queue as dialcore posts them, the phone status
feed reading the variables the GUI publishes, and dialcore's log showing the keys it got."""

import io
import os
import sys

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import pki  # noqa: E402
from handset import wait_until  # noqa: E402
from test_dialcore import start_dialcore  # noqa: E402
from test_feeds import fetch, header, well_formed  # noqa: E402
from test_pagehost import BASE, NET, default_password  # noqa: E402
from test_settings import Site, passwd  # noqa: E402
from test_site import HANDSET, curl_many  # noqa: E402
from test_vaultd_certs import boot as certs_boot, plant_mic  # noqa: E402
from test_vaultd_tls_server import restart_vaultd  # noqa: E402

GUI = "wait /sbin/gui -r -a admin"
PROBE = "/usr/local/bin/moskprobe"
GUICTL = "/usr/local/bin/guictl"
BMP_BYTES = 116214

CARD_A = ('<card id="dynamiccard">\n<timer value="0"/>\n<window width="wide" linemenu="icon" '
          'highlight="2">\n<title><font fore="WHITE" code="2"><rj/>Alice &amp; Bob'
          '<icon id="LTSPACE20"/></font></title>\n'
          '<item type="line" onpick="event=LINE 1" flags="u">1001</item>\n'
          '<item type="line" onpick="event=LINE 2" flags="u">Caf&#233; &lt;2&gt;</item>\n'
          '</window>\n</card>\n')
CARD_B = CARD_A.replace("Alice &amp; Bob", "Carol").replace('highlight="2"', 'highlight="1"')
KEYS = ('<card id="dynamickeyscard">\n<keybindings>\n'
        '<item id="Redial" onpick="event=CMSK_Redial 1">__Redial;</item>\n'
        '<item id="NewCall" onpick="event=CMSK_NewCall 1">__NewCall;</item>\n'
        '<item id="KEY_5" onpick="event=DIGIT5">5</item>\n</keybindings>\n</card>\n')


def boot(make_sandbox, make_net, tmp_path, extra=()):
    """As test_site boots the handset for its pages, with the GUI taking the administrator's
    requests, and `extra` start lines after vaultd."""
    net = make_net(addr=NET, dhcp=False)
    sb = certs_boot(make_sandbox, BASE + [GUI, "wait respawn /sbin/vaultd", *extra], net=net,
                    addr=HANDSET + "/24")
    sb.run(["/usr/local/bin/cfgclient", "set-trace", "14", "7"], check=True)
    p = pki.Pki(tmp_path / "pki")
    ca = p.cert("ca", "/O=Example/CN=Test CA", ca=True)
    cert = p.cert("mic", "/CN=SEP0060MIC/O=Example", issuer=ca, san=f"IP:{HANDSET}")
    plant_mic(sb, cert, cert.key.pkcs1_der_bytes())
    restart_vaultd(sb)
    sb.spawn(["/sbin/pagehost"])
    wait_until(lambda: "The TCP listener is running." in sb.log(), 30, "the listener")
    wait_until(lambda: curl_many(net, ca, [f"https://{HANDSET}/StatusMessage"])[0][0] == 200,
               60, "HTTPS from the handset")
    return net, sb, ca


def admin():
    return ["-u", f"admin:{default_password()}"]


def screenshot(net, ca, *args):
    status, head, body = fetch(net, ca, f"https://{HANDSET}/CGI/Screenshot", *args)
    return status, head, body


def picture(net, ca):
    status, head, body = screenshot(net, ca, *admin())
    assert status == 200 and header(head, "content-type") == "image/bmp", head
    assert len(body) == BMP_BYTES
    img = Image.open(io.BytesIO(body))
    assert img.format == "BMP" and img.size == (176, 220) and img.mode == "RGB", img
    img.load()
    return img


def post(sb, kind, text):
    sb.run([PROBE, "gui-post", str(kind), text], check=True)
    kept = {53: "card", 54: "keys"}[kind]
    wait_until(lambda: sb.run([GUICTL, kept]).stdout == text, 10, f"the GUI keeping the {kept}")


def display(net, ca, tmp_path):
    """The phone status feed's view of the GUI's variables."""
    status, _, body = fetch(net, ca, f"http://{HANDSET}/PhoneStatusX.xml?page=all")
    assert status == 200
    root = well_formed(body, tmp_path)
    return {"keys": root.findtext("SoftKeys"), "title": root.findtext("Display/Title"),
            "items": [i.text for i in root.iter("Item")],
            "selected": root.findtext("Display/Selected")}


def test_screenshot_draws_the_guis_card(make_sandbox, make_net, tmp_path):
    """Without credentials the screenshot is challenged with the device name as realm; with the
    administrator's it is a 176 x 220 BMP that changes with the GUI's card (its title bar and
    its highlighted row) and not without; wrong credentials give 500 and plain HTTP is sent to
    https. The GUI publishes the card's texts for the phone status feed, and `guictl var-set`
    sets them. A password changed on the web holds for the GUI at once."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    status, head, body = fetch(net, ca, f"http://{HANDSET}/DeviceInformationX")
    name = well_formed(body, tmp_path).findtext("HostName")
    assert status == 200 and name.startswith("QDN"), head

    status, head, _ = screenshot(net, ca)
    assert status == 401 and header(head, "www-authenticate") == f'Basic realm="{name}"', head
    for wrong in (["-u", "admin:Wrong-9"], ["-u", f"root:{default_password()}"]):
        status, head, _ = screenshot(net, ca, *wrong)
        assert status == 500, head
    status, head, _ = fetch(net, ca, f"http://{HANDSET}/CGI/Screenshot", *admin())
    assert status == 302 and header(head, "location").startswith(f"https://{HANDSET}/"), head

    blank = picture(net, ca)
    post(sb, 53, CARD_A)
    post(sb, 54, KEYS)
    shown_a = picture(net, ca)
    assert shown_a.tobytes() != blank.tobytes()
    assert picture(net, ca).tobytes() == shown_a.tobytes()   # the same card, the same picture
    wait_until(lambda: display(net, ca, tmp_path) == {
        "keys": "Redial\tNewCall\t", "title": "Alice & Bob", "items": ["1001", "Café <2>"],
        "selected": "2"}, 10, "the card's variables in the feed")

    post(sb, 53, CARD_B)
    shown_b = picture(net, ca)
    title_bar, rows = (0, 0, 176, 15), (0, 17, 176, 41)
    assert shown_b.crop(title_bar).tobytes() != shown_a.crop(title_bar).tobytes()
    assert shown_b.crop(rows).tobytes() != shown_a.crop(rows).tobytes()
    # The highlight moved to the first row: its background is the title bar's blue family,
    # the second row's is the paper again.
    assert shown_b.getpixel((170, 18)) != (255, 255, 255)
    assert shown_b.getpixel((170, 30)) == (255, 255, 255)
    assert display(net, ca, tmp_path)["title"] == "Carol"

    sb.run([GUICTL, "var-set", "510", "Set <by> test"], check=True)
    sb.run([GUICTL, "var-set", "1168", "7"], check=True)
    d = display(net, ca, tmp_path)
    assert d["title"] == "Set <by> test" and d["selected"] == "7", d
    assert sb.run([GUICTL, "var-get", "510"]).stdout == "Set <by> test\n"
    r = sb.run([GUICTL, "var-set", "511", "x"])
    assert r.returncode == 2 and "110, 510, 540, 656" in r.stderr

    # A password changed on the web is the GUI's at once: the old one is refused.
    status, location, _ = passwd(Site(net, ca), default_password(), "New-Pass", "New-Pass")
    assert location == f"https://{HANDSET}/StatusMessage?15,0"
    assert screenshot(net, ca, *admin())[0] == 500
    status, head, body = screenshot(net, ca, "-u", "admin:New-Pass")
    assert status == 200 and len(body) == BMP_BYTES, head
    log = sb.log()
    assert default_password() not in log and "New-Pass" not in log


def execute(net, ca, body, *args):
    return fetch(net, ca, f"https://{HANDSET}/CGI/Execute", "--data-binary", body, *args)


def test_execute_keys_reach_dialcore(make_sandbox, make_net, tmp_path):
    """Execute's URL-encoded commands reach dialcore as `guictl key` sends them, with their
    values and texts; a bad line sends nothing and says which; wrong credentials give 500 and
    send nothing; no credentials are challenged with realm "User"."""
    net, sb, ca = boot(make_sandbox, make_net, tmp_path)
    sb.run(["/usr/local/bin/relaydprobe", "trace", "4", "7"], check=True)  # dialcore: debug
    sb.run(["/usr/local/bin/dialcoreprobe", "set-server", "0", "10.77.0.1", "2000"], check=True)
    start_dialcore(sb)

    status, head, body = execute(net, ca, "key+42+3%0Akey+0x2b+1+http%3A%2F%2F10.77.0.1%2Fmenu",
                                 *admin())
    assert status == 200 and "text/xml" in header(head, "content-type"), head
    assert body == b'<ExecuteResponse done="2"/>'
    sb.wait_log(r"SCCP: GUI event 42 value 3")
    sb.wait_log(r'SCCP: GUI event 43 value 1 text "http://10.77.0.1/menu"')

    # Nothing of a text with a bad line goes; the next good one does, and only it.
    status, _, body = execute(net, ca, "key 44\nkey 45 300", *admin())
    assert status == 200
    assert body == (b'<ExecuteResponse done="0"><Error line="2">VALUE is a number 0..255'
                    b'</Error></ExecuteResponse>')
    for args in (["-u", "admin:Wrong-9"], []):
        status, head, _ = execute(net, ca, "key 46", *args)
        assert status == (500 if args else 401), head
        if not args:
            assert header(head, "www-authenticate") == 'Basic realm="User"', head
    status, _, body = execute(net, ca, "key 47", *admin())
    assert status == 200 and body == b'<ExecuteResponse done="1"/>'
    sb.wait_log(r"SCCP: GUI event 47 value 0")
    assert "GUI event 44 " not in sb.log() and "GUI event 46 " not in sb.log()
