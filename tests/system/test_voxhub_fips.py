"""The media server's FIPS code in a sandbox: its start runs the power-up tests without a
failure reported, and audio event 115 runs an uploaded test file whose results equal the
same computation done here with hashlib, hmac and Debian's python3-cryptography, the
test word back to 2 (set to 5 first, as the web server does)."""

import hashlib
import hmac

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from handset import wait_until
from test_vaultd_fips import sha_mc
from test_voxhub import RELAYDPROBE, AUDIO_SLOT, voxhub_pid, voxhub_sandbox

UP = "/htdocs/log/"
SECREQPROBE = "/usr/local/bin/secreqprobe"
KEY = "2b7e151628aed2a6abf7158809cf4f3c"
PT = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
MSG = "9a7dfdf1ecead06ed646aa55fe757146" * 3


def ecb(key, data, encrypt):
    c = Cipher(algorithms.AES(bytes.fromhex(key)), modes.ECB())
    e = c.encryptor() if encrypt else c.decryptor()
    return e.update(bytes.fromhex(data)).hex()


def aes_mc(key, block, encrypt):
    names = ("PLAINTEXT", "CIPHERTEXT") if encrypt else ("CIPHERTEXT", "PLAINTEXT")
    k, b, out = bytes.fromhex(key), bytes.fromhex(block), []
    for _ in range(100):
        c = Cipher(algorithms.AES(k), modes.ECB())
        e = c.encryptor() if encrypt else c.decryptor()
        out.append(f"KEY={k.hex()}\n{names[0]}={b.hex()}\n")
        for _ in range(1000):
            b = e.update(b)
        out.append(f"{names[1]}={b.hex()}\n\n")
        k = bytes(x ^ y for x, y in zip(k, b))
    return "".join(out)


CASES = {
    # Two blocks of plaintext: two result blocks on one line.
    "aes-single": (f"library=srtp\ntest=aes-ecb\ntest_type=single\nkey={KEY}\nplaintext={PT}",
                   f"KEY={KEY}\nPLAINTEXT={PT}\nCIPHERTEXT={ecb(KEY, PT, True)}\n"),
    # Both given: encrypts; "SRTP" in capitals.
    "aes-both": (f"library=SRTP\ntest=aes-ecb\ntest_type=single\nkey={KEY}\nplaintext={PT}\n"
                 f"ciphertext={PT[:32]}",
                 f"KEY={KEY}\nPLAINTEXT={PT}\nCIPHERTEXT={ecb(KEY, PT, True)}\n"),
    "aes-decrypt": (f"library=srtp\ntest=aes-ecb\ntest_type=single\nkey={KEY}\nciphertext={PT}",
                    f"KEY={KEY}\nCIPHERTEXT={PT}\nPLAINTEXT={ecb(KEY, PT, False)}\n"),
    "aes-monte-encrypt": (f"library=srtp\ntest=aes-ecb\ntest_type=monte-carlo\nkey={KEY}\n"
                          f"plaintext={PT[:32]}", aes_mc(KEY, PT[:32], True)),
    "aes-monte-decrypt": (f"library=srtp\ntest=aes-ecb\ntest_type=Monte-Carlo\nkey={KEY}\n"
                          f"ciphertext={PT[:32]}", aes_mc(KEY, PT[:32], False)),
    "sha1-single": (f"library=srtp\ntest=sha1\ntest_type=single\nmessage={MSG}",
                    f"MD={hashlib.sha1(bytes.fromhex(MSG)).hexdigest()}\n"),
    "sha1-monte": (f"library=srtp\ntest=SHA1\ntest_type=monte-carlo\nkey={MSG[:40]}",
                   sha_mc(MSG[:40])),
    "hmac": (f"library=srtp\ntest=hmac\nkey={KEY}\nmessage={MSG}",
             f"Mac={hmac.new(bytes.fromhex(KEY), bytes.fromhex(MSG), 'sha1').hexdigest()}\n"),
}


def test_event_115_runs_each_test_as_python_computes_it(make_sandbox):
    """The start reports no FIPS failure; each test file posted as event 115 writes the
    results Python computes and sets the test word back to 2."""
    sb = voxhub_sandbox(make_sandbox)
    pid = voxhub_pid(sb)
    sb.wait_journal("signal", sig="SIGCONT", **{"from": str(pid)})
    sb.run([RELAYDPROBE, "trace", AUDIO_SLOT, "7"], check=True)
    assert "Error in FIPS algorithm testing" not in sb.log()
    assert "fipsModeStatus=1" not in sb.run([SECREQPROBE, "fipsstatus"], check=True).stdout
    for name, (text, want) in CASES.items():
        path = UP + name
        sb.run(f"mkdir -p {UP} && cat > {path}", input=text + "\n", check=True)
        sb.run([SECREQPROBE, "fipsstatus", "5"], check=True)
        sb.run(["/usr/local/bin/voxprobe", "text", "115", "", path], check=True)
        wait_until(lambda: "fipsTestStatus=2" in sb.run([SECREQPROBE, "fipsstatus"]).stdout,
                   30, f"the end of {name}")
        got = sb.run(["cat", path + "_results"], check=True).stdout
        assert got == want, name


def test_event_115_refuses_other_libraries_and_files_outside_the_uploads(make_sandbox):
    """A file for another library, or one outside the uploads, writes no results and still
    sets the test word back to 2."""
    sb = voxhub_sandbox(make_sandbox)
    sb.wait_journal("signal", sig="SIGCONT", **{"from": str(voxhub_pid(sb))})
    for path, text in [(UP + "rsa", "library=rsa\ntest=sha1\ntest_type=single\nmessage=00"),
                       ("/var/tmp/outside", "library=srtp\ntest=sha1\ntest_type=single\nmessage=00")]:
        sb.run(f"mkdir -p {UP} && cat > {path}", input=text + "\n", check=True)
        sb.run([SECREQPROBE, "fipsstatus", "5"], check=True)
        sb.run(["/usr/local/bin/voxprobe", "text", "115", "", path], check=True)
        wait_until(lambda: "fipsTestStatus=2" in sb.run([SECREQPROBE, "fipsstatus"]).stdout,
                   30, "the end of the run")
        assert sb.run(["test", "-e", path + "_results"]).returncode != 0, path
