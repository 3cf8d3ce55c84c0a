// dialcore's call screens: the refresh requests and the "GuiRefreshTimer" thread that folds
// redraw requests, the redraw, the status line, the call card ("dynamiccard") and the soft-key
// card ("dynamickeyscard"). Everything is drawn on the dispatcher thread; the refresh thread
// only counts time and posts refresh 19.
//
// Locks: the pending redraw count is under the refresh mutex (sk_refresh.cpp), which is never
// held with the call-table lock. Cards are built under the call-table lock, so a card never
// shows a half-written slot.
#pragma once

#include "dialcore.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

enum {
    SK_CALL_CARD_MAX = 16384,    // with its NUL
    SK_KEYS_CARD_MAX = 3072,
    SK_CARD_TEXT_MAX = 1024,
    SK_CARD_ROW_MAX = 1024,
    SK_REFRESH_FOLD_MS = 250,    // quiet time before a folded redraw
    SK_REFRESH_FOLD_MAX = 10,    // requests that redraw at once
};

enum SkScreenMode : uint32_t { SK_SCREEN_NORMAL = 2, SK_SCREEN_DIAL = 9, SK_SCREEN_CM_DOWN = 11 };

// Screen flags shared with the user actions. Each word is atomic; the texts are the dispatcher
// thread's alone.
struct SkScreenState {
    std::atomic<uint32_t> screenMode{SK_SCREEN_NORMAL};
    std::atomic<uint32_t> userUnregistered{0};
    std::atomic<uint32_t> predialHighlight{0};   // set by the predial search
    std::atomic<uint32_t> predialDisplay{0};
    std::atomic<uint32_t> predialSelection{0};
    std::atomic<uint32_t> idleViewRequest{0};
    std::atomic<uint32_t> multiLine{0};
    char lastMissedPrompt[SK_PROMPT_MAX];        // the station prompt last shown with missed calls
    char reasonText[40];                         // the text of a refresh 15
};
SkScreenState& SK_Screen();

// Puts the refresh, the refresh thread's start and the idle screen into the frame's hooks.
void SK_InstallScreen();

// ---- refresh (sk_refresh.cpp) ----
// The dispatcher's kind 19: reason in bits 0..7.
void SK_RefreshGui(uint32_t word);
// Counts a redraw request: the tenth pending redraws at once, else the thread waits for quiet.
void SK_CountRedraw(StationContext* st);
// Starts "GuiRefreshTimer" once (0 started or running, -1 not). The daemon never stops it;
// SK_StopGuiRefreshTimer stops and joins it (tests).
int SK_StartGuiRefreshTimer();
void SK_StopGuiRefreshTimer();
uint32_t SK_PendingRedraws();
void SK_Redraw(StationContext* st);
void SK_IdleScreen();
// The call-server-down cards: "card=init" (and the prompt), "card=cmdownkeys".
void SK_ShowInitCard();
void SK_ShowDownKeys();
// The status line.
void SK_ClearMissedCalls(StationContext* st);
uint32_t SK_MissedCalls(StationContext* st);
// GUIQ_AUDIO_STATUS while nothing is being dialled.
void SK_PostAudioStatus(StationContext* st);

// ---- the card text (sk_card.cpp) ----
// A bounded card text: appends that do not fit leave it as it was and mark it full.
struct SkCardBuf {
    char* text;
    size_t size;   // with the NUL
    size_t len;
    bool full;
};
void SK_CardInit(SkCardBuf& b, char* text, size_t size);
bool SK_CardPut(SkCardBuf& b, const char* s);
bool SK_CardPrintf(SkCardBuf& b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Outside text into a card: &, <, >, " and ' as entities, the bytes 31, 30 and 29 of the stored
// names as &amp;, &lt; and &gt;, other control bytes as blanks, a byte that starts no UTF-8
// character as "?". inParam: the text goes inside an
// event's parameter list, so "&" and "%" are percent-encoded and cannot add a parameter.
bool SK_CardText(SkCardBuf& b, const char* text, bool inParam = false);
// Appends a whole row, or nothing when it would not leave `reserve` bytes for the closing.
bool SK_CardRow(SkCardBuf& b, const SkCardBuf& row, size_t reserve);

// ---- the call card (sk_card.cpp) ----
// Builds "dynamiccard" into out (size bytes): its length, 0 when no card is built (idle view),
// -1 on failure.
int SK_BuildCallCard(StationContext* st, char* out, size_t size);
void SK_PostCallCard(StationContext* st);
// Under the call-table lock:
const char* SK_CallDisplayName(const SkCallModel& m, int slot, int limit);
const char* SK_CallSecondaryNumber(const SkCallModel& m, int slot);
void SK_CallSecurityIcon(const SkCallModel& m, char* buffer, size_t size, int slot);
void SK_LineStateIcon(const SkCallModel& m, int button, char* buffer, size_t size);
void syncCallList(SkCallModel& m, int button);
void SK_AutoSelectHoldRevert(SkCallModel& m);

// ---- the soft-key card (sk_keys.cpp) ----
// What SK_BuildSoftKeyCard made: a "dynamickeyscard" (kind 54), a GUIQ_CARD text (52), nothing.
enum SkKeysKind : int { SK_KEYS_NONE = 0, SK_KEYS_CARD_TEXT = 52, SK_KEYS_DYNAMIC = 54 };
SkKeysKind SK_BuildSoftKeyCard(StationContext* st, int slot, char* out, size_t size);
void SK_PostSoftKeyCard(StationContext* st, int slot);
// The Message and phone-book keys are offered (state 0: no call).
bool SK_ShowMessageKeys(const SkCallModel& m, uint32_t eventMask, uint32_t state);
