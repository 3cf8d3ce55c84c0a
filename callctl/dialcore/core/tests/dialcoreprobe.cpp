// dialcoreprobe: call-control settings from a shell, for tests.
//   dialcoreprobe set-server INDEX ADDRESS PORT [NAME]   writes server INDEX (0..3), commits 4
//   dialcoreprobe show                                   prints the four servers and the SRST
//   dialcoreprobe set-srst OPTION [ADDRESS PORT [NAME]]  SRST reference: 0 default gateway,
//                                                        1 none, 2 the address given; commits 4
//   dialcoreprobe set-connmon SECONDS                    connection-monitor duration on the
//                                                        SRST (0: the default 120 s); commits 4
//   dialcoreprobe set-security MODE                      device security mode (1 non-secure,
//                                                        2 authenticated, 3 encrypted)
//   dialcoreprobe call-event dial NUMBER [MODULE APP FLAGS]   a call request (kind 4) as another
//   dialcoreprobe call-event dtmf DIGITS [MODULE APP]         module posts it: dial out, DTMF
//   dialcoreprobe call-event state STATE [MODULE APP]         into the call, the call's state
#include "cfg_record.h"
#include "mosk_cfg.h"
#include "mosk_fifo.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Reads the whole text as one 32-bit number. Base 0 lets the prefix choose the base, so 16, 0x10
// and 020 all give sixteen. The output is written only on success.
bool word(const char* text, uint32_t* out) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = strtoull(text, &end, 0);
    // Text left over after the digits, as in 12x, leaves *end non-zero, and an empty argument
    // leaves end at its start. The range test has to come before the cast: 0x100000000 would
    // otherwise be cut to 0. A -1 wraps to the largest 64-bit value and is refused by the same
    // test.
    if (errno || !end || *end || end == text || v > 0xFFFFFFFFull)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Kind 4 on "/var/tmp/skcpque": {kind word, module, application, flags or state, 0, text}.
int callEvent(int argc, char** argv) {
    // main has checked that argc is at least 3, so argv[2] exists; argv[3] is not touched until
    // the count test below has passed.
    const char* what = argv[2];
    const uint32_t event = !strcmp(what, "dial") ? 1 : !strcmp(what, "dtmf") ? 2 : !strcmp(what, "state") ? 3 : 0;
    // A dial request has one optional number more than the others, its flags, so it may run to
    // argv[6].
    const int most = event == 1 ? 7 : 6;
    if (event == 0 || argc < 4 || argc > most) {
        fprintf(stderr, "dialcoreprobe: call-event dial NUMBER [MODULE APP FLAGS] | dtmf DIGITS "
                        "[MODULE APP] | state STATE [MODULE APP]\n");
        return 2;
    }
    uint32_t data[21] = {};
    // The event sits in the high half and the kind in the low half: dtmf gives 0x00020004.
    data[0] = (event << 16) | 4u;
    // The optional numbers start at argv[4] and go to data[1] onwards: module to data[1],
    // application to data[2], and the flags of a dial to data[3]. Those left out stay 0.
    for (int i = 4; i < argc; ++i)
        if (!word(argv[i], &data[i - 3])) {
            fprintf(stderr, "dialcoreprobe: %s is not a number\n", argv[i]);
            return 2;
        }
    // The state goes in data[3], the word a dial uses for its flags. The two cannot collide,
    // because a state request has at most six arguments and the loop above then stops at data[2].
    if (event == 3) {
        if (!word(argv[3], &data[3])) {
            fprintf(stderr, "dialcoreprobe: %s is not a state\n", argv[3]);
            return 2;
        }
    } else {
        // The text starts at word 5 of 21, which leaves 16 words or 64 bytes. At 63 bytes the last
        // one keeps its zero from the initialiser and ends the string.
        if (strlen(argv[3]) > 63) {
            fprintf(stderr, "dialcoreprobe: the text is at most 63 bytes\n");
            return 2;
        }
        memcpy(&data[5], argv[3], strlen(argv[3]));
    }
    // The kind word is passed twice, as the message's own argument and as the first of the 21 data
    // words. A refusal exits with 1, while bad arguments exit with 2.
    if (fifoNameSend("/var/tmp/skcpque", data[0], 21, data, 0) != 0) {
        fprintf(stderr, "dialcoreprobe: dialcore's queue refused the request\n");
        return 1;
    }
    return 0;
}

}  // namespace

