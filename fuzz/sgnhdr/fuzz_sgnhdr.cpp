// Signed-file headers as downloaded: any bytes go through the parser, the
// header length, the signer and the encryption info, and every value the
// library points at lies inside the bytes. The same bytes go through
// seald's version-1.1 reading too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "file_auth_util.h"
#include "sec_log.h"

namespace {

void discard(int, const char*) {}

bool setUp() {
    secLog_setTestSink(discard);
    secSetSyslog(1);
    // Version 1.1 traces on standard output.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return true;
}

void inside(const std::vector<uint8_t>& b, const uint8_t* p, size_t len) {
    if (len == 0)
        return;
    if (!p || p < b.data() || p + len > b.data() + b.size())
        abort();
}

// Version 1.1: a header is either taken, with its values inside the bytes
// and 13 items each with a length, or refused with one of the header's codes.
void sealProfile(const std::vector<uint8_t>& b, int len) {
    if (b.empty())
        return;   // no buffer at all: a missing argument, not a header
    fileAuth_setProfile(FA_PROFILE_V11);
    SgnHdrItem t[kSgnHdrRows];
    const int rc = parseHdr(b.data(), len, t);
    if (rc == FA_OK) {
        for (int tag = 1; tag <= 14; ++tag) {
            const SgnHdrItem* i = sgnHdrItem(t, tag);
            if (!i)
                continue;
            if (i->len == 0)
                abort();
            if (!i->compound)
                inside(b, i->value, i->len);
        }
        if (sgnHdrItem(t, SGN_DGST_ALG)->value[0] != 1)
            abort();
    } else if (rc != FA_FILE_TOO_SMALL && rc != FA_FILE_FMT_ERR && rc != FA_FILE_DATA_ERR &&
               (rc < FA_BAD_DGST_ALG || rc > FA_BAD_MOD_LEN)) {
        abort();
    }
    int hdrLen = 0;
    const int hl = memFileGetHdrLen(b.data(), len, &hdrLen);
    if (hl == FA_OK ? hdrLen < kFaMinHdrLen : hl < FA_FILE_TOO_SMALL || hl > FA_FILE_DATA_ERR)
        abort();
    fileAuth_setProfile(FA_PROFILE_V20);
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
    sealProfile(b, len);
    return 0;
}
