// Signed-file headers as downloaded: any bytes go through the parser, the
// header length, the signer and the encryption info, and every value the
// library points at lies inside the bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "file_auth_util.h"
#include "sec_log.h"

namespace {

void discard(int, const char*) {}

bool setUp() {
    secLog_setTestSink(discard);
    secSetSyslog(1);
    return true;
}

void inside(const std::vector<uint8_t>& b, const uint8_t* p, size_t len) {
    if (len == 0)
        return;
    if (!p || p < b.data() || p + len > b.data() + b.size())
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    const std::vector<uint8_t> b(data, data + size);
    const int len = static_cast<int>(size > 8192 ? 8192 : size);
    SgnHdrItem t[kSgnHdrRows];
    if (parseHdr(b.data(), len, t) == FA_OK) {
        for (const SgnHdrItem& i : t)
            if (!i.compound)
                inside(b, i.value, i.len);
        int hdrLen = 0;
        if (memFileGetHdrLen(b.data(), len, &hdrLen) == FA_OK) {
            faLock();
            saveFileEncInfo(t, hdrLen);
            const FileEncInfo* e = getFileEncInfo();
            inside(b, e->fileName.p, e->fileName.len);
            inside(b, e->iv.p, e->iv.len);
            inside(b, e->encKey.p, e->encKey.len);
            inside(b, e->contentHash.p, e->contentHash.len);
            if (e->result != FA_OK && (e->result < FA_BAD_DGST_ALG || e->result > FA_BAD_CONTENT_HASH))
                abort();
            faUnlock();
        }
    }
    FaBytes n, s, i;
    uint32_t ts = 0;
    if (memFileGetSigner(b.data(), len, &n, &s, &i, &ts) == FA_OK) {
        inside(b, n.p, n.len);
        inside(b, s.p, s.len);
        inside(b, i.p, i.len);
    } else if (n.p || n.len || s.p || i.p) {
        abort();
    }
    return 0;
}
