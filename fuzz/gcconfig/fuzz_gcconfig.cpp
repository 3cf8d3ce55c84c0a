// The enrolment program's configuration file and command line: any bytes as
// the file (read over the defaults), and the same bytes split at line feeds
// as the argument words.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "gc_common.h"
#include "gc_config.h"

namespace {

// Both readers report failure, so the results do not depend on the machine. noMac also empties the
// text, which leaves a terminated string for a caller that reads it anyway.
int noMfg(MfgInfo*) { return -1; }
int noMac(char* text) {
    text[0] = '\0';
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* sink = nullptr;
    static char path[64];
    // The sink doubles as the mark that the one-time setup is done. The process id in the path
    // keeps fuzzers running side by side off each other's file.
    if (!sink) {
        sink = fopen("/dev/null", "w");
        GC_setStdStreams(sink, sink);
        GC_setLogOptions(1, 1, 1);
        GC_setPlatformReaders(noMfg, noMac);
        snprintf(path, sizeof path, "/tmp/fuzz_gcconfig.%d", static_cast<int>(getpid()));
    }
    FILE* f = fopen(path, "wb");
    if (!f)
        return 0;
    const bool written = size == 0 || fwrite(data, 1, size, f) == size;
    fclose(f);
    if (written) {
        GC_config cfg;
        GC_initConfig(&cfg);
        GC_readConfig(&cfg, path);
        GC_app app{};
        GC_configApp(&cfg, &app);
    }
    unlink(path);
    // The fixed word fills the argv[0] place. An empty line gives an empty word, but a final line
    // feed adds none: "a", two line feeds, "b" and a line feed make "a", "" and "b".
    std::vector<std::string> words = {"obtaincred"};
    std::string w;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            words.push_back(w);
            w.clear();
        } else {
            w += static_cast<char>(data[i]);
        }
    }
    if (!w.empty())
        words.push_back(w);
    // The pointers lead into the strings of words, so words must not change from here on. The
    // closing null is left out of the count, as in main.
    std::vector<char*> argv;
    for (auto& s : words) argv.push_back(s.data());
    argv.push_back(nullptr);
    GC_args args;
    GC_getArgs(static_cast<int>(words.size()), argv.data(), &args);
    return 0;
}
