// The RFC 1350 reader against a server model on a virtual clock: every wait
// is a step of the clock, so time-outs and retries cost nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tftp_read.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A Sim plays the server, the network, the clock and the output file at once, and the four
// callbacks of TftpReadIo reach it through ctx. What the reader sends goes through simSend to
// onSend, which logs it and queues the answers in inbox; simRecv takes them from there and moves
// the clock on. The model acts only inside the reader's own calls, so a run is single-threaded and
// repeatable. A test fills in the file and the Script, calls run(), then judges the status, the
// result record, the written bytes and the log of sent packets.
sockaddr_in addr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(ip);
    a.sin_port = htons(port);
    return a;
}

// Network byte order: bytes 1 and 44 give 300. The caller must know that two bytes are there, as
// no length is passed.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A DATA packet: opcode 3, the block number high byte first, then n bytes. With n at 0 the pointer
// may be null, since the copy is skipped.
Bytes data(uint16_t block, const uint8_t* p, size_t n) {
    Bytes b(4 + n);
    b[1] = 3;
    b[2] = static_cast<uint8_t>(block >> 8);
    b[3] = static_cast<uint8_t>(block);
    if (n)
        memcpy(b.data() + 4, p, n);
    return b;
}

// The + 1 takes the text's NUL along, which ends the message on the wire.
Bytes error(uint16_t code, const char* text) {
    Bytes b = {0, 5, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    b.insert(b.end(), text, text + strlen(text) + 1);
    return b;
}

// What the server does besides serving the file in lock step.
struct Script {
    // -1 means off here and in the block fields below, because 0 is itself a valid ERROR code.
    int errorCode = -1;           // answers the request with this ERROR
    bool never = false;           // never answers
    // 0 would silence the server from block 1 on, though the request still reaches it.
    int silentAfter = -1;         // stops after sending this block
    int duplicate = -1;           // sends this block twice
    int longBlock = -1;           // this block carries 513 bytes
    int shortAt = -1;             // sends a 3-byte packet in place of this block
    int strayAt = -1;             // a packet from another port before this block
    int oackFirst = 0;            // answers the request with an OACK
    int lagMs = 1;                // each answer's delay
};

struct Sim {
    int64_t now = 0;
    std::deque<std::pair<sockaddr_in, Bytes>> inbox;     // to the reader, in order
    std::vector<std::pair<sockaddr_in, Bytes>> sent;     // what the reader sent
    std::string written;
    int writes = 0;
    bool failWrites = false;
    std::string file;
    Script script;
    // The answers come from port 4000 while the request goes to 69, so the reader has to take the
    // server's port from the first answer.
    sockaddr_in tid = addr("10.0.0.1", 4000);
    sockaddr_in stray = addr("10.0.0.1", 4001);
    // The last block is shorter than 512 bytes, even if that makes it empty: 511 bytes need 1
    // block, 512 need 2.
    size_t blocks() const { return file.size() / 512 + 1; }

    void deliver(uint32_t block) {       // block numbers count on past 65535
        // With silentAfter at 3, the ACK of block 3 asks for block 4 and gets nothing. Repeats of
        // that ACK no longer match acked + 1 in onSend, so the silence lasts.
        if (static_cast<int>(block) == script.silentAfter + 1 && script.silentAfter >= 0)
            return;
        // The ACK of the final block ends up here, asking for one block more than the file has.
        if (block > blocks())
            return;
        // The stray is an empty DATA numbered 1. A reader that accepted it as its first block
        // would take the file for an empty one and stop.
        if (static_cast<int>(block) == script.strayAt)
            inbox.emplace_back(stray, data(1, nullptr, 0));
        if (static_cast<int>(block) == script.shortAt) {
            inbox.emplace_back(tid, Bytes{0, 3, 0});
            return;
        }
        // The offset uses the running number, not the 16-bit one on the wire: block 65536 travels
        // as 0 but starts at byte 33553920.
        const size_t off = (block - 1) * 512;
        // A 1024-byte file shows why off may equal the size: block 3 starts at 1024 and carries 0
        // bytes, which ends the transfer.
        size_t n = off < file.size() ? std::min<size_t>(512, file.size() - off) : 0;
        Bytes d = data(static_cast<uint16_t>(block),
                       reinterpret_cast<const uint8_t*>(file.data()) + off, n);
        // 517 bytes in all, one more than the 4-byte header and a full block.
        if (static_cast<int>(block) == script.longBlock)
            d.resize(4 + 513, 'x');
        inbox.emplace_back(tid, d);
        if (static_cast<int>(block) == script.duplicate)
            inbox.emplace_back(tid, d);
    }

    uint32_t acked = 0;                  // counts on past 65535
    // Runs inside the reader's send, so the answers are queued before that send returns. A packet
    // must hold at least 2 bytes, an ACK 4.
    void onSend(const sockaddr_in& to, const uint8_t* p, size_t n) {
        sent.emplace_back(to, Bytes(p, p + n));
        const uint16_t op = get16(p);
        if (op == 1) {
            if (script.never)
                return;
            if (script.errorCode >= 0) {
                // The control character in the text lets a test see how the reader cleans it for
                // errText.
                inbox.emplace_back(tid, error(static_cast<uint16_t>(script.errorCode), "no\001pe"));
                return;
            }
            if (script.oackFirst) {
                inbox.emplace_back(tid, Bytes{0, 6, 't', 's', 'i', 'z', 'e', 0, '1', 0});
                return;
            }
            deliver(1);
        } else if (op == 4 && to.sin_port == tid.sin_port) {
            const uint16_t b = get16(p + 2);
            // Only the ACK of the next block moves the server on. A repeated ACK is ignored, so a
            // duplicated block does not double everything after it. The cast makes the comparison
            // hold at the rollover: with acked at 65535 the sum is 65536, which matches 0 on the
            // wire.
            if (b == static_cast<uint16_t>(acked + 1)) {
                ++acked;
                deliver(acked + 1);
            }
        }
    }
};

int simSend(void* ctx, const void* p, size_t n, const sockaddr_in& to) {
    static_cast<Sim*>(ctx)->onSend(to, static_cast<const uint8_t*>(p), n);
    return 0;
}

// Returns the datagram's full length even when only cap bytes were copied, so the reader can tell
// that a packet was too long for its buffer.
ssize_t simRecv(void* ctx, void* p, size_t cap, int64_t deadline, sockaddr_in* from) {
    Sim* s = static_cast<Sim*>(ctx);
    // A packet that would arrive after the deadline stays queued, and the clock stops at the
    // deadline. The max keeps time from running backwards when the deadline has already passed.
    if (s->inbox.empty() || s->now + s->script.lagMs > deadline) {
        s->now = std::max(s->now, deadline);
        return TFTP_IO_TIMEOUT;
    }
    s->now += s->script.lagMs;
    // The pair is copied out, because pop_front destroys the queue's own.
    auto [who, b] = s->inbox.front();
    s->inbox.pop_front();
    *from = who;
    memcpy(p, b.data(), std::min(cap, b.size()));
    return static_cast<ssize_t>(b.size());
}

int64_t simNow(void* ctx) { return static_cast<Sim*>(ctx)->now; }

int simWrite(void* ctx, const void* p, size_t n) {
    Sim* s = static_cast<Sim*>(ctx);
    if (s->failWrites)
        return -1;
    ++s->writes;
    s->written.append(static_cast<const char*>(p), n);
    return 0;
}

// i * 131 alone repeats every 256 bytes, which would make all full blocks equal. Adding i / 512
// shifts each block by its index, so block 0 starts with 0 and block 1 with 1, and a lost or
// swapped neighbour shows up in the comparison.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 512) & 0xFF);
    return s;
}

