// dialcore's frame: the station context, its internal queues and timers, the
// internal event dispatcher, the call-server list and settings, and the glue
// through which it publishes its state. The call model, the connections and
// the GUI handlers fill the hooks of dialcore_hooks.h.
#pragma once

#include "sccp.h"
#include "sk_calls.h"
#include "sk_time.h"
#include "sk_conn.h"

#include "mosk_cid.h"
#include "mosk_event.h"
#include "mosk_fifo.h"
#include "mosk_timer.h"

#include "cfg_record.h"

#include <atomic>
#include <mutex>
#include <cstdint>

#define SK_CPQUEUE "/var/tmp/skcpque"
#define SK_RECONNQUEUE "/var/tmp/skreconn"

enum {
    SK_SLOTS = kSkSlots,    // call-server slots; slot 4 is the SRST
    SK_SRST_SLOT = kSkSrstSlot,
    SK_NAME_MAX = kSkNameMax,
    SK_POST_WORDS = 21,     // count of the station's own posts {kind word, station index, ...}
    SK_REFRESH_WORDS = 4,   // count of a GUI refresh post
    SK_MAX_ARGS = 20,
    SK_DEFAULT_PORT = 2000,
    SK_BLF_BATCH = 5,
};


// Marks dialcore's own posts in the kind word (bit 15, above every kind): only they carry the
// station's index in data word 1. Events from other modules (call requests, GUI events) carry
// their arguments there and reach their handlers unchanged.
constexpr uint32_t SK_OWN_POST = 0x8000u;

// Internal event kinds (low 15 bits of the kind word).
enum SkKind : uint32_t {
    SK_EV_OFFHOOK = 1, SK_EV_ONHOOK = 2, SK_EV_CALL = 4, SK_EV_UNREGISTER = 5, SK_EV_KEYPAD = 6,
    SK_EV_KEEPALIVE = 7, SK_EV_REGRETRY = 8, SK_EV_GUI = 9, SK_EV_FALLBACK = 10,
    SK_EV_TOKENREQ = 12, SK_EV_STANDBY_KEEPALIVE = 13, SK_EV_WRITE_SETTINGS = 14,
    SK_EV_REGDATA = 15, SK_EV_RING = 16, SK_EV_DTMF = 17, SK_EV_REFRESH = 19, SK_EV_AUD = 20,
    SK_EV_TSPEC = 21, SK_EV_BANDWIDTH = 22, SK_EV_BLF_FRESH = 23, SK_EV_BLF_NEXT = 24,
    SK_EV_KINDS = 25,
};

// Last-error codes (phrase ids of the catalogue) the alarm before each register reports.
enum SkLastError : uint32_t {
    SK_LE_INITIALIZED = 481, SK_LE_TCP_TIMEOUT = 482, SK_LE_TCP_BAD_ACK = 531,
    SK_LE_CM_ABORTED = 533, SK_LE_RESET_RESET = 540, SK_LE_RESET_RESTART = 541,
    SK_LE_REG_REJ = 542,
};

// Reasons of a GUI refresh (kind 19).
enum SkRefreshReason : uint32_t {
    SK_REFRESH_INBOUND_INFO = 4,   // call information of an inbound call
    SK_REFRESH_OUTBOUND_INFO = 5,
    SK_REFRESH_REDRAW = 10,        // a redraw request, folded with others
    SK_REFRESH_STATUS_LINE = 13,   // missed calls, call forward
    SK_REFRESH_SERVER_DOWN = 14,   // the call-server-down screen
    SK_REFRESH_REGISTERED = 18,
    SK_REFRESH_SOFTKEYS = 17,
    SK_REFRESH_REDRAW_NOW = 19,
    SK_REFRESH_CID_TO_FLASH = 20,  // the caller-id lists written to flash
};

