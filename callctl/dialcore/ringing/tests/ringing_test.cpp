// Call control's ringing against a recorded environment: the ringer command by
// mode, ringer off, the TFTP fetch over the primary and alternate servers with
// the failure marks, and the ring list's update choosing the ring type.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cfg_record.h"
#include "dc_ringing.h"
#include "mosk_tftp.h"

namespace {

std::vector<std::string> gRec;
GlobalModeSettings gMode{};
int gActive = 0;
uint32_t gServers[2] = {};  // primary, alternate (network order)
int gVarOk = 1;
uint32_t gSource = 0;
int gRingType = 0;
// What each server answers by file name (missing names: not found).
std::map<uint32_t, std::map<std::string, std::string>> gFiles;
std::map<uint32_t, int> gServerFails;  // a server answering this result to every read

std::string hex(uint32_t a) {
    char t[16];
    snprintf(t, sizeof t, "%x", a);
    return t;
}

const DcRingEnv kRecorded = {
    .startTone = [](uint32_t tone, uint32_t count) {
        gRec.push_back("tone " + std::to_string(tone) + " " + std::to_string(count));
        return 0;
    },
    .ringStop = [] {
        gRec.push_back("ring stop");
        return 0;
    },
    .ringPlay = [](const char* file, const char* remote) {
        gRec.push_back(std::string("ring play ") + file + " " + remote);
        return 0;
    },
    .ringStart = [](uint32_t mode, const char* file) {
        gRec.push_back("ring start " + std::to_string(mode) + " " + file);
        return 0;
    },
    .mtStopRinger = [] {
        gRec.push_back("mt stop ringer");
        return 0;
    },
    .led = [](uint32_t owner, uint32_t state, uint32_t colour, uint32_t flags) {
        gRec.push_back("led " + std::to_string(owner) + " " + std::to_string(state) + " " + std::to_string(colour) +
                       " " + std::to_string(flags));
        return 0;
    },
    .armFlashOnce = [](StationContext*, uint32_t line, uint32_t ref) {
        gRec.push_back("flash once " + std::to_string(line) + " " + std::to_string(ref));
    },
    .refresh = [](uint32_t reason, uint32_t arg) {
        gRec.push_back("refresh " + std::to_string(reason) + " " + std::to_string(arg));
        return 0;
    },
    .hasActiveCall = [](const StationContext*) { return gActive; },
    .globalMode = [](GlobalModeSettings* out) { *out = gMode; },
    .netVar = [](uint32_t type, uint32_t index, void* place) {
        if (!gVarOk || type != 3 || (index != 16 && index != 20))
            return -1;
        memcpy(place, &gServers[index == 16 ? 0 : 1], 4);
        return 0;
    },
    .tftpSource = [](uint32_t address, uint16_t port) {
        gSource = address;
        EXPECT_EQ(port, 69);
    },
    .tftpGet = [](const char* name, void* buffer, size_t size) {
        gRec.push_back("get " + hex(gSource) + " " + name);
        auto fail = gServerFails.find(gSource);
        if (fail != gServerFails.end())
            return fail->second;
        const auto& files = gFiles[gSource];
        auto it = files.find(name);
        if (it == files.end())
            return static_cast<int>(TFTP_GET_NOT_FOUND);
        const size_t n = std::min(size, it->second.size());
        memcpy(buffer, it->second.data(), n);
        return static_cast<int>(n);
    },
    .getRingType = [] { return gRingType; },
    .setRingType = [](int type) {
        gRec.push_back("ring type " + std::to_string(type));
        gRingType = type;
        return 1;
    },
    .fileNotFound = [](const char* name) {
        gRec.push_back(std::string("not found ") + name);
        return 0;
    },
};

constexpr uint32_t kPrimary = 0x0A00000A, kAlternate = 0x0B00000A;

class CallRinging : public ::testing::Test {
protected:
    void SetUp() override {
        gRec.clear();
        gMode = GlobalModeSettings{};
        gActive = 0;
        gServers[0] = kPrimary;
        gServers[1] = kAlternate;
        gVarOk = 1;
        gRingType = 0;
        gFiles.clear();
        gServerFails.clear();
        dcTftpClearMarks();
        dcRingSetEnv(&kRecorded);
    }
    void TearDown() override { dcRingSetEnv(nullptr); }
    static std::vector<std::string> taken() {
        std::vector<std::string> r;
        r.swap(gRec);
        return r;
    }
};

// The ringer command by mode: ringer off, the call-waiting tone while a call is active, the
// line's ring once for duration 2 or looping, flash only with FlashOnce for duration 2; each
// ends with the refresh of reason 2 and the mode.
TEST_F(CallRinging, TheRingerCommandActsByMode) {
    snprintf(gMode.rings[1], sizeof gMode.rings[1], "%s", "line1.raw");
    struct Case {
        const char* what;
        uint32_t mode, duration, line;
        int active;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"off", 1, 1, 1, 0, {"mt stop ringer", "refresh 2 1"}},
        {"loop", 2, 1, 1, 0, {"ring stop", "ring start 2 line1.raw", "refresh 2 2"}},
        {"once", 3, 2, 1, 0, {"ring stop", "ring play line1.raw line1.raw", "refresh 2 3"}},
        {"a line without a ring name", 4, 1, 2, 0, {"ring stop", "ring start 4 ring.raw", "refresh 2 4"}},
        {"a line past the records", 6, 1, 9, 0, {"ring stop", "ring start 6 ring.raw", "refresh 2 6"}},
        {"call active: call waiting", 3, 1, 1, 1, {"tone 6 1", "refresh 2 3"}},
        {"flash only", 5, 1, 1, 0, {"led 0 5 0 0", "refresh 2 5"}},
        {"flash once", 5, 2, 1, 0, {"led 0 5 0 0", "flash once 1 77", "refresh 2 5"}},
        {"unknown mode", 7, 1, 1, 0, {"refresh 2 7"}},
        {"mode 0", 0, 2, 1, 1, {"refresh 2 0"}},
    };
    for (const Case& c : cases) {
        gActive = c.active;
        dcRingerCommand(nullptr, 77, c.line, c.mode, c.duration);
        EXPECT_EQ(taken(), c.calls) << c.what;
    }
}

