"""vaultd's FIPS code in a device sandbox: the power-up self-tests and the FIPS
mode word, every algorithm test of an uploaded vector file against the same
computation done here with Python's hashlib and hmac, Debian's
python3-cryptography and the FIPS 186-2 generator written apart
(fixtures/fips186.py), the refusals, and midlet signatures made by openssl."""

import base64
import concurrent.futures
import hashlib
import hmac
import os
import re
import shutil
import subprocess
import sys

import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import fips186  # noqa: E402
from handset import build_dir, wait_until  # noqa: E402
from test_vaultd_certs import boot, start_vaultd  # noqa: E402

UP = "/htdocs/log/"
SELF_TESTS = ["FIPS RSA SHA1 Self-Tests Passed", "FIPS RSA HMAC-SHA1 Self-Tests Passed",
              "FIPS RSA AES Self-Tests Passed", "FIPS RSA 3DES Self-Tests Passed",
              "FIPS RSA Sign/Verify Self-Tests Passed", "FIPS RSA RNG Self-Tests Passed",
              "FIPS RSA Library Self-Tests Passed",
              "FIPS Security Information: RSA Self-Tests Passed"]


# ---- the same tests, computed here --------------------------------------------------
def _ecb(alg, key, encrypt):
    c = Cipher(alg(key), modes.ECB())
    return c.encryptor() if encrypt else c.decryptor()


def _xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def sha_mc(seed_text):
    out = [f"Seed={seed_text}\n\n"]
    seed = bytes.fromhex(seed_text)
    for j in range(100):
        md = [seed, seed, seed]
        for _ in range(1000):
            md = [md[1], md[2], hashlib.sha1(md[0] + md[1] + md[2]).digest()]
        seed = md[2]
        out.append(f"Count = {j}\nMD={seed.hex()}\n\n")
    return "".join(out)


def cbc_blocks(alg, key, iv, data, encrypt, size):
    """One CBC pass built from single-block operations."""
    e, out, chain = _ecb(alg, key, encrypt), b"", iv
    for i in range(0, len(data), size):
        blk = data[i:i + size]
        if encrypt:
            chain = e.update(_xor(blk, chain))
            out += chain
        else:
            out += _xor(e.update(blk), chain)
            chain = blk
    return out


def aes_mc(key, iv, data, encrypt):
    names = ("PLAINTEXT", "CIPHERTEXT") if encrypt else ("CIPHERTEXT", "PLAINTEXT")
    out, blk = [], data
    for _ in range(100):
        out.append(f"KEY={key.hex()}\nIV={iv.hex()}\n{names[0]}={blk.hex()}\n")
        e, chain, res, nxt = _ecb(algorithms.AES, key, encrypt), iv, [], blk
        for j in range(1000):
            if encrypt:
                o = e.update(_xor(nxt, chain))
                chain = o
            else:
                o = _xor(e.update(nxt), chain)
                chain = nxt
            res.append(o)
            nxt = iv if j == 0 else res[j - 1]
        out.append(f"{names[1]}={res[-1].hex()}\n\n")
        key, iv, blk = _xor(key, res[-1]), res[-1], res[-2]
    return "".join(out)


def tdes_mc(k1, k2, k3, iv, data, encrypt):
    names = ("PLAINTEXT", "CIPHERTEXT") if encrypt else ("CIPHERTEXT", "PLAINTEXT")
    option = 3 if k1 == k2 == k3 else 2 if k1 == k3 else 1
    out, blk = [], data
    for i in range(400):
        out.append(f"COUNT = {i}\nKEY1={k1.hex()}\nKEY2={k2.hex()}\nKEY3={k3.hex()}\n"
                   f"IV={iv.hex()}\n{names[0]}={blk.hex()}\n")
        e, chain, res, nxt = _ecb(algorithms.TripleDES, k1 + k2 + k3, encrypt), iv, [], blk
        for j in range(10000):
            if encrypt:
                o = e.update(_xor(nxt, chain))
                chain = o
                nxt = iv if j == 0 else res[j - 1]
            else:
                o = _xor(e.update(nxt), chain)
                chain = nxt
                nxt = o
            res.append(o)
        out.append(f"{names[1]}={res[-1].hex()}\n\n")
        k1 = _xor(k1, res[-1])
        k2 = k1 if option == 3 else _xor(k2, res[-2])
        k3 = _xor(k3, res[-3]) if option == 1 else k1
        if encrypt:
            iv, blk = res[-1], res[-2]
        else:
            iv, blk = chain, res[-1]
    return "".join(out)


