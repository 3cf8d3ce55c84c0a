// moskprobe: drives the platform library's named queues and clocks from the
// command line, for system tests inside a device sandbox.
//
//   moskprobe fifo-read <path> <records> <block 0|1>  read and print records
//   moskprobe fifo-send <path> <kind> [word...]       send one record
//   moskprobe fifo-fill <path> <words>                send until the queue is full
//   moskprobe clock-get | clock-set <seconds> | sysclock
//   moskprobe var-get <store> <type> <index> | var-set <store> <type> <index> <value>
//   moskprobe gui-text <number> <text>   (a GUI text variable, type 4)
//   moskprobe gui-post <kind> [text]     a message on the GUI's "/var/tmp/XMLMSG" (a card: 53)
//       a variable store (gui, netutil, util, sccp); type 1, 2 or 3 = 1, 2 or 4 bytes
//   moskprobe net-get                          the network record, one key=value a line
//   moskprobe wlan-state                       wlanState and checkNetworkStatus
//   moskprobe netprofile-set <index> <static 0|1> <statictftp 0|1> <ip> <mask> <gateway>
//                            <dns> <tftp1> <tftp2>   a NetworkProfile (addresses dotted)
//   moskprobe select-profile <index>           the status record's selectedProfile (-1..3)
//   moskprobe cid-list <list>                  a caller-id list (0..3), newest first, one a line
//   moskprobe cid-add <list> <number> [name [line [id]]]   adds an entry, prints its id
//   moskprobe cid-flash                        writes the caller-id lists to flash
//   moskprobe line-get                         the line data, one key=value a line
//   moskprobe ring-type-set <n>                the line data's ring type (0 the built-in ring)
//   moskprobe status-get                       call control's words of the status record
//   moskprobe battery-set <level>              the status record's battery level
//   moskprobe call-state                       the published call state, call and line index
//   moskprobe call-state-set <state>           publishes a call state (2 no call)
//   moskprobe preserve-syslog 0|1              the status record's syslog-preserve flag
//   moskprobe dir-add <first> <last> [work [home [cell [fax]]]]   a personal contact, prints its id
//   moskprobe speeddial-set <index> <id> <type>   personal speed dial (2..99) to a contact's
//                                              number (type 0 work, 1 home, 2 cell, 3 fax)
//   moskprobe dir-fill <count>                 adds phone-book contacts "Fill <n>" until the
//                                              book holds count (at most 200), prints the count
//   moskprobe dir-loading 0|1                  holds the phone book in its loading state or not
#include "mosk_cfg.h"
#include "mosk_cid.h"
#include "mosk_clock.h"
#include "mosk_fifo.h"
#include "mosk_gui.h"
#include "mosk_line.h"
#include "mosk_misc.h"
#include "mosk_pdir.h"
#include "mosk_sig3.h"
#include "mosk_status.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Base 0 lets strtoull take decimal, 0x hex and leading-zero octal, so "010" is 8. The whole word
// must be used up: "12x" stops at the x and fails, and "abc" fails because nothing is consumed.
// "-1" wraps to the largest 64-bit value and is then stopped by max at the limits used here. out
// may already be overwritten when the result is false.
bool number(const char* s, unsigned long long max, unsigned long long& out) {
    if (!s || !*s)
        return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would make
    // a good number fail.
    errno = 0;
    out = std::strtoull(s, &end, 0);
    return errno == 0 && *end == '\0' && out <= max;
}

// Returns 2 so that a command can end with "return usage()". Status 1 is left for a library call
// that failed, which lets a test tell a wrong command line from a refused operation.
int usage() {
    std::fprintf(stderr,
                 "usage: moskprobe fifo-read <path> <records> <block> | fifo-send <path> <kind> "
                 "[word...] | fifo-fill <path> <words> | clock-get | clock-set <seconds> | "
                 "sysclock | var-get <store> <type> <index> | "
                 "var-set <store> <type> <index> <value> | gui-text <number> <text> | gui-post <kind> [text] | net-get | wlan-state | "
                 "netprofile-set <index> <static> <statictftp> <ip> <mask> <gw> <dns> <tftp1> "
                 "<tftp2> | select-profile <index> | cid-list <list> | "
                 "cid-add <list> <number> [name [line [id]]] | cid-flash | line-get | ring-type-set <n> | status-get | battery-set <level> | call-state | call-state-set <state> | "
                 "preserve-syslog 0|1 | dir-add <first> <last> [numbers...] | "
                 "speeddial-set <index> <id> <type> | dir-fill <count> | dir-loading 0|1\n");
    return 2;
}

