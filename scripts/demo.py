"""The handset demo: boots a handset in a device sandbox with what of the
handset is built, shows what its programs did, restarts it through init and
shows that its flash kept what was committed. With dialcore built, the handset
joins a test network with the call-server simulator (an active server and a
standby) and leases its address there from dnsmasq (netd and the DHCP client
script put the lease into the network record), and the demo waits for its registration and three keep-alives, takes
the active server away and waits for the registration on the standby, then shows
the GUI's log and the simulator's records; the standby then rings the handset, the demo answers
with the Answer soft key (guictl pick), the call connects (with the media server built, its
audio flows both ways: GStreamer's tone on the earpiece, the microphone's tone to GStreamer, and
the server's StartTone plays the call-waiting tone on the earpiece over the far party),
EndCall ends it and the server hangs up, and the demo shows the cards the GUI got at each step. With provfetch built, the handset's
provisioning sequence fetches its device file, a ring list, a tone file and the locale files from
Debian's in.tftpd on the test network, and the demo shows the download fields, the converted files
and the call servers the device file set, with which the handset then registers. With vaultd
built, a secure run follows: a MIC planted before the restart, authenticated mode, a signed trust
list naming the simulator's certificate; dialcore registers again over TLS through vaultd's client
proxy, and tshark shows TLS on 2443, nothing on 2000, and with the simulator's key log the SCCP
messages inside TLS; with pagehost built, while that registration stands, the home page over
https, then as the administrator the status page's line and call server and the USB settings
page. With call control, the media server, the board, the GUI stand-in and netd
built, two handsets in sandboxes of their own then call each other through one simulator: a
dials b from its keys card, b answers, each microphone's tone is heard on the other's earpiece,
a's digit 5 goes to b as RFC 2833 events, EndCall ends it; the same call again with SRTP keys per
direction, its RTP 4 bytes longer and its payloads no longer holding the tone. Exits 0 when the handset came up,
kept its state and (with dialcore and its security client built) registered and
failed over, registered over TLS, and the two handsets heard each other."""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))

sys.path.insert(0, str(ROOT / "tests" / "fixtures"))

from handset import Sandbox, SandboxError, TestNet, build_dir  # noqa: E402

# In boot order; a program that is not built yet is left out.
START_LIST = [
    ("/sbin/board", "wait /sbin/board --sram /sim/sram bootcookie lapsock gpio3 tps65010 dspchan"),
    ("/sbin/airlinkd", "wait /sbin/airlinkd -r"),
    ("/sbin/logwarden", "wait /sbin/logwarden"),
    ("/sbin/prefsd", "wait /sbin/prefsd"),
    ("/sbin/netd", "wait /sbin/netd -r"),
    ("/sbin/relayd", "wait /sbin/relayd"),
    ("/sbin/syslogrc", "/sbin/syslogrc"),
    ("/sbin/xnpd", "wait /sbin/xnpd"),
    ("/sbin/vaultd", "wait /sbin/vaultd"),
    ("/sbin/pagehost", "/sbin/pagehost"),
    ("/sbin/gui", "/sbin/gui -a admin"),
    ("/sbin/powerwise", "/sbin/powerwise"),
    ("/sbin/voxhub", "wait /sbin/voxhub"),
    ("/sbin/tftpd", "wait /sbin/tftpd -t 1000 -n 3"),
]


def logs(sb):
    """What the programs logged: init's collector until logkeep took /dev/log, then the
    handset's own /var/log/messages."""
    return sb.log() + (sb.messages() if staged("/sbin/logkeep") else "")


def staged(path):
    return (build_dir() / "stage" / path.lstrip("/")).exists()


def show(title, text):
    print(f"--- {title}")
    for line in text.rstrip().splitlines():
        print(f"    {line}")


CM_ADDR, HANDSET_ADDR = "10.66.0.1", "10.66.0.2/24"


def wait_lease(sb, after=None):
    """The handset's DHCP lease: network-up in init's journal (after an entry)."""
    return sb.wait_journal("request", timeout=30, after=after, name="networkup", ifname="tiwlan0")


def show_lease(sb, net):
    show("DHCP lease (dnsmasq on the test network)", "\n".join(
        f"{x['ip']} to {x['mac']}" for x in net.dhcp.leases()) or "(none)")
    if (build_dir() / "test-stage" / "moskprobe").exists():
        show("network record and IP-up flag, read through the platform library",
             sb.run(["/usr/local/bin/moskprobe", "net-get"]).stdout + "ip-up=" +
             sb.run(["/usr/local/bin/moskprobe", "var-get", "netutil", "1", "4"]).stdout)


