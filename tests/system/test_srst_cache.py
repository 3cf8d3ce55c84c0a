"""dialcore's SRST state cache file at start: a bad file is refused with its reason and left as it
is, a good one is taken without a word, and the file stays across a restart of the handset."""

import struct

from test_dialcore import START_LIST, start_dialcore

RECORD = 2956


def good_record():
    rec = bytearray(RECORD)
    struct.pack_into("<II", rec, 0, 0, 0x1 | 0x2 | 0x80)
    struct.pack_into("<IIII", rec, 8, 0x97, 0, 3, 3)
    rec[24:30] = bytes([1, 9, 2, 9, 1, 2])
    struct.pack_into("<II", rec, 108, 0x92, 1)
    rec[116:120] = b"5001"
    struct.pack_into("<I", rec, 2664, 0x9E)
    rec[2668:2672] = b"cm-a"
    struct.pack_into("<I", rec, 2908, 2000)
    rec[2928:2932] = bytes([10, 77, 0, 1])
    return bytes(rec)


def place(sb, data):
    etc = sb.state / "etc"
    etc.mkdir(parents=True, exist_ok=True)
    (etc / "srststate.dat").write_bytes(data)


def test_a_short_cache_file_is_refused_and_kept(make_sandbox):
    sb = make_sandbox(START_LIST, start=False)
    bad = good_record()[:RECORD - 1]
    place(sb, bad)
    sb.start()
    start_dialcore(sb)
    sb.wait_log(r"SCCP: srststate: /etc/srststate\.dat holds 2955 bytes, not one record of 2956: "
                r"starting empty")
    assert sb.run(["stat", "-c", "%s", "/etc/srststate.dat"]).stdout.strip() == str(RECORD - 1)


def test_a_good_cache_file_is_taken_and_survives_a_restart(make_sandbox):
    sb = make_sandbox(START_LIST, start=False)
    rec = good_record()
    place(sb, rec)
    sb.start()
    start_dialcore(sb)   # past the load: its main thread is on the reconnect queue
    assert "srststate:" not in sb.log()
    sb.restart()
    start_dialcore(sb)
    assert "srststate:" not in sb.log()
    assert (sb.state / "etc" / "srststate.dat").read_bytes() == rec
