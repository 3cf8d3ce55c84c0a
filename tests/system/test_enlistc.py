"""enlistc in a device sandbox on a test network: prefsd, relayd, the GUI stand-in and
vaultd with a planted MIC and a trust list naming the CAPF fixture, which runs behind
TLS on the network; the settings go in through cfgclient. One operation a test, one
after the other (vaultd's pool holds only a few TLS handshakes at once)."""

import os
import signal
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from handset import wait_until  # noqa: E402
from test_vaultd_capf_op import LSC, CapfSite, status  # noqa: E402
from test_vaultd_certs import PASSWD, SEND_CMD  # noqa: E402

CFG = "/usr/local/bin/cfgclient"
ENLISTC = "/bin/enlistc"


@pytest.fixture
def site(make_net, make_sandbox, tmp_path, request):
    s = CapfSite(make_net, make_sandbox, tmp_path, request.param)
    yield s
    s.stop()


def cfg(sb, *args):
    return sb.run([CFG, *args], check=True).stdout.strip()


def schedule(site, srv, mode, encr=0):
    sb = site.sb
    cfg(sb, "set", "processNodeName", site.addr)
    cfg(sb, "set", "capfPort", str(srv.port))
    cfg(sb, "set", "encrConfig", str(encr))
    cfg(sb, "set", "capfAuthMode", str(mode))


def gui_log(sb):
    return sb.run(["cat", "/var/tmp/gui.log"]).stdout


def posts(sb, kind):
    return [line.split(" text=", 1)[1] for line in gui_log(sb).splitlines()
            if line.startswith(f"XMLMSG kind={kind} text=")]


def ce_section(sb):
    """vaultd's next CE dump (the one after those already logged)."""
    end = "END   sec info,  modules: CE,"
    seen = sb.log().count(end)
    sb.run(["/usr/bin/python3", "-c", SEND_CMD, PASSWD, "CE"], check=True)
    wait_until(lambda: sb.log().count(end) > seen, 10, "the CE dump")
    text = sb.log()
    return text[text.rindex("BEGIN sec info,  modules: CE,"):text.rindex(end)]


def enlistc_lines(sb):
    return "\n".join([line for line in sb.log().splitlines() if " enlistc: " in line][-60:])


def run_enlistc(sb, *args, stdin_text=None):
    p = sb.spawn([ENLISTC, *args], stdin=subprocess.PIPE if stdin_text is not None else
                 subprocess.DEVNULL)
    if stdin_text is not None:
        p.stdin.write(stdin_text)
        p.stdin.close()
    return p


def finish(p, timeout=60):
    rc = p.wait(timeout=timeout)   # enlistc prints a few lines: the pipe never fills
    return rc, p.stdout.read()


def enrol(conn):
    res = conn.authenticate(timeout=30)
    conn.send("KEY_GEN_REQ", key_size=1024)
    conn.expect("KEY_GEN_RES", 60, skip=("REQ_IN_PROGRESS",))
    der = conn.issue("/CN=QDN-LSC/O=Example")
    stored = conn.store_cert(der)
    conn.end_session(1)
    return res, der, stored


