// "/bin/midletctl": the application-manager model's control tool.
//   midletctl list                       the installed suites, one a line
//   midletctl next STEP [STEP ...]       how the next installs end, one step each
//                                        (the last stays): ok, fail, hang SECONDS
//   midletctl next none                  installs fail (no application manager)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mosk_midlet.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: midletctl list | next none | next ok|fail|hang SECONDS ...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
        static char out[65536];
        int n = midlet_list(out, sizeof out);
        std::fputs(out, stdout);
        return n < 0 ? 1 : 0;
    }
    if (argc < 3 || std::strcmp(argv[1], "next") != 0)
        return usage();
    if (argc == 3 && std::strcmp(argv[2], "none") == 0)
        return midlet_setNext(nullptr, 0) == 0 ? 0 : 1;
    std::vector<MidletStep> steps;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "ok") == 0) {
            steps.push_back({MIDLET_NEXT_OK, 0});
        } else if (std::strcmp(argv[i], "fail") == 0) {
            steps.push_back({MIDLET_NEXT_FAIL, 0});
        } else if (std::strcmp(argv[i], "hang") == 0 && i + 1 < argc) {
            char* end = nullptr;
            unsigned long s = std::strtoul(argv[++i], &end, 10);
            if (!end || *end != '\0' || end == argv[i] || s > 3600)
                return usage();
            steps.push_back({MIDLET_NEXT_HANG, static_cast<unsigned>(s)});
        } else {
            return usage();
        }
    }
    return midlet_setNext(steps.data(), static_cast<int>(steps.size())) == 0 ? 0 : 1;
}
