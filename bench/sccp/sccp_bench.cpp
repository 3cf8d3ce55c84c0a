// SCCP frame reassembly, building and decoding of a representative message mix, each beside a
// plain memcpy of the same bytes in the same run.
#include "sccp.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Measures how fast a byte stream is cut into SCCP messages, how much decoding adds, and how fast
// outgoing messages are built. The receiving benchmarks make one synthetic stream before timing
// starts, then push it in chunks through an SccpRx, which calls a handler with a context pointer
// for each message. The building benchmarks reuse a single output message. The memcpy references
// move the same bytes, so their rates can be set against the others directly.
void quiet(int, const char*, va_list) {}

// Appends the word as it lies in memory, so the wire order is the host's: on a little-endian
// machine 0x1000 goes out as 00 10 00 00.
void put32(std::vector<uint8_t>& v, uint32_t x) {
    const auto* b = reinterpret_cast<const uint8_t*>(&x);
    v.insert(v.end(), b, b + 4);
}
// The terminating zero is copied too, so an empty string still takes one byte and keeps its place
// in the list.
void putStr(std::vector<uint8_t>& v, const char* s) { v.insert(v.end(), s, s + strlen(s) + 1); }

// The length word counts the id and the body but not itself or the zero word after it. An empty
// body gives length 4 and 12 bytes in the stream; the 24-byte call state gives 28 and 36.
void frame(std::vector<uint8_t>& out, uint32_t id, const std::vector<uint8_t>& body) {
    put32(out, static_cast<uint32_t>(body.size() + 4));
    put32(out, 0);
    put32(out, id);
    out.insert(out.end(), body.begin(), body.end());
}

// What a call server sends during call set-up and a call, repeated: keep-alive acknowledges,
// call states, call information, prompts, soft keys, media channels.
std::vector<uint8_t> receivedStream(uint32_t* messages) {
    std::vector<uint8_t> s;
    uint32_t n = 0;
    // A round is 8 messages in 452 bytes, so the whole stream is 512 messages in 28,928 bytes. The
    // call information takes 87 bytes, strings being unpadded, so the prompt after it starts at an
    // odd offset.
    for (int round = 0; round < 64; ++round) {
        frame(s, SCCP_KEEPALIVE_ACK, {});
        std::vector<uint8_t> cs;
        for (uint32_t w : {4u, 1u, 0x1000u + static_cast<uint32_t>(round), 0u, 4u, 0u})
            put32(cs, w);
        frame(s, SCCP_CALL_STATE, cs);
        std::vector<uint8_t> ci;
        for (uint32_t w : {1u, 0x1000u, 1u, 0u, 0u, 1u, 0u, 0u})
            put32(ci, w);
        for (const char* t : {"5550001", "", "5550002", "", "", "", "", "", "", "Alice Doe",
                              "Bob Roe", "", ""})
            putStr(ci, t);
        frame(s, SCCP_CALL_INFO_V2, ci);
        std::vector<uint8_t> pr;
        for (uint32_t w : {0u, 1u, 0x1000u})
            put32(pr, w);
        putStr(pr, "From 5550001");
        frame(s, SCCP_DISPLAY_PROMPT_V2, pr);
        std::vector<uint8_t> sk;
        for (uint32_t w : {1u, 0x1000u, 3u, 0xFFFFu})
            put32(sk, w);
        frame(s, SCCP_SELECT_SOFTKEYS, sk);
        std::vector<uint8_t> orc(100, 0);
        frame(s, SCCP_OPEN_RX_CHANNEL, orc);
        std::vector<uint8_t> smt(116, 0);
        frame(s, SCCP_START_MEDIA_TX, smt);
        frame(s, SCCP_STOP_TONE, {});
        // Must match the number of frame calls above, since the item rates are worked out from it.
        n += 8;
    }
    *messages = n;
    return s;
}

// Does next to nothing per message, so the time measured is that of the reassembly itself.
int countOnly(void* ctx, int, const uint8_t*, uint32_t) {
    ++*static_cast<uint64_t*>(ctx);
    return 1;
}

// What decodeOne needs between calls; msg is reused, so one decoded message overwrites the last.
struct DecodeCtx {
    SccpDecodeCtx dc{16, 0};
    SccpRxMsg msg;
    uint64_t ok = 0;
};

int decodeOne(void* ctx, int, const uint8_t* m, uint32_t len) {
    auto* d = static_cast<DecodeCtx*>(ctx);
    d->ok += sccpDecode(d->dc, m, len, d->msg) == SCCP_OK;
    return 1;
}

// The last piece may be shorter: at 1460 the stream goes in as 19 full pieces and one of 1188
// bytes. Messages that straddle two pieces rely on rx keeping its state between calls. A chunk of
// 0 would loop for ever.
void feedAll(SccpRx& rx, const std::vector<uint8_t>& s, size_t chunk, SccpMsgHandler h, void* c) {
    for (size_t off = 0; off < s.size(); off += chunk)
        sccpFeed(rx, 0, s.data() + off, std::min(chunk, s.size() - off), h, c);
}