// Prompt codes of SK_ShowPrompt.
enum SkPrompt : int {
    SK_PROMPT_CONFIG_IP = 0, SK_PROMPT_CM_LIST = 1, SK_PROMPT_OPENING = 2, SK_PROMPT_REGISTERING = 3,
    SK_PROMPT_REG_REJECTED = 10, SK_PROMPT_SECURITY_ERROR = 13,
};

// Phrases of the status prompt after a loss.
enum SkPhrase : uint32_t { SK_PHRASE_NOT_IN_SERVICE = 259, SK_PHRASE_REG_REJECTED = 463 };

// The LEDs dialcore drives: owner, pattern and colour of LED_Set_Status_Color.
enum SkLed : uint32_t {
    SK_LED_MESSAGE_WAITING = 1, SK_LED_STATUS = 3,
    SK_LED_PATTERN_OFF = 0, SK_LED_PATTERN_MWI = 3, SK_LED_PATTERN_REGISTERED = 4,
    SK_LED_COLOUR_MWI = 0, SK_LED_COLOUR_REGISTERED = 1, SK_LED_COLOUR_IDLE = 2,
};

// The slot record the connections work on, and its states.
using ServerSlot = SkServerSlot;
enum : uint32_t {
    SK_SLOT_NONE = kSkSlotNone, SK_SLOT_LOST = kSkSlotLost, SK_SLOT_CANDIDATE = kSkSlotCandidate,
    SK_SLOT_ACTIVE = kSkSlotActive, SK_SLOT_STANDBY = kSkSlotStandby, SK_SLOT_TEMP = kSkSlotTemp,
    SK_SLOT_TEMP_GRANTED = kSkSlotTempGranted,
};

struct StationContext {
    char deviceName[24];
    ServerSlot slots[SK_SLOTS];
    SccpLink link;                      // the primary, standby and temporary sockets
    // Set by the dispatcher; the receive thread closes the channel's socket.
    std::atomic<uint32_t> closeRequest[kSccpChannelCount];
    // Words one thread writes and others read: each is atomic.
    std::atomic<uint32_t> keepAliveInterval;
    std::atomic<uint32_t> secondKeepAliveInterval;
    std::atomic<uint32_t> registerAttempts;
    std::atomic<uint32_t> registerRejected, resetRequested, restartRequested;
    std::atomic<uint32_t> srstFlag;
    std::atomic<uint32_t> securityMode, srstIsSecure;
    std::atomic<uint32_t> blfCurrentList, blfListDone;
    std::atomic<uint32_t> keepAliveTicks;
    // Non-zero postpones a pending reset or restart (SK_SetResetHold).
    std::atomic<uint32_t> resetHoldA, resetHoldB;
    std::atomic<uint32_t> initialScreen;      // kept by the receive thread
    std::atomic<uint32_t> callPreservation;   // the receive thread's; the GUI handler sets 2
    std::atomic<int32_t> connMonDuration;
    std::atomic<uint32_t> signalTos;
    std::atomic<uint32_t> wideBand;
    // The settings in use that are more than a word: the slot names, the SRST reference and the
    // options below. Written by the settings reader (receive thread) and the settings-change
    // check; read under the lock by any other thread.
    std::mutex settingsLock;
    uint32_t srstOption;
    char srstName[SK_NAME_MAX];
    uint32_t srstAddress, srstPort;     // host order
    uint32_t callOptionA, callOptionB;
    uint32_t presenceList;
    uint8_t pttLine;
    // Shown until the server's come (the receive thread writes them under settingsLock): the
    // time and date, and the names of the primary and standby servers.
    char timeText[8];
    char dateText[12];
    char serverNameText[2][SK_NAME_MAX];
    std::atomic<uint8_t> dispatcherRunning;
    // Set by SK_StopThreads: the dispatcher, the receive thread and the reconnect loop return at
    // their next look (tests; the daemon runs them for ever).
    std::atomic<uint32_t> threadsStop{0};
    SccpStationId id;
    // The call slots, buttons and what the handlers share: under the call-table lock.
    SkCallModel calls;
    // Timers.
    TM_Timer rTimer, fallbackTimer, boxReset, unRegister, protTcpRecv, callbackDialTmr,
        tspecReqTimer, blfSendingTimer, reconnectTcpTimer, primaryTcpConnectTimer, keepAliveTimer,
        secondKeepAliveTimer, ntfyTextTmr, onHookNumTextTmr, promptStatusTmr, sortCallList,
        mwiTimer;
};