def rng(xkey, xseed, count):
    x = fips186.outputs(bytes.fromhex(xkey), bytes.fromhex(xseed), count)[-1]
    return f"b=160\nXKey={xkey}\nXSeed={xseed}\nX={x.hex()}\n"


K1, K2, K3 = "0123456789abcdef", "f1e0d3c2b5a49786", "fedcba9876543210"
AES_KEY, AES_IV = "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f"
AES_PT = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
MSG = "9a7dfdf1ecead06ed646aa55fe757146" * 5
XKEY, XSEED = "bd029bbe7f51960bcf9edb2b61f06f0feb5a38b6", "00112233445566778899aabbccddeeff01020304"
b = bytes.fromhex

# name: (vector file's lines, the expected results as (function, arguments))
CASES = {
    "sha1-single": ("test=sha1\ntest_type=single\nmessage=" + MSG,
                    (lambda: f"MD={hashlib.sha1(b(MSG)).hexdigest()}\n", ())),
    "sha1-monte": ("TEST=SHA1\nTest_Type=monte-carlo\nseed=" + MSG[:40], (sha_mc, (MSG[:40],))),
    "hmac": ("test=hmac\nkey=" + K1 + K2 + "\nmsg=" + MSG,
             (lambda: f"Mac={hmac.new(b(K1 + K2), b(MSG), 'sha1').hexdigest()}\n", ())),
    "aes-encrypt": ("test=AES-CBC\ntest_type=single\nkey=" + AES_KEY + "\niv=" + AES_IV +
                    "\nplaintext=" + AES_PT,
                    (lambda: f"KEY={AES_KEY}\nIV={AES_IV}\nPLAINTEXT={AES_PT}\nCIPHERTEXT="
                     f"{cbc_blocks(algorithms.AES, b(AES_KEY), b(AES_IV), b(AES_PT), True, 16).hex()}\n",
                     ())),
    "aes-decrypt": ("test=aes-cbc\ntest_type=single\nkey=" + AES_KEY + "\niv=" + AES_IV +
                    "\nciphertext=" + AES_PT,
                    (lambda: f"KEY={AES_KEY}\nIV={AES_IV}\nCIPHERTEXT={AES_PT}\nPLAINTEXT="
                     f"{cbc_blocks(algorithms.AES, b(AES_KEY), b(AES_IV), b(AES_PT), False, 16).hex()}\n",
                     ())),
    "aes-monte-encrypt": ("test=aes-cbc\ntest_type=mct\nkey=" + AES_KEY + "\niv=" + AES_IV +
                          "\nplaintext=" + AES_PT[:32],
                          (aes_mc, (b(AES_KEY), b(AES_IV), b(AES_PT[:32]), True))),
    "aes-monte-decrypt": ("test=aes-cbc\ntest_type=mct\nkey=" + AES_KEY + "\niv=" + AES_IV +
                          "\nciphertext=" + AES_PT[:32],
                          (aes_mc, (b(AES_KEY), b(AES_IV), b(AES_PT[:32]), False))),
    "tdes-single-three-keys": (
        f"test=tdes\ntest_type=single\nkey1={K1}\nkey2={K2}\nkey3={K3}\niv={K3}\nplaintext={MSG[:64]}",
        (lambda: f"KEY1={K1}\nKEY2={K2}\nKEY3={K3}\nIV={K3}\nPLAINTEXT={MSG[:64]}\nCIPHERTEXT="
         f"{cbc_blocks(algorithms.TripleDES, b(K1 + K2 + K3), b(K3), b(MSG[:64]), True, 8).hex()}\n\n",
         ())),
    "tdes-single-one-key-decrypt": (
        f"test=tdes\ntest_type=single\nkey={K2}\niv={K1}\nciphertext={MSG[:32]}",
        (lambda: f"KEY={K2}\nIV={K1}\nCIPHERTEXT={MSG[:32]}\nPLAINTEXT="
         f"{cbc_blocks(algorithms.TripleDES, b(K2 * 3), b(K1), b(MSG[:32]), False, 8).hex()}\n\n",
         ())),
    "tdes-monte-three-keys": (f"test=tdes\ntest_type=mct\nkey1={K1}\nkey2={K2}\nkey3={K3}\n"
                              f"iv={K3}\nplaintext={MSG[:16]}",
                              (tdes_mc, (b(K1), b(K2), b(K3), b(K3), b(MSG[:16]), True))),
    "tdes-monte-key1-is-key3": (f"test=tdes\ntest_type=mct\nkey1={K1}\nkey2={K2}\nkey3={K1}\n"
                                f"iv={K3}\nplaintext={MSG[:16]}",
                                (tdes_mc, (b(K1), b(K2), b(K1), b(K3), b(MSG[:16]), True))),
    "tdes-monte-one-key": (f"test=tdes\ntest_type=mct\nkey={K2}\niv={K3}\nplaintext={MSG[:16]}",
                           (tdes_mc, (b(K2), b(K2), b(K2), b(K3), b(MSG[:16]), True))),
    "tdes-monte-decrypt": (f"test=tdes\ntest_type=mct\nkey1={K1}\nkey2={K2}\nkey3={K3}\n"
                           f"iv={K3}\nciphertext={MSG[:16]}",
                           (tdes_mc, (b(K1), b(K2), b(K3), b(K3), b(MSG[:16]), False))),
    "rng-single": (f"test=rng\ntest_type=single\nxkey={XKEY}\nxseed={XSEED}", (rng, (XKEY, XSEED, 1))),
    "rng-10000": (f"test=rng\ntest_type=monte\nxkey={XKEY}\nxseed={XSEED}",
                  (rng, (XKEY, XSEED, 10000))),
}


