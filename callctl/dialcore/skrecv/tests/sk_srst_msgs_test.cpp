// The received messages that fill the SRST cache, and the peer's requests answered from it.
#include "dialcore_test_util.h"

#include "sk_recv.h"
#include "srst.h"

#include <cstring>
#include <vector>

namespace {

// Feeds server messages to the station's socket handler, then sends the peer's requests and checks
// that the replies come from what was cached. The cache outlives a single test, so the fixture
// zeroes its contents first. Clearing the sent log before a request leaves only that request's
// reply to inspect.
int handle(StationContext* st, const std::vector<uint8_t>& m, int channel = 0) {
    return SccpHandleSocketEvent(st, channel, m.data(), static_cast<uint32_t>(m.size()));
}

// Three lines and a speed dial.
std::vector<uint8_t> buttonTemplate() {
    // The id takes bytes 0 to 3 and three words follow, so the two-byte definitions (instance,
    // then type) start at 16; the middle word is the count, 4.
    auto bt = message(0x97, {0, 4, 4}, 12 + 84);
    const uint8_t defs[8] = {1, 9, 2, 9, 3, 9, 1, 2};
    memcpy(bt.data() + 16, defs, sizeof defs);
    return bt;
}

class SrstMsgs : public DialcoreTest {
protected:
    void SetUp() override {
        DialcoreTest::SetUp();
        SrstCache& c = SK_SrstCache();
        memset(&c.current, 0, sizeof c.current);
        st->srstFlag = 0;
    }
    const SentMsg* lastSent(uint32_t id) const {
        const SentMsg* found = nullptr;
        // No early exit, so the newest match wins; the pointer goes into the log and dies when the
        // log is cleared.
        for (auto& m : sentLog())
            if (m.id == id)
                found = &m;
        return found;
    }
};

TEST_F(SrstMsgs, ButtonTemplateRequestIsAnsweredFromTheStoredTemplate) {
    ASSERT_EQ(handle(st, buttonTemplate()), 1);
    drain();
    sentLog().clear();
    ASSERT_EQ(handle(st, message(0x0E, {})), 1);
    const SentMsg* a = lastSent(SCCP_BUTTON_TEMPLATE);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->socket, 100);   // the primary
    ASSERT_EQ(a->body.size(), 96u);
    uint32_t count;
    memcpy(&count, a->body.data() + 4, 4);
    EXPECT_EQ(count, 4u);
    // A logged body has no id word, so pairs start at 12: the third pair's instance is at 12 + 4,
    // the fourth's type at 12 + 7.
    EXPECT_EQ(a->body[12 + 4], 3);   // third line
    EXPECT_EQ(a->body[12 + 7], 2);   // speed dial
}

TEST_F(SrstMsgs, OnTheSrstTheTemplateIsNotStored) {
    st->srstFlag = 1;
    ASSERT_EQ(handle(st, buttonTemplate()), 1);
    drain();
    sentLog().clear();
    ASSERT_EQ(handle(st, message(0x0E, {})), 1);
    const SentMsg* a = lastSent(SCCP_BUTTON_TEMPLATE);
    ASSERT_NE(a, nullptr);
    uint32_t count;
    memcpy(&count, a->body.data() + 4, 4);
    // A count of 4 here would mean the received template had been stored.
    EXPECT_EQ(count, 6u);   // the default
}

TEST_F(SrstMsgs, LineStateIsStoredAndAnswered) {
    auto ls = message(0x92, {2}, 112);
    memcpy(ls.data() + 8, "5002", 4);
    ASSERT_EQ(handle(st, ls), 1);
    sentLog().clear();
    ASSERT_EQ(handle(st, message(0x0B, {2})), 1);
    const SentMsg* a = lastSent(SCCP_LINE_STAT);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->body.size(), 112u);
    uint32_t line;
    memcpy(&line, a->body.data(), 4);
    EXPECT_EQ(line, 2u);
    EXPECT_EQ(memcmp(a->body.data() + 4, "5002", 4), 0);

    sentLog().clear();
    ASSERT_EQ(handle(st, message(0x0B, {0})), 1);   // index -1: nothing
    ASSERT_EQ(handle(st, message(0x09, {3})), 1);
    EXPECT_EQ(countSent(SCCP_LINE_STAT), 0u);
    const SentMsg* f = lastSent(SCCP_FORWARD_STAT);
    ASSERT_NE(f, nullptr);
    uint32_t fwdLine;
    memcpy(&fwdLine, f->body.data() + 4, 4);
    EXPECT_EQ(fwdLine, 3u);
}

}  // namespace
