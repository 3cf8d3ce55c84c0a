"""Configuration blocks in a device sandbox: the manufacturing record on
partition 1 read by prefsd and seen from another process, and the reset types
through prefsd's socket."""

import shutil
import struct

from checksums import crc32_bzip2
from handset import build_dir, wait_until

BOARD = "wait /sbin/board --sram /sim/sram bootcookie"
START = [BOARD, "wait /sbin/prefsd -t 1"]
MFG_PARTITION_SIZE = 128 * 1024


def field(text, width):
    return text.encode().ljust(width, b"\0")


def mfg_record(sn, mac, items, corrupt=False):
    """A manufacturing record as the factory tool writes it, padded with erased flash."""
    fixed = (field("ZR-MoskG", 20) + field("V01", 4) + field(sn, 12) + field(mac, 20)
             + field("Model 9", 32) + struct.pack(">I", 0x11) + field("TERMA1-DEFAULT.LOADS", 64))
    assert len(fixed) == 156
    body = fixed
    for name, value in items:
        body += name.encode() + b"\0" + struct.pack(">H", len(value)) + value
    crc = crc32_bzip2(body)
    if corrupt:
        body = body[:5] + b"X" + body[6:]
    rec = b"MFG1" + struct.pack(">II", len(body), crc) + body
    return rec + b"\xff" * (MFG_PARTITION_SIZE - len(rec))


def prepare(make_sandbox, record=None):
    sb = make_sandbox(START, start=False)
    (sb.state / "etc").mkdir(parents=True, exist_ok=True)
    shutil.copy(build_dir() / "stage" / "etc" / "product.conf", sb.state / "etc" / "product.conf")
    (sb.state / "etc" / "product.conf").chmod(0o600)
    if record is not None:
        (sb.state / "mtd").mkdir(parents=True, exist_ok=True)
        (sb.state / "mtd" / "1").write_bytes(record)
    return sb


def client(sb, *args, check=True):
    return sb.run(["/usr/local/bin/cfgclient", *args], check=check).stdout.strip()


ITEMS = [("nvs", b"\x5a" * 3000), ("hwmaj", b"\0\0\0\x02"), ("qorsn", b"QX123456789\0"),
         ("uhaddr", b"02:00:5e:10:20:30\0")]


def test_prefsd_reads_the_manufacturing_record_that_another_process_then_sees(make_sandbox):
    sb = prepare(make_sandbox, mfg_record("FCH1717ZZ9", "00:1b:2c:3d:4e:5f", ITEMS))
    sb.start()
    sb.wait_journal("ready", prog="/sbin/prefsd")
    info = dict(line.split(" ", 1) for line in client(sb, "get-mfg").splitlines())
    assert info["sn"] == "FCH1717ZZ9"
    assert info["mac"] == "00:1b:2c:3d:4e:5f"
    assert info["cfg_bits"] == "0x00000011"
    assert client(sb, "mfg-elem", "0x20") == "2"
    assert client(sb, "mfg-elem", "0x80") == "QX123456789"
    assert client(sb, "mfg-elem", "0x1") == "02:00:5e:10:20:30"
    assert sb.run(["/usr/local/bin/cfgclient", "mfg-elem", "0x40"]).returncode == 1  # hwmin absent


def test_a_record_failing_its_crc_is_ignored_with_its_log_line(make_sandbox):
    sb = prepare(make_sandbox, mfg_record("FCH0000BAD", "00:00:00:00:00:01", ITEMS, corrupt=True))
    sb.start()
    sb.wait_journal("ready", prog="/sbin/prefsd")
    sb.wait_log(r"PREFSD\[\d+\]: MFG CRC32 mismatch")
    info = dict(line.split(" ", 1) if " " in line else (line, "")
                for line in client(sb, "get-mfg").splitlines())
    assert info["sn"] == ""
    assert sb.run(["/usr/local/bin/cfgclient", "mfg-elem", "0x20"]).returncode == 1


