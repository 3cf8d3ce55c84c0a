// The call and line model of dialcore: the 24 call slots, the 9 buttons of the button template,
// and the station state that the SCCP handlers, the user actions and the call screens share.
//
// Lock: every field of SkCallModel is guarded by the one call-table lock (SK_CallTableLock, a
// recursive mutex: a handler that holds it may call a helper that takes it again). Every function
// below takes it for its own work; a caller that acts on what a lookup found holds an SkCallLock
// around the lookup and the change. Lock order: the call-table lock, then the admission lock; the
// refresh mutex is never held with it.
#pragma once

#include "sccp.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

enum {
    SK_CALL_SLOTS = 24,
    SK_BUTTONS = 9,
    SK_LINE_BUTTONS = 6,      // only these take part in line selection
    SK_DIAL_MAX = 64,
    SK_PROMPT_MAX = 96,
    SK_MEDIA_CHANNELS = 6,
    SK_CODEC_NAME_MAX = 16,
    SK_CFWD_MAX = 33,
    SK_LINE_STATUS_WORDS = 20,
};

// Call states of the call-state message.
enum SkCallState : uint32_t {
    SK_CS_OFFHOOK = 1, SK_CS_ONHOOK = 2, SK_CS_RINGOUT = 3, SK_CS_RINGIN = 4,
    SK_CS_CONNECTED = 5, SK_CS_BUSY = 6, SK_CS_CONGESTION = 7, SK_CS_HOLD = 8,
    SK_CS_CALLWAITING = 9, SK_CS_CALLTRANSFER = 10, SK_CS_CALLPARK = 11, SK_CS_PROCEED = 12,
    SK_CS_REMOTE_MULTILINE = 13, SK_CS_INVALID_NUMBER = 14, SK_CS_HOLD_REVERT = 15,
    SK_CS_WHISPER = 16, SK_CS_17 = 17,
};

// Button types of the button template.
enum SkButtonType : uint32_t {
    SK_BTN_SPEEDDIAL = 2, SK_BTN_LINE = 9, SK_BTN_PRIVACY = 19, SK_BTN_SERVICE_URL = 20,
    SK_BTN_BLF_SPEEDDIAL = 21, SK_BTN_PARK = 22, SK_BTN_INTERCOM = 23, SK_BTN_MOBILITY = 129,
    SK_BTN_DND = 130,
};

// Bits of CallSlot::userFlags.
enum SkUserFlag : uint32_t {
    SK_UF_ANSWERED = 0x1, SK_UF_AUTO_ANSWERED = 0x2, SK_UF_DIAL_FOR_MODULE = 0x4,
    SK_UF_RANG_IN_CALL = 0x8, SK_UF_SPEAKER_ON = 0x10, SK_UF_RX_ADMIT_ASKED = 0x20,
    SK_UF_TX_ADMIT_ASKED = 0x40, SK_UF_RX_ADMIT_AGAIN = 0x80, SK_UF_TX_ADMIT_AGAIN = 0x100,
    SK_UF_RING_WAITS_ADMIT = 0x400, SK_UF_UNICAST = 0x1000, SK_UF_MULTICAST = 0x2000,
    SK_UF_STATS_TAKEN = 0x4000, SK_UF_MEDIA_OF_UNKNOWN = 0x8000,
    SK_UF_ADMISSION_MASK = 0x3FE0,
};

// Caller-id list membership of a call (CallSlot::cidMembership).
enum SkCidMembership : uint32_t {
    SK_CID_NONE = 0, SK_CID_MISSED = 1, SK_CID_PLACED = 2, SK_CID_RECEIVED = 3,
    SK_CID_MOVED_TO_RECEIVED = 4,
};

