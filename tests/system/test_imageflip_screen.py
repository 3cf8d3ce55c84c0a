"""The updater's progress screen in a device sandbox with the board and
omapfb: what the panel shows at 0 % and at a later percentage equals the
picture composed here from the art sources (icon, bar frame and charger icon
blended over the boot logo or over "/etc/bgimg.dat", the bar's columns and
tip, the percentage in the glyphs), the display goes dark when switched off,
and an install without omapfb goes on with its log lines only. While a load
is downloaded from the server, the GUI stand-in logs the rising percentage
prompts (phrase 7999)."""

import importlib.util
import json
import os
import re
import subprocess
import sys
from pathlib import Path

from PIL import Image

from handset import wait_until

ROOT = Path(__file__).resolve().parents[2]
ART = ROOT / "update" / "imageflip" / "art"
LOGO = ROOT / "kernel" / "omapfb" / "logo.png"
LOADBUILD = ROOT / "tests" / "fixtures" / "loadbuild" / "loadbuild.py"
BOARDCTL = "/usr/local/bin/boardctl"
MOSKPROBE = "/usr/local/bin/moskprobe"
PROBE = "/usr/local/bin/iflprobe"
BOARD = "wait /sbin/board gpio3 keypad tps65010"
W, H = 176, 220

_spec = importlib.util.spec_from_file_location("art2c", ART / "art2c.py")
art2c = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(art2c)

ROWS = [0x9E71, 0x75EC, 0x5D48, 0x4D26, 0x4D26, 0x4D26, 0x4D26, 0x4D26, 0x4CE6, 0x3C45, 0x3364]
TIP = [[0x9650, 0x75CB, 0x4D26, 0x4D06, 0x4D06, 0x4D06, 0x4D06, 0x4D06, 0x4CC6, 0x3C25, 0x3364],
       [0x7DED, 0x5547, 0x44C6, 0x4486, 0x4486, 0x4486, 0x4486, 0x4486, 0x4465, 0x3BE5, 0x3344],
       [0x5547, 0x4486, 0x3C05, 0x3BE5, 0x3BE5, 0x3BE5, 0x3BE5, 0x3BE5, 0x3BC5, 0x3384, 0x3364]]


def expand(v):
    """An RGB565 pixel as the panel's PNG shows it."""
    r, g, b = v >> 11, (v >> 5) & 63, v & 31
    return (r << 3 | r >> 2, g << 2 | g >> 4, b << 3 | b >> 2)


