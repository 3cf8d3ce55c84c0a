// FIPS test-vector files: any bytes parsed, and every test of both daemons
// the parse allows run in its single form (the Monte Carlo loops take too long per input),
// its results written to /dev/null.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mosk_fips.h"
#include "sec_fips.h"
#include "sec_log.h"
#include "srtp_fips.h"
#include "vxlog.h"

namespace {

void discard(int, const char*) {}
void discardVx(int, const char*) {}

FILE* sink() {
    secLog_setTestSink(discard);
    vxLogSetSink(discardVx);
    secSetSyslog(1);
    static FILE* f = fopen("/dev/null", "w");
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* out = sink();
    if (!out || size > kFipsTestFileMax)
        return 0;
    // The parser cuts its last value with a NUL one past the bytes, as the
    // reader's buffer allows.
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    fipsTestData d{};
    if (parseFIPSTestFile(buf.data(), size, &d) != 0)
        return 0;
    for (int i = 0; i < FIPS_FIELD_COUNT; ++i)
        if (d.field[i] && (d.field[i] < buf.data() || d.field[i] >= buf.data() + buf.size()))
            __builtin_trap();
    d.field[FIPS_TEST_TYPE] = "single";
    SecFipsErr err{};
    performShaTest(d, out, &err);
    performHmacTest(d, out, &err);
    performAesTest(d, out, &err);
    performTdesTest(d, out, &err);
    performRngTest(d, out, &err);
    // The media server's driver over the same slots, single forms only.
    const char* key = fipsTestField(&d, FIPS_KEY);
    const char* msg = fipsTestField(&d, FIPS_MESSAGE);
    const char* pt = fipsTestField(&d, FIPS_PLAINTEXT);
    srtpFipsTest(out, AUD_FIPS_AES_ECB, AUD_FIPS_AES_SINGLE_ENC, key, pt);
    srtpFipsTest(out, AUD_FIPS_AES_ECB, AUD_FIPS_AES_SINGLE_DEC, key, pt);
    srtpFipsTest(out, AUD_FIPS_SHA1, AUD_FIPS_SHA1_SINGLE, key, msg);
    srtpFipsTest(out, AUD_FIPS_HMAC, 0, key, msg);
    if (strnlen(err.desc, sizeof err.desc) == sizeof err.desc)
        __builtin_trap();
    return 0;
}
