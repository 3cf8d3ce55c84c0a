// Linked into every test binary that must run inside nswrap's namespaces.
// Started by hand, such a binary would lay its tmpfs over the machine's own
// /var, create System V objects beside everyone's, or signal the machine's
// process 1: it refuses to start instead.
#include <cstdio>
#include <cstdlib>

namespace {

struct NswrapGuard {
    NswrapGuard() {
        if (std::getenv("NSWRAP_INSIDE") != nullptr)
            return;
        std::fputs("this test runs only inside sim/nswrap's namespaces: start it with ctest, "
                   "or as `build/sim/nswrap/nswrap <test> [args]`\n",
                   stderr);
        std::_Exit(2);
    }
};

const NswrapGuard gGuard;

}  // namespace
