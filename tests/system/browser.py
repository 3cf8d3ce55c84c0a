"""A person's browser on a test network: Debian's Chromium, headless, driven
through Debian's chromedriver by Selenium, both inside the network's
namespace. The test CA is trusted through an NSS database in the browser's
own HOME, so the handset's certificate is checked as a person's browser
checks it. Every page visited leaves a screenshot in the build's artefact
folder (tests/system/README.md).

The test talks to the browser through a small server that runs in the
namespace (this file run as a program) over a Unix socket in the test's
temporary folder: a Unix socket reaches across network namespaces, the
browser's TCP port does not.

    b = Browser(net, tmp_path, ca_pem, "test_name")
    b.login(f"https://{HANDSET}", "admin", password)
    b.get(f"https://{HANDSET}/StatusMessage?0,1")
    b.text("#statustitle"); b.style("td.mark", "background-color")
    b.close()
"""

import json
import os
import re
import signal
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CHROMEDRIVER = "/usr/bin/chromedriver"
CHROMIUM = "/usr/bin/chromium"


def artefact_dir(test_name):
    """The folder of a test's screenshots: build/artefacts/<test name>, kept after the test."""
    build = Path(os.environ.get("HANDSET_BUILD",
                                Path(__file__).resolve().parents[2] / "build")).resolve()
    d = build / "artefacts" / re.sub(r"[^A-Za-z0-9_.-]", "_", test_name)
    d.mkdir(parents=True, exist_ok=True)
    return d


def trust_ca(home, ca_pem):
    """An NSS database in home/.pki/nssdb that trusts ca_pem for servers."""
    db = Path(home) / ".pki" / "nssdb"
    db.mkdir(parents=True, exist_ok=True)
    subprocess.run(["certutil", "-N", "-d", f"sql:{db}", "--empty-password"], check=True,
                   capture_output=True)
    subprocess.run(["certutil", "-A", "-d", f"sql:{db}", "-n", "handset test CA", "-t", "C,,",
                    "-i", str(ca_pem)], check=True, capture_output=True)


class BrowserError(Exception):
    pass