def registration(sb, net, tmp, provisioned=False):
    """dialcore against the simulator: registration, three keep-alives, and the fail-over to
    the standby when the active server goes away. True when all were seen. Unless the device
    file provisioned them, the call servers are set here."""
    from sccp_server.remote import RemoteSimulator
    from sccp_server.server import SimTimeout

    if not provisioned:
        sb.run(["/usr/local/bin/dialcoreprobe", "set-server", "0", CM_ADDR, "2000"], check=True)
        sb.run(["/usr/local/bin/dialcoreprobe", "set-server", "1", CM_ADDR, "2001"], check=True)
        # No SRST: the default gateway the lease names would otherwise be one, on the same
        # address.
        sb.run(["/usr/local/bin/dialcoreprobe", "set-srst", "1"], check=True)
    sb.run(["/usr/local/bin/relaydprobe", "trace", "4", "6"], check=True)   # dialcore's log: info
    print(f"--- dialcore registers with the call-server simulator at {CM_ADDR}:2000, "
          f"standby {CM_ADDR}:2001")
    with RemoteSimulator([f"active={CM_ADDR}:2000", f"standby={CM_ADDR}:2001"],
                         pcap=Path(tmp) / "cm.pcap",
                         prefix=["ip", "netns", "exec", net.netns],
                         settings={"keepalive": 2, "secondary_keepalive": 2,
                                   # sets: idle; a talk (EndCall, Hold); a ring (Answer, EndCall)
                                   "softkey_sets": [[1, 2, 5], [6, 3], [8, 6]]}) as sim:
        cm, sby = sim["active"], sim["standby"]
        dialcore = sb.spawn(["/sbin/dialcore"])
        seen = False
        try:
            cm.expect("Register", timeout=40)
            for _ in range(3):
                cm.expect("KeepAlive", timeout=15)
            sby.expect("KeepAlive", timeout=30)
            print("--- the active call server goes away (closes and stops listening)")
            conn = cm.connection()
            cm.stop_listening()
            conn.close()
            reg = sby.expect("Register", timeout=30)
            after = sby.mark()
            print(f"    registered on the standby {reg.time - conn.closed_at:.2f} s later")
            sby.expect("KeepAlive", timeout=15, since=after)
            print("    and keeps it alive as the primary")
            seen = True
            ring_in(sb, sby, net, tmp)
        except SimTimeout as e:
            print(f"    not seen: {e}")
            why = [l for l in logs(sb).splitlines()
                   if "not built" in l or "Server not authorized" in l]
            if why:
                show("why", "\n".join(why[-4:]))
        show("GUI log", sb.run(["cat", "/var/tmp/gui.log"]).stdout or "(empty)")
        records = [(name, server.messages) for name, server in (("active", cm), ("standby", sby))]
        t0 = min((r[0].time for _, r in records if r), default=0.0)
        for name, record in records:
            show(f"simulator record ({name}), seconds from the first message", "\n".join(
                f"{x.time - t0:8.3f} {x.direction:3} {x.name}" for x in record) or "(nothing)")
        show("dialcore log", "\n".join([l for l in logs(sb).splitlines() if "SCCP:" in l][-20:]))
        return seen, dialcore


MIC_KEY = "/flash1/dovrCert/keys/phoneKey.pvtPKCS1"
CTL_ISSUER = "CN=Demo CA;O=Demo"


def secure_ready():
    return all(staged(p) for p in ("/sbin/vaultd", "/sbin/dialcore")) and all(
        (build_dir() / "test-stage" / t).exists() for t in ("encfileprobe", "secreqprobe"))


def plant_keys(sb, tmp):
    """The demo's certificates (a CA, the MIC, the call server's) and the MIC planted as the
    enrolment program leaves it, so that vaultd loads it at the next start."""
    import base64
    sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
    import pki
    keys = pki.Pki(Path(tmp) / "pki")
    ca = keys.cert("ca", "/O=Demo/CN=Demo CA", ca=True)
    mic = keys.cert("mic", "/CN=SEP0A0B0C0D0E0F/O=Demo", issuer=ca, serial=0x10,
                    san="IP:" + HANDSET_ADDR.split("/")[0])
    cm = keys.cert("cm", "/CN=cm/O=Demo", issuer=ca, serial=0x11)
    certs = sb.state / "flash1" / "dovrCert" / "certs"
    certs.mkdir(parents=True, exist_ok=True)
    (certs / "phone.crt").write_bytes(mic.der_bytes())
    sb.run(["mkdir", "-p", os.path.dirname(MIC_KEY)], check=True)
    sb.run(f"base64 -d | /usr/local/bin/encfileprobe write {MIC_KEY}",
           input=base64.b64encode(mic.key.pkcs1_der_bytes()).decode(), check=True)
    return {"keys": keys, "ca": ca, "mic": mic, "cm": cm}


def install_trust_list(sb, tmp, pk):
    """A trust list signed by the demo's builder key: its signer and the call server's
    certificate in an HVM record with the server's address. True when vaultd took it."""
    import base64
    sys.path.insert(0, str(ROOT / "tests" / "fixtures" / "sgnfile"))
    import sgnfile
    sast = pk["keys"].key("sast")
    ctl = sgnfile.build({
        "out": str(Path(tmp) / "CTLFile.tlv"), "key": str(sast.pem), "filename": "CTLFile.tlv",
        "timestamp": int(time.time()),
        "signer": {"name": "CN=Demo signer", "serial": "0a0b", "issuer": CTL_ISSUER},
        "ctl": [{"role": 0, "issuer": CTL_ISSUER, "serial": "0a0b",
                 "subject": "CN=SAST;O=Demo", "pubkey": str(sast.pem)},
                {"role": 1, "issuer": CTL_ISSUER, "serial": "11", "ip": CM_ADDR,
                 "subject": "CN=cm;O=Demo", "cert": str(pk["cm"].der)}]})
    sb.run("base64 -d > /usr/tmp/CTLFile.tlv", input=base64.b64encode(ctl).decode(), check=True)
    out = sb.run(["/usr/local/bin/secreqprobe", "ctlupdate", "nodl"]).stdout
    show("trust list installed (secreqprobe ctlupdate)",
         "\n".join(l for l in out.splitlines() if l.startswith(("status=", "result="))))
    return "result=6" in out or "result=4" in out or "result=5" in out


