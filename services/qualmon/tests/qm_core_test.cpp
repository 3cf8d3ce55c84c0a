// qualmon's records, line and passes on fake sources, the snmp reader on the
// machine's own counters and on broken files, and the collector's cadence on a
// virtual clock.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qm_core.h"

namespace {

// Checks the core without hardware: a fake supplies every source hook from plain fields, so a test
// changes a field, runs a pass and looks at the table or at the lines and errors the fake
// collected. Temporary files stand in for the kernel's counters, and a virtual clock makes the
// cadence exact. The helpers below turn a line back into items, so that most checks do not depend
// on the record names.
std::string lineOf(const QmTable& t) {
    char buf[kQmLineMax];
    EXPECT_GT(qm_buildLine(&t, buf, sizeof buf), 0u);
    return buf;
}

// The line as "id:value" items, without the names.
std::vector<std::string> items(const std::string& line) {
    // Cuts each item at its second colon: "3:G.711u:Codec" gives "3:G.711u". The line must begin
    // with the 11-character prefix, which is skipped unchecked.
    std::vector<std::string> out;
    std::stringstream ss(line.substr(std::strlen("MoskG_STAT;")));
    std::string item;
    while (std::getline(ss, item, ';')) {
        const size_t second = item.find(':', item.find(':') + 1);
        out.push_back(item.substr(0, second));
    }
    return out;
}

// Compares whole items, so "4:2" does not match "4:2E" and "1:9" is not found inside another
// record.
bool has(const std::string& line, const std::string& item) {
    for (const std::string& i : items(line))
        if (i == item)
            return true;
    return false;
}

// The defaults describe a healthy system during a call at info level, so a test sets only what it
// wants to differ. The hooks read the fields at call time through the context pointer; the snmp
// path alone is fixed when the sources are built.
struct Fake {
    uint32_t call = 1;
    int mask = LOG_UPTO(LOG_INFO);
    int streamResult = 0;
    uint8_t report[kQmStreamReportBytes] = {};
    int wlanResult = 0;
    uint32_t rx[4] = {100, 60, 30, 10};
    std::string snmpPath;
    int opensLeft = 0;  // failed opens before the adapter opens
    int openCalls = 0;
    bool open = false;
    QmRadio radio{{0x02, 0xAB, 0xCD, 0x01, 0x02, 0x0F}, 11, -52, 37, true, true, true, true};
    int txResult = 0;
    float tx = 16.6f;
    std::vector<std::string> lines, errors;

