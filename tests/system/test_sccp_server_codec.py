"""The handset's SCCP codec, the call-server simulator and tshark read the same
bytes the same way, in both directions, field by field."""

import json
import os
import struct
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))

import tshark  # noqa: E402
from sccp_server import SccpServer, messages as m  # noqa: E402

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
PEER_IN_BUILD = os.path.join("tests", "sccppeer", "sccp_codec_peer")


def find_peer():
    """The codec peer of the build under test (HANDSET_BUILD, else build/);
    SCCP_CODEC_PEER names another."""
    if os.environ.get("SCCP_CODEC_PEER"):
        return os.environ["SCCP_CODEC_PEER"]
    return os.path.join(os.environ.get("HANDSET_BUILD", os.path.join(ROOT, "build")),
                        PEER_IN_BUILD)


PEER = find_peer()


def word(offset):
    # the codec peer fills the media server's record with byte i = i
    return struct.unpack("<I", bytes(range(offset, offset + 4)))[0]


DEVICE = "QDN00A0C9123456"
# No iLBC (86): the handset has no coder for it.
CAPS = [(4, 40), (2, 40), (257, 40), (11, 60), (12, 60), (15, 60), (16, 60), (25, 40),
        (6, 40), (7, 40), (8, 40)]

# What the codec peer sends, in order, and the fields the simulator must read.
FROM_HANDSET = [
    ("Register", {"device_name": DEVICE, "user_id": 0, "instance": 1, "ip": "127.0.0.1",
                  "device_type": 365, "max_streams": 0, "active_streams": 0,
                  "protocol_version": 16, "features_lo": 0x60, "features_hi": 0x85 | 0x08 | 0x20,
                  "mac": "00A0C9123456"}),
    ("CapabilitiesRes", {"count": 11}),
    ("Alarm", {"severity": 2, "text": "Name=QDN00A0C9123456 Load=x Last=y", "param1": 0x10800,
               "param2": 0x0100007F}),
    ("KeepAlive", {}),
    ("KeypadButton", {"key": 15, "line": 1, "call_ref": 42}),
    ("Stimulus", {"stimulus": 21, "stimulus_instance": 2, "call_ref": 42,
                  "stimulus_status": 5}),
    ("OffHook", {"line": 1, "call_ref": 42}),
    ("OffHook", {"_complete": False}),
    ("OnHook", {}),
    ("SpeedDialStatReq", {"number": 3}),
    ("LineStatReq", {"line": 2}),
    ("TimeDateReq", {}),
    ("ButtonTemplateReq", {}),
    ("MulticastMediaReceptionAck", {"status": 1, "stream_id": 77}),
    ("OpenReceiveChannelAck", {"status": 0, "ip": "127.0.0.1", "port": 16384,
                               "pass_through_id": 55, "call_ref": 42}),
    ("ConnectionStatisticsRes", {"directory_number": "1001", "call_id": 42,
                                 "processing_type": 1, "packets_sent": word(8),
                                 "octets_sent": word(132), "packets_received": word(4),
                                 "octets_received": word(136), "packets_lost": word(24),
                                 "jitter": word(12), "latency": word(60)}),
    ("SoftKeySetReq", {}),
    ("SoftKeyEvent", {"event": 9, "line": 1, "call_ref": 42}),
    ("SoftKeyTemplateReq", {}),
    ("RegisterTokenReq", {"device_name": DEVICE, "user_id": 0, "instance": 1,
                          "ip": "127.0.0.1", "device_type": 365}),
    ("HeadsetStatus", {"mode": 2}),
    ("RegisterAvailableLines", {"lines": 2}),
    ("DeviceToUserData", {"application_id": 7, "line": 1, "call_ref": 42, "transaction_id": 9,
                          "data_length": 4, "data": b"<x/>"}),
    ("DeviceToUserDataV1", {"application_id": 7, "line": 1, "call_ref": 42,
                            "transaction_id": 9, "data_length": 4, "sequence_flag": 0,
                            "display_priority": 0, "conference_id": 0, "app_instance_id": 0,
                            "routing_id": 0, "data": b"<y/>"}),
    ("ServiceUrlStatReq", {"index": 4}),
    ("FeatureStatReq", {"instance": 5, "flag": 1}),
    ("PresenceSubscription", {"subscription_id": 0x21, "feature": 1, "period": 3000,
                              "number": "2002"}),
    ("Unregister", {}),
]