using VarGet = int (*)(uint32_t, uint32_t, void*);
using VarSet = int (*)(uint32_t, uint32_t, const void*);
// One row for each store that var-get and var-set can name. The four pairs of library functions
// share their signatures, so varCmd needs no case for each store; a new store only needs a row in
// kStores.
struct VarStore {
    const char* name;
    VarGet get;
    VarSet set;
};
const VarStore kStores[] = {
    {"gui", getGGuiVarVal, setGGuiVarVal},
    {"netutil", getGNetutilVarVal, setGNetutilVarVal},
    {"util", getGUtilVarVal, setGUtilVarVal},
    {"sccp", getGSCCPVarVal, setGSCCPVarVal},
};

// var-get and var-set: the value travels as a u32, cut to the type's width.
int varCmd(int argc, char** argv, bool set) {
    // Stays null when the name is missing or matches no row, and the check below turns that into
    // the usage text.
    const VarStore* store = nullptr;
    for (const auto& s : kStores)
        if (argc >= 3 && !std::strcmp(argv[2], s.name))
            store = &s;
    unsigned long long type = 0, index = 0, value = 0;
    // The order matters: argc is settled before argv[3] and argv[4] are read, 5 words for a get
    // and 6 for a set. Types stop at 3, so text variables cannot be reached from here and have the
    // gui-text command instead.
    if (!store || argc != (set ? 6 : 5) || !number(argv[3], 3, type) || type < 1 ||
        !number(argv[4], GVAR_STORE_BYTES - 1, index))
        return usage();
    // The limit follows the type, so 256 for a one-byte variable is refused before the casts below
    // could cut it to 0.
    const unsigned long long max = type == 1 ? 0xFF : type == 2 ? 0xFFFF : UINT32_MAX;
    if (set && !number(argv[5], max, value))
        return usage();
    uint8_t b = static_cast<uint8_t>(value);
    uint16_t h = static_cast<uint16_t>(value);
    uint32_t w = static_cast<uint32_t>(value);
    // The library gets a pointer to an object of exactly the type's width. Pointing at w for every
    // type would tie the result to the machine's byte order: on a big-endian machine the first
    // byte of a u32 holding 5 is 0.
    void* place = type == 1 ? static_cast<void*>(&b) : type == 2 ? static_cast<void*>(&h) : &w;
    const auto t = static_cast<uint32_t>(type), i = static_cast<uint32_t>(index);
    if ((set ? store->set(t, i, place) : store->get(t, i, place)) != 0) {
        std::printf("failed\n");
        return 1;
    }
    // A get filled only the variable that place points to; the other two still hold 0, so the same
    // choice by type is made again here.
    if (!set)
        std::printf("%" PRIu32 "\n", type == 1 ? b : type == 2 ? h : w);
    return 0;
}

// Creates the queue, then prints up to n records and a closing total. With n at 0 it only creates
// the queue, reports and closes it.
int fifoReadCmd(int argc, char** argv) {
    unsigned long long n = 0, block = 0;
    if (argc != 5 || !number(argv[3], 1000000, n) || !number(argv[4], 1, block))
        return usage();
    FifoHandle q = fifoCreate(argv[2], 0);
    if (!q) {
        std::printf("create failed errno=%d\n", errno);
        return 1;
    }
    std::printf("ready\n");
    // Output to a pipe is buffered in blocks, so without the flush a test waiting for "ready"
    // before it sends would wait while this process sits in a blocking read.
    std::fflush(stdout);
    // Declared outside the loop because the total is printed after it. An early end on an empty
    // queue therefore reports the records really read, not the number asked for.
    unsigned long long got = 0;
    for (; got < n; ++got) {
        FifoRecord* r = nullptr;
        const int rc = fifoRead(q, &r, static_cast<int>(block));
        // An empty queue is a normal end and not a failure: the total still follows and the status
        // is 0.
        if (rc == FIFO_ERR_EMPTY) {
            std::printf("empty\n");
            break;
        }
        if (rc != FIFO_OK) {
            std::printf("read failed rc=%d errno=%d\n", rc, errno);
            return 1;
        }
        std::printf("kind=%" PRIu32 " count=%" PRIu32, r->kind, r->count);
        for (uint32_t i = 0; i < r->count; ++i)
            std::printf(" %" PRIu32, r->data[i]);
        std::printf("\n");
        // The record comes from fifoRead and is released here on each pass, so its fields must be
        // printed before this call.
        evqMsgFree(r);
    }
    std::printf("read %llu\n", got);
    fifoClose(q);
    return 0;
}

