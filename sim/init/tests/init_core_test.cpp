#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "init_core.h"

using namespace siminit;

namespace {

std::vector<uint8_t> body(int32_t action, int32_t length, const void* data = nullptr, size_t n = 0) {
    InitMsg m{};
    m.action = action;
    m.length = length;
    if (data)
        std::memcpy(m.data, data, n);
    std::vector<uint8_t> v(INIT_MSG_BODY);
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
    EXPECT_EQ(e[0].waitSeconds, 10);
    EXPECT_TRUE(e[0].respawn);
    EXPECT_EQ(e[0].args, std::vector<std::string>{"-d"});
    EXPECT_EQ(e[0].line, 3);
    EXPECT_EQ(e[1].waitSeconds, 3);
    EXPECT_EQ(e[1].args, (std::vector<std::string>{"two words", "q\"x"}));
    EXPECT_FALSE(e[2].waitReady);
    EXPECT_FALSE(e[2].respawn);
    EXPECT_TRUE(e[2].args.empty());
}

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
    EXPECT_FALSE(r.hasPid);
}

TEST(InitJournal, ValuesAreQuotedSoShellSplittingReadsThemBack) {
    EXPECT_EQ(initJournal_quote("shutdown"), "shutdown");
    EXPECT_EQ(initJournal_quote("null event"), "\"null event\"");
    EXPECT_EQ(initJournal_quote(""), "\"\"");
    EXPECT_EQ(initJournal_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(initJournal_quote("it's"), "\"it's\"");
    EXPECT_EQ(initJournal_quote("x\ny"), "\"x\\x0ay\"");
    EXPECT_EQ(initJournal_hex(reinterpret_cast<const uint8_t*>("\x01\xab"), 2), "01ab");
    EXPECT_EQ(initSig_name(SIGCONT), "SIGCONT");
    EXPECT_EQ(initJournal_time().size(), 27u);
}
