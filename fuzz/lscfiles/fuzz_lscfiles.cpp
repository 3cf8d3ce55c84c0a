// The LSC's files as the store reads them back: any certificate, key and hash
// bytes go through the load checks, and a certificate that parses through
// the summary CERT_INFO gives, without reading past the bytes or the fields.
#include <cstdint>
#include <cstring>
#include <vector>

#include "sec_cert_info.h"
#include "sec_kit.h"
#include "sec_log.h"
#include "sec_res.h"

namespace {

void discard(int, const char*) {}

bool setUp() {
    secLog_setTestSink(discard);
    secSetSyslog(1);
    return true;
}

// Exactly n bytes of their own, so a read past the end is caught.
SecFile copyOf(const uint8_t* p, size_t n, std::vector<unsigned char>& keep) {
    keep.assign(p, p + n);
    return SecFile{keep.data(), static_cast<uint32_t>(n)};
}

}  // namespace

// Input: u16 certificate length, u16 key length (little-endian), the
// certificate, the key, then the hash file's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size < 4)
        return 0;
    const size_t certLen = data[0] | static_cast<size_t>(data[1]) << 8;
    const size_t keyLen = data[2] | static_cast<size_t>(data[3]) << 8;
    if (certLen + keyLen > size - 4)
        return 0;
    std::vector<unsigned char> c, k, h;
    const SecFile cert = copyOf(data + 4, certLen, c);
    const SecFile key = copyOf(data + 4 + certLen, keyLen, k);
    const SecFile hash = copyOf(data + 4 + certLen + keyLen, size - 4 - certLen - keyLen, h);
    SecKitCert* x = nullptr;
    SecKitPkey* p = nullptr;
    if (secRes_checkIdentity(SEC_ID_LSC, cert, key, &hash, &x, &p) == 0 &&
        secKit_certMatchesKey(x, p) != 1)
        __builtin_trap();
    secKit_certFree(x);
    secKit_pkeyFree(p);
    if (SecKitCert* parsed = secKit_certFromDer(nullptr, cert.data, cert.len)) {
        CertInfo info{};
        info.certType = SEC_ID_LSC;
        secCert_summary(parsed, 1, &info);
        if (info.subjectLength > sizeof info.subject || info.issuerLength > sizeof info.issuer ||
            info.serialLength > sizeof info.serial || info.fingerprintLength > 16)
            __builtin_trap();
        secKit_certFree(parsed);
    }
    secKit_errClear();
    return 0;
}
