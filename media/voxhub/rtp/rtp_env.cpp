// The RTP path's hooks and their defaults: the DSP's clock and egress ring,
// the platform's FIPS mode, restart, classifiers and DSCP, the random source.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "airlink.h"
#include "dspdev.h"
#include "mosk_init.h"
#include "mosk_misc.h"
#include "rtp_internal.h"
#include "vx_mt.h"
#include "vxlog.h"

namespace {
// Every wrapper below tests its own hook on each call, so a test can replace one service and leave
// the rest on the platform. There is no lock because the struct is written only while a single
// thread runs.
RtpEnv gEnv;  // set before threads start, read only afterwards
std::string gErrorFile = "/etc/preserve/rtp_errors";

}  // namespace

// Appends "<date> <text>" to the error file: no link followed, created 0644.
void rtpAppendErrorLine(const char* text) {
    char stamp[64];
    const time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    // Local time, with a literal ":0000" after the seconds: in the C locale 14:07:09 is written as
    // "14:07:09:0000 ".
    strftime(stamp, sizeof stamp, "%Y-%m-%d %X:0000 ", &tmv);
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and O_APPEND
    // puts each write at the file's current end.
    const int fd = open(gErrorFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        vxLog(LOG_ERR, "RTP TX: cannot append to %s: %s\n", gErrorFile.c_str(), strerror(errno));
        return;
    }
    // Stamp, text and newline go out in one write, so that the entry is not split by another
    // appender. A short or failed write is logged but not retried.
    std::string line = std::string(stamp) + text + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        vxLog(LOG_ERR, "RTP TX: short write to %s\n", gErrorFile.c_str());
    close(fd);
}

// The struct is copied, so the caller's may go away afterwards; null puts all hooks back to their
// defaults.
void rtpSetEnv(const RtpEnv* env) { gEnv = env != nullptr ? *env : RtpEnv{}; }
void rtpSetErrorFile(const char* path) { gErrorFile = path != nullptr ? path : "/etc/preserve/rtp_errors"; }

// Unlike the other wrappers this one has no default: without a hook it returns -1 and leaves tv
// untouched, and the caller has to read its own clock.
int rtpEnvNow(struct timeval* tv) {
    if (gEnv.now == nullptr)
        return -1;
    gEnv.now(tv);
    return 0;
}
long rtpEnvSampleCounter() { return gEnv.sampleCounter != nullptr ? gEnv.sampleCounter() : dspSampleCounter(); }
// The default, clock(), counts processor time used by the process, not elapsed time.
long rtpEnvPortClock() { return gEnv.portClock != nullptr ? gEnv.portClock() : static_cast<long>(clock()); }
int rtpEnvEgressFrames(int dsp) {
    return gEnv.egressFrames != nullptr ? gEnv.egressFrames(dsp) : _frameGetEgressFrameBuffer(static_cast<uint32_t>(dsp));
}
int rtpEnvGetFipsMode() { return gEnv.getFipsMode != nullptr ? gEnv.getFipsMode() : getFipsMode(); }
void rtpEnvFipsFailure(const char* text) {
    if (gEnv.fipsFailure != nullptr) {
        gEnv.fipsFailure(text);
        return;
    }
    // The line is written before the restart is requested, so the reason is on disk by then. A
    // hook replaces all three steps, the file entry included.
    rtpAppendErrorLine(text);
    vxLog(LOG_CRIT, "reboot 0x43397983\n");
    SendRestartEventToInit();
}
// Send buffers and received datagrams start at the buffer's packet area.
int rtpEnvProtect(int c, uint8_t* p, int* n) {
    if (gEnv.protect != nullptr)
        return gEnv.protect(c, p, n);
    // n is both input and output, since protection can lengthen the packet in place; p therefore
    // needs room for kRtpMaxDatagram bytes.
    return srtpIfProtect(&rtpStream(c)->txCrypto, p, n, kRtpMaxDatagram);
}
int rtpEnvUnprotect(int c, uint8_t* p, int* n) {
    if (gEnv.unprotect != nullptr)
        return gEnv.unprotect(c, p, n);
    SrtpDirection* d = &rtpStream(c)->rxCrypto;
    // Bytes 8 to 11 of the 12-byte fixed RTP header hold the SSRC in network order: 12 34 56 78
    // (hex) gives 0x12345678. The session is set up for that SSRC before unprotecting; a shorter
    // datagram skips this step, which keeps the reads inside the received bytes.
    if (*n >= 12)
        srtpIfInitRxSession(d, static_cast<uint32_t>(p[8]) << 24 | static_cast<uint32_t>(p[9]) << 16 |
                                   static_cast<uint32_t>(p[10]) << 8 | p[11]);
    return srtpIfUnprotect(d, p, n);
}
int rtpEnvAsyncEvent(uint32_t kind, uint32_t v1, uint32_t v2, uint32_t v3) {
    return gEnv.asyncEvent != nullptr ? gEnv.asyncEvent(kind, v1, v2, v3) : doorAsync(kind, v1, v2, v3);
}
int rtpEnvAddRxClassifier(uint32_t dst, uint32_t src, uint32_t dp, uint32_t sp, int proto, int prio, int id) {
    return gEnv.addRxClassifier != nullptr ? gEnv.addRxClassifier(dst, src, dp, sp, proto, prio, id)
                                           : wlanAPI_add_rx_classifier(dst, src, dp, sp, proto, prio, id);
}
int rtpEnvAddTxClassifier(uint32_t dst, uint32_t dp, int prio, int id) {
    return gEnv.addTxClassifier != nullptr ? gEnv.addTxClassifier(dst, dp, prio, id)
                                           : wlanAPI_add_tx_classifier(dst, dp, prio, id);
}
int rtpEnvRemoveRxClassifier(int id) {
    return gEnv.removeRxClassifier != nullptr ? gEnv.removeRxClassifier(id) : wlanAPI_remove_rx_classifier(id);
}
int rtpEnvRemoveTxClassifier(int id) {
    return gEnv.removeTxClassifier != nullptr ? gEnv.removeTxClassifier(id) : wlanAPI_remove_tx_classifier(id);
}
int rtpEnvGetDscp(int s) { return gEnv.getDscp != nullptr ? gEnv.getDscp(s) : getDSCPValue(s); }
int rtpEnvRandomWord(uint32_t* out) {
    if (gEnv.randomWord != nullptr)
        return gEnv.randomWord(out);
    // With flags 0 the call waits until the kernel's random pool is initialised. Anything but a
    // full four bytes returns -1, and *out must not be used then.
    return getrandom(out, sizeof *out, 0) == static_cast<ssize_t>(sizeof *out) ? 0 : -1;
}
bool rtpEnvSendsSrtp(int c) {
    // A protect hook makes this true for every channel; otherwise algorithm 0 on the channel's
    // send side means its packets are not protected.
    return gEnv.protect != nullptr || srtpIfAlgorithm(&rtpStream(c)->txCrypto) != 0;
}
bool rtpEnvHasSrtp() { return gEnv.protect != nullptr || srtpIfBuilt(); }
ssize_t rtpEnvRecvFrom(int s, void* b, size_t n, int flags, struct sockaddr* from, socklen_t* len) {
    return gEnv.recvFrom != nullptr ? gEnv.recvFrom(s, b, n, flags, from, len) : recvfrom(s, b, n, flags, from, len);
}
