"""The display in a device sandbox: the board loads the line drivers, the power
chip's driver and omapfb; what the panel shows comes out of the board as a PNG
file, decoded here with PIL."""

from pathlib import Path

from PIL import Image

BOARD = "wait /sbin/board gpio3 keypad tps65010 omapfb"
BOARDCTL = "/usr/local/bin/boardctl"
FBPROBE = "/usr/local/bin/fbprobe"
LOGO = Path(__file__).resolve().parents[2] / "kernel" / "omapfb" / "logo.png"

# fbprobe's bars, left to right, as the panel's RGB565 expands to 8 bits.
BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
        (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]


def shot(sb, name):
    """What the panel shows now, as an RGB image."""
    assert sb.run([BOARDCTL, "fb-png", "/flash1/" + name], check=True).stdout == "ok\n"
    with Image.open(sb.state / "flash1" / name) as im:
        assert im.size == (176, 220) and im.mode == "RGB"
        return im.copy()


def shows_bars(im):
    return all(im.getpixel((x, y)) == BARS[x * 8 // 176] for y in (0, 110, 219) for x in range(0, 176, 5))


def test_the_panel_shows_the_logo_then_what_a_program_draws_and_black_while_off(make_sandbox):
    sb = make_sandbox([BOARD])
    with Image.open(LOGO) as logo:
        assert list(shot(sb, "boot.png").getdata()) == list(logo.convert("RGB").getdata())
    assert sb.run([FBPROBE, "draw"], check=True).stdout == "drawn\n"
    assert shows_bars(shot(sb, "drawn.png"))
    assert sb.run([FBPROBE, "ioctl", "0x730"], check=True).stdout == "rc 0\n"
    off = shot(sb, "off.png")
    assert off.getextrema() == ((0, 0), (0, 0), (0, 0))
    assert sb.run([FBPROBE, "ioctl", "0x731"], check=True).stdout == "rc 0\n"
    assert shows_bars(shot(sb, "on.png"))
    state = dict(l.split(" ", 1) for l in sb.run([BOARDCTL, "lcd", "state"], check=True).stdout.splitlines())
    assert state["bad-frames"] == "0" and state["setup"] == "yes"


def test_only_the_one_screen_description_is_taken(make_sandbox):
    sb = make_sandbox([BOARD])
    assert sb.run([FBPROBE, "var"], check=True).stdout == "176 220 16\n"
    r = sb.run([FBPROBE, "var", "320", "240", "16"])
    assert (r.returncode, r.stdout) == (1, "error EINVAL\n")
    assert sb.run([FBPROBE, "var"], check=True).stdout == "176 220 16\n"
    assert sb.run([FBPROBE, "ioctl", "0x1234"]).stdout == "rc -22\n"
    level = sb.run([FBPROBE, "ioctl", "0x720", "200"], check=True)
    assert level.stdout == "rc 0\n"
    for args in (["fb-png"], ["fb-png", "relative.png"], ["lcd", "what"]):
        assert sb.run([BOARDCTL] + args).stdout.startswith("error:"), args


def test_a_fitted_module_is_the_boards_choice(make_sandbox):
    sb = make_sandbox(["wait /sbin/board --lcm-type 4 gpio3 keypad tps65010 omapfb"])
    assert "pendrel_lcm_type 4" in sb.run([BOARDCTL, "kernel"], check=True).stdout
    assert sb.run([FBPROBE, "ioctl", "0x730"], check=True).stdout == "rc 0\n"
    assert sb.run([FBPROBE, "ioctl", "0x731"], check=True).stdout == "rc 0\n"
    assert "Using Wistron Power Up Sequences" in sb.run([BOARDCTL, "log"], check=True).stdout
    with Image.open(LOGO) as logo:
        assert list(shot(sb, "wistron.png").getdata()) == list(logo.convert("RGB").getdata())