class Browser:
    """The test's side: each call is one request to the server in the namespace."""

    def __init__(self, net, tmp_path, ca_pem, test_name, timeout=60, env=None):
        """env: more variables for the browser (e.g. TZ for another zone's wall time)."""
        self.folder = Path(tmp_path) / "browser"
        self.home = self.folder / "home"
        self.home.mkdir(parents=True, exist_ok=True)
        trust_ca(self.home, ca_pem)
        self.artefacts = artefact_dir(test_name)
        # A Unix socket's path holds 107 bytes, which a deep build folder and a long test
        # name overrun: the socket gets a short folder of its own.
        self.sock_dir = tempfile.mkdtemp(prefix="browser-")
        self.path = os.path.join(self.sock_dir, "control.sock")
        self.shots = 0
        env = dict(os.environ, **(env or {}), HOME=str(self.home))
        self.log = open(self.folder / "server.log", "wb")
        self.proc = net.run_peer(["/usr/bin/python3", os.path.abspath(__file__), self.path,
                                  str(self.folder / "profile")],
                                 env=env, stdout=self.log, stderr=subprocess.STDOUT)
        end = time.monotonic() + timeout
        while not os.path.exists(self.path):
            if self.proc.poll() is not None or time.monotonic() > end:
                raise BrowserError("the browser did not start: " +
                                   (self.folder / "server.log").read_text(errors="replace"))
            time.sleep(0.2)

    def _call(self, op, *args, timeout=90):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(self.path)
            s.sendall(json.dumps([op, *args]).encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        reply = json.loads(data)
        if "error" in reply:
            raise BrowserError(f"{op}{tuple(args)}: {reply['error']}")
        return reply["value"]

    def get(self, url):
        """Loads url and keeps a screenshot of the page; returns the URL it landed on."""
        landed = self._call("get", url)
        self.screenshot()
        return landed

    def login(self, origin, user, password, path="/NetworkProfile"):
        """Logs in through the Basic challenge: the credentials in the first URL of a protected
        page; the browser keeps them for the site's realm."""
        scheme, _, host = origin.partition("://")
        return self.get(f"{scheme}://{user}:{password}@{host}{path}")

    def screenshot(self, name=None):
        self.shots += 1
        name = name or f"{self.shots:02d}"
        return self._call("screenshot", str(self.artefacts / f"{name}.png"))

    def url(self):
        return self._call("url")

    def source(self):
        return self._call("source")

    def text(self, css):
        return self._call("text", css)

    def texts(self, css):
        """The visible texts of every element css finds, in order."""
        return self._call("texts", css)

    def style(self, css, prop, index=0):
        """The computed value of a CSS property of the index-th element css finds."""
        return self._call("style", css, prop, index)

    def fill(self, css, value):
        return self._call("fill", css, value)

    def set_value(self, css, value):
        """Sets a field's value as a script would (hidden fields too)."""
        return self._call("set_value", css, value)

    def choose(self, css, value):
        """Selects a select's option by value, as the user would (its change handler runs)."""
        return self._call("choose", css, value)

    def value(self, css):
        """A field's current value (what the page's scripts left in it)."""
        return self._call("value", css)

    def checked(self, css):
        """Whether the radio or checkbox css finds is checked now."""
        return self._call("checked", css)

    def press(self, css):
        """Clicks an element that stays on the page (a radio button, a box); returns the open
        dialog's text without closing it, or None."""
        return self._call("press", css)

    def click(self, css, wait=30):
        """Clicks and waits up to wait seconds for the next page, if any; keeps its screenshot."""
        landed = self._call("click", css, wait, timeout=wait + 60)
        self.screenshot()
        return landed

    def alert(self, accept=True):
        """The open dialog's text, accepted or dismissed; None when no dialog opened."""
        return self._call("alert", accept)

    def authorization(self, user, password):
        """Sends an Authorization header of its own with every request (another user)."""
        return self._call("authorization", user, password)

    def downloads(self, folder):
        """Saves what the browser downloads into folder (a host path)."""
        return self._call("downloads", str(folder))

    def windows(self):
        """The number of open windows (pop-ups too)."""
        return self._call("windows")

    def window(self, index):
        """Goes on in the index-th window (0 the first); returns its URL."""
        return self._call("window", index)

    def close(self):
        try:
            self._call("quit", timeout=30)
        except (OSError, BrowserError, ValueError):
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.log.close()
        shutil.rmtree(self.sock_dir, ignore_errors=True)


# --- the server, inside the namespace ----------------------------------------

def _serve(path, profile):
    import base64

    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException, TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              f"--user-data-dir={profile}", "--window-size=1024,900", "--no-first-run",
              "--disable-background-networking", "--disable-component-update"):
        options.add_argument(a)
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(60)

    def stop(*_):
        driver.quit()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)

    def wait_loaded():
        WebDriverWait(driver, 30).until(
            lambda d: d.execute_script("return document.readyState") == "complete")

    def click(css, wait=30):
        old = driver.find_element(By.TAG_NAME, "html")
        driver.find_element(By.CSS_SELECTOR, css).click()
        try:
            WebDriverWait(driver, wait).until(lambda d: _alert_open(d) or _stale(old))   # asked first: a page call closes it
        except TimeoutException:
            pass
        if _alert_open(driver):
            return None   # reading the page would close the dialog
        wait_loaded()
        return driver.current_url

    def _stale(element):
        try:
            element.is_enabled()
            return False
        except Exception:
            return True

    def _alert_open(d):
        try:
            d.switch_to.alert
            return True
        except NoAlertPresentException:
            return False

    def alert(accept):
        try:
            a = driver.switch_to.alert
        except NoAlertPresentException:
            return None
        text = a.text
        a.accept() if accept else a.dismiss()
        return text

    def authorization(user, password):
        token = base64.b64encode(f"{user}:{password}".encode()).decode()
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                               {"headers": {"Authorization": f"Basic {token}"}})
        return True

    def get(url):
        driver.get(url)
        wait_loaded()
        return driver.current_url

    ops = {
        "get": get,
        "url": lambda: driver.current_url,
        "source": lambda: driver.page_source,
        "screenshot": lambda p: not _alert_open(driver) and driver.save_screenshot(p),
        "text": lambda css: driver.find_element(By.CSS_SELECTOR, css).text,
        "texts": lambda css: [e.text for e in driver.find_elements(By.CSS_SELECTOR, css)],
        "style": lambda css, prop, i: driver.find_elements(By.CSS_SELECTOR, css)[i]
        .value_of_css_property(prop),
        "fill": lambda css, v: _fill(driver.find_element(By.CSS_SELECTOR, css), v),
        "set_value": lambda css, v: driver.execute_script(
            "document.querySelector(arguments[0]).value = arguments[1]; return true;", css, v),
        "choose": lambda css, v: driver.execute_script(
            "var s = document.querySelector(arguments[0]); s.value = arguments[1];"
            " s.dispatchEvent(new Event('change')); return true;", css, v),
        "value": lambda css: driver.find_element(By.CSS_SELECTOR, css).get_property("value"),
        "checked": lambda css: driver.find_element(By.CSS_SELECTOR, css).is_selected(),
        "press": lambda css: driver.find_element(By.CSS_SELECTOR, css).click() or (
            driver.switch_to.alert.text if _alert_open(driver) else None),
        "click": click,
        "alert": alert,
        "authorization": authorization,
        "downloads": lambda folder: bool(driver.execute_cdp_cmd(
            "Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": folder}) or True),
        "windows": lambda: len(driver.window_handles),
        "window": lambda i: driver.switch_to.window(driver.window_handles[i]) or driver.current_url,
    }

    def _fill(element, value):
        element.clear()
        element.send_keys(value)
        return True

    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path + ".tmp")
    os.rename(path + ".tmp", path)
    listener.listen(4)
    while True:
        conn, _ = listener.accept()
        with conn:
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            if not data:
                continue
            op, *args = json.loads(data)
            if op == "quit":
                conn.sendall(b'{"value": true}\n')
                stop()
            try:
                reply = {"value": ops[op](*args)}
            except Exception as e:   # the test reads the failure
                reply = {"error": f"{type(e).__name__}: {e}"}
            conn.sendall(json.dumps(reply).encode() + b"\n")


if __name__ == "__main__":
    _serve(sys.argv[1], sys.argv[2])
