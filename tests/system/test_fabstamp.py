"""The manufacturing-data tool in a device sandbox: records it creates, shows and edits in
regular files against records built here with their own packing and CRC, and a replace on
partition 1 that prefsd reads back after a restart."""

import struct

import pytest

from checksums import crc32_bzip2
from handset import build_dir

TOOL = "/bin/fabstamp"
PARTITION_SIZE = 128 * 1024
USAGE_HEAD = "Usage: fabstamp [ -d <var> ] [ -f b|x ] [ -o <outfile> ] <filename>\n"


def field(text, width):
    return text.encode().ljust(width, b"\0")


def text(value):
    return value.encode() + b"\0"


def be32(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


FIXED = dict(pid="ZR-MoskG", vid="V01", sn="FCH1717ZZ9", mac="00:1b:2c:3d:4e:5f", model="Model 9",
             cfg=0x11, load="TERMA1-DEFAULT.LOADS")


def record(items, **fixed):
    """A manufacturing record: head, the 156-byte fixed part, the items."""
    f = dict(FIXED, **fixed)
    body = (field(f["pid"], 20) + field(f["vid"], 4) + field(f["sn"], 12) + field(f["mac"], 20)
            + field(f["model"], 32) + be32(f["cfg"]) + field(f["load"], 64))
    assert len(body) == 156
    for name, value in items:
        body += name.encode() + b"\0" + struct.pack(">H", len(value)) + value
    return b"MFG1" + struct.pack(">II", len(body), crc32_bzip2(body)) + body


def product_setting(name):
    for line in (build_dir() / "stage" / "etc" / "product.conf").read_text().splitlines():
        if line.startswith(name + "="):
            return line.split("=", 1)[1]
    raise AssertionError(f"{name} is not in the staged product settings")


def fab(sb, *args):
    return sb.run([TOOL, *args])


def put(sb, name, data):
    """A file in the sandbox's /flash0, written from the host side."""
    path = sb.state / "flash0" / name
    path.write_bytes(data)
    return f"/flash0/{name}", path


def test_create_with_only_a_mac_is_the_record_built_here_byte_for_byte(sandbox):
    r = fab(sandbox, "-o", "/flash0/rec", "--mac=00:1b:2c:3d:4e:5f")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    want = record([("uhaddr", b"\0"), ("uvid", text(product_setting("fabstamp.default.uvid"))),
                   ("upid", text("0x0007")), ("wreg", be32(0x1050)), ("lcdadj", be32(0)),
                   ("hwmaj", be32(0)), ("hwmin", be32(0)), ("qorsn", b"\0"), ("lcmtype", be32(0))],
                  vid="V00", sn="LLLYYWWSSS", model="", cfg=0)
    assert (sandbox.state / "flash0" / "rec").read_bytes() == want

    # Without a MAC nothing is written, not even a temporary.
    r = fab(sandbox, "-o", "/flash0/none", "--sn=FCH0000001")
    assert r.returncode == 255
    assert r.stderr == "Error[1]: MAC address not specified\n"
    assert sorted(p.name for p in (sandbox.state / "flash0").iterdir()) == ["rec"]


ITEMS = [("nvs", bytes(range(256)) * 2), ("wreg", be32(0x1050)), ("qorsn", text("QX123456789ABCDE")),
         ("lcdadj", be32(-5)), ("xtra", b"\x01\x02"), ("pl", text("P-100,P-200"))]


def test_show_lists_every_field_and_item_and_each_format(sandbox):
    rec, _ = put(sandbox, "rec", record(ITEMS) + b"\xff" * 100)
    r = fab(sandbox, rec)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "Product ID    : ZR-MoskG",
        "Version ID    : V01",
        "Serial Number : FCH1717ZZ9",
        "MAC Address   : 00:1b:2c:3d:4e:5f",
        "Model Name    : Model 9",
        "Config Bits   : 0x00000011",
        "Default Load  : TERMA1-DEFAULT.LOADS",
        "WLAN NVS data : 512 bytes",
        "WLAN RegDomain: 4176(0x1050)",
        "QOR Mfg Serial No: QX123456789ABCDE",
        "LCD Adjustment: -5(0xfffffffb)",
        "xtra          : 2 bytes",
        "Part List     : P-100,P-200",
    ]
    assert fab(sandbox, "-d", "wreg", "-f", "x", rec).stdout == "0x1050"
    assert fab(sandbox, "-d", "wreg", "-f", "d", rec).stdout == "4176"
    assert fab(sandbox, "-d", "lcdadj", rec).stdout == "LCD Adjustment: -5(0xfffffffb)\n"

    # The raw bytes of every variable, back to back, into a file.
    r = fab(sandbox, "-d", "all", "-f", "b", "-o", "/flash0/out", rec)
    assert (r.returncode, r.stdout) == (0, "")
    f = FIXED
    raw = b"".join(text(f[k]) for k in ("pid", "vid", "sn", "mac", "model")) + be32(f["cfg"])
    raw += text(f["load"]) + b"".join(value for _, value in ITEMS)
    assert (sandbox.state / "flash0" / "out").read_bytes() == raw

    # The dump of the 17-byte qorsn: a full line, then the short one padded.
    value = text("QX123456789ABCDE")
    lines = []
    for at in range(0, len(value), 16):
        chunk = value[at:at + 16]
        hexes = "".join(f" {b:02X}" for b in chunk) + "   " * (16 - len(chunk))
        chars = "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in chunk)
        lines.append(f"{at:04X}:{hexes}    {chars}")
    assert fab(sandbox, "-d", "qorsn", "-f", "x", rec).stdout == "\n".join(lines) + "\n"
    assert fab(sandbox, "-d", "qorsn", "-f", "x", rec).stdout == (
        "0000: 51 58 31 32 33 34 35 36 37 38 39 41 42 43 44 45    QX123456789ABCDE\n"
        "0010: 00" + "   " * 15 + "    .\n")

    # A name outside the table is shown generically; one in neither says so.
    assert fab(sandbox, "-d", "xtra", "-f", "x", rec).stdout.startswith("0000: 01 02 ")
    r = fab(sandbox, "-d", "nope", rec)
    assert (r.returncode, r.stdout, r.stderr) == (255, "", '!!! Unknown element "nope"\n')
    r = fab(sandbox, "-d", "all", "-o", "/flash0/no/out", rec)
    assert (r.returncode, r.stderr) == (255, "Error[21]: Can't open /flash0/no/out\n")


