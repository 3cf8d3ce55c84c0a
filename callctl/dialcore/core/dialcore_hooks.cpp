// The hooks' defaults: each logs "<what> not built" once and does nothing else.
#include "dialcore_hooks.h"

#include "dialcore.h"

#include "mosk_cfg.h"
#include "mosk_status.h"

#include <syslog.h>

#include <atomic>

namespace {

// Supplies the two tables of function pointers that call control goes through: gSkHooks for event
// and media handlers, gSkSettings for configuration and name lookup. Most default handlers ignore
// their arguments and pass a Part value to notBuilt, which uses it as the index into both the name
// list and the logged flags. A few do more first: they log their arguments, read the server list
// or drain a queue. Others return without a log line. The enumerators, the names and the flags
// share one order, so a new part has to be added at the same position in the enum and in the
// names.
enum Part : int {
    P_OFFHOOK, P_ONHOOK, P_CALLEVENT, P_KEYPAD, P_GUI, P_FALLBACK, P_TOKEN, P_REGDATA,
    P_REFRESH, P_TSPEC, P_BANDWIDTH, P_SRST, P_ADMIT, P_REFRESHTIMER, P_RECV, P_RECONN,
    P_RESETADMIT, P_IDLE, P_SECURITY, P_COLDSTART, P_RINGLIST, P_PREDIAL, P_RINGER,
    P_ADMIT_RING, P_ADMIT_OFFHOOK, P_RELEASE_BW, P_END_PREDIAL, P_DIAL_WAITING, P_COUNT
};
// Entries are matched to Part by position only. A missing string would leave a null pointer at the
// end, which notBuilt would then pass to %s.
const char* const kNames[P_COUNT] = {
    "off-hook action", "on-hook action", "call request", "keypad action",
    "GUI event handler", "fall-back check", "token request", "registration data", "GUI refresh",
    "TSPEC answer", "bandwidth answer", "SRST state cache", "admission state",
    "GUI refresh timer", "receive thread", "reconnect loop",
    "admission reset", "idle screen", "security client", "cold start mark", "ring list",
    "predial presence", "ringer command", "ring admission", "off-hook admission",
    "bandwidth release", "end of the predial", "dial of a waiting number",
};
// Static storage starts these at false, so no set-up is needed before the first hook call.
std::atomic<bool> gLogged[P_COUNT];

// The exchange returns the old value and sets the flag in one step, so when two threads meet here
// only one of them sees false and logs.
void notBuilt(Part p) {
    if (!gLogged[p].exchange(true))
        syslog(LOG_NOTICE, "%s not built\n", kNames[p]);
}

void offHook(StationContext*) { notBuilt(P_OFFHOOK); }
void onHook(StationContext*) { notBuilt(P_ONHOOK); }
void callEvent(StationContext*, uint32_t, const uint32_t*, uint32_t) { notBuilt(P_CALLEVENT); }
void keypad(StationContext*, uint32_t, const uint32_t*, uint32_t) { notBuilt(P_KEYPAD); }
// The sub-code packs two numbers: the low 8 bits are the event and the rest is its value. For
// example 0x0503 is logged as event 3 with value 5.
void guiEvent(StationContext*, uint32_t sub, const uint32_t* args, uint32_t nargs) {
    // The user's key is worth a line even before its handler exists.
    char text[SK_GUI_TEXT_MAX + 1];
    SK_EventText(args, nargs, 1, text, sizeof text);
    if (text[0])
        syslog(LOG_INFO, "GUI event %u value %u text \"%s\"\n", sub & 0xFFu, sub >> 8, text);
    else
        syslog(LOG_INFO, "GUI event %u value %u\n", sub & 0xFFu, sub >> 8);
    notBuilt(P_GUI);
}
void fallback(StationContext*) { notBuilt(P_FALLBACK); }
void token(StationContext*) { notBuilt(P_TOKEN); }
void regData(StationContext*) { notBuilt(P_REGDATA); }
void refresh(uint32_t) { notBuilt(P_REFRESH); }
void tspec(StationContext*, uint32_t, const uint32_t*, uint32_t) { notBuilt(P_TSPEC); }
void bandwidth(StationContext*, uint32_t, const uint32_t*, uint32_t) { notBuilt(P_BANDWIDTH); }
void srst() { notBuilt(P_SRST); }
void admit() { notBuilt(P_ADMIT); }
void refreshTimer() { notBuilt(P_REFRESHTIMER); }
// Has the shape of a thread entry, so the station arrives as an untyped pointer. The cast is
// unchecked and the creator must pass a StationContext.
void* recv(void* arg) {
    // Without the connections: the server list is read once and the thread ends.
    readSCCPSettings(static_cast<StationContext*>(arg));
    notBuilt(P_RECV);
    return nullptr;
}

void reconnect(StationContext*) {
    // Blocks on the reconnect queue as the loop does first, and drops what comes.
    for (;;) {
        // Reset on each round so that a pointer freed in the round before is not carried over.
        FifoRecord* r = nullptr;
        // A result of 0 means a record was delivered. It then belongs to this loop, which has to
        // free it; other results go straight back to the read.
        if (fifoRead(gSk.reconnQueue, &r, 1) == 0) {
            notBuilt(P_RECONN);
            evqMsgFree(r);
        }
    }
}

void resetAdmit() { notBuilt(P_RESETADMIT); }
void idle() { notBuilt(P_IDLE); }
int security(const char*) {
    notBuilt(P_SECURITY);
    return 0;
}
void coldStart() { notBuilt(P_COLDSTART); }
// Has no Part value and logs nothing, although it is called on every receive round.
void callTimers(StationContext*) {}
void ringList(StationContext*) { notBuilt(P_RINGLIST); }
// Each status is logged, while the "not built" line still appears once. The log prints the status
// before the id, the reverse of the parameter order.
void predial(uint32_t id, uint32_t status) {
    syslog(LOG_INFO, "predial presence %u for id %u\n", status, id);
    notBuilt(P_PREDIAL);
}

void ringer(StationContext*, uint32_t, uint32_t, uint32_t, uint32_t) { notBuilt(P_RINGER); }
void admitRing(StationContext*, int) { notBuilt(P_ADMIT_RING); }
void admitOffHook(StationContext*, int) { notBuilt(P_ADMIT_OFFHOOK); }
void releaseBw(StationContext*, int) { notBuilt(P_RELEASE_BW); }
void endPredial(StationContext*) { notBuilt(P_END_PREDIAL); }
void dialWaiting(StationContext*, int) { notBuilt(P_DIAL_WAITING); }

// Declared ahead because gSkSettings below takes its address, while the body follows the network
// headers further down. Both unnamed namespaces in this source are the same one, so this is the
// same function.
uint32_t resolveName(const char* name);

}  // namespace

