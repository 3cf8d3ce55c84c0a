#include "capf_msg.h"

#include "capf_test_alloc.h"
#include "capf_test_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Built {
    int result = -1;
    Bytes msg;
};

Built build(uint8_t type, uint32_t sid, const CapfIe* list) {
    Built b;
    uint8_t* m = nullptr;
    size_t n = 0;
    b.result = capfMsgBuild(type, sid, list, &m, &n);
    if (m)
        b.msg.assign(m, m + n);
    capfFree(m);
    return b;
}

class CapfMsgTest : public ::testing::Test {
protected:
    void SetUp() override { CapfTestAlloc::install(); }
    void TearDown() override {
        EXPECT_EQ(CapfTestAlloc::live(), 0) << "buffers left behind";
        CapfTestAlloc::uninstall();
    }
};

TEST_F(CapfMsgTest, AMessageWithoutIesIsItsEightByteHeader) {
    // A message without IEs is exactly the header, with body length 0 and the
    // session id big-endian.
    Built b = build(CAPF_MSG_REQ_IN_PROGRESS, 0x01020304, nullptr);
    ASSERT_EQ(b.result, CAPF_BUILD_OK);
    EXPECT_EQ(b.msg, (Bytes{85, 17, 1, 2, 3, 4, 0, 0}));
    CapfHdr h{};
    EXPECT_EQ(capfMsgParseHdr(b.msg.data(), &h), CAPF_HDR_OK);
    EXPECT_EQ(h.msgType, 17);
    EXPECT_EQ(h.sessionId, 0x01020304u);
    EXPECT_EQ(h.bodyLen, 0);
}

TEST_F(CapfMsgTest, IesFollowTheHeaderInListOrder) {
    // Each adder links its node behind the one given, and the message holds
    // the IEs in list order as tag, big-endian length and value.
    CapfIe* head = capfIeAddVersion(nullptr, 2);
    ASSERT_NE(head, nullptr);
    CapfIe* last = capfIeAddReason(head, CAPF_REASON_SUCCESS);
    ASSERT_NE(last, nullptr);
    // inserted between the two
    ASSERT_NE(capfIeAddDeviceName(head, "QDN1"), nullptr);
    ASSERT_NE(capfIeAddU16(last, CAPF_IE_KEY_SIZE, 0x0800), nullptr);
    Built b = build(CAPF_MSG_AUTH_RES, 0xA1B2C3D4, head);
    capfIeFree(head);
    ASSERT_EQ(b.result, CAPF_BUILD_OK);
    Bytes body = cat({ie(7, {2}), ie(13, text("QDN1")), ie(1, {1}), ie(10, {0x08, 0x00})});
    Bytes want = cat({{85, 2, 0xA1, 0xB2, 0xC3, 0xD4, 0, static_cast<uint8_t>(body.size())}, body});
    EXPECT_EQ(b.msg, want);
}

TEST_F(CapfMsgTest, BuildRefusesAnEmptyIeAndABodyPastTheMaximum) {
    // An IE of length 0 or a body above 4096 bytes builds nothing; a body of
    // exactly 4096 bytes builds.
    CapfIe* head = capfIeAddReason(nullptr, 1);
    ASSERT_NE(head, nullptr);
    head->length = 0;
    EXPECT_EQ(build(CAPF_MSG_STATUS, 0, head).result, CAPF_BUILD_EMPTY_IE);
    head->length = 1;
    capfIeFree(head);

    Bytes big(kCapfMaxBody - kCapfIeHdrLen, 0x5A);
    head = capfIeAddData(nullptr, big.data(), big.size());
    ASSERT_NE(head, nullptr);
    Built ok = build(CAPF_MSG_ENCRYPT_RES, 7, head);
    EXPECT_EQ(ok.result, CAPF_BUILD_OK);
    EXPECT_EQ(ok.msg.size(), kCapfHdrLen + kCapfMaxBody);
    ASSERT_NE(capfIeAddReason(head, 1), nullptr);
    EXPECT_EQ(build(CAPF_MSG_ENCRYPT_RES, 7, head).result, CAPF_BUILD_TOO_BIG);
    capfIeFree(head);
}