def secure_registration(sb, net, tmp, pk, plain_dialcore, registered=None):
    """dialcore again, in authenticated mode: it registers over TLS through vaultd's proxy
    (the MIC as client certificate), and tshark reads the capture of the test network with
    the simulator's key log; registered() runs while the registration stands. True when the
    registration was seen over TLS only and registered() (if given) was true."""
    from sccp_server.remote import RemoteSimulator
    from sccp_server.server import SimTimeout
    import tshark

    print("--- secure run: authenticated mode, a signed trust list, SCCP over TLS on 2443")
    if plain_dialcore is not None:
        # SIGTERM leaves dialcore's process for init; the demo starts a fresh one.
        sb.run(["kill", "-KILL", str(plain_dialcore.inner_pid())])
        plain_dialcore.wait(15)
    if not install_trust_list(sb, tmp, pk):
        print("    the trust list was not installed")
        return False
    sb.run(["/usr/local/bin/dialcoreprobe", "set-security", "2"], check=True)
    sb.run(["/usr/local/bin/secreqprobe", "setmode", "1"], check=True)
    keylog, pcap = Path(tmp) / "tls-keys.log", Path(tmp) / "wire.pcap"
    capture = net.capture(pcap, bpf="tcp")
    seen = False
    with RemoteSimulator([f"active={CM_ADDR}:2443", f"standby={CM_ADDR}:2444"],
                         pcap=Path(tmp) / "cm-tls.pcap",
                         prefix=["ip", "netns", "exec", net.netns],
                         tls_cert=pk["cm"].pem, tls_key=pk["cm"].key.pem,
                         tls={"ciphers": "NULL-SHA:AES256-SHA:AES128-SHA:@SECLEVEL=0",
                              "max": "TLSv1_2", "client_ca": pk["ca"].pem, "keylog": keylog},
                         settings={"keepalive": 2, "secondary_keepalive": 2}) as sim:
        cm = sim["active"]
        sb.spawn(["/sbin/dialcore"])
        try:
            cm.expect("Register", timeout=60)
            cm.expect("KeepAlive", timeout=15)
            subject = dict(rdn[0] for rdn in cm.connection().info()["client_subject"] or [])
            print(f"    registered over TLS; the client certificate: CN={subject.get('commonName')}")
            seen = registered is None or registered()
        except SimTimeout as e:
            print(f"    not seen: {e}")
        time.sleep(1)
        capture.terminate()
        capture.wait(15)
    show("dialcore's secure connections", "\n".join(
        l for l in logs(sb).splitlines() if "SSL connection" in l or "secure SCCP" in l))
    prefs = ["-o", f"tls.keylog_file:{keylog}", "-d", "tcp.port==2443,tls",
             "-d", "tcp.port==2444,tls"]
    wire = subprocess.run(["tshark", "-n", "-r", str(pcap), *prefs, "-Y", "tls",
                           "-T", "fields", "-e", "frame.number", "-e", "tcp.srcport",
                           "-e", "tcp.dstport", "-e", "_ws.col.Info"],
                          capture_output=True, text=True, timeout=120).stdout
    show("tshark: the frames on 2443 with TLS in them (first 16)", "\n".join(wire.splitlines()[:16]))
    plain = subprocess.run(["tshark", "-n", "-r", str(pcap), "-Y", "tcp.port==2000"],
                           capture_output=True, text=True, timeout=120).stdout
    print(f"    segments to or from 2000 (SCCP in the clear): {len(plain.splitlines())}")
    pdus = tshark.decode(str(pcap), ports=(), extra=prefs)
    show("tshark with the key log: SCCP inside TLS (first 12)", "\n".join(
        f"{p.src}:{p.sport} -> {p.dst}:{p.dport} {p.message_name}" for p in pdus[:12]))
    return seen and not plain.strip() and any(p.message_name == "RegisterReq" for p in pdus)


