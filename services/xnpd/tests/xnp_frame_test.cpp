// XNP frames: the layout and checksum of what the handset sends, and the
// checks a received frame goes through before anything of it is used.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "xnp_frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

XnpInfo info(const char* version, bool withAddress) {
    XnpInfo i{};
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    xnp_deviceId(mac, i.deviceId);
    std::strcpy(i.portId, "Port 0");
    i.capabilities = XNP_CAPABILITIES;
    std::snprintf(i.version, sizeof i.version, "%s", version);
    std::strcpy(i.platform, "ZR-MoskG");
    i.hasAddress = withAddress;
    i.address = htonl(0x0A000105);
    return i;
}

// Starts with the largest size and cuts to what was written; a refused frame, with a result of 0,
// becomes an empty vector.
Bytes build(const XnpInfo& i) {
    Bytes b(XNP_MAX_FRAME);
    size_t n = xnp_buildFrame(i, b.data(), b.size());
    b.resize(n);
    return b;
}

// The length counts the 4 header bytes too, and both numbers go high byte first: type 1 with three
// value bytes starts 00 01 00 07.
void appendTlv(Bytes& f, uint16_t type, const Bytes& v) {
    auto n = static_cast<uint16_t>(v.size() + 4);
    f.insert(f.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n)});
    f.insert(f.end(), v.begin(), v.end());
}

// A frame of the given TLV bytes with a good checksum.
Bytes sealed(Bytes f) {
    // The sum must be taken with the checksum bytes at zero. It is stored low byte first because
    // xnp_sum reads little-endian words: a sum of 0xB502 gives 0x4AFD, stored as FD 4A.
    f[2] = f[3] = 0;
    auto c = static_cast<uint16_t>(~xnp_sum(f.data(), f.size()));
    f[2] = static_cast<uint8_t>(c);
    f[3] = static_cast<uint8_t>(c >> 8);
    return f;
}

TEST(XnpFrame, DeviceIdIsQdnAndTheMacInUpperCaseHex) {
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    char id[XNP_TEXT_MAX];
    xnp_deviceId(mac, id);
    EXPECT_STREQ(id, "QDN001A2B3C4D5E");
}

TEST(XnpFrame, FrameHoldsTheFieldsInOrderWithTheAddressLast) {
    Bytes f = build(info("LOAD1234", true));
    // The checksum stays zero here, so the comparison below starts at byte 4 and the first two
    // bytes are checked on their own.
    Bytes want = {2, 180, 0, 0};
    auto text = [](const char* s) { return Bytes(s, s + std::strlen(s)); };
    appendTlv(want, 1, text("QDN001A2B3C4D5E"));
    appendTlv(want, 3, text("Port 0"));
    appendTlv(want, 4, {0, 0, 0, 0x90});
    appendTlv(want, 5, text("LOAD1234"));
    appendTlv(want, 6, text("ZR-MoskG"));
    appendTlv(want, 2, {0, 0, 0, 1, 1, 1, 0xCC, 0, 4, 10, 0, 1, 5});
    ASSERT_EQ(f.size(), want.size());
    EXPECT_EQ(Bytes(f.begin() + 4, f.end()), Bytes(want.begin() + 4, want.end()));
    EXPECT_EQ(f[0], 2);
    EXPECT_EQ(f[1], 180);

    Bytes bare = build(info("LOAD1234", false));
    // The 17 bytes are the 4-byte header and 13 of value: a count of 4, then 1, 1, 1 and 2 bytes
    // before the 4 of the address.
    EXPECT_EQ(bare.size(), want.size() - 17);  // no Addresses field while no address is known
}

TEST(XnpFrame, ChecksumOfEvenAndOddFramesRecomputesToZero) {
    // Counts even and odd frame lengths, so the test fails if its inputs ever stop covering both.
    // The address adds 17 bytes and so flips the parity: LOAD1234 gives 65 without it and 82 with
    // it.
    size_t lengths[2] = {};
    for (const char* version : {"LOAD1234", "LOAD12345", "", "X"}) {
        for (bool addr : {false, true}) {
            Bytes f = build(info(version, addr));
            ASSERT_FALSE(f.empty());
            ++lengths[f.size() % 2];
            EXPECT_EQ(static_cast<uint16_t>(~xnp_sum(f.data(), f.size())), 0) << version << addr;
            XnpParsed p;
            EXPECT_EQ(xnp_parseFrame(f.data(), f.size(), &p), XNP_OK) << version << addr;
        }
    }
    EXPECT_GT(lengths[0], 0u);
    EXPECT_GT(lengths[1], 0u);
    // Words little-endian, the odd last byte in the high half, carries folded.
    const uint8_t odd[] = {0x02, 0xB4, 0x00, 0x00, 0x01};
    // 0xB402 + 0x0000 + 0x0100, the last byte being the high half of its word.
    EXPECT_EQ(xnp_sum(odd, sizeof odd), 0xB502);
    const uint8_t carry[] = {0xFF, 0xFF, 0x02, 0x00};
    // 0xFFFF + 0x0002 is 0x10001, and adding the carry back to the low half gives 2.
    EXPECT_EQ(xnp_sum(carry, sizeof carry), 0x0002);
}

TEST(XnpFrame, LongTextsAreCutAndAFrameThatDoesNotFitIsRefused) {
    XnpInfo i = info("", true);
    // The builder must stop at the field's size by itself; 63 characters come back, which leaves
    // room for a NUL in the parsed text.
    std::memset(i.version, 'V', sizeof i.version);  // no NUL at all
    Bytes f = build(i);
    XnpParsed p;
    ASSERT_EQ(xnp_parseFrame(f.data(), f.size(), &p), XNP_OK);
    EXPECT_EQ(std::string(p.info.version), std::string(63, 'V'));
    uint8_t small[40];
    EXPECT_EQ(xnp_buildFrame(i, small, sizeof small), 0u);
}

