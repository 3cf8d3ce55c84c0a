"""An update of /sbin/imageflip cut off part way: killed after each step of the
install, or by a power cut after N flash operations, and then restarted. The
next run names the interrupted load where a journal was left, installs the
load again, and the handset ends on it with the builder's files, history and
both partitions."""

import json
import os
import subprocess

from handset import wait_until
from test_imageflip_update import BOARDCTL, MOSKPROBE, handset, imageflip, loadbuild, sign


def image_spec(n, which):
    return {"length": 300000 if which == "velk" else 200000, "seed": n * 10 + (1 if which == "velk" else 2)}


def build_load(root, tmp_path, n):
    """LT-n: a file, a link and both images, signed; returns the two images."""
    name = f"LT-{n}"
    d = root / name
    d.mkdir(mode=0o755)
    os.chmod(d, 0o755)
    core = d / "core.sbn"
    entries = [
        {"type": 8, "name": "/usr/share/loadtest/hello.txt", "text": f"hello {n}\n"},
        {"type": 9, "name": "/bin/loadlink", "target": "/usr/share/loadtest/hello.txt"},
        {"type": 6, "name": "/velk", "image": image_spec(n, "velk")},
        {"type": 5, "name": "/velkr", "image": image_spec(n, "velkr")},
    ]
    loadbuild(json.dumps({"out": str(core), "load_id": f"CORE-{n}", "entries": entries,
                          "sign": sign("core.sbn")}))
    loadbuild(json.dumps({"out": str(d / f"{name}.LOADS"), "sign": sign(f"{name}.LOADS"),
                          "description": {"directives": [["SW_CAP", "VSFIX"]],
                                          "archives": [["core.sbn", core.stat().st_size,
                                                        f"CORE-{n}"]]}}))
    for p in d.iterdir():
        os.chmod(p, 0o644)
    images = []
    for which in ("velk", "velkr"):
        out = tmp_path / f"{name}-{which}.img"
        loadbuild("image", json.dumps(dict(image_spec(n, which), out=str(out))))
        images.append(out.read_bytes())
    return images


def ready(site):
    """A new boot's board knows no battery level yet (the install waits for one), and the
    fetch needs the lease."""
    sb = site.sb
    wait_until(lambda: "TPS_NO_CHGER detected" in sb.run([BOARDCTL, "log"]).stdout, 30,
               "the power chip's first round")
    sb.run([MOSKPROBE, "battery-set", "3"], check=True)
    wait_until(site._leased, 30, "the handset's lease")


def assert_on_load(sb, n, images):
    r = sb.run("cat /bin/loadlink; head -1 /etc/loads.hist", check=True)
    assert r.stdout == f"hello {n}\n[LT-{n}.LOADS]\n"
    for part, img in zip((5, 4), images):
        data = (sb.state / "mtd" / str(part)).read_bytes()
        assert data[:len(img)] == img, part
    assert sb.run(["test", "-e", "/etc/loads.jrnl"]).returncode != 0


def resume(site, n, images):
    """After the restart: a run of the same target ends on it."""
    sb, server = site.sb, site.server
    ready(site)
    left = sb.run(["test", "-e", "/etc/loads.jrnl"]).returncode == 0
    before = sb.boot
    rc, out = imageflip(sb, "-t", server, "-l", f"LT-{n}", "--nogui")
    assert rc == 0, out
    assert ("Previous update to LT-%d.LOADS was interrupted.\n" % n in out) == left, out
    sb.wait_journal("boot", boot=str(before + 1), timeout=60)
    sb.wait_up(after_boot=before, timeout=60)
    assert_on_load(sb, n, images)
    return left


# The line after which the run is killed: the request for the upgrade, then the journal's head, an entry of the archive, the
# main image's copy, its end (the seal comes next), the recovery image's copy.
KILL_AFTER = ["Sending INIT_UPGRADING", "Installing core.sbn", "Updating /usr/share/loadtest/hello.txt",
              "Updating /velk\n",
              "progress event 6 type 6 value 100\n", "Updating VELKR"]


def test_an_update_killed_after_each_step_resumes_after_a_restart(make_sandbox, make_net,
                                                                  tmp_path):
    """Killed after each step (two loads in turn, so each run changes everything), the
    handset restarts, the next run reports the interrupted load where a journal was left
    and installs it again: its files, history and both partitions are the builder's."""
    site = handset(make_sandbox, make_net, tmp_path)
    sb = site.sb
    root = site.root()
    loads = {n: build_load(root, tmp_path, n) for n in (2, 3)}
    site.in_tftpd(root)
    left = []
    for i, line in enumerate(KILL_AFTER):
        n = 2 + i % 2
        ready(site)
        before = sb.boot
        p = sb.spawn(["/sbin/imageflip", "-t", site.server, "-l", f"LT-{n}", "--nogui"],
                     stderr=subprocess.STDOUT)
        pid = p.inner_pid()
        seen = ""
        while line not in seen:
            text = p.stdout.readline()
            assert text, f"ended before {line!r}: {seen}"
            seen += text
        if sb.run(["kill", "-9", str(pid)]).returncode != 0:
            # It ended before the kill came: it restarts the handset itself.
            p.wait(timeout=10)
            sb.wait_up(after_boot=before, timeout=60)
            assert_on_load(sb, n, loads[n])
            continue
        p.wait(timeout=10)
        sb.restart(timeout=60)
        left.append(resume(site, n, loads[n]))
    # The kills came before the seal at least once.
    assert any(left), left
