"""A power cut after N flash operations of an update, swept over the copies
of both partitions: after each cut the handset boots again with a bootable
image in partition 5 or 4, the next run names the interrupted load where a
journal was left, and the handset ends on the new load with the builder's
files, history and both partitions. A cut in the copy of partition 5 boots
the recovery image, which reinstalls the current load without writing
partition 4."""

from test_imageflip_interrupted import (assert_on_load, build_load, ready, recovering_handset, resume,
                                        settled, whole_image)
from test_imageflip_update import BOARDCTL, imageflip

# The main image (300000 bytes) takes 5 erases and 37 writes of 8 KiB, the
# recovery image (200000 bytes) 4 and 25: the first erase, the first write,
# one in the middle and the last of each copy.
CUTS = [1, 6, 20, 42, 43, 48, 60, 71]
# Those inside the copy of partition 5 once its first erase happened.
IN_P5 = {6, 20, 42}


def test_a_power_cut_at_any_flash_operation_leaves_a_bootable_handset_that_resumes(
        make_sandbox, make_net, tmp_path):
    """Both partitions hold a load first; each cut is followed by a boot with a whole
    image in partition 5 or 4, and the next run installs the load again."""
    site = recovering_handset(make_sandbox, make_net, tmp_path)
    sb = site.sb
    root = site.root()
    loads = {n: build_load(root, tmp_path, n) for n in (2, 3)}
    site.in_tftpd(root)
    rc, out = imageflip(sb, "-t", site.server, "-l", "LT-3", "--nogui")
    assert rc == 0, out
    sb.wait_up(after_boot=1, timeout=60)
    assert_on_load(sb, 3, loads[3])
    assert whole_image(loads[3][0]) and whole_image(loads[3][1])
    left = []
    for i, cut in enumerate(CUTS):
        n = 2 + i % 2
        ready(site)
        assert sb.run([BOARDCTL, "power", "cut", "after-flash", str(cut)], check=True).stdout == "ok\n"
        before = sb.boot
        p4 = (sb.state / "mtd" / "4").read_bytes()
        sb.run(["/sbin/imageflip", "-t", site.server, "-l", f"LT-{n}", "--nogui"], timeout=180)
        boot = sb.wait_journal("boot-loader", boot=str(before + 1), timeout=60)
        assert boot["result"] in ("main", "recovery"), boot
        assert (boot["result"] == "recovery") == (cut in IN_P5), (cut, boot)
        settled(sb, before, boot["p5"] == "whole", p4)
        parts = [(sb.state / "mtd" / str(p)).read_bytes() for p in (5, 4)]
        assert any(whole_image(p) for p in parts), (cut, [p[:4] for p in parts])
        left.append(resume(site, n, loads[n]))
    assert any(left), left
