// Sandbox helper of the system tests: writes standard input to an EncFile at
// a path, or reads one to standard output, through the module and the
// handset's own key (so tests plant key files as the enrolment program would).
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "encfile.h"

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[1], "write") != 0 && strcmp(argv[1], "read") != 0)) {
        fprintf(stderr, "usage: encfileprobe write|read PATH\n");
        return 2;
    }
    if (strcmp(argv[1], "write") == 0) {
        std::string data;
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(0, buf, sizeof buf)) > 0)
            data.append(buf, static_cast<size_t>(n));
        const int rc = WriteDataToEncryptFile(reinterpret_cast<const unsigned char*>(data.data()),
                                              static_cast<unsigned>(data.size()), argv[2]);
        if (rc != 0)
            fprintf(stderr, "encfileprobe: WriteDataToEncryptFile gave %d\n", rc);
        return rc == 0 ? 0 : 1;
    }
    unsigned char* data = nullptr;
    unsigned len = 0;
    if (ReadDataFromEncryptFile(&data, &len, argv[2]) != 0) {
        fprintf(stderr, "encfileprobe: ReadDataFromEncryptFile failed\n");
        return 1;
    }
    const bool ok = fwrite(data, 1, len, stdout) == len;
    EncFile_free(data, len + 1u);
    return ok ? 0 : 1;
}