KEY = bytes(range(16))
SALT = bytes(range(16, 32))

# What the simulator sends to the codec.
TO_HANDSET = [
    ("RegisterAck", {"keepalive": 25, "date_template": "M/D/YA", "secondary_keepalive": 70,
                     "protocol_version": 17, "features": 1}),
    ("CapabilitiesReq", {}),
    ("ButtonTemplate", {"offset": 0, "count": 3, "total": 3,
                        "buttons": [{"instance": 1, "type": 9}, {"instance": 2, "type": 9},
                                    {"instance": 1, "type": 2}]}),
    ("SoftKeyTemplate", {"offset": 0, "count": 3, "total": 3,
                         "keys": [{"label": "Answer", "event": 11},
                                  {"label": "EndCall", "event": 9},
                                  {"label": "CfwdAll", "event": 5}]}),
    ("SoftKeySets", {"offset": 0, "count": 2, "total": 2,
                     "sets": [{"template_index": bytes([1, 2, 3])},
                              {"template_index": bytes([2])}]}),
    ("DefineTimeDate", {"year": 2026, "month": 12, "day_of_week": 1, "day": 21, "hour": 20,
                        "minute": 5, "second": 9, "millisecond": 250,
                        "system_time": 1797800000}),
    ("LineStat", {"line": 1, "directory_number": "1001", "fq_name": "Line One",
                  "label": "Desk", "display_options": 15}),
    ("LineStatV2", {"line": 2, "display_options": 7, "directory_number": "1002",
                    "fq_name": "Line Two", "label": "Lab"}),
    ("SpeedDialStat", {"number": 1, "directory_number": "2000", "display_name": "Help desk"}),
    ("SpeedDialStatV2", {"number": 2, "directory_number": "2001", "display_name": "Lobby"}),
    ("ForwardStat", {"active": 1, "line": 1, "fwd_all_active": 1, "fwd_all_number": "3000",
                     "fwd_busy_active": 0, "fwd_busy_number": "", "fwd_noanswer_active": 1,
                     "fwd_noanswer_number": "3001"}),
    ("Version", {"version": "CM-9.1"}),
    ("SelectSoftKeys", {"line": 1, "call_ref": 42, "set_index": 2, "valid_mask": 0xFFFF}),
    ("CallState", {"state": 4, "line": 1, "call_ref": 42, "privacy": 0,
                   "precedence_level": 4, "precedence_domain": 0}),
    ("CallInfo", {"calling_name": "Alice", "calling_number": "5551234", "called_name": "Bob",
                  "called_number": "1001", "line": 1, "call_ref": 42, "call_type": 1,
                  "orig_called_name": "Desk", "orig_called_number": "1000",
                  "last_redirect_name": "Fwd", "last_redirect_number": "1009",
                  "orig_redirect_reason": 2, "last_redirect_reason": 3,
                  "calling_voicemail": "8001", "called_voicemail": "8002",
                  "orig_called_voicemail": "8003", "last_redirect_voicemail": "8004",
                  "call_instance": 1, "security_status": 2, "restriction": 0}),
    ("CallInfoV2", {"line": 1, "call_ref": 43, "call_type": 2, "orig_redirect_reason": 0,
                    "last_redirect_reason": 0, "call_instance": 2, "security_status": 1,
                    "restriction": 5, "calling_number": "1001", "alt_calling_number": "+1001",
                    "called_number": "5559876", "orig_called_number": "",
                    "last_redirect_number": "", "calling_voicemail": "",
                    "called_voicemail": "", "orig_called_voicemail": "",
                    "last_redirect_voicemail": "", "calling_name": "Me",
                    "called_name": "Zoë Faraway", "orig_called_name": "",
                    "last_redirect_name": ""}),
    ("DialedNumber", {"number": "5559876", "line": 1, "call_ref": 43}),
    ("SetRinger", {"mode": 2, "duration": 1, "line": 1, "call_ref": 42}),
    ("SetLamp", {"stimulus": 15, "stimulus_instance": 0, "lamp_mode": 2}),
    ("StartTone", {"tone": 0x21, "direction": 1, "line": 1, "call_ref": 42}),
    ("StopTone", {"line": 1, "call_ref": 42}),
    ("SetMicroMode", {"mode": 2}),
    ("OpenReceiveChannel", {"conference_id": 11, "pass_through_id": 12, "packet_ms": 20,
                            "payload_capability": 4, "echo_cancel": 1, "g723_bitrate": 0,
                            "call_ref": 42, "encryption_algorithm": 1, "key_length": 16,
                            "salt_length": 14, "key": KEY, "salt": SALT[:14],
                            "rfc2833_payload": 101, "word88": 1, "word92": 2, "word96": 3}),
    ("StartMediaTransmission", {"conference_id": 11, "pass_through_id": 12,
                                "remote_ip": "10.0.0.9", "remote_port": 24000, "packet_ms": 20,
                                "payload_capability": 4, "precedence": 184,
                                "silence_suppression": 0, "max_frames_per_packet": 1,
                                "g723_bitrate": 0, "call_ref": 42, "encryption_algorithm": 1,
                                "key_length": 16, "salt_length": 14, "key": KEY,
                                "salt": SALT[:14], "rfc2833_payload": 101, "word104": 4,
                                "word108": 5, "word112": 6}),
    ("SendDtmfTone", {"tone": 14, "conference_id": 11, "stream": 12}),
    ("ConnectionStatisticsReq", {"directory_number": "1001", "call_id": 42,
                                 "processing_type": 0}),
    ("DisplayPromptStatus", {"timeout": 10, "text": "Your current options", "line": 1,
                             "call_ref": 42}),
    ("DisplayPromptStatusV2", {"timeout": 0, "line": 1, "call_ref": 42, "text": "On hold"}),
    ("ClearPromptStatus", {"line": 1, "call_ref": 42}),
    ("DisplayNotify", {"timeout": 5, "text": "Call forwarded"}),
    ("DisplayNotifyV2", {"timeout": 3, "text": "Welcome"}),
    ("DisplayPriNotify", {"timeout": 4, "priority": 2, "text": "Priority"}),
    ("DisplayPriNotifyV2", {"timeout": 6, "priority": 1, "text": "Urgent"}),
    ("FeatureStat", {"instance": 3, "feature_type": 21, "text": "BLF Bob", "status": 1}),
    ("FeatureStatV2", {"instance": 4, "feature_type": 130, "status": 0, "text": "DND"}),
    ("ServiceUrlStat", {"instance": 5, "url": "http://10.0.0.1/svc", "display_name": "Svc"}),
    ("ServiceUrlStatV2", {"instance": 6, "url": "http://10.0.0.1/dir",
                          "display_name": "Directory"}),
    ("CallSelectStat", {"mark": 1, "call_ref": 42}),
    ("UserToDeviceData", {"application_id": 7, "line": 1, "call_ref": 42,
                          "transaction_id": 9, "data_length": 6, "data": b"<card>"}),
    ("UserToDeviceDataV1", {"application_id": 7, "line": 1, "call_ref": 42,
                            "transaction_id": 9, "data_length": 4, "sequence_flag": 2,
                            "display_priority": 1, "conference_id": 3, "app_instance_id": 4,
                            "routing_id": 5, "data": b"<ok>"}),
    ("BlfSubscriptionAnswer", {"subscription_id": 0x21, "status": 3}),
    ("BlfStatus", {"subscription_id": 0x21, "blf_status": 2}),
    ("StopMediaTransmission", {"conference_id": 11, "pass_through_id": 12, "call_ref": 42}),
    ("CloseReceiveChannel", {"conference_id": 11, "pass_through_id": 12, "call_ref": 42}),
    ("StartMulticastMediaReception", {"conference_id": 21, "pass_through_id": 22,
                                      "multicast_ip": "239.1.1.1", "port": 20480,
                                      "packet_ms": 20, "payload_capability": 2}),
    ("StopMulticastMediaReception", {"conference_id": 21, "pass_through_id": 22}),
    ("ClearNotify", {}),
    ("RegisterTokenAck", {}),
    ("RegisterTokenReject", {"wait_time": 30}),
    ("UnregisterAck", {"status": 0}),
    ("KeepAliveAck", {}),
    ("Reset", {"reset_type": 2}),
]