class Reader : public ::testing::Test {
protected:
    // io points at the sim member, whose address stays the same, so a test may assign a fresh Sim
    // between runs.
    int run(const char* name = "SEP0011.cnf.xml") {
        io = TftpReadIo{.ctx = &sim, .send = simSend, .recv = simRecv, .now = simNow,
                        .write = simWrite};
        return tftpRead_run(io, params, addr("10.0.0.1", 69), name, &res);
    }
    // The packets the reader sent to `port`, by opcode.
    std::vector<Bytes> sentTo(uint16_t port, uint16_t op) {
        // The order of sending is kept: without resends, entry i of the ACKs belongs to block i +
        // 1.
        std::vector<Bytes> out;
        for (auto& [to, b] : sim.sent)
            if (ntohs(to.sin_port) == port && get16(b.data()) == op)
                out.push_back(b);
        return out;
    }
    Sim sim;
    TftpReadIo io{};
    // These belong to the fixture and outlive sim = Sim{}. With maxBytes at 0 there is no bound;
    // the rollover test reads 33 MB that way.
    TftpReadParams params{.packetTimeoutMs = 1000, .retries = 3, .limitMs = 600000, .maxBytes = 0};
    TftpReadResult res{};
};

TEST_F(Reader, FilesOfEverySizeArriveWholeInOctetModeWithoutOptions) {
    // The sizes lie on both sides of a block's edge; 0, 512 and 1024 end with an empty block.
    for (size_t size : {0ul, 1ul, 511ul, 512ul, 513ul, 1024ul, 1ul << 20}) {
        SCOPED_TRACE(size);
        sim = Sim{};
        sim.file = pattern(size);
        ASSERT_EQ(run(), TFTP_READ_DONE);
        EXPECT_EQ(sim.written, sim.file);
        EXPECT_EQ(res.bytes, size);
        EXPECT_EQ(res.blocks, size / 512 + 1);
        EXPECT_EQ(res.answered, 1);
        // One request to port 69: "name\0octet\0" and nothing after it.
        auto rrq = sentTo(69, TFTP_RRQ);
        ASSERT_EQ(rrq.size(), 1u);
        // The literal's own closing NUL, counted by sizeof, ends "octet": 2 + 16 + 6 = 24 bytes.
        const char want[] = "\0\1SEP0011.cnf.xml\0octet";
        EXPECT_EQ(rrq[0], Bytes(want, want + sizeof want));
        // Every block acknowledged once, to the server's transfer id.
        auto acks = sentTo(4000, TFTP_ACK);
        ASSERT_EQ(acks.size(), size / 512 + 1);
        EXPECT_EQ(get16(acks.back().data() + 2), static_cast<uint16_t>(size / 512 + 1));
    }
}

