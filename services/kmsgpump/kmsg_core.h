// kmsgpump's core: its options and the splitter that turns kernel log reads
// into syslog lines.
#pragma once

#include <cstddef>
#include <string>

struct KmOptions {
    int level = 3;          // -s: its own log mask admits 0 up to this
    int consoleLevel = -1;  // -c: 1 to 8, -1 when absent or invalid (left as it is)
    bool foreground = false;
};

// getopt "s:c:n". 0, or -1 with err set for an unknown option or a bad -s.
int km_parseOptions(int argc, char* const* argv, KmOptions& out, std::string& err);

// Splits reads into lines. A line that begins with "<" and digits takes that
// number as its priority and loses the prefix and its ">"; others take 6.
// A read that ends inside a line keeps the partial line for the next read;
// one that grows past kKmCarryMax is passed on as it is.
constexpr size_t kKmCarryMax = 4096;
struct KmSplitter {
    std::string carry;
};
using KmLineFn = void (*)(int pri, const char* line, void* ctx);
// Returns the number of lines passed to fn.
int km_feed(KmSplitter& s, const char* buf, size_t n, KmLineFn fn, void* ctx);