// Ringer off clears the TFTP failure marks.
TEST_F(CallRinging, RingerOffClearsTheMarks) {
    gServerFails[kPrimary] = TFTP_GET_NOTHING;
    gServerFails[kAlternate] = TFTP_GET_REFUSED;
    char buf[16];
    EXPECT_EQ(dcTftpFetch("x.raw", buf, sizeof buf), 0);
    EXPECT_EQ(dcTftpMarks(), 3u);
    dcRingerCommand(nullptr, 1, 1, 1, 1);
    EXPECT_EQ(dcTftpMarks(), 0u);
}

// The fetch tries the primary, then the alternate; a server that answered -1 or -12 is
// skipped by later fetches; "not found" on the alternate or the lone server stops.
TEST_F(CallRinging, TheFetchGoesPrimaryThenAlternateAndSkipsMarkedServers) {
    char buf[64];
    // Only an alternate configured: one attempt, there.
    gServers[0] = 0;
    gFiles[kAlternate]["a.raw"] = "AAAA";
    EXPECT_EQ(dcTftpFetch("a.raw", buf, sizeof buf), 4);
    EXPECT_EQ(taken(), (std::vector<std::string>{"get " + hex(kAlternate) + " a.raw"}));
    EXPECT_EQ(dcTftpFetch("b.raw", buf, sizeof buf), 0);
    EXPECT_EQ(taken(), (std::vector<std::string>{"get " + hex(kAlternate) + " b.raw"}));

    // The primary gives -1: the alternate serves, and the next fetch skips the primary.
    gServers[0] = kPrimary;
    gServerFails[kPrimary] = TFTP_GET_NOTHING;
    gFiles[kAlternate]["b.raw"] = "BB";
    EXPECT_EQ(dcTftpFetch("a.raw", buf, sizeof buf), 4);
    EXPECT_EQ(taken(), (std::vector<std::string>{"get " + hex(kPrimary) + " a.raw", "get " + hex(kAlternate) + " a.raw"}));
    EXPECT_EQ(dcTftpMarks(), 1u);
    EXPECT_EQ(dcTftpFetch("b.raw", buf, sizeof buf), 2);
    EXPECT_EQ(taken(), (std::vector<std::string>{"get " + hex(kAlternate) + " b.raw"}));

    // "Not found" on the primary marks nothing and goes on to the alternate.
    dcTftpClearMarks();
    gServerFails.clear();
    EXPECT_EQ(dcTftpFetch("b.raw", buf, sizeof buf), 2);
    EXPECT_EQ(taken(), (std::vector<std::string>{"get " + hex(kPrimary) + " b.raw", "get " + hex(kAlternate) + " b.raw"}));
    EXPECT_EQ(dcTftpMarks(), 0u);

    // Both marked: nothing is asked.
    gServerFails[kPrimary] = TFTP_GET_REFUSED;
    gServerFails[kAlternate] = TFTP_GET_NOTHING;
    EXPECT_EQ(dcTftpFetch("c.raw", buf, sizeof buf), 0);
    EXPECT_EQ(dcTftpMarks(), 3u);
    taken();
    EXPECT_EQ(dcTftpFetch("c.raw", buf, sizeof buf), 0);
    EXPECT_TRUE(taken().empty());

    // No server at all, or the variables unreadable: 0, nothing asked.
    gServers[0] = gServers[1] = 0;
    EXPECT_EQ(dcTftpFetch("c.raw", buf, sizeof buf), 0);
    gServers[0] = kPrimary;
    gVarOk = 0;
    EXPECT_EQ(dcTftpFetch("c.raw", buf, sizeof buf), 0);
    EXPECT_TRUE(taken().empty());
}