def wait_kept(sb, what, *parts, timeout=15):
    """What the GUI stand-in keeps (card or keys) once it holds every part, else None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        text = sb.run(["/usr/local/bin/guictl", what]).stdout
        if all(p in text for p in parts):
            return text
        time.sleep(0.2)
    print(f"    the GUI's {what} never held {parts}")
    return None


def call_audio(sb, net, cm, mark, tmp):
    """The connected call's audio both ways through the media server: GStreamer's 1 kHz sent to
    the port of the open-receive-channel acknowledge is recorded on the earpiece, the
    microphone's 697 Hz reaches GStreamer on the simulator's media port."""
    import audio
    import gst

    def db(v):
        return "more than 60 dB" if v > 60 else f"{v:.0f} dB"

    ack = cm.expect("OpenReceiveChannelAck", timeout=15, since=mark)
    port = ack.fields["port"]
    print(f"    the handset acknowledged the receive channel with status {ack.fields['status']}, port {port}")
    board = "/usr/local/bin/boardctl"
    sb.run([board, "dsp", "tap", "handset", "tone", "697", "-12"], check=True)
    rx = gst.Receiver(net, 24000, "pcmu", Path(tmp) / "from-handset.wav")
    time.sleep(0.5)
    sb.run([board, "dsp", "record", "earpiece", "3000", "/sim/ear.wav"], check=True)
    tx = gst.Sender(net, HANDSET_ADDR.split("/")[0], port, "pcmu", hz=1000, seconds=2.5)
    tx.wait()
    ear = sb.state / "sim" / "ear.wav"
    deadline = time.monotonic() + 10
    while not ear.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    rate, s = audio.read_wav(rx.stop())
    if ear.exists():
        er, e = audio.read_wav(ear)
        print(f"--- GStreamer sent 2.5 s of 1 kHz PCMU to port {port}: the earpiece heard 1 kHz "
              f"{db(audio.margin(e[er // 2: 2 * er], 1000, (500, 2000), er))} above 500 Hz and 2 kHz")
    if len(s) > rate:
        print(f"--- the microphone's 697 Hz reached GStreamer ({len(s) / rate:.1f} s): "
              f"{db(audio.margin(s[rate // 5:], 697, (500, 1000, 1209), rate))} above 500, 1000 and 1209 Hz")
    else:
        print("    GStreamer received nothing from the handset")
    call_waiting(sb, net, cm, port)


def call_waiting(sb, net, cm, port):
    """The server's StartTone 0x2D during the call: dialcore asks the media server for tone 6,
    which sounds on the earpiece over the far party's 1 kHz."""
    import audio
    import gst

    board = "/usr/local/bin/boardctl"
    ear = sb.state / "sim" / "wait.wav"
    sb.run([board, "dsp", "record", "earpiece", "2500", "/sim/wait.wav"], check=True)
    tx = gst.Sender(net, HANDSET_ADDR.split("/")[0], port, "pcmu", hz=1000, seconds=2.5)
    time.sleep(1.0)
    cm.start_tone(0x2D, line=1, call_ref=901)
    tx.wait()
    deadline = time.monotonic() + 10
    while not ear.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    if not ear.exists():
        print("    the earpiece recording never came")
        return
    rate, s = audio.read_wav(ear)
    blocks = audio.blocks(s, 20, rate)
    tone = [b for b in blocks if audio.rms(b) > 300
            and audio.db(audio.goertzel(b, 440, rate)) > audio.db(audio.goertzel(b, 1000, rate)) - 20]
    far = [b for b in blocks if audio.margin(b, 1000, (500, 2000), rate) >= 20]
    print(f"--- the server sent StartTone 0x2D (call waiting): the earpiece heard 440 Hz for "
          f"{20 * len(tone)} ms over {20 * len(far)} ms of the far party's 1 kHz")


def loudspeaker_rms(sb, ms, name):
    """The loudspeaker recorded for ms: its level, or None when the recording never came."""
    import audio

    path = sb.state / "sim" / name
    sb.run(["/usr/local/bin/boardctl", "dsp", "record", "loudspeaker", str(ms), f"/sim/{name}"],
           check=True)
    deadline = time.monotonic() + ms / 1000 + 10
    while not path.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    if not path.exists():
        print("    the loudspeaker recording never came")
        return None
    rate, s = audio.read_wav(path)
    return audio.rms(s)


def ring_heard(sb, cm):
    """The server's SetRinger: dialcore asks the media server for the line's ring (the built-in
    chirp here), which the DSP model plays on the loudspeaker in bursts."""
    import audio

    cm.set_ringer(2, 1, 1, 901)
    path = sb.state / "sim" / "ring.wav"
    sb.run(["/usr/local/bin/boardctl", "dsp", "record", "loudspeaker", "3000", "/sim/ring.wav"],
           check=True)
    deadline = time.monotonic() + 12
    while not path.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    if not path.exists():
        print("    the loudspeaker recording never came")
        return
    rate, s = audio.read_wav(path)
    loud = [b for b in audio.blocks(s, 20, rate) if audio.rms(b) > 300]
    print(f"--- the server's SetRinger (ring, line 1): the loudspeaker rang for {20 * len(loud)} ms "
          f"of 3,000 ms (the chirp's bursts)")


