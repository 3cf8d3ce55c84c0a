// Test helper for the device sandbox: draws random bytes through the security
// code's generator wrapper.
//   rngprobe            two draws from the crypto kit
//   rngprobe --repeat   two draws from a stuck source (equal outputs)
// The failure record and the restart request are the real ones.
#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "sec_rng.h"

namespace {
int stuckSource(unsigned char* out, unsigned int len) {
    memset(out, 0x5A, len);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    openlog("rngprobe", LOG_PID, LOG_USER);
    if (argc > 1 && strcmp(argv[1], "--repeat") == 0)
        secRng_setSource(stuckSource);
    unsigned char a[20];
    unsigned char b[20];
    if (A_SHARandomGenerateBytes(nullptr, a, sizeof a) != 0 ||
        A_SHARandomGenerateBytes(nullptr, b, sizeof b) != 0) {
        fprintf(stderr, "rngprobe: generator failed\n");
        return 1;
    }
    printf("rngprobe: two draws done\n");
    // A restart request stops the handset shortly; stay until it does.
    if (argc > 1)
        sleep(10);
    return 0;
}
