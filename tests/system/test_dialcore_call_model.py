"""dialcore's station messages against the call-server simulator in a sandbox: a button template
with two lines, two speed dials, a service URL and a BLF speed dial, then the line, speed-dial,
forward, feature and service-URL status of both versions, message waiting, notifies, user-to-device
data in pieces and a statistics request, read back through the line data, the status record, the
GUI's log and tshark; a reset from the standby is dropped while the primary's restarts the
handset."""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import tshark  # noqa: E402
from handset import wait_until  # noqa: E402

from callsite import registered_with_standby, site_factory  # noqa: E402,F401

PROBE = "/usr/local/bin/moskprobe"
BUTTONS = [(1, 9), (2, 9), (1, 2), (2, 2), (1, 20), (3, 21)]


def probe(sb, *args):
    out = sb.run([PROBE, *args], check=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines())


def gui_log(sb):
    return sb.run(["cat", "/var/tmp/gui.log"]).stdout.splitlines()


def user_data_piece(seq, text):
    data = text.encode()
    return dict(application_id=1, line=0, call_ref=0, transaction_id=5, data_length=len(data),
                sequence_flag=seq, display_priority=0, conference_id=0, app_instance_id=0,
                routing_id=0, data=data)


def test_station_messages_fill_the_lines_and_reach_the_gui(site_factory, tmp_path):
    site = site_factory("10.95.0", ["active", "standby"], button_template=BUTTONS,
                        speed_dial={1: ["2000", "Help desk"], 2: ["2001", "Operator"]},
                        protocol_version=17)
    site.start()
    act, sby = site["active"], site["standby"]
    registered_with_standby(site)
    sb = site.sb
    reg = act.received("Register")[0]
    device = reg["device_name"]
    # The registration data asks for what the template named, the BLF speed dial as a BLF.
    act.expect("ServiceUrlStatReq", where={"index": 1}, timeout=10)
    act.expect("FeatureStatReq", where={"instance": 3}, timeout=10)
    act.expect("RegisterAvailableLines", timeout=10)
    # The first line came in version 1 (the simulator's answer); the second in version 2.
    act.send("LineStatV2", line=2, display_options=15, directory_number="1002", fq_name="Line Two",
             label="Desk & Co")
    act.send("SpeedDialStatV2", number=2, directory_number="2009", display_name="")
    act.send("ForwardStat", active=1, line=1, fwd_all_active=1, fwd_all_number="5559999")
    act.send("FeatureStat", instance=3, feature_type=21, text="Bo", status=1)
    act.send("FeatureStatV2", instance=3, feature_type=21, status=2, text="Bo Line")
    act.send("ServiceUrlStat", instance=1, url="http://cm/svc?d=#DEVICENAME#&x=1",
             display_name="Services")
    act.send("ServiceUrlStatV2", instance=1, url="http://cm/v2", display_name="Directory")

    sb.wait_log(r"SCCP: ServiceURL\[1\]:cmxml://cm/v2 Directory", timeout=10)
    log = sb.log()
    assert re.search(r"SCCP: ServiceURL\[1\]:cmxml://cm/svc\?d=%s;x=1 Services" % device, log), log
    assert "SCCP: SpeedDialName[2]:2009" in log
    assert "SCCP: SpeedDialName[1]:Help desk" in log
    assert "SCCP: PhNo[2:1002]" in log
    line = probe(sb, "line-get")
    assert (line["primaryNumber"], line["primaryName"]) == ("1001", "Line One")
    assert (line["line0"], line["line1"]) == ("1001", "1002")
    assert (line["buttonType0"], line["buttonType1"]) == ("9", "9")
    wait_until(lambda: probe(sb, "status-get")["cfwdAll"] == "1", 10, "CFwdAll in the status record")

    # Message waiting on and off: the line data's flag and LED 1's state and colour.
    act.send("SetLamp", stimulus=15, stimulus_instance=0, lamp_mode=2)
    wait_until(lambda: probe(sb, "line-get")["messageWaiting"] == "1", 10, "message waiting on")
    assert probe(sb, "status-get")["led1"] == "3,0"
    act.send("SetLamp", stimulus=14, stimulus_instance=0, lamp_mode=1)   # not message waiting
    act.send("SetLamp", stimulus=15, stimulus_instance=0, lamp_mode=3)   # not a mode it takes
    act.send("SetLamp", stimulus=15, stimulus_instance=0, lamp_mode=1)
    wait_until(lambda: probe(sb, "line-get")["messageWaiting"] == "0", 10, "message waiting off")
    assert probe(sb, "status-get")["led1"] == "0,2"

    act.send("DisplayNotify", timeout=10, text="Forwarded")
    act.send("DisplayPriNotify", timeout=5, priority=2, text="Urgent")
    for seq, text in ((0, "<CiscoIPPhoneText><Text>one "), (1, "two "),
                      (2, "three</Text></CiscoIPPhoneText>")):
        act.send("UserToDeviceDataV1", **user_data_piece(seq, text))
    act.send("ConnectionStatisticsReq", directory_number="1001", call_id=0, processing_type=0)
    stats = act.expect("ConnectionStatisticsRes", timeout=10)
    # No media server in this sandbox: the counters are zero, as for a stream it does not know.
    assert stats["directory_number"] == "1001"
    assert [stats[k] for k in ("packets_sent", "octets_sent", "packets_received",
                               "octets_received", "packets_lost", "jitter", "latency")] == [0] * 7

    def cards():
        return [x for x in gui_log(sb) if x.startswith("XMLMSG kind=90 ")]
    wait_until(lambda: cards(), 10, "the external card")
    assert cards() == ["XMLMSG kind=90 text=<CiscoIPPhoneText><Text>one two three</Text>"
                       "</CiscoIPPhoneText>"]
    prompts = [x for x in gui_log(sb) if x.startswith("XMLMSG kind=78 ")]
    assert "XMLMSG kind=78 text=area=5&flags=327681&priority=1&wait=10&style=0&text=Forwarded" in prompts
    assert "XMLMSG kind=78 text=area=6&flags=327681&priority=1&wait=5&style=0&text=Urgent" in prompts

    # A reset from the standby is dropped: no request reaches init, the primary stays registered.
    boot = sb.boot
    sby.send("Reset", reset_type=1)
    sby.send("Reset", reset_type=2)
    sb.wait_log(r"SCCP: \|->Msg:9f on channel 1 dropped: not registered there", timeout=10)
    act.expect("KeepAlive", timeout=5, since=act.mark())
    assert act.received("Unregister") == []
    assert sb.find("request", name=lambda n: n in ("shutdown", "restart", "reset")) == [], sb.journal()
    assert sb.boot == boot

    # What the handset sent reads the same in tshark, field by field.
    messages = act.messages
    site.close()
    record = tshark.check_sent(messages, str(tmp_path / "cm.pcap"))
    assert {"ServiceUrlStatReq", "FeatureStatReq", "ConnectionStatisticsRes"} <= {x.name for x in record}


def test_the_primarys_reset_still_restarts_the_handset(site_factory):
    site = site_factory("10.96.0", ["active", "standby"])
    site.start()
    act = site["active"]
    registered_with_standby(site)
    boot = site.sb.boot
    act.send_reset(1)
    act.expect("Unregister", timeout=10)
    site.sb.wait_journal("request", timeout=10, mtype="254", name="shutdown")
    site.sb.wait_up(after_boot=boot, timeout=30)
