"""seald and sealcheck in a device sandbox with the board: init starts seald
and waits for its queue; sealcheck verifies files of each development key
(private halves in tests/fixtures/sealkeys), refuses a tampered one, and
reports header lengths and content digests. Files are made by the signed-file
builder over openssl."""

import base64
import hashlib
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "sgnfile"))

import sgnfile  # noqa: E402

KEYS = os.path.join(ROOT, "tests", "fixtures", "sealkeys")
SIGNERS = os.path.join(ROOT, "update", "seald", "signers")
START = ["wait /sbin/board", "wait /sbin/seald"]
SEALCHECK = "/bin/sealcheck"
USAGE = ("\n\r"
         "usage: sealcheck -F file [-AUTH [-c]] [-CHECK] [-HASH]\n\r"
         "                  [-N count]\n\r"
         "    \n\r"
         "       -F      : signed file name\n\r"
         "       -AUTH   : authenticate file\n\r"
         "       -c      : use common key to authenticate\n\r"
         "       -CHECK  : check header\n\r"
         "       -HASH   : get hash\n\r"
         "       -N      : number of test repetitions\n\r"
         "\n\r")


def signed(tmp_path, key, name, **more):
    spec = {"out": str(tmp_path / f"{key}-{name}"), "key": os.path.join(KEYS, f"{key}.pem"),
            "seal": os.path.join(SIGNERS, f"{key}.signer"), "filename": name,
            "content": (b"\x7fELF" + bytes(range(256)) * 8).hex()}
    spec.update(more)
    return sgnfile.build(spec)


def put(sb, path, data):
    sb.run(f"base64 -d > {path}", input=base64.b64encode(data).decode(), check=True)


def sealcheck(sb, *args):
    """sealcheck's status and its output byte for byte (its lines end in "\\n\\r")."""
    r = sb.run(["/bin/sh", "-c", f'{SEALCHECK} "$@" > /tmp/sealcheck.out; rc=$?; '
                'base64 -w0 /tmp/sealcheck.out; exit $rc', "sealcheck", *args])
    r.stdout = base64.b64decode(r.stdout).decode()
    return r


def totals(out):
    m = re.search(r"total-tries <(\d+)> auth-err <(\d+)>", out)
    assert m, out
    return int(m[1]), int(m[2])


def test_sealcheck_verifies_a_file_of_each_key_and_refuses_a_tampered_one(make_sandbox,
                                                                           tmp_path):
    """Each development key's file verifies through init's seald (the common
    one with -c); a changed content byte fails with 128 (the current key's
    digest, then the previous key's name), with seald's syslog lines."""
    sb = make_sandbox(START)
    # seald tells init once its queue exists.
    assert sb.find("ready", prog="/sbin/seald"), sb.journal()
    for key, opts in (("platform-current", []), ("platform-previous", []),
                      ("common-current", ["-c"])):
        put(sb, f"/var/tmp/{key}.img", signed(tmp_path, key, f"{key}.img"))
        r = sealcheck(sb, "-F", f"/var/tmp/{key}.img", "-AUTH", *opts)
        assert r.returncode == 0, r.stdout
        assert f"sealcheck:  file authenticated </var/tmp/{key}.img>, hdrLen <" in r.stdout
        assert totals(r.stdout) == (1, 0)
    put(sb, "/var/tmp/load.img",
        signed(tmp_path, "platform-current", "load.img",
               flip=[{"where": "content", "offset": 100}]))
    r = sealcheck(sb, "-F", "/var/tmp/load.img", "-AUTH")
    assert r.returncode == 1
    assert "sealcheck:  file auth *** FAILED *** </var/tmp/load.img>, code <128>" in r.stdout
    assert "seald_verify: ERROR: code 128: signer bad (name/serial/key etc.) or not found" \
        in r.stdout
    sb.wait_log(r"SEALD: \*\*\* verify FAILED \*\*\* /var/tmp/load\.img")
    log = sb.log()
    for line in ("SEALD: verify with current(new) key RELEASE Mosk key",
                 "SEALD: verififed with current(new) RELEASE Mosk key",
                 "SEALD: verifed with *previous* RELEASE Mosk (builtin) key",
                 "SEALD: verify SUCCESS ! /var/tmp/common-current.img",
                 "SEALD: *** verify with previous RELEASE Mosk (builtin) key failed ***"):
        assert line in log, log
    # Only root may post to seald's queue.
    m = re.search(r"init_seald_srvr: myId<1> msqkey<0x[0-9a-f]{8}> msqid<(\d+)>", sb.console())
    assert m, sb.console()
    rows = [ln.split() for ln in sb.run(["cat", "/proc/sysvipc/msg"], check=True).stdout
            .splitlines()[1:]]
    assert [row[2] for row in rows if row[1] == m[1]] == ["600"], rows


