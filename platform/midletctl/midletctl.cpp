// "/bin/midletctl": the application-manager model's control tool.
//   midletctl list                    the installed suites, one a line
//   midletctl next ok|fail|none       how the next installs end
//   midletctl next hang SECONDS       they hang that long, then fail
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mosk_midlet.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
        static char out[65536];
        int n = midlet_list(out, sizeof out);
        std::fputs(out, stdout);
        return n < 0 ? 1 : 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "next") == 0) {
        const char* how = argv[2];
        int rc = -1;
        if (argc == 3 && std::strcmp(how, "ok") == 0)
            rc = midlet_setNext(MIDLET_NEXT_OK, 0);
        else if (argc == 3 && std::strcmp(how, "fail") == 0)
            rc = midlet_setNext(MIDLET_NEXT_FAIL, 0);
        else if (argc == 3 && std::strcmp(how, "none") == 0)
            rc = midlet_setNext(MIDLET_NEXT_NONE, 0);
        else if (argc == 4 && std::strcmp(how, "hang") == 0) {
            char* end = nullptr;
            unsigned long s = std::strtoul(argv[3], &end, 10);
            if (end && *end == '\0' && end != argv[3] && s <= 3600)
                rc = midlet_setNext(MIDLET_NEXT_HANG, static_cast<unsigned>(s));
        }
        if (rc == 0)
            return 0;
    }
    std::fprintf(stderr, "usage: midletctl list | next ok|fail|none | next hang SECONDS\n");
    return 2;
}
