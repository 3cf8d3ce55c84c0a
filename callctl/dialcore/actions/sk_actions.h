// The user's actions on calls: the keys and soft keys (the GUI event handler), going off and on
// hook, dialling (typed, stored, called back or asked for by another module), speed dials and
// the feature keys, the call requests of other modules (kind 4) and the audio path of a key.
// Each action that opens a call passes the admission gate first: while the WLAN admission's
// answer is outstanding it waits as the pending action, which the answer runs.
//
// Threads: everything here runs on the dispatcher thread (CallProcessMSG). The dial mode and
// the dialled digits are the call model's (under the call-table lock); SkActionState is the
// dispatcher thread's alone.
#pragma once

#include "dialcore.h"

#include <cstdint>

enum SkDialMode : uint32_t {
    SK_DIAL_NONE = 0, SK_DIAL_PREDIAL = 1, SK_DIAL_ADMISSION = 2, SK_DIAL_WAITING = 3,
    SK_DIAL_OUT = 4,
};

// Action codes of the admission gate (the pending action's codes).
enum SkGateCode : uint32_t {
    SK_GATE_DIAL = 1, SK_GATE_OFFHOOK = 2, SK_GATE_NEWCALL = 3, SK_GATE_NEWCALL_LINE = 4,
    SK_GATE_SPEEDDIAL = 5, SK_GATE_VOICEMAIL = 6, SK_GATE_REDIAL = 7, SK_GATE_SOFTKEY21 = 8,
    SK_GATE_PARK = 9, SK_GATE_BLF = 10, SK_GATE_INTERCOM = 11,
};

// Audio paths of the media server.
enum SkAudioPath : int {
    SK_PATH_HANDSET = 0, SK_PATH_HEADSET = 1, SK_PATH_SPEAKER = 2, SK_PATH_DOCK_SPEAKER = 6,
    SK_PATH_BLUETOOTH = 7,
};

constexpr uint32_t SK_DIGITS_MAX = 32;          // digits the user may type
constexpr uint32_t SK_TICK_MS = 10;
constexpr uint32_t SK_GUI_DIAL_OUT_DIGIT = 0x66;

// The module that asked for the call being dialled out.
struct SkDialOutRequester {
    uint16_t moduleId, applicationId;
    uint32_t flags;
};

struct SkActionState {
    char waitingNumber[SK_DIAL_MAX];   // dialled when the off-hook call arrives
    SkDialOutRequester requester;
    uint32_t confXfer;                 // 0 none, 3 transfer started, 4 conference started
};
SkActionState& SK_Actions();

// What the actions do outside themselves that tests watch: waits and the watchdog.
struct SkActionOps {
    void (*sleepMs)(uint32_t ms);
    int (*watchdogStop)();
};
extern SkActionOps gSkActionOps;

// Puts the actions and the GUI event handler into the frame's hooks (kinds 1, 2, 4, 6, 9, the
// end of the predial, the waiting number, the admission's dial).
void SK_InstallActions();

// ---- the admission gate and the actions (sk_actions.cpp) ----
// 1: go on now; 0: the action waits as the pending action.
int SK_AdmissionGate(StationContext* st, uint32_t code, const char* text, uint32_t argument,
                     uint32_t extra);
// The gate, and the action at once when it lets it go on.
void SK_GatedAction(StationContext* st, uint32_t code, const char* text, uint32_t argument,
                    uint32_t extra);
void SK_DialWithAdmission(StationContext* st, const char* text, uint32_t argument);
void SK_DialNumber(StationContext* st, const char* text, uint32_t offHookFlag);
void SccpDialingOut(StationContext* st, const char* number);
void SK_OffHookKey(StationContext* st, bool handsetLifted);
void SK_Answer(StationContext* st, int slot);
void SK_OnHookKey(StationContext* st);
void SK_HoldKey(StationContext* st);
// A digit into a call: the given slot, else the focused call (-1: the focused call).
void SK_KeypadDigit(StationContext* st, int slot, uint32_t ch);
// The keypad button of a character: 0..9, 14 "*", 15 "#", 16 "+"; -1 for others.
int SK_KeypadButton(uint32_t ch);
// A speed-dial index (0..9) when number is null, else the number, after the focused call is
// freed (held, ended, or its line pressed).
void SK_SpeedDialOrNumber(StationContext* st, uint32_t index, const char* number);
void SK_EndPredial(StationContext* st);
// Kind 4: 1 dial out, 2 DTMF into the connected call, 3 the call's state.
void SCCP_CALL_EVENT(StationContext* st, uint32_t eventId, const uint32_t* args, uint32_t nargs);
void SK_SpeakerSidePath();
void SK_PrivateSidePath();
bool SK_PrivatePathNow();                 // 0, 1 or 7
bool SK_SpeakerPathNow();                 // 2 or 6
// The soft-key template's event code for a GUI event id (0 none) or a label (-1 none).
uint32_t SK_SoftKeyOfGuiEvent(uint32_t eventId);
int SK_SoftKeyOfLabel(const char* label);
void SK_RestoreBasicView();

// Key senders (noted as the user's last key; EndCall arms the EndCall timer).
// Slot 0..23 a call, 24 the current line without a call reference.
int SK_SoftKey(StationContext* st, int slot, uint32_t event);
int SK_ForegroundSoftKey(StationContext* st, uint32_t event);
int SK_BackgroundSoftKey(StationContext* st, uint32_t event);
int SK_Stimulus(StationContext* st, uint32_t stimulus, uint32_t instance, int slot);
int SK_SendOnHook(StationContext* st, int slot);

// ---- the GUI event handler (sk_guievent.cpp) ----
// The spool folder of files a GUI event may send as the device-to-user response.
#define SK_USERDATA_SPOOL "/var/tmp/dialcore-spool"
constexpr uint32_t SK_USERDATA_FILE_MAX = 2000;
void SccpOnGuiEvent(StationContext* st, uint32_t subCode, const char* text);
// The same with the event's argument words (element 1 the first; device-to-user data reads them).
void SccpOnGuiEventWords(StationContext* st, uint32_t subCode, const char* text,
                         const uint32_t* words, uint32_t nwords);
// The file of event 0x6D: the bytes (at most 2,000) of a plain name in the spool folder that is
// a regular file owned by root, opened without following a link; -1 for anything else. The
// file is deleted once read.
int SK_ReadSpoolFile(const char* name, char* out, size_t outSize);