// Converts all the words before sending, so one bad word means that nothing is posted. With no
// words after the kind, a record with a count of 0 is sent.
int fifoSendCmd(int argc, char** argv) {
    unsigned long long kind = 0;
    if (argc < 4 || !number(argv[3], UINT32_MAX, kind))
        return usage();
    std::vector<uint32_t> words;
    for (int i = 4; i < argc; ++i) {
        unsigned long long w = 0;
        if (!number(argv[i], UINT32_MAX, w))
            return usage();
        words.push_back(static_cast<uint32_t>(w));
    }
    const int rc = fifoNameSend(argv[2], static_cast<uint32_t>(kind),
                                static_cast<uint32_t>(words.size()), words.data(), 0);
    std::printf("rc=%d\n", rc);
    // The library's own code is printed above, while the exit status only tells success from
    // failure.
    return rc == FIFO_OK ? 0 : 1;
}

// Sends records of one size until the queue refuses one, which lets a test measure how many fit or
// set up a full queue. Being full is the expected end and gives status 0; another error gives 1.
int fifoFillCmd(int argc, char** argv) {
    unsigned long long count = 0;
    if (argc != 4 || !number(argv[3], FIFO_MAX_WORDS, count))
        return usage();
    // The buffer has the largest size a record can have, whatever count is, so data() points at
    // real words even for a count of 0.
    std::vector<uint32_t> words(FIFO_MAX_WORDS, 7);
    // The loop has no end condition of its own and leaves only through the two returns. sent
    // doubles as the record's kind, so a reader can check the order: "full after 5" means that
    // kinds 0 to 4 were accepted.
    for (unsigned long long sent = 0;; ++sent) {
        const int rc = fifoNameSend(argv[2], static_cast<uint32_t>(sent),
                                    static_cast<uint32_t>(count), words.data(), 0);
        if (rc == FIFO_ERR_FULL) {
            std::printf("full after %llu\n", sent);
            return 0;
        }
        if (rc != FIFO_OK) {
            std::printf("rc=%d after %llu\n", rc, sent);
            return 1;
        }
    }
}

std::string dotted(uint32_t a) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{a};
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

std::string dottedList(const uint32_t* a, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += (i ? "," : "") + dotted(a[i]);
    return s;
}

// Texts are printed up to their field's end, terminated or not.
std::string field(const char* f, size_t n) { return std::string(f, strnlen(f, n)); }

// Reads the network record into a local copy and prints it from there. Here 0 means success,
// unlike getStatusInfo and getNetworkProfile, which return nonzero for it.
int netGetCmd() {
    NetworkSettings n{};
    if (getNetworkSettings(&n) != 0) {
        std::printf("failed\n");
        return 1;
    }
    // The strings behind the c_str() calls are temporaries that live until the end of this
    // statement. Moving one of those pointers into a variable beforehand would leave it dangling.
    std::printf("state=%" PRIu32 "\nstatus=0x%08" PRIx32 "\nip=%s\nmask=%s\ngw=%s\ndns=%s\n"
                "tftp=%s\nsiaddr=%s\nalt=%s\nserver=%s\nbackup=%s\ndomain=%s\ntftp_name=%s\n"
                "siname=%s\n",
                n.state, n.status, dotted(n.my_ip_addr).c_str(), dotted(n.subnet_mask).c_str(),
                dotted(n.defaultgw).c_str(), dottedList(n.dns_addr, 8).c_str(),
                dottedList(n.tftp_addr, 2).c_str(), dotted(n.tftp_siaddr).c_str(),
                dottedList(n.tftp_alt, 2).c_str(), dotted(n.dhcp_server).c_str(),
                dottedList(n.gw_backup, 7).c_str(), field(n.domain_name, 64).c_str(),
                field(n.tftp_name, 64).c_str(), field(n.tftp_siname, 64).c_str());
    return 0;
}

