// EncFile reader: any file content gives a clean refusal or the plain data,
// and the file is only ever rewritten after a successful decryption.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "encfile.h"
#include "product_settings.h"

namespace {

std::string gDir;

int fakeMfg(unsigned char out[kEncMfgInfoLen]) {
    memset(out, 0x3C, kEncMfgInfoLen);
    return 0;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (size && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
}

void removeDir() {
    unlink((gDir + "/key.pvt").c_str());
    unlink((gDir + "/product.conf").c_str());
    rmdir(gDir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/fuzz_encfile.XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    gDir = tmpl;
    atexit(removeDir);
    // Fuzzing values, not the product's.
    const char conf[] =
        "encfile.syskey.piece1=fuzzfuzzfuzzfuzzfuz\n"
        "encfile.syskey.piece2=zzufzzufzzufzzufzzuf\n"
        "encfile.syskey.piece3=01234567890123456789\n";
    const std::string confPath = gDir + "/product.conf";
    writeFile(confPath, reinterpret_cast<const uint8_t*>(conf), sizeof conf - 1);
    chmod(confPath.c_str(), 0600);
    prodSet_setPath(confPath.c_str());
    encfile_setMfgInfoSource(fakeMfg);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = gDir + "/key.pvt";
    writeFile(path, data, size);
    unsigned char* plain = nullptr;
    unsigned int len = 0;
    if (ReadDataFromEncryptFile(&plain, &len, path.c_str()) == 0) {
        // Every byte handed out is inside the buffer (the sanitizer checks).
        volatile unsigned char last = plain[len];
        (void)last;
        EncFile_free(plain, len + 1u);
    }
    if (DecryptFile(path.c_str(), "fuzz phrase") != 0) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != size)
            abort();  // a refused file stays as it was
    }
    return 0;
}