TEST_F(CapfMsgTest, AddersRefuseEmptyValues) {
    // An adder given no value or an empty one returns nothing and links nothing.
    CapfIe* head = capfIeAddReason(nullptr, 1);
    ASSERT_NE(head, nullptr);
    uint8_t one = 1;
    EXPECT_EQ(capfIeAddBytes(head, 6, nullptr, 4, 1), nullptr);
    EXPECT_EQ(capfIeAddBytes(head, 6, &one, 0, 1), nullptr);
    EXPECT_EQ(capfIeAddReasonText(head, ""), nullptr);
    EXPECT_EQ(capfIeAddAuthStr(head, nullptr), nullptr);
    EXPECT_EQ(capfIeAddCert(head, 1, &one, 0), nullptr);
    EXPECT_EQ(capfIeAddMoreCert(head, 1, &one, 1), 1) << "not a certificate list";
    EXPECT_EQ(head->next, nullptr);
    capfIeFree(head);
}

TEST_F(CapfMsgTest, EveryAllocationFailureIsReportedAndLeavesNothing) {
    // Whichever allocation fails while a list is built and sent, the adder or
    // the build reports it and every buffer is released.
    const uint8_t der[3] = {0x30, 0x01, 0x00};
    auto attempt = [&]() {
        CapfIe* head = capfIeAddVersion(nullptr, 2);
        CapfIe* cert = head ? capfIeAddCert(head, CAPF_CERT_LSC, der, sizeof der) : nullptr;
        int more = cert ? capfIeAddMoreCert(cert, CAPF_CERT_MIC, der, sizeof der) : 1;
        CapfIe* ref = cert ? capfIeAddBytes(cert, 6, der, sizeof der, 0) : nullptr;
        int built = (head && cert && more == 0 && ref) ? build(CAPF_MSG_FETCH_CERT_RES, 1, head).result
                                                       : -1;
        capfIeFree(head);
        return built;
    };
    long before = CapfTestAlloc::allocations();
    ASSERT_EQ(attempt(), CAPF_BUILD_OK);
    long needed = CapfTestAlloc::allocations() - before;
    ASSERT_GE(needed, 6);
    for (long k = 1; k <= needed; k++) {
        CapfTestAlloc::failAt(k);
        EXPECT_NE(attempt(), CAPF_BUILD_OK) << "allocation " << k;
        CapfTestAlloc::failAt(0);
        EXPECT_EQ(CapfTestAlloc::live(), 0) << "allocation " << k;
    }
}

TEST_F(CapfMsgTest, TheSearchStopsAtAnIeRunningPastTheBody) {
    // An IE whose length runs past the body, or a header cut short, ends the
    // search without a result, even when a later IE would have matched.
    struct Case {
        const char* what;
        Bytes body;
        int want;
    } cases[] = {
        {"the match runs past the end", cat({ie(6, {7}), {1, 0, 2, 1}}), CAPF_FIND_MALFORMED},
        {"length past the end, match behind it", cat({{6, 0, 9, 1, 2}, ie(1, {1})}),
         CAPF_FIND_MALFORMED},
        {"header of two bytes", cat({ie(6, {1, 2}), {1, 0}}), CAPF_FIND_MALFORMED},
        {"match before the bad IE", cat({ie(1, {5}), {6, 0xFF, 0xFF}}), CAPF_FIND_OK},
        {"absent", cat({ie(6, {1, 2}), ie(13, text("x"))}), CAPF_FIND_ABSENT},
        {"empty body", {}, CAPF_FIND_ABSENT},
    };
    for (const Case& c : cases) {
        uint8_t r = 0;
        EXPECT_EQ(capfIeGetReason(c.body.data(), c.body.size(), &r), c.want) << c.what;
    }
}