@pytest.mark.parametrize("site", ["10.211.0"], indirect=True)
def test_a_scheduled_install_with_the_null_string_polls_posts_translated_texts_and_unschedules(
        site):
    """capfAuthMode 2: AUTH_RES carries the MIC and no string, the LSC is stored, the
    status names go as kind 59 (never NONE), 5889 reaches the status log, capfAuthMode
    becomes 0 and the certificate-generation status is 1 while enlistc runs."""
    sb = site.sb
    srv = site.serve()
    schedule(site, srv, 2)
    p = run_enlistc(sb)
    conn = site.connection(srv)
    assert cfg(sb, "get-certgen") == "1"
    res, der, stored = enrol(conn)
    assert res.cert == site.mic.der_bytes() and res.cert_kind == 2 and res.signature_ok
    assert not res.auth_str
    assert res.reason == 1, res.message
    assert stored.get("reason") == 1, stored
    rc, out = finish(p)
    assert rc == 0, out
    assert f"Hostname : {site.addr}" in out
    local = posts(sb, 59)
    assert "LSC operation complete" in local, gui_log(sb)
    assert all(t.upper() != "NONE" for t in local), local
    assert posts(sb, 61) == []
    assert "XMLMSG kind=79 text=phrase=5889" in gui_log(sb), gui_log(sb)
    assert cfg(sb, "get", "capfAuthMode") == "0"
    assert cfg(sb, "get-certgen") == "0"
    import base64
    crt = sb.run(["base64", f"{LSC}/phone.crt"], check=True).stdout
    assert base64.b64decode(crt) == der
    log = sb.log()
    assert "Connecting Capf Server with authmode=1,reason=2" in log, log[-4000:]
    assert "CAPF clnt: CERT UPDATE !!" in log
    start = log[log.index("vaultd[", log.index("Connecting Capf Server")):]
    assert "   auth mode   : 1 (AUTH_DEFAULT)" in start and "   init reason : 2 (AUTO)" in start

    # The stored LSC and key export as a PKCS#12 file that openssl opens.
    probe = "/usr/local/bin/keysmithprobe"
    sb.run(["mkdir", "-p", "/flash0/sec/lsc0/keys"], check=True)
    r = sb.run([probe, "Convert_LSC_To_PKCS12", "1"], check=True)
    assert "result=0" in r.stdout, r.stderr
    assert "result=0" in sb.run([probe, "pkcs12-open", "/flash0/sec/lsc0/keys/phoneKey.pfx"],
                                check=True).stdout


@pytest.mark.parametrize("site", ["10.212.0"], indirect=True)
def test_a_string_on_standard_input_goes_to_the_server_and_never_shows_in_the_command_line(
        site):
    """capfAuthMode 1 with "-": the string read from standard input reaches AUTH_RES,
    the texts go in English as kind 61 with "Success" at the end, and the running
    enlistc's command line holds no argument. Without a string nothing is asked or
    posted; a string given as the argument is taken, erased and warned about."""
    sb = site.sb
    srv = site.serve()
    schedule(site, srv, 1)
    before = gui_log(sb)
    r = sb.run([ENLISTC], timeout=30)
    assert r.returncode == 0
    assert "LSC update terminated:invalid auth string" in sb.log()
    assert gui_log(sb) == before
    assert status(sb) == (0, -1), "no CAPF request reached vaultd"

    p = run_enlistc(sb, "-", stdin_text="482913\n")
    conn = site.connection(srv)
    cmdline = sb.run(["cat", f"/proc/{p.inner_pid()}/cmdline"]).stdout
    assert cmdline.rstrip("\0") == ENLISTC, repr(cmdline)
    res, _, _ = enrol(conn)
    assert res.auth_str == "482913"
    rc, out = finish(p)
    assert rc == 0, out
    english = posts(sb, 61)
    assert english[-2:] == ["LSC operation complete", "Success"], english
    assert posts(sb, 59) == []
    assert "482913" not in sb.log()
    assert cfg(sb, "get", "capfAuthMode") == "0"

    # A string given as the argument is still taken, erased at once, with a warning.
    schedule(site, srv, 1)
    p = run_enlistc(sb, "735102")
    conn = site.connection(srv)
    cmdline = sb.run(["cat", f"/proc/{p.inner_pid()}/cmdline"]).stdout
    assert "735102" not in cmdline, repr(cmdline)
    res, _, _ = enrol(conn)
    assert res.auth_str == "735102"
    assert finish(p)[0] == 0
    assert "authentication string taken from the command line" in sb.log()


