// Glue to the platform's variable stores and the state dialcore publishes.
#include "dialcore.h"
#include "dialcore_hooks.h"

#include "cfg_record.h"
#include "mosk_audio.h"
#include "mosk_cfg.h"
#include "mosk_gui.h"
#include "mosk_lasterror.h"
#include "mosk_led.h"
#include "mosk_line.h"
#include "mosk_phrase.h"
#include "mosk_sig3.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace {

// Reads one variable through the given getter, where 0 means success. The getter writes through a
// void pointer, so T must have the size of the stored variable. On failure the text, which must
// hold one %s for the caller's name, is logged and the fallback returned.
template <typename T>
T readStore(int (*get)(uint32_t, uint32_t, void*), uint32_t type, uint32_t index, T fallback,
            const char* who, const char* failText) {
    T v{};
    if (get(type, index, &v) != 0) {
        syslog(LOG_ERR, failText, who);
        return fallback;
    }
    return v;
}

const char kGuiFail[] = "%s: Could NOT getGGuiVarVal!\n";
const char kNetFail[] = "%s: Could NOT getGNetutilVarVal!\n";
const char kUtilFail[] = "%s: Could NOT getGUtilVarVal!\n";

// Returns the lowest slot in either state, or -1. Callers looking for a single state pass it
// twice.
int findState(const StationContext* st, uint32_t a, uint32_t b) {
    for (int i = 0; i < SK_SLOTS; ++i)
        if (st->slots[i].state == a || st->slots[i].state == b)
            return i;
    return -1;
}

}  // namespace

// The second variable is read only when the first is zero. If the first read fails, its fallback
// of 1 makes the result active; a failed second read counts as inactive.
int Sccp_get_Basic_bActive() {
    uint8_t first = readStore<uint8_t>(getGGuiVarVal, 1, 0, 1, __func__, kGuiFail);
    if (first)
        return 1;
    return readStore<uint8_t>(getGGuiVarVal, 1, 1, 0, __func__, kGuiFail) != 0;
}
// A failed read reports 1 here, while the getters below fall back to 0.
uint8_t Sccp_get_IPconnect() { return readStore<uint8_t>(getGNetutilVarVal, 1, 4, 1, __func__, kNetFail); }
uint32_t Sccp_get_tftpIp() { return readStore<uint32_t>(getGNetutilVarVal, 3, 16, 0, __func__, kNetFail); }
uint32_t Sccp_get_alt_tftpIp() { return readStore<uint32_t>(getGNetutilVarVal, 3, 20, 0, __func__, kNetFail); }
uint8_t Sccp_get_nOldRingSelectSave() { return readStore<uint8_t>(getGUtilVarVal, 1, 10, 0, __func__, kUtilFail); }
uint8_t Sccp_get_nRingPrevSelect() { return readStore<uint8_t>(getGUtilVarVal, 1, 9, 0, __func__, kUtilFail); }

// SIG3_LastError both reads and writes: a first argument of 1 reads, 0 stores the code.
uint32_t SK_LastError() { return SIG3_LastError(1, 0); }
void SK_SetLastError(uint32_t code) { SIG3_LastError(0, code); }

// With the global-mode flag clear, the LED is off whatever the registration, so no update is
// needed then.
void SK_SetRegistered(uint32_t value) {
    SIG3_setRegisterOk(value);
    if (gSk.globalModeLed)
        SK_UpdateStatusLed();
}

uint32_t SK_IsRegistered() { return SIG3_getRegisterOk(); }

// The registered pattern needs all three: the global-mode flag, the WLAN flag and registration.
// Whatever changes one of them has to call this again.
void SK_UpdateStatusLed() {
    if (gSk.globalModeLed && gSk.wlanUpLed && SIG3_getRegisterOk())
        LED_Set_Status_Color(SK_LED_STATUS, SK_LED_PATTERN_REGISTERED, SK_LED_COLOUR_REGISTERED, 0);
    else
        LED_Set_Status_Color(SK_LED_STATUS, SK_LED_PATTERN_OFF, SK_LED_COLOUR_IDLE, 0);
}

// Settings that can't be read count like an LEDindicator of 0 and set the flag. The exchange
// returns the old flag, so the LED is touched only on a change.
void SK_UpdateGlobalModeLed() {
    auto gm = std::make_unique<GlobalModeSettings>();
    uint32_t flag = (!getGlobalModeSettings(gm.get()) || gm->LEDindicator == 0) ? 1 : 0;
    if (gSk.globalModeLed.exchange(flag) != flag)
        SK_UpdateStatusLed();
}

// Only a WLAN state of -1 clears the flag; every other value sets it.
void SK_UpdateWlanLed() {
    uint32_t flag = gSk.wlanState == -1 ? 0 : 1;
    if (gSk.wlanUpLed.exchange(flag) != flag)
        SK_UpdateStatusLed();
}

void SK_SendHeadsetStatusIfRegistered(StationContext* st) {
    if (st && SK_IsRegistered())
        SccpSendHeadsetStatus(st->link, gSk.headsetMode);
}

// The states are listed by number, so this list has to be kept in step with the SK_CS_ values. Any
// state not listed switches the audio state to 0.
void SK_SetMediaActive(uint32_t s) {
    bool on = s == 1 || s == 3 || s == 4 || s == 5 || s == 8 || s == 12 || s == 15 || s == 16 ||
              s == 17;
    AUD_MT_SetState(on ? 1 : 0);
}

int SK_GetSignalTos(uint32_t index) {
    StationContext* st = SK_GetStation(index);
    return st ? static_cast<int>(st->signalTos) : -1;
}