TEST_F(CapfMsgTest, TheFirstOfTwoEqualTagsWins) {
    // Of two IEs with the same tag the first is found.
    Bytes body = cat({ie(6, {9}), ie(1, {2}), ie(1, {1})});
    uint8_t r = 0;
    ASSERT_EQ(capfIeGetReason(body.data(), body.size(), &r), CAPF_FIND_OK);
    EXPECT_EQ(r, 2);
}

TEST_F(CapfMsgTest, AValueComesBackByReferenceCopyOrIntoTheCallersBuffer) {
    // The value is a pointer into the body, a new buffer, or a copy in the
    // caller's buffer when that is large enough.
    Bytes body = cat({ie(1, {1}), ie(6, {0xDE, 0xAD, 0xBE, 0xEF})});
    const uint8_t* v = nullptr;
    uint16_t n = 0;
    ASSERT_EQ(capfIeFind(body.data(), body.size(), 6, CAPF_FIND_REF, nullptr, 0, &v, &n),
              CAPF_FIND_OK);
    EXPECT_EQ(v, body.data() + 7);
    EXPECT_EQ(n, 4);

    ASSERT_EQ(capfIeFind(body.data(), body.size(), 6, CAPF_FIND_COPY, nullptr, 0, &v, &n),
              CAPF_FIND_OK);
    EXPECT_TRUE(v < body.data() || v >= body.data() + body.size());
    EXPECT_EQ(Bytes(v, v + n), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    capfFree(const_cast<uint8_t*>(v));

    uint8_t buf[4] = {};
    ASSERT_EQ(capfIeFind(body.data(), body.size(), 6, CAPF_FIND_INTO, buf, 4, &v, &n),
              CAPF_FIND_OK);
    EXPECT_EQ(v, buf);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(capfIeFind(body.data(), body.size(), 6, CAPF_FIND_INTO, buf, 3, &v, &n),
              CAPF_FIND_TOO_SMALL);

    CapfTestAlloc::failAt(1);
    EXPECT_EQ(capfIeFind(body.data(), body.size(), 6, CAPF_FIND_COPY, nullptr, 0, &v, &n),
              CAPF_FIND_NO_MEMORY);
}

TEST_F(CapfMsgTest, TypedGettersReadEveryTag) {
    // Every typed getter reads its tag from one body holding them all, with
    // the two-byte values converted from big-endian.
    Bytes body = cat({ie(1, {17}), ie(2, text("Generating Keys")), ie(3, {4}),
                      ie(5, {0, 2, 'a', 'b', 0, 3, 'c', 'd', 'e'}), ie(6, {1, 2, 3}), ie(7, {2}),
                      ie(8, {3}), ie(9, {0x30, 0x0D}), ie(10, {0x04, 0x00}),
                      ie(11, text("1234")), ie(12, {0, 30}), ie(13, text("QDN00A0C9123456"))});
    const uint8_t* b = body.data();
    size_t n = body.size();
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    const char* t = nullptr;
    const uint8_t* p = nullptr;
    const uint8_t* q = nullptr;
    uint16_t l = 0, m = 0;
    ASSERT_EQ(capfIeGetReason(b, n, &u8), CAPF_FIND_OK);
    EXPECT_EQ(u8, 17);
    ASSERT_EQ(capfIeGetReasonText(b, n, &t), CAPF_FIND_OK);
    EXPECT_STREQ(t, "Generating Keys");
    ASSERT_EQ(capfIeGetOption(b, n, &u8), CAPF_FIND_OK);
    EXPECT_EQ(u8, 4);
    ASSERT_EQ(capfIeGetStrings(b, n, &p, &l, &q, &m), CAPF_FIND_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), l), "ab");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(q), m), "cde");
    ASSERT_EQ(capfIeGetData(b, n, &p, &l), CAPF_FIND_OK);
    EXPECT_EQ(Bytes(p, p + l), (Bytes{1, 2, 3}));
    ASSERT_EQ(capfIeGetVersion(b, n, &u8), CAPF_FIND_OK);
    EXPECT_EQ(u8, 2);
    ASSERT_EQ(capfIeGetAuthType(b, n, &u8), CAPF_FIND_OK);
    EXPECT_EQ(u8, 3);
    ASSERT_EQ(capfIeGetPubKey(b, n, &p, &l), CAPF_FIND_OK);
    EXPECT_EQ(Bytes(p, p + l), (Bytes{0x30, 0x0D}));
    ASSERT_EQ(capfIeGetKeySize(b, n, &u16), CAPF_FIND_OK);
    EXPECT_EQ(u16, 1024);
    ASSERT_EQ(capfIeGetAuthStr(b, n, &t), CAPF_FIND_OK);
    EXPECT_STREQ(t, "1234");
    ASSERT_EQ(capfIeGetWait(b, n, &u16), CAPF_FIND_OK);
    EXPECT_EQ(u16, 30);
    ASSERT_EQ(capfIeGetDeviceName(b, n, &t), CAPF_FIND_OK);
    EXPECT_STREQ(t, "QDN00A0C9123456");
}