    static Fake& of(void* c) { return *static_cast<Fake*>(c); }
    QmSources sources() {
        QmSources s{};
        s.ctx = this;
        s.callState = [](void* c) { return of(c).call; };
        s.logMask = [](void* c) { return of(c).mask; };
        s.streamStats = [](void* c, uint8_t r[kQmStreamReportBytes]) {
            // The report is copied even when the result is a failure, which lets a test put
            // changed bytes into a failed answer.
            std::memcpy(r, of(c).report, kQmStreamReportBytes);
            return of(c).streamResult;
        };
        s.wlanRx = [](void* c, uint32_t out[4]) {
            std::memcpy(out, of(c).rx, sizeof of(c).rx);
            return of(c).wlanResult;
        };
        // The pointer refers to the string's own buffer, so sources() must be called again after
        // each change of snmpPath. An empty path selects the kernel's file.
        s.snmpPath = snmpPath.empty() ? nullptr : snmpPath.c_str();
        s.radioOpen = [](void* c) {
            Fake& f = of(c);
            ++f.openCalls;
            // With opensLeft at 2 the first two calls fail and the third opens. Once open, the
            // counter is no longer touched.
            if (!f.open && f.opensLeft-- <= 0)
                f.open = true;
            return f.open;
        };
        s.radioRead = [](void* c, QmRadio* r) { *r = of(c).radio; };
        s.txPower = [](void* c, float* dBm) {
            *dBm = of(c).tx;
            return of(c).txResult;
        };
        s.writeLine = [](void* c, const char* l) { of(c).lines.push_back(l); };
        s.logError = [](void* c, const char* e) { of(c).errors.push_back(e); };
        return s;
    }
    void word(size_t off, int32_t v) { std::memcpy(report + off, &v, sizeof v); }
    // strncpy fills the rest of the 12 bytes with zeros, but leaves no zero when the text has 12
    // or more characters.
    void text(size_t off, const char* t) { std::strncpy(reinterpret_cast<char*>(report + off), t, 12); }
};

// A temporary file that exists as long as the object, so the object must outlive the passes that
// read its path.
class QmFile {
public:
    explicit QmFile(const std::string& text) {
        char p[] = "/tmp/qualmon-test-XXXXXX";
        // mkstemp replaces the X characters in place, so the template is a writable array and the
        // path is taken only afterwards.
        const int fd = mkstemp(p);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        path_ = p;
    }
    ~QmFile() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The wanted columns stand among others and have distinct values, so picking a wrong column shows:
// InDiscards is 7, OutDiscards 3, InDatagrams 555, InErrors 2 and OutDatagrams 444.
const char kSnmp[] =
    "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams InUnknownProtos "
    "InDiscards InDelivers OutRequests OutDiscards OutNoRoutes\n"
    "Ip: 2 64 1000 0 0 0 0 7 990 900 3 0\n"
    "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors\n"
    "Udp: 555 4 2 444 0 0 0\n";

}  // namespace

// The line lists only records that ever got a value, in id order, with DSCP
// in hexadecimal and the BSSID as 12 lower-case digits.
TEST(QmLine, FormatsUpdatedRecordsInIdOrder) {
    QmTable t;
    qm_init(&t);
    EXPECT_EQ(lineOf(t), "MoskG_STAT;");
    // The values are set out of id order on purpose; the line must still come out sorted by id.
    qm_setNumber(&t, QM_RTP_SENT, 250);
    qm_setNumber(&t, QM_DSCP, 46);
    const uint8_t bssid[6] = {0x02, 0xAB, 0xCD, 0xEF, 0x00, 0x9A};
    qm_setBssid(&t, bssid);
    qm_setNumber(&t, QM_RSSI, -61);
    // The 12 bytes include the inner zero and the junk after it, and only the six characters
    // before that zero may appear.
    qm_setText(&t, QM_CODEC, "G.711u\0junk", 12);
    EXPECT_EQ(lineOf(t), "MoskG_STAT;3:G.711u:Codec;4:2E:DSCP;10:250:Rtp Pkt Sent;"
                         "21:02abcdef009a:BSSID;23:-61:RSSI-SC;");
    // A text field that fills its bytes without a zero stays inside them.
    qm_setText(&t, QM_MOS_LQK, "4.5000000000000000", 12);
    EXPECT_TRUE(has(lineOf(t), "5:4.5000000000"));
}

TEST(QmLine, TheRecordTableMatchesItsIds) {
    QmTable t;
    qm_init(&t);
    // The samples take in both ends of the table, 0 and 44, and id 38, which has a record but no
    // named constant.
    const struct {
        int id;
        const char* name;
        int type;
    } kSome[] = {{0, "NA", 2},           {4, "DSCP", 5},        {6, "AVG MOS", 4},
                 {21, "BSSID", 4},       {30, "TX PWR", 2},     {38, "CALL_RTP_STATUS", 2},
                 {41, "UDP In Datagrams", 2}, {44, "IP Out Discards", 2}};
    for (const auto& k : kSome) {
        EXPECT_EQ(t.rec[k.id].id, k.id);
        EXPECT_STREQ(t.rec[k.id].name, k.name);
        EXPECT_EQ(t.rec[k.id].type, k.type) << k.name;
        EXPECT_FALSE(t.rec[k.id].updated);
    }
}

TEST(QmLine, TransmitPowerAndLogMask) {
    // Covers rounding to the nearest whole dBm, a negative half going away from zero (-3.5 gives
    // -4), and clamping to the range -128 to 127.
    const struct {
        float dBm;
        int byte;
    } kPowers[] = {{16.6f, 17}, {16.4f, 16}, {-3.5f, -4}, {0.0f, 0}, {300.0f, 127}, {-400.0f, -128}};
    for (const auto& p : kPowers)
        EXPECT_EQ(qm_txPowerByte(p.dBm), p.byte) << p.dBm;
    EXPECT_EQ(qm_maskOfLevel(6), LOG_UPTO(LOG_INFO));
    EXPECT_EQ(qm_maskOfLevel(5), LOG_UPTO(LOG_NOTICE));
    // A level above 7 is held at debug.
    EXPECT_EQ(qm_maskOfLevel(12), LOG_UPTO(LOG_DEBUG));
}

// A pass writes a line only during a call at info or debug; each source that
// fails leaves its records as they were.
TEST(QmPass, WritesOnlyDuringACallAtInfoAndKeepsWhatASourceDidNotGive) {
    QmFile snmp(kSnmp);
    Fake f;
    f.snmpPath = snmp.path();
    // Each value is put at the report offset of one record and comes back below under its id: 9 at
    // offset 32 as "1:9", 250 at offset 108 as "10:250", 40 at offset 184 as "7:40".
    f.word(32, 9);
    f.word(36, 4);
    f.word(108, 250);
    f.word(152, 248);
    f.word(176, 2);
    f.word(180, 12);
    f.word(184, 40);
    // The DSCP is the upper six bits of the TOS byte: 184 >> 2 is 46, shown as 2E.
    f.report[212] = 184;  // TOS 0xB8: DSCP 46
    f.text(116, "G.711u");
    f.text(216, "4.50");
    f.text(228, "4.49");
    QmTable t;
    qm_init(&t);
    QmSources s = f.sources();

    // Only call state 2 means no call, so state 0 still gives a line.
    const struct {
        const char* what;
        uint32_t call;
        int mask;
        QmPassResult result;
    } kGates[] = {
        {"no call", 2, LOG_UPTO(LOG_DEBUG), QM_PASS_SKIPPED},
        {"notice", 1, LOG_UPTO(LOG_NOTICE), QM_PASS_SKIPPED},
        {"info", 1, LOG_UPTO(LOG_INFO), QM_PASS_WRITTEN},
        {"debug, call state 0", 0, LOG_UPTO(LOG_DEBUG), QM_PASS_WRITTEN},
    };
    for (const auto& g : kGates) {
        f.call = g.call;
        f.mask = g.mask;
        EXPECT_EQ(qm_pass(&t, s), g.result) << g.what;
    }
    ASSERT_EQ(f.lines.size(), 2u);
    const std::string line = f.lines[0];
    for (const char* item : {"1:9", "2:4", "3:G.711u", "4:2E", "5:4.50", "6:4.49", "7:40", "8:12",
                             "9:248", "10:250", "11:2", "15:100", "18:10", "21:02abcd01020f", "22:11",
                             "23:-52", "30:17", "31:37", "40:2", "41:555", "42:444", "43:7", "44:3"})
        EXPECT_TRUE(has(line, item)) << item << " in " << line;
    // The leading semicolon ties the match to the start of an item; without it "0:" would be found
    // in "10:250".
    for (const char* never : {"0:", "19:", "24:", "32:", "39:"})
        EXPECT_EQ(line.find(std::string(";") + never), std::string::npos) << never;

    // Every source fails: the line repeats the last values.
    f.streamResult = -3;
    f.wlanResult = -1;
    f.radio = QmRadio{};
    f.txResult = -1;
    f.snmpPath = "/nonexistent/snmp";
    s = f.sources();
    // The failed report now carries 999, so an unchanged "9:248" proves that its bytes were not
    // used.
    f.word(152, 999);
    ASSERT_EQ(qm_pass(&t, s), QM_PASS_WRITTEN);
    EXPECT_EQ(f.lines.back(), line);
    // Only the snmp file that cannot be opened is logged; the other failed sources add no error.
    ASSERT_EQ(f.errors.size(), 1u);
    EXPECT_EQ(f.errors[0], "Unable to open the file /proc/net/snmp\n");
}

// The adapter is tried on every pass, also between calls, until it opens; its
// values appear from the pass where it opened.
TEST(QmPass, TheRadioAdapterIsOpenedAgainUntilItOpens) {
    Fake f;
    f.opensLeft = 2;
    f.snmpPath = "/nonexistent/snmp";
    QmTable t;
    qm_init(&t);
    QmSources s = f.sources();
    f.call = 2;
    qm_pass(&t, s);
    f.call = 1;
    qm_pass(&t, s);
    EXPECT_FALSE(has(f.lines.back(), "22:11"));
    qm_pass(&t, s);
    qm_pass(&t, s);
    // Four passes make four calls: the hook is also called between calls and after the adapter has
    // opened.
    EXPECT_EQ(f.openCalls, 4);
    EXPECT_TRUE(has(f.lines.back(), "22:11"));
    EXPECT_TRUE(has(f.lines.back(), "21:02abcd01020f"));
}

// The snmp records on the machine's own "/proc/net/snmp" lie between two
// readings of the file; broken files keep the old values.
TEST(QmSnmp, ReadsTheKernelsCountersAndSurvivesBrokenFiles) {
    // Reads the file as pairs of a name line and a value line, and returns the first Udp value,
    // which starts after the five characters of "Udp: ". Gives -1 when there is no such group.
    auto udpIn = [] {
        std::ifstream in("/proc/net/snmp");
        std::string names, values;
        while (std::getline(in, names) && std::getline(in, values))
            if (names.rfind("Udp:", 0) == 0)
                return std::stoll(values.substr(5, values.find(' ', 5) - 5));
        return -1LL;
    };
    Fake f;
    QmTable t;
    qm_init(&t);
    QmSources s = f.sources();  // the kernel's file
    const long long low = udpIn();
    ASSERT_EQ(qm_pass(&t, s), QM_PASS_WRITTEN);
    const long long high = udpIn();
    const long long shown = std::stoll(t.rec[QM_UDP_IN].value);
    // Datagrams may arrive between the readings, so the value is bounded by both and not compared
    // for equality.
    EXPECT_LE(low, shown);
    EXPECT_LE(shown, high);
    for (int id = QM_UDP_IN_ERRORS; id <= QM_IP_OUT_DISCARDS; ++id)
        EXPECT_TRUE(t.rec[id].updated) << id;

    QmFile good(kSnmp);
    f.snmpPath = good.path();
    s = f.sources();
    qm_pass(&t, s);
    const std::string last = f.lines.back();
    // Builds 72 tokens per line: the group name, InDatagrams and 70 fillers. The wanted column
    // comes first, so 600 must still be read from the overlong line.
    std::string wide = "Udp: InDatagrams";
    std::string nums = "Udp: 600";
    for (int i = 0; i < 70; ++i) {
        wide += " X" + std::to_string(i);
        nums += " 1";
    }
    const struct {
        const char* what;
        std::string text;
        const char* udpIn;
    } kBroken[] = {
        {"the Udp group missing", "Ip: InDiscards OutDiscards\nIp: 8 4\n", "555"},
        {"values without names", "Ip: 1 2 3\nUdp: 5 6 7\n", "555"},
        {"names without values", "Udp: InDatagrams InErrors\n", "555"},
        {"a value that is no number", "Udp: InDatagrams\nUdp: lots\n", "555"},
        {"more than 64 tokens", wide + "\n" + nums + "\n", "600"},
        {"empty", "", "555"},
    };
    for (const auto& b : kBroken) {
        QmFile bad(b.text);
        f.snmpPath = bad.path();
        s = f.sources();
        ASSERT_EQ(qm_pass(&t, s), QM_PASS_WRITTEN) << b.what;
        EXPECT_STREQ(t.rec[QM_UDP_IN].value, b.udpIn) << b.what;
        // None of the broken files gives a usable OutDatagrams, so the value of the good file has
        // to stay.
        EXPECT_STREQ(t.rec[QM_UDP_OUT].value, "444") << b.what;
        // Put the good values back for the next case.
        f.snmpPath = good.path();
        s = f.sources();
        qm_pass(&t, s);
    }
    EXPECT_EQ(f.lines.back(), last);
}

// Passes come one period apart from the first, whatever a pass costs, and a
// pass that overruns its period is followed by the next at once.
TEST(QmCollect, PassesFollowFiveSecondsOfTheVirtualClock) {
    // Time moves only by the cost of a pass and by the sleeps asked for, so the instants can be
    // compared exactly.
    struct World {
        uint64_t now = 1000;
        uint64_t passCost = 300;
        std::vector<uint64_t> passesAt, sleeps;
        Fake f;
    } w;
    w.f.snmpPath = "/nonexistent/snmp";
    // Each pass costs time: the stream request answers after passCost.
    static World* gw;
    // The replaced hook captures nothing and its context is the Fake, so it reaches the World
    // through this static pointer.
    gw = &w;
    QmSources s = w.f.sources();
    s.streamStats = [](void*, uint8_t r[kQmStreamReportBytes]) {
        gw->passesAt.push_back(gw->now);
        gw->now += gw->passCost;
        std::memset(r, 0, kQmStreamReportBytes);
        return 0;
    };
    QmClock c{&w, [](void* x) { return static_cast<World*>(x)->now; },
              [](void* x, uint64_t ms) {
                  auto* v = static_cast<World*>(x);
                  v->sleeps.push_back(ms);
                  v->now += ms;
              }};
    QmTable t;
    qm_init(&t);
    qm_collect(&t, s, c, 3);
    EXPECT_EQ(w.passesAt, (std::vector<uint64_t>{1000, 6000, 11000}));
    // The first pass runs from 1000 to 1300 and the next is due at 6000, which leaves 4700 to
    // sleep. Three passes need two sleeps; none follows the last.
    EXPECT_EQ(w.sleeps, (std::vector<uint64_t>{4700, 4700}));
    EXPECT_EQ(w.f.lines.size(), 3u);

    w.passesAt.clear();
    w.sleeps.clear();
    w.passCost = 7000;
    qm_collect(&t, s, c, 3);
    // A pass of 7000 ends after the next one was due, so the sleep hook must not be called at all,
    // not even with 0.
    EXPECT_EQ(w.sleeps, (std::vector<uint64_t>{}));
    EXPECT_EQ(w.passesAt.size(), 3u);
    EXPECT_EQ(w.passesAt[1] - w.passesAt[0], 7000u);
}