TEST_F(Reader, AnErrorOfCodeCGivesStatusCPlusOne) {
    for (int code = 0; code <= 9; ++code) {
        SCOPED_TRACE(code);
        sim = Sim{};
        sim.script.errorCode = code;
        // Codes 0 to 7 give 1 to 8; 8 and 9 lie beyond the known codes and fall back to 1, the
        // status of code 0.
        EXPECT_EQ(run(), code <= 7 ? code + 1 : 1);
        EXPECT_STREQ(res.errText, "no?pe");
        // No answer to an ERROR.
        EXPECT_EQ(sim.sent.size(), 1u);
    }
}

TEST_F(Reader, APacketFromAnotherPortGetsError5AndTheReadGoesOn) {
    sim.file = pattern(3000);
    sim.script.strayAt = 3;
    ASSERT_EQ(run(), TFTP_READ_DONE);
    EXPECT_EQ(sim.written, sim.file);
    EXPECT_EQ(res.strays, 1u);
    auto err = sentTo(4001, TFTP_ERROR);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(get16(err[0].data() + 2), 5);
    // Nothing else went to the stray port.
    EXPECT_EQ(sentTo(4001, TFTP_ACK).size(), 0u);
}

TEST_F(Reader, AnotherHostIsNeverTakenForTheServer) {
    sim.file = pattern(100);
    // Same port as the server but another host, so a check of the port alone would let it through.
    // It also comes first, before any answer has fixed the transfer id.
    sim.stray = addr("10.0.0.9", 4000);
    sim.script.strayAt = 1;        // arrives before the server's first block
    ASSERT_EQ(run(), TFTP_READ_DONE);
    EXPECT_EQ(sim.written, sim.file);
    EXPECT_EQ(res.strays, 1u);
}