TEST_F(CapfMsgTest, AFixedWidthIeOfAnotherLengthIsRefused) {
    // A one- or two-byte IE holding more or fewer bytes is malformed, not cut.
    struct Case {
        Bytes body;
        bool u16;
    } cases[] = {
        {ie(1, {1, 0}), false}, {ie(1, {}), false}, {ie(10, {4}), true}, {ie(10, {0, 4, 0}), true},
    };
    for (const Case& c : cases) {
        uint8_t u8 = 0;
        uint16_t u16 = 0;
        int r = c.u16 ? capfIeGetKeySize(c.body.data(), c.body.size(), &u16)
                      : capfIeGetReason(c.body.data(), c.body.size(), &u8);
        EXPECT_EQ(r, CAPF_FIND_MALFORMED) << int(c.body[0]) << " of " << c.body.size() - 3;
    }
}

TEST_F(CapfMsgTest, ATextCountsOnlyWithItsZeroInsideTheValue) {
    // A text IE (2, 11, 13) whose zero is missing is refused; the zero may be
    // the last byte or earlier, and the text ends at it.
    using Getter = int (*)(const uint8_t*, size_t, const char**);
    const struct {
        uint8_t tag;
        Getter get;
    } getters[] = {{2, capfIeGetReasonText}, {11, capfIeGetAuthStr}, {13, capfIeGetDeviceName}};
    for (const auto& g : getters) {
        const char* t = nullptr;
        Bytes bare = ie(g.tag, {'Q', 'D', 'N'});
        // the zero lies just behind the value: in the body, not in the IE
        Bytes behind = cat({ie(g.tag, {'Q', 'D', 'N'}), {0}});
        Bytes inside = ie(g.tag, {'Q', 0, 'N'});
        EXPECT_EQ(g.get(bare.data(), bare.size(), &t), CAPF_FIND_MALFORMED) << int(g.tag);
        EXPECT_NE(g.get(behind.data(), behind.size(), &t), CAPF_FIND_OK) << int(g.tag);
        ASSERT_EQ(g.get(inside.data(), inside.size(), &t), CAPF_FIND_OK) << int(g.tag);
        EXPECT_STREQ(t, "Q");
    }
}

