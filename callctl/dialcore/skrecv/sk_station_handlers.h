// The handlers of the station messages, as the received-message dispatcher's table calls them
// (sk_station_msgs.cpp). All run on the receive thread.
#pragma once

#include "sk_recv.h"

using SkRxHandler = void (*)(StationContext* st, int channel, const SccpRxMsg& m);

// Configuration and feature messages (sk_station_config.cpp).
void SK_OnSetLamp(StationContext* st, int channel, const SccpRxMsg& m);           // 0x86
void SK_OnForwardStat(StationContext* st, int channel, const SccpRxMsg& m);       // 0x90
void SK_OnSpeedDialStat(StationContext* st, int channel, const SccpRxMsg& m);     // 0x91, 0x149
void SK_OnLineStat(StationContext* st, int channel, const SccpRxMsg& m);          // 0x92, 0x147
void SK_OnFeatureStat(StationContext* st, int channel, const SccpRxMsg& m);       // 0x11F, 0x146
void SK_OnServiceUrlStat(StationContext* st, int channel, const SccpRxMsg& m);    // 0x12F, 0x148
void SK_OnBlfSubscribeRes(StationContext* st, int channel, const SccpRxMsg& m);   // 0x152
void SK_OnBlfStatus(StationContext* st, int channel, const SccpRxMsg& m);         // 0x153

// Display, soft-key, data and statistics messages (sk_station_display.cpp).
void SK_OnKeypadTone(StationContext* st, int channel, const SccpRxMsg& m);        // 0x03
void SK_OnConnStatsReq(StationContext* st, int channel, const SccpRxMsg& m);      // 0x107
void SK_OnSelectSoftKeys(StationContext* st, int channel, const SccpRxMsg& m);    // 0x110
void SK_OnDisplayPrompt(StationContext* st, int channel, const SccpRxMsg& m);     // 0x112, 0x145
void SK_OnClearPrompt(StationContext* st, int channel, const SccpRxMsg& m);       // 0x113
void SK_OnNotify(StationContext* st, int channel, const SccpRxMsg& m);            // 0x114, 0x143
void SK_OnClearNotify(StationContext* st, int channel, const SccpRxMsg& m);       // 0x115
void SK_OnPriorityNotify(StationContext* st, int channel, const SccpRxMsg& m);    // 0x120, 0x144
void SK_OnClearPriorityNotify(StationContext* st, int channel, const SccpRxMsg& m);  // 0x121
void SK_OnUserToDeviceData(StationContext* st, int channel, const SccpRxMsg& m);  // 0x11E, 0x13F

// A server's text resolved in place (a phrase reference becomes its text), cut to max bytes.
void SK_ResolveText(char* text, size_t max);
// Copies a received text into a button's field of `size` bytes without splitting a UTF-8
// sequence (while the server sends UTF-8).
void SK_CopyServerText(char* field, size_t size, const char* text);
// The service-URL button's URL as it is stored: "http:" becomes "cmxml:", every "&" a ";", and
// "#DEVICENAME#" the device name; at most size - 1 bytes.
void SK_ServiceUrlRewrite(char* out, size_t size, const char* url, const char* deviceName);

// Call messages (sk_call_msgs.cpp).
void SK_OnCallState(StationContext* st, int channel, const SccpRxMsg& m);         // 0x111
void SK_OnCallInfo(StationContext* st, int channel, const SccpRxMsg& m);          // 0x8F, 0x14A
void SK_OnDialedNumber(StationContext* st, int channel, const SccpRxMsg& m);      // 0x11D
void SK_OnSetRinger(StationContext* st, int channel, const SccpRxMsg& m);         // 0x85
void SK_OnStartTone(StationContext* st, int channel, const SccpRxMsg& m);         // 0x82
void SK_OnStopTone(StationContext* st, int channel, const SccpRxMsg& m);          // 0x83
void SK_OnMicroMode(StationContext* st, int channel, const SccpRxMsg& m);         // 0x89
void SK_OnSendDtmf(StationContext* st, int channel, const SccpRxMsg& m);          // 0x128
void SK_OnCallSelect(StationContext* st, int channel, const SccpRxMsg& m);        // 0x130
// The RFC 2833 event of a DTMF tone the server asks for (14 -> 10, 10 -> 0, 15 -> 11).
uint32_t SK_DtmfEvent(uint32_t tone);

// Media channel messages (sk_media_msgs.cpp).
void SK_OnOpenRxChannel(StationContext* st, int channel, const SccpRxMsg& m);     // 0x105
void SK_OnCloseRxChannel(StationContext* st, int channel, const SccpRxMsg& m);    // 0x106
void SK_OnStartMediaTx(StationContext* st, int channel, const SccpRxMsg& m);      // 0x8A, 0x102
void SK_OnStopMediaTx(StationContext* st, int channel, const SccpRxMsg& m);       // 0x8B, 0x104
void SK_OnStartMcastRx(StationContext* st, int channel, const SccpRxMsg& m);      // 0x101
void SK_OnStopMcastRx(StationContext* st, int channel, const SccpRxMsg& m);       // 0x103
// A local RTP port for a new receive channel: the media server is asked again while its answer
// is the port of an open receive channel, at most 8 times; 0 when it has none.
uint32_t SK_LocalRtpPort(const SkCallModel& m);

// The end-of-call timers' check (each receive round): an expired FlashOnce stops the ring, an
// expired EndCall makes up what the server should have sent (stop tone, the call's media
// closed, on hook, ringer off), each message through `dispatch` on channel 0.
using SkDispatchFn = int (*)(StationContext* st, int channel, const uint8_t* msg, uint32_t len);
void SK_CheckEndCallTimers(StationContext* st, SkDispatchFn dispatch);
// The same through SccpHandleSocketEvent: the checkCallTimers hook.
void SccpCheckEndCallTimer(StationContext* st);
