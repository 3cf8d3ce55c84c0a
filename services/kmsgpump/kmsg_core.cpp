/*
 * Parses kmsgpump's command line and cuts raw kernel log bytes into lines for a callback. km_feed
 * gathers bytes in the splitter's carry until a newline or the size cap, then emit takes off the
 * priority prefix and calls the callback. The carry is the only state kept between reads, so a
 * KmSplitter belongs to one stream, fed in order.
 */
#include "kmsg_core.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

int km_parseOptions(int argc, char* const* argv, KmOptions& o, std::string& err) {
    o = KmOptions{};
    // getopt keeps its position in globals; resetting it lets the function be called repeatedly in
    // one process. opterr = 0 stops getopt's own messages, since err carries the text.
    optind = 1;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "s:c:n")) != -1) {
        switch (c) {
        case 's': {
            char* end = nullptr;
            errno = 0;
            long v = std::strtol(optarg, &end, 10);
            if (errno || !*optarg || *end || v < 0 || v > 7) {
                err = std::string("bad log level ") + optarg;
                return -1;
            }
            o.level = static_cast<int>(v);
            break;
        }
        case 'c':
            // One digit 1 to 8; anything else leaves the console level alone.
            if (optarg[0] >= '1' && optarg[0] <= '8' && optarg[1] == '\0')
                o.consoleLevel = optarg[0] - '0';
            else
                o.consoleLevel = -1;
            break;
        case 'n':
            o.foreground = true;
            break;
        default:
            err = std::string("unknown option -") + static_cast<char>(optopt ? optopt : '?');
            return -1;
        }
    }
    if (optind < argc) {
        err = std::string("unexpected argument ") + argv[optind];
        return -1;
    }
    return 0;
}

namespace {

void emit(const std::string& raw, KmLineFn fn, void* ctx) {
    const char* p = raw.c_str();
    int pri = 6;
    if (p[0] == '<' && p[1] >= '0' && p[1] <= '9') {
        const char* q = p + 1;
        long v = 0;
        while (*q >= '0' && *q <= '9') {
            // Stops growing past a million, so a long run of digits cannot overflow, while the
            // loop still consumes them. "<9999>" exceeds 1023 and gets 6, yet loses its prefix.
            if (v < 1000000)
                v = v * 10 + (*q - '0');
            ++q;
        }
        pri = v < 1024 ? static_cast<int>(v) : 6;
        p = *q == '>' ? q + 1 : q;
    }
    fn(pri, p, ctx);
}

}  // namespace

int km_feed(KmSplitter& s, const char* buf, size_t n, KmLineFn fn, void* ctx) {
    int lines = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (c == '\n') {
            // An empty line is passed on and counted too. The callback's pointer refers to the
            // carry, so it is valid only during the call.
            emit(s.carry, fn, ctx);
            s.carry.clear();
            ++lines;
        } else if (c != '\0') {
            s.carry += c;
            if (s.carry.size() >= kKmCarryMax) {
                emit(s.carry, fn, ctx);
                s.carry.clear();
                ++lines;
            }
        }
    }
    return lines;
}
