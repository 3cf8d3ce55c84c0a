// What the RTP files share among themselves.
#pragma once

#include "vx_rtp.h"

// The hooks with their defaults (rtp_env.cpp).
int rtpEnvNow(struct timeval* tv);  // 0 when a test clock answered
long rtpEnvSampleCounter();
long rtpEnvPortClock();
int rtpEnvEgressFrames(int dspChannel);
int rtpEnvGetFipsMode();
void rtpEnvFipsFailure(const char* text);
int rtpEnvProtect(int channel, uint8_t* packet, int* length);
int rtpEnvUnprotect(int channel, uint8_t* packet, int* length);
int rtpEnvAsyncEvent(uint32_t kind, uint32_t v1, uint32_t v2, uint32_t v3);
int rtpEnvAddRxClassifier(uint32_t dst, uint32_t src, uint32_t dstPort, uint32_t srcPort, int proto, int prio,
                          int id);
int rtpEnvAddTxClassifier(uint32_t dst, uint32_t dstPort, int prio, int id);
int rtpEnvRemoveRxClassifier(int id);
int rtpEnvRemoveTxClassifier(int id);
int rtpEnvGetDscp(int socket);
bool rtpEnvHasSrtp();
// The send side of channel c protects: its own keys have an algorithm (or a test hook protects).
bool rtpEnvSendsSrtp(int channel);
ssize_t rtpEnvRecvFrom(int s, void* b, size_t n, int flags, struct sockaddr* from, socklen_t* len);
int rtpEnvRandomWord(uint32_t* out);

// The process's last-error record of a channel whose reads keep failing.
void rtpNoteLastError(int channel, const struct timeval* when);
void rtpStreamClear(int channel);
void rtpClockReset();
void rtpRxResetAll();
void rtpTxResetAll();
void rtpFipsModeForget();  // the next send asks the platform again (tests)
// The FIPS failure's dated line, appended to the error file.
void rtpAppendErrorLine(const char* text);
// Counts a refused packet of a channel by its discard kind.
void rtpRefuse(int channel, int kind);
