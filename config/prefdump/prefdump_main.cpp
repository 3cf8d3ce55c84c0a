// prefdump: prints sections of the settings on the console.
#include <cstdio>

#include "airlink.h"
#include "prefdump.h"

int main(int argc, char** argv) {
    wlanAPI_init("prefdump");
    uint32_t sections = 0;
    int status;
    if (prefdump_parseArgs(argc, argv, &sections) != 0) {
        std::printf("%s\n", kPrefdumpUsage);
        status = 1;
    } else {
        status = prefdump_run(stdout, sections);
    }
    std::fflush(stdout);
    wlanAPI_deinit();
    return status;
}
