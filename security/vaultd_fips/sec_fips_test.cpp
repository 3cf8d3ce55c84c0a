// FIPS algorithm tests on request: the one test a test-vector file names,
// its results in the response syntax of the NIST validation suites.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mosk_status.h"
#include "sec_err.h"
#include "sec_fips.h"
#include "sec_fips_priv.h"
#include "sec_log.h"
#include "sec_rng.h"

// Runs the one algorithm test that a test-vector file asks for and writes the answers to a results
// file. secFips_runTestFile reads and parses the file, opens the results and picks a perform
// function by test id; that function checks its fields, turns their hex text into bytes, runs the
// kit's primitive and prints the values. The functions share no state beyond the parsed data, the
// output stream and the error record, and return 0, or 1 with the record filled. Fields are
// checked before the first line is written, but a primitive that fails during a long run leaves
// the lines already printed.
static const char kSecLogModule[] = "vaultd_fips/sec_fips_test";

namespace {

// At two digits a byte this allows 511 bytes, or 1022 characters, in one call of hex().
constexpr size_t kHexOutMax = 1023;  // characters of one conversion

// Returns 1 so that a caller can fill the record and leave in one statement. A description longer
// than the record's field is cut to fit, with its terminating zero kept.
int refuse(SecFipsErr* err, uint32_t errClass, const char* desc) {
    err->errClass = errClass;
    err->subcode = 0;
    snprintf(err->desc, sizeof err->desc, "%s", desc);
    return 1;
}

int nullInput(SecFipsErr* err) { return refuse(err, SEC_ERR_INTERNAL, "NULL input error"); }
int inputError(SecFipsErr* err) { return refuse(err, SEC_ERR_INTERNAL, "input error"); }

int missing(const char* fn, const char* name, SecFipsErr* err) {
    SEC_LOG(SEC_EROR, "%s: Missing %s parameter", fn, name);
    return nullInput(err);
}

// Hex digits up to the first other character.
size_t hexDigits(const char* text) {
    // hexVal gives -1 for anything that is not a digit, so a space, a line end or other text ends
    // the number without an error.
    size_t n = 0;
    while (text[n] && hexVal(text[n]) >= 0)
        ++n;
    return n;
}

// Two digits a byte, stopping at the first non-digit; at most max bytes.
std::vector<unsigned char> fromHex(const char* text, size_t max = SIZE_MAX) {
    std::vector<unsigned char> out;
    // An odd last digit is dropped: "abc" gives the single byte 0xab. Text without two leading
    // digits gives an empty result, which callers that need data have to check for.
    const size_t n = hexDigits(text) / 2;
    out.reserve(n < max ? n : max);
    for (size_t i = 0; i < n && out.size() < max; ++i)
        out.push_back(static_cast<unsigned char>(hexVal(text[2 * i]) << 4 | hexVal(text[2 * i + 1])));
    return out;
}

// Into a fixed buffer, the rest left zero.
void fromHexInto(const char* text, unsigned char* out, size_t size) {
    // Short text fills the front of the buffer and leaves zeros behind it: "0102" into 8 bytes
    // gives 01 02 and six zero bytes. Longer text is cut at size.
    memset(out, 0, size);
    const std::vector<unsigned char> b = fromHex(text, size);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!b.empty())
        memcpy(out, b.data(), b.size());
}