def _expected(name):
    fn, args = CASES[name][1]
    return name, fn(*args)


# ---- the handset ---------------------------------------------------------------------
def put(sb, name, text):
    sb.run(f"mkdir -p {UP} && cat > {UP}{name}", input="library=rsa\n" + text + "\n", check=True)
    return UP + name


def fips(sb, path):
    """FIPS_TEST on path: (rc, class, subcode, description, test word after), the test word
    set to 5 first as the web server does."""
    sb.run(["/usr/local/bin/secreqprobe", "fipsstatus", "5"], check=True)
    r = sb.run(["/usr/local/bin/secreqprobe", "fips", path], timeout=600, check=True)
    m = re.search(r"rc=(-?\d+) err=(\d+)/(\d+) <([^>]*)>", r.stdout)
    word = re.search(r"fipsTestStatus=(\d+)", r.stdout)
    assert m and word, r.stdout
    return int(m[1]), int(m[2]), int(m[3]), m[4], int(word[1])


def results(sb, path):
    r = sb.run(["cat", path + "_results"])
    return r.stdout if r.returncode == 0 else None


@pytest.fixture
def vaultd(make_sandbox):
    sb = boot(make_sandbox)
    start_vaultd(sb)
    return sb


def test_the_start_runs_the_self_tests_and_sets_the_fips_mode_word(vaultd):
    """vaultd's start logs the six passed self-tests in order and the summary, and the
    status record's FIPS-mode word is 7."""
    wait_until(lambda: SELF_TESTS[-1] in vaultd.log(), 10, "the self-tests' summary")
    log = vaultd.log()
    at = [log.find(line) for line in SELF_TESTS]
    assert -1 not in at and at == sorted(at), log
    r = vaultd.run(["/usr/local/bin/secreqprobe", "fipsstatus"], check=True)
    assert "fipsModeStatus=7" in r.stdout


def test_every_test_and_type_writes_what_python_computes(vaultd):
    """Each test id and type, through FIPS_TEST, writes a results file equal to the same
    computation done here, and sets the test word back to 2."""
    with concurrent.futures.ProcessPoolExecutor(max_workers=4) as pool:
        expected = pool.map(_expected, CASES)
        got = {}
        for name, (text, _) in CASES.items():
            path = put(vaultd, name, text)
            assert fips(vaultd, path) == (0, 0, 0, "", 2), name
            got[name] = results(vaultd, path)
        for name, want in expected:
            assert got[name] == want, name


