// /bin/sealcheck: asks seald to verify a signed file, tell its header length
// or digest its content, a number of times, and reports each result, the
// time taken and the totals.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "seald_clnt.h"

namespace {

// Command-line front end for the seald client calls. parse fills Opts from the arguments, and main
// then runs the chosen operations in a fixed order, authenticate, header check, then both digests,
// once per round. Each call is timed and its result passed to one Tally, which supplies the
// closing error count and the exit status. A failed call does not stop the rounds.
void usage(const char* prog) {
    printf("\n\r");
    printf("usage: %s -F file [-AUTH [-c]] [-CHECK] [-HASH]\n\r", prog);
    printf("                  [-N count]\n\r");
    printf("    \n\r");
    printf("       -F      : signed file name\n\r");
    printf("       -AUTH   : authenticate file\n\r");
    printf("       -c      : use common key to authenticate\n\r");
    printf("       -CHECK  : check header\n\r");
    printf("       -HASH   : get hash\n\r");
    printf("       -N      : number of test repetitions\n\r");
    printf("\n\r");
}

// Prints rows of 16 bytes in hex with their text beside them. For n = 20 the second row holds 4
// bytes and 12 blanks of three spaces, which keep the text column aligned. With n = 0 only the
// title line appears.
void dump(const char* title, const uint8_t* p, unsigned n) {
    printf("--- <%s> (%u bytes) ---\n\r", title, n);
    // Sixteen characters and the closing NUL.
    char text[17];
    unsigned inLine = 0;
    for (unsigned i = 0; i < n; ++i) {
        printf(" %02x", p[i]);
        text[inLine++] = isprint(p[i]) ? static_cast<char>(p[i]) : '.';
        if (inLine == 16 || i + 1 == n) {
            for (unsigned k = inLine; k < 16; ++k)
                printf("   ");
            text[inLine] = 0;
            printf("      [%s]\n\r", text);
            inLine = 0;
        }
    }
}

// file stays null until -F is seen, which main checks for. common only picks the key for auth and
// starts nothing by itself.
struct Opts {
    const char* file = nullptr;
    bool auth = false, common = false, check = false, hash = false;
    long count = 1;
};

// 0 parsed, 1 usage shown.
int parse(int argc, char** argv, const char* prog, Opts* o) {
    if (argc < 2) {
        usage(prog);
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "-F") == 0 || strcmp(a, "-N") == 0) {
            // -F and -N need a value, so either as the last argument shows the usage.
            if (i + 1 >= argc) {
                usage(prog);
                return 1;
            }
            const char* v = argv[++i];
            // Only -F and -N get here, so the second character tells them apart.
            if (a[1] == 'F') {
                o->file = v;
                continue;
            }
            char* end = nullptr;
            // strtol sets errno on overflow but does not clear it on success, so an old value
            // would look like an error.
            errno = 0;
            const long n = strtol(v, &end, 10);
            // Refuses an overflowing number, one without digits and one with trailing text such as
            // "12x".
            if (errno || end == v || *end) {
                usage(prog);
                return 1;
            }
            // Zero and negative counts become 1, so at least one round runs.
            o->count = n < 1 ? 1 : n;
        } else if (strcmp(a, "-AUTH") == 0) {
            o->auth = true;
        } else if (strcmp(a, "-c") == 0) {
            o->common = true;
        } else if (strcmp(a, "-CHECK") == 0) {
            o->check = true;
        } else if (strcmp(a, "-HASH") == 0) {
            o->hash = true;
        } else {
            usage(prog);
            return 1;
        }
    }
    return 0;
}

// errors counts the failed calls of all rounds, while last keeps only the newest result, which
// main turns into the exit status.
struct Tally {
    int errors = 0;
    int last = 0;
    void note(int rc) {
        last = rc;
        if (rc)
            ++errors;
    }
};

// time() counts whole seconds, so a quick call usually shows 0.
void timeTaken(const char* prog, time_t t0) {
    printf("%s:  time taken %d sec\n\r", prog, static_cast<int>(time(nullptr) - t0));
}

void hashRound(const char* prog, const char* file, int32_t sel, const char* alg, Tally* t) {
    uint8_t buf[32] = {};
    // Passed by address: it goes in as the size of buf and is read afterwards as the digest
    // length.
    int len = sizeof buf;
    const time_t t0 = time(nullptr);
    const int rc = seald_getHash(file, sel, buf, &len);
    if (rc == 0) {
        printf("%s:  %s hash calculated <%s>, hashLen <%d>\n\r", prog, alg, file, len);
        char title[16];
        snprintf(title, sizeof title, "%s hash", alg);
        // A length outside 1 to 32 dumps no bytes, so the dump cannot read beyond buf.
        dump(title, buf, len > 0 && len <= 32 ? static_cast<unsigned>(len) : 0);
    } else {
        printf("%s:  get %s hash *** FAILED *** <%s>, code <%d>\n\r", prog, alg, file, rc);
    }
    timeTaken(prog, t0);
    t->note(rc);
}

}  // namespace

int main(int argc, char** argv) {
    // Drops the folder from the program name: "/bin/sealcheck" is shown as "sealcheck". argv[0] is
    // read only if argc says it exists.
    const char* slash = argc > 0 ? strrchr(argv[0], '/') : nullptr;
    const char* prog = argc > 0 ? (slash ? slash + 1 : argv[0]) : "sealcheck";
    Opts o;
    if (parse(argc, argv, prog, &o))
        return 1;
    if (!o.auth && !o.check && !o.hash) {
        printf("%s:  *** no operation specified ***\n\r", prog);
        usage(prog);
        return 0;
    }
    if (!o.file) {
        printf("%s:  *** no file specified ***\n\r", prog);
        usage(prog);
        return 0;
    }
    Tally t;
    for (long round = 0; round < o.count; ++round) {
        if (o.auth) {
            int hdrLen = -1;
            const time_t t0 = time(nullptr);
            const int rc = o.common ? seald_commonKeyVfy(o.file, &hdrLen)
                                    : seald_verify(o.file, &hdrLen);
            if (rc == 0)
                printf("%s:  file authenticated <%s>, hdrLen <%d>\n\r", prog, o.file, hdrLen);
            else
                printf("%s:  file auth *** FAILED *** <%s>, code <%d>\n\r", prog, o.file, rc);
            timeTaken(prog, t0);
            t.note(rc);
        }
        if (o.check) {
            // Starts at -1 in every round, so a length from an earlier call is never printed
            // again.
            int hdrLen = -1;
            const time_t t0 = time(nullptr);
            const int rc = seald_checkHdr(o.file, &hdrLen);
            if (rc == 0)
                printf("%s:  signed hdr checked <%s>, hdrLen <%d>\n\r", prog, o.file, hdrLen);
            else
                printf("%s:  check signed hdr *** FAILED *** <%s>, code <%d>\n\r", prog, o.file,
                       rc);
            timeTaken(prog, t0);
            t.note(rc);
        }
        if (o.hash) {
            // One round of this counts as two calls in the tally.
            hashRound(prog, o.file, SEALD_HASH_MD5, "MD5", &t);
            hashRound(prog, o.file, SEALD_HASH_SHA1, "SHA1", &t);
        }
    }
    printf("\n\r------------------------------------------\n\r\n\r");
    // Tries are rounds but errors are calls: 3 rounds with all three operations make 12 calls, so
    // up to 12 errors can stand beside 3 tries.
    printf("total-tries <%ld> auth-err <%d>\n\r", o.count, t.errors);
    printf("\n\r------------------------------------------\n\r");
    return t.last ? 1 : 0;
}