std::string hex(const unsigned char* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    // Stops before a pair that would pass kHexOutMax, so longer input is cut at a whole byte.
    // Callers with data of variable length limit it first.
    for (size_t i = 0; i < n && s.size() + 2 <= kHexOutMax; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

const char* field(const fipsTestData& d, FipsTestField f) { return fipsTestField(&d, f); }
// An absent type counts as not single. The AES, TDES and RNG tests then take the long run, while
// the SHA test asks for its other type by name.
bool isSingle(const char* type) { return type && strcasecmp(type, "single") == 0; }

int sha1(const unsigned char* p, size_t n, unsigned char md[20]) {
    // The digest goes into a buffer of the kit's largest size first, so md is written only after
    // success with exactly 20 bytes.
    unsigned char out[kSecKitMaxDigestLen];
    unsigned len = 0;
    if (secKit_digest(SEC_KIT_SHA1, p, n, out, &len) != 0 || len != 20)
        return 1;
    memcpy(md, out, 20);
    return 0;
}

// A cipher without padding, its chaining running on between blocks.
struct Cipher {
    SecKitCipher* c = secKit_cipherNew();
    ~Cipher() { secKit_cipherFree(c); }
    // Called again for each outer round to load the new key and IV, which also restarts the
    // chaining. A context that could not be created fails here, before any kit call uses it.
    int start(SecKitCipherAlg alg, int encrypt, const unsigned char* key, const unsigned char* iv) {
        return c && secKit_cipherSetup(c, alg, encrypt) == 0 && secKit_cipherSetPadding(c, 0) == 0 &&
                       secKit_cipherKey(c, key, iv) == 0
                   ? 0
                   : 1;
    }
    int run(const unsigned char* in, int len, unsigned char* out) {
        int n = 0;
        // The output must be as long as the input; a different count means that the blocks did not
        // come out one for one, and is treated as a failure.
        return secKit_cipherUpdate(c, out, &n, in, len) == 0 && n == len ? 0 : 1;
    }
};

}  // namespace

int performShaTest(const fipsTestData& d, FILE* out, SecFipsErr* err) {
    static const char* const fn = "performShaTest";
    const char* type = field(d, FIPS_TEST_TYPE);
    if (isSingle(type)) {
        const char* msg = field(d, FIPS_MESSAGE);
        if (!msg) {
            return missing(fn, "MESSAGE", err);
        }
        const std::vector<unsigned char> m = fromHex(msg);
        unsigned char md[20];
        if (sha1(m.data(), m.size(), md) != 0) {
            SEC_LOG(SEC_EROR, "%s: memory allocation error", fn);
            return refuse(err, SEC_ERR_INTERNAL, "Memory alloc error");
        }
        fprintf(out, "MD=%s\n", hex(md, 20).c_str());
        return 0;
    }
    if (!type || strcasecmp(type, "monte-carlo") != 0) {
        SEC_LOG(SEC_EROR, "%s: Unknown FIPS test type %s", fn, type ? type : "(none)");
        return refuse(err, SEC_ERR_INTERNAL, "Invalid FIPS test type");
    }
    const char* seedText = field(d, FIPS_KEY);
    if (!seedText) {
        return missing(fn, "SEED", err);
    }
    unsigned char md[3][20];
    unsigned char seed[20];
    // The seed of the long run arrives in the KEY field, although the message for a missing one
    // calls it SEED.
    fromHexInto(seedText, seed, sizeof seed);
    fprintf(out, "Seed=%s\n\n", seedText);
    // The Monte Carlo run: 100 rounds of 1000 digests, each over the three digests before it. A
    // round starts with all three equal to the seed, and its last digest is both the printed
    // answer and the next round's seed.
    for (int j = 0; j < 100; ++j) {
        memcpy(md[0], seed, 20);
        memcpy(md[1], seed, 20);
        memcpy(md[2], seed, 20);
        for (int i = 3; i < 1003; ++i) {
            unsigned char msg[60];
            memcpy(msg, md[0], 20);
            memcpy(msg + 20, md[1], 20);
            memcpy(msg + 40, md[2], 20);
            // Moves the second and third digests down one place, 40 bytes that overlap their
            // target, hence memmove. The message was copied out beforehand, so the oldest digest
            // can be lost and md[2] is free for the new one.
            memmove(md[0], md[1], 40);
            if (sha1(msg, sizeof msg, md[2]) != 0) {
                SEC_LOG(SEC_EROR, "%s: memory allocation error", fn);
                return refuse(err, SEC_ERR_INTERNAL, "Memory alloc error");
            }
        }
        memcpy(seed, md[2], 20);
        fprintf(out, "Count = %d\nMD=%s\n\n", j, hex(seed, 20).c_str());
    }
    return 0;
}

int performHmacTest(const fipsTestData& d, FILE* out, SecFipsErr* err) {
    static const char* const fn = "performHmacTest";
    const char* keyText = field(d, FIPS_KEY);
    const char* msgText = field(d, FIPS_MESSAGE);
    if (!keyText) {
        return missing(fn, "KEY", err);
    }
    if (!msgText) {
        return missing(fn, "MSG", err);
    }
    // Key and message may have any length, and their type field is not looked at: one MAC is made
    // for each file.
    const std::vector<unsigned char> key = fromHex(keyText), msg = fromHex(msgText);
    unsigned char mac[kSecKitMaxDigestLen];
    unsigned len = 0;
    if (secKit_hmac(SEC_KIT_SHA1, key.data(), key.size(), msg.data(), msg.size(), mac, &len) != 0) {
        SEC_LOG(SEC_EROR, "%s: memory allocation error", fn);
        return refuse(err, SEC_ERR_INTERNAL, "Memory alloc error");
    }
    fprintf(out, "Mac=%s\n", hex(mac, len).c_str());
    return 0;
}

int performAesTest(const fipsTestData& d, FILE* out, SecFipsErr* err) {
    static const char* const fn = "performAesTest";
    const char* keyText = field(d, FIPS_KEY);
    const char* ivText = field(d, FIPS_IV);
    const char* ptText = field(d, FIPS_PLAINTEXT);
    const char* ctText = field(d, FIPS_CIPHERTEXT);
    if (!keyText) {
        return missing(fn, "KEY", err);
    }
    if (!ivText) {
        return missing(fn, "IV", err);
    }
    if (!ptText && !ctText) {
        return missing(fn, "either PLAINTEXT or CIPHERTEXT", err);
    }
    // The direction follows the data given: a plaintext means encrypt, and it wins if both fields
    // are there.
    const bool encrypt = ptText != nullptr;
    const char* dataText = encrypt ? ptText : ctText;
    const std::vector<unsigned char> data = fromHex(dataText);
    // Whole blocks, and a result that fits one conversion.
    if (data.empty() || data.size() % 16 != 0 || data.size() * 2 > kHexOutMax) {
        SEC_LOG(SEC_EROR, "%s: invalid data length", fn);
        return inputError(err);
    }
    unsigned char key[16], iv[16];
    fromHexInto(keyText, key, sizeof key);
    fromHexInto(ivText, iv, sizeof iv);
    const char* inName = encrypt ? "PLAINTEXT" : "CIPHERTEXT";
    const char* outName = encrypt ? "CIPHERTEXT" : "PLAINTEXT";
    Cipher c;
    if (!c.c) {
        SEC_LOG(SEC_EROR, "%s: FIPS RSA AES CTX Malloc Failed", fn);
        return refuse(err, SEC_ERR_INTERNAL, "Memory alloc error");
    }
    // The kit's errors are cleared so that a later, unrelated call doesn't find them.
    auto kitFailed = [&] {
        SEC_LOG(SEC_EROR, "%s: AES operation failed", fn);
        secKit_errClear();
        return refuse(err, SEC_ERR_INTERNAL, "algorithm error");
    };
    if (isSingle(field(d, FIPS_TEST_TYPE))) {
        // The single form echoes the key and IV as they were written in the request; the long run
        // prints them from its own bytes because they change each round.
        fprintf(out, "KEY=%s\nIV=%s\n", keyText, ivText);
        std::vector<unsigned char> res(data.size());
        if (c.start(SEC_KIT_AES128_CBC, encrypt, key, iv) != 0 ||
            c.run(data.data(), static_cast<int>(data.size()), res.data()) != 0)
            return kitFailed();
        fprintf(out, "%s=%s\n%s=%s\n", inName, dataText, outName,
                hex(res.data(), res.size()).c_str());
        return 0;
    }
    // The long run works on one block at a time and uses only the first block of the data, even if
    // more was given.
    unsigned char in[16], prev[16] = {}, last[16] = {};
    memcpy(in, data.data(), 16);
    // 100 rounds of 1000 operations. The chaining inside the cipher runs on through a round and is
    // restarted only by the next round's key and IV.
    for (int i = 0; i < 100; ++i) {
        fprintf(out, "KEY=%s\nIV=%s\n%s=%s\n", hex(key, 16).c_str(), hex(iv, 16).c_str(), inName,
                hex(in, 16).c_str());
        if (c.start(SEC_KIT_AES128_CBC, encrypt, key, iv) != 0)
            return kitFailed();
        // The next input is the IV after the first operation, then the
        // output of two operations back.
        for (int j = 0; j < 1000; ++j) {
            unsigned char o[16];
            if (c.run(in, 16, o) != 0)
                return kitFailed();
            // Must come before last is updated, since last still holds the previous output here.
            // After operation 0 the next input is the IV, after operation 1 it is output 0, after
            // operation 2 it is output 1.
            memcpy(in, j == 0 ? iv : last, 16);
            memcpy(prev, last, 16);
            memcpy(last, o, 16);
        }
        fprintf(out, "%s=%s\n\n", outName, hex(last, 16).c_str());
        // The next round's key is this one XORed with the final output, its IV is the final output
        // and its first input is the output before that. The printed lines of one round therefore
        // decide the whole of the next.
        for (int k = 0; k < 16; ++k)
            key[k] ^= last[k];
        memcpy(iv, last, 16);
        memcpy(in, prev, 16);
    }
    return 0;
}

int performTdesTest(const fipsTestData& d, FILE* out, SecFipsErr* err) {
    static const char* const fn = "performTdesTest";
    // Keys are read straight from the field array, so a key that is present but empty can be told
    // from one that is absent. A single KEY takes precedence over KEY1 to KEY3.
    const char* key = d.field[FIPS_KEY];
    const char* keys[3] = {d.field[FIPS_KEY1], d.field[FIPS_KEY2], d.field[FIPS_KEY3]};
    if (key) {
        if (!*key) {
            return missing(fn, "KEY", err);
        }
        // 16 digits are the 8 bytes of one DES key; shorter text is accepted and filled up with
        // zeros by fromHexInto.
        if (strlen(key) > 16) {
            SEC_LOG(SEC_EROR, "%s: invalid key length", fn);
            return inputError(err);
        }
    } else {
        if (!keys[0] || !keys[1] || !keys[2]) {
            SEC_LOG(SEC_EROR, "%s: missing all three keys", fn);
            return nullInput(err);
        }
        for (int k = 0; k < 3; ++k) {
            if (!*keys[k]) {
                const char* const names[] = {"KEY1", "KEY2", "KEY3"};
                return missing(fn, names[k], err);
            }
        }
        if (strlen(keys[0]) > 16 || strlen(keys[1]) > 16 || strlen(keys[2]) > 16) {
            SEC_LOG(SEC_EROR, "%s: invalid key lengths", fn);
            return inputError(err);
        }
    }
    const char* ptText = field(d, FIPS_PLAINTEXT);
    const char* ctText = field(d, FIPS_CIPHERTEXT);
    if (!ptText && !ctText) {
        return missing(fn, "either PLAINTEXT or CIPHERTEXT", err);
    }
    const bool encrypt = ptText != nullptr;
    const char* dataText = encrypt ? ptText : ctText;
    const std::vector<unsigned char> data = fromHex(dataText);
    // 256 characters are at most 128 bytes, so 16 blocks, and the result stays well inside what
    // hex() can print.
    if (strlen(dataText) > 256 || data.empty() || data.size() % 8 != 0) {
        SEC_LOG(SEC_EROR, "%s: invalid data length", fn);
        return inputError(err);
    }
    const char* ivText = field(d, FIPS_IV);
    if (!ivText) {
        return missing(fn, "IV", err);
    }
    if (strlen(ivText) > 16) {
        SEC_LOG(SEC_EROR, "%s: invalid iv length", fn);
        return inputError(err);
    }
    unsigned char k3[24], iv[8];
    // A single KEY is copied to all three places, which makes the long run treat it as three equal
    // keys.
    for (int k = 0; k < 3; ++k)
        fromHexInto(key ? key : keys[k], k3 + 8 * k, 8);
    fromHexInto(ivText, iv, sizeof iv);
    const char* inName = encrypt ? "PLAINTEXT" : "CIPHERTEXT";
    const char* outName = encrypt ? "CIPHERTEXT" : "PLAINTEXT";
    Cipher c;
    auto kitFailed = [&] {
        SEC_LOG(SEC_EROR, "%s: TDES operation failed", fn);
        secKit_errClear();
        // start() fails both for a missing context and for a refused key, so the context pointer
        // decides which description is reported.
        return refuse(err, SEC_ERR_INTERNAL, c.c ? "algorithm error" : "Memory alloc error");
    };
    if (isSingle(field(d, FIPS_TEST_TYPE))) {
        if (key)
            fprintf(out, "KEY=%s\n", key);
        else
            fprintf(out, "KEY1=%s\nKEY2=%s\nKEY3=%s\n", keys[0], keys[1], keys[2]);
        fprintf(out, "IV=%s\n", ivText);
        std::vector<unsigned char> res(data.size());
        if (c.start(SEC_KIT_DES_EDE3_CBC, encrypt, k3, iv) != 0 ||
            c.run(data.data(), static_cast<int>(data.size()), res.data()) != 0)
            return kitFailed();
        fprintf(out, "%s=%s\n%s=%s\n\n", inName, dataText, outName,
                hex(res.data(), res.size()).c_str());
        return 0;
    }
    // Keying option by the given keys: 3 all equal, 2 KEY1 equal to KEY3, 1 three keys.
    const int option = memcmp(k3, k3 + 8, 8) == 0 && memcmp(k3, k3 + 16, 8) == 0 ? 3
                       : memcmp(k3, k3 + 16, 8) == 0                           ? 2
                                                                               : 1;
    unsigned char in[8];
    memcpy(in, data.data(), 8);
    // 400 rounds of 10000 blocks, four million operations in all, so this run takes far longer
    // than the others.
    for (int i = 0; i < 400; ++i) {
        fprintf(out, "COUNT = %d\nKEY1=%s\nKEY2=%s\nKEY3=%s\nIV=%s\n%s=%s\n", i,
                hex(k3, 8).c_str(), hex(k3 + 8, 8).c_str(), hex(k3 + 16, 8).c_str(),
                hex(iv, 8).c_str(), inName, hex(in, 8).c_str());
        if (c.start(SEC_KIT_DES_EDE3_CBC, encrypt, k3, iv) != 0)
            return kitFailed();
        // o[0] is the last output, o[1] and o[2] the two before it.
        unsigned char o[3][8] = {};
        for (int j = 0; j < 10000; ++j) {
            unsigned char r[8];
            if (c.run(in, 8, r) != 0)
                return kitFailed();
            // When encrypting, o[0] is still the previous output here, so this copy has to come
            // before the shift below. For operation 0 there is no previous output and the IV is
            // used.
            if (encrypt)  // the IV after the first operation, then two outputs back
                memcpy(in, j == 0 ? iv : o[0], 8);
            else          // the output just made
                memcpy(in, r, 8);
            // Shifts the two newer outputs down by one place within the array; the regions
            // overlap, so memmove is needed. The newest then goes into o[0].
            memmove(o[1], o[0], 16);
            memcpy(o[0], r, 8);
        }
        fprintf(out, "%s=%s\n\n", outName, hex(o[0], 8).c_str());
        for (int k = 0; k < 8; ++k) {
            // KEY1 changes first because the other keys may copy its new value. KEY2 takes the
            // output before the last unless all keys are equal, and KEY3 the one before that only
            // when all three are separate, so keys that started equal stay equal.
            k3[k] ^= o[0][k];
            k3[8 + k] = option == 3 ? k3[k] : static_cast<unsigned char>(k3[8 + k] ^ o[1][k]);
            k3[16 + k] = option == 1 ? static_cast<unsigned char>(k3[16 + k] ^ o[2][k]) : k3[k];
        }
        if (encrypt) {
            // The next round starts from the final output as IV and the output before it as the
            // first input.
            memcpy(iv, o[0], 8);
            memcpy(in, o[1], 8);
        } else {
            // The chaining value is the last input (the output before the
            // last); the next input, the last output, is in place.
            memcpy(iv, o[1], 8);
        }
    }
    return 0;
}

int performRngTest(const fipsTestData& d, FILE* out, SecFipsErr* err) {
    static const char* const fn = "performRngTest";
    const char* xkeyText = field(d, FIPS_KEY);
    const char* xseedText = field(d, FIPS_XSEED);
    if (!xkeyText) {
        return missing(fn, "XKEY", err);
    }
    if (!xseedText) {
        return missing(fn, "XSEED", err);
    }
    unsigned char xkey[kSecShaRngLen], xseed[kSecShaRngLen];
    fromHexInto(xkeyText, xkey, sizeof xkey);
    fromHexInto(xseedText, xseed, sizeof xseed);
    // A generator of this test's own, so its continuous test compares only
    // its own outputs: the same vector run twice restarts nothing.
    SecShaRng gen;
    secShaRng_init(&gen, xkey, xseed);
    // The local copy of the key is wiped as soon as the generator has been set up with it;
    // secShaRng_clear is called for the generator itself on both ways out.
    secKit_cleanse(xkey, sizeof xkey);
    fprintf(out, "b=160\nXKey=%s\nXSeed=%s\n", xkeyText, xseedText);
    const int count = isSingle(field(d, FIPS_TEST_TYPE)) ? 1 : 10000;
    unsigned char x[kSecShaRngLen] = {};
    // Only the last output is printed: the first one for a single test, the ten thousandth
    // otherwise. A failure in between ends the test without an X line.
    for (int i = 0; i < count; ++i) {
        if (A_SHARandomGenerateBytes(&gen, x, sizeof x) != 0) {
            secShaRng_clear(&gen);
            SEC_LOG(SEC_EROR, "%s: error initializing algo", fn);
            return refuse(err, SEC_ERR_INTERNAL, "algorithm error");
        }
    }
    secShaRng_clear(&gen);
    fprintf(out, "X=%s\n", hex(x, sizeof x).c_str());
    return 0;
}

void secFips_setUploadDir(const char* dir) { fipsTest_setUploadDir(dir); }

namespace {

struct TestEntry {
    const char* id;
    int (*run)(const fipsTestData&, FILE*, SecFipsErr*);
};

// Ids are compared without regard to case. A new test needs an entry here and a function that
// returns 0, or 1 with err filled.
constexpr TestEntry kTests[] = {
    {"aes-cbc", performAesTest}, {"tdes", performTdesTest}, {"rng", performRngTest},
    {"hmac", performHmacTest},   {"sha1", performShaTest},
};

}  // namespace

int secFips_runTestFile(const char* path, SecFipsErr* err) {
    static const char* const fn = "handleSecFipsTest";
    *err = SecFipsErr{};
    char* buf = nullptr;
    FILE* results = nullptr;
    int rc = 0;
    long len = -1;
    fipsTestData data{};
    // The order matters: a null path stops at the first term, and a path that isn't allowed is
    // refused before the file is read. len stays -1 unless the read is reached.
    if (!path || !fipsTestPathAllowed(path) || (len = readFIPSTestFile(path, &buf)) < 0) {
        SEC_LOG(SEC_EROR, "%s: file (%s) read failed\n", fn, path ? path : "");
        rc = refuse(err, SEC_ERR_INTERNAL, "File read failure");
    } else if (parseFIPSTestFile(buf, static_cast<size_t>(len), &data) != 0) {
        SEC_LOG(SEC_EROR, "%s: file (%s) parse failed\n", fn, path);
        rc = refuse(err, SEC_ERR_INTERNAL, "File read failure");
    } else {
        char resPath[kFipsResultsCut + 16];
        // The results file is opened before the id is looked up, so a request with an unknown id
        // still has one, with no results written to it.
        if (!(results = openFIPSResultsFile(path, resPath, sizeof resPath))) {
            SEC_LOG(SEC_EROR, "%s: File (%s) Open Error!", fn, resPath);
            rc = refuse(err, SEC_ERR_SYS, "Failed to open FIPS result file");
        } else {
            const char* id = fipsTestField(&data, FIPS_TEST);
            const TestEntry* t = nullptr;
            for (const TestEntry& e : kTests)
                if (id && strcasecmp(id, e.id) == 0)
                    t = &e;
            if (!t) {
                SEC_LOG(SEC_EROR, "%s: Unknown FIPS test id %s", fn, id ? id : "(none)");
                rc = refuse(err, SEC_ERR_INTERNAL, "Invalid FIPS test id");
            } else {
                rc = t->run(data, results, err);
            }
        }
    }
    // Flushed from the stream and then synced to storage before the close, so the results are
    // complete on disk before the status changes below.
    if (results) {
        fflush(results);
        fsync(fileno(results));
        fclose(results);
    }
    // The request's text holds keys, so it is wiped before it is freed. This waits until the test
    // has run, since the test works on the data parsed from it.
    if (buf) {
        secKit_cleanse(buf, static_cast<size_t>(len));
        freeFIPSTestFile(buf);
    }
    // Reached on each path through the function, refusals included, and last, so that whoever
    // waits for the status finds the results file already closed.
    setFIPSTestStatus(2);
    return rc;
}