TEST_F(CapfMsgTest, ACertificateListOfBothKindsReadsBack) {
    // A list built with an LSC and then a MIC reads back with its count and
    // each entry's kind and bytes; an entry past the count is refused.
    Bytes lsc(700, 0x11), mic(900, 0x22);
    CapfIe* cert = capfIeAddCert(nullptr, CAPF_CERT_LSC, lsc.data(), lsc.size());
    ASSERT_NE(cert, nullptr);
    ASSERT_EQ(capfIeAddMoreCert(cert, CAPF_CERT_MIC, mic.data(), mic.size()), 0);
    ASSERT_NE(capfIeAddReason(cert, 1), nullptr);
    Built b = build(CAPF_MSG_FETCH_CERT_RES, 9, cert);
    capfIeFree(cert);
    ASSERT_EQ(b.result, CAPF_BUILD_OK);
    const uint8_t* body = b.msg.data() + kCapfHdrLen;
    size_t n = b.msg.size() - kCapfHdrLen;
    EXPECT_EQ(n, 3 + 1 + 4 + 700 + 4 + 900 + 4u);
    uint8_t count = 0, kind = 0;
    const uint8_t* der = nullptr;
    uint16_t len = 0;
    ASSERT_EQ(capfIeGetCertCount(body, n, &count), CAPF_FIND_OK);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(capfIeGetCert(body, n, 0, &kind, &der, &len), CAPF_FIND_OK);
    EXPECT_EQ(kind, CAPF_CERT_LSC);
    EXPECT_EQ(Bytes(der, der + len), lsc);
    ASSERT_EQ(capfIeGetCert(body, n, 1, &kind, &der, &len), CAPF_FIND_OK);
    EXPECT_EQ(kind, CAPF_CERT_MIC);
    EXPECT_EQ(Bytes(der, der + len), mic);
    EXPECT_EQ(capfIeGetCert(body, n, 2, &kind, &der, &len), CAPF_FIND_MALFORMED);
    uint8_t r = 0;
    ASSERT_EQ(capfIeGetReason(body, n, &r), CAPF_FIND_OK);
    EXPECT_EQ(r, 1);
}

TEST_F(CapfMsgTest, AShortOrOverlongCertificateEntryIsRefused) {
    // An entry shorter than 3 bytes, or one that runs past its IE, is refused,
    // and so is every entry behind it; the kind is the low byte of its field.
    const Bytes good = entry(0x0301, {0xAA, 0xBB});
    struct Case {
        const char* what;
        Bytes list;
        unsigned n;
        int want;
    } cases[] = {
        {"good entry, kind's low byte", cat({{1}, good}), 0, CAPF_FIND_OK},
        {"length 2: no data", cat({{1}, {0, 2, 0, 1}}), 0, CAPF_FIND_MALFORMED},
        {"length 3: one byte", cat({{1}, {0, 3, 0, 1, 0x7F}}), 0, CAPF_FIND_OK},
        {"past the IE", cat({{1}, {0, 9, 0, 1, 0xAA, 0xBB}}), 0, CAPF_FIND_MALFORMED},
        {"length field cut", cat({{2}, good, {0}}), 1, CAPF_FIND_MALFORMED},
        {"behind a short entry", cat({{2}, {0, 1, 0}, good}), 1, CAPF_FIND_MALFORMED},
        {"count says more than there is", cat({{3}, good, good}), 2, CAPF_FIND_MALFORMED},
        {"count 0", Bytes{0}, 0, CAPF_FIND_MALFORMED},
    };
    for (const Case& c : cases) {
        Bytes body = ie(4, c.list);
        uint8_t kind = 0;
        const uint8_t* der = nullptr;
        uint16_t len = 0;
        int r = capfIeGetCert(body.data(), body.size(), c.n, &kind, &der, &len);
        EXPECT_EQ(r, c.want) << c.what;
        if (r == CAPF_FIND_OK) {
            EXPECT_EQ(kind, 0x01) << c.what;
        }
    }
    Bytes empty = ie(4, {});
    uint8_t count = 9;
    EXPECT_EQ(capfIeGetCertCount(empty.data(), empty.size(), &count), CAPF_FIND_MALFORMED);
}