// Changes a stored profile by reading it, replacing some fields and writing it back. All arguments
// are checked before the read, so a bad address leaves the profile as it was.
int netProfileSetCmd(int argc, char** argv) {
    unsigned long long index = 0, isStatic = 0, staticTftp = 0;
    in_addr a[6]{};
    // The count of 11 is the program, the command and the nine values, all of them required; an
    // address with nothing to say is passed as 0.0.0.0.
    if (argc != 11 || !number(argv[2], 3, index) || !number(argv[3], 1, isStatic) ||
        !number(argv[4], 1, staticTftp))
        return usage();
    // inet_pton takes only full dotted quads, so "10.1" is refused. The order in a[] is address,
    // mask, gateway, DNS, then the two TFTP servers, and the assignments below rely on it.
    for (int i = 0; i < 6; ++i)
        if (inet_pton(AF_INET, argv[5 + i], &a[i]) != 1)
            return usage();
    NetworkProfile p{};
    const int idx = static_cast<int>(index);
    // The profile is loaded first so that the fields this command does not set, among them the
    // gateways and DNS servers after the first, keep their values when the whole record is written
    // back.
    if (!getNetworkProfile(&p, idx)) {
        std::printf("failed\n");
        return 1;
    }
    p.useStaticDhcp = static_cast<uint32_t>(isStatic);
    p.useStaticTftp = static_cast<uint32_t>(staticTftp);
    // s_addr is already in network byte order and is stored without a swap, in line with what
    // dotted() expects.
    p.ipAddr = a[0].s_addr;
    p.subnetMask = a[1].s_addr;
    p.gateways[0] = a[2].s_addr;
    p.dnsServers[0] = a[3].s_addr;
    p.tftpServers[0] = a[4].s_addr;
    p.tftpServers[1] = a[5].s_addr;
    if (!setNetworkProfile(&p, idx)) {
        std::printf("failed\n");
        return 1;
    }
    return 0;
}

// Prints one key=value a line, so a test can pick out a value by its key. lineState_read returns 0
// for success.
int lineGetCmd() {
    LineStateRecord r{};
    if (lineState_read(&r) != 0) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("messageWaiting=%" PRIu32 "\nringType=%" PRId32 "\nprimaryNumber=%s\nprimaryName=%s\n",
                r.messageWaiting, r.ringType, r.primaryNumber, r.primaryName);
    // The keys count from 0, so the first line appears as line0 and buttonType0.
    for (int i = 0; i < LINE_STATE_LINES; ++i)
        std::printf("line%d=%s\nbuttonType%d=%" PRIu32 "\n", i, r.lineNumber[i], i, r.lineButtonDef[i]);
    return 0;
}

int statusGetCmd() {
    StatusInfo s{};
    // Nonzero is success here, the reverse of the test in lineGetCmd.
    if (!getStatusInfo(&s)) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("cfwdAll=%" PRIu32 "\nunicodeCM=%" PRIu32 "\ncallRtpStatus=%" PRIu32 "\n", s.cfwdAll,
                s.unicodeCM, s.call_rtp_status);
    // Each LED gives one pair, status first and colour second, for example "led0=1,2".
    for (int i = 0; i < kStatusLedCount; ++i)
        std::printf("led%d=%" PRIu32 ",%" PRIu32 "\n", i, s.led_status[i], s.led_color[i]);
    return 0;
}

// Prints the three published words from one read of the record. The two indexes are signed and
// printed as such, so a negative one shows as -1 and not as a huge number.
int callStateCmd() {
    Sig3State s{};
    if (sig3_read(&s) != 0) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("callState=%" PRIu32 "\ncallIndex=%" PRId32 "\nlineIndex=%" PRId32 "\n", s.currentCallState,
                s.currCallIndex, s.currLineIndex);
    return 0;
}

int cidListCmd(int argc, char** argv) {
    unsigned long long list = 0;
    if (argc != 3 || !number(argv[2], CID_LISTS - 1, list))
        return usage();
    // The callback prints straight to stdout as the library walks the list, so nothing is
    // collected here and no context is passed.
    const int rc = SIG3GUI_iterateCidList(
        [](void*, CidRecord* e) {
            std::printf("id=0x%" PRIx32 " line=%" PRIu32 " number=%s name=%s status=%" PRIu32
                        " subscribed=%" PRIu32 " date=%02u/%02u-%02u:%02u\n",
                        e->id, e->line, e->number, e->name, e->status, e->subscribed,
                        e->dateTime[0], e->dateTime[1], e->dateTime[2], e->dateTime[3]);
            return 1;
        },
        nullptr, static_cast<uint32_t>(list), 0);
    return rc == 0 ? 0 : 1;
}