@pytest.mark.parametrize("items, args, error", [
    ([("wreg", be32(1))], ["-r", "--lcdadj", "7"], 'Error[24]: variable "lcdadj" not found\n'),
    ([("pl", text("old")), ("wreg", be32(1))], ["-a", "--pl=new"],
     'Error[26]: "pl" is already defined\n'),
    ([("xtra", b"abc"), ("lcdadj", be32(1))], ["-r", "--lcdadj=7"], 'Error[23]: unknown var "xtra"\n'),
    ([("xtra", b"abc")], ["-a", "--pl=new"], 'Error[25]: unknown var "xtra"\n'),
], ids=["replace missing", "add existing", "replace unknown", "add unknown"])
def test_a_refused_edit_leaves_the_file_byte_for_byte(sandbox, items, args, error):
    data = record(items)
    rec, path = put(sandbox, "rec", data)
    r = fab(sandbox, *args, rec)
    assert (r.returncode, r.stderr) == (255, error)
    assert path.read_bytes() == data
    assert sorted(p.name for p in path.parent.iterdir()) == ["rec"]


def test_replace_and_add_rewrite_in_place_and_append_in_table_order(sandbox):
    known = [item for item in ITEMS if item[0] not in ("nvs", "xtra")]
    rec, path = put(sandbox, "rec", record(known) + b"\xee" * 40)
    nvs, _ = put(sandbox, "nvs.bin", b"\x5a" * 65535)
    r = fab(sandbox, "-r", "--lcdadj", "7", "--sn=FCH2020NEW", rec)
    assert r.returncode == 0, r.stderr
    items = [(n, be32(7) if n == "lcdadj" else v) for n, v in known]
    assert path.read_bytes() == record(items, sn="FCH2020NEW")
    r = fab(sandbox, "-a", "--hwmin=0x10", "--nvs", nvs, "--uhaddr=02:00:5e:10:20:30", rec)
    assert r.returncode == 0, r.stderr
    items += [("nvs", b"\x5a" * 65535), ("uhaddr", text("02:00:5e:10:20:30")), ("hwmin", be32(16))]
    assert path.read_bytes() == record(items, sn="FCH2020NEW")