TEST(XnpParse, AGoodFrameDecodesFieldByField) {
    Bytes f = build(info("LOAD12345", true));
    XnpParsed p;
    ASSERT_EQ(xnp_parseFrame(f.data(), f.size(), &p), XNP_OK);
    EXPECT_EQ(p.version, 2);
    EXPECT_EQ(p.ttl, 180);
    EXPECT_EQ(p.tlvCount, 6u);
    EXPECT_STREQ(p.info.deviceId, "QDN001A2B3C4D5E");
    EXPECT_STREQ(p.info.portId, "Port 0");
    EXPECT_EQ(p.info.capabilities, 0x90u);
    EXPECT_STREQ(p.info.version, "LOAD12345");
    EXPECT_STREQ(p.info.platform, "ZR-MoskG");
    ASSERT_TRUE(p.info.hasAddress);
    EXPECT_EQ(ntohl(p.info.address), 0x0A000105u);
}

TEST(XnpParse, MalformedFramesAreRefusedWithTheirFault) {
    Bytes good = build(info("LOAD1234", true));
    Bytes head = {2, 180, 0, 0};
    // Builds a frame whose checksum is right, so that the refusal comes from the field and not
    // from the sum.
    auto with = [&](std::initializer_list<std::pair<uint16_t, Bytes>> tlvs) {
        Bytes f = head;
        for (const auto& t : tlvs)
            appendTlv(f, t.first, t.second);
        return sealed(f);
    };
    Bytes tlvPastEnd = head;
    appendTlv(tlvPastEnd, 1, {'Q', 'D', 'N'});
    // Byte 7 is the low half of the first TLV's length, after the 4-byte head and the type. It was
    // 7, and the whole frame has only 11 bytes.
    tlvPastEnd[7] = 40;  // the length says more than the frame holds
    Bytes tlvTooShort = head;
    appendTlv(tlvTooShort, 1, {});
    // One less than the header itself.
    tlvTooShort[7] = 3;
    Bytes badSum = good;
    // Not sealed again, unlike the other altered frames, so the flipped bit shows up as a checksum
    // fault.
    badSum[10] ^= 1;
    Bytes v1 = good;
    v1[0] = 1;
    // Each frame is meant to break one rule. In the address cases the count says 2 with one entry
    // present, an address claims 9 bytes where 4 follow, or a protocol claims 200 where none
    // follow.
    struct Case {
        const char* what;
        Bytes frame;
        XnpError want;
    } cases[] = {
        {"empty", {}, XNP_ERR_SHORT},
        {"three bytes", {2, 180, 0}, XNP_ERR_SHORT},
        {"too long", sealed([] { Bytes f(XNP_MAX_FRAME + 1, 0); f[0] = 2; return f; }()), XNP_ERR_LONG},
        {"version 1", sealed(v1), XNP_ERR_VERSION},
        {"checksum", badSum, XNP_ERR_CHECKSUM},
        {"TLV length past the end", sealed(tlvPastEnd), XNP_ERR_TLV},
        {"TLV shorter than its header", sealed(tlvTooShort), XNP_ERR_TLV},
        {"half a TLV header", sealed(Bytes{2, 180, 0, 0, 0, 1, 0}), XNP_ERR_TLV},
        {"capabilities of 3 bytes", with({{4, {0, 0, 0x90}}}), XNP_ERR_FIELD},
        {"addresses count past the value", with({{2, {0, 0, 0, 2, 1, 1, 0xCC, 0, 4, 10, 0, 0, 1}}}), XNP_ERR_FIELD},
        {"address length past the value", with({{2, {0, 0, 0, 1, 1, 1, 0xCC, 0, 9, 10, 0, 0, 1}}}), XNP_ERR_FIELD},
        {"protocol length past the value", with({{2, {0, 0, 0, 1, 1, 200}}}), XNP_ERR_FIELD},
        {"addresses without a count", with({{2, {0, 0}}}), XNP_ERR_FIELD},
    };
    for (const Case& c : cases) {
        XnpParsed p;
        EXPECT_EQ(xnp_parseFrame(c.frame.data(), c.frame.size(), &p), c.want) << c.what;
        EXPECT_STRNE(xnp_errorText(c.want), "unknown error");
    }
}

TEST(XnpParse, UnknownFieldsAreSkippedAndTextsEndAtTheirNul) {
    Bytes f = {2, 180, 0, 0};
    // A type the parser doesn't know still counts, so tlvCount is 4 below.
    appendTlv(f, 0x7777, {1, 2, 3});
    appendTlv(f, 1, {'Q', 'D', 'N', 0, 'x', 'y'});
    appendTlv(f, 2, {0, 0, 0, 2, 1, 1, 0xCC, 0, 2, 1, 2, 1, 1, 0xCC, 0, 4, 192, 168, 1, 9});
    // With its header this is 304 bytes, 0x0130, so both length bytes are in use; the text is cut
    // to 63.
    appendTlv(f, 6, Bytes(300, 'P'));
    f = sealed(f);
    XnpParsed p;
    ASSERT_EQ(xnp_parseFrame(f.data(), f.size(), &p), XNP_OK);
    EXPECT_EQ(p.tlvCount, 4u);
    EXPECT_STREQ(p.info.deviceId, "QDN");
    EXPECT_EQ(std::string(p.info.platform), std::string(63, 'P'));
    ASSERT_TRUE(p.info.hasAddress);  // the first IPv4 entry, after one of another length
    EXPECT_EQ(ntohl(p.info.address), 0xC0A80109u);
    EXPECT_FALSE(p.hasPortId);
}

}  // namespace
