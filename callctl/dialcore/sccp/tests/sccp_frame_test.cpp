// Reassembly of received frames and the sender.
#include "sccp.h"
#include "sccp_test_util.h"

#include <gtest/gtest.h>

#include "mosk_socket.h"
#include "sk_time.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using sccptest::Bytes;

// Holds a copy of the message, so that tests can examine it after the feed has moved on.
struct Got {
    int channel;
    std::vector<uint8_t> msg;
};

// Records what the receiver hands over, in order. The context pointer brings the static handler
// back to its sink, and accept is what the handler returns: 1 takes a message, 0 refuses it.
struct Sink {
    std::vector<Got> got;
    int accept = 1;
    static int handler(void* ctx, int channel, const uint8_t* msg, uint32_t len) {
        auto* s = static_cast<Sink*>(ctx);
        s->got.push_back({channel, std::vector<uint8_t>(msg, msg + len)});
        return s->accept;
    }
};

std::vector<std::string> gLogs;
void quietLog(int, const char*, va_list) {}
// Formats into 512 bytes, so a longer line is cut before it is stored.
void captureLog(int, const char* fmt, va_list ap) {
    char b[512];
    vsnprintf(b, sizeof b, fmt, ap);
    gLogs.push_back(b);
}

// Test runs log nowhere unless a test captures the lines.
struct QuietLogs : ::testing::Environment {
    void SetUp() override { sccp_setLogger(quietLog); }
};
// The variable exists so that its initializer registers the environment before the tests run.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kQuiet = ::testing::AddGlobalTestEnvironment(new QuietLogs);

// Gives each test a freshly initialized receiver and an empty list of captured log lines. The
// quiet logger goes back in afterwards, so later tests do not add to the list.
class SccpFrame : public ::testing::Test {
protected:
    void SetUp() override {
        gLogs.clear();
        sccp_setLogger(captureLog);
        rx = std::make_unique<SccpRx>();
        sccpRxInit(*rx);
    }
    void TearDown() override { sccp_setLogger(quietLog); }
    std::unique_ptr<SccpRx> rx;
    Sink sink;
};

// Builds a frame as it is on the wire: length, reserved word, id, body. The length counts the id
// and the body but not the first two words, so an empty body gives length 4 and a frame of 12
// bytes.
Bytes frame(uint32_t id, const Bytes& body, uint32_t reserved = 0) {
    return Bytes().u32(static_cast<uint32_t>(4 + body.size())).u32(reserved).u32(id).add(body);
}