def ring_in(sb, cm, net=None, tmp=None):
    """The call server rings the handset; the user answers with the Answer soft key (guictl
    pick), the server connects the call (with the media server, its audio flows both ways), the
    user ends it with EndCall, the server hangs up. The GUI stand-in's cards are shown at each
    step."""
    from sccp_server.server import SimTimeout

    print('--- the call server rings the handset: "Alice" from 1001')
    cm.call_state(4, 1, 901)
    cm.call_info(1, 901, 1, calling_number="1001", calling_name="Alice", called_number="1000")
    cm.send("SelectSoftKeys", line=1, call_ref=901, set_index=2, valid_mask=3)
    if staged("/sbin/voxhub"):
        ring_heard(sb, cm)
    try:
        card = wait_kept(sb, "card", "ringin.png", "Alice")
        keys = wait_kept(sb, "keys", 'id="Answer"')
        if not card or not keys:
            return
        show("the call card the GUI shows", card)
        show("the soft keys of the ringing call", keys)
        print("--- the user presses Answer: guictl pick Answer")
        mark = cm.mark()
        print("    " + sb.run(["/usr/local/bin/guictl", "pick", "Answer"]).stdout.strip())
        key = cm.expect("SoftKeyEvent", timeout=10, since=mark)
        print(f"    the server got SoftKeyEvent {key.fields['event']} (Answer) for line "
              f"{key.fields['line']}, call {key.fields['call_ref']}")
        cm.set_ringer(1, 1, 1, 901)
        if staged("/sbin/voxhub"):
            time.sleep(1.5)
            rms = loudspeaker_rms(sb, 1000, "after-ring.wav")
            if rms is not None:
                print(f"--- the server's ringer off: the loudspeaker falls silent (level {rms:.0f})")
        media = cm.mark()
        cm.connect_call(CM_ADDR, 24000, call_ref=901)
        if net is not None and staged("/sbin/voxhub"):
            call_audio(sb, net, cm, media, tmp)
        cm.send("SelectSoftKeys", line=1, call_ref=901, set_index=1, valid_mask=3)
        card = wait_kept(sb, "card", "icon_activecall.png")
        keys = wait_kept(sb, "keys", 'id="EndCall"')
        if not card or not keys:
            return
        show("the call card of the connected call", card)
        show("its soft keys", keys)
        print("--- the user presses EndCall: guictl pick EndCall")
        mark = cm.mark()
        print("    " + sb.run(["/usr/local/bin/guictl", "pick", "EndCall"]).stdout.strip())
        key = cm.expect("SoftKeyEvent", timeout=10, since=mark)
        print(f"    the server got SoftKeyEvent {key.fields['event']} (EndCall); it hangs up")
        before = len(sb.run(["cat", "/var/tmp/gui.log"]).stdout.splitlines())
        cm.end_call(call_ref=901)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            lines = sb.run(["cat", "/var/tmp/gui.log"]).stdout.splitlines()[before:]
            if "XMLMSG kind=91" in lines:
                print("    the GUI got the idle screen (kind 91)")
                break
            time.sleep(0.2)
    except SimTimeout as e:
        print(f"    not seen: {e}")
        cm.call_state(2, 1, 901)


# The device file: the active and the standby call server, no SRST, full web access (the
# settings pages also from the WLAN), the demo's locales.
DEVICE_FILE = (
    '<?xml version="1.0"?><device><devicePool><halvaneGroup><members>'
    f'<member priority="0"><halvane><ports><ethernetPhonePort>2000</ethernetPhonePort></ports>'
    f'<processNodeName>{CM_ADDR}</processNodeName></halvane></member>'
    f'<member priority="1"><halvane><ports><ethernetPhonePort>2001</ethernetPhonePort></ports>'
    f'<processNodeName>{CM_ADDR}</processNodeName></halvane></member>'
    '</members></halvaneGroup><srstInfo><srstOption>Disable</srstOption></srstInfo></devicePool>'
    '<vendorConfig><webAccess>0</webAccess></vendorConfig>'
    '<userLocale><name>en_US</name></userLocale><networkLocaleInfo><name>US</name>'
    '</networkLocaleInfo><deviceSecurityMode>1</deviceSecurityMode></device>')


def call_servers(sb):
    """The call servers of the SCCP settings: name and port of each configured slot."""
    raw = bytes.fromhex(sb.run(["/usr/local/bin/cfgclient", "dump", "sccp"], check=True)
                        .stdout.strip())
    out = []
    for i in range(5):
        name = raw[i * 128:(i + 1) * 128].split(b"\0")[0].decode(errors="replace")
        port = int.from_bytes(raw[660 + 4 * i:664 + 4 * i], "little")
        if name or port:
            out.append(f"slot {i}: {name or '(no name)'} port {port}")
    return "\n".join(out) or "(none)"


