// Sandbox helper of the system tests: sends one request through the client
// library and prints its result and the last error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sec_err.h"
#include "sec_log.h"
#include "sec_req_api.h"

namespace {

std::string hexOf(const uint8_t* p, uint32_t n, const char* sep) {
    std::string s;
    char b[4];
    for (uint32_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%s%02X", i ? sep : "", p[i]);
        s += b;
    }
    return s;
}

// The summary's fields, named as openssl x509 prints them where it has them.
void printCertInfo(const CertInfo& i) {
    printf("certType=%u\nhasCert=%u\nisValid=%u\n", i.certType, i.hasCert, i.isValid);
    const uint32_t fp = i.fingerprintLength <= sizeof i.fingerprint ? i.fingerprintLength : 0;
    const uint32_t sn = i.serialLength <= sizeof i.serial ? i.serialLength : 0;
    printf("md5 Fingerprint=%s\n", hexOf(i.fingerprint, fp, ":").c_str());
    printf("serial=%s\n", hexOf(i.serial, sn, "").c_str());
    printf("subject=%.*s\nsubjectLength=%u\n", static_cast<int>(sizeof i.subject), i.subject,
           i.subjectLength);
    printf("issuer=%.*s\nissuerLength=%u\n", static_cast<int>(sizeof i.issuer), i.issuer,
           i.issuerLength);
    printf("notBefore=%u\nnotAfter=%u\n", i.notBefore, i.notAfter);
}

int report(int rc, long ms) {
    const SecErrRecord e = secErr_getLast();
    printf("rc=%d err=%u/%u <%s> ms=%ld\n", rc, e.errClass, e.subcode, e.desc, ms);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: secreqprobe raw TYPE MAXSEC LEN | setmode M | lookup NAME TYPE | "
                        "ctlupdate | delentity TYPE [IP] | certinfo N\n");
        return 2;
    }
    secLog_setProgName("secreqprobe");
    const auto t0 = std::chrono::steady_clock::now();
    auto ms = [&] {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - t0).count());
    };
    const char* cmd = argv[1];
    int rc = -100;
    if (!strcmp(cmd, "raw") && argc == 5) {
        SecReqSlot* s = allocSecReq();
        s->reqLen = atoi(argv[4]);
        rc = sendSecReq(s, atoi(argv[2]), atoi(argv[3]));
        if (rc == 0)
            rc = recvSecRep(s);
        freeSecReq(s);
    } else if (!strcmp(cmd, "setmode") && argc == 3) {
        rc = secReq_setMode(atoi(argv[2]));
    } else if (!strcmp(cmd, "lookup") && argc == 4) {
        rc = secReq_LookupSrvr(argv[2], atoi(argv[3]));
    } else if (!strcmp(cmd, "ctlupdate") && argc == 2) {
        int tftp = 0;
        rc = secReq_CTLupdate(&tftp);
        printf("tftp=%d\n", tftp);
    } else if (!strcmp(cmd, "delentity") && argc >= 3) {
        rc = secReq_DelEntity(atoi(argv[2]), argc > 3 ? argv[3] : nullptr);
    } else if (!strcmp(cmd, "certinfo") && argc == 3) {
        CertInfo info{};
        rc = secReq_obtainCredInfo(static_cast<uint32_t>(atoi(argv[2])), &info);
        if (rc == 0)
            printCertInfo(info);
    } else {
        fprintf(stderr, "secreqprobe: bad command\n");
        return 2;
    }
    report(rc, ms());
    secReq_closeClient();
    return 0;
}
