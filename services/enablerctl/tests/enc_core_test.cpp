// The choices of enablerctl and the agent's glue, with their effects recorded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "enc_core.h"

namespace {

// Starts from a zeroed block, so the version and the custom pairs are empty unless a test fills
// them. snprintf keeps a NUL in each address, so a test that wants a full field must write it
// itself.
WavelinkSettings settings(uint32_t enable, const char* server, uint32_t useAlt, const char* alt, uint32_t port) {
    WavelinkSettings w{};
    w.enable = enable;
    snprintf(w.server, sizeof w.server, "%s", server);
    w.useAltServer = useAlt;
    snprintf(w.altServer, sizeof w.altServer, "%s", alt);
    w.port = port;
    return w;
}

// The alternate is taken only when asked for and usable; "0.0.0.0" and empty are not
// usable; a port of 0 or less (or above 65535) is 1777.
TEST(EncServerChoice, AlternateWhenUsableElseServerElseNone) {
    const struct {
        const char* server;
        uint32_t useAlt;
        const char* alt;
        uint32_t port;
        const char* target;  // null: not configured
    } cases[] = {
        {"0.0.0.0", 0, "", 1777, nullptr},
        {"0.0.0.0", 1, "0.0.0.0", 1777, nullptr},
        {"", 0, "10.0.0.9", 1777, nullptr},
        {"10.0.0.5", 1, "", 1777, "10.0.0.5:1777"},
        {"10.0.0.5", 1, "0.0.0.0", 2000, "10.0.0.5:2000"},
        {"10.0.0.5", 1, "10.0.0.9", 2000, "10.0.0.9:2000"},
        {"", 1, "10.0.0.9", 2000, "10.0.0.9:2000"},
        {"10.0.0.5", 0, "10.0.0.9", 2000, "10.0.0.5:2000"},
        {"10.0.0.5", 2, "10.0.0.9", 2000, "10.0.0.5:2000"},
        {"10.0.0.5", 0, "", 0, "10.0.0.5:1777"},
        {"10.0.0.5", 0, "", 0xFFFFFFFFu, "10.0.0.5:1777"},
        {"10.0.0.5", 0, "", 65536, "10.0.0.5:1777"},
        {"10.0.0.5", 0, "", 65535, "10.0.0.5:65535"},
        {"0.0.0.0.1", 0, "", 1, "0.0.0.0.1:1"},
    };
    for (const auto& c : cases) {
        const WavelinkSettings w = settings(1, c.server, c.useAlt, c.alt, c.port);
        // Filled beforehand so that the empty string expected for a refused choice proves that the
        // function cleared it.
        char target[ENC_TARGET_MAX] = "stale";
        const int rc = enc_chooseTarget(w, target, sizeof target);
        if (c.target) {
            EXPECT_EQ(rc, 0) << c.server << " / " << c.alt;
            EXPECT_STREQ(target, c.target);
        } else {
            EXPECT_EQ(rc, -1) << c.server << " / " << c.alt;
            EXPECT_STREQ(target, "");
        }
    }
    // A 64-byte address without its NUL is read within its field.
    WavelinkSettings full = settings(1, "", 0, "", 1777);
    // Overwrites the NUL too. A read without a bound would run on into the bytes after the field
    // and the comparison below would fail.
    memset(full.server, 'a', sizeof full.server);
    char target[ENC_TARGET_MAX];
    ASSERT_EQ(enc_chooseTarget(full, target, sizeof target), 0);
    EXPECT_EQ(std::string(target), std::string(64, 'a') + ":1777");
}

// The version store: written only when it differs, cut to 254 characters; unreadable
// settings write nothing.
WavelinkSettings gStored;
// Counts successful calls of fakeSet, so a test can tell a skipped write from one that stored the
// same text again.
int gWrites;
bool gReadable;
int fakeGet(WavelinkSettings* out) {
    // Returns 0 for failure, as the EncSettingsOps convention asks, and leaves out untouched.
    if (!gReadable)
        return 0;
    *out = gStored;
    return 1;
}
int fakeSet(const WavelinkSettings* in) {
    gStored = *in;
    ++gWrites;
    return 1;
}

TEST(EncVersionStore, WrittenOnlyWhenItDiffers) {
    const EncSettingsOps ops{fakeGet, fakeSet};
    // The version is empty here, so the first store finds a difference and writes.
    gStored = settings(1, "10.0.0.5", 0, "", 1777);
    snprintf(gStored.custom[0], sizeof gStored.custom[0], "kept");
    gWrites = 0;
    gReadable = true;
    EXPECT_EQ(enc_storeVersion(ops, "3.11-01"), 1);
    EXPECT_STREQ(gStored.enablerVersion, "3.11-01");
    EXPECT_STREQ(gStored.custom[0], "kept") << "the rest of the block is written back as read";
    EXPECT_EQ(enc_storeVersion(ops, "3.11-01"), 0);
    EXPECT_EQ(gWrites, 1) << "a stored 3.11-01 is not written again";

    // 300 characters are longer than the field takes, so the stored text must be the first 254 and
    // end in a NUL.
    const std::string longer(300, 'v');
    EXPECT_EQ(enc_storeVersion(ops, longer.c_str()), 1);
    EXPECT_EQ(std::string(gStored.enablerVersion), std::string(ENC_VERSION_MAX, 'v'));

    gReadable = false;
    EXPECT_EQ(enc_storeVersion(ops, "3.11-01"), -1);
    // Still 2, from the first store and the long one: the failed read returned before set was
    // called.
    EXPECT_EQ(gWrites, 2);
}

// The properties of the table, a model from model.dat or the default, and only the custom
// pairs that have a name.
TEST(EncProperties, TheTableWithTheModelAndNamedCustomPairs) {
    char model[ENC_MODEL_MAX];
    // Only trailing white space goes: " lead" keeps its blank, while a line of two blanks counts
    // as empty and gives the default.
    const struct {
        const char* line;
        const char* model;
    } models[] = {{"Model 7 \t\r", "Model 7"}, {"  ", ENC_DEFAULT_MODEL}, {"", ENC_DEFAULT_MODEL},
                  {nullptr, ENC_DEFAULT_MODEL}, {" lead", " lead"}};
    for (const auto& m : models) {
        enc_modelName(m.line, model, sizeof model);
        EXPECT_STREQ(model, m.model) << (m.line ? m.line : "null");
    }

    WavelinkSettings w = settings(1, "10.0.0.5", 0, "", 1777);
    snprintf(w.custom[0], 100, "Site");
    snprintf(w.custom[1], 100, "Lab 4");
    // Entry 3 is the value of the pair whose name, entry 2, is empty, so it must not appear in the
    // result.
    snprintf(w.custom[3], 100, "value without a name");
    // Fills the name's whole field. It must come out as exactly 100 characters, without running on
    // into entry 7, and with an empty value.
    memset(w.custom[6], 'n', 100);  // a 100-byte name without its NUL
    w.custom[7][0] = 0;
    std::vector<std::pair<std::string, std::string>> got;
    // A lambda without captures converts to the plain function pointer EncPropSet, so the vector
    // has to travel through ctx.
    enc_setProperties(w, "3.11-01", "Model 7", [](void* ctx, const char* n, const char* v) {
        static_cast<std::vector<std::pair<std::string, std::string>>*>(ctx)->emplace_back(n, v);
        return 0;
    }, &got);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"EnablerVer", "3.11-01"}, {"e.constantmac", "1"}, {"Series", "L"}, {"ModelName", "Model 7"},
        {"Site", "Lab 4"}, {std::string(100, 'n'), ""}};
    // Compares the order as well as the contents: the four fixed properties first, then the custom
    // pairs in the block's order.
    EXPECT_EQ(got, want);
}

