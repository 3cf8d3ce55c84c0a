// Trust-list files as downloaded: the records after the header go into a
// table, the header's signer is looked up in it, and every value of the
// table lies inside the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ctl_util.h"
#include "sec_log.h"

namespace {

void discard(int, const char*) {}

bool setUp() {
    secLog_setTestSink(discard);
    secSetSyslog(1);
    return true;
}

void inside(const std::vector<uint8_t>& b, const CtlField& f) {
    if (f.len == 0)
        return;
    if (!f.value || f.value < b.data() || f.value + f.len > b.data() + b.size())
        abort();
}

}  // namespace

// Input: a whole trust-list file (header, then records); without a header
// the bytes are taken as records alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size > static_cast<size_t>(kCtlMaxFileLen))
        return 0;
    const std::vector<uint8_t> b(data, data + size);
    const int len = static_cast<int>(size);
    int hdrLen = 0;
    if (memFileGetHdrLen(b.data(), len, &hdrLen) != FA_OK || hdrLen > len)
        hdrLen = 0;
    static CtlTable t;
    int flag = 0;
    if (ctlParseRecords(&t, b.data() + hdrLen, len - hdrLen, &flag) != CTL_LIB_OK)
        return 0;
    if (t.count > kCtlMaxRecords)
        abort();
    for (int k = 0; k < t.count; ++k) {
        const CtlRecord& e = t.entry[k];
        if (e.role > kCtlMaxRole)
            abort();
        for (const CtlField* f : {&e.dns, &e.subject, &e.issuer, &e.serial, &e.pubkey,
                                  &e.signature, &e.cert})
            inside(b, *f);
        if (e.dns.len)
            CTL_FindByRoleAndDnsName(&t, e.role, reinterpret_cast<const char*>(e.dns.value),
                                     e.dns.len);
    }
    CTL_FindByRoleAndDnsName(&t, CTL_ROLE_HVM, "cm.example.com", 15);
    static FileSigner s;
    memset(&s, 0, sizeof s);
    uint32_t ts = 0;
    if (CTL_GetFileSigner(b.data(), len, &t, &s, &ts) >= 0 &&
        (s.keyForm != FA_KEY_DER_PKCS1 || s.der.p != s.keyCopy || s.der.len == 0))
        abort();
    CtlList* l = CTL_ListByRole(&t, CTL_ROLE_TFTP);
    CTL_FreeList(l);
    return 0;
}