// ---- process-wide state ----
struct SkProcess {
    uint8_t mac[6];                     // read again by the receive thread on each connection
    // As held in memory (network order bytes); read again on each new connection (receive
    // thread), read by every sender of the register, token request and alarms.
    std::atomic<uint32_t> ipAddr{0};
    FifoHandle cpQueue;
    FifoHandle reconnQueue;
    std::atomic<int32_t> wlanState{0};
    std::atomic<uint32_t> wlanLossSecond{0};
    std::atomic<uint32_t> wiredHeadset{0}, secondHeadset{0};
    std::atomic<uint32_t> headsetMode{2};
    std::atomic<uint32_t> clockNotSet{0};
    std::atomic<uint32_t> stopping{0};
    std::atomic<uint32_t> settingsChanged{0};
    std::atomic<uint32_t> settingsPassCount{0};
    std::atomic<uint32_t> initRequestSent{0};
    std::atomic<uint32_t> globalModeLed{0};
    std::atomic<uint32_t> wlanUpLed{1};
    uint8_t offHookMode;
    char* callCard;       // 16384
    char* softKeyCard;    // 3072
    char* cardText;       // 1024
    char* softKeyLabels[48];
    uint32_t softKeyEvents[48];
    // The reassembly state the receive thread last saw ({read, needed, phase} per channel, then
    // the current message id), for the watchdog's trace on the timer thread.
    std::atomic<uint32_t> rxTrace[3][3];
    std::atomic<uint32_t> rxTraceMsgId{0};
};
extern SkProcess gSk;

// ---- station (dialcore_station.cpp) ----
StationContext* SK_InitStation();
StationContext* SK_GetStation(uint32_t index);
void SK_SetStation(uint32_t index, StationContext* station);   // tests
// Asks the station's threads to return and wakes those that wait on a queue; the caller joins.
void SK_StopThreads(StationContext* st);
void SK_ReadMacAndIp();
void SK_CreateTimers(StationContext* st);
void SK_RequestRestart();
void SK_RequestReset();
void SK_ResetHere(StationContext* st);
// Stops tones and ringing, media idle, the call state and message waiting cleared, every call
// slot and the media bookkeeping cleared, the call state published, the media server initialised
// again.
void SK_ResetCallState(StationContext* st);
void SK_ClearMessageWaiting();
// Keeps the reassembly state for SK_LogRecvState (the receive thread, each round).
void SK_NoteRecvState(const SccpRx& rx);
// "sccp(BS:%d|%d|%d NS:%d|%d|%d ST:%d|%d|%d buf:%x)": bytes read, needed and phase of the three
// channels, and the current message id.
void SK_LogRecvState();
// The process copy of the global-mode settings: loaded at each cycle and on class 64 sub-id 25,
// read by any thread (under its lock). 1 loaded; 0 not readable (the copy stays as it was).
int SK_LoadGlobalMode();
void SK_GlobalMode(GlobalModeSettings* out);
void SK_CheckWlanLossReset();
void SK_OnSystemEvent_apply(const EventRecord* record);
int SK_OnSystemEvent(const EventRecord* record);
void SK_OnWlanEvent(int state, int reason, const void* info);
void admission_callback(const void* result);
void SK_SigtermCleanup();
int applySyslogSettings();
void SK_OnBlfSendingTimer(void* station);
void SK_SendBlfSubscriptions(StationContext* st, uint32_t list, uint32_t fresh);