def test_an_nvs_above_65535_bytes_or_a_record_too_large_writes_nothing(sandbox):
    nvs, _ = put(sandbox, "nvs.bin", b"\x5a" * 65536)
    r = fab(sandbox, "-o", "/flash0/new", "--mac=m", "--nvs", nvs)
    assert r.returncode == 255
    assert r.stderr == "Error[5]: /flash0/nvs.bin holds 65536 bytes, an item at most 65535\n"
    assert not (sandbox.state / "flash0" / "new").exists()

    # Two items of about 65,000 bytes fit; a third would carry the record past 131,071 bytes.
    data = record([("nvs", b"\x33" * 65000), ("pl", text("x" * 64990))])
    rec, path = put(sandbox, "rec", data)
    r = fab(sandbox, "-a", "--qorsn", "y" * 1000, rec)
    assert r.returncode == 255
    assert r.stderr == "Error[7]: qorsn does not fit: a record holds at most 131071 bytes\n"
    assert path.read_bytes() == data


def test_damaged_records_are_refused_with_their_messages(sandbox):
    good = record([("lcdadj", be32(1))])
    long_ = good[:4] + struct.pack(">I", 131060) + good[8:]
    flipped = bytearray(good)
    flipped[50] ^= 0x04
    cases = [(b"MFG2" + good[4:], "Error[14]: Magic mismatch\n"),
             (long_, "Error[15]: Length too bit\n"),
             (bytes(flipped), "Error[16]: CRC32 mismatch\n"),
             (good[:-1], "Error[18]: Length past the end of the file\n")]
    for data, error in cases:
        rec, path = put(sandbox, "rec", data)
        for args in ([rec], ["-r", "--lcdadj=2", rec], ["-a", "--pl=x", rec]):
            r = fab(sandbox, *args)
            assert (r.returncode, r.stdout, r.stderr) == (255, "", error), (args, error)
            assert path.read_bytes() == data
    r = fab(sandbox, "/flash0/absent")
    assert (r.returncode, r.stderr) == (255, "Error[9]: /flash0/absent stat fail\n")
    # Without the board the partition's size cannot be asked.
    r = fab(sandbox, "/dev/mtdblock/1")
    assert r.returncode == 255 and r.stderr.startswith("Error[10]: /dev/mtd/1 open fail("), r.stderr


def test_a_write_that_fails_part_way_keeps_the_earlier_file(sandbox):
    # A 128 KiB tmpfs of the sandbox's own, filled up to 12 KiB.
    sandbox.run("mkdir -p /tmp/small && mount -t tmpfs -o size=128k fabsmall /tmp/small", check=True)
    src, _ = put(sandbox, "src", record([("lcdadj", be32(3))]))
    sandbox.run(["cp", src, "/tmp/small/rec"], check=True)
    sandbox.run("dd if=/dev/zero of=/tmp/small/fill bs=4096 count=28 2>/dev/null", check=True)
    nvs, _ = put(sandbox, "nvs.bin", b"\x5a" * 60000)
    r = fab(sandbox, "-a", "--nvs", nvs, "/tmp/small/rec")
    assert (r.returncode, r.stderr) == (255, "Error[28]: /tmp/small/rec write fail\n")
    assert sandbox.run(["cmp", src, "/tmp/small/rec"]).returncode == 0
    assert sandbox.run("ls -A /tmp/small").stdout.split() == ["fill", "rec"]
    # With room again the same add goes through.
    sandbox.run("rm /tmp/small/fill", check=True)
    r = fab(sandbox, "-a", "--nvs", nvs, "/tmp/small/rec")
    assert r.returncode == 0, r.stderr
    assert fab(sandbox, "-d", "nvs", "/tmp/small/rec").stdout == "WLAN NVS data : 60000 bytes\n"