def provisioning(sb, net, tmp):
    """provfetch against in.tftpd: the download fields, the converted files, the GUI's locale
    message, and the call servers the device file set. True when the device file was applied."""
    root = Path(tmp) / "tftproot"
    mac = sb.run(["cat", "/sys/class/net/tiwlan0/address"], check=True).stdout.strip()
    files = {
        f"QDN{mac.replace(':', '').upper()}.cnf.xml": DEVICE_FILE,
        "Ringlist.xml": "<VarloIPPhoneRingList><Ring><DisplayName>Chirp</DisplayName>"
                        "<FileName>Chirp1.raw</FileName></Ring><Ring><DisplayName>Sonar"
                        "</DisplayName><FileName>Sonar.raw</FileName></Ring></VarloIPPhoneRingList>",
        "en_US/Mosk-dictionary.xml": "<phrases><phrase><i>419</i><t>TFTP Timeout</t></phrase>"
                                     "</phrases>",
        "en_US/Mosk-kate.utf-8.xml": "<selectLists><selectList><t>Ring</t><list><i>1</i>"
                                     "<l>Low</l></list></selectList></selectLists>",
        "en_US/Mosk-font.dat": "FONT",
        "US/Tarn-tones.xml": "<tones><tone><t>busy</t><d>34</d><i1>3000</i1><c1>620</c1>"
                             "<part><m>on</m><t>500</t></part><part><m>off</m><t>500</t></part>"
                             "<repeat><c>65535</c></repeat></tone></tones>",
    }
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    for path in [root, *root.rglob("*")]:
        path.chmod(0o755 if path.is_dir() else 0o644)
    net.run_peer(["/usr/sbin/in.tftpd", "-L", "-s", "-a", f"{CM_ADDR}:69", str(root)])
    time.sleep(0.5)
    ui = bytearray.fromhex(sb.run(["/usr/local/bin/cfgclient", "dump", "ui"], check=True)
                           .stdout.strip())
    ui[20:53] = b"en_US".ljust(33, b"\0")
    ui[125:158] = b"US".ljust(33, b"\0")
    ui[236:240] = bytes(4)   # no locale file fetched yet
    sb.run(["/usr/local/bin/cfgclient", "load", "ui", ui.hex()], check=True)
    print(f"--- provfetch: the provisioning sequence from in.tftpd at {CM_ADDR} "
          "(locale en_US, network locale US)")
    sb.run(["/bin/provfetch"], timeout=120)
    status = sb.run(["/bin/prefdump", "-status"]).stdout.splitlines()
    show("download fields (1 done, 2 failed: no such file on this server)",
         "\n".join(l for l in status if l.strip().endswith(tuple("0123456789"))
                   and "_download" in l and "network" not in l))
    show("converted files", sb.run("ls -l /var/etc/Ringlist.bin /etc/Tarn-tones.bin "
                                   "/etc/Mosk-dictionary.bin /etc/Mosk-kate.bin "
                                   "/etc/Mosk-font.dat").stdout)
    show("the GUI's locale message", "\n".join(
        l for l in sb.run(["cat", "/var/tmp/gui.log"]).stdout.splitlines() if "kind=62" in l)
        or "(none)")
    show("call servers from the device file (SCCP settings)", call_servers(sb))
    # in.tftpd stays up (the network stops it): call control reads the ring list and the
    # media server asks for ring files there later.
    return any(l.split(":")[0].strip() == "qdnmac_download" and l.strip().endswith(" 1")
               for l in status)


TWO_HANDSETS = ("/sbin/dialcore", "/sbin/voxhub", "/sbin/board", "/sbin/gui", "/sbin/netd")


def two_handsets(tmp):
    """Two handsets in sandboxes of their own on a network of their own, registered with one
    call-server simulator: a dials b from its keys card, b answers on its Answer key, the
    server joins their media; each microphone's tone is heard on the other's earpiece, digit 5
    on a goes to b as an RFC 2833 event, EndCall on a ends the call. The same call again with
    SRTP keys per direction. True when both calls carried both tones."""
    import audio
    from callsite import EVENT_PT, CallSite
    from test_voxhub_call import KEYS, TONES, crypto, payload_share, rtp_rows

    made, nets = [], []

    def make_net(addr=None, dhcp=True):
        net = TestNet(f"demo{os.getpid()}-call", addr=addr, folder=Path(tmp) / "call-net")
        nets.append(net)
        net.start_dhcp(**dhcp)
        return net

    def make_sandbox(start_list, name, net):
        sb = Sandbox(Path(tmp) / f"call-{name}", start_list, net=net, hostname=f"handset-{name}")
        made.append(sb)
        sb.start(timeout=30)
        return sb

    def db(v):
        return "more than 60 dB" if v > 60 else f"{v:.0f} dB"

    def tones_heard(site, tag):
        board = "/usr/local/bin/boardctl"
        for name, hz in TONES.items():
            site[name].sb.run([board, "dsp", "tap", "handset", "tone", str(hz), "-12"], check=True)
        tapped = time.time()
        for name in ("a", "b"):
            site[name].sb.run([board, "dsp", "record", "earpiece", "3000", f"/sim/{tag}.wav"], check=True)
        good = True
        for name, other in (("a", "b"), ("b", "a")):
            wav = site[other].sb.state / "sim" / f"{tag}.wav"
            deadline = time.monotonic() + 15
            while not wav.exists() and time.monotonic() < deadline:
                time.sleep(0.1)
            if not wav.exists():
                print(f"    {other}'s earpiece recorded nothing")
                good = False
                continue
            rate, e = audio.read_wav(wav)
            m = audio.margin(e[rate: 3 * rate], TONES[name], (500, 2000), rate)
            print(f"--- {name}'s microphone {TONES[name]} Hz on {other}'s earpiece: {db(m)} above 500 Hz and 2 kHz")
            good = good and m >= 20
        return tapped, good

    def one_call(site2, tag, keys, refs):
        pcap = Path(tmp) / f"call-{tag}.pcap"
        cap = site2.net.capture(pcap, "udp and not port 67 and not port 68")
        bound = site2.call("a", "b", refs=refs, crypto=keys)
        a, b = site2["a"], site2["b"]
        print(f"--- a ({a.number}, {a.addr}) dialled {b.number}; b ({b.addr}) rang and answered; "
              f"the server joined a's port {bound[a.conn][1]} and b's port {bound[b.conn][1]}")
        time.sleep(1.0)
        tapped, good = tones_heard(site2, tag)
        if not keys:
            mark = site2.server.mark()
            a.guictl("pick", "KEY_5")
            key = site2.server.expect("KeypadButton", timeout=10, since=mark, conn=a.conn)
            print(f"--- digit 5 on a reached the server as KeypadButton key={key.fields['key']}; "
                  "it answers with SendDtmfTone")
            site2.server.send("SendDtmfTone", conn=a.conn, tone=5, conference_id=1, stream=1)
            time.sleep(1.5)
        site2.hang_up("a", "b", refs=refs)
        print("--- EndCall on a: both handsets on hook")
        time.sleep(1.0)
        cap.terminate()
        cap.wait(timeout=10)
        rows = rtp_rows(pcap, a.addr, bound[b.conn][1])
        lengths = sorted({r["length"] for r in rows if r["pt"] == 0})
        share = payload_share(pcap, a.addr, bound[b.conn][1], TONES["a"], tapped + 0.5)
        print(f"    a's RTP to b: {len(rows)} packets, UDP length {lengths}; its payloads read as "
              f"µ-law hold {TONES['a']} Hz at {share:.0f} dB of their power")
        if not keys:
            events = [r for r in rows if r["pt"] == EVENT_PT]
            show("tshark: a's RTP events to b (event, marker, timestamp, end)", "\n".join(
                f"{r['event']} {int(r['marker'])} {r['ts']} {int(r['end'])}" for r in events) or "(none)")
        return good

    try:
        site = CallSite(make_net, make_sandbox, Path(tmp), "10.67.0")
        print("--- two handsets, a and b, on a network of their own with one call-server simulator")
        site.start()
        good = one_call(site, "plain", None, (0x901, 0x902))
        print("--- the same call with SRTP: the server's keys per direction")
        good = one_call(site, "srtp", {"a": crypto("a"), "b": crypto("b")}, (0x911, 0x912)) and good
        print(f"    (keys a receives with: {KEYS['a'][0].hex()}, b: {KEYS['b'][0].hex()})")
        site.close()
        return good
    except (AssertionError, RuntimeError, subprocess.SubprocessError) as e:
        print(f"    the two-handset call failed: {e}")
        return False
    finally:
        for sb in made:
            sb.stop()
        for net in nets:
            net.close()


