"""A handset for the console tools' tests: prefsd, relayd, the WLAN model and
the GUI stand-in, optionally booted from a configuration image and a
manufacturing record the test writes by hand (tuples, CRC, big-endian items).
The image carries its secrets in their plain sub-tuples, which prefsd reads."""

import shutil
import struct

from checksums import crc32_bzip2
from handset import build_dir

START = ["wait /sbin/board omap_rng", "wait /sbin/airlinkd -r", "wait /sbin/prefsd -t 100", "wait /sbin/relayd",
         "wait /sbin/gui -r"]
IMAGE_PARTITION_SIZE = 256 * 1024
MFG_PARTITION_SIZE = 128 * 1024

# Every secret of the fixture: none may appear in any output.
SECRETS = ["Fixture-Admin-7", "wlan-Pass-11", "psk-Phrase-12345", "wepA1", "wepB2", "wepC3",
           "wepD4", "lab-Pass-22"]


def u32(v):
    return struct.pack("<I", v)


def s32(v):
    return struct.pack("<i", v)


def u16(v):
    return struct.pack("<H", v)


def ip(dotted):
    return bytes(int(x) for x in dotted.split("."))


def text(value, width=None):
    raw = value.encode() + b"\0"
    return raw if width is None else raw.ljust(width, b"\0")


def tuple_(t, value):
    out = struct.pack("<HH", t, len(value)) + value
    return out + b"\0" * (-len(out) % 4)


def category(t, subs):
    return tuple_(t, b"".join(tuple_(st, v) for st, v in subs) + tuple_(0, b""))


def image(tuples):
    data = tuple_(19, u32(1)) + b"".join(tuples) + tuple_(0, b"")
    img = struct.pack("<III", 0x2D464732, crc32_bzip2(data), len(data)) + data
    return img + b"\xff" * (IMAGE_PARTITION_SIZE - len(img))


def mfg_record(items):
    fixed = (text("ZR-MoskG", 20) + text("V01", 4) + text("FCH2121XY7", 12)
             + text("00:1b:2c:3d:4e:5f", 20) + text("Model 9", 32) + struct.pack(">I", 0x11)
             + text("TERMA1-DEFAULT.LOADS", 64))
    body = fixed + b"".join(n.encode() + b"\0" + struct.pack(">H", len(v)) + v for n, v in items)
    rec = b"MFG1" + struct.pack(">II", len(body), crc32_bzip2(body)) + body
    return rec + b"\xff" * (MFG_PARTITION_SIZE - len(rec))


MFG_ITEMS = [("uhaddr", b"02:00:5e:10:20:30\0"), ("uvid", b"0x5a17\0"),
             ("hwmaj", struct.pack(">I", 2)), ("hwmin", struct.pack(">I", 1)),
             ("qorsn", b"QX123456789\0")]


def wep_key(word0, length, value):
    return [(1117, u32(word0)), (1118, u32(0)), (1119, u32(length)), (1120, text(value))]


def nested(subs):
    return b"".join(tuple_(t, v) for t, v in subs) + tuple_(0, b"")


def channels_24(on_power, ch14):
    return bytes([on_power] * 13 + [ch14])


def channels_5(power):
    out = bytearray(180)
    for c in (36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136,
              140, 149, 153, 157, 161):
        out[c + 13 - 14] = power
    return bytes(out)