TEST_F(CapfMsgTest, TheStringPairHoldsTwoStringsOfTwoTo512Bytes) {
    // Each string of IE 5 has 2..512 bytes inside the IE; others are refused.
    auto pair = [](size_t a, size_t b) {
        Bytes v{static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
        v.insert(v.end(), a, 'x');
        v.push_back(static_cast<uint8_t>(b >> 8));
        v.push_back(static_cast<uint8_t>(b));
        v.insert(v.end(), b, 'y');
        return ie(5, v);
    };
    struct Case {
        size_t a, b;
        int want;
    } cases[] = {{2, 512, CAPF_FIND_OK}, {1, 4, CAPF_FIND_MALFORMED},
                 {4, 513, CAPF_FIND_MALFORMED}, {512, 2, CAPF_FIND_OK}};
    for (const Case& c : cases) {
        Bytes body = pair(c.a, c.b);
        EXPECT_EQ(capfIeGetStrings(body.data(), body.size(), nullptr, nullptr, nullptr, nullptr),
                  c.want)
            << c.a << "," << c.b;
    }
    Bytes cut = ie(5, {0, 2, 'a', 'b', 0, 4, 'c'});
    EXPECT_EQ(capfIeGetStrings(cut.data(), cut.size(), nullptr, nullptr, nullptr, nullptr),
              CAPF_FIND_MALFORMED);
}

TEST_F(CapfMsgTest, KeySizeAndWaitTakeTheirDefaults) {
    // KEY_GEN_REQ without IE 10 asks 1024 bits; RETRY_LATER waits IE 12's
    // seconds when they are 5..60, else 10, and 10 without it.
    EXPECT_EQ(capfKeySizeOf(nullptr, 0), 1024);
    Bytes k = ie(10, {0x08, 0x00});
    EXPECT_EQ(capfKeySizeOf(k.data(), k.size()), 2048);
    const struct {
        int seconds;
        int want;
    } waits[] = {{4, 10}, {5, 5}, {30, 30}, {60, 60}, {61, 10}, {0, 10}, {0xFFFF, 10}};
    for (const auto& w : waits) {
        Bytes body = ie(12, {static_cast<uint8_t>(w.seconds >> 8), static_cast<uint8_t>(w.seconds)});
        EXPECT_EQ(capfWaitOf(body.data(), body.size()), w.want) << w.seconds;
    }
    Bytes other = ie(1, {1});
    EXPECT_EQ(capfWaitOf(other.data(), other.size()), 10);
}

TEST_F(CapfMsgTest, TheHeaderCheckRefusesAnotherProtocolAndAnOverlongBody) {
    // A header with protocol id other than 85 or a body length above 4096 is
    // refused; 4096 is taken.
    const struct {
        Bytes hdr;
        int want;
    } cases[] = {
        {{85, 1, 0, 0, 0, 0, 0x10, 0x00}, CAPF_HDR_OK},
        {{85, 1, 0, 0, 0, 0, 0x10, 0x01}, CAPF_HDR_TOO_BIG},
        {{84, 1, 0, 0, 0, 0, 0, 0}, CAPF_HDR_BAD_PROTO},
        {{85, 99, 0xFF, 0xFF, 0xFF, 0xFF, 0, 3}, CAPF_HDR_OK},
    };
    for (const auto& c : cases) {
        CapfHdr h{};
        EXPECT_EQ(capfMsgParseHdr(c.hdr.data(), &h), c.want);
    }
    EXPECT_EQ(capfMsgTypeName(0), nullptr);
    EXPECT_STREQ(capfMsgTypeName(1), "AUTH_REQ");
    EXPECT_STREQ(capfMsgTypeName(21), "ABORT_RES");
    EXPECT_EQ(capfMsgTypeName(22), nullptr);
}

TEST_F(CapfMsgTest, BigEndianHelpersRoundTrip) {
    // The helpers write and read the most significant byte first.
    uint8_t b[4];
    capfPutU32(b, 0x89ABCDEF);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x89, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(capfGetU32(b), 0x89ABCDEFu);
    capfPutU16(b, 0xFE01);
    EXPECT_EQ(Bytes(b, b + 2), (Bytes{0xFE, 0x01}));
    EXPECT_EQ(capfGetU16(b), 0xFE01);
}

}  // namespace
