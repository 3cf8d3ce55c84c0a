// Opening call-server connections and placing them in the slots.
#include "sk_conn.h"

#include "mosk_socket.h"
#include "sec_err.h"
#include "sec_req_api.h"
#include "sk_time.h"
#include "ssl_clnt_sock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Finds a call server that accepts a connection and hands back its socket and slot, with lower
// slot numbers preferred. SK_GetTcpConnection checks each candidate against the trust list, then
// opens either a secure connection or a non-blocking plain one, and keeps trying the more
// preferred slots while it holds a less preferred winner. The lookup and secure connect go through
// a replaceable table of operations. Closing is split in two: callers post a request per channel,
// and sk_serviceCloseRequests later carries it out. SK_FailoverToStandby puts these together to
// replace the connection on channel 0.
int defaultLookup(const char* address, uint32_t type) {
    return secReq_LookupSrvr(address, static_cast<int>(type));
}

int defaultConnect(uint32_t appType, const char* target, int wait, uint32_t setupTimeout,
                   uint8_t tos) {
    return secSock_connect(appType, target, wait, static_cast<int>(setupTimeout), tos);
}

const SkSecurityOps kDefaultOps = {defaultLookup, defaultConnect};
std::atomic<const SkSecurityOps*> gOps{&kDefaultOps};

constexpr uint32_t kAppTypeSccp = 1;
constexpr uint16_t kTlsPortOffset = 443;

// Takes the address in host byte order, as the slots hold it, and converts it for inet_ntop.
bool toText(uint32_t address, char* out, size_t size) {
    const uint32_t net = htonl(address);
    return inet_ntop(AF_INET, &net, out, static_cast<socklen_t>(size)) != nullptr;
}

// Resetting the descriptor to -1 makes a second call on the same variable do nothing, which the
// cleanup paths rely on.
void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// One slot's progress within a single SK_GetTcpConnection call. The timeout is the seconds left
// for the pending connect, and attempts set to maxAttempts + 1 marks a slot as given up.
struct Work {
    uint32_t timeout;
    uint32_t attempts;
    int sock;   // pending plain connect, -1 none
};

}  // namespace

// Null restores the default table. Only the pointer is stored, so a table passed in must outlive
// its use.
void sk_setSecurityOps(const SkSecurityOps* ops) { gOps.store(ops ? ops : &kDefaultOps); }

// An index outside the slots is ignored, including the -1 that the slot searches return for no
// match.
void sk_setSlotState(SkConn& c, int slot, uint32_t state) {
    if (slot >= 0 && slot < kSkSlots) c.slots[slot].state = state;
}

void sk_clearSlot(SkServerSlot& s) {
    memset(s.name, 0, sizeof s.name);
    s.address = 0;
    s.port = 0;
    s.state = kSkSlotNone;
}

// Both 0 and the all-ones address mean no server, and so does port 0.
bool sk_slotHasServer(const SkServerSlot& s) {
    return s.address != 0 && s.address != 0xFFFFFFFFu && s.port != 0;
}

// Scans upwards, so the lowest slot wins when several match. Two states are accepted because a
// temporary slot counts whether or not it has been granted.
static int lowestIn(const SkConn& c, uint32_t a, uint32_t b) {
    for (int i = 0; i < kSkSlots; ++i) {
        uint32_t st = c.slots[i].state;
        if (st == a || st == b) return i;
    }
    return -1;
}
int sk_activeSlot(const SkConn& c) { return lowestIn(c, kSkSlotActive, kSkSlotActive); }
int sk_standbySlot(const SkConn& c) { return lowestIn(c, kSkSlotStandby, kSkSlotStandby); }
int sk_tempSlot(const SkConn& c) { return lowestIn(c, kSkSlotTemp, kSkSlotTempGranted); }

int sk_security_LookServerTrusteList(const char* address, uint32_t type) {
    const char* kind = type == SK_SERVER_SRST ? "SRST" : "HVM";
    sccp_log(LOG_INFO, "sk_security_LookServerTrusteList(%s:%s)...\n", address, kind);
    int answer = gOps.load()->lookupServer(address, type);
    // An answer of 1 is folded into kSkNotTrusted, so callers have a single refusal value to
    // compare with; other answers pass through unchanged.
    if (answer == kSkNotTrusted || answer == 1) {
        sccp_log(LOG_ERR, "secReq_LookupSrvr failed...or Server not authorized(%s:%s)...\n",
                 address, kind);
        secErr_dumpLast("secReq_LookupSrvr");
        return kSkNotTrusted;
    }
    sccp_log(LOG_INFO, "Server %s exists in Certificate Trust list....\n", address);
    return answer;
}