// ---- the station's side of the call model (dialcore_calls.cpp) ----
// The button of that instance and type (instance 0: the first of the type), -1 none.
int SK_FindButton(StationContext* st, uint32_t instance, uint32_t type);
// The state of the call in focus, -1 when no call has focus; and setting it.
int SK_FocusCallState(StationContext* st);
void SK_SetFocusCallState(StationContext* st, uint32_t state);
// Every call slot cleared, the line call lists emptied, their message waiting cleared.
void SK_ClearCalls(StationContext* st);
// Publishes the state of the calls (off hook, a call being set up or talking first, else the
// last of the others) to the status record and the media server; with no call, GUIQ_ALL_IDLE
// and the pending reset check.
void SK_UpdateCurrentCallState(StationContext* st);
// Acts on a pending reset or restart once no call is up (the calls in state 13 do not count)
// and neither hold word is set.
void checkreset(uint32_t stationIndex);
// Hold word B (which != 0) or A; the reset check runs when both are 0.
void SK_SetResetHold(uint32_t which, uint32_t value);
// The unregister request: while registered, 0x27 on the primary, both BLF cursors past the last
// list and every caller-id list's subscriptions marked stale. 1 sent.
int SK_UnregisterRequest(StationContext* st);
// The status line: the call-forward number (empty clears it; setCFwdAll) and the missed calls.
void SK_SetCallForward(StationContext* st, const char* number);
void SK_CountMissedCall(StationContext* st);
// The small-office call-server mode (GUI_setUseHVX).
void SK_SetSmallOffice(StationContext* st, uint32_t on);
// The call model's part of the defaults at each connection cycle.
void SK_CallModelDefaults(StationContext* st);
// The call model's part of SK_ResetCallState: every slot, the line lists, the display order and
// the media bookkeeping.
void SK_ResetCallModel(StationContext* st);

// ---- call helpers (dialcore_callhelp.cpp) ----
// The user's keys the call helpers look at.
enum SkSoftKeyEvent : uint32_t {
    SK_KEY_REDIAL = 1, SK_KEY_NEWCALL = 2, SK_KEY_ENDCALL = 9, SK_KEY_CONFRN = 13,
    SK_KEY_GPICKUP = 18,
};
constexpr uint32_t SK_END_CALL_SECONDS = 2;
constexpr uint32_t SK_FLASH_ONCE_SECONDS = 1;
constexpr uint32_t SK_QUIET_SECONDS = 4;
// A GUI event of the dial editor: dial the number in its text.
constexpr uint32_t SK_GUI_DIAL_NUMBER = 0x29;

// Whole seconds from a start (seconds, microseconds) to now, rounded to the nearest (a
// remainder above 500,000 us rounds up); 0 for a start of 0 or one in the future.
uint32_t SK_ElapsedSeconds(uint32_t startSec, uint32_t startUsec, uint32_t nowSec, uint32_t nowUsec);
// The same against sk_time's clock (the clock call start times are taken on).
uint32_t SK_CallElapsed(const CallSlot& s);
void SK_RecordStartTime(CallSlot& s);          // only when none is recorded yet
// Month, day, hour and minute of the handset's time now.
void SK_NowDateTimeBytes(uint8_t out[4]);
// Local date and time parts now: seconds, minutes, hours, day, month (1-12), year.
void SK_LocalTimeParts(int* sec, int* min, int* hour, int* day, int* month, int* year);
// Copies at most limit bytes of src into dst (limit + 1 bytes) without splitting a UTF-8
// sequence while unicode is set; the result points past src's NUL (the next V2 string).
const char* SK_Utf8Copy(const char* src, char* dst, uint32_t limit, uint32_t unicode);

// The state the owning module is told of a call state, 0 none.
uint32_t SK_ModuleStateOf(uint32_t state, uint32_t userFlags);
// Tells the module that asked for the call (its notify flags with bit 3) the mapped state.
void SK_NotifyModule(StationContext* st, int slot, uint32_t state, uint32_t reason);
// No module of this system asks for calls yet: the notice is logged.
void SK_Notify_Call_State(uint32_t moduleId, uint32_t appId, uint32_t line, uint32_t state,
                          uint32_t reason);
