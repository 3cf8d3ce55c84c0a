// Call-server connections of dialcore: the five server slots, the opening of a
// connection (plain TCP, or TLS through the security daemon's client proxy),
// the first connection and every reconnection of the primary, and the close
// requests through which other threads have the receive thread close a socket.
#pragma once

#include "sccp.h"

#include <atomic>
#include <cstdint>

constexpr int kSkSlots = 5;
constexpr int kSkSrstSlot = 4;
constexpr uint32_t kSkNameMax = 128;   // name field, NUL included

// Slot states.
constexpr uint32_t kSkSlotNone = 0;          // not configured
constexpr uint32_t kSkSlotLost = 1;          // connection lost
constexpr uint32_t kSkSlotCandidate = 2;     // configured, not connected
constexpr uint32_t kSkSlotActive = 3;        // the primary connection's server
constexpr uint32_t kSkSlotStandby = 4;
constexpr uint32_t kSkSlotTemp = 5;          // temporary connection, registration token requested
constexpr uint32_t kSkSlotTempGranted = 6;   // temporary connection whose token was granted

// Server types of the trust-list lookup and the TLS connect.
enum SkServerType : uint32_t { SK_SERVER_HVM = 2, SK_SERVER_SRST = 3 };

// The trust-list answer that refuses a server.
constexpr int kSkNotTrusted = 11;

// The station's slot record (the layout of the station context's slots). The name is the
// settings' (under the station's settings lock); address, port and state are read by every
// thread, so each is one atomic word.
struct SkServerSlot {
    char name[kSkNameMax];
    std::atomic<uint32_t> address;   // host order; 0 or all ones: no server
    std::atomic<uint32_t> port;      // 0: no server
    std::atomic<uint32_t> state;     // kSkSlot*
};
// Empties a slot (name, address, port, state).
void sk_clearSlot(SkServerSlot& s);

// The security client's calls as the connections use them: by default the security client
// library's trust-list lookup and TLS connect; tests put their own.
struct SkSecurityOps {
    // Trust-list lookup of an address text; 0 trusted, 1 request failed, 11 not trusted.
    int (*lookupServer)(const char* address, uint32_t type);
    // TLS connect through the proxy: socket >= 0, or -1 with the last error set.
    int (*connect)(uint32_t appType, const char* target, int wait, uint32_t setupTimeout,
                   uint8_t tos);
};
void sk_setSecurityOps(const SkSecurityOps* ops);   // nullptr restores the defaults

// What the connections tell the rest of dialcore (prompts, the call-state bridge, timers).
// Every hook may be null.
struct SkConnHooks {
    void (*promptOpening)(uint32_t address);     // prompt "Opening" with the address
    void (*cosInfo)(int socket, uint32_t addressNet, uint16_t port);   // a plain primary
    void (*primaryServer)(const SkServerSlot& slot);                 // a slot became active
    void (*stopRegisterTimer)();                                     // stop "RTimer"
    int32_t (*wlanState)();                      // -1 while the WLAN is down
};

// The connection part of the station, as views of the station's own fields.
struct SkConn {
    SkServerSlot* slots = nullptr;               // kSkSlots
    SccpLink* link = nullptr;                    // sockets of channels 0, 1, 2
    // Close requests of other threads, per channel; only the receive thread closes.
    std::atomic<uint32_t>* closeRequest = nullptr;   // kSccpChannelCount
    uint32_t securityMode = 0;                   // 0 non-secure, 1 authenticated, 2 encrypted
    uint32_t srstIsSecure = 0;
    uint32_t tos = 0;                            // IP TOS byte of signalling
    // Non-zero: the threads stop, and a connection in progress gives up.
    const std::atomic<uint32_t>* stop = nullptr;
    SkConnHooks hooks{};
};

// Slot helpers: the lowest slot in the state(s), or -1.
int sk_activeSlot(const SkConn& c);
int sk_standbySlot(const SkConn& c);
int sk_tempSlot(const SkConn& c);
bool sk_slotHasServer(const SkServerSlot& s);
void sk_setSlotState(SkConn& c, int slot, uint32_t state);

// Opens connections to slots first..first+count-1 in parallel and keeps the most preferred one.
// 1 with *outSocket and *outSlot set, else 0. Without outSocket the socket is closed.
int SK_GetTcpConnection(SkConn& c, int first, int count, uint32_t baseTimeout,
                        uint32_t maxAttempts, int* outSocket, int* outSlot, int showPrompt);

// The TLS connection to a call server (address host order, port the SCCP port): socket or -1.
int sk_security_connectToServer(uint32_t address, uint16_t port, uint32_t type, uint8_t tos);
// Trust-list lookup; kSkNotTrusted when the server may not be used.
int sk_security_LookServerTrusteList(const char* address, uint32_t type);

// The receive thread needs a primary: 1 when a new primary connection exists, else 0.
int SK_FailoverToStandby(SkConn& c);

// Close requests: any thread asks, the receive thread closes (sk_serviceCloseRequests). The
// second form closes the channel's socket only while it is the one of that generation.
constexpr uint32_t kSkCloseAny = ~0u;   // a request for whatever socket the channel has
void sk_requestClose(SkConn& c, int channel);
void sk_requestCloseOf(SkConn& c, int channel, uint32_t generation);
// Closes the channel's socket: the socket word becomes -1 under the channel's lock, then the
// descriptor is closed. 1 when a socket was open.
int sk_closeChannel(SkConn& c, int channel);
// Acts on the pending close requests; returns the channels closed as a bit set.
uint32_t sk_serviceCloseRequests(SkConn& c);