// The property folder loses its files and links (never what a link names); folders stay; a
// folder that is a link is not entered.
TEST(EncClearFolder, RemovesFilesAndLinksWithoutFollowingThem) {
    // mkdtemp replaces the X's in place, so this has to be a writable array. Each run then works
    // in a folder of its own.
    char base[] = "/tmp/encclear.XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    const std::string b = base, config = b + "/Config", outside = b + "/outside";
    ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((config + "/sub").c_str(), 0755), 0);
    std::ofstream(config + "/a.prop") << "x";
    std::ofstream(config + "/.hidden") << "x";
    std::ofstream(outside + "/keep") << "x";
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (config + "/link").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (config + "/dirlink").c_str()), 0);

    // The four are a.prop, .hidden, link and dirlink. The link to a folder counts because unlinkat
    // removes the link itself, while sub is refused.
    EXPECT_EQ(enc_clearFolder(config.c_str()), 4);
    struct stat st {};
    EXPECT_EQ(stat((outside + "/keep").c_str(), &st), 0) << "the link's target stays";
    EXPECT_EQ(stat((config + "/sub").c_str(), &st), 0) << "a folder stays";
    // lstat looks at the name itself. stat would follow a link and answer for its target instead.
    for (const char* gone : {"/a.prop", "/.hidden", "/link", "/dirlink"})
        EXPECT_NE(lstat((config + gone).c_str(), &st), 0) << gone;

    const std::string linked = b + "/Linked";
    ASSERT_EQ(symlink(outside.c_str(), linked.c_str()), 0);
    // The path itself is a link here, so the open fails and nothing behind it is touched.
    EXPECT_EQ(enc_clearFolder(linked.c_str()), -1);
    EXPECT_EQ(stat((outside + "/keep").c_str(), &st), 0) << "a linked folder is not cleared";
    // A missing folder has nothing to clear, so it counts as success with 0 removed.
    EXPECT_EQ(enc_clearFolder((b + "/missing").c_str()), 0);

    std::string rm = "rm -rf '" + b + "'";
    ASSERT_EQ(system(rm.c_str()), 0);
}