bool logged(const std::string& needle) {
    for (const auto& l : gLogs)
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

TEST_F(SccpFrame, aFrameWithLengthFourIsHandedOverWithAnEmptyBody) {
    const Bytes f = frame(SCCP_KEEPALIVE_ACK, Bytes());
    // The feed returns how many bytes the channel needs next. After a complete frame that is 8,
    // the next header. The message handed over starts at the id.
    EXPECT_EQ(sccpFeed(*rx, 0, f.data(), f.size(), Sink::handler, &sink), 8);
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(sink.got[0].msg, Bytes().u32(0x100).v);
    EXPECT_EQ(rx->currentMsgId, 0x100u);
}

TEST_F(SccpFrame, aFrameSplitIntoSingleBytesIsReassembled) {
    const Bytes f = frame(SCCP_CALL_STATE, Bytes().u32(4).u32(1).u32(0x77).zeros(12));
    // The frame has 36 bytes, so it is cut inside the length word, between header and message, and
    // inside the body. A negative return would mean that the stream is lost.
    for (size_t i = 0; i < f.size(); ++i)
        ASSERT_GE(sccpFeed(*rx, 1, f.data() + i, 1, Sink::handler, &sink), 0);
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(sink.got[0].channel, 1);
    EXPECT_EQ(sink.got[0].msg, std::vector<uint8_t>(f.v.begin() + 8, f.v.end()));
}

TEST_F(SccpFrame, joinedFramesInOneChunkAreEachHandedOver) {
    Bytes joined;
    joined.add(frame(SCCP_KEEPALIVE_ACK, Bytes()))
        .add(frame(SCCP_RESET, Bytes().u32(2), 0xDEADBEEF))   // reserved word ignored
        .add(frame(SCCP_CALL_STATE, Bytes().u32(5).u32(1).u32(9).zeros(12)));
    const Bytes partial = frame(SCCP_VERSION, Bytes().text("P00308000500", 16));
    joined.raw(partial.data(), 10);
    // The version frame is 28 bytes long and 10 of them are in this chunk, so 18 are still needed.
    // Feeding those completes it, and the need goes back to 8.
    EXPECT_EQ(sccpFeed(*rx, 2, joined.data(), joined.size(), Sink::handler, &sink), 18);
    ASSERT_EQ(sink.got.size(), 3u);
    EXPECT_EQ(sink.got[1].msg, Bytes().u32(SCCP_RESET).u32(2).v);
    EXPECT_EQ(sink.got[2].msg.size(), 28u);
    EXPECT_EQ(sccpFeed(*rx, 2, partial.data() + 10, partial.size() - 10, Sink::handler, &sink),
              8);
    ASSERT_EQ(sink.got.size(), 4u);
    EXPECT_EQ(sink.got[3].msg.size(), 20u);
}

// Both frames are cut inside the header, after 5 and 7 bytes, and their pieces alternate. With any
// state shared between channels the two headers would mix. Byte 4 of a message is the low byte of
// its first body word.
TEST_F(SccpFrame, channelsReassembleIndependently) {
    const Bytes a = frame(SCCP_RESET, Bytes().u32(1));
    const Bytes b = frame(SCCP_RESET, Bytes().u32(2));
    sccpFeed(*rx, 0, a.data(), 5, Sink::handler, &sink);
    sccpFeed(*rx, 1, b.data(), 7, Sink::handler, &sink);
    sccpFeed(*rx, 0, a.data() + 5, a.size() - 5, Sink::handler, &sink);
    sccpFeed(*rx, 1, b.data() + 7, b.size() - 7, Sink::handler, &sink);
    ASSERT_EQ(sink.got.size(), 2u);
    EXPECT_EQ(sink.got[0].channel, 0);
    EXPECT_EQ(sink.got[0].msg[4], 1);
    EXPECT_EQ(sink.got[1].channel, 1);
    EXPECT_EQ(sink.got[1].msg[4], 2);
}

TEST_F(SccpFrame, largeFramesUpTo8192BytesAreHandedOverWhole) {
    for (uint32_t len : {1023u, 1024u, 1025u, 4096u, kSccpMaxLength}) {
        sink.got.clear();
        Bytes body;
        // The body is 4 shorter than the length, which also counts the id. The values step by 7
        // and repeat only after 256 bytes, so a piece stored a few bytes off would show in the
        // comparison.
        for (uint32_t i = 0; i < len - 4; ++i)
            body.u8(static_cast<uint8_t>(i * 7));
        const Bytes f = frame(SCCP_USER_TO_DEVICE_DATA, body);
        EXPECT_EQ(sccpFeed(*rx, 0, f.data(), f.size(), Sink::handler, &sink), 8);
        ASSERT_EQ(sink.got.size(), 1u) << len;
        EXPECT_EQ(sink.got[0].msg.size(), len);
        EXPECT_EQ(sink.got[0].msg, std::vector<uint8_t>(f.v.begin() + 8, f.v.end()));
    }
}

TEST_F(SccpFrame, lengthWordsBelowFourOrAbove8192LoseTheStream) {
    // 3 and the maximum plus 1 are the nearest refused values on each side. The two largest would
    // turn negative or wrap in careless 32-bit arithmetic.
    for (uint32_t len : {0u, 1u, 3u, kSccpMaxLength + 1, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        gLogs.clear();
        sccpRxInit(*rx);
        const Bytes f = Bytes().u32(len).u32(0).u32(0x100);
        EXPECT_EQ(sccpFeed(*rx, 0, f.data(), f.size(), Sink::handler, &sink), -1) << len;
        EXPECT_TRUE(logged("refused")) << len;
        // the channel is back at its reset state, ready for the next connection
        EXPECT_EQ(rx->ch[0].phase, 0u);
        EXPECT_EQ(rx->ch[0].needed, 8u);
    }
    EXPECT_TRUE(sink.got.empty());
}

// A refusal by the handler is not a framing error. The length was valid, so the receiver knows
// where the next frame starts and goes on; both messages reach the handler.
TEST_F(SccpFrame, aMessageTheHandlerRefusesIsLoggedAndTheStreamStaysInStep) {
    sink.accept = 0;
    Bytes two = frame(0x777, Bytes().u32(1)).add(frame(SCCP_RESET, Bytes().u32(1)));
    sccpFeed(*rx, 0, two.data(), two.size(), Sink::handler, &sink);
    EXPECT_EQ(sink.got.size(), 2u);
    EXPECT_TRUE(logged("Wrong SktEvent\n"));
}

// The second connection must start at a header. Without the reset, the first 6 bytes of the new
// frame would be taken as the missing end of the old one.
TEST_F(SccpFrame, resetFramingDropsAPartialFrame) {
    const Bytes f = frame(SCCP_RESET, Bytes().u32(1));
    sccpFeed(*rx, 0, f.data(), 10, Sink::handler, &sink);
    SK_ResetFraming(*rx, 0);
    sccpFeed(*rx, 0, f.data(), f.size(), Sink::handler, &sink);
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(sink.got[0].msg, Bytes().u32(SCCP_RESET).u32(1).v);
}

// ---- receiving from a socket ------------------------------------------------------------

struct ScriptedRecv {
    static inline std::vector<long> results;   // per call: >0 bytes from data, 0 empty, <0 error
    static inline std::vector<uint8_t> data;
    static inline size_t pos = 0;
    static inline std::vector<uint32_t> asked;
    static long recv(int, void* buf, uint32_t len, int) {
        asked.push_back(len);
        if (results.empty())
            return 0;
        long r = results.front();
        results.erase(results.begin());
        // Whatever the negative value in the script, the error is a connection reset.
        if (r < 0) {
            errno = ECONNRESET;
            return -1;
        }
        // Gives no more than was asked for, so a script entry of 100 means that plenty is waiting.
        size_t n = static_cast<size_t>(r) < len ? static_cast<size_t>(r) : len;
        memcpy(buf, data.data() + pos, n);
        pos += n;
        return static_cast<long>(n);
    }
    static void reset(const Bytes& d, std::vector<long> r) {
        data = d.v;
        pos = 0;
        results = std::move(r);
        asked.clear();
    }
};

TEST_F(SccpFrame, recvAsksOnlyForTheBytesTheFrameStillNeeds) {
    const Bytes f = frame(SCCP_RESET, Bytes().u32(1)).add(frame(SCCP_RESET, Bytes().u32(2)));
    ScriptedRecv::reset(f, {100, 100, 100, 100});
    sccptest::TestLink link;
    link.sockets[0] = 5;
    link.recv = ScriptedRecv::recv;
    // Each reset frame is an 8-byte header and 8 bytes of message, so two frames take four reads
    // of 8. Reading no further than the current frame means that bytes of the next one never need
    // to be stored.
    EXPECT_EQ(SccpRecvTcp(link, *rx, 0, Sink::handler, &sink), 8);   // header: 8 more
    EXPECT_EQ(SccpRecvTcp(link, *rx, 0, Sink::handler, &sink), 8);   // message handed over
    EXPECT_EQ(SccpRecvTcp(link, *rx, 0, Sink::handler, &sink), 8);
    EXPECT_EQ(SccpRecvTcp(link, *rx, 0, Sink::handler, &sink), 8);
    EXPECT_EQ(ScriptedRecv::asked, (std::vector<uint32_t>{8, 8, 8, 8}));
    ASSERT_EQ(sink.got.size(), 2u);
    EXPECT_EQ(sink.got[1].msg[4], 2);
}

TEST_F(SccpFrame, nineEmptyReadsKeepTheChannelAndTheTenthLosesIt) {
    const Bytes f = frame(SCCP_RESET, Bytes().u32(1));
    sccptest::TestLink link;
    link.sockets[0] = 5;
    link.recv = ScriptedRecv::recv;
    // empty reads spread over the connection's life, with data between them
    ScriptedRecv::reset(f, {0, 0, 0, 4, 0, 0, 0, 4, 8, 0, 0, 0, 0, 0, 0});
    std::vector<long> results;
    for (int i = 0; i < 15; ++i)
        results.push_back(SccpRecvTcp(link, *rx, 0, Sink::handler, &sink));
    EXPECT_EQ(results, (std::vector<long>{8, 8, 8, 4, 4, 4, 4, 8, 8, 8, 8, 8, -1, 8, 8}));
    EXPECT_EQ(sink.got.size(), 1u);
    EXPECT_TRUE(logged("no data[0]"));
    EXPECT_EQ(rx->ch[0].emptyReads, 2u);   // started again at 0 after the tenth
}

TEST_F(SccpFrame, aReadErrorLosesTheChannel) {
    sccptest::TestLink link;
    link.sockets[1] = 5;
    link.recv = ScriptedRecv::recv;
    ScriptedRecv::reset(Bytes(), {-1});
    EXPECT_EQ(SccpRecvTcp(link, *rx, 1, Sink::handler, &sink), -1);
    // The brackets hold the channel and the result of the read; 104 is ECONNRESET on Linux.
    EXPECT_TRUE(logged("TCP recv err[1:-1]: errno=104"));
}

TEST_F(SccpFrame, aRefusedLengthFromTheSocketLosesTheChannel) {
    sccptest::TestLink link;
    link.sockets[0] = 5;
    link.recv = ScriptedRecv::recv;
    // The length 0x10000 is 65536, above the limit of 8192, and the header alone is enough to
    // refuse it; no body is read.
    ScriptedRecv::reset(Bytes().u32(0x10000).u32(0), {8});
    EXPECT_EQ(SccpRecvTcp(link, *rx, 0, Sink::handler, &sink), -1);
}

TEST_F(SccpFrame, mediaRecordKeepsTheFirst120Bytes) {
    SccpMediaRecord rec{};
    std::vector<uint8_t> msg(200, 0xAB);
    SK_KeepMediaRecord(rec, msg.data(), 200);
    EXPECT_EQ(rec.present, 1u);
    EXPECT_EQ(rec.bytes[119], 0xAB);
    // A shorter message must clear the rest of the record. Byte 20 held 0xAB from the first
    // message and has to be 0 now, or old and new content would mix.
    std::vector<uint8_t> shorter(20, 0xCD);
    SK_KeepMediaRecord(rec, shorter.data(), 20);
    EXPECT_EQ(rec.bytes[19], 0xCD);
    EXPECT_EQ(rec.bytes[20], 0);
}

// ---- sending -----------------------------------------------------------------------------

struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    // A stream read may return less than was asked, so this loops until n bytes have come. On end
    // of stream or an error it returns what it has, and the caller's size check then fails.
    std::vector<uint8_t> readAll(size_t n) {
        std::vector<uint8_t> v(n);
        size_t got = 0;
        while (got < n) {
            ssize_t r = read(fd[1], v.data() + got, n - got);
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        v.resize(got);
        return v;
    }
};

TEST(SccpSend, aMessageGoesOutAsOneWholeFrame) {
    Pair p;
    sccptest::TestLink link;
    link.sockets[0] = p.fd[0];
    ASSERT_EQ(SccpSendKeypadButton(link, 5, 1, 0x42), 1);
    // The result counts the whole frame: 8 bytes of header and the 16 that the length word states,
    // which are the id 3 and three words.
    EXPECT_EQ(link.lastSendResult.load(), 24);
    EXPECT_EQ(p.readAll(24), Bytes().u32(16).u32(0).u32(3).u32(5).u32(1).u32(0x42).v);
}

TEST(SccpSend, aClosedSocketOrABadChannelSendsNothing) {
    sccptest::TestLink link;
    EXPECT_EQ(SccpSendKeepAlive(link, 0), 0);
    // The valid channels are 0 to 2. The number must be checked before it is used as an index, so
    // 3 and -1 give 0 just as a channel without a socket does.
    EXPECT_EQ(SccpSendKeepAlive(link, 3), 0);
    EXPECT_EQ(SccpSendKeepAlive(link, -1), 0);
    Pair p;
    link.sockets[2] = p.fd[0];
    EXPECT_EQ(SccpSendRegisterTokenReq(link, 2, {"00AABB112233", {1, 2, 3, 4}}), 1);
    EXPECT_EQ(SccpSendRegisterTokenReq(link, 1, {"00AABB112233", {1, 2, 3, 4}}), 0);
}

// A socket that takes what the script says, call by call (then nothing: EAGAIN), on a clock
// that moves only while the sender waits for room.
struct FakeSend {
    static inline std::vector<long> script;
    static inline int calls = 0;
    static inline int flags = 0;
    static inline uint64_t nowMs = 1000;
    static long send(int, const void*, uint32_t length, int f) {
        flags = f;
        // A negative entry is an error number with its sign turned, the form in which the sender
        // expects errors from this hook.
        const long r = static_cast<size_t>(calls) < script.size() ? script[static_cast<size_t>(calls)] : -EAGAIN;
        ++calls;
        return r > static_cast<long>(length) ? static_cast<long>(length) : r;
    }
    static void reset(std::vector<long> s) {
        script = std::move(s);
        calls = 0;
    }
};
// Reports a timeout after moving the clock by the full wait. The sender's deadline therefore
// passes without any real delay, and after each wait it tries the socket again.
int fakeSelect(int, fd_set*, fd_set*, fd_set*, uint32_t ms) {
    FakeSend::nowMs += ms;
    return NU_SELECT_TIMEOUT;
}
const SkTimeOps kFakeTime = {
    [] { return FakeSend::nowMs; }, [](uint32_t ms) { FakeSend::nowMs += ms; }, fakeSelect,
    nullptr, [] { return 0; }, nullptr, nullptr};

// Installs the fake clock for one scope. The destructor takes it out again even when a failed
// assertion leaves the test early.
struct FakeTime {
    FakeTime() { sk_setTimeOps(&kFakeTime); }
    ~FakeTime() { sk_setTimeOps(nullptr); }
};

// Sends never block: a frame the socket takes in parts goes out whole, with waits for room
// between the parts.
TEST(SccpSend, aFrameTakenInPartsGoesOutWhole) {
    FakeTime time;
    sccptest::TestLink link;
    link.sockets[0] = 9;
    link.send = FakeSend::send;
    // The two parts, 5 and 7, make up the 12-byte keepalive. After each refusal the sender has to
    // go on at byte 5; starting again from the front would put a broken frame on the stream.
    FakeSend::reset({5, -EAGAIN, -EAGAIN, 7});   // of 12
    EXPECT_EQ(SccpSendKeepAlive(link, 0), 1);
    EXPECT_EQ(FakeSend::calls, 4);
    EXPECT_NE(FakeSend::flags & MSG_DONTWAIT, 0);
    EXPECT_EQ(link.lastSendResult.load(), 12);
    EXPECT_EQ(sccpSendFailure(link, 0), 0);
}

// A peer that stops taking bytes (mid-frame or before) fails the send at the deadline; the
// connection then counts as lost: later sends on it fail at once, until the channel has another
// connection. An error fails it the same way, with its errno.
TEST(SccpSend, aPeerThatTakesNothingUntilTheDeadlineLosesTheConnection) {
    FakeTime time;
    sccp_setLogger(quietLog);
    struct Case {
        const char* what;
        std::vector<long> script;
        int err;
    } cases[] = {
        {"mid-frame", {5}, ETIMEDOUT},
        {"before the frame", {}, ETIMEDOUT},
        {"an error", {-EPIPE}, EPIPE},
    };
    for (const Case& c : cases) {
        sccptest::TestLink link;
        link.sockets[1] = 9;
        link.send = FakeSend::send;
        FakeSend::reset(c.script);
        const uint64_t start = FakeSend::nowMs;
        EXPECT_EQ(SccpSendKeepAlive(link, 1), 0) << c.what;
        if (c.err == ETIMEDOUT) {
            // The fake clock moves just by the waits, so an exact match shows that the last wait
            // is cut to the time left and does not run past the deadline.
            EXPECT_EQ(FakeSend::nowMs - start, kSccpSendDeadlineMs) << c.what;
        }
        EXPECT_EQ(link.lastSendResult.load(), -c.err) << c.what;
        EXPECT_EQ(sccpSendFailure(link, 1), c.err) << c.what;
        EXPECT_EQ(sccpSendFailure(link, 0), 0) << c.what;
        // The count must stay the same over the next send. After part of a frame has gone out,
        // another write would land in the middle of it for the peer.
        const int calls = FakeSend::calls;
        EXPECT_EQ(SccpSendKeepAlive(link, 1), 0) << c.what;
        EXPECT_EQ(FakeSend::calls, calls) << "a lost connection is not written again";
        // The channel's next connection sends.
        sccpSetSocket(link, 1, 10);
        EXPECT_EQ(sccpSendFailure(link, 1), 0) << c.what;
        FakeSend::reset({12});
        EXPECT_EQ(SccpSendKeepAlive(link, 1), 1) << c.what;
    }
    sccp_setLogger(nullptr);
}

// Closing a channel never waits for a sender blocked on a full socket: the socket is shut down
// at once, the sender wakes with the error (a TCP socket at the shutdown, this local stream
// after a slice of its wait), and the descriptor is closed only after the sender has left it,
// so its number is never reused under it.
TEST(SccpSend, aCloseWakesASenderBlockedOnAFullSocket) {
    Pair p;
    // A small send buffer fills quickly. The loop below writes without blocking until the socket
    // takes no more, so the keepalive has to wait for room.
    int small = 4096;
    setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const char junk[512] = {};
    while (send(p.fd[0], junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
    sccp_setLogger(quietLog);
    sccptest::TestLink link;
    link.sockets[0] = p.fd[0];
    link.sendDeadlineMs = 600000;   // only the close can end this send
    int result = -1;
    std::thread sender([&] { result = SccpSendKeepAlive(link, 0); });
    // Waits until the sender has marked the descriptor as in use, reading the mark under the
    // channel's lock. If the close came first, the sender would simply find no socket and the
    // wake-up would not be tested.
    for (;;) {
        {
            std::lock_guard<std::mutex> g(link.socketLock[0]);
            if (link.sending[0] == p.fd[0])
                break;
        }
        std::this_thread::yield();
    }
    EXPECT_EQ(sccpCloseSocket(link, 0), 1);
    // The channel is free at once, although the descriptor itself stays open until the sender
    // leaves.
    EXPECT_EQ(link.sockets[0].load(), -1);
    sender.join();
    sccp_setLogger(nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(link.lastSendResult.load(), -EPIPE);
    EXPECT_EQ(fcntl(p.fd[0], F_GETFD), -1) << "the sender closes the descriptor when it leaves";
    // The number is closed already and may be given out again, so the destructor must not close
    // it.
    p.fd[0] = -1;
    EXPECT_EQ(sccpCloseSocket(link, 0), 0);
}

// Writing to a stream whose peer is closed raises SIGPIPE by default, which would end the test
// program. Reaching the checks shows that the send reported an error instead.
TEST(SccpSend, aPeerThatHasGoneFailsTheSendWithoutASignal) {
    Pair p;
    close(p.fd[1]);
    p.fd[1] = -1;
    sccptest::TestLink link;
    link.sockets[0] = p.fd[0];
    EXPECT_EQ(SccpSendOnHook(link), 0);
    EXPECT_LT(link.lastSendResult.load(), 0);
}

// A fake clock in seconds and a recorder of the requested holds in milliseconds. Both hooks are
// plain functions without a context, so their state is static.
struct Hold {
    static inline uint32_t now = 100;
    static inline std::vector<uint32_t> granted;
    static uint32_t clock() { return now; }
    static void hold(uint32_t ms) { granted.push_back(ms); }
};

TEST(SccpSend, theWlanIsHeldAwakeOnlyForPrimaryMessagesOtherThanKeepAliveAndStatistics) {
    sccptest::TestLink link;
    link.sockets[0] = 9;
    link.sockets[1] = 9;
    link.send = [](int, const void*, uint32_t length, int) { return static_cast<long>(length); };
    link.clock = Hold::clock;
    link.wlanHold = Hold::hold;
    Hold::granted.clear();
    Hold::now = 100;

    // Neither a keepalive on either channel nor statistics on the primary, channel 0, may ask for
    // a hold.
    SccpSendKeepAlive(link, 0);
    SccpSendKeepAlive(link, 1);
    SccpOutMsg m;
    sccpBuild_connStats(m, {}, {});
    SccpSendMessage(link, m.bytes, m.length, 0);
    EXPECT_TRUE(Hold::granted.empty());

    SccpSendOnHook(link);   // 2000 ms, deadline 102
    SccpSendSoftKeyEvent(link, 1, 1, 1);   // still within the hold: nothing
    EXPECT_EQ(Hold::granted, (std::vector<uint32_t>{2000}));
    // The 3000 passed here leads to a hold of 5000 ms. At clock 100 that runs to 105, beyond the
    // current deadline of 102, so it is requested although a hold is still active.
    SccpSendPresenceSubscribe(link, 1, 3000, "1");   // longer hold: granted at once
    EXPECT_EQ(Hold::granted, (std::vector<uint32_t>{2000, 5000}));
    Hold::now = 104;
    SccpSendOnHook(link);   // within the 5 s hold
    EXPECT_EQ(Hold::granted.size(), 2u);
    // A hold counts as over when the clock equals its deadline: 104 asks for nothing, 105 asks
    // again.
    Hold::now = 105;
    SccpSendOnHook(link);   // deadline reached
    EXPECT_EQ(Hold::granted, (std::vector<uint32_t>{2000, 5000, 2000}));
}

// Four threads send 200 frames each through one link. Every thread uses its own letter, so a write
// that got between two parts of another frame would either break the lengths or leave two letters
// in one message.
TEST(SccpSend, framesOfConcurrentSendersNeverInterleave) {
    Pair p;
    int big = 1 << 20;
    setsockopt(p.fd[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sccptest::TestLink link;
    link.sockets[0] = p.fd[0];
    sccp_setLogger(quietLog);
    constexpr int kPerThread = 200;
    std::vector<std::string> texts = {std::string(1500, 'a'), std::string(1500, 'b'),
                                      std::string(1500, 'c'), std::string(1500, 'd')};
    std::vector<uint8_t> received;
    // The reader has to run beside the senders. 800 frames of 1532 bytes are about 1.2 MB, which
    // may not fit in the socket buffers, and the senders would then wait with nobody making room.
    std::thread reader([&] {
        const size_t want = 4u * kPerThread * (8 + 24 + 1500);
        received = p.readAll(want);
    });
    std::vector<std::thread> senders;
    for (const auto& t : texts)
        senders.emplace_back([&link, &t] {
            SccpUserDataIds ids{};
            for (int i = 0; i < kPerThread; ++i)
                ASSERT_EQ(SccpSendDeviceToUserData(link, ids, t.data(), 1500), 1);
        });
    for (auto& s : senders)
        s.join();
    reader.join();
    std::unique_ptr<SccpRx> rx = std::make_unique<SccpRx>();
    sccpRxInit(*rx);
    struct Check {
        int frames = 0;
        bool clean = true;
        static int h(void* c, int, const uint8_t* msg, uint32_t len) {
            auto* k = static_cast<Check*>(c);
            ++k->frames;
            // The id and five words take the first 24 bytes of the message, so the data starts at
            // 24 and each later byte is compared with that one.
            for (uint32_t i = 25; i < len; ++i)
                k->clean = k->clean && msg[i] == msg[24];
            return 1;
        }
    } check;
    EXPECT_GE(sccpFeed(*rx, 0, received.data(), received.size(), Check::h, &check), 0);
    EXPECT_EQ(check.frames, 4 * kPerThread);
    EXPECT_TRUE(check.clean);
}

TEST(SccpSend, closeTcpClosesThePrimaryOnce) {
    Pair p;
    sccptest::TestLink link;
    link.sockets[0] = p.fd[0];
    p.fd[0] = -1;   // the link owns it now
    // The first close returns 1 and marks the channel with -1. The second finds no socket and
    // returns 0, so closing twice cannot hit a descriptor number that has been reused.
    EXPECT_EQ(SK_CloseTcp(link), 1);
    EXPECT_EQ(link.sockets[0], -1);
    EXPECT_EQ(SK_CloseTcp(link), 0);
}

}  // namespace