def home_page(net, pk):
    """The web server's home page over https, trusted through the demo's CA, as label: value
    rows. True when it answered."""
    import re
    url = f"https://{HANDSET_ADDR.split('/')[0]}/index.html"
    deadline = time.monotonic() + 30
    while True:
        r = net.run(["curl", "-s", "--max-time", "10", "--cacert", str(pk["ca"].pem), url],
                    timeout=30)
        if r.returncode == 0 and '<table id="home"' in r.stdout:
            break
        if time.monotonic() > deadline:
            print(f"--- the home page did not answer over https (curl {r.returncode})")
            return False
        time.sleep(1)
    body = r.stdout[r.stdout.index('<table id="home"'):]
    body = body[:body.index("</table>")]
    rows = re.findall(r'<td>(.*?)</td><td class="value">(.*?)</td>', body)
    show(f"home page ({url})", "\n".join(f"{label}: {value}" for label, value in rows))
    return True


def admin_get(net, pk, path, password=None):
    """A page over https, as the administrator when a password is given: (status, body). The
    password reaches curl as its configuration on standard input, so it is on no command line
    and never printed."""
    import re
    args = ["curl", "-s", "-i", "--max-time", "20", "--cacert", str(pk["ca"].pem)]
    config = None
    if password is not None:
        quoted = ("admin:" + password).replace("\\", "\\\\").replace('"', '\\"')
        args += ["-K", "-"]
        config = f'user = "{quoted}"\n'
    r = net.run(args + [f"https://{HANDSET_ADDR.split('/')[0]}{path}"], input=config, timeout=40)
    head, _, body = r.stdout.replace("\r\n", "\n").partition("\n\n")
    m = re.match(r"HTTP/1\.[01] (\d+)", head)
    return (int(m[1]) if m else -r.returncode), body


def admin_pages(net, pk):
    """The status page and the USB settings page over https as the administrator (the
    password of the handset's factory settings, as the tests use it), one line each: the
    status page's title with the line and the call server it is registered on, and the
    settings page's heading with the USB address committed earlier and what it answers
    without the password. True when both answered."""
    import html
    import re
    from test_pagehost import default_password

    def title(body):
        m = re.search(r"<title>(.*?)</title>", body, re.S)
        return html.unescape(m[1]).strip() if m else "(no title)"

    password = default_password()
    # The line and its call server come with the registration's answers: read until shown.
    deadline = time.monotonic() + 20
    while True:
        status, body = admin_get(net, pk, "/index.html", password)
        rows = dict(re.findall(r'<td>(.*?)</td><td class="value">(.*?)</td>', body))
        line, server = rows.get("Phone Directory Number"), rows.get("Active Halcore")
        if status != 200 or (line and server not in (None, "0.0.0.0")) \
                or time.monotonic() > deadline:
            break
        time.sleep(1)
    if status != 200:
        print(f"--- the status page as the administrator answered {status}")
        return False
    line, server = html.unescape(line or ""), html.unescape(server or "")
    state = f"line {line} registered on call server {server}" \
        if line and server not in ("", "0.0.0.0") else \
        f"not registered (line {line or 'none'}, call server {server or 'none'})"
    print(f'--- status page /index.html as the administrator ({status}, "{title(body)}"): {state}')
    refused, _ = admin_get(net, pk, "/USBSettings")
    status, body = admin_get(net, pk, "/USBSettings", password)
    if status != 200:
        print(f"--- the USB settings page as the administrator answered {status}")
        return False
    fields = dict(re.findall(r'<input type="text" name="(\w+)"[^>]*? value="([^"]*)"', body))
    auto = re.search(r'name="DHCPEnabled" value="1"[^>]*? checked', body)
    heading = re.search(r'<tr bgcolor="#669999"><td colspan="\d+"><font color="#FFFFFF"><b>(.*?)</b>',
                        body)
    print(f'--- settings page /USBSettings as the administrator ({status}, '
          f'"{html.unescape(heading[1]) if heading else title(body)}"): '
          f"{'automatic' if auto else 'static'} address "
          f"{fields.get('IPAddress', '(none)')} mask {fields.get('SubnetMask', '(none)')}; "
          f"without the password: {refused}")
    return True