int cidAddCmd(int argc, char** argv) {
    unsigned long long list = 0, line = 1, id = 0;
    if (argc < 4 || argc > 7 || !number(argv[2], CID_LISTS - 1, list) ||
        (argc > 5 && !number(argv[5], UINT32_MAX, line)) ||
        (argc > 6 && !number(argv[6], UINT32_MAX, id)))
        return usage();
    CidRecord r{};
    // The test is >= because the terminator needs a byte: a field of N bytes takes N-1 characters.
    // Too long a text is refused here, as snprintf would quietly cut it and store a different
    // number.
    if (std::strlen(argv[3]) >= sizeof r.number || (argc > 4 && std::strlen(argv[4]) >= sizeof r.name)) {
        std::fprintf(stderr, "moskprobe: number or name too long\n");
        return 2;
    }
    std::snprintf(r.number, sizeof r.number, "%s", argv[3]);
    std::snprintf(r.name, sizeof r.name, "%s", argc > 4 ? argv[4] : "");
    r.line = static_cast<uint32_t>(line);
    r.id = static_cast<uint32_t>(id);
    // The 64-bit signed result leaves room for a negative failure value beside the whole range of
    // 32-bit ids, so it must not be narrowed before the test.
    const int64_t got = SIG3GUI_addToCidList(static_cast<uint32_t>(list), &r);
    if (got < 0) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("id=0x%" PRIx64 "\n", got);
    return 0;
}

// Tops the phone book up to a total instead of adding a fixed number, so running it again with the
// same count adds nothing. A book that already holds more is left alone and its count printed.
int dirFillCmd(int argc, char** argv) {
    unsigned long long want = 0;
    if (argc != 3 || !number(argv[2], PERDIR_MAX_ENTRIES, want))
        return usage();
    // Numbering goes on from the current count: with 5 contacts and a target of 8, n runs from 5
    // to 7 and adds "Fill 006" to "Fill 008" with the numbers 5551006 to 5551008.
    for (int n = perdir_get_count_sorted_item(0); n < static_cast<int>(want); n++) {
        PerDirRecord r{};
        std::snprintf(r.firstName, sizeof r.firstName, "Fill");
        std::snprintf(r.lastName, sizeof r.lastName, "%03d", n + 1);
        std::snprintf(r.phone[0], sizeof r.phone[0], "5551%03d", n + 1);
        // This call returns 0 for failure, unlike most of the calls here. Contacts added before
        // the failure stay in the book.
        if (perdir_add_entry(&r) == 0) {
            std::fprintf(stderr, "moskprobe: contact %d not added\n", n + 1);
            return 1;
        }
    }
    // The count is read again, so the output is what the book holds and not what was asked for.
    std::printf("%d\n", perdir_get_count_sorted_item(0));
    return 0;
}

int dirLoadingCmd(int argc, char** argv) {
    // The words are compared whole, so "01" or "1x" is refused and the first character alone
    // settles the value below.
    if (argc != 3 || (std::strcmp(argv[2], "0") != 0 && std::strcmp(argv[2], "1") != 0))
        return usage();
    if (gDir_set_loading(argv[2][0] == '1') != 0) {
        std::fprintf(stderr, "moskprobe: the loading mark is not set\n");
        return 1;
    }
    return 0;
}