// One call. Texts always end in a NUL inside their field. A slot whose callRef is 0 is free.
struct CallSlot {
    uint32_t callRef;
    uint32_t line;                    // line instance of the call
    char callingName[41];
    char callingNumber[25];
    char calledName[41];
    char calledNumber[25];
    uint32_t callType;                // 1 inbound, 2 outbound, 3 forwarded
    char origCalledName[41];
    char origCalledNumber[25];
    char lastRedirectName[41];
    char lastRedirectNumber[25];
    uint32_t callInstance;            // 0 below protocol version 5
    uint8_t dateTime[4];              // month, day, hour, minute of the call information
    uint32_t cidMembership;           // SkCidMembership
    uint32_t startSec, startUsec;
    uint32_t startTimeSet;
    int32_t softKeySet;               // index into the soft-key set table, -1 none
    uint16_t softKeyMask;
    uint32_t softKeyEvents;           // bit n: event n (1..31) offered
    uint32_t state;                   // SkCallState
    uint32_t hidden;                  // 1: not shown (remote-in-use, other devices)
    uint32_t precedenceLevel;         // 4 below protocol version 5
    uint32_t precedenceDomain;
    char prompt[SK_PROMPT_MAX];
    uint32_t selectionMark;
    uint32_t focus;
    uint32_t noList;                  // kept out of the caller-id lists
    uint32_t mediaEncryption;
    uint32_t securityStatus;
    uint32_t txExtra[2];
    uint32_t rxExtra[2];
    uint32_t notifyFlags;             // bit 3: tell the owning module of state changes
    uint16_t moduleId;
    uint16_t applicationId;
    uint32_t userFlags;               // SkUserFlag
    uint32_t mediaActive;
    uint32_t txBandwidth, rxBandwidth;     // bits per second asked
    uint32_t txPacketSize, rxPacketSize;   // bytes
    uint32_t conferenceId;
    uint32_t passThruId;
    uint32_t rxPayloadCapability, txPayloadCapability;
    uint32_t rxPacketMs, txPacketMs;
    uint16_t localRtpPort;
    uint32_t ringMode;
    uint32_t ringDuration;
};

// The area of a button; which view is used depends on the button's type. The views overlap as
// the template fills them: an intercom's feature status lies in bytes 16..19 of its line name.
union ButtonArea {
    struct {
        char number[24];
        char name[40];
        char label[40];
        uint32_t displayOptions;      // 9 below protocol version 5
        int32_t callList[SK_CALL_SLOTS];   // slot indexes in display order, -1 none
        int32_t currentCall;          // -1 none
        uint32_t messageWaiting;
    } line;                           // 9 line, 23 intercom
    struct {
        char label[40];
    } speedDial;                      // 2
    struct {
        char text[40];
        uint32_t status;
    } feature;                        // 19, 21, 22, 23, 130
    struct {
        char url[256];
        char displayName[40];
    } serviceUrl;                     // 20
};
static_assert(offsetof(ButtonArea, feature.status) == offsetof(ButtonArea, line.name) + 16,
              "an intercom's feature status overlaps its name");

struct ButtonEntry {
    uint32_t instance;                // 0: empty entry
    uint32_t type;                    // SkButtonType
    uint32_t selected;                // 1 for the selected line
    ButtonArea area;
};

// An end-of-call timer: armed by the key senders, looked at by the receive thread each round.
struct SkCallTimer {
    uint32_t armed;
    uint32_t expiry;                  // seconds of sk_nowSec
    uint32_t line, callRef;
};

// One receive channel of the media channel tables. ackWaits: its acknowledge waits for the
// admission (a call's slot keeps only its last stream, so a second open must not lose the first).
struct SkRxChannel {
    uint32_t rtpPort, conferenceId, passThruId;
    uint32_t ackWaits;
};

