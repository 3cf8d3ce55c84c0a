// The SRST state cache: storing, answering, the server list, the file and its refusals, and the
// registration-data requests.
#include "srst.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// ---- Captured sends and log lines -------------------------------------------------------------

struct Sent {
    // A copy of the first four bytes of msg, so tests can compare the id without decoding.
    uint32_t id;
    std::vector<uint8_t> msg;   // id first
};
std::vector<Sent> gSent;
std::vector<std::string> gLog;

// Stands in for the socket send. The first 8 bytes are framing and are dropped, so msg starts at
// the message id. Returning the full length reports a complete send.
long fakeSend(int, const void* buffer, uint32_t length, int) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    Sent s;
    s.msg.assign(p + 8, p + length);
    memcpy(&s.id, p + 8, 4);
    gSent.push_back(s);
    return static_cast<long>(length);
}
// Does nothing, so sends in the tests do not wait.
void fakeHold(uint32_t) {}
uint32_t fakeClock() { return 100; }

// Formats the line at once, because the va_list is valid only during the call. Text past 511
// characters is cut.
void captureLog(int, const char* fmt, va_list ap) {
    char line[512];
    vsnprintf(line, sizeof line, fmt, ap);
    gLog.emplace_back(line);
}

// Matches a part of a line, so tests can check a message without knowing its whole text.
bool logged(const std::string& text) {
    for (const auto& l : gLog)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// Gives each test its own temporary directory, a fresh cache and a link whose sends end up in
// gSent. The cache is not loaded here: tests that store or answer call srstLoad first, and
// NothingSavedBeforeLoad depends on it being left out.
class Srst : public ::testing::Test {
protected:
    void SetUp() override {
        // The capture lists are globals and outlive a test, so they are emptied before each one.
        gSent.clear();
        gLog.clear();
        sccp_setLogger(captureLog);
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/srst_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir + "/srststate.dat";
        cache = std::make_unique<SrstCache>();
        usePath(*cache);
        // fakeSend ignores the descriptor; it only has to look open. ClosedPrimaryMeansNothingSent
        // sets it to -1 for the opposite case.
        link.sockets[0] = 7;
        link.send = fakeSend;
        link.wlanHold = fakeHold;
        link.clock = fakeClock;
    }
    void TearDown() override {
        // Detaches the capture function, so nothing is logged into gLog between tests.
        sccp_setLogger(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void usePath(SrstCache& c) { snprintf(c.path, sizeof c.path, "%s", file.c_str()); }

    // A file that cannot be opened reads as an empty vector, the same as a file of no bytes.
    std::vector<uint8_t> readFile() const {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The ASSERT macros return from this helper only; the calling test goes on after a failure
    // here.
    void writeFile(const void* data, size_t n) const {
        FILE* f = fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(data, 1, n, f), n);
        fclose(f);
    }

    std::string dir, file;
    std::unique_ptr<SrstCache> cache;
    SccpLink link;
};

// ---- Received messages, as the decoder gives them ---------------------------------------------

SccpRxMsg lineState(uint32_t line, const char* number, const char* name, const char* label,
                    uint32_t options = 0, uint32_t id = SCCP_LINE_STAT) {
    SccpRxMsg m{};
    // id may be the version-2 form while v1Id stays the version-1 id, which is how a test feeds
    // the same values in either form.
    m.id = id;
    m.v1Id = SCCP_LINE_STAT;
    m.u.lineStat.lineNumber = line;
    snprintf(m.u.lineStat.dirNumber, sizeof m.u.lineStat.dirNumber, "%s", number);
    snprintf(m.u.lineStat.fqName, sizeof m.u.lineStat.fqName, "%s", name);
    snprintf(m.u.lineStat.label, sizeof m.u.lineStat.label, "%s", label);
    m.u.lineStat.displayOptions = options;
    return m;
}

SccpRxMsg forwardState(uint32_t line, uint32_t active, const char* allNumber) {
    SccpRxMsg m{};
    m.id = m.v1Id = SCCP_FORWARD_STAT;
    m.u.forwardStat.active = active;
    m.u.forwardStat.lineNumber = line;
    // One argument drives both the overall flag and the forward-all flag, so an inactive entry can
    // still carry a number.
    m.u.forwardStat.fwdAllActive = active;
    snprintf(m.u.forwardStat.fwdAllNumber, sizeof m.u.forwardStat.fwdAllNumber, "%s", allNumber);
    return m;
}

SccpRxMsg speedDial(uint32_t number, const char* dir, const char* name) {
    SccpRxMsg m{};
    m.id = m.v1Id = SCCP_SPEEDDIAL_STAT;
    m.u.speedDialStat.number = number;
    snprintf(m.u.speedDialStat.dirNumber, sizeof m.u.speedDialStat.dirNumber, "%s", dir);
    snprintf(m.u.speedDialStat.displayName, sizeof m.u.speedDialStat.displayName, "%s", name);
    return m;
}

// Three lines and a speed dial: not the default template.
SccpRxMsg buttonTemplate() {
    SccpRxMsg m{};
    m.id = m.v1Id = SCCP_BUTTON_TEMPLATE;
    m.u.buttonTemplate.offset = 0;
    m.u.buttonTemplate.count = 4;
    m.u.buttonTemplate.total = 4;
    // Each pair is instance, then type: type 9 with instances 1 to 3, then type 2 with instance 1.
    const SccpButtonDef defs[4] = {{1, 9}, {2, 9}, {3, 9}, {1, 2}};
    memcpy(m.u.buttonTemplate.defs, defs, sizeof defs);
    return m;
}

void fill(SrstCache& c) {
    ASSERT_EQ(srstStoreAnswer(c, buttonTemplate()), 0);
    ASSERT_EQ(srstStoreAnswer(c, lineState(1, "5001", "Ann Example", "Ann")), 0);
    ASSERT_EQ(srstStoreAnswer(c, lineState(3, "5003", "Desk", "Desk 3", 15)), 0);
    ASSERT_EQ(srstStoreAnswer(c, forwardState(2, 1, "6000")), 0);
    ASSERT_EQ(srstStoreAnswer(c, speedDial(5, "7005", "Help desk")), 0);
    const char* names[4] = {"cm-a.example", "cm-b.example", "", ""};
    // Addresses are passed in host byte order; a zero marks an empty slot.
    const uint32_t addrs[4] = {0x0A000001, 0x0A000002, 0, 0};
    const uint16_t ports[4] = {2000, 2001, 0, 0};
    srstSetServerList(c, names, addrs, ports, 4);
}

// ---- Storing ----------------------------------------------------------------------------------

TEST_F(Srst, StoreResults) {
    srstLoad(*cache);
    SccpRxMsg other{};
    other.id = other.v1Id = SCCP_DEFINE_TIME_DATE;
    // The result 1 means a message kind the cache does not keep. It is not an error and leaves the
    // modified flag alone.
    EXPECT_EQ(srstStoreAnswer(*cache, other), 1);
    EXPECT_FALSE(cache->modified);
    // The result 2 means nothing was stored. Line and forward numbers run from 1 to 9, so 0 and 10
    // fall just outside, and speed dials also start at 1.
    EXPECT_EQ(srstStoreAnswer(*cache, lineState(0, "1", "a", "b")), 2);
    EXPECT_EQ(srstStoreAnswer(*cache, lineState(10, "1", "a", "b")), 2);
    EXPECT_EQ(srstStoreAnswer(*cache, forwardState(10, 1, "1")), 2);
    EXPECT_EQ(srstStoreAnswer(*cache, speedDial(0, "1", "a")), 2);
    EXPECT_FALSE(cache->modified);
    EXPECT_EQ(cache->current.present, 0u);

    fill(*cache);
    EXPECT_TRUE(cache->modified);
    // Compares the whole flag word, so a stray bit fails too. Lines and forwards share one flag
    // per kind, while each speed dial has a bit of its own.
    EXPECT_EQ(cache->current.present, SRST_HAS_TEMPLATE | SRST_HAS_LINES | SRST_HAS_FORWARDS |
                                          srstSpeedDialBit(5) | SRST_HAS_SERVERS);
    EXPECT_EQ(cache->current.lines[2].id, static_cast<uint32_t>(SCCP_LINE_STAT));
    EXPECT_EQ(cache->current.lines[2].line, 3u);
    EXPECT_STREQ(cache->current.lines[2].label, "Desk 3");
    EXPECT_EQ(cache->current.lines[2].displayOptions, 15u);
    EXPECT_EQ(cache->current.forwards[1].line, 2u);
    EXPECT_STREQ(cache->current.forwards[1].allNumber, "6000");
    EXPECT_STREQ(cache->current.speedDials[4].name, "Help desk");
}

TEST_F(Srst, SameLineStateTwiceIsUnchanged) {
    srstLoad(*cache);
    EXPECT_EQ(srstStoreAnswer(*cache, lineState(2, "5002", "B", "b")), 0);
    // Reset by hand, so that a later true can only come from the stores that follow.
    cache->modified = false;
    EXPECT_EQ(srstStoreAnswer(*cache, lineState(2, "5002", "B", "b")), 2);
    EXPECT_FALSE(cache->modified);
    // The version-2 form is stored as its version-1 record: the same values are unchanged.
    EXPECT_EQ(srstStoreAnswer(*cache, lineState(2, "5002", "B", "b", 0, SCCP_LINE_STAT_V2)), 2);
    // A different label alone is enough to count as a change.
    EXPECT_EQ(srstStoreAnswer(*cache, lineState(2, "5002", "B", "new label")), 0);
    EXPECT_TRUE(cache->modified);
}

TEST_F(Srst, LongTextsStayInTheirFields) {
    srstLoad(*cache);
    SccpRxMsg m = lineState(1, "123456789012345678901234", "n", "l");
    EXPECT_EQ(srstStoreAnswer(*cache, m), 0);
    // Compared as 24 raw bytes, because the text is not relied on to have a terminator within the
    // field. The check after it shows that the digits did not spill into fqName.
    EXPECT_EQ(memcmp(cache->current.lines[0].dirNumber, "123456789012345678901234", 24), 0);
    EXPECT_EQ(cache->current.lines[0].fqName[0], 'n');
}

// ---- Answering --------------------------------------------------------------------------------

TEST_F(Srst, AnswersFromAnEmptyCache) {
    srstLoad(*cache);
    // One request with the answer it must produce. index counts from 0, while the message and the
    // log carry index + 1.
    struct Case {
        uint32_t request;
        int index;
        uint32_t answer;
        size_t length;
        // This is 8 for the forward state, whose active word comes before the line number, and 4
        // for the others.
        size_t numberAt;   // the word that carries index + 1
        const char* log;
    } cases[] = {
        {SCCP_FORWARD_STAT_REQ, 2, SCCP_FORWARD_STAT, 96, 8, "FwdStatReq 3\n"},
        {SCCP_SPEEDDIAL_STAT_REQ, 0, SCCP_SPEEDDIAL_STAT, 72, 4, "SpeedDialReq 1 Responded\n"},
        {SCCP_LINE_STAT_REQ, 8, SCCP_LINE_STAT, 116, 4, "LineStatReq 9 Responded\n"},
        {SCCP_LINE_STAT_REQ, 9, SCCP_LINE_STAT, 116, 4, "LineStatReq 10\n"},   // out of range
    };
    // The last row is one past the last line. It still gets an answer with a zero body and returns
    // 1, but its log line lacks the word Responded.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.log);
        gSent.clear();
        gLog.clear();
        EXPECT_EQ(srstAnswer(*cache, link, k.request, k.index), 1);
        ASSERT_EQ(gSent.size(), 1u);
        EXPECT_EQ(gSent[0].id, k.answer);
        ASSERT_EQ(gSent[0].msg.size(), k.length);
        uint32_t number;
        memcpy(&number, gSent[0].msg.data() + k.numberAt, 4);
        EXPECT_EQ(number, static_cast<uint32_t>(k.index + 1));
        // Starts after the id and skips the number word; the rest of the body must be zero, so
        // nothing left over in memory is sent.
        for (size_t i = 4; i < k.length; ++i) {
            if (i < k.numberAt || i >= k.numberAt + 4) {
                ASSERT_EQ(gSent[0].msg[i], 0) << "byte " << i;
            }
        }
        EXPECT_TRUE(logged(k.log));
    }
}

// The two kinds differ on an empty cache: the template request falls back to a built-in default,
// while the server request has no fallback and gets no answer.
TEST_F(Srst, EmptyCacheAnswersTheDefaultTemplateAndNoServerList) {
    srstLoad(*cache);
    EXPECT_EQ(srstAnswer(*cache, link, SCCP_BUTTON_TEMPLATE_REQ, 0), 1);
    ASSERT_EQ(gSent.size(), 1u);
    ASSERT_EQ(gSent[0].msg.size(), sizeof(SrstButtonTemplateMsg));
    SrstButtonTemplateMsg t;
    memcpy(&t, gSent[0].msg.data(), sizeof t);
    EXPECT_EQ(t.id, static_cast<uint32_t>(SCCP_BUTTON_TEMPLATE));
    EXPECT_EQ(t.offset, 0u);
    EXPECT_EQ(t.count, 6u);
    EXPECT_EQ(t.total, 6u);
    const SccpButtonDef first[6] = {{1, 9}, {2, 9}, {1, 2}, {2, 2}, {3, 2}, {4, 2}};
    for (uint32_t i = 0; i < kSccpButtonDefs; ++i) {
        // The default has two type 9 and four type 2 buttons. The remaining definitions hold
        // instance 0 with type 255, and srstButtonsFromTemplate skips them by that instance.
        const SccpButtonDef want = i < 6 ? first[i] : SccpButtonDef{0, 255};
        EXPECT_EQ(t.defs[i].instance, want.instance) << i;
        EXPECT_EQ(t.defs[i].type, want.type) << i;
    }
    // The spelling here must match the logged text letter for letter, since logged compares
    // characters.
    EXPECT_TRUE(logged("ButtonTemplate Resquest\n"));
    EXPECT_TRUE(logged("ButtonTemplate Responded\n"));

    gSent.clear();
    // The request is logged before the lookup, so its line appears even though the result is 0 and
    // nothing goes out.
    EXPECT_EQ(srstAnswer(*cache, link, SCCP_SERVER_REQ, 0), 0);
    EXPECT_TRUE(gSent.empty());
    EXPECT_TRUE(logged("ServerReq\n"));
    EXPECT_FALSE(logged("SeverReq Responded\n"));
}

// Covers the template and server requests too, although the other tests give those index 0.
TEST_F(Srst, NegativeIndexSendsNothing) {
    srstLoad(*cache);
    for (uint32_t r : {SCCP_FORWARD_STAT_REQ, SCCP_SPEEDDIAL_STAT_REQ, SCCP_LINE_STAT_REQ,
                       SCCP_BUTTON_TEMPLATE_REQ, SCCP_SERVER_REQ})
        EXPECT_EQ(srstAnswer(*cache, link, r, -1), 0);
    EXPECT_TRUE(gSent.empty());
}

TEST_F(Srst, AnswersFromStoredEntries) {
    srstLoad(*cache);
    fill(*cache);

    // Four definitions in place of the default six show that the stored template was used.
    srstAnswer(*cache, link, SCCP_BUTTON_TEMPLATE_REQ, 0);
    ASSERT_EQ(gSent.size(), 1u);
    SrstButtonTemplateMsg t;
    memcpy(&t, gSent[0].msg.data(), sizeof t);
    EXPECT_EQ(t.count, 4u);
    EXPECT_EQ(t.defs[2].instance, 3);
    EXPECT_EQ(t.defs[2].type, 9);
    EXPECT_EQ(t.defs[3].type, 2);

    gSent.clear();
    srstAnswer(*cache, link, SCCP_LINE_STAT_REQ, 2);
    ASSERT_EQ(gSent.size(), 1u);
    SrstLineStateMsg l;
    memcpy(&l, gSent[0].msg.data(), sizeof l);
    EXPECT_EQ(l.line, 3u);
    EXPECT_STREQ(l.dirNumber, "5003");
    EXPECT_STREQ(l.fqName, "Desk");
    EXPECT_EQ(l.displayOptions, 15u);

    gSent.clear();
    srstAnswer(*cache, link, SCCP_FORWARD_STAT_REQ, 1);
    SrstForwardStateMsg f;
    // at(0) throws if nothing was sent, so the test fails there and does not read from an empty
    // vector.
    memcpy(&f, gSent.at(0).msg.data(), sizeof f);
    EXPECT_EQ(f.active, 1u);
    EXPECT_STREQ(f.allNumber, "6000");

    gSent.clear();
    srstAnswer(*cache, link, SCCP_SPEEDDIAL_STAT_REQ, 4);
    SrstSpeedDialMsg s;
    memcpy(&s, gSent.at(0).msg.data(), sizeof s);
    EXPECT_EQ(s.number, 5u);
    EXPECT_STREQ(s.name, "Help desk");
    // Speed dial 1 was never stored: a zero body.
    gSent.clear();
    srstAnswer(*cache, link, SCCP_SPEEDDIAL_STAT_REQ, 0);
    memcpy(&s, gSent.at(0).msg.data(), sizeof s);
    EXPECT_EQ(s.number, 1u);
    EXPECT_EQ(s.dirNumber[0], 0);

    gSent.clear();
    EXPECT_EQ(srstAnswer(*cache, link, SCCP_SERVER_REQ, 0), 1);
    ASSERT_EQ(gSent.size(), 1u);
    // 4 bytes of id, then five slots of 48 bytes of name, 4 of port and 4 of address: 4 + 240 + 20
    // + 20 = 284.
    ASSERT_EQ(gSent[0].msg.size(), 284u);
    SrstServerListMsg sl;
    memcpy(&sl, gSent[0].msg.data(), sizeof sl);
    EXPECT_EQ(sl.id, static_cast<uint32_t>(SCCP_SERVER_RES));
    EXPECT_STREQ(sl.names[1], "cm-b.example");
    EXPECT_EQ(sl.ports[1], 2001u);
    // srstSetServerList turns the host-order address into network order; the port is kept in host
    // order.
    EXPECT_EQ(sl.addresses[1], htonl(0x0A000002));
    EXPECT_TRUE(logged("SeverReq Responded\n"));
}

// A template request would be answered even from an empty cache, so the closed socket is the only
// reason for the 0.
TEST_F(Srst, ClosedPrimaryMeansNothingSent) {
    srstLoad(*cache);
    link.sockets[0] = -1;
    EXPECT_EQ(srstAnswer(*cache, link, SCCP_BUTTON_TEMPLATE_REQ, 0), 0);
    EXPECT_TRUE(gSent.empty());
}

// ---- The server list --------------------------------------------------------------------------

TEST_F(Srst, ServerList) {
    srstLoad(*cache);
    // Longer than a name slot: 47 characters are kept, and the 48th byte is the terminator.
    const std::string longName(100, 'x');
    const char* names[4] = {"first", "", longName.c_str(), "fourth"};
    const uint32_t addrs[4] = {0xC0A80001, 0, 0xC0A80003, 0xC0A80004};
    const uint16_t ports[4] = {2000, 0, 2443, 2000};
    // Slot 4 held a server before: a shorter list clears it.
    snprintf(cache->current.servers.names[4], 48, "old");
    cache->current.servers.addresses[4] = 1;
    srstSetServerList(*cache, names, addrs, ports, 4);
    // A reference into the cache, so the checks after the second call see the new list without
    // fetching it again.
    const SrstServerListMsg& s = cache->current.servers;
    EXPECT_TRUE(cache->current.present & SRST_HAS_SERVERS);
    EXPECT_EQ(s.id, static_cast<uint32_t>(SCCP_SERVER_RES));
    EXPECT_STREQ(s.names[0], "first");
    EXPECT_EQ(s.addresses[0], htonl(0xC0A80001));
    EXPECT_EQ(s.ports[0], 2000u);
    EXPECT_EQ(s.addresses[1], 0u);
    EXPECT_EQ(strlen(s.names[2]), 47u);
    EXPECT_EQ(s.ports[2], 2443u);
    EXPECT_STREQ(s.names[4], "");
    EXPECT_EQ(s.addresses[4], 0u);
    EXPECT_TRUE(logged("SRST:CM[0]first,c0a80001:2000\n"));
    // Slot 1 is empty in the new list and was empty in the cache, so there is no change to log.
    EXPECT_FALSE(logged("SRST:CM[1]"));

    // A slot that is gone now but was cached is cleared.
    const uint32_t none[4] = {0xC0A80001, 0, 0, 0xC0A80004};
    // Slot 2 keeps its name in this call and loses only its address. The zero address is what
    // makes the slot count as gone, and clearing it is logged.
    srstSetServerList(*cache, names, none, ports, 4);
    EXPECT_EQ(s.addresses[2], 0u);
    EXPECT_TRUE(logged("SRST:CM[2]"));
}

// ---- The file ---------------------------------------------------------------------------------

TEST_F(Srst, MissingFileStartsEmpty) {
    // A missing file is a normal first start: it has its own result, logs nothing and leaves the
    // cache ready for use.
    EXPECT_EQ(srstLoad(*cache), SRST_LOAD_MISSING);
    EXPECT_TRUE(cache->allocated);
    EXPECT_FALSE(cache->modified);
    EXPECT_EQ(cache->current.present, 0u);
    EXPECT_TRUE(gLog.empty());
    EXPECT_EQ(srstSave(*cache), 0);   // nothing changed: no file
    EXPECT_NE(access(file.c_str(), F_OK), 0);
}

// Setting the flag by hand leaves the missing load as the only reason to refuse. Without that
// rule, an empty record could overwrite a good file.
TEST_F(Srst, NothingSavedBeforeLoad) {
    cache->modified = true;
    EXPECT_EQ(srstSave(*cache), 0);
    EXPECT_NE(access(file.c_str(), F_OK), 0);
}

TEST_F(Srst, SaveAndLoadRoundTrip) {
    srstLoad(*cache);
    fill(*cache);
    // The result 1 means a file was written, 0 that none was needed and -1 that writing failed.
    EXPECT_EQ(srstSave(*cache), 1);
    EXPECT_FALSE(cache->modified);
    // After a save, saved must equal current, because later saves compare the two to decide
    // whether to write.
    EXPECT_EQ(memcmp(&cache->saved, &cache->current, sizeof(SrstRecord)), 0);
    const std::vector<uint8_t> bytes = readFile();
    // The file is the bare record with no header, so its size is part of the format: any change to
    // SrstRecord that alters 2956 makes existing files unreadable.
    ASSERT_EQ(bytes.size(), 2956u);
    EXPECT_EQ(memcmp(bytes.data(), &cache->current, sizeof(SrstRecord)), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The record is first written to a copy ending in .new and then renamed, so no copy may remain
    // after success.
    EXPECT_NE(access((file + ".new").c_str(), F_OK), 0);

    // A restart: a new cache loads what the old one saved and answers from it.
    SrstCache again;
    usePath(again);
    EXPECT_EQ(srstLoad(again), SRST_LOAD_OK);
    EXPECT_FALSE(again.modified);
    EXPECT_EQ(memcmp(&again.current, &cache->current, sizeof(SrstRecord)), 0);
    // saved is filled by the load as well, so a restart alone gives the next save nothing to
    // write.
    EXPECT_EQ(memcmp(&again.saved, &cache->current, sizeof(SrstRecord)), 0);
    srstAnswer(again, link, SCCP_BUTTON_TEMPLATE_REQ, 0);
    SrstButtonTemplateMsg t;
    memcpy(&t, gSent.at(0).msg.data(), sizeof t);
    EXPECT_EQ(t.count, 4u);   // the stored template, not the default
}

// The modified flag only says that something was stored. A save also compares selected fields with
// the last saved record and writes nothing if those agree.
TEST_F(Srst, SaveWritesOnlyWhenComparedFieldsDiffer) {
    srstLoad(*cache);
    fill(*cache);
    ASSERT_EQ(srstSave(*cache), 1);

    // A forward entry that is not active: its numbers do not count for a save.
    ASSERT_EQ(srstStoreAnswer(*cache, forwardState(4, 1, "1")), 0);
    ASSERT_EQ(srstSave(*cache), 1);
    // Going from active to inactive does count, so this save writes. The next store changes only
    // the number of an inactive entry, which sets the flag but does not lead to a write.
    ASSERT_EQ(srstStoreAnswer(*cache, forwardState(4, 0, "")), 0);
    ASSERT_EQ(srstSave(*cache), 1);
    ASSERT_EQ(srstStoreAnswer(*cache, forwardState(4, 0, "99")), 0);
    EXPECT_TRUE(cache->modified);
    EXPECT_EQ(srstSave(*cache), 0);

    // The server list alone is not compared either.
    const char* names[1] = {"other"};
    const uint32_t addrs[1] = {0x0A0000FF};
    const uint16_t ports[1] = {2000};
    srstSetServerList(*cache, names, addrs, ports, 1);
    EXPECT_EQ(srstSave(*cache), 0);

    // A speed dial name is compared, so this save writes. It writes the whole record, which is how
    // the server list that was held back reaches the file.
    ASSERT_EQ(srstStoreAnswer(*cache, speedDial(5, "7005", "Service desk")), 0);
    EXPECT_EQ(srstSave(*cache), 1);
    SrstCache again;
    usePath(again);
    ASSERT_EQ(srstLoad(again), SRST_LOAD_OK);
    EXPECT_STREQ(again.current.speedDials[4].name, "Service desk");
    EXPECT_STREQ(again.current.servers.names[0], "other");
}

TEST_F(Srst, FailedWriteKeepsTheModifiedFlag) {
    srstLoad(*cache);
    fill(*cache);
    // The directory does not exist, so creating the copy fails whatever rights the test runs with.
    const std::string gone = dir + "/missing/srststate.dat";
    snprintf(cache->path, sizeof cache->path, "%s", gone.c_str());
    EXPECT_EQ(srstSave(*cache), -1);
    // The flag must survive a failure, or the retry would return 0 and the data would be lost at
    // the next restart.
    EXPECT_TRUE(cache->modified);
    EXPECT_TRUE(logged("srststate: cannot create"));
    usePath(*cache);
    EXPECT_EQ(srstSave(*cache), 1);
    EXPECT_FALSE(cache->modified);
}

// Ends the process between writing the copy and renaming it. _exit skips destructors and exit
// handlers, much as a sudden stop would.
int crashBeforeRename(const char*) { _exit(3); }

// Shows that the file at the real path is replaced in one step: a stop before the rename leaves
// the previous contents whole.
TEST_F(Srst, CrashBeforeRenameLeavesTheOldFile) {
    srstLoad(*cache);
    fill(*cache);
    ASSERT_EQ(srstSave(*cache), 1);
    const std::vector<uint8_t> before = readFile();

    ASSERT_EQ(srstStoreAnswer(*cache, lineState(1, "5999", "Changed", "Changed")), 0);
    cache->beforeRename = crashBeforeRename;
    // EXPECT_EXIT runs the save in a child process. The files it leaves are real, but the parent's
    // cache is untouched and still modified, so the save further down has something to write.
    EXPECT_EXIT(srstSave(*cache), ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(readFile(), before);
    EXPECT_EQ(access((file + ".new").c_str(), F_OK), 0);   // the cut-short copy

    SrstCache again;
    usePath(again);
    ASSERT_EQ(srstLoad(again), SRST_LOAD_OK);
    EXPECT_STREQ(again.current.lines[0].dirNumber, "5001");

    // The next save goes past the left-over copy.
    cache->beforeRename = nullptr;
    // The copy from the cut-short save is still there, so this fails if the save insists that the
    // .new name be unused.
    EXPECT_EQ(srstSave(*cache), 1);
    ASSERT_EQ(srstLoad(again), SRST_LOAD_OK);
    EXPECT_STREQ(again.current.lines[0].dirNumber, "5999");
    EXPECT_NE(access((file + ".new").c_str(), F_OK), 0);
}

// Each case takes a valid record and breaks one thing. The load must refuse the whole file, name
// the reason in the log and leave an empty cache, keeping none of the good entries.
TEST_F(Srst, RefusedFiles) {
    SrstCache good;
    usePath(good);
    srstLoad(good);
    fill(good);
    SrstRecord base = good.current;

    struct Case {
        const char* name;
        // A case changes either the byte vector, for a wrong length, or the record, for wrong
        // contents.
        std::function<void(std::vector<uint8_t>&, SrstRecord&)> change;
        const char* log;
    } cases[] = {
        {"short", [](auto& b, auto&) { b.resize(2955); }, "holds 2955 bytes, not one record"},
        {"empty", [](auto& b, auto&) { b.clear(); }, "holds 0 bytes"},
        {"long", [](auto& b, auto&) { b.push_back(0); }, "holds 2957 bytes"},
        {"version", [](auto&, auto& r) { r.unused0 = 2; }, "unknown record version 2"},
        {"flags", [](auto&, auto& r) { r.present |= 1u << 12; }, "unknown presence flags"},
        {"template id", [](auto&, auto& r) { r.buttonTemplate.id = 0x92; },
         "button template has id"},
        {"template missing",
         [](auto&, auto& r) { memset(&r.buttonTemplate, 0, sizeof r.buttonTemplate); },
         "button template flagged but missing"},
        {"template count", [](auto&, auto& r) { r.buttonTemplate.count = 43; },
         "button template count 43"},
        {"line number", [](auto&, auto& r) { r.lines[2].line = 4; }, "line state 3 has"},
        {"line id", [](auto&, auto& r) { r.lines[5].id = 0x90; }, "line state 6 has id"},
        {"forward", [](auto&, auto& r) { r.forwards[1].line = 0; }, "forward state 2 has"},
        {"speed dial", [](auto&, auto& r) { r.speedDials[4].number = 1; }, "speed dial 5 has"},
        {"server id", [](auto&, auto& r) { r.servers.id = 1; }, "server list has id"},
        {"server name",
         [](auto&, auto& r) { memset(r.servers.names[3], 'a', sizeof r.servers.names[3]); },
         "server name 3 has no end"},
        {"server port", [](auto&, auto& r) { r.servers.ports[0] = 70000; },
         "server port 0 is 70000"},
    };
    // The record is copied for each case, so one change does not carry over to the next.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        gLog.clear();
        SrstRecord r = base;
        std::vector<uint8_t> bytes(sizeof r);
        k.change(bytes, r);
        // With the size unchanged, the altered record becomes the file. Otherwise as much of it as
        // fits is copied: 2955 bytes for the short case, and all 2956 plus one zero byte for the
        // long one. An empty vector is left alone.
        if (bytes.size() == sizeof r)
            memcpy(bytes.data(), &r, sizeof r);
        else if (!bytes.empty())
            memcpy(bytes.data(), &r, std::min(bytes.size(), sizeof r));
        writeFile(bytes.data(), bytes.size());

        SrstCache c;
        usePath(c);
        c.current.present = 1;   // a load starts from nothing, whatever was there
        EXPECT_EQ(srstLoad(c), SRST_LOAD_REFUSED);
        const SrstRecord zero{};
        EXPECT_EQ(memcmp(&c.current, &zero, sizeof zero), 0);
        EXPECT_EQ(memcmp(&c.saved, &zero, sizeof zero), 0);
        EXPECT_FALSE(c.modified);
        // On failure, prints the last logged line to show which check refused the file instead.
        EXPECT_TRUE(logged(k.log)) << (gLog.empty() ? "(no log)" : gLog.back());
        EXPECT_TRUE(logged(": starting empty\n"));
        EXPECT_EQ(readFile(), bytes);   // the file is left as it was
    }
}

// A symbolic link at the cache path must not lead the load or the save to another file, even when
// its target holds a valid record.
TEST_F(Srst, LinkIsNotFollowed) {
    SrstCache good;
    usePath(good);
    srstLoad(good);
    fill(good);
    const std::string real = dir + "/elsewhere.dat";
    snprintf(good.path, sizeof good.path, "%s", real.c_str());
    ASSERT_EQ(srstSave(good), 1);
    ASSERT_EQ(symlink(real.c_str(), file.c_str()), 0);
    // Refused and not missing: the link exists, and its target would load without trouble if it
    // were followed.
    EXPECT_EQ(srstLoad(*cache), SRST_LOAD_REFUSED);
    EXPECT_EQ(cache->current.present, 0u);
    EXPECT_TRUE(logged("srststate: cannot open"));

    // A save replaces the link with a file and leaves its target alone.
    fill(*cache);
    ASSERT_EQ(srstStoreAnswer(*cache, lineState(1, "1", "2", "3")), 0);
    EXPECT_EQ(srstSave(*cache), 1);
    struct stat st;
    // lstat looks at the path itself; stat would follow a link and report a regular file in both
    // cases.
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    SrstCache target;
    snprintf(target.path, sizeof target.path, "%s", real.c_str());
    ASSERT_EQ(srstLoad(target), SRST_LOAD_OK);
    EXPECT_STREQ(target.current.lines[0].dirNumber, "5001");
}

// Uses the process-wide cache with no path set by the test, and only reads its path, so the file
// there is not touched.
TEST_F(Srst, ProcessCacheUsesTheHandsetPath) {
    EXPECT_STREQ(srstPath(SK_SrstCache()), "/etc/srststate.dat");
}

// ---- Registration data ------------------------------------------------------------------------

uint32_t gPauses;
// Counts pauses without sleeping, so the test runs at once, and checks the length of each.
void countPause(uint32_t ms) {
    EXPECT_EQ(ms, 100u);
    ++gPauses;
}

TEST(SrstRegistrationData, RequestsInOrder) {
    // This test has no fixture, so it must clear the globals left by earlier tests itself.
    gSent.clear();
    gPauses = 0;
    SccpLink link;
    link.sockets[0] = 7;
    link.send = fakeSend;
    link.wlanHold = fakeHold;
    link.clock = fakeClock;
    // Mixes the types so that the grouping shows. {0, 9} has a line type but instance 0, so it
    // must be neither requested nor counted.
    const SccpButtonDef buttons[kSrstButtons] = {
        {1, 9}, {2, 23}, {0, 9}, {3, 21}, {4, 19}, {1, 2}, {2, 2}, {5, 130}, {6, 22}};
    SK_RequestRegistrationData(link, buttons, countPause);

    struct Want {
        uint32_t id;
        std::vector<uint32_t> body;
    };
    const std::vector<Want> want = {
        {SCCP_SOFTKEY_TEMPLATE_REQ, {}},
        {SCCP_SOFTKEY_SET_REQ, {}},
        {SCCP_LINE_STAT_REQ, {2}},
        {SCCP_LINE_STAT_REQ, {1}},
        {SCCP_FEATURE_STAT_REQ, {6, 0}},
        {SCCP_FEATURE_STAT_REQ, {5, 1}},
        {SCCP_FEATURE_STAT_REQ, {4, 0}},
        {SCCP_FEATURE_STAT_REQ, {3, 1}},
        {SCCP_SPEEDDIAL_STAT_REQ, {2}},
        {SCCP_SPEEDDIAL_STAT_REQ, {1}},
        {SCCP_REGISTER_AVAIL_LINES, {2}},   // types 9 and 23; an empty instance is no button
        {SCCP_TIMEDATE_REQ, {}},
    };
    ASSERT_EQ(gSent.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(gSent[i].id, want[i].id);
        // The id word plus the body words: a feature request with two words is 12 bytes, and a
        // request without a body is 4. This also catches extra words that the loop would not look
        // at.
        ASSERT_EQ(gSent[i].msg.size(), 4 + 4 * want[i].body.size());
        for (size_t w = 0; w < want[i].body.size(); ++w) {
            uint32_t v;
            memcpy(&v, gSent[i].msg.data() + 4 + 4 * w, 4);
            EXPECT_EQ(v, want[i].body[w]);
        }
    }
    // One pause after each of the seven steps and after each single state request.
    EXPECT_EQ(gPauses, 7u + 8u);
}

TEST(SrstRegistrationData, ButtonsFromATemplate) {
    SrstButtonTemplateMsg t{};
    // Every third definition gets instance 0, so the used ones are 1, 2, 4, 5, 7, 8, 10, 11, 13
    // and so on. The ninth is 13, and the rest are dropped because the buttons are full.
    for (uint32_t i = 0; i < kSccpButtonDefs; ++i)
        t.defs[i] = SccpButtonDef{static_cast<uint8_t>(i % 3 == 0 ? 0 : i), 9};
    SccpButtonDef buttons[kSrstButtons];
    EXPECT_EQ(srstButtonsFromTemplate(t, buttons), kSrstButtons);
    EXPECT_EQ(buttons[0].instance, 1);
    EXPECT_EQ(buttons[1].instance, 2);
    EXPECT_EQ(buttons[2].instance, 4);   // 3 has instance 0
    EXPECT_EQ(buttons[8].instance, 13);

    // Reuses the full button array, so the checks on entry 6 show that the old instance 10 was
    // cleared and not left behind.
    srstDefaultTemplate(t);
    EXPECT_EQ(srstButtonsFromTemplate(t, buttons), 6u);
    EXPECT_EQ(buttons[5].instance, 4);
    EXPECT_EQ(buttons[5].type, 2);
    EXPECT_EQ(buttons[6].instance, 0);
    EXPECT_EQ(buttons[6].type, 0);
}

}  // namespace
