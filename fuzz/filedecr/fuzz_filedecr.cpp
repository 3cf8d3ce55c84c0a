// Encrypted signed files as downloaded: any header's encryption info goes
// through the unwrap (no identity installed) and the content's decryption
// with a fixed key; a failure leaves the file byte-equal and nothing beside it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "file_auth_util.h"
#include "sec_filedecr.h"
#include "sec_log.h"

namespace {

void discard(int, const char*) {}

std::string gDir;

// Runs once per process, through the static in the entry point, so every input shares the one
// directory made here. Each input removes its own file at the end, which is what lets the entry
// count start from an empty directory.
bool setUp() {
    secLog_setTestSink(discard);
    secSetSyslog(1);
    char tmpl[] = "/tmp/fuzz_filedecrXXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    gDir = tmpl;
    return true;
}

// A file that cannot be opened reads as empty, so one that vanished shows up as a mismatch against
// a non-empty input.
std::vector<uint8_t> readAll(const std::string& p) {
    std::vector<uint8_t> b;
    FILE* f = fopen(p.c_str(), "rb");
    if (!f)
        return b;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

int entries() {
    int n = 0;
    DIR* d = opendir(gDir.c_str());
    if (!d)
        abort();
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            ++n;
    closedir(d);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size > 16384)
        return 0;
    const std::vector<uint8_t> b(data, data + size);
    // Only the first 8192 bytes are offered to the header parsers, while the file written below
    // holds the whole input: 10000 bytes give a len of 8192 and a file of 10000.
    const int len = static_cast<int>(size > 8192 ? 8192 : size);
    SgnHdrItem t[kSgnHdrRows];
    int hdrLen = 0;
    if (parseHdr(b.data(), len, t) != FA_OK || memFileGetHdrLen(b.data(), len, &hdrLen) != FA_OK)
        return 0;
    const std::string path = gDir + "/f.enc.sgn";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0)
        abort();
    // The info passes from saveFileEncInfo to getFileEncInfo through shared state, not an
    // argument, so the lock is held until the last use of e.
    faLock();
    saveFileEncInfo(t, hdrLen);
    const FileEncInfo* e = getFileEncInfo();
    if (e->encrypted) {
        unsigned char* key = nullptr;
        SecErrRecord err{};
        // No identity is loaded: the unwrap must refuse, never yield a key.
        if (pkeyDecrSymKey(e, &key, &err) != 0 || key)
            abort();
        static const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        const int n = symkeyDecrFile(path.c_str(), e, kKey, 16, &err);
        const std::vector<uint8_t> after = readAll(path);
        // A positive n is the new size of the file, so 100 means exactly 100 bytes must remain.
        // Zero counts as a failure, like a negative value, and then the content must equal the
        // input.
        if (n > 0 ? after.size() != static_cast<size_t>(n) : after != b)
            abort();
        // The one entry is f.enc.sgn itself; a leftover work file would make it two.
        if (entries() != 1)
            abort();
    }
    faUnlock();
    unlink(path.c_str());
    return 0;
}