def test_sealcheck_options_rounds_digests_and_status(make_sandbox, tmp_path):
    """The usage text byte for byte; -HASH fails MD5 with 129 once per round
    and gives openssl's SHA-1 of the content; -N 0 is one round; -c alone
    changes nothing; the status is the last operation's."""
    sb = make_sandbox(START)
    data = signed(tmp_path, "platform-current", "load.img")
    put(sb, "/var/tmp/load.img", data)
    r = sealcheck(sb)
    assert (r.returncode, r.stdout) == (1, USAGE)
    r = sealcheck(sb, "-F", "/var/tmp/load.img", "-X")
    assert (r.returncode, r.stdout) == (1, USAGE)
    r = sealcheck(sb, "-F", "/var/tmp/load.img")
    assert (r.returncode, r.stdout) == (0, "sealcheck:  *** no operation specified ***\n\r" + USAGE)
    r = sealcheck(sb, "-CHECK")
    assert (r.returncode, r.stdout) == (0, "sealcheck:  *** no file specified ***\n\r" + USAGE)

    r = sealcheck(sb, "-F", "/var/tmp/load.img", "-HASH", "-N", "2")
    assert r.returncode == 0, r.stdout   # SHA-1 came last and succeeded
    assert totals(r.stdout) == (2, 2)
    assert r.stdout.count("sealcheck:  get MD5 hash *** FAILED *** </var/tmp/load.img>, "
                          "code <129>") == 2
    hdr_len = int.from_bytes(data[8:10], "big")
    content = tmp_path / "content"
    content.write_bytes(data[hdr_len:])
    want = subprocess.run(["openssl", "dgst", "-sha1", "-r", str(content)], check=True,
                          capture_output=True, text=True).stdout.split()[0]
    dump = r.stdout.split("--- <SHA1 hash> (20 bytes) ---\n\r", 1)[1]
    lines = dump.split("\n\r")[:2]
    # 16 bytes a line as " %02x", a short line padded to the same column,
    # then the bytes as characters.
    for line, n in zip(lines, (16, 4)):
        assert line[48:55] == "      [" and line.endswith("]"), lines
        assert len(line[55:-1]) == n
    got = "".join(line[:48].replace(" ", "") for line in lines)
    assert got == want
    assert hashlib.sha1(data[hdr_len:]).hexdigest() == want

    r = sealcheck(sb, "-F", "/var/tmp/load.img", "-CHECK", "-N", "0")
    assert r.returncode == 0
    assert totals(r.stdout) == (1, 0)
    assert f"sealcheck:  signed hdr checked </var/tmp/load.img>, hdrLen <{hdr_len}>" in r.stdout
    r = sealcheck(sb, "-F", "/var/tmp/load.img", "-CHECK", "-c")
    assert r.returncode == 0 and "auth" not in r.stdout.replace("auth-err", "")

    # -AUTH fails (a platform file with the common key), -CHECK then succeeds.
    r = sealcheck(sb, "-F", "/var/tmp/load.img", "-AUTH", "-c", "-CHECK")
    assert r.returncode == 0, r.stdout
    assert totals(r.stdout) == (1, 1)
    r = sealcheck(sb, "-F", "/var/tmp/missing.img", "-CHECK")
    assert r.returncode == 1
    assert "code <123>" in r.stdout