@pytest.mark.parametrize("site", ["10.213.0"], indirect=True)
def test_sigterm_during_the_key_generation_cancels_the_operation_from_the_main_flow(site):
    """SIGTERM while the key is generated: the server gets END_SESSION reason 14,
    "LSC operation cancelled" is shown and enlistc exits 0."""
    sb = site.sb
    srv = site.serve()
    schedule(site, srv, 2)
    p = run_enlistc(sb)
    conn = site.connection(srv)
    conn.authenticate(timeout=30)
    conn.send("KEY_GEN_REQ", key_size=2048)
    conn.expect("REQ_IN_PROGRESS", 30)
    wait_until(lambda: "Trying to get capf status" in sb.log(), 20, "the poll")
    sb.run(["kill", "-TERM", str(p.inner_pid())], check=True)
    end = conn.expect("END_SESSION", 30, skip=("KEY_GEN_RES",))
    assert end.get("reason") == 14, end
    rc, _ = finish(p, timeout=30)
    assert rc == 0
    assert "LSC operation cancelled" in posts(sb, 59), gui_log(sb)
    assert "Received signal 15, exiting." in sb.log()
    assert cfg(sb, "get", "capfAuthMode") == "2", "still scheduled"


@pytest.mark.parametrize("site", ["10.214.0"], indirect=True)
def test_without_a_schedule_or_an_encrypted_configuration_nothing_is_sent(site):
    """capfAuthMode 0 and encrConfig 0: enlistc exits 0, vaultd gets no request and
    nothing is posted; with decryption status 2 and encrConfig 1 the same."""
    sb = site.sb
    srv = site.serve()
    before = gui_log(sb)
    for encr, decrypt in ((0, 3), (1, 2)):
        schedule(site, srv, 0, encr=encr)
        cfg(sb, "set-decrypt", str(decrypt))
        r = sb.run([ENLISTC], timeout=30)
        assert r.returncode == 0
    log = sb.log()
    assert "Config encryption is not enabled,so public key enrollment not required" in log
    assert "Config encryption was successfull,so public key enrollment not required" in log
    assert gui_log(sb) == before
    assert status(sb) == (0, -1)


@pytest.mark.parametrize("site", ["10.215.0"], indirect=True)
def test_an_operation_for_the_decryption_resets_the_handset_after_the_update(site):
    """capfAuthMode 0, encrConfig 1, decryption status 3: enlistc sends mode 1 and
    reason 3, and after the update init gets a reset request from it."""
    sb = site.sb
    srv = site.serve()
    schedule(site, srv, 0, encr=1)
    cfg(sb, "set-decrypt", "3")
    entries = sb.journal()
    mark = entries[-1] if entries else None
    p = run_enlistc(sb)
    pid = str(p.inner_pid())
    conn = site.connection(srv)
    res, _, stored = enrol(conn)
    assert res.cert_kind == 2 and res.signature_ok
    assert res.reason == 26, res.message
    assert stored.get("reason") == 1, stored
    req = sb.wait_journal("request", after=mark, action="0x200", timeout=40)
    assert req["from"] == pid, req
    log = sb.log()
    assert "Connecting Capf Server with authmode=1,reason=3" in log
    assert "Reseting the phone to request a new configuration encrypted with new pub key" in log


@pytest.mark.parametrize("site", ["10.216.0"], indirect=True)
def test_a_second_enlistc_a_trace_change_and_a_lost_vaultd_while_one_polls(site):
    """While one enlistc polls: a second one fails at the start ("start CAPF, FAILED",
    5873) and leaves the running one alone; a new trace level for slot 7 through prefsd
    is applied at once; when vaultd dies, the poll ends as an unexpected end with 5873
    and exit 0."""
    sb = site.sb
    srv = site.serve()
    schedule(site, srv, 2)
    p = run_enlistc(sb)
    site.connection(srv)   # the server stays silent: the operation keeps running
    wait_until(lambda: "Trying to get capf status" in sb.log(), 20, "the poll")
    r = sb.run([ENLISTC], timeout=40)
    assert r.returncode == 0
    assert "enlistc: start CAPF, FAILED" in sb.log()
    assert gui_log(sb).count("XMLMSG kind=79 text=phrase=5873") == 1, gui_log(sb)

    cfg(sb, "set-trace", "7", "5")
    sb.wait_log(r"Setting security subsystem trace level to 5", timeout=20)

    sb.run(["kill", "-KILL", str(site.vaultd.inner_pid())], check=True)
    rc, out = finish(p, timeout=90)
    assert rc == 0
    # The client library answers a lost status request with the last status and
    # end reason 2, so the poll ends as an unexpected end.
    assert "CAPF clnt: finished, ** UNEXPECTED END **" in out, enlistc_lines(sb)
    assert gui_log(sb).count("XMLMSG kind=79 text=phrase=5873") == 2, gui_log(sb)
    assert cfg(sb, "get", "capfAuthMode") == "2"