def test_refusals_give_their_text_and_always_end_the_run(vaultd):
    """Each refusal answers FAILED with its class and text, the results file as far as it
    was written, and the test word back to 2."""
    outside = "/var/tmp/vec"
    vaultd.run(f"echo test=sha1 > {outside}", check=True)
    put(vaultd, "real", "test=sha1\ntest_type=single\nmessage=00")
    vaultd.run(f"ln -s {UP}real {UP}link", check=True)
    cases = [
        # (name, file text or None for none, path, class, description, results left)
        ("sha1 single without message", "test=sha1\ntest_type=single", None, 1,
         "NULL input error", ""),
        ("tdes key of 18 digits", "test=tdes\ntest_type=single\nkey=0123456789abcdef01\niv=00\n"
         "plaintext=0000000000000000", None, 1, "input error", ""),
        ("unknown id", "test=dsa\ntest_type=single", None, 1, "Invalid FIPS test id", ""),
        ("unreadable file", None, UP + "missing", 1, "File read failure", None),
        ("outside the uploads", None, outside, 1, "File read failure", None),
        ("a link", None, UP + "link", 1, "File read failure", None),
    ]
    for name, text, path, cls, desc, left in cases:
        path = path or put(vaultd, "vec", text)
        assert fips(vaultd, path) == (1, cls, 0, desc, 2), name
        assert results(vaultd, path) == left, name


def test_a_long_path_writes_its_first_eighty_characters_plus_results(vaultd):
    """A request path of 100 characters writes its results to its first 80 characters with
    "_results" appended."""
    name = "v" * (100 - len(UP))
    path = put(vaultd, name, "test=sha1\ntest_type=single\nmessage=616263")
    assert len(path) == 100
    assert fips(vaultd, path)[0] == 0
    assert results(vaultd, path[:80]) == "MD=a9993e364706816aba3e25717850c26c9cd0d89d\n"
    assert results(vaultd, path) is None


def test_the_same_rng_vector_twice_restarts_nothing(vaultd):
    """The rng vector run twice (its seed also the power-up test's) gives the same answer
    twice, and init's journal shows no restart."""
    path = put(vaultd, "rng", "test=rng\ntest_type=single\n"
                              "xkey=bd029bbe7f51960bcf9edb2b61f06f0feb5a38b6\nxseed=00")
    answers = []
    for _ in range(2):
        assert fips(vaultd, path)[0] == 0
        answers.append(results(vaultd, path))
    assert answers[0] == answers[1] == rng("bd029bbe7f51960bcf9edb2b61f06f0feb5a38b6", "00", 1)
    assert not vaultd.find("request", name="shutdown")
    assert vaultd.boot == 1
    assert not (vaultd.state / "etc" / "preserve" / "rng_errors").exists()


# ---- midlets ---------------------------------------------------------------------------
@pytest.fixture
def midlet(make_sandbox, tmp_path):
    """vaultd with a signing key of the test's own in the product settings; the key's
    PEM path."""
    key = tmp_path / "midlet.pem"
    subprocess.run(["openssl", "genrsa", "-out", str(key), "2048"], check=True,
                   capture_output=True)
    mod = subprocess.run(["openssl", "rsa", "-in", str(key), "-noout", "-modulus"], check=True,
                         capture_output=True, text=True).stdout.strip().split("=", 1)[1]
    conf = [line for line in (build_dir() / "stage" / "etc" / "product.conf").read_text()
            .splitlines() if not line.startswith("vaultd.midlet.key.")]
    conf += [f"vaultd.midlet.key.n{i + 1}={mod[i * 128:(i + 1) * 128]}" for i in range(4)]
    conf.append("vaultd.midlet.key.e=010001")
    sb = boot_with_conf(make_sandbox, "\n".join(conf) + "\n")
    start_vaultd(sb)
    return sb, key