// The set commands share one pattern: check the arguments, read the current record, change a few
// fields, write the whole record back. Exit status is 0 when done, 1 when the settings or the
// queue fail, and 2 for bad arguments. A known command with a wrong argument count matches no
// branch and ends at the usage text.
int main(int argc, char** argv) {
    // Handled before the settings record is allocated, since a call event needs none of it;
    // callEvent checks the remaining arguments itself.
    if (argc >= 3 && !strcmp(argv[1], "call-event"))
        return callEvent(argc, argv);
    auto s = std::make_unique<SCCPSettings>();
    if (argc >= 2 && !strcmp(argv[1], "show") && argc == 2) {
        if (!getSCCPSettings(s.get()))
            return 1;
        for (int i = 0; i < 4; ++i) {
            char a[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, s->HalvaneIP[i], a, sizeof a);
            // The precision ends the print after 127 bytes even if a stored name has no
            // terminating zero.
            printf("server %d name=%.127s address=%s port=%u\n", i, s->HalvaneName[i], a,
                   s->HalvaneRemotePort[i]);
        }
        char a[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, s->SRSTReferenceIP, a, sizeof a);
        printf("srst option=%u name=%.127s address=%s port=%u\n", s->SRSTReferenceOption,
               s->SRSTReferenceName, a, s->SRSTReferencePort);
        return 0;
    }
    if (argc >= 5 && argc <= 6 && !strcmp(argv[1], "set-server")) {
        char* end = nullptr;
        errno = 0;
        long index = strtol(argv[2], &end, 10);
        struct in_addr in;
        long port = strtol(argv[4], nullptr, 10);
        if (errno || *end || index < 0 || index > 3 || inet_pton(AF_INET, argv[3], &in) != 1 ||
            port < 0 || port > 65535) {
            fprintf(stderr, "dialcoreprobe: bad server\n");
            return 2;
        }
        // The record is written back whole, so it is read first to keep the other servers and
        // settings. Reading after the argument checks means a bad command does not touch the
        // settings.
        if (!getSCCPSettings(s.get()))
            return 1;
        // inet_pton leaves the address in network byte order, and the four bytes are stored just
        // so; show hands them to inet_ntop in the same order.
        memcpy(s->HalvaneIP[index], &in, 4);
        s->HalvaneRemotePort[index] = static_cast<uint32_t>(port);
        // Clearing the whole field removes the tail of a longer old name and supplies the
        // terminating zero, as strncpy below copies at most one byte less than the field. With no
        // NAME the server ends up unnamed.
        memset(s->HalvaneName[index], 0, sizeof s->HalvaneName[index]);
        if (argc == 6)
            strncpy(s->HalvaneName[index], argv[5], sizeof s->HalvaneName[index] - 1);
        return setSCCPSettings(s.get()) ? 0 : 1;
    }
    // Four arguments are left out on purpose: an address without a port falls through to the usage
    // text.
    if ((argc == 3 || (argc >= 5 && argc <= 6)) && !strcmp(argv[1], "set-srst")) {
        char* end = nullptr;
        errno = 0;
        long option = strtol(argv[2], &end, 10);
        // Address and port start at zero and are stored even when not given, so set-srst 1 also
        // wipes the address, port and name held before.
        struct in_addr in {};
        long port = 0;
        bool bad = errno || *end || option < 0 || option > 2;
        // argv[3] and argv[4] exist only from five arguments on. errno is reset and end is reused,
        // so the option's own result has to be in bad before this point.
        if (!bad && argc >= 5) {
            errno = 0;
            port = strtol(argv[4], &end, 10);
            bad = errno || *end || inet_pton(AF_INET, argv[3], &in) != 1 || port < 0 ||
                  port > 65535;
        }
        if (bad) {
            fprintf(stderr, "dialcoreprobe: bad SRST reference\n");
            return 2;
        }
        if (!getSCCPSettings(s.get()))
            return 1;
        s->SRSTReferenceOption = static_cast<uint32_t>(option);
        memcpy(s->SRSTReferenceIP, &in, 4);
        s->SRSTReferencePort = static_cast<uint32_t>(port);
        memset(s->SRSTReferenceName, 0, sizeof s->SRSTReferenceName);
        if (argc == 6)
            strncpy(s->SRSTReferenceName, argv[5], sizeof s->SRSTReferenceName - 1);
        return setSCCPSettings(s.get()) ? 0 : 1;
    }
    if (argc == 3 && !strcmp(argv[1], "set-connmon")) {
        char* end = nullptr;
        errno = 0;
        long seconds = strtol(argv[2], &end, 10);
        // The upper limit of 86400 seconds is one day; 0 is accepted and stored as it is.
        if (errno || *end || seconds < 0 || seconds > 86400) {
            fprintf(stderr, "dialcoreprobe: bad connection-monitor duration\n");
            return 2;
        }
        if (!getSCCPSettings(s.get()))
            return 1;
        s->connMonDuration = static_cast<int32_t>(seconds);
        return setSCCPSettings(s.get()) ? 0 : 1;
    }
    if (argc == 3 && !strcmp(argv[1], "set-security")) {
        char* end = nullptr;
        long mode = strtol(argv[2], &end, 10);
        if (*end || mode < 0 || mode > 3) {
            fprintf(stderr, "dialcoreprobe: bad security mode\n");
            return 2;
        }
        // The security mode lives in a record of its own with its own reader and writer, so the
        // call-control settings read by the other commands are not involved.
        SecuritySettings sec{};
        if (!getSecuritySettings(&sec))
            return 1;
        // The cast takes the type from the field itself, so it holds whether that is an
        // enumeration or an integer.
        sec.deviceSecurityMode = static_cast<decltype(sec.deviceSecurityMode)>(mode);
        return setSecuritySettings(&sec) ? 0 : 1;
    }
    fprintf(stderr, "usage: dialcoreprobe show | set-server INDEX ADDRESS PORT [NAME] | "
                    "set-srst OPTION [ADDRESS PORT [NAME]] | set-connmon SECONDS | "
                    "set-security MODE | call-event dial|dtmf|state ...\n");
    return 2;
}