struct SkCallModel {
    CallSlot slot[SK_CALL_SLOTS];
    ButtonEntry button[SK_BUTTONS];
    int32_t displayOrder[SK_CALL_SLOTS];   // slot indexes, -1 none (rebuilt by the call card)
    uint32_t cursorMark;              // the user scrolled the calls
    uint32_t dialMode;                // 0 none, 1 on-hook predial, 2 and 3 dialling, 4 dial-out
    char dialled[SK_DIAL_MAX];
    // What the station prompts and shows.
    char stationPrompt[SK_PROMPT_MAX];
    char promptLine[SK_PROMPT_MAX];
    uint32_t notifyTimeout;
    uint32_t messageWaiting;
    // The status line: missed calls and the call-forward number.
    uint32_t missedCalls;
    char cfwdNumber[SK_CFWD_MAX];
    uint32_t forwardActive[4];        // forward, all, busy, no answer
    // Small-office call-server mode, switched on by the first two prompts since start.
    uint32_t smallOffice;
    uint32_t smallOfficePromptsSearched;
    uint32_t lineStatusWords[SK_LINE_STATUS_WORDS];
    uint32_t pendingCancel;
    // The soft keys the server selected for no call.
    int32_t idleSoftKeySet;           // -1 none
    uint16_t idleSoftKeyMask;
    uint32_t idleSoftKeyEvents;
    // The last user-to-device data, kept for the device-to-user response.
    SccpUserDataIds userData;
    uint32_t userDataSet;
    // The media channel tables.
    SkRxChannel rx[SK_MEDIA_CHANNELS];
    uint32_t rxCount;
    uint32_t tx[SK_MEDIA_CHANNELS];   // pass-through ids
    uint32_t txCount;
    uint32_t rxOpened, txOpened;
    char rxCodec[SK_CODEC_NAME_MAX], txCodec[SK_CODEC_NAME_MAX];
    SccpMediaRecord lastMediaStart;
    uint32_t mediaTransmitting;
    uint32_t audioPathChanged;
    // The end-of-call timers: EndCall (2 s after a hang-up the server did not confirm) and
    // FlashOnce (1 s after a flash-only ring).
    SkCallTimer endCall, flashOnce;
    // The user's last key and its call reference, and the copy the open of a receive channel
    // clears (the small-office quiet period looks at it).
    uint32_t lastKey, lastKeyRef, lastKeyCopy;
    uint32_t quietSince;              // sk_nowSec when the quiet period began, 0 none
    uint32_t lastLocalEndRef;         // the call the phone ended by itself last
    // The number to dial once the current call is over, and whether it waits for the timer.
    char callbackText[SK_DIAL_MAX];
    uint32_t callbackArmed;
};

// ---- the call-table lock --------------------------------------------------------------------

std::recursive_mutex& SK_CallTableLock();
using SkCallLock = std::lock_guard<std::recursive_mutex>;

// ---- start ----------------------------------------------------------------------------------

// Empty slots and buttons, display order and line lists -1, per-line words 20.
void SK_InitCallModel(SkCallModel& m);

// ---- lookups (-1 when nothing fits; scans in slot or button order, the first hit wins) ------

int SK_FindCallByRef(const SkCallModel& m, uint32_t callRef);     // reference 0 finds nothing
int SK_FindCallByMedia(const SkCallModel& m, uint32_t conferenceId, uint32_t passThruId);
int SK_FindFreeSlot(const SkCallModel& m);
int SK_FirstCallInUse(const SkCallModel& m);
int SK_FocusedCall(const SkCallModel& m);
int SK_FirstRemoteInUse(const SkCallModel& m);                      // state 13
int SK_ConnectedCall(const SkCallModel& m);                        // state 5 or 16
int SK_FirstActiveCall(const SkCallModel& m);   // in use, in none of 1, 2, 4, 8, 13, 15, 17
CallSlot* SK_FocusedSlot(SkCallModel& m);
// The selected line's current call when that line is usable and its call in use, else the
// focused call; and its state (0 none).
int SK_CurrentCall(const SkCallModel& m);
uint32_t SK_CurrentCallState(const SkCallModel& m);
// A call is in use (the keep-alive tick's "call in progress").
bool SK_CallInProgress(const SkCallModel& m);

