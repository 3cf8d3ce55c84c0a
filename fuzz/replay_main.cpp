// Replays a fuzz target's seed corpus once, without libFuzzer: every file of
// the seed folder (sorted by name) goes to LLVMFuzzerTestOneInput in a buffer
// of exactly its size, so a known input that regresses fails the unit run.
//
//   <target> SEED_DIR
//
// A missing folder means the target has no seeds yet: it gets the empty input.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool readFile(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out.clear();
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

void feed(const std::vector<uint8_t>& bytes) {
    // Exactly the input's bytes, so a read past its end is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    if (!bytes.empty())
        std::memcpy(copy.get(), bytes.data(), bytes.size());
    LLVMFuzzerTestOneInput(copy.get(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SEED_DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    DIR* d = opendir(dir.c_str());
    if (!d) {
        if (errno != ENOENT) {
            std::fprintf(stderr, "replay: %s: %s\n", dir.c_str(), std::strerror(errno));
            return 1;
        }
        std::printf("replay: no seeds in %s; the empty input only\n", dir.c_str());
        feed({});
        return 0;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string path = dir + "/" + e->d_name;
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    std::vector<uint8_t> bytes;
    for (const std::string& n : names) {
        if (!readFile(dir + "/" + n, bytes)) {
            std::fprintf(stderr, "replay: cannot read %s/%s\n", dir.c_str(), n.c_str());
            return 1;
        }
        // Named first, so a crash on it shows which seed.
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", n.c_str(), bytes.size());
        feed(bytes);
    }
    std::printf("replay: %zu seeds ran clean\n", names.size());
    return 0;
}
