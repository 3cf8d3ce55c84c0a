// The receive thread, the reconnect loop and the registration messages of
// dialcore, filling the frame's hooks.
#pragma once

#include "dialcore.h"
#include "sk_conn.h"

#include <cstdint>

// Puts the receive thread, the reconnect loop and the security client's start into the
// frame's hooks; main calls it before start-up.
void SK_InstallConnections();

// Both run until SK_StopThreads (the daemon never stops them).
void* TcpRecvMSG(void* station);
void SK_ReconnectTcp(StationContext* st);
void SK_WakeReconnect();
int SK_IsPreferredPair(StationContext* st);   // 1 when nothing better can be reached
int SK_InitSecurity(const char* clientName);

// The connection view of a station.
SkConn SK_ConnOf(StationContext* st);

// Received-message dispatcher: 1 handled or ignored, 0 unknown id.
int SccpHandleSocketEvent(StationContext* st, int channel, const uint8_t* msg, uint32_t len);

// Station state of the registration messages (one station).
struct SkRegState {
    uint32_t unicode;
    uint32_t protocolVersion;            // 16 until the register acknowledge
    uint32_t keepAliveAcks;
    uint32_t ackedKeepAlive;             // the register acknowledge's intervals, 0 before one
    uint32_t ackedStandbyKeepAlive;
    uint32_t buttonTemplateSeen;
    uint32_t firstTimeDateSeen;
    uint32_t clockValid;
    char versionText[17];
    char timeTemplate[8];
    char dateTemplate[17];
    SccpSoftKeyTemplateEntry softKeyTemplate[kSccpSoftKeyTemplateMax];
    SccpSoftKeySetsRec softKeySets;
    SccpSelectSoftKeysRec lastSelectSoftKeys;
};
SkRegState& SK_RegState();

// Receive-thread state the messages change.
struct SkRecvState {
    std::atomic<uint32_t> keepAlivePeriod{10};       // s; 0 disables
    std::atomic<uint32_t> standbyKeepAlivePeriod{0}; // s
    std::atomic<uint32_t> startAfterActive{0};
    std::atomic<uint32_t> reconnectWake{0};
    // 1 from the start: a wake posted before the loop first reads its queue is kept there.
    std::atomic<uint32_t> reconnectWaiting{1};
    std::atomic<uint32_t> fallBack{0};
    // A connection the reconnect loop found better than the standby, for the receive thread to
    // put in the standby's channel once it has closed the old one.
    std::atomic<int> pendingStandbySocket{-1};
    std::atomic<int> pendingStandbySlot{-1};
    // The reconnect loop found the temporary connection less preferred than the active and
    // better than the standby (or without one): the receive thread makes it the standby. The
    // temporary channel's generation + 1 when asked, 0 none.
    std::atomic<uint32_t> tempToStandby{0};
};

// Call states the connection loss tells apart.
constexpr int kSkCallIdle = 2;
constexpr int kSkCallConnected = 5;
SkRecvState& SK_RecvState();

// Applies the intervals of a register acknowledge (0 becomes 30 and 60 s).
void SK_ApplyKeepAliveIntervals(StationContext* st, uint32_t keepAlive, uint32_t secondary);
