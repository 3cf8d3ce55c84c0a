// The SRST cache in dialcore's frame.
#include "srst_hooks.h"

#include "dialcore.h"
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
    memcpy(buttons, SK_RegState().buttons, sizeof buttons);
    SK_RequestRegistrationData(st->link, buttons, nullptr);
    gSkHooks.selectLine(st, 1);
    gSkHooks.loadRingList(st);
}

}  // namespace

void SK_InstallSrstHooks() {
    gSkHooks.loadSrstState = loadSrst;
    gSkHooks.registrationData = registrationData;
}
