// Fixture of the user-action tests: a station whose sends are captured, the virtual clock, the
// admission with its WLAN call recorded, the GUI's queue, a soft-key template, and the waits
// and the watchdog recorded.
#pragma once

#include "dialcore_test_util.h"
#include "sk_actions.h"
#include "sk_admission.h"
#include "sk_predial.h"
#include "sk_recv.h"
#include "sccp_msg.h"

#include "mosk_audiopath.h"
#include "mosk_gui.h"
#include "mosk_pdir.h"
#include "mosk_sig3.h"

#include <syslog.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

// A function-local static in an inline function is one object for the whole program, so the
// captureless hooks set in SetUp can reach it without a fixture pointer. It outlives each test,
// which is why SetUp clears it.
inline std::vector<uint32_t>& sleeps() {
    static std::vector<uint32_t> v;
    return v;
}
inline int& watchdogStops() {
    static int n = 0;
    return n;
}
// SetUp does not rewind this clock, so time carries on from one test to the next; compare
// differences, not absolute values.
inline uint64_t& virtualMs() {
    static uint64_t t = 1000000;
    return t;
}
// Drops both arguments and returns 0, so a bandwidth request ends here and a test supplies the
// answer itself through grant().
inline int recordWlan(uint32_t, uint32_t) { return 0; }
inline void recordTimer(int) {}
// Goes through the default admission table, so replacing entries in gSkAdmitOps does not affect
// it.
inline void postReplyToQueue(uint32_t s, uint32_t d, uint32_t c, uint32_t str) {
    SK_DefaultAdmitOps().postReply(s, d, c, str);
}

// A GUI event to ourselves: id, value.
using GuiEv = std::pair<uint32_t, uint32_t>;

