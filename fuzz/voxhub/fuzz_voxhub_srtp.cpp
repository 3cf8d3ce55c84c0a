// The SRTP and SRTCP receive side on arbitrary datagrams: byte 0 picks RTP or
// RTCP and whether the rest is first protected by a send session of the same
// keys (so that authentic packets reach decryption), and which bit is then
// flipped. An unprotect never grows the packet nor reads past it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <srtp2/srtp.h>

#include "vx_srtp.h"
#include "vxlog.h"

namespace {

void quietLog(int, const char*) {}
const uint8_t kKey[16] = {7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const uint8_t kSalt[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

uint32_t ssrcAt(const uint8_t* p, size_t n, bool rtcp) {
    const size_t at = rtcp ? 4 : 8;
    if (n < at + 4)
        return 0;
    return static_cast<uint32_t>(p[at]) << 24 | static_cast<uint32_t>(p[at + 1]) << 16 |
           static_cast<uint32_t>(p[at + 2]) << 8 | p[at + 3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        vxLogSetSink(quietLog);
        return srtp_init() == srtp_err_status_ok;
    }();
    if (!started)
        std::abort();
    if (size < 1 || size > 1400)
        return 0;
    const bool rtcp = data[0] & 1;
    const bool authentic = data[0] & 2;
    const size_t flip = data[0] >> 2;
    uint8_t buf[1400 + kSrtpTrailerRoom];
    memcpy(buf, data + 1, size - 1);
    int n = static_cast<int>(size - 1);
    const uint32_t ssrc = ssrcAt(buf, size - 1, rtcp);

    SrtpDirection tx{}, rx{};
    srtpIfSetKeys(&tx, 1, 16, 14, kKey, kSalt);
    srtpIfSetKeys(&rx, 1, 16, 14, kKey, kSalt);
    if (authentic && static_cast<size_t>(n) >= (rtcp ? 8u : 12u)) {
        srtpIfInitTxSession(&tx, ssrc);
        if (rtcp)
            srtpIfProtectRtcp(&tx, buf, &n, sizeof buf);
        else
            srtpIfProtect(&tx, buf, &n, sizeof buf);
        if (flip != 0 && flip < static_cast<size_t>(n) * 8)
            buf[flip / 8] ^= static_cast<uint8_t>(1u << (flip % 8));
    }
    const int before = n;
    srtpIfInitRxSession(&rx, ssrc);
    if (rtcp)
        srtpIfUnprotectRtcp(&rx, buf, &n);
    else
        srtpIfUnprotect(&rx, buf, &n);
    if (n > before || n < 0)
        std::abort();
    srtpIfCloseTxSession(&tx);
    srtpIfCloseRxSession(&rx);
    return 0;
}