# The codec hands one-word bodies over as "value".
WORD_FIELD = {0x0089: "mode", 0x009F: "reset_type", 0x0118: "status", 0x011B: "wait_time"}


def same(codec_value, ours, key):
    if isinstance(ours, bytes):
        if key in ("key", "salt"):
            return codec_value == ours.hex()
        return codec_value == ours.decode("latin-1")
    return codec_value == ours


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    assert os.access(PEER, os.X_OK), "codec peer not built: %s" % PEER
    tmp = tmp_path_factory.mktemp("codec")
    pcap = str(tmp / "codec.pcap")
    srv = SccpServer("127.0.0.1", 0, pcap=pcap, answers=False).start()
    proc = subprocess.Popen([PEER, "127.0.0.1", str(srv.port)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        conn = srv.wait_connection(10)
        received = [srv.expect(name, timeout=10) for name, _ in FROM_HANDSET]
        sent = [conn.send(name, **values) for name, values in TO_HANDSET]
        conn.close()
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        srv.stop()
    assert proc.returncode == 0, err
    decoded = [json.loads(line) for line in out.splitlines()]
    return {"received": received, "sent": sent, "decoded": decoded,
            "pdus": tshark.decode(pcap, ports=(srv.port,)), "port": srv.port}


def test_the_simulator_reads_what_the_codec_builds(session):
    problems = []
    for (name, want), msg in zip(FROM_HANDSET, session["received"]):
        assert msg.name == name
        for k, v in want.items():
            if msg.fields.get(k) != v:
                problems.append((name, k, v, msg.fields.get(k)))
    caps = session["received"][1]["caps"][:13]
    assert [(c["payload_capability"], c["max_frames_per_packet"]) for c in caps] == CAPS + [(0, 0)] * 2
    assert [c["extra"][0] for c in caps[11:]] == [0, 0]
    assert len(session["received"][1].raw) == 8 + 296
    stats = session["received"][15]
    assert stats["text_length"] == len(stats["text"]) and stats["text"].startswith(b"MLQK=")
    assert problems == []


def test_the_codec_reads_what_the_simulator_encodes(session):
    decoded = session["decoded"]
    assert [d["id"] for d in decoded] == [m.message_id(n) for n, _ in TO_HANDSET]
    problems = []
    for msg, d in zip(session["sent"], decoded):
        if d["status"] != 0:
            problems.append((msg.name, "status", d["status"]))
            continue
        fields = dict(d["fields"])
        if "value" in fields:
            fields[WORD_FIELD[msg.id]] = fields.pop("value")
        ours = msg.fields
        compared = 0
        for k, v in fields.items():
            if k == "template_indexes":
                want = [list(s["template_index"]) for s in ours["sets"][:ours["count"]]]
                if v != want:
                    problems.append((msg.name, k, want, v))
                compared += 1
            elif k in ours:
                if not same(v, ours[k], k):
                    problems.append((msg.name, k, ours[k], v))
                compared += 1
        # the stop tone's line and call reference are ours: the handset reads no body
        if msg.body and not compared and msg.name != "StopTone":
            problems.append((msg.name, "no field compared", fields))
    assert problems == []


def test_the_codec_turns_version_two_into_version_one(session):
    v2 = [(mid, d["v1"]) for mid, d in ((d["id"], d) for d in session["decoded"])
          if 0x143 <= mid <= 0x14A]
    assert dict(v2) == {0x143: 0x114, 0x144: 0x120, 0x145: 0x112, 0x146: 0x11F, 0x147: 0x92,
                        0x148: 0x12F, 0x149: 0x91, 0x14A: 0x8F}


def test_tshark_reads_both_directions_as_the_simulator_does(session):
    pdus = session["pdus"]
    to_server = [p for p in pdus if p.dport == session["port"]]
    to_handset = [p for p in pdus if p.sport == session["port"]]
    assert [p.message_id for p in to_server] == [x.id for x in session["received"]]
    assert [p.message_id for p in to_handset] == [x.id for x in session["sent"]]
    problems = []
    for msg, p in zip(session["received"] + session["sent"], to_server + to_handset):
        diffs = tshark.compare(msg.name, msg.fields, p)
        if diffs:
            problems.append((msg.name, diffs))
    assert problems == []
