// The server-certificate check on what a server may send: any bytes that
// parse as a certificate go through every connection type's decision, the
// name formatting and the summary; and the issuer-text matching of trust-list
// records runs on texts of any shape. Nothing may read past its bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <stdlib.h>

#include "ctl_util.h"
#include "sec_ctl.h"
#include "sec_log.h"
#include "sec_res.h"
#include "vfy_srvr.h"

namespace {

void discard(int, const char*) {}

bool setUp() {
    secLog_setTestSink(discard);
    secSetSyslog(1);
    // The lists and roots are the run's own (empty) folders.
    static char dir[] = "/tmp/fuzz_srvrcert.XXXXXX";
    static std::string base = mkdtemp(dir) ? dir : "/tmp";
    static std::string flash = base + "/flash0sec", var = base + "/varsec";
    secRes_setRoots(flash.c_str(), var.c_str());
    secRes_createDirTree();
    initSRST();
    return true;
}

// A record of the table over bytes of the input (exact lengths).
CtlField fieldOf(uint32_t tag, const std::vector<uint8_t>& b) {
    return CtlField{tag, static_cast<uint32_t>(b.size()), b.empty() ? nullptr : b.data()};
}

}  // namespace

// Input: byte 0 the mode. Mode 0: an application type, then a DER
// certificate. Mode 1: u8 length of an issuer text, the text, u8 length of a
// serial, the serial, then a record's issuer value (the rest).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size < 2)
        return 0;
    if (data[0] == 0) {
        const std::vector<uint8_t> der(data + 2, data + size);
        SecKitCert* cert = secKit_certFromDer(nullptr, der.data(), der.size());
        if (!cert)
            return 0;
        SecVfyView v{};
        v.appType = data[1] % 7;
        snprintf(v.target, sizeof v.target, "10.0.0.2");
        snprintf(v.targetIp, sizeof v.targetIp, "10.0.0.2");
        switch (v.appType) {
        case CLNT_PROXY_APP_SCCP: sccp_cert_vfy(&v, cert); break;
        case CLNT_PROXY_APP_CAPF: capf_cert_vfy(&v, cert); break;
        default: https_cert_vfy(&v, cert); break;
        }
        clpSaveSrvrCertInfo(cert, &v);
        sslPrintCert(cert, 1);
        char dn[256];
        for (int which = 0; which < 2; ++which) {
            int len = sizeof dn;
            if (getDNfromCert(cert, which, dn, &len) == 0 && strlen(dn) != static_cast<size_t>(len))
                __builtin_trap();
            char part[64];
            len = sizeof part;
            getDNpart(cert, which, "OU", part, &len);
        }
        SecErrOut e{};
        verifySRSTcert(cert, &e);
        secKit_certFree(cert);
        return 0;
    }
    size_t at = 1;
    const size_t textLen = data[at++];
    if (at + textLen + 1 > size)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + at), textLen);
    at += textLen;
    const size_t serialLen = data[at++];
    if (at + serialLen > size)
        return 0;
    const std::vector<uint8_t> serial(data + at, data + at + serialLen);
    const std::vector<uint8_t> issuer(data + at + serialLen, data + size);
    CtlTable t{};
    t.count = 1;
    t.entry[0].role = CTL_ROLE_HVM;
    t.entry[0].serial = fieldOf(CTL_TAG_SERIAL, serial);
    t.entry[0].issuer = fieldOf(CTL_TAG_ISSUER, issuer);
    t.entry[0].subject = fieldOf(CTL_TAG_SUBJECT, issuer);
    getCTLentryByDN(t, text.data(), text.size(), serial.data(), serial.size());
    getCTLentryByRoleAndDN(t, CTL_ROLE_HVM, text.data(), text.size());
    return 0;
}