void BM_reassemble(benchmark::State& st) {
    sccp_setLogger(quiet);
    uint32_t messages;
    const auto s = receivedStream(&messages);
    auto rx = std::make_unique<SccpRx>();
    // Once is enough: the stream ends on a message boundary, so each pass starts with a new frame.
    sccpRxInit(*rx);
    uint64_t seen = 0;
    for (auto _ : st)
        feedAll(*rx, s, static_cast<size_t>(st.range(0)), countOnly, &seen);
    benchmark::DoNotOptimize(seen);
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * messages);
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(s.size()));
}

void BM_reassembleAndDecode(benchmark::State& st) {
    sccp_setLogger(quiet);
    uint32_t messages;
    const auto s = receivedStream(&messages);
    auto rx = std::make_unique<SccpRx>();
    sccpRxInit(*rx);
    auto d = std::make_unique<DecodeCtx>();
    for (auto _ : st)
        feedAll(*rx, s, 1460, decodeOne, d.get());
    benchmark::DoNotOptimize(d->ok);
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * messages);
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(s.size()));
}

// The stream's bytes copied in the same chunks: the floor any reassembly pays.
void BM_memcpyReference(benchmark::State& st) {
    uint32_t messages;
    const auto s = receivedStream(&messages);
    std::vector<uint8_t> dst(s.size());
    const auto chunk = static_cast<size_t>(st.range(0));
    for (auto _ : st) {
        for (size_t off = 0; off < s.size(); off += chunk)
            memcpy(dst.data() + off, s.data() + off, std::min(chunk, s.size() - off));
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * messages);
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(s.size()));
}

// What the handset sends in a call: off hook, digits, soft keys, the channel acknowledge, and
// now and then a register and the capabilities response.
void BM_buildMix(benchmark::State& st) {
    const SccpStationId id = {"00AABB112233", {10, 0, 0, 2}};
    const uint8_t ip[4] = {10, 0, 0, 2};
    auto m = std::make_unique<SccpOutMsg>();
    uint64_t bytes = 0, items = 0;
    for (auto _ : st) {
        sccpBuild_offHook(*m, 1, 0x1000);
        // The length has to be added before the next build, which reuses the same message.
        bytes += m->length;
        for (uint32_t k = 0; k < 7; ++k) {
            sccpBuild_keypadButton(*m, k, 1, 0x1000);
            bytes += m->length;
        }
        sccpBuild_softKeyEvent(*m, 9, 1, 0x1000);
        bytes += m->length;
        sccpBuild_openRxChannelAck(*m, 0, ip, 16384, 55, 0x1000);
        bytes += m->length;
        sccpBuild_register(*m, id, 0);
        bytes += m->length;
        sccpBuild_capabilities(*m, {true, true});
        bytes += m->length;
        benchmark::DoNotOptimize(m->bytes[0]);
        // One off hook, seven digits, and one each of soft key, channel acknowledge, register and
        // capabilities.
        items += 12;
    }
    st.SetItemsProcessed(static_cast<int64_t>(items));
    st.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The same bytes as the mix, copied from prepared messages.
void BM_buildMixMemcpyReference(benchmark::State& st) {
    const SccpStationId id = {"00AABB112233", {10, 0, 0, 2}};
    const uint8_t ip[4] = {10, 0, 0, 2};
    // Slot 0 is off hook, 1 to 7 the digits, 8 to 11 the rest. The arguments must stay equal to
    // those in BM_buildMix, or the two no longer handle the same bytes.
    std::vector<SccpOutMsg> prepared(12);
    sccpBuild_offHook(prepared[0], 1, 0x1000);
    for (uint32_t k = 0; k < 7; ++k)
        sccpBuild_keypadButton(prepared[1 + k], k, 1, 0x1000);
    sccpBuild_softKeyEvent(prepared[8], 9, 1, 0x1000);
    sccpBuild_openRxChannelAck(prepared[9], 0, ip, 16384, 55, 0x1000);
    sccpBuild_register(prepared[10], id, 0);
    sccpBuild_capabilities(prepared[11], {true, true});
    auto m = std::make_unique<SccpOutMsg>();
    uint64_t bytes = 0, items = 0;
    for (auto _ : st) {
        for (const auto& p : prepared) {
            memcpy(m->bytes, p.bytes, p.length);
            m->length = p.length;
            bytes += p.length;
            benchmark::DoNotOptimize(m->bytes[0]);
        }
        items += 12;
    }
    st.SetItemsProcessed(static_cast<int64_t>(items));
    st.SetBytesProcessed(static_cast<int64_t>(bytes));
}

}  // namespace

// The chunk sizes match those of the memcpy reference line for line; the decoding run feeds 1460
// bytes at a time and compares with that row.
BENCHMARK(BM_reassemble)->Arg(1)->Arg(64)->Arg(1460);
BENCHMARK(BM_memcpyReference)->Arg(1)->Arg(64)->Arg(1460);
BENCHMARK(BM_reassembleAndDecode);
BENCHMARK(BM_buildMix);
BENCHMARK(BM_buildMixMemcpyReference);
