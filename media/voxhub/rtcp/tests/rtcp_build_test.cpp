// Built reports: SR or RR with their report blocks, the SDES chunk with the
// padding bit, the BYE; decoded by tshark as the far end's analyser sees them.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vx_rtcp.h"

namespace {

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

RtcpReport report(bool sender, int blocks) {
    RtcpReport r{};
    r.ssrc = 0x1ADF2B7E;
    r.sender = sender;
    r.ntpSeconds = 0xEB000010, r.ntpFraction = 0x80000000;
    r.rtpTimestamp = 123456;
    r.packets = 250, r.octets = 250 * 172;
    r.blocks = blocks;
    for (int i = 0; i < blocks; ++i)
        r.block[i] = RtcpBlock{0xCAFE0000u + static_cast<uint32_t>(i), 12, -3, 0x10005, 37, 0x12348000, 0x4000};
    r.cname = "4100@10.0.0.2";
    r.name = "7920";
    r.tool = "7920";
    return r;
}

// tshark's fields of the datagram, one line a packet of the compound.
std::string decode(const uint8_t* p, size_t n) {
    char dir[] = "/tmp/rtcp-build-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return "";
    const std::string hex = std::string(dir) + "/d.txt", pcap = std::string(dir) + "/d.pcap";
    FILE* f = fopen(hex.c_str(), "w");
    fprintf(f, "0000");
    for (size_t i = 0; i < n; ++i)
        fprintf(f, " %02x", p[i]);
    fprintf(f, "\n");
    fclose(f);
    std::string out;
    const std::string cmd = "/usr/bin/text2pcap -q -u 5004,5005 " + hex + " " + pcap +
                            " && /usr/bin/tshark -n -r " + pcap +
                            " -d udp.port==5005,rtcp -T fields -E separator=';' -E occurrence=a -e rtcp.pt "
                            "-e rtcp.senderssrc -e rtcp.sender.packetcount -e rtcp.sender.octetcount -e rtcp.ssrc.jitter "
                            "-e rtcp.ssrc.cum_nr -e rtcp.sdes.text -e rtcp.padding -e _ws.expert 2>&1";
    FILE* t = popen(cmd.c_str(), "r");
    char line[1024];
    while (t != nullptr && fgets(line, sizeof line, t) != nullptr)
        out += line;
    if (t != nullptr)
        pclose(t);
    unlink(hex.c_str()), unlink(pcap.c_str()), rmdir(dir);
    return out;
}

TEST(RtcpBuild, SenderAndReceiverReportsWithTheirBlocksAndTheDescription) {
    // An SR carries the counts and one block a source; an RR only the blocks; both end with an
    // SDES chunk of CNAME, NAME and TOOL whose padding bit is set when the chunk needed filling.
    uint8_t b[2048];
    const size_t n = rtcpBuildReport(report(true, 2), b, sizeof b);
    ASSERT_EQ(rtcpCheckCompound(b, n), 0);
    EXPECT_EQ(b[0], 0x82);
    EXPECT_EQ(b[1], 200);
    EXPECT_EQ(be32(b + 20), 250u);
    EXPECT_EQ(be32(b + 24), 250u * 172);
    const uint8_t* s = b + 28 + 48;
    EXPECT_EQ(s[1], 202);
    // 8 + (2+13) + (2+4) + (2+4) + END = 36: no filling, no padding bit.
    EXPECT_EQ(s[0], 0x81);
    EXPECT_EQ(n, 28u + 48u + 36u);

    RtcpReport r = report(false, 0);
    r.cname = "4100@10.0.0.22";  // one byte more: three null octets to the boundary
    const size_t m = rtcpBuildReport(r, b, sizeof b);
    ASSERT_EQ(rtcpCheckCompound(b, m), 0);
    EXPECT_EQ(b[0], 0x80);
    EXPECT_EQ(b[1], 201);
    EXPECT_EQ(m, 8u + 40u + 4u);
    EXPECT_EQ(b[8], 0xA1);  // SDES with the padding bit over one padding word
    const uint8_t tail[] = {0, 0, 0, 0, 0, 0, 4};  // END, the fill, the padding
    EXPECT_EQ(memcmp(b + m - 7, tail, 7), 0);
    EXPECT_EQ(rtcpBuildReport(report(true, 6), b, 100), 0u);  // too small: nothing
}

TEST(RtcpBuild, TsharkDecodesTheCompoundAndTheBye) {
    // The far end's analyser reads the SR, its counts, the block's jitter and loss, the SDES
    // texts, and a BYE, with no malformed-packet note.
    if (access("/usr/bin/tshark", X_OK) != 0 || access("/usr/bin/text2pcap", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
    uint8_t b[2048];
    size_t n = rtcpBuildReport(report(true, 1), b, sizeof b);
    n += rtcpBuildBye(0x1ADF2B7E, b + n, sizeof b - n);
    const std::string got = decode(b, n);
    EXPECT_NE(got.find("200,202,203"), std::string::npos) << got;
    EXPECT_NE(got.find("0x1adf2b7e"), std::string::npos) << got;
    EXPECT_NE(got.find(";250;43000;37;-3;"), std::string::npos) << got;
    EXPECT_NE(got.find("4100@10.0.0.2,7920,7920"), std::string::npos) << got;
    EXPECT_EQ(got.find("alformed"), std::string::npos) << got;

    RtcpReport r = report(false, 0);
    r.cname = "4100@10.0.0.22";
    n = rtcpBuildReport(r, b, sizeof b);
    const std::string rr = decode(b, n);
    EXPECT_NE(rr.find("201,202"), std::string::npos) << rr;
    EXPECT_NE(rr.find("4100@10.0.0.22,7920,7920;0,1"), std::string::npos) << rr;  // SDES padded
    EXPECT_EQ(rr.find("alformed"), std::string::npos) << rr;
}

}  // namespace