class Actions : public DialcoreTest {
protected:
    void SetUp() override {
        DialcoreTest::SetUp();
        // Static because sk_setTimeOps is handed its address and it must outlive this function.
        // The second hook adds to the clock instead of waiting: 50 ms takes 1000000 to 1000050 at
        // once.
        static const SkTimeOps clock = {[] { return virtualMs(); }, [](uint32_t ms) { virtualMs() += ms; },
                                        nullptr, nullptr, [] { return 0; }, nullptr, nullptr};
        sk_setTimeOps(&clock);
        openlog("skactions_test", LOG_PERROR, LOG_USER);
        gui = guiQueueCreate(GUI_QUEUE_XMLMSG);
        ASSERT_GE(gui, 0);
        SK_InstallScreen();
        SK_InstallAdmission();
        SK_InstallActions();
        // Saved before the two overrides below, so that TearDown puts back the installed entries
        // and not the stubs.
        savedAdmit = gSkAdmitOps;
        gSkAdmitOps.updateBandwidth = recordWlan;
        gSkAdmitOps.requestTimer = recordTimer;
        SK_AdmitInit();
        drain();
        savedOps = gSkActionOps;
        sleeps().clear();
        watchdogStops() = 0;
        // Unlike the clock's hook, this one only notes the wait; virtualMs() does not move.
        gSkActionOps.sleepMs = [](uint32_t ms) { sleeps().push_back(ms); };
        gSkActionOps.watchdogStop = [] { return ++watchdogStops(), 0; };
        SK_RegState().protocolVersion = 17;
        gSk.callCard = callCard;
        gSk.softKeyCard = keysCard;
        const uint8_t one = 1;
        setGGuiVarVal(1, GVAR_GUI_BASIC_ACTIVE0, &one);
        setBasicView(0);
        AUD_setAudioPath(0);
        SK_PredialReset();
        gDir_setStorePath("/var/tmp/pdir/pdir.dat");
        SK_Screen().predialDisplay = 0;
        SK_Screen().predialSelection = 0;
        SK_Actions() = SkActionState{};
        // The template: Redial 1, NewCall 2, Hold 3, EndCall 9, Resume 10, Answer 11, Park 14.
        const std::pair<const char*, uint32_t> keys[] = {{"Redial", 1}, {"NewCall", 2}, {"Hold", 3},
                                                         {"EndCall", 9}, {"Resume", 10}, {"Answer", 11},
                                                         {"Park", 14}, {"Dial", 31}};
        // Clearing every slot first leaves those after the eight keys empty. The loop then fills
        // by position: Redial lands in slot 0, Dial with event 31 in slot 7.
        for (auto& l : gSk.softKeyLabels) l = nullptr;
        for (auto& e : gSk.softKeyEvents) e = 0;
        int i = 0;
        for (auto [label, event] : keys) {
            gSk.softKeyLabels[i] = const_cast<char*>(label);
            gSk.softKeyEvents[i++] = event;
        }
        // Reading the GUI queue empties it, so messages posted during setup are thrown away here,
        // as are captured sends on the next line.
        posted();
        sentLog().clear();
    }
    void TearDown() override {
        for (auto& l : gSk.softKeyLabels) l = nullptr;
        // Both pointers lead into this fixture's own buffers, which go away with the test object.
        gSk.callCard = gSk.softKeyCard = nullptr;
        gSkActionOps = savedOps;
        gDir_setStorePath(nullptr);
        gSkAdmitOps = savedAdmit;
        guiQueueDestroy(gui);
        sk_setTimeOps(nullptr);
        DialcoreTest::TearDown();
    }
    // The queue's records: GUI events to ourselves noted (not run), refreshes noted, the rest run.
    std::vector<GuiEv> guiEvents() {
        std::vector<GuiEv> out;
        FifoRecord* r = nullptr;
        // The zero timeout ends the loop once nothing is waiting. Records that a dispatched
        // handler posts to this queue are picked up by the same loop.
        while (fifoRead(gSk.cpQueue, &r, 0) == 0) {
            // The own-post flag is masked off first, otherwise it would upset the comparisons and
            // the fields taken from the word.
            const uint32_t kw = r->kind & ~SK_OWN_POST;
            if ((kw & 0xFFFFu) == SK_EV_GUI)
                out.emplace_back((kw >> 16) & 0xFFu, kw >> 24);
            else if ((kw & 0xFFFFu) == SK_EV_REFRESH)
                refreshes.push_back(r->data[0]);
            else if ((kw & 0xFFFFu) == SK_EV_BLF_FRESH)
                blfPosts.push_back(kw);
            else
                SK_DispatchRecord(st, r);
            // Freed whichever branch took the record, so anything needed later must be copied out
            // before this.
            evqMsgFree(r);
        }
        return out;
    }
    // Runs the queue until it is empty, GUI events too (as the dispatcher would).
    void runQueue() {
        // One record per round. The limit of 200 keeps a handler that reposts itself from hanging
        // the test; records beyond it stay queued.
        for (int round = 0; round < 200; ++round) {
            FifoRecord* r = nullptr;
            if (fifoRead(gSk.cpQueue, &r, 0) != 0)
                return;
            const uint32_t kw = r->kind & ~SK_OWN_POST;
            if ((kw & 0xFFFFu) == SK_EV_REFRESH)
                refreshes.push_back(r->data[0]);
            else if ((kw & 0xFFFFu) == SK_EV_BLF_FRESH)
                blfPosts.push_back(kw);
            else
                SK_DispatchRecord(st, r);
            evqMsgFree(r);
        }
    }
    using Posts = std::vector<std::pair<uint32_t, std::string>>;
    Posts posted() {
        Posts out;
        auto m = std::make_unique<GuiQueueMessage>();
        while (guiQueueRead(gui, m.get(), 0) == GUI_OK) out.emplace_back(m->kind, std::string(m->text, m->length));
        return out;
    }
    // A GUI event as the GUI posts it: kind 9, the text in words 1..20.
    void postGui(uint32_t id, uint32_t value = 0, const std::string& text = "") {
        // Word 0 repeats the kind word and the other 20 hold at most 80 bytes of text, zero-padded
        // when shorter. With id 5 and value 2 the upper half of the kind word is 0x0205, which
        // guiEvents() reads back as the pair (5, 2).
        uint32_t data[21] = {};
        const uint32_t kw = (value << 24) | (id << 16) | SK_EV_GUI;
        data[0] = kw;
        memcpy(&data[1], text.data(), std::min<size_t>(text.size(), 80));
        ASSERT_EQ(fifoNameSend(SK_CPQUEUE, kw, 21, data, 0), 0);
    }
    void gui9(uint32_t id, uint32_t value = 0, const std::string& text = "") {
        // Calls the handler directly, bypassing the queue, and packs differently: id in the low
        // byte, value from bit 8, so id 5 with value 2 gives 0x205.
        SccpOnGuiEvent(st, id | (value << 8), text.c_str());
    }
    // Sent messages of one id, their words.
    std::vector<std::vector<uint32_t>> sentWords(uint32_t id) const {
        std::vector<std::vector<uint32_t>> out;
        for (auto& m : sentLog())
            if (m.id == id) {
                // Whole words only; up to three trailing bytes are dropped. A message without a
                // body still adds an empty entry, so the outer size equals the number of messages
                // sent.
                std::vector<uint32_t> w(m.body.size() / 4);
                if (!w.empty()) memcpy(w.data(), m.body.data(), w.size() * 4);
                out.push_back(w);
            }
        return out;
    }
    std::vector<uint32_t> sentIds() const {
        std::vector<uint32_t> out;
        for (auto& m : sentLog()) out.push_back(m.id);
        return out;
    }
    void offer(int slot, const std::vector<uint32_t>& events) {
        SkCallLock g(SK_CallTableLock());
        // A negative slot selects the idle mask. The old mask is replaced, not extended: events 3
        // and 9 give 0x208. Event numbers must stay below 32.
        uint32_t& e = slot < 0 ? st->calls.idleSoftKeyEvents : st->calls.slot[slot].softKeyEvents;
        e = 0;
        for (uint32_t k : events) e |= 1u << k;
    }
    void typed(const char* digits, uint32_t mode = 0) {
        SkCallLock g(SK_CallTableLock());
        SK_CopyText(st->calls.dialled, sizeof st->calls.dialled, digits);
        st->calls.dialMode = mode;
    }
    std::string dialled() {
        SkCallLock g(SK_CallTableLock());
        // The string is built before the guard releases the lock, so the caller gets a consistent
        // copy.
        return st->calls.dialled;
    }
    uint32_t dialMode() {
        SkCallLock g(SK_CallTableLock());
        return st->calls.dialMode;
    }
    void lines(int n) {
        SkCallLock g(SK_CallTableLock());
        for (int i = 0; i < n; ++i) {
            SK_SetButton(st->calls, i, static_cast<uint32_t>(i + 1), SK_BTN_LINE);
            snprintf(st->calls.button[i].area.line.name, 40, "10%02d", i + 1);
        }
        SK_SelectLineIndex(st->calls, 0);
    }
    // The WLAN layer grants what it was asked; the replies run.
    void grant() {
        SK_TspecAnswer(1);
        runQueue();
    }
    // Filled by both guiEvents() and runQueue(), and never cleared between calls within a test.
    std::vector<uint32_t> refreshes;
    std::vector<uint32_t> blfPosts;
    int gui = -1;
    SkActionOps savedOps{};
    SkAdmitOps savedAdmit{};
    char callCard[16384];
    char keysCard[3072];
};