@pytest.mark.parametrize("args", [[], ["-h"], ["-q", "/flash0/rec"], ["-r", "--lcdadj", "7"],
                                  ["-d", "wreg"], ["-a", "--pl=x"], ["--nope=1", "/flash0/rec"]],
                         ids=["nothing", "-h", "unknown option", "replace without file",
                              "show without file", "add without file", "unknown long option"])
def test_usage_exits_255_with_its_text(sandbox, args):
    r = fab(sandbox, *args)
    assert r.returncode == 255
    assert USAGE_HEAD in r.stderr
    usage = r.stderr.split(USAGE_HEAD, 1)[1]
    assert usage.endswith("           pl             Part List [no default]\n")
    assert "       Available Variables:\n" in usage
    assert "           lcdadj         LCD Adjustment [\"0\"]\n" in r.stderr
    uvid = product_setting("fabstamp.default.uvid")
    assert f"           uvid           USB Vendor ID [\"{uvid}\"]\n" in r.stderr
    assert r.stdout == ""


def test_not_implemented_and_version_exit_255(sandbox):
    r = fab(sandbox, "-x", "1")
    assert (r.returncode, r.stdout) == (255, "Sorry, not implemented\n")
    r = fab(sandbox, "-v")
    assert (r.returncode, r.stdout) == (255, "fabstamp version 1.0\n")


BOARD = "wait /sbin/board --sram /sim/sram bootcookie"
PARTITION_ITEMS = [("nvs", b"\xa5" * 3000), ("hwmaj", be32(2)), ("lcdadj", be32(3)),
                   ("qorsn", text("QX123456789")), ("uhaddr", text("02:00:5e:10:20:30"))]


def client(sb, *args):
    return sb.run(["/usr/local/bin/cfgclient", *args], check=True).stdout.strip()


def test_a_battery_offset_stored_on_the_partition_is_what_prefsd_reads_next_boot(make_sandbox):
    sb = make_sandbox([BOARD, "wait /sbin/prefsd -t 1"], start=False)
    data = record(PARTITION_ITEMS)
    (sb.state / "mtd").mkdir(parents=True, exist_ok=True)
    part = sb.state / "mtd" / "1"
    part.write_bytes(data + b"\xff" * (PARTITION_SIZE - len(data)))
    sb.start()
    sb.wait_journal("ready", prog="/sbin/prefsd")
    assert client(sb, "mfg-elem", "0x10") == "3"

    # As voxhub runs it; the size comes from the partition's MTD device.
    r = sb.run([TOOL, "-r", "--lcdadj", "7", "/dev/mtdblock/1"])
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    items = [(n, be32(7) if n == "lcdadj" else v) for n, v in PARTITION_ITEMS]
    want = record(items)
    assert part.stat().st_size == PARTITION_SIZE
    assert part.read_bytes() == want + b"\xff" * (PARTITION_SIZE - len(want))
    assert fab(sb, "-d", "lcdadj", "-f", "d", "/dev/mtdblock/1").stdout == "7"

    sb.restart()
    sb.wait_journal("ready", prog="/sbin/prefsd", boot=sb.boot)
    assert client(sb, "mfg-elem", "0x10") == "7"
    assert client(sb, "mfg-elem", "0x20") == "2"
    assert client(sb, "mfg-elem", "0x80") == "QX123456789"
    assert client(sb, "mfg-elem", "0x1") == "02:00:5e:10:20:30"
    info = dict(line.split(" ", 1) for line in client(sb, "get-mfg").splitlines())
    assert (info["sn"], info["mac"], info["cfg_bits"]) == ("FCH1717ZZ9", "00:1b:2c:3d:4e:5f",
                                                            "0x00000011")
    assert part.stat().st_size == PARTITION_SIZE

    # A name without its number is no partition.
    r = fab(sb, "-r", "--lcdadj=1", "/dev/mtdblock/x")
    assert (r.returncode, r.stderr) == (255, "Error[20]: /dev/mtdblock/x names no MTD partition\n")
    assert part.read_bytes() == want + b"\xff" * (PARTITION_SIZE - len(want))
