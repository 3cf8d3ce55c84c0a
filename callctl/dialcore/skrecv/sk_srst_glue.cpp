// The SRST state cache's place in dialcore.
#include "sk_srst_glue.h"

#include "dialcore_hooks.h"
#include "sk_recv.h"
#include "srst.h"

#include <cstring>

namespace {

void loadSrst() { SK_LoadSrstState(); }

// The station's button table, as the button template left it.
void registrationData(StationContext* st) {
    if (!st)
        return;
    SccpButtonDef buttons[kSrstButtons];
    {
        // The buttons are copied so that the lock is already released when the requests go out on
        // the link.
        SkCallLock g(SK_CallTableLock());
        for (uint32_t i = 0; i < kSrstButtons; ++i)
            buttons[i] = SccpButtonDef{static_cast<uint8_t>(st->calls.button[i].instance),
                                       static_cast<uint8_t>(st->calls.button[i].type)};
    }
    SK_RequestRegistrationData(st->link, buttons, nullptr);
    SK_SelectLineInstance(st->calls, 1);
    gSkHooks.loadRingList(st);
}

}  // namespace

void SK_InstallSrstHooks() {
    gSkHooks.loadSrstState = loadSrst;
    gSkHooks.registrationData = registrationData;
}

void SK_SrstKeepServerList(const StationContext* st) {
    const char* names[4];
    uint32_t addresses[4];
    uint16_t ports[4];
    for (int i = 0; i < 4; ++i) {
        names[i] = st->slots[i].name;
        addresses[i] = st->slots[i].address;
        ports[i] = static_cast<uint16_t>(st->slots[i].port);
    }
    SK_SrstCacheSetServerList(names, addresses, ports, 4);
}

void SK_SrstSaveUnlessOnSrst(const StationContext* st) {
    if (!st->srstFlag)
        SK_SrstCacheSave();
}

bool SK_SrstOnMessage(StationContext* st, const SccpRxMsg& m) {
    switch (m.v1Id) {
    case SCCP_FORWARD_STAT:
    case SCCP_SPEEDDIAL_STAT:
    case SCCP_LINE_STAT:
        // Kept for the SRST, then handled as every server's answer.
        SK_StoreSrstAnswer(m);
        return false;
    case SCCP_FORWARD_STAT_REQ:
    case SCCP_SPEEDDIAL_STAT_REQ:
    case SCCP_LINE_STAT_REQ:
        SK_AnswerFromSrstCache(st->link, m.v1Id, static_cast<int>(m.u.word.value) - 1);
        return true;
    case SCCP_BUTTON_TEMPLATE_REQ:
    case SCCP_SERVER_REQ:
        SK_AnswerFromSrstCache(st->link, m.v1Id, 0);
        return true;
    default:
        return false;
    }
}

void SK_SrstKeepButtonTemplate(const StationContext* st, const SccpRxMsg& m) {
    if (!st->srstFlag)
        SK_StoreSrstAnswer(m);
}