int SK_FindActive(const StationContext* st) { return findState(st, SK_SLOT_ACTIVE, SK_SLOT_ACTIVE); }
int SK_FindStandby(const StationContext* st) { return findState(st, SK_SLOT_STANDBY, SK_SLOT_STANDBY); }
// A temporary slot counts whether or not it has already been granted.
int SK_FindTemporary(const StationContext* st) { return findState(st, SK_SLOT_TEMP, SK_SLOT_TEMP_GRANTED); }
int SK_IsSrstSlot(int slot) { return slot == SK_SRST_SLOT ? 1 : 0; }
void SK_SetKeepAlivePeriod(StationContext* st, uint32_t s) { st->keepAliveInterval = s; }
void SK_SetStandbyKeepAlivePeriod(StationContext* st, uint32_t s) { st->secondKeepAliveInterval = s; }

namespace {
char gEntryName[378];
char gPhrase9[GUI_PHRASE_MAX];   // the cached text of phrase 9, empty until looked up
std::mutex gPhraseLock;          // guards gPhrase9
// The process copy of the global-mode settings.
std::mutex gGlobalModeLock;      // guards gGlobalMode
GlobalModeSettings gGlobalMode;
}  // namespace

// Keep-alive intervals that are already set survive; only zero becomes 10. The other values are
// overwritten on each call.
void SK_StationDefaults(StationContext* st) {
    if (!st->keepAliveInterval)
        st->keepAliveInterval = 10;
    if (!st->secondKeepAliveInterval)
        st->secondKeepAliveInterval = 10;
    {
        // The texts are changed together under the settings lock, which is released before the
        // calls that follow.
        std::lock_guard<std::mutex> g(st->settingsLock);
        snprintf(st->timeText, sizeof st->timeText, "00:00");
        snprintf(st->dateText, sizeof st->dateText, "00/00/00");
        for (auto& name : st->serverNameText)
            snprintf(name, sizeof name, "None");
    }
    SIG3GUI_setTimeTemplate("h:ia");
    SIG3GUI_setDateTemplate("m/d/y");
    st->blfCurrentList = 4;
    st->blfListDone = 4;
    st->resetRequested = 0;
    st->restartRequested = 0;
    st->registerRejected = 0;
    st->keepAliveTicks = 0;
    st->callPreservation = 0;
    {
        std::lock_guard<std::mutex> g(gPhraseLock);
        // Emptying the cache makes SK_CheckPickupNotify look the phrase up again.
        gPhrase9[0] = '\0';
    }
    SK_CallModelDefaults(st);
    gSkHooks.connectionDefaults(st);
}

void SK_ClearMessageWaiting() {
    setMessageWaiting(0);
    LED_Set_Status_Color(SK_LED_MESSAGE_WAITING, SK_LED_PATTERN_OFF, SK_LED_COLOUR_IDLE, 0);
}

// Reads into a private copy first and takes the lock only to publish it. A failed read returns 0
// and leaves the previous settings in place.
int SK_LoadGlobalMode() {
    auto gm = std::make_unique<GlobalModeSettings>();
    if (!getGlobalModeSettings(gm.get()))
        return 0;
    std::lock_guard<std::mutex> g(gGlobalModeLock);
    gGlobalMode = *gm;
    return 1;
}

// Hands out a copy, so the caller can use it without holding the lock.
void SK_GlobalMode(GlobalModeSettings* out) {
    std::lock_guard<std::mutex> g(gGlobalModeLock);
    *out = gGlobalMode;
}

namespace {

// A field may fill its full size without a terminator, so the length is bounded. The view points
// into the entry and must not outlive it.
std::string_view field(const uint8_t* entry, size_t offset, size_t size) {
    const char* p = reinterpret_cast<const char*>(entry + offset);
    return std::string_view(p, strnlen(p, size));
}
}  // namespace

// Joins the fields at 32 and 96, else uses the one that is filled, then the field at 160, then the
// one at 256. "Ann" and "Lee" give "Ann Lee". The entry must be at least 378 bytes long. The
// result is a shared buffer that the next call overwrites.
const char* SK_FormatEntryName(const uint8_t* entry) {
    gEntryName[0] = '\0';
    if (!entry)
        return gEntryName;
    std::string_view first = field(entry, 32, 64), last = field(entry, 96, 64);
    std::string name;
    if (!first.empty())
        name = last.empty() ? std::string(first) : std::string(first) + " " + std::string(last);
    else if (!last.empty())
        name = last;
    else if (!field(entry, 160, 96).empty())
        name = field(entry, 160, 96);
    else
        name = field(entry, 256, 122);
    // Cuts the name to 126 characters, even though the buffer is larger.
    snprintf(gEntryName, sizeof gEntryName, "%.126s", name.c_str());
    return gEntryName;
}

// Returns 1 and notifies the GUI when the text, once resolved, equals phrase 9 exactly.
int SK_CheckPickupNotify(const char* text) {
    if (!text)
        return 0;
    {
        std::lock_guard<std::mutex> g(gPhraseLock);
        // Looked up once and then kept. If the lookup leaves the buffer empty, the next call tries
        // again.
        if (!gPhrase9[0])
            GUI_lookupPhraseByIndex(9, gPhrase9);
        if (!gPhrase9[0])
            return 0;
    }
    char t[GUI_PHRASE_MAX] = {};
    // resolveMultiLangName gets a local copy to work on, so the caller's text is left alone. Text
    // beyond 95 characters is not compared.
    snprintf(t, sizeof t, "%.95s", text);
    resolveMultiLangName(1, t, 95);
    if (strcmp(t, gPhrase9) != 0)
        return 0;
    SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_CALL_ACTIVITY, nullptr);
    return 1;
}