// Buttons (indexes 0..8).
// A line or intercom among the six with a line label or name.
bool SK_IsCallLine(const SkCallModel& m, int index);
bool SK_LineInstanceValid(const SkCallModel& m, uint32_t instance);
bool SK_ButtonHasContent(const SkCallModel& m, int index);
int SK_SelectedLine(const SkCallModel& m);
int SK_LineByInstance(const SkCallModel& m, uint32_t instance);   // 9 or 23, usable
int SK_MwiLineButton(const SkCallModel& m, uint32_t instance);    // 9, any of the nine
// Any of the nine; instance 0 takes the first button of the type.
int SK_FindButtonOf(const SkCallModel& m, uint32_t instance, uint32_t type);
// Button index of a call's line, -1 when it is not one of the usable lines.
int SK_LineOfCall(const SkCallModel& m, int slot);

uint32_t SK_VisibleCalls(const SkCallModel& m);
uint32_t SK_CallsBesidesHiddenRemote(const SkCallModel& m);

// ---- changes --------------------------------------------------------------------------------

// Zeroes a slot and posts GUIQ_CALL_CLEARED with "slot | line index << 8" (nothing is posted for
// a line not found); a slot outside the table changes nothing.
void SK_ClearSlot(SkCallModel& m, int slot);
void SK_ClearAllSlots(SkCallModel& m);   // in reverse order
void SK_DropFocus(SkCallModel& m);
// Selects line instance n (1..6): 1 selected, 0 not found.
int SK_SelectLineInstance(SkCallModel& m, uint32_t instance);
// Selects a button index: its flag, the bridge's current line and its current call.
void SK_SelectLineIndex(SkCallModel& m, int index);
// The nearest usable line below (dir -1) or above (+1) the selected one: its index, -1 none.
int SK_MoveLine(SkCallModel& m, int dir);
// Moves the focus to the previous (-1) or next (+1) visible call of the selected line: the slot
// it moved to, -1 when it did not move.
int SK_ScrollCall(SkCallModel& m, int dir);
// Position of the selected line's current call among the visible calls of the display order.
int SK_CurrentCallPosition(const SkCallModel& m);
// The call to focus when the call with this reference goes away.
int SK_NextCallToFocus(const SkCallModel& m, uint32_t callRef);
void SK_ResetDisplayOrder(SkCallModel& m);
// Names copied into out (size bytes); 1 when there is one.
int SK_PrimaryLineName(const SkCallModel& m, char* out, size_t size);
int SK_LineName(const SkCallModel& m, int index, char* out, size_t size);
// The off-hook call (state 1; in the small-office mode any call in use), and whether it is the
// focused one.
int SK_OffHookCall(const SkCallModel& m, bool* focused);
void SK_EnsureSelectedLine(SkCallModel& m);
// Puts a button of the template at an index: the entry cleared, its instance and type kept (a
// line's call list empty). SK_ClearButtonsFrom empties the entries from an index on.
void SK_SetButton(SkCallModel& m, int index, uint32_t instance, uint32_t type);
void SK_ClearButtonsFrom(SkCallModel& m, int index);
// Line buttons among the six: current call and list emptied; message waiting cleared.
void SK_ResetLineCallLists(SkCallModel& m);
void SK_ClearLineMessageWaiting(SkCallModel& m);
void SK_SetLineCurrentCall(SkCallModel& m, int button, int slot);
void SK_ClearLineCurrentCall(SkCallModel& m, int button);

// GUIQ_CALL_ACTIVITY with no text.
void SK_PostMediaActivity();
// Replaces every "&", "<" and ">" in place by the bytes 31, 30 and 29.
void SK_EscapeForCard(char* text);
// Copies a text into a fixed field, cut so that it ends in a NUL.
void SK_CopyText(char* field, size_t size, const char* text);