// Adds a contact with up to four numbers and prints its id, which speeddial-set takes as its
// second argument.
int dirAddCmd(int argc, char** argv) {
    if (argc < 4 || argc > 8)
        return usage();
    DirRecord r{};
    // argc from 4 to 8 gives 0 to 4 numbers. Their position decides the kind: work, home, cell,
    // fax. To give a cell number alone, the two before it are passed as empty words.
    const size_t numbers = static_cast<size_t>(argc - 4);
    // All texts are measured before a field is filled, so a contact is stored with its full texts
    // or not at all. Each length must stay below its field's size to leave room for the
    // terminator.
    bool fits = std::strlen(argv[2]) < sizeof r.firstName && std::strlen(argv[3]) < sizeof r.lastName;
    for (size_t i = 0; i < numbers; ++i)
        fits = fits && std::strlen(argv[4 + i]) < sizeof r.number[i];
    if (!fits) {
        std::fprintf(stderr, "moskprobe: a name or number is too long\n");
        return 2;
    }
    std::snprintf(r.firstName, sizeof r.firstName, "%s", argv[2]);
    std::snprintf(r.lastName, sizeof r.lastName, "%s", argv[3]);
    for (size_t i = 0; i < numbers; ++i)
        std::snprintf(r.number[i], sizeof r.number[i], "%s", argv[4 + i]);
    const int64_t id = gDir_add_record(&r);
    // Only a negative value is a failure; the id is kept in 64 bits so that the two cannot be
    // confused.
    if (id < 0) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("id=%" PRId64 "\n", id);
    return 0;
}

// Binds a speed dial to one number of a contact. The type counts in the same order as the numbers
// of dir-add, so type 2 is the cell number.
int speedDialSetCmd(int argc, char** argv) {
    unsigned long long index = 0, id = 0, type = 0;
    if (argc != 5 || !number(argv[2], PDIR_SPEED_DIALS - 1, index) || !number(argv[3], UINT32_MAX, id) ||
        !number(argv[4], PDIR_NUMBER_TYPES - 1, type))
        return usage();
    // The range checks above come first because the casts would cut larger values: a type of 65536
    // would become 0 and pick the work number.
    if (spddial_set_entry(static_cast<uint32_t>(index), static_cast<uint32_t>(id),
                          static_cast<uint16_t>(type)) != 0) {
        std::printf("failed\n");
        return 1;
    }
    return 0;
}

}  // namespace