// Designated initializers have to follow the member order of SkHooks. A member left out would be a
// null pointer, and callers such as SK_RequestRestart call through the table without a check. The
// blfSend entry is a working function, not a logging default.
SkHooks gSkHooks = {
    .offHook = offHook,
    .onHook = onHook,
    .callEvent = callEvent,
    .keypad = keypad,
    .guiEvent = guiEvent,
    .fallbackCheck = fallback,
    .tokenRequest = token,
    .registrationData = regData,
    .refreshGui = refresh,
    .tspecAnswer = tspec,
    .bandwidthReply = bandwidth,
    .blfSend = SK_SendBlfSubscriptions,
    .loadSrstState = srst,
    .initAdmission = admit,
    .startGuiRefreshTimer = refreshTimer,
    .recvThread = recv,
    .reconnectLoop = reconnect,
    .connectionDefaults = [](StationContext*) {},
    .resetAdmission = resetAdmit,
    .idleScreen = idle,
    .initSecurity = security,
    .needColdStart = coldStart,
    .checkCallTimers = callTimers,
    .loadRingList = ringList,
    .predialBlfStatus = predial,
    .ringerCommand = ringer,
    .admitRing = admitRing,
    .admitOffHook = admitOffHook,
    .releaseBandwidth = releaseBw,
    .endPredial = endPredial,
    .dialWaitingNumber = dialWaiting,
    .admitReceive = [](StationContext*, int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; },
    .admitTransmit = [](StationContext*, int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; },
    .releaseStreamBandwidth = [](uint32_t, uint32_t) {},
    .selectAudioPath = [] {},
};

// The result conventions differ, and a replacement source has to keep them: callers take non-zero
// as success from getSecurity, getSccp and getStatus, but 0 as success from getNetwork.
SkSettingsSource gSkSettings = {
    .getSecurity = getSecuritySettings,
    .getSccp = getSCCPSettings,
    .setSccp = setSCCPSettings,
    .getStatus = getStatusInfo,
    .getNetwork = getNetworkSettings,
    .resolve = resolveName,
};

#include <netdb.h>
#include <netinet/in.h>

namespace {
// Returns the first IPv4 address found, in network byte order, or 0 on failure. The lookup blocks
// the calling thread.
uint32_t resolveName(const char* name) {
    struct addrinfo hints = {};
    // Restricting the family to IPv4 is what makes the later cast to sockaddr_in valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res)
        return 0;
    // The address is copied out before the list that holds it is freed.
    uint32_t a = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return a;
}
}  // namespace