// The caller-id lists' side of a call state (moves, counts, the start time).
void SK_CidBookkeeping(StationContext* st, int slot, uint32_t state);
// A caller-id entry built from a call: line, the date bytes, and the name and number of the
// other party (the called party's for a placed entry).
void SK_CidEntryOfCall(const CallSlot& s, bool placed, CidRecord* out);

// The last key the user sent and its call reference (the key senders note them).
void SK_NoteUserKey(StationContext* st, uint32_t key, uint32_t callRef);
// The end-of-call timers: arming again for the same line and call keeps the first expiry.
void SK_ArmEndCall(StationContext* st, uint32_t line, uint32_t callRef);
void SK_ArmFlashOnce(StationContext* st, uint32_t line, uint32_t callRef);
void SK_StopEndCall(StationContext* st);
// Soft-key event for a call slot (its line and reference), noted as the last key; EndCall
// arms the EndCall timer. 1 sent.
int SK_SendSoftKeyForSlot(StationContext* st, int slot, uint32_t event);

// Ends a call here (the server did not): state stored, the lists kept, focus handed on, the
// slot cleared for state 2; the last call idles the phone.
void SK_EndCallLocally(StationContext* st, int slot, uint32_t state, uint32_t reason);
// The user cancels a call being set up: the first in state 12, 1 or 3 gets EndCall and is ended
// here; with none, the next off-hook call from the server is ended as it comes.
void SK_CancelCall(StationContext* st);
// The last call has gone: display order, audio path, every media channel closed last first,
// media idle, line 1, globalRingFlag cleared, idle published. 1 when a reset or restart waits
// (the caller runs SK_RunPendingReset once it released the call-table lock).
int SK_LastCallEnded(StationContext* st, bool restoreView);
void SK_RunPendingReset(StationContext* st);
// The small-office quiet period: noted when a call ends on hook after a key that may make the
// server answer a call by itself; auto-answer waits while it runs.
void SK_NoteQuietPeriod(StationContext* st);
bool SK_QuietPeriodRunning(const StationContext* st);
// The callback-dial text: armed from the dialled digits (CallbackDialTmr, 10 s), cleared, and
// dialled once no call talks (1 when it was handed to the dial editor).
void SK_ArmCallbackDial(StationContext* st);
void SK_ClearCallbackDial(StationContext* st);
void SK_OnCallbackDialTimer(void* station);
int SK_DialCallbackIfIdle(StationContext* st);
// Events of the GUI's dial editor to dialcore's own queue: "DIAL_EDITDIAL" dials the text.
int SK_handleEvent(const char* name, const char* text);
// A set ringer's ringer command, logged at each call.
void SK_RingerCommand(StationContext* st, uint32_t callRef, uint32_t line, uint32_t mode,
                      uint32_t duration);
// Smaller helpers.
void SK_RequestSoftKeyRefresh();                  // refresh 17 while registered
void SK_UpdateMwiLed(StationContext* st);
void SK_ResetAudioPath(StationContext* st);       // AUD_resetAudioPath, flag cleared, kind 65
void SK_MarkMedia(StationContext* st, uint32_t multicast, uint32_t callRef, uint32_t conferenceId,
                  uint32_t passThruId);
void SK_SetUserFlags(StationContext* st, int slot, uint32_t bits);
bool SK_DiallingForModule(const StationContext* st, int slot);   // a missing slot counts
bool SK_IsDynamicPayload(uint32_t value);
void SK_SetCallSecurity(StationContext* st, uint32_t callRef, uint32_t status);
void SK_SetMediaEncryption(StationContext* st, uint32_t callRef, uint32_t algorithm);
// Focus to a slot: the others lose it, the bridge's call index, its line's current call.
void SK_FocusSlot(StationContext* st, int slot);