def test_reset_types_keep_clear_and_refuse_what_they_should(make_sandbox):
    sb = prepare(make_sandbox, mfg_record("FCH2020RST", "00:1b:2c:00:00:07", ITEMS))
    lsc = sb.state / "flash0" / "sec" / "lsc0"
    lsc.mkdir(parents=True)
    (lsc / "phone.crt").write_bytes(b"certificate")
    sb.start()
    sb.wait_journal("ready", prog="/sbin/prefsd")
    wait_until(lambda: sb.run("test -s /voice/validity_time").returncode == 0, 10,
               "the validity file")

    kept = {"greeting": "Hi there", "speakerVolume": "6", "ringVolume": "5",
            "lcdBrightness": "2", "brightness": "9", "contrast": "4"}
    for name, value in kept.items():
        client(sb, "set", name, value)
    client(sb, "set-trace", "2", "6")
    client(sb, "set", "displayOnTime", "08:15")
    client(sb, "set-usb", "10.7.7.7")

    # An unknown type fails and changes nothing, on flash either.
    primary = sb.state / "mtd" / "3"
    wait_until(lambda: b"Hi there" in primary.read_bytes()
               and bytes([10, 7, 7, 7]) in primary.read_bytes(), 10, "the settings on flash")
    before = primary.read_bytes()
    assert client(sb, "reset", "2", check=False) == "7 5"
    assert client(sb, "get-usb") == "10.7.7.7"
    assert client(sb, "get", "greeting") == "Hi there"
    assert primary.read_bytes() == before
    sb.wait_log(r"PREFSD\[\d+\]: Unknown reset type: 2")

    # User settings: the greeting, log levels, volumes and brightness stay.
    assert client(sb, "reset", "1") == "6 0"
    for name, value in kept.items():
        assert client(sb, "get", name) == value, name
    assert client(sb, "get-trace", "2") == "6"
    assert client(sb, "get", "displayOnTime") == "07:00"
    assert client(sb, "get-usb") == "192.168.1.100"
    assert (lsc / "phone.crt").exists()
    assert dict(l.split(" ", 1) for l in client(sb, "get-mfg").splitlines())["sn"] == "FCH2020RST"

    # Factory: everything back to the defaults, the security tree and the
    # validity file gone, the manufacturing record read again.
    assert client(sb, "reset", "0") == "6 0"
    assert client(sb, "get", "greeting") == ""
    assert client(sb, "get", "speakerVolume") == "3"
    assert client(sb, "get-trace", "2") == "3"
    assert not (sb.state / "flash0" / "sec").exists()
    assert sb.run("test -e /voice/validity_time").returncode != 0
    assert dict(l.split(" ", 1) for l in client(sb, "get-mfg").splitlines())["sn"] == "FCH2020RST"
    assert client(sb, "mfg-elem", "0x20") == "2"

    # The next boot reads the freshly saved defaults.
    sb.restart()
    sb.wait_journal("ready", prog="/sbin/prefsd", boot=sb.boot)
    assert client(sb, "get", "lcdBrightness") == "6"
    assert client(sb, "get-usb") == "192.168.1.100"
    assert dict(l.split(" ", 1) for l in client(sb, "get-mfg").splitlines())["sn"] == "FCH2020RST"


def tuple_(t, value):
    out = struct.pack("<HH", t, len(value)) + value
    return out + b"\0" * (-len(out) % 4)


def category(subs):
    return b"".join(tuple_(t, v) for t, v in subs) + tuple_(0, b"")


def test_a_hand_written_image_on_flash_reads_back_field_by_field(make_sandbox):
    data = (tuple_(19, struct.pack("<I", 1))
            + tuple_(100, category([(101, b"G" * 20),                 # longer than its field
                                    (199, b"\0" * 4),                 # unknown: skipped
                                    (121, struct.pack("<I", 300))]))  # only the first byte counts
            + tuple_(400, category([(401, struct.pack("<H", 7)), (411, b"r" * 224)]))
            + tuple_(0, b""))
    image = struct.pack("<III", 0x2D464732, crc32_bzip2(data), len(data)) + data
    sb = prepare(make_sandbox)
    (sb.state / "mtd").mkdir(parents=True, exist_ok=True)
    (sb.state / "mtd" / "3").write_bytes(image + b"\xff" * (256 * 1024 - len(image)))
    sb.start()
    sb.wait_journal("ready", prog="/sbin/prefsd")
    sb.wait_log(r"PREFSD\[\d+\]: Misc Settings unknown type: 199")
    assert client(sb, "get", "leftSoftkey") == "44"
    assert client(sb, "get", "greeting") == "G" * 14
    assert client(sb, "get", "speakerVolume") == "7"
    assert client(sb, "get", "ring0") == "r" * 31
    # Set through the accessor, 300 survives a restart as its low byte.
    client(sb, "set", "leftSoftkey", "300")
    assert client(sb, "get", "leftSoftkey") == "300"
    primary = sb.state / "mtd" / "3"
    wait_until(lambda: bytes([121, 0, 1, 0, 44]) in primary.read_bytes(), 10, "the commit")
    sb.restart()
    sb.wait_journal("ready", prog="/sbin/prefsd", boot=sb.boot)
    assert client(sb, "get", "leftSoftkey") == "44"