def blend(c, p):
    a, r, g, b = c >> 24, (c >> 16) & 255, (c >> 8) & 255, c & 255
    R, G, B = (p & 0xF800) >> 8, (p & 0x07E0) >> 3, (p & 0x1F) << 3
    nr, ng, nb = ((r * a + R * (255 - a)) // 255, (g * a + G * (255 - a)) // 255,
                  (b * a + B * (255 - a)) // 255)
    return ((nr & 0xF8) << 8) | ((ng & 0xFC) << 3) | (nb >> 3)


def compose(under, charger, pct):
    """The screen over `under` (W*H RGB565 values) after drawing 0 and pct."""
    fb = list(under)
    for name, x0, y0 in [("icon.art", 6, 201), ("barframe.art", 26, 203)] + \
            ([("charger.art", 10, 10)] if charger else []):
        w, h, px = art2c.parse_art(str(ART / name))
        for y in range(h):
            for x in range(w):
                fb[(y0 + y) * W + x0 + x] = blend(px[y * w + x], fb[(y0 + y) * W + x0 + x])
    end = 27 + pct * 140 // 100
    if pct > 0:
        for x in range(27, end):
            for r in range(11):
                fb[(204 + r) * W + x] = ROWS[r]
        for t in range(3):
            for r in range(11):
                fb[(204 + r) * W + end + t] = TIP[t][r]
    glyphs = dict(art2c.parse_font(str(ART / "font7x13.font")))
    for i, ch in enumerate("%3d%%" % pct):
        for r, bits in enumerate(glyphs[ch]):
            for c in range(7):
                if bits & (0x8000 >> c):
                    fb[(203 + r) * W + 85 + i * 7 + c] = 0xFFFF
    return [expand(v) for v in fb]


def shot(sb, name):
    assert sb.run([BOARDCTL, "fb-png", "/flash1/" + name], check=True).stdout == "ok\n"
    with Image.open(sb.state / "flash1" / name) as im:
        assert im.size == (W, H)
        return list(im.convert("RGB").getdata())


def logo565():
    with Image.open(LOGO) as im:
        return [(r >> 3) << 11 | (g >> 2) << 5 | (b >> 3) for r, g, b in im.convert("RGB").getdata()]


def diff(got, want):
    bad = [(i % W, i // W, g, w) for i, (g, w) in enumerate(zip(got, want)) if g != w]
    return "%d pixels differ, first %s" % (len(bad), bad[:5])


def test_the_screen_over_the_logo_and_over_the_background_picture_then_dark(make_sandbox):
    sb = make_sandbox([BOARD + " omapfb"])
    r = sb.run([PROBE, "screen", "0", "0", "37"], timeout=60)
    assert r.stdout == "start 1\n", r.stdout + r.stderr
    got = shot(sb, "logo37.png")
    want = compose(logo565(), False, 37)
    assert got == want, diff(got, want)

    # Raw frame memory, little-endian RGB565 rows.
    bg = [((x * 31 // W) << 11) | ((y * 63 // H) << 5) | ((x + y) & 31) for y in range(H) for x in range(W)]
    (sb.state / "flash0" / "bg.dat").write_bytes(b"".join(v.to_bytes(2, "little") for v in bg))
    sb.run(["cp", "/flash0/bg.dat", "/etc/bgimg.dat"], check=True)
    r = sb.run([PROBE, "screen", "1", "0", "64"], timeout=60)
    assert r.stdout == "start 1\n", r.stdout + r.stderr
    got = shot(sb, "bg64.png")
    want = compose(bg, True, 64)
    assert got == want, diff(got, want)

    r = sb.run([PROBE, "screen", "0", "100", "off"], timeout=60)
    assert r.stdout == "start 1\n", r.stdout + r.stderr
    assert set(shot(sb, "off.png")) == {(0, 0, 0)}


def test_an_install_shown_on_the_screen_ends_dark_and_without_omapfb_logs_only(make_sandbox, tmp_path):
    for extra, dark in ((" omapfb", True), ("", False)):
        sb = make_sandbox([BOARD + extra], name="fb" if dark else "nofb")
        wait_until(lambda: "TPS_NO_CHGER detected" in sb.run([BOARDCTL, "log"], check=True).stdout, 10,
                   "the power chip's first round")
        sb.run([MOSKPROBE, "battery-set", "3"], check=True)
        dl = sb.state / "flash0" / "dl"
        dl.mkdir()
        entries = [{"type": 8, "name": "/usr/share/loadtest/a.txt", "text": "a\n"},
                   {"type": 8, "name": "/usr/share/loadtest/b.txt", "text": "b\n"}]
        subprocess.run([sys.executable, str(LOADBUILD),
                        json.dumps({"out": str(dl / "core.sbn"), "load_id": "CORE-1", "entries": entries})],
                       check=True)
        r = sb.run([PROBE, "shown-install", "LOADT-1.0.LOADS", "/flash0/dl", "core.sbn"], timeout=120)
        out = r.stdout + r.stderr
        assert r.returncode == 0 and "result 0\n" in out, out
        assert "Starting Update ......" in out and "100% complete" in out, out
        if dark:
            assert "open /dev/fb/0 fail" not in out, out
            assert set(shot(sb, "done.png")) == {(0, 0, 0)}
        else:
            assert "open /dev/fb/0 fail" in out, out


ARCHIVES = 12


def many_archives(folder):
    """LT-3 in folder/LT-3, signed: twelve archives of one file each, so the download's
    percentage rises in twelve steps (each archive's end reports the rest of it)."""
    from test_imageflip_update import loadbuild, sign
    d = folder / "LT-3"
    d.mkdir(mode=0o755, parents=True)
    listed = []
    for i in range(1, ARCHIVES + 1):
        name = f"part{i:02d}.sbn"
        loadbuild(json.dumps({"out": str(d / name), "load_id": f"PART-{i}", "sign": sign(name),
                              "entries": [{"type": 8, "name": f"/usr/share/loadtest/part{i:02d}",
                                           "image": {"length": 20000, "seed": i}}]}))
        listed.append([name, (d / name).stat().st_size, f"PART-{i}"])
    loadbuild(json.dumps({"out": str(d / "LT-3.LOADS"), "sign": sign("LT-3.LOADS"),
                          "description": {"directives": [["SW_CAP", "VSFIX"]],
                                          "archives": listed}}))
    for p in [d, *d.iterdir()]:
        os.chmod(p, 0o755 if p.is_dir() else 0o644)


def test_the_download_prompts_rise_in_the_guis_log(make_sandbox, make_net, tmp_path):
    """A download from the server, the GUI wanted and "--dnonly" so no restart follows:
    phrase 7999 with its percentage reaches the GUI stand-in's queue, and its log shows the
    prompts rising to 100, one step at least for each archive. With "--nogui" none is
    posted."""
    from test_imageflip_update import handset, imageflip
    site = handset(make_sandbox, make_net, tmp_path, after=["wait /sbin/gui -r"])
    sb = site.sb
    many_archives(site.root())
    site.in_tftpd(site.root())

    def prompts():
        log = sb.run(["cat", "/var/tmp/gui.log"]).stdout
        return re.findall(r"XMLMSG kind=78 text=area=5&flags=524288&priority=0&wait=255&style=0"
                          r"&phrase=7999&value=(\d+)\n", log)

    rc, out = imageflip(sb, "-t", site.server, "-l", "lt-3", "--dnonly")
    assert rc == 0, out
    assert "TFTP 100 %" in out, out
    # The GUI reads its queue on its own: the last prompt may be logged after the run ends.
    seen = wait_until(lambda: (p := [int(v) for v in prompts()])[-1:] == [100] and p, 30,
                      "the GUI to log the 100 % prompt")
    assert seen == sorted(seen), seen
    assert len(set(seen)) >= ARCHIVES and seen[0] < 50, seen

    before = len(prompts())
    sb.run("rm -rf /var/fwdnld/*", check=True)   # kept by "--dnonly": fetched again
    rc, out = imageflip(sb, "-t", site.server, "-l", "lt-3", "--dnonly", "--nogui")
    assert rc == 0, out
    assert "TFTP 100 %" in out, out
    assert len(prompts()) == before
