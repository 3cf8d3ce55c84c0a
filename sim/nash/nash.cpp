// /bin/nash: runs a deferred-install script's file lines below /sysroot.
#include <cstdio>
#include <cstring>

#include "nash_core.h"

int main(int argc, char** argv) {
    int i = 1;
    if (i < argc && !std::strcmp(argv[i], "--force"))
        ++i;  // a failed line never stops the script
    if (i + 1 != argc) {
        std::fprintf(stderr, "usage: nash [--force] SCRIPT\n");
        return 2;
    }
    FILE* fp = std::fopen(argv[i], "r");
    if (!fp) {
        std::perror(argv[i]);
        return 1;
    }
    int failed = nash_run(fp, "/sysroot", stderr);
    std::fclose(fp);
    return failed ? 1 : 0;
}