// The trust lookup comes before the connect, so a refused server is never contacted. A failure at
// either step, or in the address conversion, returns -1.
int sk_security_connectToServer(uint32_t address, uint16_t port, uint32_t type, uint8_t tos) {
    sccp_log(LOG_INFO, "sk_security_connectToServer(%x:%d)\n", address, port);
    char text[INET_ADDRSTRLEN];
    if (!toText(address, text, sizeof text)) {
        sccp_log(LOG_ERR, "Error in sk_security_connectToServer(%ld:%d) while calling inet_ntop,err=%d\n",
                 static_cast<long>(address), port, errno);
        return -1;
    }
    if (sk_security_LookServerTrusteList(text, type) == kSkNotTrusted) return -1;
    // The longest target is 15 address characters, a colon, five port digits and the terminator,
    // 22 bytes of the 24 here. Port 2000 becomes 2443 in the text.
    char target[INET_ADDRSTRLEN + 8];
    snprintf(target, sizeof target, "%s:%d", text, port + kTlsPortOffset);
    int sock = gOps.load()->connect(kAppTypeSccp, target, 1, 0, tos);
    if (sock < 0) {
        sccp_log(LOG_ERR, "secure SCCP connect failed!!\n");
        secErr_dumpLast("secSock_connect sccp failed");
        SecErrRecord e = secErr_getLast();
        sccp_log(LOG_ERR, "err     : %ld (%s)\n", static_cast<long>(e.errClass),
                 secErr_codeName(e.errClass));
        sccp_log(LOG_ERR, "subErr  : %ld (%s)\n", static_cast<long>(e.subcode),
                 secErr_subcodeName(e.errClass, e.subcode));
        sccp_log(LOG_ERR, "errDesc : <%s>\n", e.desc);
        return -1;
    }
    sccp_log(LOG_INFO, "secure SCCP connect ok\n");
    return sock;
}

