// On-demand algorithm tests of the media cipher code (audio event 115).
#include <cstring>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "mosk_fips.h"
#include "mosk_status.h"
#include "sec_kit.h"
#include "srtp_fips.h"
#include "srtp_fips_priv.h"
#include "vxlog.h"

namespace {

int hexVal(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    // Setting bit 0x20 turns upper case into lower case, 'A' (0x41) into 'a' (0x61), so one range
    // check serves both.
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Two digits a byte, up to the first character that is no digit.
std::vector<unsigned char> fromHex(const char* text) {
    std::vector<unsigned char> out;
    // The second digit is looked at only when the first is not the terminator, so the loop never
    // reads past the end. A lone last digit is dropped: "abc" gives the single byte ab.
    for (size_t i = 0; text[i] && text[i + 1] && hexVal(text[i]) >= 0 && hexVal(text[i + 1]) >= 0;
         i += 2)
        out.push_back(static_cast<unsigned char>(hexVal(text[i]) << 4 | hexVal(text[i + 1])));
    return out;
}

void putHex(FILE* out, const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        fprintf(out, "%02x", p[i]);
}

void aesTest(FILE* out, int kind, const char* keyText, const char* data) {
    static const char* const fn = "srtpFipsTest";
    if (!keyText) {
        vxLog(LOG_ERR, "%s: ERROR: missing KEY parameter\n", fn);
        return;
    }
    if (!data) {
        vxLog(LOG_ERR, "%s: ERROR: missing either PLAINTEXT or CIPHERTEXT parameter\n", fn);
        return;
    }
    // Kinds 4 and 5 belong to SHA-1 and are refused here.
    if (kind < 0 || kind > AUD_FIPS_AES_MONTE_DEC) {
        vxLog(LOG_ERR, "%s: AES_ECB test type is UNKNOWN\n", fn);
        return;
    }
    const bool encrypt = kind == AUD_FIPS_AES_SINGLE_ENC || kind == AUD_FIPS_AES_MONTE_ENC;
    const char* inName = encrypt ? "PLAINTEXT" : "CIPHERTEXT";
    const char* outName = encrypt ? "CIPHERTEXT" : "PLAINTEXT";
    unsigned char key[16] = {};
    const std::vector<unsigned char> k = fromHex(keyText);
    // A key of fewer than 16 bytes is filled up with the zeros set above, a longer one is cut to
    // 16. The single test still prints the key text as it was given.
    memcpy(key, k.data(), k.size() < 16 ? k.size() : 16);
    std::vector<unsigned char> in = fromHex(data);
    // aesEcb works without padding and needs full blocks: 20 bytes are cut to 16, and fewer than
    // 16 leave nothing.
    in.resize(in.size() / 16 * 16);  // whole blocks only
    if (kind == AUD_FIPS_AES_SINGLE_ENC || kind == AUD_FIPS_AES_SINGLE_DEC) {
        vxLog(LOG_INFO, "%s: test type is SINGLE_ENC\n", fn);
        std::vector<unsigned char> res(in.size());
        // The whole result is computed before the first line is written, so a failure leaves no
        // partial record in the file.
        if (vox_fips::aesEcb(key, encrypt, in.data(), in.size(), res.data()) != 0) {
            vxLog(LOG_ERR, "%s: Input memory allocation error\n", fn);
            return;
        }
        fprintf(out, "KEY=%s\n%s=%s\n%s=", keyText, inName, data, outName);
        putHex(out, res.data(), res.size());
        fputs("\n", out);
        return;
    }
    vxLog(LOG_INFO, "%s: test type is MONTE_CARLO_ENC\n", fn);
    // The Monte Carlo test starts from one block. Without a full block there is nothing to do;
    // blocks after the first are ignored.
    if (in.empty())
        return;
    unsigned char blk[16];
    memcpy(blk, in.data(), 16);
    // Each of the 100 rounds prints the key and input block it starts with, runs 1000 chained
    // operations and prints the last output. That output stays in blk as the input of the next
    // round.
    for (int i = 0; i < 100; ++i) {
        fputs("KEY=", out);
        putHex(out, key, 16);
        fprintf(out, "\n%s=", inName);
        putHex(out, blk, 16);
        // Works in place: each output is the next input, which aesEcb permits.
        for (int j = 0; j < 1000; ++j)
            if (vox_fips::aesEcb(key, encrypt, blk, 16, blk) != 0)
                return;
        fprintf(out, "\n%s=", outName);
        putHex(out, blk, 16);
        fputs("\n\n", out);
        // The next round's key is this round's key XORed with its last output, so an error in one
        // round spreads to all later ones.
        for (int b = 0; b < 16; ++b)
            key[b] ^= blk[b];
    }
}

// The single test reads only msg and the Monte Carlo test only seedText, which the driver fills
// from the test file's key field.
void shaTest(FILE* out, int kind, const char* seedText, const char* msg) {
    static const char* const fn = "srtpFipsTest";
    unsigned char md[kSecKitMaxDigestLen];
    unsigned len = 0;
    if (kind == AUD_FIPS_SHA1_SINGLE) {
        vxLog(LOG_INFO, "%s: SHA1 test type is SINGLE_SHA1\n", fn);
        if (!msg) {
            vxLog(LOG_ERR, "%s: ERROR: missing MESSAGE parameter\n", fn);
            return;
        }
        const std::vector<unsigned char> m = fromHex(msg);
        if (secKit_digest(SEC_KIT_SHA1, m.data(), m.size(), md, &len) != 0)
            return;
        fputs("MD=", out);
        putHex(out, md, len);
        fputs("\n", out);
        return;
    }
    if (kind != AUD_FIPS_SHA1_MONTE) {
        vxLog(LOG_ERR, "%s: SHA1 test type is UNKNOWN\n", fn);
        return;
    }
    vxLog(LOG_INFO, "%s: SHA1 test type is MONTE_CARLO_SHA1\n", fn);
    if (!seedText) {
        vxLog(LOG_ERR, "%s: ERROR: missing SEED parameter\n", fn);
        return;
    }
    unsigned char chain[60] = {};  // MD[i-3] || MD[i-2] || MD[i-1]
    const std::vector<unsigned char> s = fromHex(seedText);
    unsigned char seed[20] = {};
    // The seed is one SHA-1 digest long: a shorter one is filled up with zeros, a longer one cut
    // to 20 bytes.
    memcpy(seed, s.data(), s.size() < 20 ? s.size() : 20);
    fprintf(out, "Seed=%s\n\n", seedText);
    for (int j = 0; j < 100; ++j) {
        // Every round starts with three copies of its seed, so the first digest is taken over the
        // seed repeated three times, 60 bytes.
        for (int r = 0; r < 3; ++r)
            memcpy(chain + 20 * r, seed, 20);
        // Counts from 3 because the first three places hold the seeds; up to 1002 that makes 1000
        // digests.
        for (int i = 3; i < 1003; ++i) {
            if (secKit_digest(SEC_KIT_SHA1, chain, sizeof chain, md, &len) != 0)
                return;
            // Drops the oldest digest and appends the new one. Source and target overlap by 20
            // bytes, hence memmove and not memcpy.
            memmove(chain, chain + 20, 40);
            memcpy(chain + 40, md, 20);
        }
        // The round's last digest is both its printed result and the seed of the next round.
        memcpy(seed, chain + 40, 20);
        fprintf(out, "Count = %d\nMD=", j);
        putHex(out, seed, 20);
        fputs("\n\n", out);
    }
}

void hmacTest(FILE* out, const char* keyText, const char* msg) {
    static const char* const fn = "srtpFipsTest";
    vxLog(LOG_INFO, "%s: HMAC test\n", fn);
    if (!keyText) {
        vxLog(LOG_ERR, "%s: ERROR: missing KEY parameter\n", fn);
        return;
    }
    if (!msg) {
        vxLog(LOG_ERR, "%s: ERROR: missing MESSAGE parameter\n", fn);
        return;
    }
    // Unlike the AES key, this one is used at its full decoded length, neither filled up nor cut.
    const std::vector<unsigned char> k = fromHex(keyText), m = fromHex(msg);
    unsigned char mac[kSecKitMaxDigestLen];
    unsigned len = 0;
    if (secKit_hmac(SEC_KIT_SHA1, k.data(), k.size(), m.data(), m.size(), mac, &len) != 0)
        return;
    fputs("Mac=", out);
    putHex(out, mac, len);
    fputs("\n", out);
}

// Passing a null pointer for %s is undefined, and any field may be absent from the test file.
const char* shown(const char* v) { return v ? v : "(null)"; }

}  // namespace

// The meaning of key depends on the test: the key for AES and HMAC, the seed for the SHA-1 Monte
// Carlo test. kind is not passed on to HMAC, which has a single form.
int srtpFipsTest(FILE* out, int id, int kind, const char* key, const char* data) {
    if (!out)
        return 0;
    if (id == AUD_FIPS_AES_ECB)
        aesTest(out, kind, key, data);
    else if (id == AUD_FIPS_SHA1)
        shaTest(out, kind, key, data);
    else if (id == AUD_FIPS_HMAC)
        hmacTest(out, key, data);
    return 0;
}

int audFipsTest(const char* path) {
    static const char* const fn = "audFipsTest";
    vxLog(LOG_INFO, "AES FIPS TEST START (%s)\n", shown(path));
    char* buf = nullptr;
    long len = -1;
    fipsTestData d{};
    int rc = -1;
    // The path is checked before the file is opened. When it is refused, buf stays null and the
    // clean-up below has nothing to do.
    if (!fipsTestPathAllowed(path) || (len = readFIPSTestFile(path, &buf)) < 0) {
        vxLog(LOG_ERR, "%s: file (%s) read failed\n", fn, shown(path));
    } else if (parseFIPSTestFile(buf, static_cast<size_t>(len), &d) != 0) {
        vxLog(LOG_ERR, "%s: file (%s) parse failed\n", fn, path);
    } else {
        const char* library = fipsTestField(&d, FIPS_LIBRARY);
        const char* test = fipsTestField(&d, FIPS_TEST);
        const char* type = fipsTestField(&d, FIPS_TEST_TYPE);
        const char* key = fipsTestField(&d, FIPS_KEY);
        const char* pt = fipsTestField(&d, FIPS_PLAINTEXT);
        const char* ct = fipsTestField(&d, FIPS_CIPHERTEXT);
        const char* msg = fipsTestField(&d, FIPS_MESSAGE);
        vxLog(LOG_INFO, "%s: fipsTestData.library is <%s>\n", fn, shown(library));
        vxLog(LOG_INFO, "%s: fipsTestData.test is <%s>\n", fn, shown(test));
        vxLog(LOG_INFO, "%s: fipsTestData.test_type is <%s>\n", fn, shown(type));
        // Key material and data are not logged.
        vxLog(LOG_INFO, "%s: fipsTestData.key is <%s>\n", fn, key ? "given" : "(null)");
        vxLog(LOG_INFO, "%s: fipsTestData.plaintext is <%s>\n", fn, pt ? "given" : "(null)");
        vxLog(LOG_INFO, "%s: fipsTestData.ciphertext is <%s>\n", fn, ct ? "given" : "(null)");
        vxLog(LOG_INFO, "%s: fipsTestData.message is <%s>\n", fn, msg ? "given" : "(null)");
        const bool single = type && strcasecmp(type, "single") == 0;
        const bool monte = type && strcasecmp(type, "monte-carlo") == 0;
        // Both must leave -1 before a results file is opened, so an unknown library, test or type
        // creates none.
        int id = -1, kind = -1;
        const char* data = nullptr;
        if (!library || strcasecmp(library, "srtp") != 0) {
            vxLog(LOG_ERR, "%s: Incorrect library for FIPS test (%s)\n", fn, shown(library));
        } else if (test && strcasecmp(test, "aes-ecb") == 0) {
            vxLog(LOG_INFO, "%s: Test id is AES-ECB\n", fn);
            id = AUD_FIPS_AES_ECB;
            // When both are given, the plaintext wins and the test encrypts. When neither is, data
            // stays null and aesTest refuses it.
            data = pt ? pt : ct;
            // Adds 1 for Monte Carlo and 2 for decryption, which matches the AES kinds:
            // monte-carlo with only a ciphertext gives 3, AUD_FIPS_AES_MONTE_DEC.
            if (single || monte)
                kind = (monte ? 1 : 0) + (pt ? 0 : 2);
            else
                vxLog(LOG_ERR, "%s: Unknown FIPS test type %s\n", fn, shown(type));
        } else if (test && strcasecmp(test, "hmac") == 0) {
            vxLog(LOG_INFO, "%s: Test id is HMAC\n", fn);
            id = AUD_FIPS_HMAC;
            // HMAC has no kinds and its test_type is not looked at; 0 merely passes the check
            // below.
            kind = 0;
            data = msg;
        } else if (test && strcasecmp(test, "sha1") == 0) {
            vxLog(LOG_INFO, "%s: Test id is SHA1\n", fn);
            id = AUD_FIPS_SHA1;
            data = msg;
            if (single || monte)
                kind = single ? AUD_FIPS_SHA1_SINGLE : AUD_FIPS_SHA1_MONTE;
            else
                vxLog(LOG_ERR, "%s: Unknown FIPS test type %s\n", fn, shown(type));
        } else {
            vxLog(LOG_ERR, "%s: Unknown FIPS test id %s\n", fn, shown(test));
        }
        if (id >= 0 && kind >= 0) {
            char resPath[kFipsResultsCut + 16];
            FILE* out = openFIPSResultsFile(path, resPath, sizeof resPath);
            if (!out) {
                vxLog(LOG_ERR, "%s: File (%s) Open Error!\n", fn, resPath);
            } else {
                // Always answers 0, so rc becomes 0 once the results file could be opened, even if
                // the test refused its parameters and wrote nothing.
                srtpFipsTest(out, id, kind, key, data);
                // fsync sees only what the kernel already holds, so the stream's own buffer must
                // be flushed first. Writing and closing come before the status changes to 2 below.
                fflush(out);
                fsync(fileno(out));
                fclose(out);
                rc = 0;
            }
        }
    }
    // The text can contain key material, so it is wiped before it is released, and only after the
    // last use of the fields parsed from it.
    if (buf) {
        secKit_cleanse(buf, static_cast<size_t>(len));
        freeFIPSTestFile(buf);
    }
    // Reached on every path, refusals included, so 2 means the run has ended and not that it
    // succeeded.
    setFIPSTestStatus(2);
    return rc;
}
