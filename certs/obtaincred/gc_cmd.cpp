// The enrolment program's command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "certs_status.h"
#include "gc_common.h"
#include "gc_config.h"

// Parses the command line into a GC_args record. GC_getArgs returns 0 when the program should go
// on, and non-zero when it should end, which covers help and version output as well as mistakes.
// The text values stored in the record point into argv, so argv must outlive it.
#define GC_SRCFILE "gc_cmd.c"

namespace {

const char* const kUsage[] = {
    " usage:  obtaincred.vxr  [options]",
    "",
    "   -h                 : this usage help",
    "   -f <cfg file name> : config file",
    "                        . specify \"none\" to use defaults",
    "   -k <key len>       : key length",
    "                        . valid values are 512, 1024, 2048",
    "   -n <num certs>     : num certs to get",
    "                        . valid values are 1 through 1000",
    "   -p <proxy URL>     : http proxy to reach CA",
    "                        . (optional)",
    "   -l <log file name> : optional log file to create",
    "                        . default is stdout",
    "                        . specify \"none\" to disable",
    "   -i                 : print normal info ",
    "   -d                 : print more debug info",
    "   -q                 : run quiet",
    "                        . no normal output to stdout",
    "                        . over-rides -d option",
    "   -c                 : clean start",
    "                        . force deletion of any existing installation",
    "   -v                 : version info",
    "",
};

// Returns 1 so that the parser can print the help and stop in one statement.
int usage() {
    GC_printVersion();
    FILE* out = GC_stdout();
    for (const char* line : kUsage)
        fprintf(out, "%s\n\r", line);
    fflush(out);
    return 1;
}

}  // namespace

// Options are single letters, each in its own argument, with any value in the next one. A repeated
// option overwrites the earlier value.
int GC_getArgs(int argc, char** argv, GC_args* args) {
    if (!argv || !args)
        return kGcErrBadArg;
    *args = GC_args{0, 1, 0, 0, 0, 0, nullptr, "stdout", nullptr};
    for (int i = 1; i < argc; ++i) {
        const char* o = argv[i];
        // Refuses anything but a dash and one letter, so "-k2048" and "-id" both print the help.
        if (!o || o[0] != '-' || !o[1] || o[2])
            return usage();
        const char opt = o[1];
        // The check above rules out a zero letter, which strchr would otherwise find at the end of
        // the list.
        if (strchr("fknpl", opt)) {
            const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
            // A value may not start with a dash: "-n -5" ends here, not at the range test.
            if (!v || v[0] == '-')
                return usage();
            ++i;
            if (opt == 'f') {
                args->configFile = v;
            } else if (opt == 'k') {
                if (strcmp(v, "512") && strcmp(v, "1024") && strcmp(v, "2048"))
                    return usage();
                args->keySize = atoi(v);
            } else if (opt == 'n') {
                char* end = nullptr;
                const long n = strtol(v, &end, 10);
                // "12x" leaves end at the "x"; an empty value gives 0 and an overflowing one
                // LONG_MAX, both outside the range.
                if (*end || n < 1 || n > 1000)
                    return usage();
                args->numCerts = static_cast<int32_t>(n);
            } else if (opt == 'p') {
                args->proxyUrl = v;
            } else {
                args->logFile = v;
            }
            continue;
        }
        switch (opt) {
        case 'i': args->info = 1; break;
        case 'd': args->debug = 1; break;
        case 'q': args->quiet = 1; break;
        case 'c': args->cleanStart = 1; break;
        case 'v': GC_printVersion(); return 1;
        default: return usage();  // -h and any other
        }
    }
    // Done after the loop so that -q wins over -d in either order.
    if (args->quiet)
        args->debug = 0;
    // A null configFile is how later code learns to keep the defaults.
    if (!args->configFile || !*args->configFile || !strcmp(args->configFile, "none")) {
        args->configFile = nullptr;
        GC_LOG(GC_INFO, 0, "GC_getArgs: no config file specified, will use defaults");
        return 0;
    }
    if (access(args->configFile, R_OK) != 0) {
        GC_LOGF(GC_EROR, 1, "GC_getArgs: config file not found or not readable, <%s>",
                args->configFile);
        return 1;
    }
    return 0;
}
