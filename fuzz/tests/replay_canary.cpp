// A stand-in fuzz target for the seed replay's own test: logs each input it
// gets (its size and bytes) to $REPLAY_CANARY_LOG and aborts on one that
// starts with "boom", as a regressed parser would.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void note(const char* text) {
    const char* path = std::getenv("REPLAY_CANARY_LOG");
    FILE* f = path ? std::fopen(path, "a") : nullptr;
    if (!f)
        std::abort();
    std::fputs(text, f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    note("init\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char line[128];
    std::snprintf(line, sizeof line, "%zu:%.*s\n", size, static_cast<int>(size < 32 ? size : 32),
                  reinterpret_cast<const char*>(data));
    note(line);
    if (size >= 4 && std::memcmp(data, "boom", 4) == 0)
        std::abort();
    return 0;
}