def boot_with_conf(make_sandbox, conf_text):
    """boot() with the product settings' file replaced before the start."""
    def make(*args, **kw):
        sb = make_sandbox(*args, **kw)
        (sb.state / "etc").mkdir(parents=True, exist_ok=True)
        (sb.state / "etc" / "product.conf").write_text(conf_text)
        (sb.state / "etc" / "product.conf").chmod(0o600)
        return sb
    return boot(make)


def sign(key, data):
    sig = subprocess.run(["openssl", "dgst", "-sha1", "-sign", str(key)], input=data,
                         check=True, capture_output=True).stdout
    return base64.b64encode(sig).decode()


def verify(sb, path, sig, length=None, name="secreqprobe"):
    args = ["/usr/local/bin/secreqprobe", "midlet", path, sig] + ([str(length)] if length is not None else [])
    out = sb.run(args, timeout=60, check=True, env={"SECREQPROBE_NAME": name}).stdout
    m = re.search(r"repLen=(\d+) status=(\d+) class=(\d+) sub=(\d+) desc=<([^>]*)> result=(\d+)", out)
    assert m, out
    return int(m[1]), int(m[2]), int(m[3]), int(m[4]), m[5], int(m[6])


def put_file(sb, path, data):
    sb.run(f"mkdir -p {os.path.dirname(path)} && base64 -d > {path}",
           input=base64.b64encode(data).decode(), check=True)


def test_a_midlet_signed_by_openssl_is_confirmed_and_a_changed_byte_is_not(midlet):
    """A file signed with `openssl dgst -sha1 -sign`, Base64-encoded, gives 12; one changed
    byte gives status OK and 13."""
    sb, key = midlet
    data = os.urandom(20000)
    put_file(sb, "/var/tmp/app.jar", data)
    sig = sign(key, data)
    assert verify(sb, "/var/tmp/app.jar", sig) == (732, 0, 0, 0, "", 12)
    changed = bytearray(data)
    changed[12345] ^= 0x01
    put_file(sb, "/var/tmp/app.jar", bytes(changed))
    assert verify(sb, "/var/tmp/app.jar", sig) == (732, 0, 8, 30, "unknown verify err", 13)


def test_midlet_refusals(midlet):
    """Signature lengths 0 and 513 and an empty path are refused in a 732-byte reply; bad
    Base64, a relative path and a link give 13."""
    sb, key = midlet
    data = b"midlet" * 100
    put_file(sb, "/var/tmp/app.jar", data)
    sb.run("ln -sf /var/tmp/app.jar /var/tmp/link.jar", check=True)
    sig = sign(key, data)
    assert verify(sb, "/var/tmp/app.jar", sig, 0) == (732, 1, 1, 1, "bad signature length", 13)
    assert verify(sb, "/var/tmp/app.jar", sig, 513) == (732, 1, 1, 1, "bad signature length", 13)
    assert verify(sb, "", sig) == (732, 1, 1, 1, "bad file path", 13)
    for path, s in [("/var/tmp/app.jar", "!!" + sig[2:]), ("var/tmp/app.jar", sig),
                    ("/var/tmp/link.jar", sig)]:
        assert verify(sb, path, s)[1:] == (0, 8, 30, "unknown verify err", 13), path
    log = sb.log()
    assert "Midlet JAR file signature verification failed (Base64 decode error)." in log
    assert "computeFileHash(): fopen failed <var/tmp/app.jar>" in log


def test_two_midlet_checks_at_once_both_answer_right(midlet):
    """Two checks at once, one of a 2 MB file, each get their own digest and answer (two
    probes of their own names: a client's socket is named after its program)."""
    sb, key = midlet
    big, small = os.urandom(2 * 1024 * 1024), os.urandom(3000)
    put_file(sb, "/var/tmp/big.jar", big)
    put_file(sb, "/var/tmp/small.jar", small)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        a = pool.submit(verify, sb, "/var/tmp/big.jar", sign(key, big), None, "bigprobe")
        b_ = pool.submit(lambda: [verify(sb, "/var/tmp/small.jar", sign(key, small)),
                                  verify(sb, "/var/tmp/small.jar", sign(key, big))])
        assert a.result()[5] == 12
        assert [r[5] for r in b_.result()] == [12, 13]