TEST(EncArgs, AtMostTenArgumentsEachCutTo255) {
    std::vector<std::string> texts;
    // Twelve arguments, two above the limit. Number 1 has 300 characters to test the cut, and the
    // others have three equal letters, so number 9 is "jjj".
    for (int i = 0; i < 12; ++i)
        texts.push_back(std::string(i == 1 ? 300 : 3, static_cast<char>('a' + i)));
    // Holds pointers into the strings of texts, so texts must not grow or change while argv is in
    // use.
    std::vector<char*> argv;
    for (auto& t : texts)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    int count = 0;
    char** copy = enc_copyArgs(12, argv.data(), &count);
    ASSERT_TRUE(copy);
    EXPECT_EQ(count, 10);
    EXPECT_EQ(strlen(copy[1]), 255u);
    EXPECT_STREQ(copy[9], "jjj");
    // The null comes right after the tenth argument; enc_freeArgs relies on it to find the end.
    EXPECT_EQ(copy[10], nullptr);
    enc_freeArgs(copy);
}

// The hook loop on a scripted channel and a virtual clock: each result's action in order,
// 2 ms between empty polls, and the end at FAIL.
struct Script {
    std::deque<DmkHookMsg> results;
    std::vector<std::string> did;
    uint64_t virtualMs = 0;
    bool handler = false;
};
// The display and playTone callbacks get no ctx, so the lambdas reach the script through this
// pointer. It points at a local of the test and is set anew for each round.
Script* gScript;

DmkHookMsg msg(int result, const char* text = "") {
    DmkHookMsg m{};
    m.result = result;
    snprintf(m.text, sizeof m.text, "%s", text);
    return m;
}