// ---- dispatcher (dialcore_dispatch.cpp) ----
using SkHandler = void (*)(StationContext* st, uint32_t kindWord, uint32_t count,
                           const uint32_t* args, uint32_t nargs);
SkHandler SK_HandlerOf(uint32_t kind);              // the dispatch table
void SK_DispatchRecord(StationContext* fallback, const FifoRecord* record);
void* SK_CPDispatcher(void* station);
int SK_PostEvent(uint32_t stationIndex, uint32_t kindWord);
int SK_PostGuiRefresh(uint32_t argument);
int SK_PostGuiRefreshArg(uint32_t reason, uint32_t argument);   // a reason with one argument
int SK_PostGuiEvent(uint32_t stationIndex, uint32_t event, uint32_t value);
// The text an event carries in its argument words from `first` on (a GUI event's from word 1, at
// most 80 bytes; a call request's from word 4), cut at its NUL and at the words given; `out`
// always ends with a NUL.
constexpr uint32_t SK_GUI_TEXT_MAX = 80;
void SK_EventText(const uint32_t* args, uint32_t nargs, uint32_t first, char* out, size_t outSize);

// ---- settings (dialcore_settings.cpp) ----
int readSCCPSettings(StationContext* st);
void SK_ReadDefaultServers(StationContext* st);
int SK_SccpSettingsChanged(StationContext* st);
int writeSCCPSettings(StationContext* st);
void SK_ShowPrompt(int code, uint32_t address);
uint32_t SK_ResolveHost(const char* text);
struct NetworkSettings;
struct StatusInfo;
void SK_GetTftpServers(const NetworkSettings& net, const StatusInfo& status, uint32_t* first,
                       uint32_t* second);
void SK_AddrToName(char buffer[SK_NAME_MAX], uint32_t addressNetOrder);
void SK_StoreServerEntries(StationContext* st);

// ---- register (dialcore_register.cpp) ----
// The station's id with the handset's address read last (SK_ReadMacAndIp on each new
// connection), not the one of the start.
SccpStationId SK_StationId(const StationContext* st);
// The station alarm (severity 2, "Name=%s Load=%s Last=%s") on the primary; 1 sent.
int SK_SendStationAlarm(StationContext* st);
// The register on the primary with the steps before it: not registered, the station alarm, a
// 100 ms sleep, the attempt counted (from 0 again after 3); 1 sent.
int SK_SendRegister(StationContext* st);

// ---- glue (dialcore_glue.cpp) ----
uint32_t SK_LastError();                 // the last-error code now
void SK_SetLastError(uint32_t code);
int Sccp_get_Basic_bActive();
uint8_t Sccp_get_IPconnect();
uint32_t Sccp_get_tftpIp();
uint32_t Sccp_get_alt_tftpIp();
uint8_t Sccp_get_nOldRingSelectSave();
uint8_t Sccp_get_nRingPrevSelect();
void SK_SetRegistered(uint32_t value);
uint32_t SK_IsRegistered();
void SK_UpdateStatusLed();
void SK_UpdateGlobalModeLed();
void SK_UpdateWlanLed();
void SK_SendHeadsetStatusIfRegistered(StationContext* st);
void SK_SetMediaActive(uint32_t callState);
int SK_GetSignalTos(uint32_t index);
int SK_FindActive(const StationContext* st);
int SK_FindStandby(const StationContext* st);
int SK_FindTemporary(const StationContext* st);
int SK_IsSrstSlot(int slot);
void SK_SetKeepAlivePeriod(StationContext* st, uint32_t seconds);
void SK_SetStandbyKeepAlivePeriod(StationContext* st, uint32_t seconds);
void SK_StationDefaults(StationContext* st);
// Display name of a directory or call-list entry (texts at 32, 96, 160, 256) in a shared buffer.
const char* SK_FormatEntryName(const uint8_t* entry);
// Posts GUIQ_CALL_ACTIVITY when the notify text is phrase 9; 1 when posted.
int SK_CheckPickupNotify(const char* text);