@pytest.mark.parametrize("site", ["10.217.0"], indirect=True)
def test_the_existing_certificate_modes_present_the_lsc_or_the_mic_first(site):
    """After an install, capfAuthMode 3 signs AUTH_RES with the LSC (kind 1) and 4 with
    the MIC (kind 2), each signature checked by the server; vaultd's CE section shows
    AUTH_LSC_PRECED, then AUTH_MIC_PRECED."""
    sb = site.sb
    srv = site.serve()
    schedule(site, srv, 2)
    p = run_enlistc(sb)
    _, lsc, _ = enrol(site.connection(srv))
    assert finish(p)[0] == 0
    for mode, kind, cert, name in ((3, 1, lsc, "AUTH_LSC_PRECED"),
                                   (4, 2, site.mic.der_bytes(), "AUTH_MIC_PRECED")):
        schedule(site, srv, mode)
        p = run_enlistc(sb)
        res, _, _ = enrol(site.connection(srv))
        assert (res.cert_kind, res.cert, res.signature_ok) == (kind, cert, True), mode
        assert finish(p)[0] == 0
        ce = ce_section(sb)
        assert f"({name})" in ce, ce
        assert cfg(sb, "get", "capfAuthMode") == "0"


@pytest.mark.parametrize("site", ["10.218.0"], indirect=True)
def test_an_authentication_error_and_an_unresolvable_name_end_as_failures(site):
    """END_SESSION reason 7 from the server: status 6 shown, 5873 and, in mode 1, "Failed".
    An unresolvable name: logged, nothing posted in mode 3, "Failed" in mode 1."""
    sb = site.sb
    srv = site.serve()
    for mode in (2, 1):
        schedule(site, srv, mode)
        before = len(gui_log(sb).splitlines())
        p = run_enlistc(sb, "-", stdin_text="482913\n") if mode == 1 else run_enlistc(sb)
        conn = site.connection(srv)
        conn.authenticate(timeout=30)
        conn.end_session(7)
        rc, out = finish(p)
        assert rc == 0
        # vaultd reports the server's END_SESSION 7 as status 6 with end reason 0.
        assert "CAPF clnt: finished, NO ACTION SCHEDULED" in sb.log(), enlistc_lines(sb)
        assert "CAPF clnt: ip [%s], status: 06 (LSC  authentication error)" % site.addr in sb.log()
        new = gui_log(sb).splitlines()[before:]
        kind = 61 if mode == 1 else 59
        assert f"XMLMSG kind={kind} text=LSC  authentication error" in new, new
        assert any(t.startswith("XMLMSG kind=79 text=phrase=5873") for t in new), new
        assert ("XMLMSG kind=61 text=Failed" in new) == (mode == 1), new
    for mode, posted in ((3, False), (1, True)):
        schedule(site, srv, mode)
        cfg(sb, "set", "processNodeName", "no-such-capf.invalid")
        before = len(gui_log(sb).splitlines())
        r = sb.run([ENLISTC, "-"], input="482913\n", timeout=60)
        assert r.returncode == 0
        assert "Not able to resolve CAPF Server name : no-such-capf.invalid" in sb.log()
        new = gui_log(sb).splitlines()[before:]
        assert new == (["XMLMSG kind=61 text=Failed"] if posted else []), new