TEST(EncHookLoop, EachResultTakesItsActionAndFailEndsTheLoop) {
    // Runs the same script with and without a message handler. Only the two "handler" entries may
    // differ.
    for (bool handler : {false, true}) {
        Script s;
        s.handler = handler;
        gScript = &s;
        // The two empty polls come first to give the clock something to count, and a message
        // stands after FAIL to show that it is not fetched.
        s.results = {msg(AVA_HOOK_RESULT_NONE), msg(AVA_HOOK_RESULT_NONE), msg(AVA_HOOK_RESULT_TEXT_MSG, "hi"),
                     msg(AVA_HOOK_RESULT_RUN_AVA), msg(AVA_HOOK_RESULT_RUN_AVA_WITH_OVERRIDE),
                     msg(AVA_HOOK_RESULT_TEXT_MSG_WITH_BEEP, "beep"), msg(AVA_HOOK_RESULT_STAT_MSG),
                     msg(AVA_HOOK_RESULT_CFG_MSG), msg(AVA_HOOK_RESULT_FAIL), msg(AVA_HOOK_RESULT_TEXT_MSG, "never")};
        const EncHookOps ops = {
            .next = [](void*, DmkHookMsg* out) {
                *out = gScript->results.front();
                gScript->results.pop_front();
                // The loop acts on the returned value, so the scripted result is handed back here
                // as well as in the message.
                return out->result;
            },
            .runUpdate = [](void*, int override) {
                gScript->did.push_back(override ? "update override" : "update");
                return 0;
            },
            .display = [](const char* title, const char* text) {
                gScript->did.push_back(std::string("display ") + title + "|" + text);
                return 0;
            },
            .playTone = [](const char* path, uint32_t mode) {
                gScript->did.push_back(std::string("tone ") + path + " " + std::to_string(mode));
                return 0;
            },
            .hasHandler = [](void*) { return gScript->handler ? 1 : 0; },
            .passMessage = [](void*, const char* text) { gScript->did.push_back(std::string("handler ") + text); },
            .sleepMs = [](void*, uint32_t ms) { gScript->virtualMs += ms; },
            .ctx = nullptr,
        };
        // Six of the nine results fetched count: two texts, two updates, the status and the
        // configuration message. The two empty polls and FAIL do not.
        EXPECT_EQ(enc_hookLoop(ops), 6);
        std::vector<std::string> want = {"display Avalanche Message|hi"};
        if (handler)
            want.push_back("handler hi");
        // The status and configuration messages add no entry, since the loop only logs them.
        want.insert(want.end(), {"update", "update override", "display Avalanche Message|beep"});
        if (handler)
            want.push_back("handler beep");
        want.push_back("tone /audio/MsgTone.raw 4");
        EXPECT_EQ(s.did, want);
        // Two empty polls of 2 ms each. The clock is only added to, so the test does not really
        // sleep.
        EXPECT_EQ(s.virtualMs, 4u);
        EXPECT_EQ(s.results.size(), 1u) << "nothing is asked after FAIL";
    }
}

// Written on the reaper thread and read by the test, hence atomic.
std::atomic<pid_t> gReaped{0};

// Children are reaped by the reaper thread, not a signal handler.
TEST(EncReaper, AChildThatEndsIsReaped) {
    // Started before the fork, so that SIGCHLD is already blocked when the child ends and stays
    // pending until the reaper takes it.
    ASSERT_EQ(enc_startReaper([](pid_t pid) { gReaped = pid; }), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit leaves at once, without running the exit handlers or flushing the output buffers that
    // the child copied from the test program.
    if (child == 0)
        _exit(0);
    // Polls for about 5 seconds at most, so a reaper that does not work fails the test instead of
    // hanging it.
    for (int i = 0; i < 5000 && gReaped.load() != child; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(gReaped.load(), child);
    // Signal 0 only asks whether the pid exists. It succeeds for a zombie too, so -1 shows that
    // the child was collected.
    EXPECT_EQ(kill(child, 0), -1) << "no zombie is left";
    enc_stopReaper();
    // Puts the test thread's own mask back, so that later tests do not run with SIGCHLD blocked.
    enc_restoreSignalMask();
}

}  // namespace