TEST_F(Reader, ADuplicateBlockIsAcknowledgedAgainAndWrittenOnce) {
    sim.file = pattern(2048 + 7);
    sim.script.duplicate = 2;
    ASSERT_EQ(run(), TFTP_READ_DONE);
    EXPECT_EQ(sim.written, sim.file);
    EXPECT_EQ(res.duplicates, 1u);
    int ack2 = 0;
    for (auto& b : sentTo(4000, TFTP_ACK))
        ack2 += get16(b.data() + 2) == 2;
    // One ACK for each copy; the model ignores the second, so block 3 is still sent once.
    EXPECT_EQ(ack2, 2);
}

TEST_F(Reader, MalformedBlocksEndTheReadWithTheirStatus) {
    struct Case {
        const char* what;
        Script script;
        int status;
        int written;           // blocks written before
    } cases[] = {
        {"a block of 517 bytes", Script{.longBlock = 3}, TFTP_READ_LONG, 2},
        {"a packet of 3 bytes", Script{.shortAt = 2}, TFTP_READ_SHORT, 1},
        {"an option acknowledgement to a request without options", Script{.oackFirst = 1},
         TFTP_READ_ILLEGAL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim = Sim{};
        sim.file = pattern(4000);
        sim.script = c.script;
        EXPECT_EQ(run(), c.status);
        // Whatever came before the bad packet stays written: with the long block at 3, that is
        // 1024 bytes.
        EXPECT_EQ(sim.written, sim.file.substr(0, 512 * static_cast<size_t>(c.written)));
        // The server is told with ERROR 4.
        auto err = sentTo(4000, TFTP_ERROR);
        ASSERT_EQ(err.size(), 1u);
        EXPECT_EQ(get16(err[0].data() + 2), TFTP_ERR_ILLEGAL_OP);
    }
}

TEST_F(Reader, BlockNumbersRollOverAfter65535) {
    sim.file = pattern(512ul * 65537 + 100);  // blocks 1..65535, 0, 1, 2
    ASSERT_EQ(run(), TFTP_READ_DONE);
    EXPECT_EQ(res.blocks, 65538u);
    // A reader that took the wire's 0 for an old block would count it here instead of writing it.
    EXPECT_EQ(res.duplicates, 0u);
    EXPECT_EQ(sim.written.size(), sim.file.size());
    // EXPECT_TRUE keeps a mismatch from printing two strings of 33 MB.
    EXPECT_TRUE(sim.written == sim.file);
    auto acks = sentTo(4000, TFTP_ACK);
    ASSERT_EQ(acks.size(), 65538u);
    EXPECT_EQ(get16(acks[65534].data() + 2), 65535);
    EXPECT_EQ(get16(acks[65535].data() + 2), 0);
    EXPECT_EQ(get16(acks[65537].data() + 2), 2);
}

TEST_F(Reader, ASilentServerGivesStatus11AfterTheRetries) {
    sim.script.never = true;
    EXPECT_EQ(run(), TFTP_READ_RETRIES);
    EXPECT_EQ(res.answered, 0);
    EXPECT_EQ(sentTo(69, TFTP_RRQ).size(), 4u);      // the request and 3 resends
    EXPECT_EQ(res.resends, 3u);
    // Four waits of 1000 ms, one after the request and one after each resend: the wait does not
    // grow.
    EXPECT_EQ(sim.now, 4 * 1000);
}

TEST_F(Reader, AServerFallingSilentAfterBlock3GivesStatus11) {
    sim.file = pattern(5000);
    sim.script.silentAfter = 3;
    EXPECT_EQ(run(), TFTP_READ_RETRIES);
    EXPECT_EQ(res.answered, 1);
    EXPECT_EQ(res.blocks, 3u);
    // The last acknowledgement was sent again at each time-out.
    int ack3 = 0;
    for (auto& b : sentTo(4000, TFTP_ACK))
        ack3 += get16(b.data() + 2) == 3;
    // The first ACK of block 3 and its 3 resends.
    EXPECT_EQ(ack3, 4);
}

TEST_F(Reader, AReadPastTheOverallLimitGivesStatus12) {
    sim.file = pattern(512 * 300);
    // 301 blocks at 900 ms would take 270900 ms. After 66 of them the clock is at 59400, and the
    // wait for the next is cut off at 60000.
    sim.script.lagMs = 900;        // each block just inside the packet time-out
    params.limitMs = 60000;
    EXPECT_EQ(run(), TFTP_READ_LIMIT);
    EXPECT_EQ(sim.now, 60000);
    EXPECT_LT(res.blocks, 300u);
}

TEST_F(Reader, AFileBeyondTheBoundOrAFailedWriteGivesStatus15) {
    sim.file = pattern(5000);
    params.maxBytes = 4096;
    EXPECT_EQ(run(), TFTP_READ_WRITE);
    // Eight whole blocks fit into 4096 bytes; the ninth is refused as a whole, not written in
    // part.
    EXPECT_EQ(sim.written.size(), 4096u);
    auto err = sentTo(4000, TFTP_ERROR);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(get16(err[0].data() + 2), TFTP_ERR_DISK_FULL);

    sim = Sim{};
    sim.file = pattern(5000);
    sim.failWrites = true;
    // The bound is cleared so that the failing write alone can cause the status.
    params.maxBytes = 0;
    EXPECT_EQ(run(), TFTP_READ_WRITE);
}

TEST(TftpPacket, ParsesEveryKindWithinItsLength) {
    struct Case {
        Bytes in;
        TftpPacketKind kind;
        uint16_t block;
        size_t dataLen;
    } cases[] = {
        {{}, TFTP_PKT_SHORT, 0, 0},
        {{0, 3, 0}, TFTP_PKT_SHORT, 0, 0},
        {{0, 3, 0, 9}, TFTP_PKT_DATA, 9, 0},
        {data(7, reinterpret_cast<const uint8_t*>(std::string(512, 'a').data()), 512),
         TFTP_PKT_DATA, 7, 512},
        {Bytes(517, 0), TFTP_PKT_OTHER, 0, 0},
        {{0, 4, 0, 1}, TFTP_PKT_OTHER, 0, 0},
        {{0, 5, 0, 2}, TFTP_PKT_ERROR, 0, 0},    // an ERROR without a text
    };
    // Bytes(517, 0) has opcode 0; setting byte 1 turns it into a DATA packet with 513 data bytes,
    // one too many.
    cases[4].in[1] = 3;    // DATA of 517 bytes
    cases[4].kind = TFTP_PKT_LONG;
    for (const Case& c : cases) {
        const TftpPacket t = tftpPacket_parse(c.in.data(), c.in.size(), c.in.size());
        EXPECT_EQ(t.kind, c.kind) << c.in.size();
        EXPECT_EQ(t.block, c.block);
        EXPECT_EQ(t.dataLen, c.dataLen);
    }
    // An ERROR text without its NUL ends with the packet; a long one is cut.
    Bytes e = {0, 5, 0, 1, 'a', 'b'};
    EXPECT_STREQ(tftpPacket_parse(e.data(), e.size(), e.size()).errText, "ab");
    Bytes longText = {0, 5, 0, 1};
    longText.resize(400, 'z');
    const TftpPacket t = tftpPacket_parse(longText.data(), longText.size(), longText.size());
    // 396 characters go in; the text is cut to leave room for its NUL.
    EXPECT_EQ(strlen(t.errText), kTftpErrTextMax - 1);
    // A datagram longer than the buffer is a long block, not a read past it.
    Bytes big(600, 0);
    big[1] = 3;
    // The second argument is the datagram's length, the third what the buffer really holds: 2000
    // were sent, 600 may be read.
    EXPECT_EQ(tftpPacket_parse(big.data(), 2000, big.size()).kind, TFTP_PKT_LONG);
}

TEST(TftpPacket, ARequestNameThatDoesNotFitBuildsNothing) {
    uint8_t b[kTftpMaxPacket];
    EXPECT_EQ(tftpPacket_rrq(b, sizeof b, ""), 0u);
    // This request would need 2 + 511 + 6 = 519 bytes. A result of 0 means that there is no packet
    // to send.
    EXPECT_EQ(tftpPacket_rrq(b, sizeof b, std::string(510, 'n').c_str()), 0u);
    EXPECT_EQ(tftpPacket_rrq(b, sizeof b, std::string(254, 'n').c_str()), 2u + 255 + 6);
}

}  // namespace
