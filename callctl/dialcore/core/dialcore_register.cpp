// The register and the station alarm that goes before it.
#include "dialcore.h"

#include "mosk_misc.h"
#include "mosk_phrase.h"

#include <syslog.h>

#include <cstring>

namespace {

// Announces the station to the call server in two steps, an alarm and then the register message,
// with a short pause between them. Both take their identity from SK_StationId, which puts the
// current IP address over the stored one. SK_SendRegister clears the registered state before it
// sends anything.
constexpr uint32_t kAlarmSeverityStation = 2;
constexpr uint32_t kAlarmParamStation = 0x10800;
constexpr uint32_t kRegisterSleepMs = 100;   // between the alarm and the register
constexpr uint32_t kMediaEncryptionMask = 0x20;

}  // namespace

// Works on a copy, so the stored id keeps its own address.
SccpStationId SK_StationId(const StationContext* st) {
    SccpStationId id = st->id;
    const uint32_t addr = gSk.ipAddr.load();
    memcpy(id.ipAddr, &addr, 4);
    return id;
}

int SK_SendStationAlarm(StationContext* st) {
    const SccpStationId id = SK_StationId(st);
    char name[16];
    sccpDeviceName(id, name);
    char load[64];
    getCurrentLoadInfo(load, sizeof load, 0);
    char last[GUI_PHRASE_MAX] = {};
    GUI_lookupPhraseByIndex(SK_LastError(), last);
    char text[80];
    sccpAlarmStationText(text, name, load, last);
    // Taken from the id rather than from gSk again, so text and address describe one snapshot.
    uint32_t addr;
    memcpy(&addr, id.ipAddr, 4);
    return SccpSendAlarm(st->link, kAlarmSeverityStation, text, kAlarmParamStation, addr);
}

int SK_SendRegister(StationContext* st) {
    SK_SetRegistered(0);
    SK_SendStationAlarm(st);
    sk_sleepMs(kRegisterSleepMs);
    // The logged attempt number cycles 0, 1, 2, 3 and then 0 again.
    if (st->registerAttempts > 3)
        st->registerAttempts = 0;
    const SccpStationId id = SK_StationId(st);
    // Read once, so the message and the log line below use the same mode.
    const uint32_t mode = st->securityMode;
    SccpOutMsg m;
    sccpBuild_register(m, id, mode);
    SccpRegisterMsg r;
    // Copied back from the built bytes, so the log shows what is really sent.
    memcpy(&r, m.bytes, sizeof r);
    uint32_t protocolWord;
    memcpy(&protocolWord, &r.protocolVersion, 4);
    syslog(LOG_INFO, "REG[%u]:%.16s dt:%u pv:%x <%d:%d:%d>\n", st->registerAttempts.load(),
           r.deviceName, r.deviceType, protocolWord, st->link.sockets[0].load(),
           st->link.sockets[1].load(), st->link.sockets[2].load());
    syslog(LOG_INFO, " Setting security masks\n");
    if (mode == SCCP_SEC_ENCRYPTED)
        syslog(LOG_INFO, " Setting media encryption security mask mask=%x\n",
               kMediaEncryptionMask);
    // Counted before the send, so a failed send counts too.
    ++st->registerAttempts;
    return SccpSendMessage(st->link, m.bytes, m.length, 0);
}
