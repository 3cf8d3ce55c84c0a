// Shared fixture of dialcore's unit tests: a station whose sends are captured,
// the internal queue in a private /var/tmp, and the hooks recorded.
#pragma once

#include <gtest/gtest.h>

#include "dialcore.h"
#include "dialcore_hooks.h"
#include "mosk_cid.h"
#include "mosk_sig3.h"
#include "mosk_testns.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

struct SentMsg {
    int socket;
    uint32_t id;
    std::vector<uint8_t> body;
};

inline std::vector<SentMsg>& sentLog() {
    static std::vector<SentMsg> v;
    return v;
}

inline long captureSend(int socket, const void* buffer, uint32_t length, int) {
    const auto* b = static_cast<const uint8_t*>(buffer);
    SentMsg m{socket, 0, {}};
    memcpy(&m.id, b + 8, 4);
    m.body.assign(b + 12, b + length);
    sentLog().push_back(m);
    return static_cast<long>(length);
}
inline void noHold(uint32_t) {}

// A received message: its id, then the words, zero-filled to bodyBytes.
inline std::vector<uint8_t> message(uint32_t id, std::initializer_list<uint32_t> words,
                                    size_t bodyBytes = 0) {
    std::vector<uint8_t> m(4 + std::max(bodyBytes, words.size() * 4), 0);
    memcpy(m.data(), &id, 4);
    size_t at = 4;
    for (uint32_t w : words) {
        memcpy(m.data() + at, &w, 4);
        at += 4;
    }
    return m;
}
inline uint32_t fixedClock() { return 100; }

// Adds an entry to a caller-id list: the id it got (the one given unless 0).
inline int64_t addCid(uint32_t list, uint32_t id, const char* number, const char* name = "n") {
    CidRecord r{};
    r.id = id;
    snprintf(r.number, sizeof r.number, "%s", number);
    snprintf(r.name, sizeof r.name, "%s", name);
    return SIG3GUI_addToCidList(list, &r);
}

class DialcoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gFolders = moskTest_privateVolatileFolders(); }
    void SetUp() override {
        ASSERT_TRUE(gFolders) << "no private /var/tmp";
        sentLog().clear();
        st = new StationContext();
        SK_InitCallModel(st->calls);
        st->link.send = captureSend;
        st->link.wlanHold = noHold;
        st->link.clock = fixedClock;
        st->link.sockets[0] = 100;
        st->link.sockets[1] = 101;
        st->link.sockets[2] = -1;
        SK_SetStation(0, st);
        savedHooks = gSkHooks;
        gSk.cpQueue = fifoCreate(SK_CPQUEUE, 0);
        ASSERT_NE(gSk.cpQueue, nullptr);
        SIG3_setRegisterOk(0);
    }
    void TearDown() override {
        gSkHooks = savedHooks;
        FifoRecord* r = nullptr;
        while (fifoRead(gSk.cpQueue, &r, 0) == 0)
            evqMsgFree(r);
        fifoClose(gSk.cpQueue);
        SK_SetStation(0, nullptr);
        TM_Delete_Timer(&st->rTimer);
        TM_Delete_Timer(&st->unRegister);
        delete st;
    }
    // Runs every record the queue holds through the dispatcher.
    int drain() {
        int n = 0;
        FifoRecord* r = nullptr;
        while (fifoRead(gSk.cpQueue, &r, 0) == 0) {
            SK_DispatchRecord(st, r);
            evqMsgFree(r);
            ++n;
        }
        return n;
    }
    // A call in the call model: slot, reference, line instance, state, focus.
    void putCall(int slot, uint32_t ref, uint32_t line, uint32_t state, uint32_t focus = 0) {
        SkCallLock g(SK_CallTableLock());
        CallSlot& s = st->calls.slot[slot];
        s.callRef = ref;
        s.line = line;
        s.state = state;
        s.focus = focus;
    }
    size_t countSent(uint32_t id, int socket = -2) const {
        size_t n = 0;
        for (auto& m : sentLog())
            if (m.id == id && (socket == -2 || m.socket == socket))
                ++n;
        return n;
    }
    StationContext* st = nullptr;
    SkHooks savedHooks{};
    static bool gFolders;
};