// Picks the command by name and returns its status. Commands with a function of their own check
// their arguments there; for the short ones the argument count is part of the condition, so a
// wrong count matches nothing and ends in the usage text at the bottom.
int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    const char* cmd = argv[1];
    if (!std::strcmp(cmd, "fifo-read"))
        return fifoReadCmd(argc, argv);
    if (!std::strcmp(cmd, "fifo-send"))
        return fifoSendCmd(argc, argv);
    if (!std::strcmp(cmd, "fifo-fill"))
        return fifoFillCmd(argc, argv);
    if (!std::strcmp(cmd, "clock-get") && argc == 2) {
        struct timeval tv {};
        const time_t t = lib_getCurrTimeAndDate(&tv);
        // Prints the seconds the call returns and then the microseconds it left in tv, in decimal
        // with a blank between them.
        std::printf("%lld %lld\n", static_cast<long long>(t), static_cast<long long>(tv.tv_usec));
        return 0;
    }
    if (!std::strcmp(cmd, "clock-set") && argc == 3) {
        unsigned long long s = 0;
        // The limit is 2147483647, the largest time that a signed 32-bit count of seconds can
        // hold.
        if (!number(argv[2], INT32_MAX, s))
            return usage();
        const int rc = lib_setCurrentTime(static_cast<time_t>(s));
        std::printf("rc=%d\n", rc);
        return rc == 0 ? 0 : 1;
    }
    if (!std::strcmp(cmd, "var-get"))
        return varCmd(argc, argv, false);
    if (!std::strcmp(cmd, "var-set"))
        return varCmd(argc, argv, true);
    // Testing the first character keeps out signs and empty words. atoi reads decimal only, so
    // "010" is 10 here, while number() would make it 8.
    if (!std::strcmp(cmd, "gui-text") && argc == 4 && std::isdigit(static_cast<unsigned char>(argv[2][0])))
        return setGGuiVarVal(GVAR_GUI_TEXT_TYPE, static_cast<uint32_t>(std::atoi(argv[2])), argv[3]) == 0 ? 0 : 1;
    if (!std::strcmp(cmd, "gui-post") && (argc == 3 || argc == 4)) {
        unsigned long long kind = 0;
        if (!number(argv[2], UINT32_MAX, kind))
            return usage();
        // Without a text the library gets a null pointer, which differs from an empty text given
        // as "" on the command line.
        const int rc = SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, static_cast<uint32_t>(kind),
                                          argc == 4 ? argv[3] : nullptr);
        if (rc != GUI_OK)
            std::fprintf(stderr, "moskprobe: not posted (%d)\n", rc);
        return rc == GUI_OK ? 0 : 1;
    }
    if (!std::strcmp(cmd, "net-get") && argc == 2)
        return netGetCmd();
    if (!std::strcmp(cmd, "wlan-state") && argc == 2) {
        StatusInfo st{};
        if (!getStatusInfo(&st)) {
            std::printf("failed\n");
            return 1;
        }
        // Two sources go on one line: wlanState comes from the copy of the status record, while
        // the network value is asked for at the time of printing.
        std::printf("wlanState=%" PRId32 " network=%d\n", st.wlanState, checkNetworkStatus());
        return 0;
    }
    if (!std::strcmp(cmd, "select-profile") && argc == 3) {
        const int idx = std::atoi(argv[2]);
        // "-1" is let through by an exact comparison before the range test. Of the rest, "4" and
        // "-2" fail the range, and "x", which atoi turns into 0, fails the digit test instead of
        // selecting profile 0.
        if (std::strcmp(argv[2], "-1") && (idx < 0 || idx > 3 || !std::isdigit(argv[2][0])))
            return usage();
        // This setter returns nonzero for success, as do setBatteryLevel and
        // setPreserveSyslogStatus, so the result is turned round for the exit status. The calls
        // compared with 0 follow the other convention; copying the wrong form would swap success
        // and failure.
        return setSelectedProfileStatus(idx) ? 0 : 1;
    }
    if (!std::strcmp(cmd, "battery-set") && argc == 3 && std::isdigit(static_cast<unsigned char>(argv[2][0])))
        return setBatteryLevel(static_cast<uint32_t>(std::atoi(argv[2]))) ? 0 : 1;
    if (!std::strcmp(cmd, "netprofile-set"))
        return netProfileSetCmd(argc, argv);
    if (!std::strcmp(cmd, "cid-list"))
        return cidListCmd(argc, argv);
    if (!std::strcmp(cmd, "cid-add"))
        return cidAddCmd(argc, argv);
    if (!std::strcmp(cmd, "dir-add"))
        return dirAddCmd(argc, argv);
    if (!std::strcmp(cmd, "dir-fill"))
        return dirFillCmd(argc, argv);
    if (!std::strcmp(cmd, "dir-loading"))
        return dirLoadingCmd(argc, argv);
    if (!std::strcmp(cmd, "speeddial-set"))
        return speedDialSetCmd(argc, argv);
    if (!std::strcmp(cmd, "line-get") && argc == 2)
        return lineGetCmd();
    if (!std::strcmp(cmd, "ring-type-set") && argc == 3) {
        unsigned long long n = 0;
        // The limit keeps the value within int, so the cast in the call below cannot change it.
        if (!number(argv[2], INT32_MAX, n))
            return usage();
        return LD_setRingType(static_cast<int>(n)) == 0 ? 0 : 1;
    }
    if (!std::strcmp(cmd, "status-get") && argc == 2)
        return statusGetCmd();
    // Only the exact words "0" and "1" match, and anything else falls through to the usage text
    // with status 2.
    if (!std::strcmp(cmd, "preserve-syslog") && argc == 3 &&
        (!std::strcmp(argv[2], "0") || !std::strcmp(argv[2], "1")))
        return setPreserveSyslogStatus(argv[2][0] == '1' ? 1u : 0u) ? 0 : 1;
    if (!std::strcmp(cmd, "call-state") && argc == 2)
        return callStateCmd();
    if (!std::strcmp(cmd, "call-state-set") && argc == 3) {
        unsigned long long n = 0;
        if (!number(argv[2], UINT32_MAX, n))
            return usage();
        // The state is passed on as given, with no check against known states, so a test can
        // publish an unusual one.
        return setCurrentCallState(static_cast<uint32_t>(n)) == 0 ? 0 : 1;
    }
    if (!std::strcmp(cmd, "cid-flash") && argc == 2)
        return SIG3GUI_updateCidListToFlash() == 0 ? 0 : 1;
    if (!std::strcmp(cmd, "sysclock") && argc == 2) {
        std::printf("%" PRIu32 "\n", lib_getSystemClock());
        return 0;
    }
    // Reached by an unknown command and by a known one whose argument count or form did not fit
    // its condition.
    return usage();
}
