// The registration data: what the handset asks its call server for once registered.
#include "srst.h"

#include "mosk_socket.h"

namespace {

// Rounds up to units of ten milliseconds: 100 becomes 10, and 1 becomes 1 where plain division
// would give no wait at all.
void defaultSleep(uint32_t ms) { NU_Sleep((ms + 9) / 10); }

bool isLine(uint8_t type) { return type == 9 || type == 23; }
bool isFeature(uint8_t type) {
    return type == 19 || type == 21 || type == 22 || type == 129 || type == 130;
}

}  // namespace

// Packs the used definitions to the front in template order and returns how many there are.
// Instance 0 marks an unused definition, which is skipped, so a button's position can differ from
// its template position. Clearing the array first leaves {0, 0} after the last one.
uint32_t srstButtonsFromTemplate(const SrstButtonTemplateMsg& t,
                                 SccpButtonDef buttons[kSrstButtons]) {
    uint32_t n = 0;
    for (uint32_t b = 0; b < kSrstButtons; ++b)
        buttons[b] = SccpButtonDef{0, 0};
    for (uint32_t i = 0; i < kSccpButtonDefs && n < kSrstButtons; ++i)
        if (t.defs[i].instance != 0)
            buttons[n++] = t.defs[i];
    return n;
}

// Sends one request at a time with a pause after it. The line, feature and speed dial passes each
// run from the last button to the first and end with a further pause, even when no button matched.
// A null sleep selects defaultSleep.
void SK_RequestRegistrationData(SccpLink& link, const SccpButtonDef buttons[kSrstButtons],
                                SrstSleepFn sleep) {
    const SrstSleepFn pause = sleep ? sleep : defaultSleep;
    constexpr uint32_t kPauseMs = 100;

    SccpSendSoftKeyTemplateReq(link);
    pause(kPauseMs);
    SccpSendSoftKeySetReq(link);
    pause(kPauseMs);

    for (int b = static_cast<int>(kSrstButtons) - 1; b >= 0; --b) {
        const SccpButtonDef& d = buttons[b];
        if (d.instance != 0 && isLine(d.type)) {
            SccpSendLineStatReq(link, d.instance);
            pause(kPauseMs);
        }
    }
    pause(kPauseMs);

    for (int b = static_cast<int>(kSrstButtons) - 1; b >= 0; --b) {
        const SccpButtonDef& d = buttons[b];
        if (d.instance != 0 && isFeature(d.type)) {
            // The last argument is 1 for types 21 and 130, and 0 for 19, 22 and 129.
            SccpSendFeatureStatReq(link, d.instance, d.type == 21 || d.type == 130 ? 1 : 0);
            pause(kPauseMs);
        }
    }
    pause(kPauseMs);

    for (int b = static_cast<int>(kSrstButtons) - 1; b >= 0; --b) {
        const SccpButtonDef& d = buttons[b];
        if (d.instance != 0 && d.type == 2) {
            SccpSendSpeedDialStatReq(link, d.instance);
            pause(kPauseMs);
        }
    }
    pause(kPauseMs);

    uint32_t lines = 0;
    for (uint32_t b = 0; b < kSrstButtons; ++b)
        if (buttons[b].instance != 0 && isLine(buttons[b].type))
            ++lines;
    SccpSendRegisterAvailLines(link, lines);
    pause(kPauseMs);

    SccpSendTimeDateReq(link);
    pause(kPauseMs);
}
