// The SRST cache in dialcore's frame.
#include "srst_hooks.h"

#include "dialcore.h"
#include "dialcore_hooks.h"
#include "srst.h"

namespace {

void loadSrst() { SK_LoadSrstState(); }

// Until the call model keeps the station's button table, the table is the one the last stored
// template gives.
void registrationData(StationContext* st) {
    if (!st)
        return;
    SrstButtonTemplateMsg t;
    {
        SrstCache& c = SK_SrstCache();
        std::lock_guard<std::mutex> g(c.lock);
        t = c.current.buttonTemplate;
    }
    SccpButtonDef buttons[kSrstButtons];
    srstButtonsFromTemplate(t, buttons);
    SK_RequestRegistrationData(st->link, buttons, nullptr);
}

}  // namespace

void SK_InstallSrstHooks() {
    gSkHooks.loadSrstState = loadSrst;
    gSkHooks.registrationData = registrationData;
}
