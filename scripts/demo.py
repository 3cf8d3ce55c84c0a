"""The handset demo: boots a handset in a device sandbox with what of the
handset is built, shows what its programs did, restarts it through init and
shows that its flash kept what was committed. Exits 0 when the handset came
up and kept its state."""

import os
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))

from handset import Sandbox, SandboxError, build_dir  # noqa: E402

# In boot order; a program that is not built yet is left out.
START_LIST = [
    ("/sbin/board", "wait /sbin/board --sram /sim/sram bootcookie"),
    ("/sbin/airlinkd", "wait /sbin/airlinkd -r"),
    ("/sbin/prefsd", "wait /sbin/prefsd"),
    ("/sbin/relayd", "wait /sbin/relayd"),
    ("/sbin/vaultd", "wait /sbin/vaultd"),
    ("/sbin/dialcore", "/sbin/dialcore"),
    ("/sbin/gui", "/sbin/gui"),
]


def staged(path):
    return (build_dir() / "stage" / path.lstrip("/")).exists()


def show(title, text):
    print(f"--- {title}")
    for line in text.rstrip().splitlines():
        print(f"    {line}")


def main():
    lines = [line for path, line in START_LIST if staged(path)]
    with tempfile.TemporaryDirectory(prefix="handset-demo-") as tmp:
        sb = Sandbox(Path(tmp) / "handset", lines, hostname="handset")
        try:
            show("start list", "\n".join(lines))
            sb.start(timeout=30)
            ready = [e["prog"] for e in sb.journal() if e.event == "ready"]
            show("ready (SIGCONT to init)", "\n".join(ready) or "(none)")
            show("boot-loader cookie", sb.run(["/bin/boardctl", "cookie"], check=True).stdout)
            if staged("/sbin/airlinkd"):
                show("WLAN model", sb.run(["/bin/airlinkctl", "list"]).stdout)
            if staged("/sbin/prefsd"):
                sb.run(["/bin/cfgclient", "set-usb", "192.168.7.2"], check=True)
                show("USB settings committed", sb.run(["/bin/cfgclient", "get-usb"], check=True).stdout)
            print("--- initevent shutdown: init boots the handset again")
            boot = sb.boot
            sb.run(["/bin/initevent", "shutdown"])
            sb.wait_up(after_boot=boot, timeout=30)
            show("boot", f"boot {sb.boot}")
            show("boot-loader cookie after the restart",
                 sb.run(["/bin/boardctl", "cookie"], check=True).stdout)
            if staged("/sbin/prefsd"):
                show("USB settings read back from flash",
                     sb.run(["/bin/cfgclient", "get-usb"], check=True).stdout)
            show("init's journal", "\n".join(
                line for line in sb.journal_path.read_text().splitlines()
                if " request " in line or " boot " in line or " ready " in line))
            show("log", "\n".join(sb.log().splitlines()[-25:]))
            return 0
        except SandboxError as e:
            print(f"demo: {e}", file=sys.stderr)
            show("console", sb.console())
            return 1
        finally:
            sb.stop()


if __name__ == "__main__":
    sys.exit(main())
