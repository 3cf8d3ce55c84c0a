// What a CAPF server's connection delivers: arbitrary bytes in arbitrary
// pieces through the glue's receive (socket reads, reassembly, the machine),
// then the end of the stream.
// Input: pieces, each a length byte and up to that many bytes.
#include "capf_clnt.h"
#include "capf_glue.h"
#include "capf_msg.h"
#include "sec_log.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Feeds a client session through a real socket pair: the fuzzer writes pieces into one end, and
// the glue reads them from the other for the machine. Callbacks and I/O are stubs, apart from
// closing and reading. Each run installs the callbacks, starts a session, hands over the socket
// and only then reports the connection. At the end the peer is closed and a leftover session
// cancelled, after which none may exist.
volatile size_t gSink;
int gPeer = -1;

int oConnect(void*) { return 5; }
// Closing is real here, so a close asked for by the machine reaches the adopted socket; the loop
// below checks capf_clnt_sock for that.
void oClose(void*) { capf_clnt_close(); }
void oVoid(void*) {}
int oSend(void*, const uint8_t* m, size_t n) {
    for (size_t i = 0; i < n; i++)
        gSink = gSink + m[i];
    return 0;
}
void oTimer(void*, int) {}
int oKeys(void*, int) { return CAPF_CLNT_SUCCESS; }
int oCrypto(void*, const uint8_t*, size_t, const uint8_t*, size_t, int) {
    return CAPF_CLNT_SUCCESS;
}
int oSha1(void*, const uint8_t*, size_t, uint8_t d[20]) {
    memset(d, 0, 20);
    return CAPF_CLNT_SUCCESS;
}
CapfCertParm* oCerts(void*) {
    static const uint8_t cert[8] = {0x30, 6, 1, 2, 3, 4, 5, 6}, key[4] = {0x30, 2, 1, 1};
    return capf_clnt_new_cert_parm(CAPF_CERT_MIC, cert, sizeof cert, key, sizeof key);
}
CapfCertParm* oNone(void*) { return nullptr; }
// Refuses each certificate, so the machine is driven down its failure path.
int oCheck(void*, const uint8_t*, size_t, const CapfKeys*) { return CAPF_CLNT_FAILED; }
int oStore(void*, const uint8_t*, size_t, const uint8_t*, size_t) { return CAPF_CLNT_SUCCESS; }
int oDel(void*) { return CAPF_CLNT_SUCCESS; }
void oStatus(void*, const char*, int, int) {}
void oEnd(void*, int) {}

const CapfClntOps kOps = {
    .ctx = nullptr,
    .connect = oConnect,
    .close = oClose,
    .send = oSend,
    .startTimer = oTimer,
    .restartTimer = oTimer,
    .stopTimer = oVoid,
    .generateKeys = oKeys,
    .cancelKeyGen = oVoid,
    .encrDecr = oCrypto,
    .cancelCrypto = oVoid,
    .sha1 = oSha1,
    .getLsc = oNone,
    .getMic = oNone,
    .getCerts = oCerts,
    .checkCert = oCheck,
    .storeCert = oStore,
    .delCert = oDel,
    .clearLscFlags = oVoid,
    .setEnlistcStatus = oStatus,
    .sessionEnd = oEnd,
};

ssize_t noWrite(int, const void*, size_t n) { return static_cast<ssize_t>(n); }
// Both ends live in one thread, so a blocking read on an empty socket would hang the run.
ssize_t sockRead(int fd, void* d, size_t n) { return recv(fd, d, n, MSG_DONTWAIT); }
void noSleep(int) {}
int noConnect(uint32_t, const char*, int, int, int) { return -1; }
int noIsConnected(int) { return 1; }
const CapfGlueIo kIo = {noConnect, noIsConnected, noWrite, sockRead, noSleep};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        secLog_setTestSink([](int, const char*) {});
        secSetSyslog(1);
        capf_glue_set_io(&kIo);
        return true;
    }();
    (void)quiet;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 0;
    gPeer = pair[1];
    capf_clnt_set_ops(&kOps);
    if (capf_clnt_start("QDN00A0C9123456", "", CAPF_CHOICE_MIC_FIRST, CAPF_INIT_MANUAL) !=
        CAPF_CLNT_SUCCESS)
        __builtin_trap();
    // pair[0] passes to the glue, and only the peer end is closed directly below.
    capf_glue_adopt(pair[0]);
    capf_clnt_post_connected();
    size_t pos = 0;
    while (pos < size && capf_clnt_session_exists() && capf_clnt_sock() >= 0) {
        // A length byte of 0 writes nothing but still leads to a receive, which may then find an
        // empty socket.
        size_t len = data[pos++];
        if (len > size - pos)
            len = size - pos;
        if (len > 0 && write(gPeer, data + pos, len) != static_cast<ssize_t>(len))
            break;
        pos += len;
        capf_clnt_recv();
    }
    // With the peer closed, a receive can read what is still queued and then meets the end of the
    // stream.
    close(gPeer);
    if (capf_clnt_session_exists() && capf_clnt_sock() >= 0)
        capf_clnt_recv();   // the end of the stream
    if (capf_clnt_session_exists())
        capf_clnt_post_cancel();
    if (capf_clnt_session_exists())
        __builtin_trap();   // a session outlives its connection and a cancel
    capf_clnt_close();
    capf_clnt_set_ops(nullptr);
    return 0;
}