std::string ringEntry(const std::string& name, const std::string& file) {
    return "<Ring><DisplayName>" + name + "</DisplayName><FileName>" + file + "</FileName></Ring>";
}

// The update fetches the list, then the ring type's file; an empty list, or a ring file the
// servers do not have, sets the built-in ring type 0 and reports the file; a ring type of 0
// fetches no file.
TEST_F(CallRinging, TheListUpdateFetchesTheChosenRingOrFallsBack) {
    const std::string list = "<RingList>" + ringEntry("Chirp", "chirp.raw") + ringEntry("Bell", "bell.raw") + "</RingList>";
    struct Case {
        const char* what;
        bool haveList;
        int ringType;
        bool haveRing;
        std::vector<std::string> after;  // the calls after the list's fetch
        int typeAfter;
    };
    const std::string p = "get " + hex(kPrimary) + " ";
    const Case cases[] = {
        {"the chosen ring fetched", true, 2, true, {p + "bell.raw"}, 2},
        {"the chosen ring missing", true, 2, false,
         {p + "bell.raw", "get " + hex(kAlternate) + " bell.raw", "not found bell.raw", "ring type 0"}, 0},
        {"ring type past the list", true, 3, true, {"ring type 0"}, 0},
        {"ring type 0: no file", true, 0, true, {}, 0},
        {"no list", false, 2, true, {"get " + hex(kAlternate) + " Ringlist.xml", "ring type 0"}, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        gRingType = c.ringType;
        if (c.haveList)
            gFiles[kPrimary]["Ringlist.xml"] = list;
        if (c.haveRing)
            gFiles[kPrimary]["bell.raw"] = std::string(20000, 'b');
        dcRingListUpdate(nullptr);
        std::vector<std::string> calls = taken();
        ASSERT_FALSE(calls.empty()) << c.what;
        EXPECT_EQ(calls.front(), p + "Ringlist.xml") << c.what;
        calls.erase(calls.begin());
        EXPECT_EQ(calls, c.after) << c.what;
        EXPECT_EQ(gRingType, c.typeAfter) << c.what;
        EXPECT_EQ(dcRingList().count, c.haveList ? 2 : 0) << c.what;
    }
    EXPECT_EQ(dcRingSize(), kRingBufferBytes) << "a ring longer than the buffer fills it";
}

// A list that fills the whole 8,192-byte fetch is parsed as far as it goes: its whole entries
// are kept, the one cut by the fetch's end is not.
TEST_F(CallRinging, AListFillingTheFetchIsParsedAsFarAsItGoes) {
    const std::string pad(300, ' ');
    auto padded = [&](int i) { return ringEntry("R" + std::to_string(100 + i), "r.raw" + pad); };
    std::string list;
    for (int i = 0; list.size() < 2 * kRingListFetchMax; ++i)
        list += padded(i);
    gFiles[kPrimary]["Ringlist.xml"] = list;  // cut at 8,192 bytes by the fetch
    gRingType = 0;
    dcRingListUpdate(nullptr);
    const size_t whole = kRingListFetchMax / padded(0).size();
    ASSERT_LT(whole, kRingListEntries);
    EXPECT_EQ(dcRingList().count, whole);
    EXPECT_STREQ(dcRingList().displayName[whole - 1], ("R" + std::to_string(100 + whole - 1)).c_str());
}

}  // namespace