def fixture_image():
    """Every block away from its defaults."""
    five_a = bytearray(channels_5(0xCF))
    five_a[149 + 13 - 14] = 0xC4          # channel 149 at 4 dBm
    five_a[36 + 13 - 14] = 0x0F           # channel 36 off
    profile1 = [
        (1101, text("Office", 64)), (1102, u32(1)), (1103, u32(0)), (1129, u32(1)),
        (1130, u32(0)), (1105, u32(10)), (1104, b"corp-voice".ljust(32, b"\0")),
        (1106, u32(0)), (1107, u32(1)), (1108, u32(12)), (1109, struct.pack("<f", 1.25)),
        (1126, u32(1)), (1110, u32(5)), (1111, text("phone01", 64)),
        (1112, text("wlan-Pass-11")), (1113, text("psk-Phrase-12345")), (1114, u32(0)),
        (1115, u32(0)),
        (1116, nested(wep_key(0, 40, "wepA1"))), (1116, nested(wep_key(0, 40, "wepB2"))),
        (1116, nested(wep_key(0, 40, "wepC3"))), (1116, nested(wep_key(0, 40, "wepD4"))),
        (1121, bytes([0xCC] * 13 + [0x11])), (1122, bytes(five_a)),
        (1127, text("/flash0/wlan/client.pem", 64)), (1128, u32(0)), (1131, u32(0)),
        (1132, u32(0)), (1133, u32(2)),
    ]
    profile2 = [
        (1101, text("Lab", 64)), (1102, u32(0)), (1103, u32(2)), (1105, u32(3)),
        (1104, b"lab".ljust(32, b"\0")), (1110, u32(3)), (1111, text("labuser", 64)),
        (1112, text("lab-Pass-22")), (1109, struct.pack("<f", 1.5)),
        (1121, channels_24(0xD1, 0x11)), (1122, channels_5(0xCF)), (1133, u32(1)),
    ]
    net1 = [(201, u32(1)), (202, u32(1)), (203, u32(1)), (204, ip("10.20.30.40")),
            (205, ip("255.255.255.0")),
            (206, ip("10.20.30.1") + ip("10.20.30.2") + bytes(12)),
            (207, ip("10.20.30.69") + bytes(4)),
            (208, ip("10.20.30.53") + ip("10.20.30.54") + bytes(24)),
            (209, text("corp.example", 64))]
    net2 = [(201, u32(0)), (202, u32(0)), (203, u32(0)), (209, text("lab.example", 64))]
    misc = [(101, text("Good morning")), (102, text("Welcome")), (103, u32(2)), (104, u32(0)),
            (105, text("Fixture-Admin-7")), (120, u32(3)), (121, bytes([4])), (106, u32(1)),
            (107, u32(1)), (122, u32(0))]
    syslog = [(601, u16(80)), (602, u16(3)), (603, u16(2)), (604, u16(5)),
              (605, ip("10.20.30.7")), (606, u16(1514)), (607, u16(4)), (608, u16(6)),
              (609, b"".join(u16(i % 8) for i in range(64))),
              (610, text("/var/log/handset", 64)), (611, u16(0)), (612, u16(0))]
    names = b"".join(text(n, 128) for n in ["cm1.corp", "cm2.corp", "", "", ""])
    sccp = [(701, names), (702, ip("10.20.30.11") + ip("10.20.30.12") + bytes(12)),
            (703, u32(2000) + u32(2443) + bytes(12)), (704, u32(1) + u32(2) + bytes(12)),
            (705, text("srst.corp", 128)), (706, ip("10.20.30.13")), (707, u32(2000)),
            (708, u32(2)), (709, u32(7)), (710, text("Off", 64)), (711, text("Default", 64)),
            (712, s32(120)), (713, u32(24)), (714, u32(26)), (715, u32(0)),
            (716, text("LOAD-1.2.3", 64)), (717, u32(1)), (743, u32(0)), (744, u16(1)),
            (718, u32(1)), (719, u32(0)), (740, u32(1)), (720, text("ptt", 64)),
            (721, u32(2)), (741, u32(1)), (742, u32(1)), (751, text("user-17", 64)),
            (745, u32(30)), (746, u32(2)), (747, u32(1)), (748, u32(0)), (749, u32(1)),
            (750, u32(1)), (752, u32(0)), (753, u32(4)), (754, text("scan-cmd", 2048)),
            (755, u32(2))]
    ui = [(801, u32(1)), (802, u16(5)), (803, u16(7)), (804, u32(1)), (805, u32(0)),
          (806, u32(0)), (807, text("English_United_States", 33)), (808, text("en_US", 6)),
          (809, text("1.0.0", 33)), (810, text("iso-8859-1", 33)),
          (811, text("United_States", 33)), (812, text("1.0", 33)), (813, u32(1)),
          (817, u32(2)), (814, u32(1) + u32(0) + u32(0) + u32(1)), (815, text("911,112", 17)),
          (816, u32(15))]
    url = [(901, text("http://svc.corp/services", 257)), (902, text("http://svc.corp/dir", 257)),
           (903, text("http://svc.corp/auth", 257)), (904, text("http://svc.corp/msg", 257)),
           (905, text("http://proxy.corp:8080", 257)), (906, text("http://svc.corp/info", 257)),
           (907, text("http://svc.corp/idle", 257)), (908, u32(60)),
           (909, text("http://ptt.corp", 257))]
    security = [(1001, u32(2)), (1002, u32(1)), (1003, u32(3)), (1004, u32(3804)),
                (1005, text("capf.corp", 129)), (1006, u32(1)), (1007, bytes([0]))]
    usb = [(301, u32(1)), (302, ip("192.168.7.2")), (303, ip("255.255.255.0")),
           (304, ip("192.168.7.1") + bytes(16)), (305, ip("192.168.7.53") + bytes(28))]
    rings = b"".join(text(n, 32) for n in ["ring.raw", "line1.raw", "", "", "", "", "line6.raw"])
    gmode = [(401, u16(4)), (402, u16(5)), (403, u16(6)), (404, u16(7)), (405, u16(2)),
             (406, u16(1)), (407, u16(8)), (408, u16(45)), (409, u32(1)), (410, u16(10)),
             (411, rings), (412, u16(3)), (413, u16(0)), (414, u16(2)), (415, u16(1)),
             (416, u16(0)), (417, u32(1)), (423, u32(1)), (418, bytes([1])), (419, bytes([2])),
             (420, bytes([1])), (421, bytes([0])), (422, u16(4))]
    wavelink = [(1301, u32(1)), (1302, text("avalanche.corp", 65)), (1303, u32(1)),
                (1304, text("alt.corp", 65)), (1305, u32(1777)), (1306, text("5.1", 256))]
    for k, v in enumerate(["site", "north", "floor", "3", "", "", "owner", "ops"]):
        wavelink.append((1307 + k, text(v, 101)))
    services_head = [(1501, u32(1)), (1502, u32(0)), (1503, u32(2))]
    services = [
        [(1602, u32(1)), (1601, u32(0)), (1603, text("Directory", 255)), (1604, text("dir", 255)),
         (1605, text("http://svc.corp/dir.xml", 255)), (1606, text("Corp", 255)),
         (1607, text("1.0", 25)), (1608, text("svc-1", 255))],
        [(1602, u32(2)), (1601, u32(1)), (1603, text("Paging", 255)), (1604, text("page", 255)),
         (1605, text("http://svc.corp/page", 255)), (1606, text("Corp", 255)),
         (1607, text("2.1", 25)), (1608, text("svc-2", 255))],
    ]
    tuples = [category(100, misc), tuple_(20, u32(0)),
              category(1100, profile1), category(1100, profile2),
              category(200, net1), category(200, net2),
              category(600, syslog), category(700, sccp), category(800, ui), category(900, url),
              category(1000, security), category(300, usb), category(400, gmode),
              category(1300, wavelink), category(1500, services_head)]
    tuples += [category(1600, s) for s in services]
    return image(tuples)


def prepare(make_sandbox, name="handset", image_bytes=None, mfg=None, start=True):
    sb = make_sandbox(START, name=name, start=False)
    (sb.state / "etc").mkdir(parents=True, exist_ok=True)
    shutil.copy(build_dir() / "stage" / "etc" / "product.conf", sb.state / "etc" / "product.conf")
    (sb.state / "etc" / "product.conf").chmod(0o600)
    if image_bytes is not None or mfg is not None:
        (sb.state / "mtd").mkdir(parents=True, exist_ok=True)
    if image_bytes is not None:
        (sb.state / "mtd" / "3").write_bytes(image_bytes)
    if mfg is not None:
        (sb.state / "mtd" / "1").write_bytes(mfg)
    if start:
        sb.start()
        sb.wait_journal("ready", prog="/sbin/gui")
    return sb