def security_client_missing(sb):
    return "SCCP: SCCP Security API initialization failed" in logs(sb)


def main():
    lines = [line for path, line in START_LIST if staged(path)]
    with tempfile.TemporaryDirectory(prefix="handset-demo-") as tmp:
        net = TestNet(f"demo{os.getpid()}", addr=CM_ADDR + "/24", folder=Path(tmp) / "net") \
            if staged("/sbin/dialcore") else None
        dhcp = net is not None and staged("/sbin/netd")
        sb = Sandbox(Path(tmp) / "handset", lines, hostname="handset", net=net,
                     addr=HANDSET_ADDR if net and not dhcp else None)
        try:
            show("start list", "\n".join(lines))
            if dhcp:
                net.start_dhcp(pool=(HANDSET_ADDR.split("/")[0],) * 2, router=CM_ADDR,
                               tftp=[CM_ADDR], domain="demo.test")
                print(f"--- dnsmasq serves DHCP on the test network: router and TFTP server {CM_ADDR}")
            sb.start(timeout=30)
            secure = net is not None and secure_ready()
            pk = plant_keys(sb, tmp) if secure else None
            if dhcp:
                wait_lease(sb)
                show_lease(sb, net)
            ready = [e["prog"] for e in sb.journal() if e.event == "ready"]
            show("ready (SIGCONT to init)", "\n".join(ready) or "(none)")
            show("boot-loader cookie", sb.run(["/usr/local/bin/boardctl", "cookie"], check=True).stdout)
            if staged("/sbin/airlinkd"):
                show("WLAN model", sb.run(["/usr/local/bin/airlinkctl", "list"]).stdout)
            if staged("/sbin/prefsd"):
                sb.run(["/usr/local/bin/cfgclient", "set-usb", "192.168.7.2"], check=True)
                show("USB settings committed", sb.run(["/usr/local/bin/cfgclient", "get-usb"], check=True).stdout)
            print("--- initevent shutdown: init boots the handset again")
            boot = sb.boot
            last = sb.journal()[-1]
            sb.run(["/bin/initevent", "shutdown"])
            sb.wait_up(after_boot=boot, timeout=30)
            show("boot", f"boot {sb.boot}")
            if dhcp:
                print("--- the lease was released at the stop and is taken again")
                wait_lease(sb, after=last)
            show("boot-loader cookie after the restart",
                 sb.run(["/usr/local/bin/boardctl", "cookie"], check=True).stdout)
            if staged("/sbin/prefsd"):
                show("USB settings read back from flash",
                     sb.run(["/usr/local/bin/cfgclient", "get-usb"], check=True).stdout)
            show("init's journal", "\n".join(
                line for line in sb.journal_path.read_text().splitlines()
                if " request " in line or " boot " in line or " ready " in line))
            if dhcp:
                show_lease(sb, net)
            if staged("/sbin/logwarden"):
                sb.run(["/usr/local/bin/boardctl", "printk", "3", "demo: a line of the kernel log"])
                deadline = time.monotonic() + 10
                while "a line of the kernel log" not in sb.messages() and time.monotonic() < deadline:
                    time.sleep(0.2)
                show("/var/log/messages (logkeep; kernel lines through kmsgpump)",
                     "\n".join(sb.messages().splitlines()[-25:]))
            else:
                show("log", "\n".join(sb.log().splitlines()[-25:]))
            if net and dhcp and staged("/bin/provfetch") and staged("/sbin/tftpd"):
                provisioned = provisioning(sb, net, tmp)
            else:
                provisioned = False
            if net:
                seen, dialcore = registration(sb, net, tmp, provisioned)
                if not seen:
                    if security_client_missing(sb):
                        print("--- no registration: the security client is not built, so no "
                              "call server can be looked up in the trust list and none is tried")
                    else:
                        return 1
                # The pages are read while the handset is registered over TLS, so that the
                # status page shows its line and call server.
                web = (lambda: home_page(net, pk) and admin_pages(net, pk)) \
                    if staged("/sbin/pagehost") else None
                if secure and not secure_registration(sb, net, tmp, pk, dialcore, web):
                    return 1
            if net and all(staged(p) for p in TWO_HANDSETS):
                sb.stop()
                if not two_handsets(tmp):
                    return 1
            return 0
        except SandboxError as e:
            print(f"demo: {e}", file=sys.stderr)
            show("console", sb.console())
            return 1
        except KeyboardInterrupt:
            print("--- interrupted: the handset is stopped")
            return 0
        finally:
            sb.stop()
            if net:
                net.close()


if __name__ == "__main__":
    sys.exit(main())
