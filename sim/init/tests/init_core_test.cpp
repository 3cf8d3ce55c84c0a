/*
 * Feeds the start list parser, the request checks, the journal's text pieces and the boot image
 * check with literal input and compares what comes back, with no process 1 and no message queue
 * running. The request tests go through body(), which lays a record out as init receives it, and
 * then read the decoded fields of an InitRequest. The refusal tests are tables of one fault each,
 * so a failure names the case that broke. The image test damages copies of one good image, which
 * has to pass the check before the damaged copies mean anything.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <cstring>

#include "init_core.h"

using namespace siminit;

namespace {

// Builds the bytes that follow the type word. The length field is set apart from n, so a test can
// claim 33 or -1 bytes without supplying them; n itself must fit in m.data. Data that is not given
// stays zero, because m is value-initialized.
std::vector<uint8_t> body(int32_t action, int32_t length, const void* data = nullptr, size_t n = 0) {
    InitMsg m{};
    m.action = action;
    m.length = length;
    if (data)
        std::memcpy(m.data, data, n);
    std::vector<uint8_t> v(INIT_MSG_BODY);
    // The copy starts after the leading long, since initReq_check takes the type as an argument of
    // its own and expects the body to begin with the action.
    std::memcpy(v.data(), reinterpret_cast<const uint8_t*>(&m) + sizeof(long), INIT_MSG_BODY);
    return v;
}

}  // namespace

TEST(InitStartList, OptionsProgramAndArgumentsAreRead) {
    std::vector<StartEntry> e;
    std::vector<StartListError> err;
    initStart_parse("# daemons\n"
                    "\n"
                    "wait respawn /sbin/prefsd -d\n"
                    "wait=3 /sbin/relayd \"two words\" \"q\\\"x\"\n"
                    "/bin/tool\r\n",
                    e, err);
    ASSERT_TRUE(err.empty());
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].program, "/sbin/prefsd");
    EXPECT_TRUE(e[0].waitReady);
    // A bare "wait" keeps the default limit of 10 seconds, while "wait=3" below replaces it.
    EXPECT_EQ(e[0].waitSeconds, 10);
    EXPECT_TRUE(e[0].respawn);
    EXPECT_EQ(e[0].args, std::vector<std::string>{"-d"});
    EXPECT_EQ(e[0].line, 3);
    EXPECT_EQ(e[1].waitSeconds, 3);
    // Quotes keep "two words" as one argument, and \" inside quotes gives a plain quote character,
    // so the second argument is q"x.
    EXPECT_EQ(e[1].args, (std::vector<std::string>{"two words", "q\"x"}));
    EXPECT_FALSE(e[2].waitReady);
    EXPECT_FALSE(e[2].respawn);
    // This line ends in CR LF; the CR must not turn up as an argument.
    EXPECT_TRUE(e[2].args.empty());
}

// The limits 0 and 601 lie just outside what "wait=" accepts or beyond it. A word without a
// leading slash is taken for an option, so "sbin/a" is reported as an unknown option and not as a
// bad path.
TEST(InitStartList, BadLinesAreReportedAndTheRestKept) {
    const struct {
        const char* line;
        const char* reason;
    } cases[] = {
        {"wait=0 /sbin/a", "bad time limit: wait=0"},
        {"wait=601 /sbin/a", "bad time limit: wait=601"},
        {"wait=x /sbin/a", "bad time limit: wait=x"},
        {"often /sbin/a", "unknown option: often"},
        {"wait respawn", "no absolute program path"},
        {"sbin/a", "unknown option: sbin/a"},
        {"/sbin/a \"open", "unterminated quote"},
    };
    for (const auto& c : cases) {
        std::vector<StartEntry> e;
        std::vector<StartListError> err;
        initStart_parse(std::string(c.line) + "\n/sbin/ok\n", e, err);
        ASSERT_EQ(err.size(), 1u) << c.line;
        EXPECT_EQ(err[0].line, 1) << c.line;
        EXPECT_EQ(err[0].reason, c.reason);
        ASSERT_EQ(e.size(), 1u) << c.line;
        EXPECT_EQ(e[0].program, "/sbin/ok");
    }
}

// Action 0 is accepted as well, under the name "null event", although it has no bit set.
TEST(InitRequest, EveryActionOfTheTableIsKnownByName) {
    const struct {
        int32_t action;
        const char* name;
    } cases[] = {
        {0x0, "null event"}, {0x1, "sysinit"},    {0x2, "askfirst"},    {0x4, "sysstart"},
        {0x8, "poweron"},    {0x10, "networkup"}, {0x20, "shutdown"},   {0x40, "restart"},
        {0x80, "networkdown"}, {0x100, "powerdown"}, {0x200, "reset"}, {0x400, "upgrading"},
        {0x800, "charging-update"},
    };
    for (const auto& c : cases) {
        InitRequest r;
        auto b = body(c.action, 0);
        ASSERT_EQ(initReq_check(254, b.data(), b.size(), r), ReqCheck::Ok) << c.name;
        EXPECT_STREQ(r.name, c.name);
    }
}

// 0x30 is networkup and shutdown together: each bit is known, but a request may hold just one.
// Lengths 33 and -1 bracket the allowed 0 to 32, and the last row shows that 32 itself passes.
TEST(InitRequest, MalformedRequestsAreRefused) {
    const struct {
        long mtype;
        int32_t action;
        int32_t length;
        size_t size;
        ReqCheck want;
    } cases[] = {
        {254, 0x20, 33, 40, ReqCheck::BadLength},
        {254, 0x20, -1, 40, ReqCheck::BadLength},
        {254, 0x1000, 0, 40, ReqCheck::BadAction},
        {254, 0x30, 0, 40, ReqCheck::BadAction},
        {254, -1, 0, 40, ReqCheck::BadAction},
        {1, 0x20, 0, 40, ReqCheck::BadMtype},
        {254, 0x20, 0, 39, ReqCheck::BadSize},
        {254, 0x20, 0, 0, ReqCheck::BadSize},
        {255, 0x20, 32, 40, ReqCheck::Ok},
    };
    for (const auto& c : cases) {
        auto b = body(c.action, c.length);
        // The vector keeps at least one byte so that data() points at real storage in the size 0
        // case; the check is still told c.size.
        b.resize(std::max<size_t>(c.size, 1));
        InitRequest r;
        EXPECT_EQ(initReq_check(c.mtype, b.data(), c.size, r), c.want)
            << c.mtype << " " << c.action << " " << c.length << " " << c.size;
    }
}

TEST(InitRequest, DataIsDecodedByAction) {
    int32_t pid = 4321;
    InitRequest r;
    auto b = body(0x400, 4, &pid, 4);
    ASSERT_EQ(initReq_check(254, b.data(), b.size(), r), ReqCheck::Ok);
    EXPECT_TRUE(r.hasPid);
    EXPECT_EQ(r.pid, 4321);

    uint8_t net[16] = {'t', 'i', 'w', 'l', 'a', 'n', '0'};
    // The name field is 12 bytes, "tiwlan0" with five zeros after it, so the pid starts at offset
    // 12 and the data is 16 bytes long.
    std::memcpy(net + 12, &pid, 4);
    b = body(0x10, 16, net, 16);
    ASSERT_EQ(initReq_check(255, b.data(), b.size(), r), ReqCheck::Ok);
    EXPECT_EQ(r.ifname, "tiwlan0");
    EXPECT_TRUE(r.hasPid);
    EXPECT_EQ(r.pid, 4321);

    int32_t flag = 1;
    b = body(0x800, 4, &flag, 4);
    ASSERT_EQ(initReq_check(255, b.data(), b.size(), r), ReqCheck::Ok);
    EXPECT_TRUE(r.hasFlag);
    EXPECT_EQ(r.flag, 1);

    // A pid request with no data has no pid to act on.
    b = body(0x400, 0);
    ASSERT_EQ(initReq_check(254, b.data(), b.size(), r), ReqCheck::Ok);
    // r has been through the earlier requests, so the check must clear hasPid and not merely leave
    // it alone when the length is 0.
    EXPECT_FALSE(r.hasPid);
}

TEST(InitJournal, ValuesAreQuotedSoShellSplittingReadsThemBack) {
    EXPECT_EQ(initJournal_quote("shutdown"), "shutdown");
    EXPECT_EQ(initJournal_quote("null event"), "\"null event\"");
    EXPECT_EQ(initJournal_quote(""), "\"\"");
    EXPECT_EQ(initJournal_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // A single quote also forces double quotes, because a shell-style splitter would otherwise
    // take it as the start of a quoted string.
    EXPECT_EQ(initJournal_quote("it's"), "\"it's\"");
    EXPECT_EQ(initJournal_quote("x\ny"), "\"x\\x0ay\"");
    EXPECT_EQ(initJournal_hex(reinterpret_cast<const uint8_t*>("\x01\xab"), 2), "01ab");
    EXPECT_EQ(initSig_name(SIGCONT), "SIGCONT");
    // The date and time take 19 characters, the point 1, the microseconds 6 and the Z 1, which
    // makes 27.
    EXPECT_EQ(initJournal_time().size(), 27u);
}

TEST(InitStartList, SectionsMarkTheRecoveryEntries) {
    std::vector<StartEntry> e;
    std::vector<StartListError> err;
    initStart_parse("/sbin/a\n[recovery]\n/sbin/b\n[main]\n/sbin/c\n[spare]\n/sbin/d\n", e, err);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].line, 6);
    EXPECT_EQ(err[0].reason, "unknown section: [spare]");
    ASSERT_EQ(e.size(), 4u);
    // An unknown section costs only its header line: /sbin/d is still kept, and it is not marked
    // as a recovery entry.
    const bool want[] = {false, true, false, false};
    for (size_t i = 0; i < e.size(); ++i)
        EXPECT_EQ(e[i].recovery, want[i]) << e[i].program;
}

TEST(InitBootImage, OnlyAWholeImageIsBootable) {
    const std::vector<uint8_t> good = initBoot_makeImage(4096);
    ASSERT_EQ(initBoot_checkImage(good.data(), good.size()), ImageCheck::Whole);
    // The factory image is loadbuild's format: magic, big-endian length, CRC-32 with its field zero.
    EXPECT_EQ(std::memcmp(good.data(), "HSIM", 4), 0);
    // 4096 is 0x1000, which is 00 00 10 00 with the high byte first.
    EXPECT_EQ((std::vector<uint8_t>(good.begin() + 88, good.begin() + 92)),
              (std::vector<uint8_t>{0, 0, 0x10, 0}));
    // The same length must give the same bytes, so nothing that varies, such as a time, may enter
    // the image.
    EXPECT_EQ(initBoot_makeImage(4096), good);

    using Damage = void (*)(std::vector<uint8_t>&);
    const struct {
        const char* what;
        Damage damage;
        ImageCheck want;
    } cases[] = {
        {"a partition with room after the image", [](std::vector<uint8_t>& p) { p.resize(8192, 0xFF); },
         ImageCheck::Whole},
        {"erased", [](std::vector<uint8_t>& p) { p.assign(p.size(), 0xFF); }, ImageCheck::Erased},
        {"zeroed", [](std::vector<uint8_t>& p) { p.assign(p.size(), 0); }, ImageCheck::BadMagic},
        {"a byte of the magic", [](std::vector<uint8_t>& p) { p[1] ^= 0x20; }, ImageCheck::BadMagic},
        {"a byte in the body", [](std::vector<uint8_t>& p) { p[3000] ^= 0x01; }, ImageCheck::BadCrc},
        {"the last byte", [](std::vector<uint8_t>& p) { p.back() ^= 0x80; }, ImageCheck::BadCrc},
        {"a byte of the CRC", [](std::vector<uint8_t>& p) { p[95] ^= 0x01; }, ImageCheck::BadCrc},
        {"truncated", [](std::vector<uint8_t>& p) { p.resize(4000); }, ImageCheck::BadLength},
        {"shorter than a header", [](std::vector<uint8_t>& p) { p.resize(95); }, ImageCheck::BadLength},
        {"a length past the partition", [](std::vector<uint8_t>& p) { p[89] = 0x20; }, ImageCheck::BadLength},
        {"a length inside the header", [](std::vector<uint8_t>& p) { p[88] = p[89] = p[90] = 0, p[91] = 95; },
         ImageCheck::BadLength},
        {"a shorter length, its CRC not put right",
         [](std::vector<uint8_t>& p) { p[90] = 0x08; }, ImageCheck::BadCrc},
        {"erased from the middle on", [](std::vector<uint8_t>& p) {
             // The first 2048 bytes keep the magic and the length, so only the CRC can show that
             // the rest is gone.
             std::fill(p.begin() + 2048, p.end(), 0xFF);
         }, ImageCheck::BadCrc},
    };
    // The length cases turn on the field at bytes 88 to 91. Setting p[89] to 0x20 gives
    // 0x00201000, far past the 4096 bytes present, and 95 is one less than the header needs.
    // Setting p[90] to 0x08 gives 2048, which is a possible length, so that case gets as far as
    // the CRC.
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so damage does not add up from one row to the next.
        std::vector<uint8_t> p = good;
        c.damage(p);
        EXPECT_EQ(initBoot_checkImage(p.data(), p.size()), c.want)
            << c.what << ": " << initBoot_checkName(initBoot_checkImage(p.data(), p.size()));
    }
}