// Returns 1 with a blocking socket, or 0 when the range is invalid, no slot connects or a stop is
// requested. The outputs are written only on success, and the caller then owns the socket.
int SK_GetTcpConnection(SkConn& c, int first, int count, uint32_t baseTimeout,
                        uint32_t maxAttempts, int* outSocket, int* outSlot, int showPrompt) {
    static const char* const fn = "SK_GetTcpConnection";
    if (first < 0 || count <= 0 || first + count > kSkSlots) return 0;
    const uint8_t tos = static_cast<uint8_t>(c.tos);
    Work w[kSkSlots];
    for (auto& e : w) e = Work{0, 0, -1};
    int rangeEnd = first + count;   // slots [first, rangeEnd) are still worth trying
    int winner = -1, winnerSock = -1;
    bool winnerTls = false;
    bool plainPromptShown = false;

    // A connection on slot i: it beats every less preferred socket of the call.
    auto win = [&](int i, int sock, bool tls) {
        // A winner held from an earlier round had a higher slot number, so it is dropped here. If
        // slot 2 connects while slot 0 is pending, slot 2 is held and only slots 0 and 1 go on; if
        // slot 0 connects later, it replaces slot 2.
        closeFd(winnerSock);
        for (int j = i; j < rangeEnd; ++j) closeFd(w[j].sock);
        rangeEnd = i;
        winner = i;
        winnerSock = sock;
        winnerTls = tls;
    };

    for (;;) {
        if (c.stop && c.stop->load())
            break;
        fd_set wset;
        FD_ZERO(&wset);
        int maxFd = -1;
        // Caps one wait at 30 seconds; a pending connect with less time left shortens it.
        uint32_t shortest = 30;
        bool pending = false, attempted = false, restart = false;

        for (int i = first; i < rangeEnd; ++i) {
            SkServerSlot& s = c.slots[i];
            if (!sk_slotHasServer(s) || w[i].attempts > maxAttempts) continue;
            const uint32_t type = i == kSkSrstSlot ? SK_SERVER_SRST : SK_SERVER_HVM;
            // The SRST slot needs its own secure flag as well as the security mode; without it
            // that slot takes the plain path.
            const bool tls = c.securityMode != 0 && (i != kSkSrstSlot || c.srstIsSecure);
            if (tls) {
                w[i].timeout = baseTimeout << w[i].attempts;
                if (++w[i].attempts > maxAttempts) continue;
                attempted = true;
                if (showPrompt && c.hooks.promptOpening) c.hooks.promptOpening(s.address);
                sccp_log(LOG_INFO, "Trying to open SSL connection with Server %x(%d) type=%d\n",
                         s.address.load(), s.port.load(), type);
                int sock = sk_security_connectToServer(s.address, static_cast<uint16_t>(s.port), type, tos);
                if (sock > 0) {
                    sccp_log(LOG_INFO, "%s: Got secure connection (%d) for %d (%x:%d)\n", fn, i,
                             sock, s.address.load(), s.port.load());
                    win(i, sock, true);
                    restart = true;   // the range shrank below i: a fresh round
                    break;
                }
                continue;
            }
            // A connect still pending from an earlier round is put back in the set, because select
            // overwrites the set it is given.
            if (w[i].sock >= 0) {
                FD_SET(w[i].sock, &wset);
                if (w[i].sock > maxFd) maxFd = w[i].sock;
                if (w[i].timeout < shortest) shortest = w[i].timeout;
                pending = true;
                continue;
            }
            if (w[i].attempts >= maxAttempts) {   // no attempt left: no lookup either
                w[i].attempts = maxAttempts + 1;
                continue;
            }
            char text[INET_ADDRSTRLEN];
            if (!toText(s.address, text, sizeof text) ||
                sk_security_LookServerTrusteList(text, type) == kSkNotTrusted) {
                w[i].attempts = maxAttempts + 1;   // never tried again in this call
                continue;
            }
            // The allowance doubles with each attempt: a base of 8 gives 8 seconds, then 16.
            w[i].timeout = baseTimeout << w[i].attempts;
            if (++w[i].attempts > maxAttempts) continue;
            attempted = true;
            if (showPrompt && !plainPromptShown && c.hooks.promptOpening) {
                c.hooks.promptOpening(s.address);
                plainPromptShown = true;
            }
            int sock = NU_Socket(2, 0, 0);
            if (sock < 0) {
                sccp_log(LOG_ERR, "%s: Socket error for %d with %x(%d)\n", fn, i, s.address.load(), s.port.load());
                continue;
            }
            // Non-blocking connects let several slots wait together in one select.
            if (NU_SetFlag_Nonblocking(sock) < 0) {
                sccp_log(LOG_ERR, "%s: Set non-blocking error for %d with %x(%d)\n", fn, i,
                         s.address.load(), s.port.load());
                closeFd(sock);
                continue;
            }
            int tosValue = tos;
            setsockopt(sock, IPPROTO_IP, IP_TOS, &tosValue, sizeof tosValue);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(s.port));
            sa.sin_addr.s_addr = htonl(s.address);
            int rc = NU_Connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            // An immediate success is treated like one in progress: the socket goes into the set
            // and select reports it writable.
            if (rc != 0 && rc != NU_CONNECT_IN_PROGRESS && rc != NU_CONNECT_ALREADY) {
                sccp_log(LOG_INFO, "%s: Connect error (%d) for %d with %x(%d)\n", fn, rc, i,
                         s.address.load(), s.port.load());
                closeFd(sock);
                continue;
            }
            w[i].sock = sock;
            FD_SET(sock, &wset);
            if (sock > maxFd) maxFd = sock;
            if (w[i].timeout < shortest) shortest = w[i].timeout;
            pending = true;
        }

        if (restart) continue;
        if (!pending && !attempted) break;
        // Attempts were made but none is pending, so there is nothing to wait for. The next round
        // starts at once, and the attempt counters end the loop.
        if (!pending) continue;

        const uint32_t start = sk_nowSec();
        int rc = sk_select(maxFd + 1, nullptr, &wset, nullptr, shortest * 1000);
        uint32_t elapsed = sk_nowSec() - start;
        // Charging at least one second makes the pending timeouts run down even when select
        // returns immediately.
        if (elapsed < 1) elapsed = 1;
        if (rc != 0) {
            sccp_log(rc == NU_SELECT_TIMEOUT ? LOG_DEBUG : LOG_INFO,
                     "%s: Select error (%d) for %d with time=%d\n", fn, rc, maxFd, shortest);
        } else {
            for (int i = first; i < rangeEnd; ++i) {
                if (w[i].sock < 0 || !FD_ISSET(w[i].sock, &wset)) continue;
                int err = 0;
                socklen_t len = sizeof err;
                // Writable only means the connect has finished; SO_ERROR tells whether it
                // succeeded.
                if (getsockopt(w[i].sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                if (err == 0) {
                    int sock = w[i].sock;
                    // Taken out of the table first, since win closes every socket there from slot
                    // i up.
                    w[i].sock = -1;
                    win(i, sock, false);
                    break;
                }
                // Refused or unreachable: this attempt is over (a later round may try again).
                sccp_log(LOG_INFO, "%s: Connect error (%d) for %d with %x(%d)\n", fn, -err, i,
                         c.slots[i].address.load(), c.slots[i].port.load());
                closeFd(w[i].sock);
            }
        }
        // With 8 and 16 seconds left and a wait of 5, the slots keep 3 and 11. One that runs out
        // is closed, and the next round may start a new attempt on it.
        for (int i = first; i < rangeEnd; ++i) {
            if (w[i].sock < 0) continue;
            if (w[i].timeout <= elapsed)
                closeFd(w[i].sock);
            else
                w[i].timeout -= elapsed;
        }
    }

    // Leaving on a stop can strand pending connects, which are closed here. The winner is not in
    // the table and is dealt with separately.
    for (auto& e : w) closeFd(e.sock);
    if (c.stop && c.stop->load()) closeFd(winnerSock);
    if (winnerSock < 0) return 0;
    if (NU_SetFlag_Blocking(winnerSock) < 0) {
        closeFd(winnerSock);
        return 0;
    }
    // The hook gets the address in network byte order but the port in host order.
    if (!winnerTls && c.hooks.cosInfo)
        c.hooks.cosInfo(winnerSock, htonl(c.slots[winner].address),
                        static_cast<uint16_t>(c.slots[winner].port));
    if (outSlot) *outSlot = winner;
    // A caller that passes no socket pointer learns only that a server answered, and in which
    // slot.
    if (!outSocket) {
        closeFd(winnerSock);
        return 1;
    }
    *outSocket = winnerSock;
    return 1;
}

// Only posts the request; the channel stays open until sk_serviceCloseRequests runs. A later
// request for the same channel overwrites one not yet served.
void sk_requestClose(SkConn& c, int channel) {
    if (channel < 0 || channel >= kSccpChannelCount) return;
    if (c.closeRequest) c.closeRequest[channel].store(kSkCloseAny);
}

// Ties the request to one connection: generation 4 is stored as 5, and is dropped if the channel
// has moved to another generation by the time it is served.
void sk_requestCloseOf(SkConn& c, int channel, uint32_t generation) {
    if (channel < 0 || channel >= kSccpChannelCount) return;
    // Stored as generation + 1 (0 is no request); kSkCloseAny is never a generation + 1 here.
    if (c.closeRequest) c.closeRequest[channel].store(generation + 1 == kSkCloseAny ? 1 : generation + 1);
}

int sk_closeChannel(SkConn& c, int channel) {
    if (!c.link || channel < 0 || channel >= kSccpChannelCount) return 0;
    return sccpCloseSocket(*c.link, channel);
}

// Returns a bit for each channel that sk_closeChannel reported closed, so channels 0 and 2 give 5.
uint32_t sk_serviceCloseRequests(SkConn& c) {
    uint32_t closed = 0;
    if (!c.closeRequest) return 0;
    for (int ch = 0; ch < kSccpChannelCount; ++ch) {
        // Reading and clearing in one step keeps a request posted meanwhile for the next pass.
        const uint32_t request = c.closeRequest[ch].exchange(0);
        if (!request) continue;
        // A request about an earlier connection of the channel is stale.
        if (request != kSkCloseAny && request - 1 != sccpGeneration(*c.link, ch)) continue;
        if (sk_closeChannel(c, ch)) closed |= 1u << ch;
    }
    return closed;
}

int SK_FailoverToStandby(SkConn& c) {
    if (c.hooks.stopRegisterTimer) c.hooks.stopRegisterTimer();
    // Holds off while the hook reports -1, asking again each second; a stop request ends the wait
    // with 0.
    while (c.hooks.wlanState && c.hooks.wlanState() == -1) {
        if (c.stop && c.stop->load()) return 0;
        sk_sleepMs(1000);
    }
    // Without a standby or temporary connection to take over: drop both and connect afresh.
    for (int ch : {2, 1}) {
        // The slot is looked up before its channel is closed, then made a candidate again.
        int slot = ch == 2 ? sk_tempSlot(c) : sk_standbySlot(c);
        sk_closeChannel(c, ch);
        if (slot >= 0) sk_setSlotState(c, slot, kSkSlotCandidate);
    }
    int sock = -1, slot = -1;
    if (!SK_GetTcpConnection(c, 0, kSkSlots, 8, 2, &sock, &slot, 1)) return 0;
    // Channel 0 is closed only once a replacement socket is in hand, so a failed search returns
    // without touching it.
    sk_closeChannel(c, 0);
    sccpSetSocket(*c.link, 0, sock);
    sk_setSlotState(c, slot, kSkSlotActive);
    if (c.hooks.primaryServer) c.hooks.primaryServer(c.slots[slot]);
    return 1;
}
